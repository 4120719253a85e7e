// The files a concat script lists, held open from their check to the end of the copy, and the script as the
// demuxer reads it, rewritten to name each file by what holds it (ae_held_file_name). FFmpeg's concat
// demuxer opens each file only when the copy reaches it, by name and without the library's gate: holding
// them makes the file checked the file read, never a FIFO or the output put in its place meanwhile.
#pragma once

#include <functional>

struct AVIOContext;
struct ae_concat_held;

// Files held at most for one script (four sessions at once stay well inside a process's usual 1,024
// descriptors); a script that lists more distinct files fails with AVERROR(EMFILE).
constexpr int AE_CONCAT_MAX_FILES = 200;

// Opens every file the script at path lists and asks check(entry, fd) of each distinct one (0 accepts it,
// a negative FFmpeg error code refuses it and is returned). On success *held owns the files and the script
// rewritten for FFmpeg's demuxer with its safe mode off (concat_script.h says what it refuses to keep that
// sound). Returns 0 or a negative FFmpeg error code.
int ae_concat_hold(const char *script, const std::function<int(const char *entry, int fd)> &check,
                   ae_concat_held **held);

// The rewritten script, for the demuxer to read: owned by held.
AVIOContext *ae_concat_held_context(ae_concat_held *held);

// Closes the files and frees the script; safe on null.
void ae_concat_held_close(ae_concat_held **held);
