#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace tessora::testing {

/// A real program that makes the fixtures of one test, each a file in a temporary folder of the test's own.
class FixtureTool {
public:
    /// `command` is the program's absolute path, then the options every fixture shares.
    FixtureTool(std::string command, std::string_view folderPrefix);

    /// Whether the program is installed; tests skip without it.
    bool installed() const;

    /// Runs the command with `arguments` followed by the quoted path of `name` in the folder; a leading
    /// format prefix of ImageMagick ("BMP3:v3.bmp") stays in front of that path. The bytes written there;
    /// when the program fails the test fails with the command and its error output.
    std::vector<std::uint8_t> make(const std::string& arguments, const std::string& name);
    /// Runs the command with `arguments` and keeps what it writes to its standard output, which it cannot
    /// seek back in, as `name`; the bytes, or a test failure as for `make`.
    std::vector<std::uint8_t> stream(const std::string& arguments, const std::string& name);

    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    std::vector<std::uint8_t> run(const std::string& command, const std::filesystem::path& output);

    std::string command_;
    TempDir folder_;
};

/// Makes one file per case with `tool` (`make(c.arguments, c.name)`) and hands it to `check(c, bytes)`, with
/// the case's name in every message. Stops at the first fatal failure, a missing file included.
template <typename Case, typename Check>
void makeEach(FixtureTool& tool, std::span<const Case> cases, Check check) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> file = tool.make(c.arguments, c.name);
        ASSERT_GT(file.size(), 0u) << "nothing was written";
        check(c, file);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace tessora::testing
