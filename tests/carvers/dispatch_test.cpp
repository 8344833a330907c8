#include "carvers/dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixture_tool.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

std::array<std::uint8_t, 8> head(std::initializer_list<std::uint8_t> bytes) {
    std::array<std::uint8_t, 8> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

TEST(Dispatch, EveryRowOfTheTable) {
    using K = CarverKind;
    const std::pair<std::array<std::uint8_t, 8>, K> cases[] = {
        {head({'I', 'I', '*', 0}), K::tiff},
        {head({'I', 'I', 'U', 0}), K::tiff},
        {head({'M', 'M', 0, '*'}), K::tiff},
        {head({'I', 'I', 'R', 'O'}), K::tiff},
        {head({'I', 'I', 'R', 'S'}), K::tiff},
        {head({'P', 'K', 3, 4}), K::zip},
        {head({'G', 'I', 'F', '8', '9', 'a'}), K::gif},
        {head({'%', 'P', 'D', 'F', '-', '1'}), K::pdf},
        {head({'R', 'I', 'F', 'F'}), K::riff},
        {head({0x89, 'P', 'N', 'G', 0x0D, 0x0A}), K::png},
        {head({'F', 'U', 'J', 'I'}), K::raf},
        {head({0xD0, 0xCF, 0x11, 0xE0}), K::ole},
        {head({0xFF, 0xD8, 0xFF, 0xE1}), K::jpeg},
        {head({0, 0, 0, 0x18, 'f', 't', 'y', 'p'}), K::iso},
        {head({'I', 'D', '3', 4}), K::mp3},
        {head({0xFF, 0xFB, 0x90, 0x64}), K::mp3},
        {head({'B', 'M', 0x36, 0x10}), K::bmp},
        {head({0x1A, 0x45, 0xDF, 0xA3, 0xA3, 0x42, 0x86, 0x81}), K::matroska},
        {head({'I', 'I', 0x1A, 0, 0, 0, 'H', 'E'}), K::crw},
        // A CIFF header of another length, or without "HE" after it, is no CRW; "II" then 1A is no TIFF.
        {head({'I', 'I', 0x1B, 0, 0, 0, 'H', 'E'}), K::none},
        {head({'I', 'I', 0x1A, 0, 0, 0, 'H', 'F'}), K::none},
        {head({0x1A, 0x45, 0xDF, 0xA2}), K::none},
        {head({'f', 'L', 'a', 'C', 0, 0, 0, 0x22}), K::flac},
        {head({'O', 'g', 'g', 'S', 0, 2}), K::ogg},
        {head({'#', '!', 'A', 'M', 'R', '\n'}), K::amr},
        {head({'#', '!', 'A', 'M', 'R', '-', 'W', 'B'}), K::amr},
        {head({0xFF, 0xF1, 0x50, 0x80}), K::adts},  // MPEG-4, no CRC
        {head({0xFF, 0xF9, 0x50, 0x80}), K::adts},  // MPEG-2, no CRC
        {head({0xFF, 0xF0, 0x50, 0x80}), K::adts},  // MPEG-4 with CRC
        {head({0x00, 0x00, 0x01, 0xBA, 0x44, 0x00}), K::mpegPS},              // MPEG-2 pack header
        {head({0x00, 0x00, 0x01, 0xBA, 0x21, 0x00}), K::mpegPS},              // MPEG-1 pack header
        {head({0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D}), K::mpegTS},  // PAT
        {head({0x47, 0x40, 0x11, 0x10, 0x00, 0x42, 0xF0, 0x25}), K::mpegTS},  // SDT
        {head({0x0E, 0xBF, 0x46, 0x22, 0x47, 0x40, 0x11, 0x10}), K::mpegTS},  // time code, SDT
        {head({0x00, 0x12, 0x34, 0x56, 0x47, 0x40, 0x00, 0x1F}), K::mpegTS},  // time code, PAT
        {head({'h', 'e', 'l', 'l', 'o'}), K::none},
    };
    for (const auto& [bytes, want] : cases)
        EXPECT_EQ(dispatchSector(bytes.data()), want) << std::string(bytes.begin(), bytes.begin() + 4);
}

TEST(Dispatch, OrderOfTheByteTests) {
    // A zero signature word selects nothing even with "ftyp" behind it.
    EXPECT_EQ(dispatchSector(head({0, 0, 0, 0, 'f', 't', 'y', 'p'}).data()), CarverKind::none);
    // JPEG comes before ISO, ISO before MP3 frame sync, MP3 sync before BMP.
    EXPECT_EQ(dispatchSector(head({0xFF, 0xD8, 0xFF, 0xE0, 'f', 't', 'y', 'p'}).data()), CarverKind::jpeg);
    EXPECT_EQ(dispatchSector(head({0xFF, 0xE3, 0x00, 0x00, 'f', 't', 'y', 'p'}).data()), CarverKind::iso);
    EXPECT_EQ(dispatchSector(head({'B', 'M', 0, 0, 'f', 't', 'y', 'p'}).data()), CarverKind::iso);
    // FF D8 without the third FF is not a JPEG start; FF D8 is not an MPEG sync either (D8 & E0 = C0).
    EXPECT_EQ(dispatchSector(head({0xFF, 0xD8, 0x00, 0x01}).data()), CarverKind::none);
    // FF with the top three bits of the next byte set is an MPEG sync.
    EXPECT_EQ(dispatchSector(head({0xFF, 0xE0, 0x00, 0x01}).data()), CarverKind::mp3);
    EXPECT_EQ(dispatchSector(head({0xFF, 0xC0, 0x00, 0x01}).data()), CarverKind::none);
    // Layer bits 00 make an MPEG sync an ADTS header, any other layer stays MP3: the ADTS row comes
    // before the MP3 row and takes nothing the MP3 carver accepts (Layer III, bits 01).
    for (const std::uint8_t second : {0xF1, 0xF9, 0xF0, 0xF8})
        EXPECT_EQ(dispatchSector(head({0xFF, second, 0x50, 0x80}).data()), CarverKind::adts) << int(second);
    for (const std::uint8_t second : {0xFB, 0xF3, 0xE3, 0xFD, 0xFF, 0xE1, 0xF2, 0xFA})
        EXPECT_EQ(dispatchSector(head({0xFF, second, 0x90, 0x64}).data()), CarverKind::mp3) << int(second);
    // ADTS in MPEG-2.5's sync space (second byte E0-EF) is no ADTS header.
    EXPECT_EQ(dispatchSector(head({0xFF, 0xE1, 0x50, 0x80}).data()), CarverKind::mp3);
}

// The MPEG rows take only the starts of their streams: a pack start code without a pack header's
// marker bits, a transport packet of another PID, one without the payload unit start, scrambled, with
// an adaptation field or a pointer field, or opening a table that is neither's, selects nothing.
TEST(Dispatch, MPEGRowsTakeOnlyTheStartsOfStreams) {
    const std::array<std::uint8_t, 8> cases[] = {
        head({0x00, 0x00, 0x01, 0xBA, 0x84, 0x00}),              // '10' after the start code
        head({0x00, 0x00, 0x01, 0xBA, 0x11, 0x00}),              // '0001'
        head({0x00, 0x00, 0x01, 0xB3, 0x14, 0x00, 0xF0}),        // sequence header alone
        head({0x47, 0x41, 0x00, 0x10, 0x00, 0x00}),              // PID 0x100
        head({0x47, 0x01, 0x00, 0x10, 0x00, 0x00}),              // PAT continuation
        head({0x47, 0x40, 0x00, 0x90, 0x00, 0x00}),              // scrambled
        head({0x47, 0x40, 0x00, 0x30, 0x07, 0x00}),              // adaptation field
        head({0x47, 0x40, 0x00, 0x10, 0x05, 0x00}),              // pointer field 5
        head({0x47, 0x40, 0x00, 0x10, 0x00, 0x01}),              // the CAT's table ID
        head({0x47, 0x40, 0x11, 0x10, 0x00, 0x4A}),              // a BAT's table ID
        head({0x47, 0x50, 0x00, 0x10, 0x00, 0x00}),              // PID 0x1000 (a PMT)
        head({0x0E, 0xBF, 0x46, 0x22, 0x47, 0x41, 0x00, 0x10}),  // time code, PID 0x100
        head({0x0E, 0xBF, 0x46, 0x22, 0x47, 0x40, 0x00, 0x20}),  // time code, no payload
        head({0x0E, 0xBF, 0x46, 0x47, 0x40, 0x00, 0x10, 0x00}),  // sync one byte early
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(dispatchSector(bytes.data()), CarverKind::none);
    }
}

// Each family's row hands its sectors to its own carver: a file written by ImageMagick, placed after
// a sector of other bytes, is selected by its row and carved whole by that row's carver.
TEST(Dispatch, EachRowCarvesFilesOfItsFamily) {
    const char* convert = "/usr/bin/convert";
    if (!testing::toolInstalled(convert)) GTEST_SKIP() << "ImageMagick is not installed";
    const testing::TempDir dir("dispatch-test");
    struct Case {
        const char* name;
        CarverKind kind;
        const char* ext;
    };
    const Case cases[] = {
        {"photo.jpg", CarverKind::jpeg, "jpg"}, {"image.png", CarverKind::png, "png"},
        {"image.gif", CarverKind::gif, "gif"},  {"image.bmp", CarverKind::bmp, "bmp"},
        {"image.tif", CarverKind::tiff, "tif"}, {"image.webp", CarverKind::riff, "webp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        const std::string command = std::string(convert) + " -size 40x30 plasma: '" + path.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::vector<std::uint8_t> file = testing::readFile(path);
        ASSERT_GE(file.size(), 8u);
        std::vector<std::uint8_t> media(512, 0x20);
        media.insert(media.end(), file.begin(), file.end());
        media.resize(media.size() + 2048, 0x20);

        EXPECT_EQ(dispatchSector(media.data() + 512), c.kind);
        const Carver carve = carverFor(c.kind);
        ASSERT_NE(carve, nullptr);
        const auto reader = testing::readerOver(media);
        const auto found = carve(*reader, 512, nullptr);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->ext, c.ext);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
    }
    EXPECT_EQ(carverFor(CarverKind::none), nullptr);
}

// The audio rows the same way, on files from ffmpeg: a tone and pink noise mixed, 12 s.
TEST(Dispatch, EachAudioRowCarvesFilesOfItsFamily) {
    testing::FixtureTool ffmpeg(
        "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:duration=12 "
        "-f lavfi -i anoisesrc=d=12:c=pink:a=0.15 -filter_complex amix=inputs=2:duration=first",
        "dispatch-audio");
    if (!ffmpeg.installed()) GTEST_SKIP() << "ffmpeg not installed";
    struct Case {
        const char* name;
        const char* arguments;
        CarverKind kind;
        const char* ext;
    };
    const Case cases[] = {
        {"sound.flac", "-c:a flac", CarverKind::flac, "flac"},
        {"sound.ogg", "-c:a libvorbis", CarverKind::ogg, "ogg"},
        {"sound.opus", "-c:a libopus", CarverKind::ogg, "opus"},
        {"sound.aac", "-c:a aac", CarverKind::adts, "aac"},
        {"sound.mp3", "-c:a libmp3lame -id3v2_version 0", CarverKind::mp3, "mp3"},
    };
    testing::makeEach(ffmpeg, std::span<const Case>(cases), [](const Case& c, const std::vector<std::uint8_t>& file) {
        std::vector<std::uint8_t> media(512, 0x20);
        media.insert(media.end(), file.begin(), file.end());
        media.resize(media.size() + 2048, 0x20);
        EXPECT_EQ(dispatchSector(media.data() + 512), c.kind);
        const Carver carve = carverFor(c.kind);
        ASSERT_NE(carve, nullptr);
        const auto found = carve(*testing::readerOver(media), 512, nullptr);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->ext, c.ext);
        EXPECT_EQ(found->size, static_cast<std::int64_t>(file.size()));
    });
}

// The "ftyp" row carves without an engine too (its layouts then go nowhere).
TEST(Dispatch, TheISORowCarvesOnItsOwn) {
    std::vector<std::uint8_t> media(512, 0x20);
    const std::uint8_t file[] = {
        0, 0, 0, 20,  'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 2, 0, 'q', 't', ' ', ' ',  // ftyp
        0, 0, 0, 16,  'm', 'd', 'a', 't', 1,   2,   3,   4,   5, 6, 7, 8,                      // mdat
        0, 0, 0, 100, 'm', 'o', 'o', 'v',                                                      // moov, 92 bytes follow
    };
    media.insert(media.end(), std::begin(file), std::end(file));
    media.resize(512 + 20 + 16 + 100, 0);
    media.resize(media.size() + 512, 0xEE);
    EXPECT_EQ(dispatchSector(media.data() + 512), CarverKind::iso);
    const Carver carve = carverFor(CarverKind::iso);
    ASSERT_NE(carve, nullptr);
    const auto found = carve(*testing::readerOver(media), 512, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ext, "mov");
    EXPECT_EQ(found->size, 136);
}

}  // namespace
}  // namespace tessora
