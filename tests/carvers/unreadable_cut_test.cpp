/*
 * Checks Carvers::fileAfterUnreadable, which searches a range for a file that starts just after
 * bytes the reader could not read, and gives its offset or nothing. The tests lay photos into an
 * in-memory medium, make part of it unreadable by marking it or by letting a read fail, and
 * compare the result. The search goes by what the reader has on record, so the marking or the
 * failed read has to come before the call.
 */
#include "carvers/unreadable_cut.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/jpeg_builder.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

constexpr std::int64_t KiB = 1024;

TEST(FileAfterUnreadable, TheFirstSectorAfterAnUnreadableStretchThatStartsAFile) {
    // 64 KiB of bytes that select no carver, with a photo's start at 16 KiB and at 40 KiB; zeros (free
    // space) from 24 KiB up to the second photo.
    std::vector<std::uint8_t> media(64 * KiB, 0x5A);
    const auto photo = testing::jpeg::complete(64, 64, 300);
    testing::place(media, 16 * KiB, photo);
    testing::place(media, 24 * KiB, std::vector<std::uint8_t>(16 * KiB, 0));
    testing::place(media, 40 * KiB, photo);
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> lost;  // marked unreadable
        std::int64_t from;
        std::int64_t to;
        std::optional<std::int64_t> want;
    };
    // The end of a stretch is rounded up to a 512-byte sector. 15 KiB + 700 is byte 16060, so the
    // next sector starts at 16384, the photo. 15 KiB + 512 is byte 15872, already a boundary, and
    // the sector there holds only 0x5A. 16 KiB + 10 rounds up to 16896, past the photo's start.
    const Case cases[] = {
        {"nothing unreadable", {}, 0, 64 * KiB, std::nullopt},
        {"a sector right before a photo", {{16 * KiB - 512, 16 * KiB}}, 0, 64 * KiB, 16 * KiB},
        {"a stretch ending inside the sector before it", {{15 * KiB, 15 * KiB + 700}}, 0, 64 * KiB, 16 * KiB},
        {"a stretch ending inside the photo's sector", {{15 * KiB, 16 * KiB + 10}}, 0, 64 * KiB, std::nullopt},
        {"a stretch that ends where the sector before it starts",
         {{15 * KiB, 15 * KiB + 512}},
         0,
         64 * KiB,
         std::nullopt},
        {"stretches that touch make one", {{14 * KiB, 15 * KiB}, {15 * KiB, 16 * KiB}}, 0, 64 * KiB, 16 * KiB},
        {"the first stretch leads to no file, the second does",
         {{4 * KiB, 5 * KiB}, {39 * KiB, 40 * KiB}},
         0,
         64 * KiB,
         40 * KiB},
        {"free space between the stretch and a photo", {{23 * KiB, 24 * KiB}}, 0, 64 * KiB, 40 * KiB},
        {"free space up to the range's end", {{23 * KiB, 24 * KiB}}, 0, 40 * KiB, std::nullopt},
        {"the range ends at the photo", {{16 * KiB - 512, 16 * KiB}}, 0, 16 * KiB, std::nullopt},
        {"the range ends just after its start", {{16 * KiB - 512, 16 * KiB}}, 0, 16 * KiB + 1, 16 * KiB},
        {"the stretch lies before the range", {{16 * KiB - 512, 16 * KiB}}, 16 * KiB, 64 * KiB, std::nullopt},
        {"the range starts inside the stretch", {{15 * KiB, 16 * KiB}}, 15 * KiB + 512, 64 * KiB, 16 * KiB},
        {"a stretch past the range", {{39 * KiB, 40 * KiB}}, 0, 30 * KiB, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks stay with the reader, so each case needs a new one or it would see the stretches
        // of the cases before it.
        auto reader = testing::readerOver(media);
        for (const auto& [from, to] : c.lost) reader->markUnreadable(from, to);
        EXPECT_EQ(Carvers::fileAfterUnreadable(*reader, c.from, c.to), c.want);
    }
}

TEST(FileAfterUnreadable, FreeSpaceIsLookedAcrossForFourMiBAtMost) {
    constexpr std::int64_t MiB = 1024 * KiB;
    const auto photo = testing::jpeg::complete(64, 64, 300);
    for (const std::int64_t photoAt : {2 * MiB, 4 * MiB, 4 * MiB + 512}) {
        SCOPED_TRACE(photoAt);
        std::vector<std::uint8_t> media(6 * MiB, 0);
        testing::place(media, photoAt, photo);
        auto reader = testing::readerOver(media);
        reader->markUnreadable(0, 512);
        // The distance counts from the end of the stretch at 512, limit excluded: a photo at
        // 4194304 is below 4194816 and is found, one at 4194816 is not.
        const auto want = photoAt < 512 + 4 * MiB ? std::optional(photoAt) : std::nullopt;
        EXPECT_EQ(Carvers::fileAfterUnreadable(*reader, 0, 6 * MiB), want);
    }
}

TEST(FileAfterUnreadable, SectorsThatFailedInTheReaderCountAsUnreadable) {
    std::vector<std::uint8_t> media(32 * KiB, 0x5A);
    testing::place(media, 8 * KiB, testing::jpeg::complete(64, 64, 300));
    auto reader = testing::failingReaderOver(media, {{8 * KiB - 512, 8 * KiB - 511}});
    EXPECT_EQ(Carvers::fileAfterUnreadable(*reader, 0, 32 * KiB), std::nullopt);  // not read yet: not known
    reader->read(0, 8 * KiB);
    // One failing byte costs the whole sector around it, which ends at 8 KiB, right where the
    // photo starts.
    EXPECT_EQ(reader->unreadableBytes(), 512);
    EXPECT_EQ(Carvers::fileAfterUnreadable(*reader, 0, 32 * KiB), 8 * KiB);
}

}  // namespace
}  // namespace tessora
