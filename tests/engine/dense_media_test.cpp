#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "carvers/scan_memo.h"
#include "core/cancel_flag.h"
#include "core/errors.h"
#include "engine/recovery_engine.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::size_t kSector = 512;
// Media of this size hold 32,768 candidates: a scan that walks the rest of the media for each reads
// thousands of times its size; one that reuses what it found reads it a few times.
constexpr std::int64_t kMediaBytes = 16 * MiB;
constexpr std::int64_t kReadAllowance = 8 * kMediaBytes;
// Each read outside the scan's window is a system call, whatever its length: small reads scattered
// over the media may not make up for a small byte count by their number.
constexpr std::int64_t kCallAllowance = kMediaBytes / 4096;

void le16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void text(std::vector<std::uint8_t>& b, std::size_t at, const std::string& s) {
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Sector builders: each sector of the media starts a candidate whose search runs to the media's end.
std::vector<std::uint8_t> pdfHeaderWithoutEnd() {
    std::vector<std::uint8_t> s(kSector, 'x');
    text(s, 0, "%PDF-1.4\n");
    return s;
}

std::vector<std::uint8_t> zipLocalHeader(std::uint16_t flags, std::uint32_t compressed) {
    std::vector<std::uint8_t> s(kSector, 'z');
    le32(s, 0, 0x04034B50);
    le16(s, 4, 20);
    le16(s, 6, flags);
    le32(s, 18, compressed);
    le16(s, 26, 5);
    le16(s, 28, 0);
    text(s, 30, "a.txt");
    return s;
}
// Sizes in a data descriptor: the end record is searched for.
std::vector<std::uint8_t> zipDescriptorHeader() { return zipLocalHeader(0x0008, 0); }
// The data runs exactly to the next sector's header.
std::vector<std::uint8_t> zipChainHeader() { return zipLocalHeader(0, kSector - 30 - 5); }

// A 1x1 GIF whose first extension's 255-byte sub-blocks never end.
std::vector<std::uint8_t> gifSubBlockChain() {
    std::vector<std::uint8_t> s(kSector, 0xFF);
    text(s, 0, "GIF89a");
    le16(s, 6, 1);
    le16(s, 8, 1);
    s[10] = s[11] = s[12] = 0;
    s[13] = 0x21;
    s[14] = 0xF9;
    return s;
}

// IHDR, then a chunk whose length leads to the next sector's IHDR: never an IEND.
std::vector<std::uint8_t> pngChunkChain() {
    std::vector<std::uint8_t> s(kSector, 'p');
    const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(signature, signature + 8, s.begin());
    be32(s, 8, 13);
    text(s, 12, "IHDR");
    be32(s, 16, 1);
    be32(s, 20, 1);
    be32(s, 33, static_cast<std::uint32_t>(kSector + 8 - 33 - 12));
    text(s, 37, "abcd");
    return s;
}

// A compound file header claiming 100,000 FAT sectors through a DIFAT chain that loops on one sector
// 6 MiB further on, outside the reader's window: every step of the chain is a read of the media.
std::vector<std::uint8_t> oleHugeTable() {
    std::vector<std::uint8_t> s(kSector, 0);
    const std::uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(signature, signature + 8, s.begin());
    le16(s, 28, 0xFFFE);
    le16(s, 30, 9);
    le32(s, 44, 100'000);
    le32(s, 48, 1);
    constexpr std::uint32_t kFar = 12'000;
    le32(s, 68, kFar);
    for (std::size_t i = 0; i < 109; ++i) le32(s, 76 + 4 * i, kFar);
    return s;
}

struct DensePattern {
    const char* name;
    std::vector<std::uint8_t> (*sector)();
};

class DenseMedia : public ::testing::TestWithParam<DensePattern> {};

TEST_P(DenseMedia, ScanReadsTheMediaAFewTimesAtMost) {
    const auto sector = GetParam().sector();
    std::vector<std::uint8_t> media;
    media.reserve(static_cast<std::size_t>(kMediaBytes));
    while (static_cast<std::int64_t>(media.size()) < kMediaBytes)
        media.insert(media.end(), sector.begin(), sector.end());
    auto reader = testing::readerOver(media);

    // Every byte the reader asks of the media is counted; past the allowance the scan is cancelled,
    // so that a scan gone quadratic fails at once instead of running for hours.
    std::int64_t bytesRead = 0;
    std::int64_t calls = 0;
    CancelFlag cancel;
    reader->setPositionalRead([&](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        const ssize_t got = ::pread(fd, buffer, count, offset);
        ++calls;
        if (got > 0) bytesRead += got;
        if (bytesRead > kReadAllowance) cancel.cancel();
        return got;
    });

    RecoveryEngine engine(reader, nullptr);
    std::vector<CarvedFile> files;
    try {
        engine.scanContent(reader->size(), files, nullptr, cancel);
    } catch (const RecoveryError&) {
        ADD_FAILURE() << "the scan read more than " << kReadAllowance << " bytes of a " << kMediaBytes
                      << "-byte media; stopped at offset " << (files.empty() ? 0 : files.back().offset);
    }
    EXPECT_LE(bytesRead, kReadAllowance);
    EXPECT_LE(calls, kCallAllowance);
    EXPECT_TRUE(files.empty()) << "first found: " << files.front().ext << " at " << files.front().offset;
}

INSTANTIATE_TEST_SUITE_P(Patterns, DenseMedia,
                         ::testing::Values(DensePattern{"pdf", pdfHeaderWithoutEnd},
                                           DensePattern{"zipDescriptor", zipDescriptorHeader},
                                           DensePattern{"zipChain", zipChainHeader},
                                           DensePattern{"gifChain", gifSubBlockChain},
                                           DensePattern{"pngChain", pngChunkChain}, DensePattern{"ole", oleHugeTable}),
                         [](const auto& info) { return std::string(info.param.name); });

// Candidates a sector apart each look for a marker up to a bound short of the media's end (a PDF
// looks 64 MiB ahead on a larger card), and the scan reads its own sector in between. Each search
// reaches a little further than the one before; it must not drag the reader's window away from the
// scan and back for every sector.
TEST(NextOccurrenceMemo, SearchesBoundedShortOfTheMediaEndReadItAFewTimesAtMost) {
    std::vector<std::uint8_t> media(static_cast<std::size_t>(kMediaBytes), 'x');
    const std::string marker = "%%EOF";
    const std::int64_t markerAt = kMediaBytes - 1000;
    std::copy(marker.begin(), marker.end(), media.begin() + markerAt);
    auto reader = testing::readerOver(media);
    std::int64_t bytesRead = 0;
    reader->setPositionalRead([&](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        const ssize_t got = ::pread(fd, buffer, count, offset);
        if (got > 0) bytesRead += got;
        return got;
    });

    Carvers::NextOccurrenceMemo memo;
    const std::int64_t bound = kMediaBytes / 2;
    for (std::int64_t at = 0; at + static_cast<std::int64_t>(kSector) <= kMediaBytes && bytesRead <= kReadAllowance;
         at += static_cast<std::int64_t>(kSector)) {
        ASSERT_GE(reader->view(at, kSector).size(), kSector);
        const auto hit = memo.find(*reader, marker, at, at + bound);
        if (markerAt < at + bound && markerAt >= at) {
            ASSERT_TRUE(hit) << "searching from " << at;
            EXPECT_EQ(*hit, markerAt);
        } else {
            EXPECT_FALSE(hit) << "searching from " << at;
        }
    }
    EXPECT_LE(bytesRead, kReadAllowance);
}

}  // namespace
}  // namespace tessora
