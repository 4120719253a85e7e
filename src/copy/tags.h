// What a copy carries besides the packets, as the ffmpeg tool's stream copy carries it: the stream's tags
// (language, title, handler name, ...) and its disposition, the input's global tags (title, artist, album,
// ...) and its chapters. Each muxer writes what its container can hold and leaves out the rest.
#pragma once

struct AVFormatContext;
struct AVStream;

// Copies them onto the output before its header is written. Chapters keep their place against the copied
// stream, which starts at zero. Nothing here fails the copy: what cannot be copied is left out.
void ae_carry_tags(AVFormatContext *out, AVStream *ost, const AVFormatContext *in, const AVStream *ist);
