// How long a network read may deliver nothing before it fails: FFmpeg's reader, the ranged reader and the
// library's own requests all wait this long, and no longer.
#pragma once

#include <cstdint>

constexpr int64_t AE_NET_STALL_US = 10 * 1000 * 1000;
