#pragma once
// Helpers of the model tests: JSON text of models and values, reading records from text, a log
// capture, and the Python reference script.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "config/config.h"
#include "crypto/key.h"
#include "models/model.h"
#include "ravo/ravo.h"
#include "support/log_capture.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace models_test {

using ravo::Value;

inline std::string text(const Value& v) {
    return ravo::stringify(v).value();
}

// The written form of a model as compact text, or "ERR: " and the writer's error text.
template <class M>
std::string written(const M& m) {
    auto v = ravo::Writer<M>::write(m);
    if (!v) return "ERR: " + v.error();
    return text(*v);
}

// Reads a record from text (duplicates refused) and writes it back; a failure gives
// "ERR: " and the error's display text.
template <class M>
std::string reread(std::string_view input) {
    auto m = quilm_core::models::model::parse<M>(input);
    if (!m) return "ERR: " + m.error().display();
    return written(*m);
}

template <class M>
M must_read(std::string_view input) {
    auto m = quilm_core::models::model::parse<M>(input);
    EXPECT_TRUE(m) << (m ? "" : m.error().display());
    return m ? std::move(*m) : M{};
}

inline quilm_core::crypto::key::Key key_of(uint8_t fill) {
    std::array<uint8_t, 32> bytes{};
    bytes.fill(fill);
    return quilm_core::crypto::key::Key(bytes);
}

// A data folder of its own for the logger, in place before a capture starts and removed after it
// ends (the logger opens its file there when it is set up).
class LogFolder {
public:
    LogFolder() {
        (void)quilm_core::config::load_config(":null:");
        (void)quilm_core::config::merge(Value{{"data_folder", dir_.path()}});
    }

private:
    quilm_test::TempDir dir_{"quilm-models-log"};
};

// Everything the core logs while it lives, at debug level (stdout captured).
class LogCapture : private LogFolder, public quilm_test::LogCapture {
public:
    LogCapture() : quilm_test::LogCapture("debug") {}
};

// One shell word.
inline std::string sh(const std::string& word) {
    return quilm_test::shell_quote(word);
}

// Runs tests/models/<script> with `args` (shell words); its standard output, or nothing when it
// failed (the failure is reported).
inline std::optional<std::string> run_script(const std::string& script, const std::string& args) {
    auto r = quilm_test::run_python_script("tests/models/" + script, args, true);
    if (r.exit_code != 0) {
        ADD_FAILURE() << script << " failed: " << r.output;
        return std::nullopt;
    }
    return r.output;
}

// Runs the reference script with `args`.
inline std::optional<std::string> python(const std::string& args) {
    return run_script("reference.py", args);
}

// Skips the calling test when the reference Python or its modules are missing.
#define SKIP_WITHOUT_PYTHON()                                                                 \
    do {                                                                                      \
        SKIP_WITHOUT_PYTHON3();                                                               \
        if (quilm_test::run_python_code("import cryptography.hazmat.primitives.ciphers.aead") \
                .exit_code != 0) {                                                            \
            GTEST_SKIP() << "python3-cryptography is not installed";                          \
        }                                                                                     \
    } while (0)

}  // namespace models_test
