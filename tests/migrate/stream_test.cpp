// The piece-by-piece readers against their whole-text counterparts: base64 both ways, the UTF-8
// check (with the core's wording of its first fault), and the "/sync/full" reply read record by
// record against ravo::parse<SyncResponse> of the whole text, on sound, cut and damaged texts and
// for every way of cutting them into pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/api.h"
#include "migrate/crypto/low.h"
#include "migrate/lib.h"
#include "migrate/old_data.h"
#include "migrate/reply.h"
#include "unicode/utf8.h"

namespace {

namespace low = migrate::crypto::low;
using low::Bytes;
using low::ByteView;

// `text` cut into pieces: sizes drawn from `sizes` in turn (0 stands for an empty piece).
std::vector<std::string_view> cut(std::string_view text, const std::vector<size_t>& sizes) {
    std::vector<std::string_view> out;
    size_t i = 0;
    for (size_t at = 0; at < text.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], text.size() - at);
        out.push_back(text.substr(at, n));
        at += n;
    }
    return out;
}

std::string_view text_of(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

const std::vector<std::vector<size_t>> CUTS = {{1}, {2}, {3}, {0, 1, 5}, {7, 0}, {1 << 16}};

TEST(MigrateStreamBase64, TheWriterWritesWhatToBase64Writes) {
    std::mt19937 rng(7);
    for (size_t len = 0; len < 80; ++len) {
        Bytes data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const std::string whole = low::to_base64(data);
        ASSERT_EQ(whole.size(), low::Base64Writer::encoded_size(len));
        for (const auto& sizes : CUTS) {
            low::Base64Writer w;
            std::string out;
            for (auto piece : cut(text_of(data), sizes)) w.update(low::as_bytes(piece), out);
            w.finish(out);
            EXPECT_EQ(out, whole) << "length " << len;
        }
    }
}

// Texts of the letters the lenient reader treats apart (both alphabets, padding, line breaks)
// and letters it refuses, so that every rule and every error position shows.
TEST(MigrateStreamBase64, TheReaderReadsWhatFromBase64Reads) {
    const std::string letters = "QUJD+/-_=\r\n*. \x80";
    std::mt19937 rng(11);
    std::vector<std::string> texts = {
        "",      "=",      "QQ",      "QQ=",  "QQ==",  "QUI",  "QUJD", "Q",
        "QUJDR", "QU\nJD", "QQ==\n=", "QQ=A", "QUJD*", "Q===", "\r\n"};
    for (int i = 0; i < 3000; ++i) {
        std::string t(rng() % 14, ' ');
        for (auto& c : t) c = letters[rng() % letters.size()];
        texts.push_back(t);
    }
    // The reference table of the fixture writer as well.
    if (!quilm_test::python3().empty()) {
        const auto tables = quilm_test::old_data("payloads.json");
        ASSERT_FALSE(tables.is_null());
        for (const auto& row : tables.at("base64")) texts.push_back(row.at("text"));
    }
    for (const std::string& t : texts) {
        const auto whole = low::from_base64(t);
        for (const auto& sizes : CUTS) {
            low::Base64Reader r;
            Bytes out;
            low::Result<void> step;
            for (auto piece : cut(t, sizes)) {
                step = r.update(piece, out);
                if (!step) break;
            }
            if (step) step = r.finish(out);
            if (whole) {
                ASSERT_TRUE(step) << "'" << t << "': " << step.error().display();
                EXPECT_EQ(out, *whole) << "'" << t << "'";
            } else {
                ASSERT_FALSE(step) << "'" << t << "'";
                EXPECT_EQ(step.error().display(), whole.error().display()) << "'" << t << "'";
            }
        }
    }
}

// Random bytes near the edges of UTF-8 (leads, continuations, the bytes that make overlong
// forms, surrogates and code points past U+10FFFF): the streamed check the migration reads its
// answers and payloads with gives the verdict of the whole-text check and the same first fault,
// in the same words, wherever the pieces are cut; the migration's own decoder agrees.
TEST(MigrateStreamUtf8, TheCheckFindsWhatTheWholeTextChecksFind) {
    const uint8_t edges[] = {'a',  0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                             0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                             0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf8, 0xff};
    std::mt19937 rng(3);
    std::vector<std::string> texts = {"",
                                      "plain ascii text",
                                      "k\xc3\xa9y",
                                      "\xe2\x82\xac",
                                      "\xf0\x9f\x98\x80",
                                      "\xed\xa0\x80",
                                      "\xe0\x80\x80",
                                      "\xf4\x90\x80\x80",
                                      "ab\xe2\x82",
                                      "\xc3"};
    for (int i = 0; i < 20000; ++i) {
        std::string t(rng() % 9, 'a');
        for (auto& c : t) c = static_cast<char>(edges[rng() % sizeof edges]);
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        const auto want = quilm_core::unicode::utf8_error(t);
        ASSERT_EQ(low::decode_utf8(low::as_bytes(t)).has_value(), !want.has_value());
        for (const auto& sizes : CUTS) {
            quilm_core::unicode::Utf8Stream check;
            for (auto piece : cut(t, sizes)) check.update(piece);
            EXPECT_EQ(check.finish(), want) << low::to_hex(low::as_bytes(t));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The reply.

// A reply read from memory in pieces of the given sizes (none 0: a read of 0 bytes is the end).
struct Read {
    std::vector<migrate::SyncRecord> records;
    migrate::MResult<void> outcome;
};

Read read_reply(std::string_view text, const std::vector<size_t>& sizes) {
    Read got;
    size_t at = 0;
    size_t turn = 0;
    const migrate::reply::ReadSome source = [&](std::span<char> into) -> migrate::MResult<size_t> {
        const size_t n = std::min({sizes[turn++ % sizes.size()], into.size(), text.size() - at});
        std::copy_n(text.data() + at, n, into.data());
        at += n;
        return n;
    };
    migrate::reply::Handler handler;
    handler.record = [&got](migrate::SyncRecord r) { got.records.push_back(std::move(r)); };
    handler.restart = [&got] { got.records.clear(); };
    got.outcome = migrate::reply::read_sync_reply(source, handler);
    return got;
}

// Checks the piecewise reading of `text` against ravo::parse of the whole.
void expect_same_reading(std::string_view text, const std::string& what) {
    const auto whole = ravo::parse<migrate::SyncResponse>(text);
    for (const auto& sizes : {std::vector<size_t>{1}, std::vector<size_t>{2},
                              std::vector<size_t>{7, 1}, std::vector<size_t>{1 << 16}}) {
        const Read got = read_reply(text, sizes);
        if (whole) {
            ASSERT_TRUE(got.outcome) << what << ": " << got.outcome.error().display();
            ASSERT_EQ(got.records.size(), whole->records.size()) << what;
            for (size_t i = 0; i < got.records.size(); ++i) {
                EXPECT_EQ(got.records[i].type, whole->records[i].type) << what;
                EXPECT_EQ(got.records[i].data, whole->records[i].data) << what;
            }
        } else {
            ASSERT_FALSE(got.outcome)
                << what << " reads, but not as a whole: " << whole.error().display();
            const migrate::MError want =
                migrate::MError::json(ravo::JSONError::parse(std::string(whole.error().text())));
            EXPECT_EQ(got.outcome.error().kind(), migrate::MError::Kind::JSON) << what;
            EXPECT_EQ(got.outcome.error().display(), want.display()) << what;
        }
    }
}

// A reply with every kind of value and spacing the reader knows, records of every shape, and
// members beside "records".
const char* const SAMPLE = R"({"sync_id": 12,
 "records" : [
  {"type":"note","data":{"id":"n1","user_id":"u1","body":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00 k\u00e9y",
    "n":[0,-0,1.5,-2e3,1E+2,3e-1,18446744073709551615,18446744073709551616,-9223372036854775808],
    "t":true,"f":false,"z":null,"o":{"deep":[[{}],[]]}}},
  {"type":"board","data":null},
  {"type":"keychain"},
  {"data":{"x":1},"type":"task","more":[1,2,3]}
 ],
 "other": {"records": "not these"}
}
)";

TEST(MigrateStreamReply, ReadsSoundRepliesAsTheWholeTextReads) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string deep_ok = R"({"records":[{"type":"t","data":)";
    std::string deep_bad = deep_ok;
    // The record sits at depth 3: the whole text may nest 127 levels, no more.
    for (int i = 0; i < 124; ++i) deep_ok += "[";
    for (int i = 0; i < 124; ++i) deep_ok += "]";
    for (int i = 0; i < 125; ++i) deep_bad += "[";
    for (int i = 0; i < 125; ++i) deep_bad += "]";
    deep_ok += "}]}";
    deep_bad += "}]}";
    const Case cases[] = {
        {"sample", SAMPLE},
        {"no records", R"({"sync_id":1})"},
        {"empty", R"({"records":[]})"},
        {"a later records replaces", R"({"records":[{"type":"a"}],"records":[{"type":"b"}]})"},
        {"a later records mends", R"({"records":5,"records":[{"type":"b"}]})"},
        {"a later records breaks", R"({"records":[{"type":"b"}],"records":{"type":"c"}})"},
        {"records not a list", R"({"records":{"type":"a"}})"},
        {"record not an object", R"({"records":[{"type":"a"},7,{"type":"b"}]})"},
        {"record without type", R"({"records":[{"data":{}}]})"},
        {"type not text", R"({"records":[{"type":5}]})"},
        {"record error, then a text error", R"({"records":[7],"x":[1,]})"},
        {"top a list", R"([{"type":"a"}])"},
        {"top a number", "  -12.5e3 "},
        {"top a text", R"("records")"},
        {"top null", "null"},
        {"nested 127 deep", deep_ok},
        {"nested 128 deep", deep_bad},
        {"a number past double", R"({"records":[],"n":1e400})"},
        {"lines before a fault", "{\n\n  \"records\":\n[ {\"type\": tru } ]}"},
        {"a long text across windows",
         R"({"records":[{"type":"n","data":")" + std::string(200000, 'x') + R"("}]})"},
    };
    for (const Case& c : cases) expect_same_reading(c.text, c.name);
}

// Every cut of the sample, and every byte of it replaced by each of the bytes that steer the
// grammar: the piecewise reader agrees with the whole-text one on each, error texts and
// positions included.
TEST(MigrateStreamReply, CutAndDamagedRepliesFailAsTheWholeTextFails) {
    const std::string sample = SAMPLE;
    for (size_t len = 0; len < sample.size(); ++len)
        expect_same_reading(std::string_view(sample).substr(0, len), "cut " + std::to_string(len));
    const std::string steering = "\"\\{}[],: \n0-.eEtu\x01\xc3\xff";
    for (size_t at = 0; at < sample.size(); ++at) {
        for (char c : steering) {
            std::string damaged = sample;
            if (damaged[at] == c) continue;
            damaged[at] = c;
            expect_same_reading(damaged, "byte " + std::to_string(at) + " = " +
                                             low::to_hex(low::as_bytes(std::string_view(&c, 1))));
        }
    }
}

// The reads' own failure is what the reader returns, whatever the text looked like up to it.
TEST(MigrateStreamReply, AFailedReadIsTheError) {
    size_t calls = 0;
    const migrate::reply::ReadSome source =
        [&calls](std::span<char> into) -> migrate::MResult<size_t> {
        if (calls++ == 0) {
            const std::string_view head = R"({"records":[{"type":"a"},)";
            std::copy(head.begin(), head.end(), into.data());
            return head.size();
        }
        return std::unexpected(migrate::MError::io(dyn_error::IoError::from_errno(EIO)));
    };
    migrate::reply::Handler handler;
    size_t records = 0;
    handler.record = [&records](const migrate::SyncRecord&) { ++records; };
    handler.restart = [] {};
    auto got = migrate::reply::read_sync_reply(source, handler);
    EXPECT_EQ(records, 1u);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), migrate::MError::Kind::Io) << got.error().display();
}

}  // namespace
