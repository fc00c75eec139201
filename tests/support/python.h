#pragma once
// Running the independent reference programs (Python scripts, command-line tools) that tests
// compare the core with. Every test that shells out goes through here.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quilm_test {

struct CommandResult {
    int exit_code = -1;  // -1 when the command could not run or did not exit normally
    std::string output;  // standard output (and standard error when the command line joins it)
};

// Runs a shell command line, whose arguments the caller has made safe, and collects its output.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// One word for a shell command line: `text` in single quotes.
inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Debian's own Python, which has the reference modules (a python3 earlier on PATH may not);
// empty when it is not there.
inline std::string python3() {
    std::string path = QUILM_PYTHON3;
    if (path.empty() || !std::filesystem::exists(path)) return {};
    return path;
}

// Runs `script` (a path under the source tree, such as "tests/search/reference.py") with the
// given argument words, already quoted.
inline CommandResult run_python_script(const std::string& script, const std::string& args,
                                       bool join_stderr = false) {
    const std::string cmd = shell_quote(python3()) + " " +
                            shell_quote(std::string(QUILM_SOURCE_DIR) + "/" + script) + " " + args +
                            (join_stderr ? " 2>&1" : "");
    return run_command(cmd);
}

// Runs a short program given inline (python3 -c).
inline CommandResult run_python_code(const std::string& code) {
    return run_command(shell_quote(python3()) + " -c " + shell_quote(code));
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace quilm_test

// Skips the calling test when there is no reference Python.
#define SKIP_WITHOUT_PYTHON3()                                                                 \
    do {                                                                                       \
        if (::quilm_test::python3().empty()) {                                                 \
            GTEST_SKIP() << "python3 not found (QUILM_PYTHON3 = \"" << QUILM_PYTHON3 << "\")"; \
        }                                                                                      \
    } while (0)
