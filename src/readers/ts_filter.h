// Reading an MPEG-TS file for one stream. A transport stream interleaves every stream in small packets (188
// bytes; 192 in M2TS, whose packets carry a 4-byte arrival time first; 204 with error correction after), and
// the demuxer parses each one, the video's too, before the packets of streams it was told to discard are
// thrown away. Once the stream is chosen, this filter sits under the demuxer and passes on whole packets
// only: the program tables and every packet whose PID belonged to no other stream at that moment (so a PID
// that appears later is read as the demuxer would read it). The demuxer sees a shorter transport stream with
// the same packets for its stream, in the same order.
//
// Whatever the filter cannot be sure of ends the filtering for the rest of the file, at a packet boundary,
// and the demuxer then reads those bytes exactly as the file has them: a sync byte missing where the layout
// puts it (damage, or joined recordings that do not line up), a program table that changes (its PIDs may
// have moved), or one that spans packets. No layout found where the filter starts means no filtering.
//
// The demuxer's positions are in the filtered stream. The runs of the file passed on are remembered, so a
// seek back into what was passed on (the demuxer resyncing after damage) is mapped back into the file.
//
// The filter is a reader (reader.h) over the file's reader; the calls that feed it and take from it by hand
// are for its tests and fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/reader.h"

// Program tables watched for changes: the PAT and the PMTs of up to 15 programs.
constexpr int AE_TS_MAX_WATCHED = 16;
// The file is read in pieces of this size (most of it is dropped, so a piece is larger than the demuxer's).
constexpr size_t AE_TS_STAGE = 256 * 1024;
// The longest table section watched: one that starts and ends in a packet's payload.
constexpr size_t AE_TS_SECTION_MAX = 184;
// How many runs are remembered for seeks back: more than the demuxer's buffer can hold packets.
constexpr size_t AE_TS_RUNS = 1024;

// A stretch of the file passed on whole: len bytes at file in the file are at out in the filtered stream.
struct ae_ts_run {
    int64_t out;
    int64_t file;
    int64_t len;
};

struct ae_ts_filter {
    uint8_t drop[8192] = {};  // 1 for a PID left out
    uint16_t watched[AE_TS_MAX_WATCHED] = {};
    uint8_t table[AE_TS_MAX_WATCHED][AE_TS_SECTION_MAX] = {};  // each watched table's section as first seen
    uint8_t table_len[AE_TS_MAX_WATCHED] = {};                 // its length; 0 until seen
    int watched_count = 0;

    // The packet layout, found at the first packet boundary the filter reads.
    int size = 0;                    // 188, 192 or 204
    int sync_at = 0;                 // the sync byte's place in a packet: 4 in M2TS
    int64_t first = -1;              // the file offset of that boundary; -1 until found
    int64_t plain_from = INT64_MAX;  // from this file offset on, every byte is passed on

    // File bytes read and not yet consumed: stage[at, len) holds the file's [pos + at, pos + len).
    uint8_t *stage = nullptr;
    size_t at = 0, len = 0;
    int64_t pos = 0;
    bool ended = false;  // the file has no bytes after pos + len

    int64_t out = 0;    // the filtered stream's position of the next byte passed on
    int64_t start = 0;  // where filtering began: before it, both streams are the file
    ae_ts_run *runs = nullptr;
    size_t run_first = 0, run_count = 0;  // a ring: the oldest run, and how many there are
    int64_t dropped = 0;                  // bytes left out so far
    ae_reader lower;                      // the file, when read as a reader
};

// Before the filter starts: packets with this PID are left out (0 to 0x1FFF). Tables are never left out.
void ae_ts_filter_drop(ae_ts_filter *f, int pid);
// Before the filter starts: a table PID whose change ends the filtering. False when too many are watched.
bool ae_ts_filter_watch(ae_ts_filter *f, int pid);
// Starts filtering the file from offset pos, where the demuxer's reading stands. False when out of memory.
bool ae_ts_filter_start(ae_ts_filter *f, int64_t pos);

// Where the file's next bytes go: up to *room of them, read from the file offset *at.
uint8_t *ae_ts_filter_space(ae_ts_filter *f, size_t *room, int64_t *at);
// n bytes were read there; 0 means the file ends.
void ae_ts_filter_fed(ae_ts_filter *f, size_t n);
// Passes on up to cap bytes of the filtered stream. 0 when more of the file must be read first, or when
// the file has ended and everything has been passed on (ae_ts_filter_done).
size_t ae_ts_filter_take(ae_ts_filter *f, uint8_t *out, size_t cap);
bool ae_ts_filter_done(const ae_ts_filter *f);
// The filtered stream continues from position out: returns the file offset reading goes on from, or -1
// when out lies in no run remembered.
int64_t ae_ts_filter_seek(ae_ts_filter *f, int64_t out);

void ae_ts_filter_free(ae_ts_filter *f);

// Starts filtering what lower reads from where it stands (the demuxer's reading). False when out of memory
// or lower cannot say where it stands.
bool ae_ts_filter_read_from(ae_ts_filter *f, ae_reader lower);
// The filtered stream, as a reader: its positions are the filtered stream's, its length is not known.
ae_reader ae_ts_filter_reader(ae_ts_filter *f);
