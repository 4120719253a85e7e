// The encoder delay and end padding a packet carries (the samples a decoder drops), made fit for the muxer
// that writes it.
#pragma once

struct AVFormatContext;
struct AVPacket;

// Adjusts the packet's skip information for the output's container (its one stream) before it is written.
// padded_durations: the input's packets keep their whole duration beside the end padding they carry
// (Matroska's blocks do; an Ogg reader's are already shortened by it).
void ae_fit_skip_info(const AVFormatContext *mux, AVPacket *pkt, bool padded_durations);
