// The clipper's host reading on any text, as a host and as a web address. No input crashes it;
// a host it reads, written the standard way, reads back as itself (the form is final); the rule
// host of an address is its domain, or empty for an IP address.

#include <string>

#include "fuzz.h"
#include "grivol/host.h"

namespace host = grivol::host;

namespace {

void check_final(const host::Host& h) {
    auto again = host::parse_host(h.text);
    fuzz::check(again.has_value(), "a host in its standard form does not read");
    fuzz::check(again->kind == h.kind && again->text == h.text,
                "a host in its standard form reads as another host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (auto h = host::parse_host(text)) check_final(*h);

    auto of_url = host::host_of_url(text);
    auto rule = host::rule_host(text);
    fuzz::check(of_url.has_value() == rule.has_value(), "rule host and host disagree on failure");
    if (!of_url) return 0;
    check_final(*of_url);
    const std::string expected = of_url->kind == host::Kind::Domain ? of_url->text : "";
    fuzz::check(*rule == expected, "the rule host is not the address's domain");
    return 0;
}
