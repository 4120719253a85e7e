// How an input is read once its stream is chosen (reading.cpp): what the input keeps for it, apart from the
// input itself so that only the input's own files see the readers' insides.
#pragma once

#include "input/packet_fill.h"
#include "io/read_plan.h"
#include "readers/mkv_skim.h"
#include "readers/ts_filter.h"

struct ae_input_reading {
    ae_ts_filter ts;      // an MPEG-TS file read for one stream: only the packets the demuxer needs
    ae_mkv_skim mkv;      // a Matroska file read for one track: its other tracks' blocks, renamed as they pass
    ae_packet_fill fill;  // the chosen stream's packets are filled in here, not by FFmpeg's generic pass
    ae_read_plan plan;    // MP4/MOV: where the chosen stream's samples are, asked for ahead of use
};

// Releases what reading allocated; null is allowed.
void ae_input_reading_free(ae_input_reading **r);
