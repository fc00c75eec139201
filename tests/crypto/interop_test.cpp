// Payloads exchanged with an independent implementation: a Python script builds version 6
// payloads with OpenSSL (cryptography) or PyNaCl, the core reads them, and the other way round.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "support/python.h"
#include "test_support.h"

namespace {

using namespace quilm_core::crypto;
using crypto_test::counting;
using quilm_core::crypto::key::Key;
using quilm_test::Bytes;
using quilm_test::from_hex;
using quilm_test::to_hex;

const std::string SCRIPT = std::string(QUILM_SOURCE_DIR) + "/tests/crypto/payload_ref.py";

// The parameter is the name of the Python library to test against; it goes to the script as its
// first argument.
class Interop : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PYTHON3();
        const std::string python = quilm_test::python3();
        // Every argument is hex or a fixed word, so plain quoting is enough.
        command_ = "'" + python + "' '" + SCRIPT + "' " + GetParam();
        // Runs the script once with no cases, to learn whether it can work with this library. Exit
        // code 77 skips the test with the script's own output as the reason; any other non-zero
        // code is a failure.
        auto probe = quilm_test::run_command(command_ + " encrypt" + " 2>&1");
        if (probe.exit_code == 77) GTEST_SKIP() << probe.output;
        ASSERT_EQ(probe.exit_code, 0) << probe.output;
    }

    // Expects one output line per argument, in the same order. Standard error is merged in, so a
    // stray warning shows up as a wrong line count.
    std::vector<std::string> run(const std::string& op, const std::vector<std::string>& args) {
        std::string cmd = command_ + " " + op;
        for (const auto& a : args) cmd += " " + a;
        auto r = quilm_test::run_command(cmd + " 2>&1");
        EXPECT_EQ(r.exit_code, 0) << r.output;
        auto lines = quilm_test::lines_of(r.output);
        EXPECT_EQ(lines.size(), args.size()) << r.output;
        // The checks above do not stop the test, so the list is brought to the expected length to
        // keep the callers' indexing within bounds.
        lines.resize(args.size());
        return lines;
    }

    std::string command_;
};

struct Sample {
    Bytes key, nonce, plain;
};

std::vector<Sample> samples() {
    std::vector<Sample> out;
    uint8_t seed = 0;
    // Sizes on both sides of 16, the Poly1305 block, and of 64, the ChaCha20 block, where padding
    // and counter mistakes show.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 4096u}) {
        out.push_back({counting(32, seed), counting(12, static_cast<uint8_t>(seed + 100)),
                       counting(n, static_cast<uint8_t>(seed + 3))});
        // Moves the seed on so that each sample has its own key, nonce and text.
        seed = static_cast<uint8_t>(seed + 17);
    }
    return out;
}

TEST_P(Interop, CoreReadsTheirPayloadsAndWritesTheSameBytes) {
    const auto cases = samples();
    std::vector<std::string> args;
    for (const auto& s : cases) {
        args.push_back(to_hex(s.key) + ":" + to_hex(s.nonce) + ":" + to_hex(s.plain));
    }
    const auto lines = run("encrypt", args);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("plaintext of " + std::to_string(cases[i].plain.size()) + " bytes");
        const Bytes theirs = from_hex(lines[i]);
        auto plain = decrypt(Key(cases[i].key), std::span<const uint8_t>(theirs));
        ASSERT_TRUE(plain.has_value()) << plain.error().display();
        EXPECT_EQ(*plain, cases[i].plain);

        // Encryption normally picks a random nonce. Fixing it to the sample's nonce makes the
        // output repeatable, so it can be compared byte for byte with the script's.
        auto op = CryptoOp::new_with_nonce("chacha20poly1305", cases[i].nonce);
        ASSERT_TRUE(op.has_value());
        auto ours = encrypt(Key(cases[i].key), std::span<const uint8_t>(cases[i].plain), *op);
        ASSERT_TRUE(ours.has_value()) << ours.error().display();
        EXPECT_EQ(to_hex(*ours), lines[i]);
    }
}

TEST_P(Interop, TheyReadCorePayloads) {
    const auto cases = samples();
    std::vector<std::string> args;
    std::vector<Bytes> expected;
    for (const auto& s : cases) {
        auto p = encrypt(Key(s.key), std::span<const uint8_t>(s.plain));  // fresh random nonce
        ASSERT_TRUE(p.has_value()) << p.error().display();
        args.push_back(to_hex(s.key) + ":" + to_hex(*p));
        expected.push_back(s.plain);
    }
    // The header is the additional data: with a changed version byte they must refuse it too.
    auto p = encrypt(Key(cases[0].key), std::span<const uint8_t>(cases[3].plain));
    ASSERT_TRUE(p.has_value());
    Bytes changed = *p;
    changed[1] = 7;
    // Goes last and has no entry in expected: the loop below covers the 10 good payloads, and the
    // eleventh line is checked on its own.
    args.push_back(to_hex(cases[0].key) + ":" + to_hex(changed));
    const auto lines = run("decrypt", args);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("plaintext of " + std::to_string(expected[i].size()) + " bytes");
        EXPECT_EQ(lines[i], to_hex(expected[i]));
    }
    // The script has to report a refused payload as a line and still exit with 0, since run treats
    // any other exit code as a failure.
    EXPECT_EQ(lines.back(), "FAIL");
}

INSTANTIATE_TEST_SUITE_P(Implementations, Interop, testing::Values("cryptography", "nacl"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
