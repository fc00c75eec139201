// Headers and addresses: the header set, method names, origins and the escaping of addresses.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "http/detail/transfer.h"
#include "http/http.h"

namespace quilm_core::http {

namespace detail {

// Sizes are compared first because std::equal reads as many characters of b as a has. The casts
// matter: std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace detail

using detail::iequals;

const char* method_text(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Head:
            return "HEAD";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Delete:
            return "DELETE";
        case Method::Patch:
            return "PATCH";
    }
    // Reached only by a value that is none of the enumerators above.
    return "GET";
}

// ---- Headers ----

void Headers::set(std::string_view name, SecretString value) {
    // The first entry with this name keeps its place and its spelling; only its values are
    // replaced.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (iequals(it->first, name)) {
            it->second.clear();
            it->second.push_back(std::move(value));
            // Any later duplicates of the name (from add) go.
            entries_.erase(std::remove_if(it + 1, entries_.end(),
                                          [&](const Entry& e) { return iequals(e.first, name); }),
                           entries_.end());
            return;
        }
    }
    auto& e = entries_.emplace_back(std::string(name), std::vector<SecretString>{});
    e.second.push_back(std::move(value));
}

// A repeated name joins the existing entry, whatever its case: adding "Accept" and then "accept"
// leaves one entry, spelled "Accept", with two values in order.
void Headers::add(std::string_view name, SecretString value) {
    for (auto& e : entries_) {
        if (iequals(e.first, name)) {
            e.second.push_back(std::move(value));
            return;
        }
    }
    auto& e = entries_.emplace_back(std::string(name), std::vector<SecretString>{});
    e.second.push_back(std::move(value));
}

void Headers::remove(std::string_view name) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return iequals(e.first, name); }),
                   entries_.end());
}

bool Headers::contains(std::string_view name) const {
    return get(name) != nullptr;
}

// The pointer leads into entries_, so it must not be kept across a set, add or remove. Null means
// the name is absent.
const std::vector<SecretString>* Headers::get(std::string_view name) const {
    for (const auto& e : entries_)
        if (iequals(e.first, name)) return &e.second;
    return nullptr;
}

// ---- addresses ----

namespace {

std::optional<std::string> parse_origin(std::string_view url) {
    detail::global_init();
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    const std::string text(url);
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        // CURLU_DEFAULT_PORT fills in a port the address leaves out, so an https address without
        // one gets ":443" and compares equal to the same address with it written.
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            std::string s = detail::lower(scheme);
            if (s == "http" || s == "https") out = s + "://" + detail::lower(host) + ":" + port;
        }
        // Each part is a separate libcurl allocation. Those never fetched are still null, which
        // curl_free accepts.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
    // Every call reads the endpoint's origin and that of its address, mostly the same few
    // texts; libcurl's parser costs more than the rest of a call's preparation together.
    struct Entry {
        std::string url;
        std::optional<std::string> origin;
    };
    constexpr size_t ENTRIES = 16;
    // One cache per thread, so no lock is needed. Addresses without an origin are kept too and are
    // not parsed again.
    thread_local std::vector<Entry> cache;
    thread_local size_t next = 0;
    for (const auto& e : cache)
        if (e.url == url) return e.origin;
    Entry e{std::string(url), parse_origin(url)};
    // Copied before e is moved into the cache.
    std::optional<std::string> out = e.origin;
    if (cache.size() < ENTRIES) {
        cache.push_back(std::move(e));
    } else {
        // Once 16 entries are in, the oldest is overwritten: the 17th address takes slot 0, the
        // next slot 1, and after slot 15 it returns to 0. A hit does not change this order.
        cache[next] = std::move(e);
        next = (next + 1) % ENTRIES;
    }
    return out;
}

// "%" passes through, so escapes already present survive and a second pass changes nothing. A
// space becomes "%20".
std::string escape_url(std::string_view url) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        // Covers control characters and the space, DEL and every byte of a non-ASCII character,
        // and a few printable characters. Delimiters such as "/", "?" and "#" stay, since this is
        // a whole address and not one part of it.
        const bool escape = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' ||
                            c == '`' || c == '{' || c == '}';
        if (escape) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace quilm_core::http
