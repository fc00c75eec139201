// Key derivation, digests, key pairs and sealed boxes checked against independent code: Python's
// hashlib (OpenSSL's scrypt and SHA-2) and PyNaCl, run through keys_ref.py. Skips when
// /usr/bin/python3 or the module a test needs is missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/asym.h"
#include "crypto/hash.h"
#include "crypto/low/asym.h"
#include "crypto/low/kdf.h"
#include "support/python.h"
#include "test_support.h"

namespace {

using namespace quilm_core::crypto;
using crypto_test::counting;
using quilm_core::crypto::key::Key;
using quilm_test::Bytes;
using quilm_test::bytes_of;
using quilm_test::from_hex;
using quilm_test::to_hex;

// Feeds the same inputs to the C++ crypto code and to a Python script, and compares the two as
// lowercase or fixed text lines. A test calls need() first, which builds the command and probes
// the module, then run(), which passes one argument per input and returns one output line per
// argument in the same order. Deterministic results (derived keys, digests, public keys) are
// compared directly. Sealed boxes are instead sealed on one side and opened on the other.
const std::string SCRIPT = std::string(QUILM_SOURCE_DIR) + "/tests/crypto/keys_ref.py";

// Turns a key into the text form in which keys travel to the script and come back.
std::string hex(const Key& k) {
    return to_hex(k.bytes());
}

// Runs keys_ref.py; each test first names the Python module it needs.
class Reference : public testing::Test {
protected:
    // Must come before run(), which appends to the command_ set here. With the module "nacl" the
    // probe runs as: '<python>' '<script>' probe nacl.
    void need(const std::string& module) {
        SKIP_WITHOUT_PYTHON3();
        const std::string python = quilm_test::python3();
        // Every argument is hex or a fixed word, so plain quoting is enough.
        command_ = "'" + python + "' '" + SCRIPT + "'";
        auto probe = quilm_test::run_command(command_ + " probe " + module + " 2>&1");
        // Exit code 77 means the test is skipped with the script's own output as the reason. A
        // different nonzero code is a failure, so a broken script does not pass for a missing
        // module.
        if (probe.exit_code == 77) GTEST_SKIP() << probe.output;
        ASSERT_EQ(probe.exit_code, 0) << probe.output;
    }

    // Runs one operation for all arguments in a single process, so line i of the result belongs to
    // args[i]. Stderr is merged into the output, where a stray warning would break the line count
    // and show up in the failure text.
    std::vector<std::string> run(const std::string& op, const std::vector<std::string>& args) {
        std::string cmd = command_ + " " + op;
        for (const auto& a : args) cmd += " '" + a + "'";
        auto r = quilm_test::run_command(cmd + " 2>&1");
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(r.exit_code, 0) << r.output;
        auto lines = quilm_test::lines_of(r.output);
        EXPECT_EQ(lines.size(), args.size()) << r.output;
        // After a mismatch has been recorded, this still gives callers one entry per argument, so
        // indexing lines[i] stays in range. Missing lines become empty strings.
        lines.resize(args.size());
        return lines;
    }

    // Quoted interpreter and script path, without an operation; empty until need() sets it.
    std::string command_;
};

using HashlibReference = Reference;
using NaclReference = Reference;

TEST_F(HashlibReference, GenKeyIsScryptN16384R8P1WithTheSha512Salt) {
    need("hashlib");
    struct Case {
        Bytes password;
        std::string salt_text;
    };
    Bytes binary = counting(64);
    binary[10] = 0;  // a NUL inside: the password is bytes, not a C string
    // Covers an empty password, UTF-8 bytes, an empty salt text and a password far longer than a
    // hash block.
    const std::vector<Case> cases = {
        {{}, "v1/"},
        {bytes_of("hunter2"), "v1/alice"},
        {bytes_of("p\xc3\xa4ssw\xc3\xb6rd with spaces"), "invite salt"},
        {binary, ""},
        {counting(1000, 3), "v1/a-much-longer-user-name@example.com"},
    };
    std::vector<std::string> args;
    // Hex contains no colon, so the separator is unambiguous even when one half is empty: an empty
    // password with "v1/" becomes ":76312f".
    for (const auto& c : cases)
        args.push_back(to_hex(c.password) + ":" + to_hex(bytes_of(c.salt_text)));
    const auto lines = run("genkey", args);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("salt text \"" + cases[i].salt_text + "\"");
        // The script gets the salt text, not this salt, so the salt derivation is compared along
        // with the key derivation.
        const auto salt = low::gen_key_salt(cases[i].salt_text);
        auto key =
            low::gen_key(cases[i].password, salt, low::GEN_KEY_OPSLIMIT, low::GEN_KEY_MEMLIMIT);
        ASSERT_TRUE(key.has_value()) << key.error().display();
        EXPECT_EQ(hex(*key), lines[i]);
    }
}

TEST_F(HashlibReference, Sha256AndSha512) {
    need("hashlib");
    // Lengths around the block and padding boundaries of both digests.
    std::vector<Bytes> inputs;
    // SHA-256 pads with one byte and an 8-byte length in 64-byte blocks, so 55 bytes still fit one
    // block and 56 need a second. SHA-512 has a 16-byte length and 128-byte blocks, which puts the
    // same step between 111 and 112.
    for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u, 1000u}) {
        inputs.push_back(counting(n, static_cast<uint8_t>(n)));
    }
    std::vector<std::string> args;
    for (const auto& in : inputs) args.push_back(to_hex(in));
    const auto l256 = run("sha256", args);
    const auto l512 = run("sha512", args);
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i].size());
        const auto d256 = sha256(inputs[i]);
        const auto d512 = sha512(inputs[i]);
        EXPECT_EQ(to_hex(d256), l256[i]);
        EXPECT_EQ(to_hex(d512), l512[i]);
    }
}

// Used by both sealed box directions; 0 checks that an empty message survives.
const std::vector<size_t> MESSAGE_SIZES = {0, 1, 16, 100, 4096};

TEST_F(NaclReference, TheyOpenCoreSealedBoxes) {
    need("nacl");
    const auto pair = low::asym::keygen();
    std::vector<std::string> args;
    for (size_t n : MESSAGE_SIZES) {
        auto sealed = asym::encrypt(pair.public_key, counting(n, 1));
        ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
        // The secret key goes first, then the box. The public half is not passed.
        args.push_back(hex(pair.secret_key) + ":" + to_hex(*sealed));
    }
    // Sealed to another key: theirs must refuse it as well.
    const auto other = low::asym::keygen();
    auto foreign = asym::encrypt(other.public_key, bytes_of("not yours"));
    ASSERT_TRUE(foreign.has_value());
    // Added last so that the earlier lines keep the indexes of MESSAGE_SIZES and this one is
    // lines.back().
    args.push_back(hex(pair.secret_key) + ":" + to_hex(*foreign));

    const auto lines = run("open", args);
    for (size_t i = 0; i < MESSAGE_SIZES.size(); ++i) {
        SCOPED_TRACE(MESSAGE_SIZES[i]);
        EXPECT_EQ(lines[i], to_hex(counting(MESSAGE_SIZES[i], 1)));
    }
    // A refusal is an ordinary output line, not a failed run: run() still expects exit code 0. The
    // word cannot be mistaken for a hex message.
    EXPECT_EQ(lines.back(), "FAIL");
}

TEST_F(NaclReference, CoreOpensTheirSealedBoxes) {
    need("nacl");
    const auto pair = low::asym::keygen();
    std::vector<std::string> args;
    for (size_t n : MESSAGE_SIZES)
        args.push_back(hex(pair.public_key) + ":" + to_hex(counting(n, 2)));
    const auto lines = run("seal", args);
    for (size_t i = 0; i < MESSAGE_SIZES.size(); ++i) {
        SCOPED_TRACE(MESSAGE_SIZES[i]);
        const Bytes sealed = from_hex(lines[i]);
        // Checks the overhead constant against boxes made by the other side, not just against our
        // own.
        EXPECT_EQ(sealed.size(), MESSAGE_SIZES[i] + asym::SEALED_OVERHEAD);
        auto opened =
            asym::decrypt(pair.public_key, pair.secret_key, std::span<const uint8_t>(sealed));
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        EXPECT_EQ(*opened, counting(MESSAGE_SIZES[i], 2));
    }
}

// The halves keygen returns belong together: their X25519 derives our public key from our
// secret key.
TEST_F(NaclReference, KeyPairHalvesMatch) {
    need("nacl");
    std::vector<low::asym::KeyPair> pairs;
    std::vector<std::string> args;
    // Several pairs, since each one is freshly generated and a single match would say less.
    for (int i = 0; i < 5; ++i) {
        pairs.push_back(low::asym::keygen());
        args.push_back(hex(pairs.back().secret_key));
    }
    const auto lines = run("pubkey", args);
    for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(lines[i], hex(pairs[i].public_key));
}

}  // namespace
