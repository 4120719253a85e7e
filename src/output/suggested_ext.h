// The extension a copy of one stream is best written under: the probe suggests it, and a failure to write
// the stream into another container names it.
#pragma once

#include <cstddef>

struct AVCodecParameters;

// The extension suggested for a copy of the stream (no dot) into ext: the codec's usual file, else Matroska,
// which holds most codecs; where Matroska cannot hold it, the codec's own raw format, else the first common
// container that writes it.
void ae_suggested_ext(const AVCodecParameters *par, char *ext, size_t cap);
