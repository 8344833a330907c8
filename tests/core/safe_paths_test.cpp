/*
 * Runs safeComponent and safeFolderComponents over two tables of names and folder paths. A row
 * pairs an input with its exact expected output, and the test bodies then check general rules on
 * that output: no slash, not empty, neither "." nor "..". The rules are checked apart from the
 * table, so a new row with a careless expectation still fails.
 */
#include "core/safe_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessora {
namespace {

using namespace std::string_literals;

struct ComponentCase {
    std::string input;
    std::string expected;
};

class SafeComponentTest : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(SafeComponentTest, NeverLeavesItsFolder) {
    const ComponentCase& c = GetParam();
    const std::string safe = safeComponent(c.input);
    EXPECT_EQ(safe, c.expected);
    EXPECT_EQ(safe.find('/'), std::string::npos);
    // A NUL left inside would end the name early once it is passed on as a C string.
    EXPECT_EQ(safe.find('\0'), std::string::npos);
    EXPECT_FALSE(safe.empty());
    EXPECT_NE(safe, ".");
    EXPECT_NE(safe, "..");
}

// Inputs holding \0 need the s suffix: without it the conversion to std::string stops at the first
// NUL and "a\0b" would arrive as "a". A name made up solely of dots is changed just for "." and
// "..", so "../x" keeps its dots and loses its slash, giving ".._x".
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeComponentTest,
    ::testing::Values(ComponentCase{"IMG_0001.JPG", "IMG_0001.JPG"},
                      ComponentCase{"", "_"},
                      ComponentCase{".", "_"},
                      ComponentCase{"..", "__"},
                      ComponentCase{"...", "..."},        // not special to the file system
                      ComponentCase{".hidden", ".hidden"},
                      ComponentCase{" ..", " .."},
                      ComponentCase{"/", "_"},
                      ComponentCase{"a/b", "a_b"},
                      ComponentCase{"../x", ".._x"},
                      ComponentCase{"/etc/passwd", "_etc_passwd"},
                      ComponentCase{"a\0b"s, "a_b"},
                      ComponentCase{"\0"s, "_"},
                      ComponentCase{"caff\u00E8.jpg", "caff\u00E8.jpg"},
                      ComponentCase{"a\\b", "a\\b"}));

struct FolderCase {
    std::string input;
    std::vector<std::string> expected;
};

class SafeFolderComponentsTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SafeFolderComponentsTest, StaysBelowTheDestination) {
    const FolderCase& c = GetParam();
    const std::vector<std::string> parts = safeFolderComponents(c.input);
    EXPECT_EQ(parts, c.expected);
    for (const std::string& part : parts) {
        EXPECT_EQ(part.find('/'), std::string::npos) << part;
        EXPECT_FALSE(part.empty());
        EXPECT_NE(part, ".");
        EXPECT_NE(part, "..");
    }
}

// Empty and "." segments are dropped, which also makes "/etc" relative. A ".." is neither resolved
// nor dropped but renamed, so "a/../../x" keeps four parts. Inputs that leave nothing expect an
// empty list, and the loop in the test body then has nothing to check.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeFolderComponentsTest,
    ::testing::Values(FolderCase{"", {}},
                      FolderCase{".", {}},
                      FolderCase{"./.", {}},
                      FolderCase{"/", {}},
                      FolderCase{"//", {}},
                      FolderCase{"DCIM/100CANON", {"DCIM", "100CANON"}},
                      FolderCase{"/etc", {"etc"}},
                      FolderCase{"/etc/ssh/", {"etc", "ssh"}},
                      FolderCase{"..", {"__"}},
                      FolderCase{"../..", {"__", "__"}},
                      FolderCase{"a/../../x", {"a", "__", "__", "x"}},
                      FolderCase{"a//b/./c/", {"a", "b", "c"}},
                      FolderCase{"...", {"..."}},
                      FolderCase{"a\0b/c"s, {"a_b", "c"}}));

}  // namespace
}  // namespace tessora
