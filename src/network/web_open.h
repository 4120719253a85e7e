// Opening a network address for an input with FFmpeg's http reader, each address on the way judged before
// anything is asked of it: redirects are followed by the library (http_look.h), not inside FFmpeg's fetch,
// and a plain http connection goes to the address that was judged, not to whatever a second lookup of the
// name answers. (An https connection is bound to its name by the certificate.)
#pragma once

#include "rules/address_class.h"
#include "network/http_look.h"

struct AVDictionary;
struct AVIOContext;
struct AVIOInterruptCB;

struct ae_web_way {
    ae_address_class from = ae_address_class::outside;  // the class of the list or input it is reached from
    bool judge_first = false;  // the address itself is judged (a list's entry), not only where it moves to
                               // (the input's own address, which is the host's choice)
    bool look_first = false;   // the library's first request comes before FFmpeg's, for the validator
};

// Opens url for reading into *pb with a copy of opts, and says in *binding what every later request for the
// file must carry. AVERROR(EPERM) when an address on the way may not be reached from way.from.
int ae_web_open(const char *url, const ae_web_way &way, const AVIOInterruptCB *cb, const AVDictionary *opts,
                AVIOContext **pb, ae_http_binding *binding);
