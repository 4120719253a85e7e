#include "input/concat_script.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"

namespace {

constexpr size_t AE_SCRIPT_CAP = 1 << 20;
// The separators FFmpeg's concat demuxer skips between a keyword and its argument.
constexpr const char *AE_SPACE_CHARS = " \t\r\n";

// Owns one av_malloc'ed block.
template <class T>
struct av_owned {
    T *p;
    explicit av_owned(T *q) : p(q) {}
    ~av_owned() { av_free(p); }
    av_owned(const av_owned &) = delete;
    av_owned &operator=(const av_owned &) = delete;
    T *get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

}  // namespace

namespace {

// FFmpeg's safe names: each part of the path starts with a letter, a digit, '_' or '-' and holds only those
// and '.'; so no absolute name, no scheme, no "..".
bool safe_name(const char *f)
{
    const char *start = f;
    for (; *f; ++f) {
        const unsigned char c = static_cast<unsigned char>(*f);
        if (static_cast<unsigned>((c | 32) - 'a') < 26 || static_cast<unsigned>(c - '0') < 10 || c == '_' || c == '-')
            continue;
        if (f == start)
            return false;
        if (c == '/')
            start = f + 1;
        else if (c != '.')
            return false;
    }
    return true;
}

// A name as a script's token: quoted, so that no character in it is read as an escape or a separator.
void append_quoted(std::string *out, const std::string &name)
{
    *out += '\'';
    for (char c : name) {
        if (c == '\'')
            *out += "'\\''";
        else
            *out += c;
    }
    *out += '\'';
}

using ae_entry_fn = std::function<int(const char *entry, std::string *name)>;

// Walks the script's lines, calling on_entry for each file it lists; with text, writes the script anew
// there (safe names and directives only, each entry under the name on_entry gives).
int walk(const char *script, const ae_entry_fn &on_entry, std::string *text_out)
{
    const int fd = ae_open_read(script);
    if (fd < 0)
        return AVERROR(errno ? errno : ENOENT);
    av_owned<char> text(static_cast<char *>(av_malloc(AE_SCRIPT_CAP + 2)));
    size_t len = 0;
    int64_t n = 1;
    while (text && n > 0 && len <= AE_SCRIPT_CAP) {
        n = ae_read(fd, text.get() + len, AE_SCRIPT_CAP + 1 - len);
        len += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ae_close(fd);
    if (!text)
        return AVERROR(ENOMEM);
    if (n < 0)
        return AVERROR(EIO);
    if (len > AE_SCRIPT_CAP)
        return AVERROR(EFBIG);  // a script past the cap could hide an entry from a check that stops there
    text.get()[len] = '\0';

    const size_t dir_len = ae_folder_length(script);
    const char *end = text.get() + len;
    std::string name;
    for (char *line = text.get(); line < end;) {
        // A line ends at CR, LF or NUL, whichever comes first.
        char *stop = line;
        while (stop < end && *stop != '\r' && *stop != '\n' && *stop != '\0')
            ++stop;
        *stop = '\0';
        const char *cursor = line + std::strspn(line, AE_SPACE_CHARS);
        const size_t keyword = std::strcspn(cursor, AE_SPACE_CHARS);
        if (keyword == 4 && std::strncmp(cursor, "file", 4) == 0) {
            cursor += keyword;
            cursor += std::strspn(cursor, AE_SPACE_CHARS);
            av_owned<char> given(av_get_token(&cursor, AE_SPACE_CHARS));
            if (!given)
                return AVERROR(ENOMEM);
            if (text_out && !safe_name(given.get()))
                return AVERROR(EPERM);  // as FFmpeg's safe mode refuses it
            const bool relative = !ae_is_absolute(given.get()) && !std::strchr(given.get(), ':');
            av_owned<char> full(relative ? av_asprintf("%.*s%s", static_cast<int>(dir_len), script, given.get())
                                         : nullptr);
            if (relative && !full)
                return AVERROR(ENOMEM);
            name.clear();
            if (const int e = on_entry(relative ? full.get() : given.get(), &name))
                return e;
            if (text_out) {
                *text_out += "file ";
                append_quoted(text_out, name);
                *text_out += '\n';
            }
        } else if (text_out) {
            // The one directive FFmpeg's safe mode refuses: options for the demuxer of an entry.
            if (keyword == 6 && std::strncmp(cursor, "option", 6) == 0)
                return AVERROR_INVALIDDATA;
            *text_out += line;
            *text_out += '\n';
        }
        line = stop + 1;
    }
    return 0;
}

}  // namespace

int ae_concat_script_entries(const char *script, const std::function<int(const char *entry)> &on_entry)
{
    return walk(
        script, [&](const char *entry, std::string *) { return on_entry(entry); }, nullptr);
}

int ae_concat_script_rewrite(const char *script, const ae_entry_fn &name_for, std::string *text)
{
    try {
        return walk(script, name_for, text);
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
}
