#pragma once
// http::SecretString: text that must not outlive its use, such as an Authorization value. Its
// bytes are wiped (sodium_memzero) when it is destroyed, assigned over, grown or cleared, and
// they are read only through view() or c_str(): the type converts to no string and has no
// output operator, so it cannot end up in a log line or an error text by accident.
//
// It holds its bytes in a heap buffer of its own rather than in a std::string, whose short-string
// storage would leave a copy behind in every moved-from object.
//
// Thread-safety: as for std::string (const members may be called from several threads).

#include <cstddef>
#include <string>
#include <string_view>

namespace quilm_core::http {

class SecretString {
public:
    SecretString() noexcept = default;
    SecretString(std::string_view text);
    SecretString(const char* text) : SecretString(std::string_view(text)) {}
    SecretString(const std::string& text) : SecretString(std::string_view(text)) {}
    // Takes the bytes and wipes every byte the source's buffer holds.
    SecretString(std::string&& text);
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    // `size` zero bytes, to be filled in place through data().
    static SecretString zeros(size_t size);

    std::string_view view() const noexcept { return {c_str(), size_}; }
    // Always terminated by a zero byte.
    const char* c_str() const noexcept { return data_ ? data_ : ""; }
    char* data() noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Adds `text` at the end (the previous buffer is wiped before it is released).
    void append(std::string_view text);
    // Keeps the first `size` bytes and wipes the rest.
    void shrink(size_t size) noexcept;
    // Wipes and releases the bytes.
    void clear() noexcept;
    // Compares in time that depends on the sizes only.
    bool equals(std::string_view other) const noexcept;

private:
    void take(std::string_view text);

    char* data_ = nullptr;  // size_ + 1 bytes, the last one zero; null when empty
    size_t size_ = 0;
};

namespace detail {

// What a wipe was for: a SecretString's buffer, or a line of libcurl's header list.
enum class Wiped { Secret, HeaderLine };

// Zeroes `size` bytes at `bytes` (sodium_memzero) and tells the observer, if one is set.
void wipe(Wiped what, void* bytes, size_t size) noexcept;

// A test seam: the observer is called with each buffer right after it was wiped and before it is
// released, so a test can check the bytes are zero without reading freed memory. Null removes it.
using WipeObserver = void (*)(Wiped what, const char* bytes, size_t size);
void set_wipe_observer(WipeObserver observer) noexcept;

}  // namespace detail

}  // namespace quilm_core::http
