// Opening a media input under the library's policy, for the probe and for extractions alike. What may be
// opened, from where, is the gate's to say (rules/gate.h); this is where its answers are applied.
//
// A plain path (or a `file:` one) opens that one local file and nothing else: the library opens the file
// itself, and a demuxer whose job is to open further resources (a playlist, a manifest, a concat script) is
// accepted only when the file's own extension names that kind, and then reaches only local regular files.
// So a file called clip.mp4 that is really a playlist cannot make the library read what it lists.
// Any other address (http:, https:, ...) is opened as FFmpeg opens it, an https peer verified
// (tls_trust.h); whatever it leads to is judged before it is asked (web_open.h). An MP4/MOV over http(s)
// read for one stream fetches only that stream's byte ranges (http_ranges.h).
#pragma once

#include <cstdint>
#include <string>

#include "rules/gate.h"
#include "io/avio_fd.h"
#include "io/reader.h"
#include "platform/platform.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct ae_http_ranges;
struct ae_input_reading;
struct ae_concat_held;
struct ae_presentation;

struct ae_input {
    AVFormatContext *ctx = nullptr;
    ae_interrupt irq;     // set by the caller before opening
    bool copies = false;  // set by the caller: packets will be copied after the header is read
    ae_file_id avoid{};   // a file the input must never read (the output's), when has_avoid
    bool has_avoid = false;
    bool read_avoided = false;  // the input tried to read that file, through a playlist entry
    bool entry_failed = false;  // a file a playlist lists could not be opened: its data is missing
    bool local = false;         // a local file, read through io
    ae_origin origin;           // the host's path or address, as the gate sees it
    ae_file_id id{};            // that file's identity
    ae_fd_io io;
    // What the demuxer reads, through pb: the file (io), the ranged http reader, or once the stream is
    // chosen one of the readers that sit over the file (reader.h).
    ae_reader top;
    AVIOContext *pb = nullptr;
    ae_input_reading *reading = nullptr;  // once the stream is chosen: how it is read (reading.h)
    AVIOContext *remote = nullptr;        // an http(s) address: FFmpeg's reader of it, which the demuxer reads
    ae_http_ranges *http = nullptr;       // or, for an MP4/MOV that can seek, the ranged reader that took it over
    ae_concat_held *concat = nullptr;     // a concat script: the files it lists, held, and the script it reads
    // A network input: the class of the addresses its lists were read from, which bounds where they may
    // lead. It starts at the address the input's own redirects ended at, and turns outwards for good once
    // anything is read from the outside (an outside list then leads outwards only).
    ae_address_class reach = ae_address_class::outside;
};

// Opens path into in->ctx (stream information not yet read). Returns 0 or a negative FFmpeg error code.
int ae_input_open(ae_input *in, const char *path);

// Opens one playlist of a master the host named (presentation.h) into in->ctx: judged as the master's
// entry, read as HLS, and what it names judged as the master's own entries are. 0 or a negative FFmpeg
// error code.
int ae_input_open_playlist(ae_input *in, const char *master, const ae_presentation &p, int entry);

// Once the stream information is read and a stream chosen: the demuxer skips every other stream, and the
// reads are shaped for what is left (small blocks and reads asked for ahead from the index for MP4/MOV, the
// kernel's sequential read-ahead for interleaved containers, the readers that leave other streams' data
// out for MPEG-TS and Matroska, ranges fetched for an MP4/MOV over http).
void ae_input_keep_only(ae_input *in, int stream);

// For each packet of the chosen stream the demuxer hands over, before it is used: fills in what FFmpeg's
// generic pass would have, asks the system for what the index says comes next, and lets the Matroska skim
// take its place among the file's elements from the first block that allows it.
void ae_input_took(ae_input *in, AVPacket *pkt);

// Releases whatever ae_input_open acquired; safe after a failed open and twice.
void ae_input_close(ae_input *in);

// True if some local file that path reads (itself, or the files a wrapping scheme such as concat:,
// async: or subfile: names) is the file with identity id.
bool ae_input_reads(const char *path, const ae_file_id &id);
