#pragma once
// The host of a web address as browsers read it: the part of an http or https address that
// names the server, lower-cased, internationalised names in their ASCII form, and IP addresses
// told apart from domain names (every IPv4 spelling a browser accepts, "127.1" and "0x7f.1"
// included). The clipper matches its per-domain rules against the domain name only.
//
// Stateless; any number of threads may use it at once.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace grivol::host {

enum class Kind { Domain, Ipv4, Ipv6 };

struct Host {
    Kind kind = Kind::Domain;
    // A domain in its ASCII form, or the address written the standard way ("127.0.0.1",
    // "[::1]").
    std::string text;
};

// Reads the host part of an address (without brackets' removal: "[::1]" is an IPv6 address).
// The failure is a short description of what is wrong, never the input.
std::expected<Host, std::string> parse_host(std::string_view input);

// The host of an absolute http or https address, as parse_host reads it; a failure for
// anything else (no scheme, another scheme, no host, a bad port).
std::expected<Host, std::string> host_of_url(std::string_view url);

// The name the clipper's rules are matched against: the domain of the address, or the empty
// text when its host is an IP address.
std::expected<std::string, std::string> rule_host(std::string_view url);

}  // namespace grivol::host
