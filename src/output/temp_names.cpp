#include "output/temp_names.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

constexpr const char *AE_TEMP_PREFIX = ".audioextract-";
constexpr const char *AE_TEMP_SUFFIX = ".part";

// The machine's name as it may stand in a file name: letters, digits and '-', at most 32 bytes; "host" when
// none is left.
std::string name_part(const std::string &machine)
{
    std::string part;
    for (const char c : machine)
        if (part.size() < 32 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
            part += c;
    return part.empty() ? std::string("host") : part;
}

// The owner part of this process's temporary names: the machine's name as people read it, and a hash of
// its whole identity (the name may be cut, and other machines, or containers on this one, may share it).
const std::string &owner()
{
    // Never destroyed: a worker may still be ending when the module's static destructors run.
    static const std::string &own = *new std::string([] {
        uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
        for (const char c : ae_host_identity())
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
        return name_part(ae_machine_name()) + "-" + hex;
    }());
    return own;
}

// The process that wrote a temporary file of this owner's, or 0 when the name is not exactly one: the
// owner, digits, '-', 16 hex digits and the suffix, nothing more or less.
uint64_t writer_of(const char *name, const std::string &own_prefix)
{
    const size_t len = std::strlen(name), suffix = std::strlen(AE_TEMP_SUFFIX);
    if (len <= own_prefix.size() + suffix || std::strncmp(name, own_prefix.c_str(), own_prefix.size()) != 0 ||
        std::strcmp(name + len - suffix, AE_TEMP_SUFFIX) != 0)
        return 0;
    const char *p = name + own_prefix.size();
    const size_t digits = std::strspn(p, "0123456789");
    if (digits == 0 || digits > 19 || p[digits] != '-' || std::strspn(p + digits + 1, "0123456789abcdef") != 16 ||
        p + digits + 1 + 16 != name + len - suffix)
        return 0;
    return std::strtoull(p, nullptr, 10);
}

}  // namespace

const std::string &ae_temp_owner()
{
    return owner();
}

bool ae_temp_name(char *out, size_t cap, const char *path, size_t dir_len)
{
    const int n = std::snprintf(out, cap, "%.*s%s%s-%" PRIu64 "-%016" PRIx64 "%s", static_cast<int>(dir_len), path,
                                AE_TEMP_PREFIX, owner().c_str(), ae_process_id(), ae_unique_number(), AE_TEMP_SUFFIX);
    return n > 0 && static_cast<size_t>(n) < cap;
}

void ae_remove_leftovers(const char *path, size_t dir_len)
{
    const std::string folder(path, dir_len);
    const std::string own_prefix = std::string(AE_TEMP_PREFIX) + owner() + "-";
    ae_list_folder(folder, [&](const char *name) {
        const uint64_t pid = writer_of(name, own_prefix);
        if (pid && !ae_process_alive(pid))
            ae_file_remove((folder + name).c_str());
    });
}
