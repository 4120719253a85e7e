// Reading a Matroska file for one track. The demuxer reads every block of every track into memory (a copy
// of all the video) before it looks at the block's track and drops it. Once the track is chosen, this skim
// walks the file's elements ahead of the demuxer, under it, and renames each block of another track to a
// Void element of the same size: the ID is one byte either way, so nothing moves, and the demuxer skips the
// block by seeking past it instead of copying it. Blocks of the chosen track are never touched.
//
// The skim takes its place in the file from a block of the chosen track the demuxer has handed over (its
// payload position, and the ID and size in front of it read back from the file), then walks element by
// element to where reading stands. From there, as the bytes pass, it reads each element's header and steps
// over the element. It stops for good (the file is then read as it is) at anything it does not know: an
// element it has no name for, a size it cannot use, a seek backwards (the demuxer resyncing after damage)
// or one past the next header. A block group is renamed only when every block in it is another track's.
//
// The skim is a reader (reader.h) over the file's reader; the calls that hand it bytes by hand are for its
// tests and fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/reader.h"

// The file's bytes at an offset, for headers not wholly in the bytes passing (and the walk to take its
// place): how many were read, or a negative number on failure.
using ae_mkv_read = int64_t (*)(void *ctx, uint8_t *buf, size_t n, int64_t at);

struct ae_mkv_skim {
    uint64_t keep = 0;  // the chosen track's number, as its blocks name it
    enum { waiting, in_step, stopped } state = waiting;
    int64_t next = 0;     // in step: the file offset of the next element's header
    int64_t seen = 0;     // how far the bytes passed so far reach
    int tries = 0;        // blocks it failed to take its place from
    int64_t renamed = 0;  // blocks renamed so far
    ae_mkv_read read = nullptr;
    void *read_ctx = nullptr;
    ae_reader lower;  // the file, when read as a reader
    int64_t pos = 0;  // and where its reading stands
};

void ae_mkv_skim_init(ae_mkv_skim *k, ae_mkv_read read, void *ctx);

// A packet of the chosen track, packet_size bytes, whose block payload starts at payload in the file;
// reading stands at upto. Takes the skim's place from it, if it has none yet, and the chosen track's number
// (FFmpeg keeps track numbers to itself): every other track's blocks are renamed. A block whose header
// cannot be read back in one way only, or that could not hold the packet, gives no place.
void ae_mkv_skim_place(ae_mkv_skim *k, int64_t payload, int64_t packet_size, int64_t upto);

// The file's bytes [at, at + n) are about to be handed to the demuxer: other tracks' blocks whose headers
// start in them are renamed in buf.
void ae_mkv_skim_pass(ae_mkv_skim *k, uint8_t *buf, size_t n, int64_t at);

// Reading moves to pos: the skim stays in step only for a move forward that does not pass the next header
// (the demuxer skipping a renamed block).
void ae_mkv_skim_seek(ae_mkv_skim *k, int64_t pos);

// Skims what lower reads from where it stands. False when lower cannot say where it stands.
bool ae_mkv_skim_read_from(ae_mkv_skim *k, ae_reader lower);
// The file as the demuxer reads it, other tracks' blocks renamed: its positions and length are the file's.
ae_reader ae_mkv_skim_reader(ae_mkv_skim *k);
