// What FFmpeg's generic reader fills in on every packet a demuxer hands it, done by the copy instead where
// that is cheaper. The generic pass (a duration where the sample has none, the decoding time of audio that
// is presented as it is decoded, the key flag of a codec whose every frame stands alone, and the reader's
// own bookkeeping) costs about 500 instructions a packet. The MP4/MOV reader's AAC and ALAC packets carry
// nearly all of it from the index already: for them the pass is turned off once the stream is chosen, and
// the copy fills in the same on the packets that lack it (a sample the time table gives no duration, a
// fragment without durations in older FFmpeg).
#pragma once

struct AVFormatContext;
struct AVPacket;
struct AVStream;

struct ae_packet_fill {
    bool on = false;          // the generic pass is off: ae_packet_fill_in must be called
    bool intra_only = false;  // every packet of the codec is a key packet
};

// Once the stream information is read and `stream` chosen: turns the generic pass off where the copy can
// stand in for it (f->on), and leaves it on everywhere else.
void ae_packet_fill_take_over(ae_packet_fill *f, AVFormatContext *ctx, int stream);

// For each packet of the chosen stream while f->on: fills in what the generic pass would have.
void ae_packet_fill_in(const ae_packet_fill *f, const AVStream *st, AVPacket *pkt);
