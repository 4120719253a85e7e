// What an input may open, decided in one place. Every open made for an input passes here first: the input
// itself, where its address moves, each entry, segment or key a playlist or manifest names, each file a
// concat script lists, each context a demuxer opens within another. The answer depends only on the open's
// origin, the table in gate.cpp gives it, and docs/behaviour.md shows the same table.
#pragma once

#include <string>

#include "rules/address_class.h"
#include "platform/platform.h"

struct AVInputFormat;

// Where an open comes from.
enum class ae_origin_kind {
    host_path,     // a local path the host named: plain, `file:`, or local files in a wrapping scheme
    host_address,  // an address the host named (http:, https:, ...): the host's own choice
    local_list,    // what a playlist, manifest or script read from a local file leads to
    remote,        // what a resource read from the network leads to: an entry, segment or key, a redirect
};

struct ae_origin {
    ae_origin_kind kind = ae_origin_kind::host_path;
    // remote: the class of the address it was reached from (the list's, or the address that redirected).
    ae_address_class from = ae_address_class::outside;
};

// One row of the table.
struct ae_gate_rule {
    ae_origin_kind kind;
    const char *schemes;   // what an address may name, wrapped in `wrappers`; null for whatever the host names
    const char *wrappers;  // schemes allowed around them ("crypto" for HLS's decrypted segments)
    const char *beneath;   // what those open beneath themselves (part of every whitelist from here)
    bool judged;           // the address must resolve here and lead outwards or to the origin's own class
    bool regular_only;     // a local file must be a regular file, and never the output
    const char *lists;     // the list formats it may be read as ("named": the one its extension names)
    const char *why;
};

const ae_gate_rule &ae_gate_rule_of(ae_origin_kind kind);

// The origin of the path or address the host hands over.
ae_origin ae_gate_origin_of_host(const char *path);

// What an address the gate let through leads to.
struct ae_gate_pass {
    ae_address_class reaches = ae_address_class::outside;  // the innermost class its name resolves to
    std::string pin;  // the first address it resolves to, numeric ("[...]" for IPv6), for a connection that
                      // must reach the address judged; "" where it has no network address or no resolution
};

// Judges url from origin before it is opened: 0, or AVERROR(EPERM) when the table refuses it (a scheme the
// origin may not open, an address it may not reach, a name that does not resolve where it must).
int ae_gate_judge(const ae_origin &origin, const char *url, ae_gate_pass *pass);

// The protocol whitelist of every context opened from origin for url, nested ones included: the schemes the
// table allows, and what they open beneath; for the host's own address, the schemes it names.
std::string ae_gate_protocols(const ae_origin &origin, const char *url);

// The format whitelist of every context opened from origin for url: the demuxers that read one file and open
// nothing else, and the list formats the origin may be read as.
std::string ae_gate_demuxers(const ae_origin &origin, const char *url);

// Whether url, opened from origin, may be read with demuxer fmt: 0; AVERROR_INVALIDDATA for a list or a
// demuxer that opens its own files where the origin may not be read as one; AE_ERROR_LIST_UNCHECKED for a
// list whose entries this FFmpeg would open beyond the gate (a concat script read from the network; DASH
// before FFmpeg 7.1, whose demuxer opens its segments without asking).
int ae_gate_format(const ae_origin &origin, const char *url, const AVInputFormat *fmt);

// A library error code of its own, for the reason text above.
constexpr int AE_ERROR_LIST_UNCHECKED = -static_cast<int>(('A') | ('E' << 8) | ('L' << 16) | (unsigned('U') << 24));

// Whether the local file held open as fd may be read from origin: 0, AVERROR(EPERM) for a file kind the
// origin may not read, AE_ERROR_IS_AVOIDED for the file avoid names (the output), AVERROR(EIO) when it
// cannot be told.
int ae_gate_file(const ae_origin &origin, int fd, const ae_file_id *avoid);
constexpr int AE_ERROR_IS_AVOIDED = -static_cast<int>(('A') | ('E' << 8) | ('O' << 16) | (unsigned('U') << 24));

// Whether fmt reads a list of further resources (a playlist, a manifest, a script): the only demuxers that
// may open anything past their own input.
bool ae_gate_is_list(const AVInputFormat *fmt);

// The demuxers that read one file and open nothing else, as a format whitelist.
std::string ae_gate_single_file_demuxers();
