// The encoder delay and end padding a packet carries (the samples a decoder drops), made fit for the muxer
// that writes it.
#pragma once

struct AVOutputFormat;
struct AVPacket;

// Adjusts the packet's skip information for the output's container before it is written.
void ae_fit_skip_info(const AVOutputFormat *oformat, AVPacket *pkt);
