// The entries of a concat script (.ffconcat), read the way FFmpeg's concat demuxer reads them, so that the
// library can check every file a script would open before FFmpeg opens it.
#pragma once

#include <functional>
#include <string>

// Calls on_entry with each file the script lists, in order: a name as the script gives it, made relative
// to the script's folder unless it is absolute or has a scheme. Lines end at CR, LF or NUL, as FFmpeg
// ends them. Returns 0, on_entry's first nonzero return, or a negative FFmpeg error code when the script
// cannot be read or is larger than a script the library reads (1 MiB).
int ae_concat_script_entries(const char *script, const std::function<int(const char *entry)> &on_entry);

// The same walk, writing the script anew into *text for FFmpeg's demuxer to read with its safe mode off:
// each file line names what name_for puts in *name for its entry, every other line stays as it was. So that
// turning safe mode off lets nothing more through, a name safe mode refuses (absolute, with a scheme, with
// "..") fails with AVERROR(EPERM) and an `option` line with AVERROR_INVALIDDATA, as FFmpeg's would.
int ae_concat_script_rewrite(const char *script,
                             const std::function<int(const char *entry, std::string *name)> &name_for,
                             std::string *text);
