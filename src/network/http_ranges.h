// Reading an MP4/MOV over http(s) for one stream. A camera's file keeps its audio in short runs with a
// second or so of video between them; a server pulling such a file from object storage to transcribe it
// needs a few percent of its bytes. Once the stream is chosen, the demuxer's index says where those bytes
// are, and they are fetched as byte ranges, several requests in flight, instead of the whole file flowing
// past. Until then (the header read), and whenever the server does not prove that it honours ranges, every
// read passes through to FFmpeg's own reader of the address, as if this layer were not there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/reader.h"

struct AVIOContext;
struct ae_interrupt;
struct ae_http_ranges;
struct ae_http_binding;

// Takes over remote (FFmpeg's reader of url, opened and seekable), to be read through the reader below; each
// range request goes to url, the address the gate judged and the reader ended at (ae_web_opened::at), so
// that none follows a redirect again, and carries what binding binds. irq stops every wait and request. Null when out
// of memory; remote is then still the caller's.
ae_http_ranges *ae_http_ranges_open(AVIOContext *remote, const char *url, const ae_http_binding &binding,
                                    const ae_interrupt *irq);

// The file as the demuxer reads it (reader.h): through remote until ranges are fetched, then the ranges.
ae_reader ae_http_ranges_reader(ae_http_ranges *r);

// From here on only these regions of the file (merged, in file order) are fetched, a few at once, ahead of
// the demuxer; a read elsewhere fetches what it needs on its own. First a short range whose bytes are known
// is asked for: a server that answers it with other bytes (one that ignores ranges and sends the file from
// its start) leaves the reading as it was. True when ranged reading began: from then on, a context over the
// reader should pass every seek on (direct), since the reader only notes where the next read goes.
bool ae_http_ranges_start(ae_http_ranges *r, const ae_region *regions, size_t count);

// Stops the fetching and releases everything, the remote reader included; null is allowed.
void ae_http_ranges_close(ae_http_ranges **r);
