/*
 * Checks the parts of a carved file's record that are worked out from its fields: the pieces to
 * read, the category, the label for its name's origin, and the text of its details. Each test
 * fills a fresh record, or a string, and compares the result, so cases share nothing but the
 * language override.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include "core/l10n.h"

namespace tessora {
namespace {

TEST(CarvedFilePieces, WithoutExtentsIsOnePieceOfTheWholeFile) {
    CarvedFile file;
    file.offset = 4096;
    file.size = 1000;
    EXPECT_EQ(file.pieces(), (std::vector<Extent>{{4096, 1000}}));
}

TEST(CarvedFilePieces, ExtentsWinWhateverTheSize) {
    CarvedFile file;
    file.offset = 0;
    file.size = 10;
    // The three extents add up to 1124 bytes while `size` says 10: the list is neither trimmed nor
    // checked against `size`.
    file.extents = std::vector<Extent>{{0, 512}, {2048, 512}, {8192, 100}};
    EXPECT_EQ(file.pieces().size(), 3u);
    EXPECT_EQ(file.pieces()[2], (Extent{8192, 100}));
}

TEST(CarvedFilePieces, PresentButEmptyExtentsGiveNoPieces) {
    CarvedFile file;
    file.size = 1000;
    // A list that is present but empty differs from an absent one: it does not fall back to offset
    // and size.
    file.extents = std::vector<Extent>{};
    EXPECT_TRUE(file.pieces().empty());
}

TEST(CarvedFileCategory, DecidedByLowerCasedExtension) {
    using C = CarvedFile::Category;
    const std::pair<const char*, C> cases[] = {
        {"JPG", C::photo},    {"jpeg", C::photo},   {"raf", C::photo}, {"Rw2", C::photo}, {"mts", C::video},
        {"MOV", C::video},    {"webm", C::video},   {"mp3", C::audio}, {"M4A", C::audio}, {"aac", C::audio},
        {"ts", C::video},     {"M2TS", C::video},   {"mpg", C::video}, {"VOB", C::video}, {"mod", C::video},
        {"xyz", C::document}, {"pdf", C::document}, {"", C::document},
        // Matroska holding sound alone is sound, whatever its container's name; CRW is a photo.
        {"mka", C::audio},    {"WEBA", C::audio},   {"crw", C::photo}, {"mkv", C::video},
    };
    for (const auto& [ext, want] : cases) {
        CarvedFile file;
        file.ext = ext;
        EXPECT_EQ(file.category(), want) << ext;
    }
}

TEST(CarvedFileNameSource, LabelsInBothLanguages) {
    using S = CarvedFile::NameSource;
    const std::tuple<S, const char*, const char*> cases[] = {
        {S::generated, "generato", "generated"},
        {S::directory, "originale", "original"},
        {S::inferred, "dedotto", "inferred"},
    };
    for (const auto& [source, italian, english] : cases) {
        CarvedFile file;
        file.nameSource = source;
        // The override outlives this call, so each label is read right after its own language is
        // set.
        L10n::overrideLanguage(true);
        EXPECT_EQ(file.nameSourceLabel(), italian);
        L10n::overrideLanguage(false);
        EXPECT_EQ(file.nameSourceLabel(), english);
    }
}

TEST(DetailText, RemarksJoinWithMiddleDotAndDimensionsUseTimesSign) {
    std::string detail;
    appendRemark(detail, dimensionsText(4032, 3024));
    // An empty remark adds no separator, so one dot, not two, stands before "truncated".
    appendRemark(detail, "");
    appendRemark(detail, "truncated");
    EXPECT_EQ(detail, "4032\u00D73024 \u00B7 truncated");
}

}  // namespace
}  // namespace tessora
