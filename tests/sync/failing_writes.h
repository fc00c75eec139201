#pragma once
// Fault injection for the tests that write files.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "error/error.h"

namespace quilm_test {

using quilm_core::QError;
using quilm_core::Result;

// The real environment, except that replacing a file's content can be made to fail: every
// replacement, or only those of the paths `failing_path` picks.
class FailingWrites final : public quilm_core::env::Env {
public:
    bool fail_writes = false;
    std::function<bool(const std::string& path)> failing_path;

    ~FailingWrites() override { wait_for_holds(); }

    quilm_core::env::WallTime wall_now() override { return real_.wall_now(); }
    quilm_core::env::MonoTime mono_now() override { return real_.mono_now(); }
    bool wait_until(quilm_core::env::MonoTime deadline,
                    const quilm_core::env::StopFlag& stop) override {
        return real_.wait_until(deadline, stop);
    }
    Result<void> create_dir(const std::string& path) override { return real_.create_dir(path); }
    Result<std::string> read_file(const std::string& path) override {
        return real_.read_file(path);
    }
    Result<void> write_file_atomic(const std::string& path, std::string_view data) override {
        if (fail_writes && (!failing_path || failing_path(path))) {
            return quilm_core::fail(QError::msg("no space left"));
        }
        return real_.write_file_atomic(path, data);
    }
    Result<void> remove_file(const std::string& path) override { return real_.remove_file(path); }
    Result<std::vector<std::string>> list_dir(const std::string& path) override {
        return real_.list_dir(path);
    }
    Result<void> remove_dir_contents(const std::string& path) override {
        return real_.remove_dir_contents(path);
    }
    Result<bool> exists(const std::string& path) override { return real_.exists(path); }
    Result<uint64_t> file_size(const std::string& path) override { return real_.file_size(path); }

private:
    quilm_core::env::Env& real_ = quilm_core::env::real();
};

}  // namespace quilm_test
