// PCRE2 (8-bit code units, UTF). Patterns are compiled with automatic callouts, which JIT code
// keeps: the callout counts the items tried over the whole search and stops it at the step
// budget, since the engine's own match limit starts again at every start position and so bounds
// one attempt, not a search through a large page.

#include "grivol/regex.h"

// Has to stand before the include below: pcre2.h reads it to decide which code-unit width the
// unsuffixed names such as pcre2_match stand for.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>

namespace grivol::regex {

// Sole owner of the compiled pattern. Copies of a Regex share one Impl through the shared_ptr, so
// the code is freed when the last copy goes.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { pcre2_code_free(code); }
};

namespace {

struct Budget {
    uint64_t steps_left = 0;
    bool spent = false;
};

// PCRE2 calls this before each pattern item it tries. Returning 0 lets the match go on; a negative
// value abandons the whole pcre2_match call, and run() turns that into Status::Limit. A positive
// value would only fail the current path and let backtracking continue, so it could not enforce
// the budget.
int count_step(pcre2_callout_block*, void* data) {
    auto* budget = static_cast<Budget*>(data);
    if (budget->steps_left == 0) {
        budget->spent = true;
        return PCRE2_ERROR_CALLOUT;
    }
    --budget->steps_left;
    return 0;
}

// One search from `offset` with the shared budget; the match's groups go into `out`.
class Runner {
public:
    Runner(const pcre2_code* code, const Limits& limits) : code_(code) {
        // Set once per Runner and never refilled, so all the runs that replace_all() makes over
        // one subject draw on the same budget.
        budget_.steps_left = limits.step_budget;
        context_ = pcre2_match_context_create(nullptr);
        data_ = pcre2_match_data_create_from_pattern(code, nullptr);
        if (context_) {
            pcre2_set_match_limit(context_, limits.match_limit);
            pcre2_set_depth_limit(context_, limits.depth_limit);
            // The context keeps the address of budget_, so this object has to stay where it was
            // built; the deleted copy operations, which also rule out moves, see to that.
            pcre2_set_callout(context_, count_step, &budget_);
        }
    }
    ~Runner() {
        pcre2_match_data_free(data_);
        pcre2_match_context_free(context_);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // `out` is written only on a match; with NoMatch or Limit it keeps what the previous run left
    // there. If either allocation in the constructor failed, every run reports Limit.
    Status run(std::string_view subject, size_t offset, uint32_t options, Captures& out) {
        if (!context_ || !data_) return Status::Limit;
        // The subject is checked for UTF-8 once, on the first run over it.
        if (checked_) options |= PCRE2_NO_UTF_CHECK;
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), offset, options, data_, context_);
        // Holds for one subject only: a Runner must not be given a second text, whose bytes would
        // then go unchecked. Both callers start at offset 0, so the first run sees the text from
        // its beginning.
        checked_ = true;
        if (rc == PCRE2_ERROR_NOMATCH) return Status::NoMatch;
        if (rc < 0) return Status::Limit;  // a bound, or text the engine refuses
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
        const size_t pairs = pcre2_get_ovector_count(data_);
        // One slot per group plus the whole match, all reset so that nothing of an earlier match
        // remains.
        out.groups.assign(pairs, std::nullopt);
        // rc is one more than the highest group that was set. For (a)|(b)|(c) on "b", pairs is 4
        // and rc is 3: group 1 is unset and skipped, group 2 is filled, and group 3 is never
        // reached and stays empty.
        for (size_t i = 0; i < pairs && i < static_cast<size_t>(rc); ++i) {
            if (ovector[2 * i] == PCRE2_UNSET) continue;
            out.groups[i] = Span{ovector[2 * i], ovector[2 * i + 1]};
        }
        return Status::Match;
    }

private:
    const pcre2_code* code_;
    Budget budget_;
    pcre2_match_context* context_ = nullptr;
    pcre2_match_data* data_ = nullptr;
    bool checked_ = false;
};

// Length of a character from its first byte: 0xC3 >> 5 is 0x6, so 2; 0xE2 >> 4 is 0xe, so 3. It
// relies on valid UTF-8 and on `lead` starting a character; a continuation byte would give 4.
size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xe) return 3;
    return 4;
}

bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_char(char c) {
    return is_name_start(c) || is_digit(c);
}

}  // namespace

// PCRE2_UCP makes \w, \d and \b follow Unicode properties instead of ASCII alone. On failure
// nothing has to be freed, since pcre2_compile returned null.
std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_AUTO_CALLOUT, &code, &offset, nullptr);
    if (!re) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(code, buffer, sizeof buffer);
        return std::unexpected(std::string(reinterpret_cast<const char*>(buffer)) + " at offset " +
                               std::to_string(offset));
    }
    // Machine code when the platform has it; the interpreter otherwise, with the same bounds.
    (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    auto impl = std::make_shared<Impl>();
    impl->code = re;
    return Regex(std::move(impl));
}

// The match state lives in a local Runner and the compiled code is only read, which is what lets
// several threads search with one Regex. Each call starts with a full budget.
Status Regex::find(std::string_view subject, Captures& out, const Limits& limits) const {
    Runner runner(impl_->code, limits);
    return runner.run(subject, 0, 0, out);
}

std::optional<size_t> Regex::group_number(std::string_view name) const {
    // PCRE2 wants a name that ends in a zero byte, which a string_view does not promise, hence the
    // copy. A negative result covers an unknown name as well as one that several groups share.
    const std::string n(name);
    const int rc =
        pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (rc < 0) return std::nullopt;
    return static_cast<size_t>(rc);
}

size_t Regex::group_count() const {
    uint32_t count = 0;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
    return count;
}

std::optional<std::string> Regex::replace_all(std::string_view subject,
                                              std::string_view replacement,
                                              const Limits& limits) const {
    Runner runner(impl_->code, limits);
    std::string out;
    Captures captures;
    size_t offset = 0;
    size_t copied = 0;
    uint32_t options = 0;
    bool after_match = false;  // the last match was not empty and ended at `copied`
    // Traced with a* on "baac" and "-": an empty match at 0 writes "-"; the retry there finds
    // nothing, so offset becomes 1; "aa" at [1, 3) adds "b-"; the empty match at 3 touches it and
    // is skipped; the one at 4 adds "c-". The result is "-b-c-". The condition lets offset equal
    // the size because an empty match may stand at the very end.
    while (offset <= subject.size()) {
        const Status s = runner.run(subject, offset, options, captures);
        if (s == Status::Limit) return std::nullopt;
        if (s == Status::NoMatch) {
            if (options == 0) break;
            // No non-empty match where the last empty one was: move on by one character.
            if (offset >= subject.size()) break;
            // Only offset moves. `copied` stays behind, so the character stepped over is written
            // with the next stretch of unmatched text. Moving by a whole character keeps offset on
            // a boundary, which runs without the UTF check depend on.
            offset += utf8_length(static_cast<unsigned char>(subject[offset]));
            options = 0;
            continue;
        }
        const Span whole = *captures.groups[0];
        if (whole.begin == whole.end && after_match && whole.begin == copied) {
            // No empty match right where a match ended: move on by one character.
            if (offset >= subject.size()) break;
            offset += utf8_length(static_cast<unsigned char>(subject[offset]));
            options = 0;
            after_match = false;
            continue;
        }
        after_match = whole.begin != whole.end;
        out.append(subject.substr(copied, whole.begin - copied));
        expand(*this, captures, subject, replacement, out);
        copied = whole.end;
        offset = whole.end;
        // After an empty match the next run starts at the same offset, so it must find something
        // non-empty exactly there; with plain options it would return the same empty match
        // forever.
        options = whole.begin == whole.end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
    out.append(subject.substr(copied));
    return out;
}

void expand(const Regex& re, const Captures& captures, std::string_view subject,
            std::string_view replacement, std::string& out) {
    // Appends nothing for a missing index, one past the groups, or a group that took no part.
    auto put_group = [&](std::optional<size_t> index) {
        if (index && *index < captures.groups.size() && captures.groups[*index]) {
            const Span s = *captures.groups[*index];
            out.append(subject.substr(s.begin, s.end - s.begin));
        }
    };
    // A reference that starts with a digit must be all digits, so "1a" in braces names no group.
    auto by_reference = [&](std::string_view ref) -> std::optional<size_t> {
        if (!ref.empty() && is_digit(ref[0])) {
            size_t n = 0;
            for (char c : ref) {
                if (!is_digit(c)) return std::nullopt;
                // Tested before each multiplication, so n cannot overflow however many digits
                // come. With 3 groups, "1234" stops at the third digit because 12 is past 3; "12"
                // gets through and put_group drops it.
                if (n > captures.groups.size()) return std::nullopt;  // past every group
                n = n * 10 + static_cast<size_t>(c - '0');
            }
            return n;
        }
        return re.group_number(ref);
    };
    size_t i = 0;
    while (i < replacement.size()) {
        const char c = replacement[i];
        // A "$" that ends the replacement has nothing to refer to and is copied.
        if (c != '$' || i + 1 == replacement.size()) {
            out += c;
            ++i;
            continue;
        }
        const char next = replacement[i + 1];
        if (next == '$') {
            out += '$';
            i += 2;
        } else if (next == '{') {
            const size_t close = replacement.find('}', i + 2);
            const std::string_view ref = close == std::string_view::npos
                                             ? std::string_view()
                                             : replacement.substr(i + 2, close - i - 2);
            // Without a closing brace ref is empty, so that case, "${}" and a name with other
            // characters all end the same way: the "$" is written and the rest is read as ordinary
            // text.
            bool valid = !ref.empty();
            for (char r : ref) valid = valid && is_name_char(r);
            if (!valid) {
                out += '$';
                ++i;
                continue;
            }
            put_group(by_reference(ref));
            i = close + 1;
        } else if (is_digit(next)) {
            // Takes as many digits as there are: "$12" is group 12, never group 1 followed by "2".
            // Braces separate them, as in "${1}2".
            size_t j = i + 1;
            while (j < replacement.size() && is_digit(replacement[j])) ++j;
            put_group(by_reference(replacement.substr(i + 1, j - i - 1)));
            i = j;
        } else if (is_name_start(next)) {
            size_t j = i + 1;
            while (j < replacement.size() && is_name_char(replacement[j])) ++j;
            put_group(by_reference(replacement.substr(i + 1, j - i - 1)));
            i = j;
        } else {
            out += '$';
            ++i;
        }
    }
}

}  // namespace grivol::regex
