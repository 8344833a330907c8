/*
 * Tests the stored language setting on three levels. First comes the pure text rewrite, which must
 * replace one line and leave the others alone. Then load and store work on real files in a
 * temporary folder, covering permissions, symbolic links and refused values. Last, the built
 * program is started with a given stored value and system language, and the first word of its
 * usage line shows which language it chose.
 */
#include "app/language_setting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/l10n.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::TempDir;

std::string readText(const std::filesystem::path& path) {
    auto bytes = testing::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Creates missing parent folders first, since ofstream would not. The stream is a temporary that
// closes at the end of the statement, so the text is on file before the caller reads it. Binary
// mode keeps line endings as written.
void writeText(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(LanguageSettingText, ReplacesTheLanguageLineAndKeepsTheOthers) {
    struct Case {
        std::string_view before;
        std::string_view value;
        std::string_view after;
    };
    // The first language line is replaced where it stands and later ones are removed:
    // "language=en\nx=1\n\nlanguage=fr\n" becomes "language=it\nx=1\n\n". Spaces around key and
    // value and a trailing \r do not hide the line, but the new one is written without them.
    // "languages=en" and a bare "language" are not matches, so a line is appended, after a newline
    // if the text lacks one. A last line without a newline stays without.
    const Case cases[] = {
        {"", "it", "language=it\n"},
        {"other=1", "en", "other=1\nlanguage=en\n"},
        {"# mine\n  language = en \r\nother=1\n", "system", "# mine\nlanguage=system\nother=1\n"},
        {"language=en\nx=1\n\nlanguage=fr\n", "it", "language=it\nx=1\n\n"},
        {"languages=en\nlanguage", "en", "languages=en\nlanguage\nlanguage=en\n"},
        {"a=1\r\nlanguage=it", "en", "a=1\r\nlanguage=en"},
    };
    for (const Case& c : cases) {
        std::string after = LanguageSetting::withLanguage(c.before, c.value);
        EXPECT_EQ(after, c.after) << c.before;
        // The localisation reads back exactly the stored value.
        EXPECT_EQ(L10n::languageSettingFromText(after), c.value) << c.before;
    }
}

// Values are matched exactly, case included, so "IT" counts as unknown. A file that does not exist
// yet gives the same answer as one without the key.
TEST(LanguageSettingFile, UnknownOrMissingValuesReadAsSystem) {
    TempDir dir;
    const auto file = dir / "settings.conf";
    EXPECT_EQ(LanguageSetting::load(file), "system");
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"language=it\n", "it"},     {"language = en\n", "en"},   {"language=system\n", "system"},
        {"language=fr\n", "system"}, {"language=IT\n", "system"}, {"language=\n", "system"},
        {"other=it\n", "system"},
    };
    for (const auto& [text, value] : cases) {
        writeText(file, text);
        EXPECT_EQ(LanguageSetting::load(file), value) << text;
    }
}

TEST(LanguageSettingFile, StoreCreatesTheFolderAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto file = dir / "config" / "tessora" / "settings.conf";
    ASSERT_TRUE(LanguageSetting::store(file, "en"));
    EXPECT_EQ(readText(file), "language=en\n");
    EXPECT_EQ(LanguageSetting::load(file), "en");

    // The second store meets an existing file, a different case from creating it. The folder
    // listing afterwards would reveal anything left beside the settings.
    ASSERT_TRUE(LanguageSetting::store(file, "it"));
    EXPECT_EQ(readText(file), "language=it\n");
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "settings.conf");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(LanguageSettingFile, StoreKeepsOtherLinesAndThePermissions) {
    TempDir dir;
    const auto file = dir / "settings.conf";
    writeText(file, "# Tessora\nwindow=1040x800\nlanguage=en\n");
    // With the common umask of 022 a new file would get 0644, so 0640 shows that the old mode was
    // carried over. The mask 07777 used below strips the file type bits from st_mode.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(LanguageSetting::store(file, "system"));
    EXPECT_EQ(readText(file), "# Tessora\nwindow=1040x800\nlanguage=system\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The link itself must survive: replacing it with a regular file would leave the linked file with
// the old setting. Hence the text is read back through the real path.
TEST(LanguageSettingFile, StoreWritesThroughALinkedSettingsFile) {
    TempDir dir;
    const auto real = dir / "dotfiles" / "tessora.conf";
    writeText(real, "other=1\n");
    std::filesystem::create_directories(dir / "config" / "tessora");
    const auto link = dir / "config" / "tessora" / "settings.conf";
    std::filesystem::create_symlink(real, link);
    ASSERT_TRUE(LanguageSetting::store(link, "it"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readText(real), "other=1\nlanguage=it\n");
}

TEST(LanguageSettingFile, RefusesUnknownValuesAndUnwritableFolders) {
    TempDir dir;
    const auto file = dir / "settings.conf";
    writeText(file, "language=en\n");
    // The last value contains a newline and would add a second setting line if it were written as
    // given. A refused value must also leave the existing file as it was.
    for (std::string_view value : {"fr", "", "IT", "it\nlanguage=en"}) {
        EXPECT_FALSE(LanguageSetting::store(file, value)) << value;
        EXPECT_EQ(readText(file), "language=en\n");
    }
    // The configuration folder's place is taken by a file: nothing can be stored.
    writeText(dir / "blocked", "");
    // Creating a folder below a regular file fails for any user, root included, which a test based
    // on permissions could not promise.
    EXPECT_FALSE(LanguageSetting::store(dir / "blocked" / "tessora" / "settings.conf", "it"));
}

// The program decides its language from the stored value at start: run it with the usage line, whose first
// word is the language's.
std::string usageWord(const std::filesystem::path& configHome, std::string_view preferred) {
    // The locale variables are removed so that LANGUAGE alone carries the system's preference.
    // configHome must hold tessora/settings.conf. The paths are quoted for the shell; preferred is
    // not, so pass plain locale names. Standard error is joined in, so the usage line is read
    // whichever stream it goes to.
    std::string command = "env -u LC_ALL -u LC_MESSAGES -u LANG XDG_CONFIG_HOME=" + testing::shellQuoted(configHome) +
                          " LANGUAGE=" + std::string(preferred) + " " + testing::shellQuoted(TESSORA_EXECUTABLE) +
                          " --cli 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
    // "usage: ..." gives "usage". Without a colon find returns npos and the whole output comes
    // back, which makes a failed comparison show what the program printed.
    return output.substr(0, output.find(':'));
}

TEST(LanguageSettingFile, TheProgramStartsInTheStoredLanguage) {
    struct Case {
        std::string_view stored;
        std::string_view preferred;
        std::string_view word;
    };
    // The stored and the system language differ in the first and third rows, where the stored one
    // must win. The "system" rows give the opposite preferences a chance to show through.
    const Case cases[] = {
        {"en", "it_IT.UTF-8", "usage"},
        {"system", "it_IT.UTF-8", "uso"},
        {"it", "en_US.UTF-8", "uso"},
        {"system", "en_US.UTF-8", "usage"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ASSERT_TRUE(LanguageSetting::store(dir / "tessora" / "settings.conf", c.stored));
        EXPECT_EQ(usageWord(dir.path(), c.preferred), c.word) << c.stored << " / " << c.preferred;
    }
    // A value written by hand that is none of the three follows the system.
    writeText(dir / "tessora" / "settings.conf", "language=fr\n");
    EXPECT_EQ(usageWord(dir.path(), "it_IT.UTF-8"), "uso");
}

}  // namespace
}  // namespace tessora
