/*
 * Sorts IP addresses into four classes, from the outside inwards, and finds the class of the host
 * a URL names. The URL's decryption prefix is dropped, av_url_split takes out the host, and the
 * host is resolved. The innermost class among the results wins, so one inner address makes the
 * whole host inner. An IPv4 address written in IPv6 form is judged by its last four bytes.
 */
#include "rules/address_class.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstring>

#include "rules/addresses.h"

namespace {

ae_address_class class_of_v4(const uint8_t *a)
{
    if (a[0] == 127 || a[0] == 0)  // 0.0.0.0/8 reaches this machine on Linux
        return ae_address_class::this_machine;
    if (a[0] == 169 && a[1] == 254)
        return ae_address_class::link_local;
    // Private ranges, carrier-grade NAT (also used inside clouds), and the other ranges that the internet
    // does not route (protocol assignments, documentation, benchmarking; multicast, reserved, broadcast):
    // wherever they lead, it is not the outside.
    if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
        (a[0] == 100 && (a[1] & 0xC0) == 64) || (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) ||
        (a[0] == 198 && (a[1] & 0xFE) == 18) || (a[0] == 198 && a[1] == 51 && a[2] == 100) ||
        (a[0] == 203 && a[1] == 0 && a[2] == 113) || a[0] >= 224)
        return ae_address_class::private_network;
    return ae_address_class::outside;
}

}  // namespace

ae_address_class ae_address_class_of(const ae_ip_address &ip)
{
    const uint8_t *b = ip.bytes;
    if (ip.family == 4)
        return class_of_v4(b);
    // The first twelve bytes of an IPv4-mapped address (::ffff:a.b.c.d) and of the NAT64 prefix
    // 64:ff9b::/96.
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr uint8_t nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0)
        return class_of_v4(b + 12);  // an IPv4 address in IPv6 form leads where the IPv4 one does
    static constexpr uint8_t zero[15] = {};
    if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1))  // :: and ::1
        return ae_address_class::this_machine;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return ae_address_class::link_local;
    // Unique local, the old site-local, multicast, documentation, discard.
    static constexpr uint8_t documentation[4] = {0x20, 0x01, 0x0D, 0xB8};
    static constexpr uint8_t discard[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
    // (b[0] & 0xFE) == 0xFC takes fc00::/7; fec0::/10 is site-local, ff00::/8 multicast,
    // 2001:db8::/32 documentation, 100::/64 discard.
    if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) || b[0] == 0xFF ||
        std::memcmp(b, documentation, 4) == 0 || std::memcmp(b, discard, 8) == 0)
        return ae_address_class::private_network;
    return ae_address_class::outside;
}

int ae_url_addresses(const char *url, ae_ip_address *found, int cap)
{
    url = ae_decrypted_address(url);  // where HLS reads from is where it leads
    char host[256];
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, url);
    const int n = host[0] ? ae_host_addresses(host, found, cap) : 0;
    // A negative count from the resolver is reported as 0.
    return n > 0 ? n : 0;
}

ae_address_class ae_innermost_class(const ae_ip_address *found, int n)
{
    // Starting at outside, the lowest value, makes n of 0 give outside.
    ae_address_class cls = ae_address_class::outside;
    for (int i = 0; i < n; ++i)
        if (const ae_address_class c = ae_address_class_of(found[i]); c > cls)
            cls = c;
    return cls;
}

bool ae_url_address_class(const char *url, ae_address_class *cls)
{
    ae_ip_address found[16];
    const int n = ae_url_addresses(url, found, 16);
    // *cls is left as it was when nothing resolves.
    if (n > 0)
        *cls = ae_innermost_class(found, n);
    return n > 0;
}

std::string ae_numeric_address(const ae_ip_address &ip)
{
    // The longest IPv6 form needs 42 bytes: brackets, 32 hex digits, 7 colons and the terminator.
    char text[48];
    const uint8_t *b = ip.bytes;
    if (ip.family == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return text;
    }
    int w = std::snprintf(text, sizeof text, "[");
    // Groups are printed without leading zeros or collapsed zero runs: ::1 gives
    // [0:0:0:0:0:0:0:1].
    for (int i = 0; i < 16; i += 2)
        w +=
            std::snprintf(text + w, sizeof text - static_cast<size_t>(w), "%s%x", i ? ":" : "", (b[i] << 8) | b[i + 1]);
    std::snprintf(text + w, sizeof text - static_cast<size_t>(w), "]");
    return text;
}

bool ae_reach_allowed(ae_address_class from, ae_address_class to)
{
    // A list fetched from a private network may reach the outside or another private address, but
    // never link-local or this machine.
    return to == ae_address_class::outside || to == from;
}
