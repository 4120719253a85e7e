// Opening a network address for an input with FFmpeg's http reader, each address on the way passed through
// the gate (rules/gate.h) before anything is asked of it: redirects are followed by the library
// (http_look.h), never inside FFmpeg's fetch, at every layer (a segment HLS decrypts on the way included),
// and a plain http connection goes to the address that was judged, not to whatever a second lookup of the
// name answers. (An https connection is bound to its name by the certificate.)
#pragma once

#include <cstdint>
#include <string>

#include "rules/gate.h"
#include "network/http_look.h"

struct AVDictionary;
struct AVIOContext;
struct AVIOInterruptCB;

struct ae_web_way {
    ae_origin origin;         // where the address comes from: the host's own, or what a resource led to
    bool look_first = false;  // the library's first request comes before FFmpeg's, for the validator
    // Where the time by which each of FFmpeg's opens must have its answer is set for the interrupt callback
    // (an ae_interrupt's open_deadline), or null.
    int64_t *open_deadline = nullptr;
};

// What an opened address was bound to, and where it led.
struct ae_web_opened {
    ae_http_binding binding;                               // what every later request for the file must carry
    ae_address_class reaches = ae_address_class::outside;  // the class of the address finally read from
    std::string at;  // that address, as judged (bare http(s), its wrapping left out): later requests go there
};

// Opens url (an http(s) address, perhaps wrapped: "crypto+https://...", or for the host's own address
// "async:http://...") for reading into *pb with a copy of opts. AVERROR(EPERM) when the gate refuses an
// address on the way.
int ae_web_open(const char *url, const ae_web_way &way, const AVIOInterruptCB *cb, const AVDictionary *opts,
                AVIOContext **pb, ae_web_opened *opened);
