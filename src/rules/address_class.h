// Where a network address leads: this machine, its link, a private network, or the outside. A playlist or
// manifest fetched from the outside may name only outside addresses: a service that fetches its users'
// URLs must not be led by a list into its own machine, its cloud's metadata service (169.254.169.254) or
// its private network. A list fetched from inside may name the outside and its own class.
#pragma once

#include <string>

#include "platform/platform.h"

// Ordered from the outside inwards. (What each origin may reach is the gate's to say: gate.h.)
enum class ae_address_class { outside, private_network, link_local, this_machine };

ae_address_class ae_address_class_of(const ae_ip_address &ip);

// The class of the host a network URL names ("http://name:port/...", a "crypto+" or "crypto:" prefix allowed): the
// innermost class among the addresses it resolves to. False when the URL has no host or it does not resolve
// (a fetch of it then fails on its own, or goes through a proxy that resolves it).
bool ae_url_address_class(const char *url, ae_address_class *cls);

// The addresses the host a network URL names resolves to here (a "crypto+" or "crypto:" prefix allowed), up
// to cap; the count, or 0.
int ae_url_addresses(const char *url, ae_ip_address *found, int cap);

// The innermost class among n addresses.
ae_address_class ae_innermost_class(const ae_ip_address *found, int n);

// An address in numeric form, "[...]" around IPv6, as a URL names it.
std::string ae_numeric_address(const ae_ip_address &ip);

// Whether a list fetched from an address of class `from` may lead to one of class `to`.
bool ae_reach_allowed(ae_address_class from, ae_address_class to);
