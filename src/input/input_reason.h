// Why an input could not be opened, in words a host can map without knowing FFmpeg's: the reasons
// audioextract.h lists (AE_REASON_*) for the failures hosts tell apart, the system's or FFmpeg's otherwise.
#pragma once

#include <cstddef>

struct ae_interrupt;

// The reason for FFmpeg error e on opening path into out. A failure of an address that FFmpeg does not name
// is looked into where that is cheap and sends nothing the open did not: whether the host name resolves,
// and for https whether a handshake that does not check the certificate gets through where one that does
// fails. irq stops that look.
void ae_input_reason(int e, const char *path, const ae_interrupt *irq, char *out, size_t cap);
