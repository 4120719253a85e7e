// The containers whose reading the library shapes, by FFmpeg's demuxer name.
#pragma once

#include <cstring>

// MP4, MOV and their kin ("mov,mp4,m4a,3gp,3g2,mj2").
inline bool ae_format_is_mov(const char *name)
{
    return std::strstr(name, "mov") != nullptr;
}

inline bool ae_format_is_mpegts(const char *name)
{
    return std::strcmp(name, "mpegts") == 0;
}

// Matroska and WebM ("matroska,webm").
inline bool ae_format_is_matroska(const char *name)
{
    return std::strncmp(name, "matroska", 8) == 0;
}
