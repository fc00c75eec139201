#pragma once
// Table helpers of the space, invite and sync record tests: reading records from text and
// writing them back, merging into a record, the error texts those produce, and running the
// reference scripts beside this file.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace models_cases {

using namespace models_test;

// A record read from `input` and written back as text, or "ERR: " and the start of the error.
struct ReadCase {
    std::string input;
    std::string expected;
};

template <class M>
void check_reads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        const std::string got = reread<M>(c.input);
        if (c.expected.starts_with("ERR: ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.input << "\n  got " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.input;
        }
    }
}

// What a record reader's failure looks like once it reaches the core's error text.
inline const std::string JSON_ERR = R"(ERR: {"message":"json: parse error: )";

// `data` merged into the record read from `start`: the record written afterwards, and the
// merge's error text (empty for success).
struct MergeCase {
    const char* start;
    const char* data;
    const char* after;
    std::string error;
};

template <class M>
void check_merges(const std::vector<MergeCase>& cases) {
    for (const auto& c : cases) {
        M m = must_read<M>(c.start);
        auto r = m.merge_fields(ravo::parse_value(c.data).value());
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.data << ": " << r.error().display();
        } else if (r) {
            ADD_FAILURE() << c.data << " merged without error";
        } else {
            EXPECT_EQ(r.error().display(), c.error) << c.data;
        }
        EXPECT_EQ(written(m), c.after) << c.data;
    }
}

// A merged member that does not read: json_error of the reader's text, wrapped at the model.
inline std::string json_err(const std::string& reader_text, const char* file, int line) {
    return R"({"err":{"message":"json: parse error: )" + reader_text +
           R"(","type":"json_error"},"file":")" + file + R"(","line":)" + std::to_string(line) +
           R"(,"wrapped":true})";
}

inline const std::string BAD_USER_ID =
    R"x({"err":{"message":"expecting int or string (got another type)","type":"bad_value"},"file":"src/util/ser","line":90,"wrapped":true})x";

}  // namespace models_cases
