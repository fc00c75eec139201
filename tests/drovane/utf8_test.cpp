// Validation of channel names as UTF-8, by hand-checked cases and against Python's decoder.

#include "drovane/detail/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/python.h"

namespace {

using drovane::detail::check_utf8;

// The table pins the exact text of `describe()`, so a change of wording fails here as much as a
// change of verdict. A byte that ends a hex escape must not be followed by a hex digit in the same
// literal, because C++ would read it as part of the escape; `x` and `l` are harmless there.
TEST(Utf8, HandCheckedCases) {
    struct Case {
        std::string text;
        std::optional<std::string> fault;  // the description, or nothing when valid
    };
    // How a length comes about: in `e2 82 x` the lead byte asks for three bytes, `82` fits and `x`
    // does not, so the fault covers 2 bytes. After `f4` the second byte may be at most `8f`, so
    // `f4 90` already fails at the lead and counts 1. When the text ends while the sequence could
    // still be completed, the description gives no length.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"h\xc3\xa9llo", std::nullopt},
        {"\xef\xbf\xbf", std::nullopt},      // U+FFFF
        {"\xf0\x9f\x98\x80", std::nullopt},  // U+1F600
        {"\xf4\x8f\xbf\xbf", std::nullopt},  // U+10FFFF, the last code point
        {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"ab\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 2"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xf0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        const auto fault = check_utf8(c.text);
        SCOPED_TRACE(testing::PrintToString(c.text));
        // Ends the test on a mismatch, so below a present `fault` means that `c.fault` is present
        // too and may be dereferenced.
        ASSERT_EQ(fault.has_value(), c.fault.has_value());
        if (fault) {
            EXPECT_EQ(fault->describe(), *c.fault);
        }
    }
}

// Python writes random byte strings (rich in lead and continuation bytes) with its decoder's
// verdict: "ok", "end <start>" for a text ending inside a sequence, or "bad <start> <length>".
TEST(Utf8, AgreesWithPythonsDecoder) {
    SKIP_WITHOUT_PYTHON3();
    // The seed is fixed, so a failing line comes back on the next run. `* 4` binds to the last
    // list alone: the pool holds 95 ASCII characters, 64 continuation bytes and 17 * 4 = 68
    // entries of lead and invalid bytes.
    const std::string script =
        "import random\n"
        "r = random.Random(20240607)\n"
        "pool = list(range(0x20, 0x7f)) + list(range(0x80, 0xc0)) + "
        "[0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, "
        "0xf5, 0xf8, 0xff] * 4\n"
        "for _ in range(5000):\n"
        "    b = bytes(r.choice(pool) for _ in range(r.randint(0, 8)))\n"
        "    try:\n"
        "        b.decode(\"utf-8\")\n"
        "        v = \"ok\"\n"
        "    except UnicodeDecodeError as e:\n"
        "        if e.reason == \"unexpected end of data\":\n"
        "            v = \"end %d\" % e.start\n"
        "        else:\n"
        "            v = \"bad %d %d\" % (e.start, e.end - e.start)\n"
        "    print((b.hex() or \"-\") + \" \" + v)\n";
    const auto run = quilm_test::run_python_code(script);
    // Checked before parsing, since a script that died would leave output that is cut short.
    ASSERT_EQ(run.exit_code, 0);
    const std::string& output = run.output;

    std::istringstream lines(output);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        // Only the first two fields are read here; the numbers stay in `in` until the verdict
        // tells how many there are.
        std::string hex, verdict;
        in >> hex >> verdict;
        std::string bytes;
        // The script may draw a length of 0 and prints `-` for it, because an empty first field
        // would make the verdict look like the hex text.
        if (hex != "-") {
            const auto raw = quilm_test::from_hex(hex);
            bytes.assign(raw.begin(), raw.end());
        }
        const auto fault = check_utf8(bytes);
        SCOPED_TRACE(line);
        if (verdict == "ok") {
            EXPECT_FALSE(fault.has_value());
        } else {
            std::size_t start = 0;
            in >> start;
            ASSERT_TRUE(fault.has_value());
            EXPECT_EQ(fault->valid_up_to, start);
            // For the bytes `61 e2 82` the line says `end 1`, and the fault has no length. For `61
            // e2 82 78` it says `bad 1 2`: one valid byte, then a fault of two.
            if (verdict == "end") {
                EXPECT_FALSE(fault->error_len.has_value());
            } else {
                std::size_t length = 0;
                in >> length;
                EXPECT_EQ(fault->error_len, std::optional<std::size_t>(length));
            }
        }
        ++checked;
    }
    // Without this count, empty output would pass with nothing compared.
    EXPECT_EQ(checked, 5000);
}

}  // namespace
