/*
 * Checks the functions that turn names found on a media into names for the destination: cleaning
 * one component, splitting and cleaning a folder path, and cutting or numbering a name within a
 * byte limit. Most of it is driven by tables, where each case is compared with its exact result
 * and then tested against the rules that hold for the whole table. A folder path goes through the
 * same idea twice, once as a list of components and once joined again by safeFolder.
 */
#include "engine/safe_paths.h"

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
    // These rules are tested apart from the expected value, so a mistaken entry in the table
    // cannot let a slash, a zero byte or a special folder name through.
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_EQ(safe.find('\0'), std::string::npos);
    EXPECT_FALSE(safe.empty());
    EXPECT_NE(safe, ".");
    EXPECT_NE(safe, "..");
}

// Slashes and zero bytes are replaced one for one, and a name made of one or two dots becomes as
// many underscores. Three dots, a leading space and a backslash stay. The `s` suffix is needed
// where an input holds a zero byte, since a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(Cases, SafeComponentTest,
                         ::testing::Values(ComponentCase{"IMG_0001.JPG", "IMG_0001.JPG"}, ComponentCase{"", "_"},
                                           ComponentCase{".", "_"}, ComponentCase{"..", "__"},
                                           ComponentCase{"...", "..."},  // not special to the file system
                                           ComponentCase{".hidden", ".hidden"}, ComponentCase{" ..", " .."},
                                           ComponentCase{"/", "_"}, ComponentCase{"a/b", "a_b"},
                                           ComponentCase{"../x", ".._x"}, ComponentCase{"/etc/passwd", "_etc_passwd"},
                                           ComponentCase{"a\0b"s, "a_b"}, ComponentCase{"\0"s, "_"},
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
    // An empty list passes without any check: it stands for the destination folder itself.
    for (const std::string& part : parts) {
        EXPECT_EQ(part.find('/'), std::string::npos) << part;
        EXPECT_FALSE(part.empty());
        EXPECT_NE(part, ".");
        EXPECT_NE(part, "..");
    }
}

// Empty and "." parts are dropped, which also removes leading and trailing slashes. A ".." is
// never resolved against the part before it: a/../../x gives the four components a, __, __ and x,
// so the path only goes deeper.
INSTANTIATE_TEST_SUITE_P(Cases, SafeFolderComponentsTest,
                         ::testing::Values(FolderCase{"", {}}, FolderCase{".", {}}, FolderCase{"./.", {}},
                                           FolderCase{"/", {}}, FolderCase{"//", {}},
                                           FolderCase{"DCIM/100CANON", {"DCIM", "100CANON"}},
                                           FolderCase{"/etc", {"etc"}}, FolderCase{"/etc/ssh/", {"etc", "ssh"}},
                                           FolderCase{"..", {"__"}}, FolderCase{"../..", {"__", "__"}},
                                           FolderCase{"a/../../x", {"a", "__", "__", "x"}},
                                           FolderCase{"a//b/./c/", {"a", "b", "c"}}, FolderCase{"...", {"..."}},
                                           FolderCase{"a\0b/c"s, {"a_b", "c"}}));

// ---------------------------------------------------------------------------------------------
// Names cut to the destination's limit

/// `count` copies of the three-byte character U+6F22.
std::string kanji(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "\xE6\xBC\xA2";
    return text;
}

// Walks from lead byte to lead byte and checks that the announced number of continuation bytes
// follows. A three-byte character cut after two bytes fails because its length runs past the end,
// which is what a cut in the wrong place would leave behind.
bool isWholeUTF8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The comparisons run from the highest range down, so 0xE6 gives 3. Bytes from 0x80 to
        // 0xBF cannot start a character and give 0, which also keeps the loop from standing still.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

struct FitCase {
    const char* title;
    std::string name;
    int k;  // 0: fitName, else numberedName with this k
    // Counted in bytes, not in characters.
    std::size_t limit;
    std::string expected;
};

class FitNameTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitNameTest, StaysWithinTheLimitOnWholeCharacters) {
    const FitCase& c = GetParam();
    const std::string fitted = c.k == 0 ? fitName(c.name, c.limit) : numberedName(c.name, c.k, c.limit);
    EXPECT_EQ(fitted, c.expected);
    EXPECT_LE(fitted.size(), c.limit);
    EXPECT_TRUE(isWholeUTF8(fitted));
}

// The extension and the number are set aside first and the stem gets what is left. With "_2.jpg"
// 249 of 255 bytes remain, exactly 83 characters of three bytes; with "_999.jpg" 247 remain. In
// the last case 19 minus 10 letters minus ".png" leaves 5 bytes, room for one four-byte character,
// so the result has 18 bytes. An extension longer than the limit is not protected and is cut along
// with the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitNameTest,
    ::testing::Values(
        FitCase{"ShortNameUnchanged", "IMG_0001.JPG", 0, 255, "IMG_0001.JPG"},
        FitCase{"ExactlyAtTheLimit", std::string(251, 'a') + ".jpg", 0, 255, std::string(251, 'a') + ".jpg"},
        FitCase{"AsciiStemCut", std::string(300, 'a') + ".jpg", 0, 255, std::string(251, 'a') + ".jpg"},
        // 100 CJK characters are 300 bytes: 83 whole ones (249 bytes) fit before ".jpg".
        FitCase{"CJKCutOnACharacter", kanji(100) + ".jpg", 0, 255, kanji(83) + ".jpg"},
        FitCase{"CJKWithoutExtension", kanji(100), 0, 255, kanji(85)},
        FitCase{"OnlyTheLastExtensionKept", kanji(100) + ".tar.gz", 0, 255, kanji(84) + ".gz"},
        FitCase{"HiddenNameHasNoExtension", "." + std::string(300, 'h'), 0, 255, "." + std::string(254, 'h')},
        FitCase{"OverlongExtensionCutWithTheName", "a." + std::string(300, 'x'), 0, 255, "a." + std::string(253, 'x')},
        FitCase{"NumberedShortName", "photo.jpg", 2, 255, "photo_2.jpg"},
        FitCase{"NumberedWithoutExtension", "README", 17, 255, "README_17"},
        FitCase{"NumberedCJKKeepsItsNumber", kanji(100) + ".jpg", 2, 255, kanji(83) + "_2.jpg"},
        FitCase{"NumberedNearTheLimit", std::string(251, 'a') + ".jpg", 999, 255, std::string(247, 'a') + "_999.jpg"},
        FitCase{"FourByteCharactersNotSplit", std::string(10, 'a') + "\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7.png", 0, 19,
                std::string(10, 'a') + "\xF0\x9F\x93\xB7.png"}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.title); });

TEST(SafeFolder, JoinsTheComponentsTheWriterCreates) {
    // The joined form has no slash at either end, and an empty path stays empty, so a caller can
    // tell that no folder is needed.
    EXPECT_EQ(safeFolder("DCIM/100CANON"), "DCIM/100CANON");
    EXPECT_EQ(safeFolder("../a/./b//.."), "__/a/b/__");
    EXPECT_EQ(safeFolder("/abs/x/"), "abs/x");
    EXPECT_EQ(safeFolder(""), "");
}

}  // namespace
}  // namespace tessora
