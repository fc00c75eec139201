// The low ChaCha20-Poly1305 layer against published vectors: the AEAD example of RFC 8439 and
// the Wycheproof ChaCha20-Poly1305 file. Read at run time from QUILM_VECTORS_DIR, and what the
// folder's absence means (support/vectors.h).

#include "support/vectors.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto/low/chacha20poly1305.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace {

namespace aead = quilm_core::crypto::low::chacha20poly1305;
using Kind = quilm_core::crypto::error::CryptoError::Kind;
using quilm_test::Bytes;
using quilm_test::from_hex;

// The vectors file as JSON; nullopt when the test has been skipped or failed for its absence.
std::optional<nlohmann::json> load(const std::string& file) {
    auto text = quilm_test::read_vectors(file);
    if (!text) return std::nullopt;
    // Malformed JSON makes parse throw, which fails the test; nullopt stays reserved for text that
    // could not be read.
    return nlohmann::json::parse(*text);
}

// at() throws on a missing name, so a field absent from the vectors file fails the test instead of
// passing as empty bytes.
Bytes hex_field(const nlohmann::json& j, const char* name) {
    return from_hex(j.at(name).get<std::string>());
}

// Takes the first part by value so that it can grow a copy. The tests use it to lay out ciphertext
// followed by tag, the single buffer that encrypt returns and decrypt takes.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ChaCha20Poly1305Vectors, Rfc8439Aead) {
    auto v = load("rfc8439_chacha20poly1305_aead.json");
    // load has already recorded the skip or failure, but that ends only the helper, so the test
    // has to leave by itself before v is dereferenced.
    if (!v) return;
    const Bytes key = hex_field(*v, "key"), nonce = hex_field(*v, "nonce");
    const Bytes ad = hex_field(*v, "aad"), plain = hex_field(*v, "plaintext");
    const Bytes sealed = cat(hex_field(*v, "ciphertext"), hex_field(*v, "tag"));

    // Each direction is compared with the published bytes rather than with the other's output, so
    // a mistake made alike in both cannot cancel out.
    auto c = aead::encrypt(key, nonce, ad, plain);
    ASSERT_TRUE(c.has_value()) << c.error().display();
    EXPECT_EQ(*c, sealed);
    auto p = aead::decrypt(key, nonce, ad, sealed);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(*p, plain);
}

TEST(ChaCha20Poly1305Vectors, Wycheproof) {
    auto v = load("wycheproof_chacha20_poly1305_test.json");
    if (!v) return;
    size_t seen = 0;
    for (const auto& group : v->at("testGroups")) {
        // ivSize is in bits and set per group; 96 bits is a 12-byte nonce.
        const bool nonce_ok = group.at("ivSize").get<int>() == 96;
        for (const auto& t : group.at("tests")) {
            ++seen;
            const int id = t.at("tcId").get<int>();
            SCOPED_TRACE("tcId " + std::to_string(id));
            const Bytes key = hex_field(t, "key"), nonce = hex_field(t, "iv");
            const Bytes ad = hex_field(t, "aad"), msg = hex_field(t, "msg");
            const Bytes sealed = cat(hex_field(t, "ct"), hex_field(t, "tag"));
            const bool valid = t.at("result").get<std::string>() == "valid";

            if (!nonce_ok) {
                // Only 96-bit nonces exist for this cipher: both directions refuse the others.
                ASSERT_FALSE(valid);
                auto e = aead::encrypt(key, nonce, ad, msg);
                auto d = aead::decrypt(key, nonce, ad, sealed);
                ASSERT_FALSE(e.has_value());
                ASSERT_FALSE(d.has_value());
                // The exact text shows that the nonce itself was refused; a decrypt that merely
                // failed its tag check would not satisfy this.
                EXPECT_EQ(e.error().message(), "crypto::low::encrypt() -- bad nonce given");
                EXPECT_EQ(d.error().message(), "crypto::low::decrypt() -- bad nonce given");
                continue;
            }
            auto d = aead::decrypt(key, nonce, ad, sealed);
            // Only valid vectors are encrypted as well: the sealed bytes of the others are there
            // to be rejected, not reproduced.
            if (valid) {
                ASSERT_TRUE(d.has_value()) << d.error().display();
                EXPECT_EQ(*d, msg);
                auto e = aead::encrypt(key, nonce, ad, msg);
                ASSERT_TRUE(e.has_value()) << e.error().display();
                EXPECT_EQ(*e, sealed);
            } else {
                ASSERT_FALSE(d.has_value());
                EXPECT_EQ(d.error().kind(), Kind::Authentication);
            }
        }
    }
    // A loop that ran over no groups, or over fewer tests than the file announces, would otherwise
    // pass unnoticed.
    EXPECT_EQ(seen, v->at("numberOfTests").get<size_t>());
}

// What an absent vectors folder means: a skip in a clone used elsewhere, a failure on CI (the
// variable CI set to anything non-empty), so that CI never reports skipped known-answer tests as
// passed. A folder without the file fails everywhere.
TEST(VectorsFolder, AbsenceSkipsOrFailsOnCi) {
    enum class Folder { Absent, WithoutFile, WithFile };
    struct Case {
        const char* ci;  // null: unset
        Folder folder;
        std::optional<testing::TestPartResult::Type> recorded;  // none: the text is returned
    };
    using Type = testing::TestPartResult::Type;
    // Only the emptiness of CI counts, not its meaning: "" skips like an unset variable, while "0"
    // fails like "true".
    const Case cases[] = {
        {nullptr, Folder::Absent, Type::kSkip},
        {"", Folder::Absent, Type::kSkip},
        {"true", Folder::Absent, Type::kNonFatalFailure},
        {"0", Folder::Absent, Type::kNonFatalFailure},
        {nullptr, Folder::WithoutFile, Type::kNonFatalFailure},
        {"1", Folder::WithoutFile, Type::kNonFatalFailure},
        {nullptr, Folder::WithFile, std::nullopt},
        {"1", Folder::WithFile, std::nullopt},
    };
    const char* saved = std::getenv("CI");
    // Copied because setenv and unsetenv below may invalidate the pointer from getenv; nullopt
    // keeps "unset" apart from "set to empty".
    const std::optional<std::string> saved_ci =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    const quilm_test::TempDir folder{"quilm-vectors"};
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path dir = folder.at("v");  // made, filled or left out by each case
    for (const auto& c : cases) {
        // Indexed by the enum's value, so the order must follow Folder: Absent 0, WithoutFile 1,
        // WithFile 2.
        static const char* const folder_names[] = {"absent", "without the file", "with the file"};
        SCOPED_TRACE(testing::Message() << "CI " << (c.ci ? c.ci : "(unset)") << ", folder "
                                        << folder_names[static_cast<int>(c.folder)]);
        std::filesystem::remove_all(dir);
        if (c.folder != Folder::Absent) std::filesystem::create_directories(dir);
        // The temporary stream closes at the end of the statement, so "{}" is written out before
        // read_vectors opens the file.
        if (c.folder == Folder::WithFile) std::ofstream(dir / "v.json") << "{}";
        if (c.ci) {
            ::setenv("CI", c.ci, 1);
        } else {
            ::unsetenv("CI");
        }
        testing::TestPartResultArray results;
        std::optional<std::string> text;
        {
            // While the reporter lives, skips and failures raised on this thread go into results
            // instead of counting for this test. Its scope must close before the checks below, or
            // their own failures would be swallowed as well.
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            text = quilm_test::read_vectors("v.json", dir.string());
        }
        if (c.recorded) {
            EXPECT_FALSE(text.has_value());
            ASSERT_EQ(results.size(), 1);
            EXPECT_EQ(results.GetTestPartResult(0).type(), *c.recorded);
        } else {
            EXPECT_EQ(text, std::optional<std::string>("{}"));
            EXPECT_EQ(results.size(), 0);
        }
    }
    if (saved_ci) {
        ::setenv("CI", saved_ci->c_str(), 1);
    } else {
        ::unsetenv("CI");
    }
}

}  // namespace
