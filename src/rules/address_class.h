// Where a network address leads: this machine, its link, a private network, or the outside. A playlist or
// manifest fetched from the outside may name only outside addresses: a service that fetches its users'
// URLs must not be led by a list into its own machine, its cloud's metadata service (169.254.169.254) or
// its private network. A list fetched from inside may name the outside and its own class.
#pragma once

#include <string>

#include "platform/platform.h"

// Ordered from the outside inwards.
enum class ae_address_class { outside, private_network, link_local, this_machine };

ae_address_class ae_address_class_of(const ae_ip_address &ip);

// The class of the host a network URL names ("http://name:port/...", a "crypto+" or "crypto:" prefix allowed): the
// innermost class among the addresses it resolves to. False when the URL has no host or it does not resolve
// (a fetch of it then fails on its own, or goes through a proxy that resolves it).
bool ae_url_address_class(const char *url, ae_address_class *cls);

// Whether a list or redirect of class `from` may lead to url: every address its name resolves to here must
// be allowed (true when it resolves to none: its fetch then fails, or a proxy resolves it). *pin is then the
// first of them in numeric form ("[...]" for IPv6), for a connection that must reach the address judged and
// not whatever a second lookup answers; "" where the name did not resolve.
bool ae_url_reachable(const char *url, ae_address_class from, std::string *pin);

// Whether a list fetched from an address of class `from` may lead to one of class `to`.
bool ae_reach_allowed(ae_address_class from, ae_address_class to);
