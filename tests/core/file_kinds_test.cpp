#include "core/file_kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/l10n.h"
#include "core/text.h"

namespace tessora {
namespace {

// A second row of an extension would never be found; an upper-case one would never match the
// lower-cased extensions the lookups are given.
TEST(FileKinds, EveryExtensionOnceInLowerCase) {
    std::set<std::string_view> seen;
    for (const FileKind& kind : fileKinds()) {
        EXPECT_TRUE(seen.insert(kind.ext).second) << kind.ext;
        EXPECT_EQ(asciiLower(kind.ext), kind.ext);
        EXPECT_FALSE(kind.ext.empty());
        // A label is given in both languages or in neither.
        EXPECT_EQ(kind.italian.empty(), kind.english.empty()) << kind.ext;
        EXPECT_EQ(kind.nameItalian.empty(), kind.nameEnglish.empty()) << kind.ext;
    }
}

TEST(FileKinds, SetFileKindTakesTheCarversLabelInTheCurrentLanguage) {
    struct Case {
        const char* ext;
        const char* italian;
        const char* english;
    };
    const Case cases[] = {
        {"cr3", "Foto RAW Canon", "Canon RAW photo"},
        {"xlsx", "Foglio Excel", "Excel spreadsheet"},
        {"avi", "Video AVI", "Video AVI"},
    };
    for (const bool italian : {true, false}) {
        L10n::overrideLanguage(italian);
        for (const Case& c : cases) {
            CarvedFile file;
            setFileKind(file, c.ext);
            EXPECT_EQ(file.ext, c.ext);
            EXPECT_EQ(file.typeLabel, italian ? c.italian : c.english);
        }
    }
    L10n::overrideLanguage(false);
    EXPECT_EQ(findFileKind("JPG"), nullptr);  // compared exactly
    EXPECT_EQ(findFileKind("xyz"), nullptr);
}

}  // namespace
}  // namespace tessora
