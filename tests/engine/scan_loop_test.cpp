#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/byte_builder.h"
#include "support/jpeg_builder.h"
#include "support/memory_media.h"
#include "support/records.h"
#include "support/test_files.h"
#include "support/whole_scan.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;

using testing::ByteBuilder;
constexpr std::int64_t GiB = 1024LL * 1024 * 1024;
const std::vector<std::uint8_t> kSignature = {0xFF, 0xD8, 0xFF, 0xE0};  // selects the JPEG row

/// A huge media that exists only where bytes were placed: everything else reads as zeros without
/// touching the buffer, so walking gigabytes costs only the loop itself.
class SparseMedia {
public:
    // Placing bytes a second time at the same offset replaces the first ones.
    void put(std::int64_t offset, std::vector<std::uint8_t> bytes) { chunks_[offset] = std::move(bytes); }

    // The returned function keeps a pointer to this object, so the media has to outlive the reader
    // that uses it.
    BlockReader::PositionalRead reader() {
        return [this](int, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            auto* out = static_cast<std::uint8_t*>(buffer);
            // Clears what earlier reads copied into this buffer. Without it a signature from one
            // window would still stand at the same place in the next and be taken for another
            // file. Pieces outside the current buffer stay on the list until a read covers them.
            for (auto it = dirty_.begin(); it != dirty_.end();) {
                if (it->first >= out && it->first + it->second <= out + count) {
                    std::memset(it->first, 0, it->second);
                    it = dirty_.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto& [at, bytes] : chunks_) {
                // The overlap of chunk and request, which may cut the chunk at either end. A
                // 4-byte chunk at 1,000 met by a read from 1,002 gives `from` 1,002, so two bytes
                // are copied from the chunk's index 2 to the start of the buffer.
                const std::int64_t from = std::max<std::int64_t>(at, offset);
                const std::int64_t to =
                    std::min<std::int64_t>(at + std::int64_t(bytes.size()), offset + std::int64_t(count));
                if (from >= to) continue;
                std::memcpy(out + (from - offset), bytes.data() + (from - at), std::size_t(to - from));
                dirty_.emplace_back(out + (from - offset), std::size_t(to - from));
            }
            // Each request counts as filled in full; the size handed to the BlockReader is what
            // bounds the media.
            return static_cast<ssize_t>(count);
        };
    }

private:
    std::map<std::int64_t, std::vector<std::uint8_t>> chunks_;
    // The places in the caller's buffers that hold something other than zeros, with their lengths.
    std::vector<std::pair<std::uint8_t*, std::size_t>> dirty_;
};

// A size of 0 means the end is not known yet, and the loop has to find it. `knownPrefix` is the
// number of bytes from the start that are known to belong to the file.
CarvedFile record(std::int64_t offset, std::int64_t size, std::int64_t knownPrefix = 0) {
    CarvedFile f = testing::carvedFile(offset, size, "jpg", "JPEG photo");
    f.knownPrefix = knownPrefix;
    return f;
}

/// An engine whose carver answers from a table of offsets and records every call.
struct ScriptedScan {
    explicit ScriptedScan(std::shared_ptr<BlockReader> reader) : engine(std::move(reader), nullptr) {
        // The kind of carver is ignored because the offset alone picks the answer. The function
        // captures `this`, so a ScriptedScan must stay where it was built. `calls` and `answers`
        // are declared after the engine, which does no harm since the function first runs during a
        // scan.
        engine.setCarverOverride([this](CarverKind, std::int64_t offset) -> std::optional<CarvedFile> {
            calls.push_back(offset);
            const auto it = answers.find(offset);
            // An offset without an entry acts like a carver that rejects its candidate.
            if (it == answers.end()) return std::nullopt;
            return it->second;
        });
    }
    // `length` is the end of the walk, and the null argument means that no progress is reported.
    std::vector<CarvedFile> run(std::int64_t length) {
        std::vector<CarvedFile> files;
        engine.scanContent(length, files, nullptr, cancel);
        return files;
    }
    RecoveryEngine engine;
    CancelFlag cancel;
    std::map<std::int64_t, CarvedFile> answers;
    std::vector<std::int64_t> calls;
};

/// The content scan over all of `media`, with no directory data kept.
std::vector<CarvedFile> scanWhole(const std::vector<std::uint8_t>& media) {
    auto reader = testing::readerOver(media);
    RecoveryEngine engine(reader, nullptr);
    std::vector<CarvedFile> files;
    engine.scanContent(reader->size(), files, nullptr, CancelFlag());
    return files;
}

/// Media with the JPEG signature at the start of every sector.
std::vector<std::uint8_t> signedSectors(std::size_t bytes) {
    // The filler is not zero, so the sectors differ from empty ones. The last sector gets its
    // signature even when partial, provided four bytes fit: 1,000 bytes carry it at 0 and 512.
    std::vector<std::uint8_t> media(bytes, 0x20);
    for (std::size_t at = 0; at + 4 <= bytes; at += 512)
        std::copy(kSignature.begin(), kSignature.end(), media.begin() + at);
    return media;
}

TEST(ScanLoop, APartialLastSectorIsExamined) {
    ScriptedScan scan(testing::readerOver(signedSectors(1000)));
    EXPECT_TRUE(scan.run(1000).empty());
    // 1,000 bytes are one whole sector and 488 bytes more, and that rest must be offered too.
    EXPECT_EQ(scan.calls, (std::vector<std::int64_t>{0, 512}));
}

TEST(ScanLoop, PhotosEndingInAPartialLastSectorAreFound) {
    // An interrupted copy: the media stops right after a photo's last byte, inside a sector.
    const char* convert = "/usr/bin/convert";
    if (!testing::toolInstalled(convert)) GTEST_SKIP() << "ImageMagick is not installed";
    L10n::overrideLanguage(false);
    const testing::TempDir dir("scan-partial");
    const auto make = [&](const char* arguments, const char* name) {
        const auto path = dir / name;
        const std::string command = std::string(convert) + " " + arguments + " '" + path.string() + "'";
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return testing::readFile(path);
    };
    const auto large = make("-size 64x48 pattern:checkerboard -quality 80", "large.jpg");
    const auto tiny = make("-size 1x1 xc:red -strip -quality 50", "tiny.jpg");
    // These two conditions make the cases what they claim to be: the large photo ends inside a
    // sector, and the tiny one fits into a single partial sector.
    ASSERT_GT(large.size() % 512, 0u);
    ASSERT_LT(tiny.size(), 512u);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> photo;
        std::int64_t at;
    };
    const Case cases[] = {
        {"starts in a whole sector", large, 1024},
        {"lies wholly in the partial sector", tiny, 1024},
    };
    for (const Case& c : cases) {
        // Zeros up to the photo and nothing after it, so the media ends with the photo's last
        // byte.
        std::vector<std::uint8_t> media(static_cast<std::size_t>(c.at), 0);
        media.insert(media.end(), c.photo.begin(), c.photo.end());
        ASSERT_NE(media.size() % 512, 0u) << c.what;
        const auto files = scanWhole(media);
        ASSERT_EQ(files.size(), 1u) << c.what;
        EXPECT_EQ(files[0].offset, c.at) << c.what;
        EXPECT_EQ(files[0].size, static_cast<std::int64_t>(c.photo.size())) << c.what;
        EXPECT_EQ(files[0].ext, "jpg") << c.what;
    }
}

TEST(ScanLoop, AKnownSizeHidesTheFilesBytes) {
    ScriptedScan scan(testing::readerOver(signedSectors(16384)));
    scan.answers[0] = record(0, 10000);
    const auto files = scan.run(16384);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size, 10000);
    ASSERT_GE(scan.calls.size(), 2u);
    // The 10,000 bytes end inside the sector at 9,728, so the walk goes on at 10,240, which is 20
    // sectors. The signatures at 512 to 9,728 belong to the file and must not be offered.
    EXPECT_EQ(scan.calls[1], 10240);
}

TEST(ScanLoop, OpenFileResumesAfterItsKnownPrefixAndIsEndedByTheNextFile) {
    ScriptedScan scan(testing::readerOver(signedSectors(32768)));
    // The first record is open with a prefix of 1,500 bytes, the second has a size of its own.
    scan.answers[4096] = record(4096, 0, 1500);
    scan.answers[20480] = record(20480, 1024);
    const auto files = scan.run(32768);
    ASSERT_EQ(files.size(), 2u);
    // The open file reaches up to the start of the next one: 20,480 minus 4,096.
    EXPECT_EQ(files[0].size, 16384);
    EXPECT_EQ(files[1].offset, 20480);
    const auto after = std::find(scan.calls.begin(), scan.calls.end(), 4096) + 1;
    ASSERT_NE(after, scan.calls.end());
    EXPECT_EQ(*after, 4096 + 1536);  // 1,500 rounded up to whole sectors
}

TEST(ScanLoop, OpenFileAtTheLastSectorRunsToTheEnd) {
    struct Case {
        std::size_t media;
        std::int64_t at, size;
    };
    // The end is that of the media and not of a rounded-up sector: 8,192 minus 7,680 is 512, but
    // 1,000 minus 512 is 488.
    for (const Case c : {Case{8192, 7680, 512}, Case{1000, 512, 488}}) {  // whole, then partial last sector
        ScriptedScan scan(testing::readerOver(signedSectors(c.media)));
        scan.answers[c.at] = record(c.at, 0);
        const auto files = scan.run(static_cast<std::int64_t>(c.media));
        ASSERT_EQ(files.size(), 1u) << c.media;
        EXPECT_EQ(files[0].size, c.size) << c.media;
    }
}

TEST(ScanLoop, OpenFileIsCutAtEightGiBAndLaterFilesAreStillFound) {
    SparseMedia media;
    media.put(0, kSignature);
    media.put(9 * GiB, kSignature);
    // There is no file behind this reader, hence the descriptor -1; the replaced read function
    // does not use it.
    auto reader = std::make_shared<BlockReader>(-1, 20 * GiB, 512, false);
    reader->setPositionalRead(media.reader());
    ScriptedScan scan(reader);
    scan.answers[0] = record(0, 0);
    scan.answers[9 * GiB] = record(9 * GiB, 4096);
    const auto files = scan.run(20 * GiB);
    ASSERT_EQ(files.size(), 2u);
    // The next file begins at 9 GiB, so without the limit this one would have been given 9 GiB.
    // The walk itself must go on past the cut, or the second file would be lost.
    EXPECT_EQ(files[0].size, 8 * GiB);
    EXPECT_EQ(files[1].offset, 9 * GiB);
    EXPECT_EQ(files[1].size, 4096);
}

TEST(ScanLoop, RejectedCandidatesMoveOnOneSector) {
    ScriptedScan scan(testing::readerOver(signedSectors(4096)));
    EXPECT_TRUE(scan.run(4096).empty());
    // A rejection hides nothing: the 4,096 bytes give eight sectors and eight calls.
    EXPECT_EQ(scan.calls, (std::vector<std::int64_t>{0, 512, 1024, 1536, 2048, 2560, 3072, 3584}));
}

TEST(ScanLoop, ZeroLedAndUnsignedSectorsGetNoCarver) {
    std::vector<std::uint8_t> media(8192, 0);
    // The word ftyp stands where an MP4 has it, but the four zero bytes in front of it are enough
    // to pass the sector over.
    testing::place(media, 512, std::vector<std::uint8_t>{0, 0, 0, 0, 'f', 't', 'y', 'p'});
    testing::place(media, 1024, std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'});
    testing::place(media, 4096, kSignature);
    ScriptedScan scan(testing::readerOver(media));
    scan.run(8192);
    // The table is empty, yet any call would have been noted, so this list shows that the other
    // sectors were turned away before a carver was asked.
    EXPECT_EQ(scan.calls, (std::vector<std::int64_t>{4096}));
}

TEST(ScanLoop, RealJPEGsAreFoundAndBrokenOnesSkipped) {
    L10n::overrideLanguage(false);
    const auto first = testing::jpeg::complete(640, 480, 20000);
    const auto second = testing::jpeg::complete(320, 240, 5000);
    std::vector<std::uint8_t> media(1024 * 1024, 0);
    testing::place(media, 8192, first);
    testing::place(media, 512 * 1024, second);
    // A broken JPEG (no end marker before a zero run) is skipped.
    testing::place(media, 700 * 1024, ByteBuilder().bytes(testing::jpeg::soi()).bytes(testing::jpeg::dqt()).build());
    // The broken photo lies last, so it can neither hide nor shorten the two good ones; it merely
    // must not add a third record.
    const auto files = scanWhole(media);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].offset, 8192);
    EXPECT_EQ(files[1].offset, 512 * 1024);
    EXPECT_EQ(files[1].size, static_cast<std::int64_t>(second.size()));
    EXPECT_EQ(files[1].detail, "320\u00D7240");
}

TEST(ScanLoop, CancellingDuringAnEmptyRunStopsAtTheNextWindow) {
    L10n::overrideLanguage(false);
    SparseMedia media;
    media.put(0, kSignature);
    auto reader = std::make_shared<BlockReader>(-1, 1 * GiB, 512, false);
    reader->setPositionalRead(media.reader());
    ScriptedScan scan(reader);
    scan.answers[0] = record(0, 1000);
    std::vector<CarvedFile> files;
    std::vector<double> fractions;
    // Cancels from inside the first progress call, which comes while the walk is crossing the long
    // run of zeros. The loop has to look at the flag again by itself instead of finishing the
    // gigabyte.
    auto progress = [&](const std::string&, double fraction) {
        fractions.push_back(fraction);
        scan.cancel.cancel();
    };
    try {
        scan.engine.scanContent(reader->size(), files, progress, scan.cancel);
        FAIL() << "expected cancellation";
    } catch (const RecoveryError& error) {
        EXPECT_TRUE(error.isCancelled());
        EXPECT_EQ(error.description(), "Operation cancelled.");
    }
    EXPECT_EQ(files.size(), 1u);  // what was found before stays
    // A second entry would mean that the scan went on reporting after it had been cancelled.
    ASSERT_EQ(fractions.size(), 1u);
    // The first report has to fall within the first 4 MiB window, at most about 0.004 of the
    // gigabyte.
    EXPECT_LE(fractions[0], double(4 * 1024 * 1024) / double(GiB));
}

TEST(ScanLoop, ProgressTextCountsBytesAndFiles) {
    L10n::overrideLanguage(false);
    auto reader = testing::readerOver(signedSectors(4096));
    ScriptedScan scan(reader);
    scan.answers[0] = record(0, 1000);
    std::vector<std::pair<std::string, double>> calls;
    std::vector<CarvedFile> files;
    scan.engine.scanContent(
        4096, files, [&](const std::string& s, double f) { calls.emplace_back(s, f); }, scan.cancel);
    ASSERT_FALSE(calls.empty());
    // The file's own sectors are walked after its first one (the directory sniffers see them).
    EXPECT_EQ(calls[0].first, "512 bytes analyzed \u00B7 1 file found");
    // 512 of 4,096 bytes is 0.125. The first report counts the one sector already passed and not
    // the 1,000 bytes of the file found there.
    EXPECT_DOUBLE_EQ(calls[0].second, 512.0 / 4096.0);
}

TEST(ScanLoop, MoovProbeFindsDetachedIndexesAtRegisteredPhases) {
    // The 16 bytes the probe needs: box size, the type moov, the size of the first child and its
    // type. Nothing of the box beyond them is written.
    auto moov = [](std::uint32_t size, const char* child) {
        return ByteBuilder().be32(size).text("moov").be32(108).text(child).build();
    };
    std::vector<std::uint8_t> media(8192, 0);
    testing::place(media, 1024 + 100, moov(5000, "mvhd"));
    testing::place(media, 2048 + 100, moov(16, "mvhd"));    // too small
    testing::place(media, 3072 + 100, moov(5000, "free"));  // unknown first child
    testing::place(media, 4096 + 500, moov(5000, "trak"));  // crosses into the next sector
    // The stated size reaches far past the 8 KiB of this media and is accepted all the same, so it
    // is not compared with the media's length.
    testing::place(media, 7680 + 100, moov(268435456, "udta"));
    auto reader = testing::readerOver(media);
    RecoveryEngine engine(reader, nullptr);
    // The positions within a sector at which the probe looks. A moov at any other position would
    // go unseen.
    engine.moovPhases = {100, 500};
    std::vector<CarvedFile> files;
    engine.scanContent(reader->size(), files, nullptr, CancelFlag());
    // These are offsets on the media, so 1,024 + 100 gives 1,124. The box at 4,596 starts at
    // position 500 and needs 16 bytes, of which the last four lie in the next sector; the probe
    // has to read across that border.
    EXPECT_EQ(engine.orphanMoovs, (std::vector<std::int64_t>{1124, 4596, 7780}));
}

TEST(ScanLoop, MoovProbeReadsAcrossTheWindowEndButNotPastTheMedia) {
    auto moov = [](const char* child) { return ByteBuilder().be32(5000).text("moov").be32(108).text(child).build(); };
    // A box header that starts in the last sector of a 4 MiB window and ends in the next window.
    const std::int64_t window = BlockReader::kWindowCapacity;
    std::vector<std::uint8_t> media(static_cast<std::size_t>(window + 4096), 0);
    // Starts 12 bytes before the window ends, so the type of the first child is the part that
    // falls into the next window.
    testing::place(media, window - 512 + 500, moov("mvhd"));
    // And one whose first child would lie past the media's last byte: too short to be probed.
    testing::place(media, window + 4096 - 512 + 500, ByteBuilder().be32(5000).text("moov").be32(108).build());
    auto reader = testing::readerOver(media);
    RecoveryEngine engine(reader, nullptr);
    engine.moovPhases = {500};
    std::vector<CarvedFile> files;
    engine.scanContent(reader->size(), files, nullptr, CancelFlag());
    // 500 minus 512 is -12, so the one box found starts 12 bytes before the window's end.
    EXPECT_EQ(engine.orphanMoovs, (std::vector<std::int64_t>{window - 12}));

    // The same header in a media's partial last sector: probed when its 16 bytes are there.
    std::vector<std::uint8_t> tail(1024 + 120, 0);
    // The header ends at 1,140 and the media at 1,144, so the 16 bytes are there although the
    // sector is not complete.
    testing::place(tail, 1024 + 100, moov("trak"));
    auto tailReader = testing::readerOver(tail);
    RecoveryEngine tailEngine(tailReader, nullptr);
    tailEngine.moovPhases = {100};
    tailEngine.scanContent(tailReader->size(), files, nullptr, CancelFlag());
    EXPECT_EQ(tailEngine.orphanMoovs, (std::vector<std::int64_t>{1124}));
}

TEST(ScanLoop, VideosWithoutTheirIndexHaveTheirBytesWalked) {
    L10n::overrideLanguage(false);
    // ftyp, then "mdat" of `dataBytes` in all: a recording whose index is missing.
    const auto video = [](std::uint32_t dataBytes, bool indexFirst) {
        ByteBuilder b;
        // A box of 20 bytes: size, type, brand, version and one compatible brand, four bytes each.
        b.be32(20).text("ftyp").text("isom").be32(0x200).text("isom");
        // A box of 100 bytes: its own 8-byte header and an mvhd of 92, which is 8 bytes of header
        // and 84 of zeros.
        if (indexFirst) b.be32(100).text("moov").be32(92).text("mvhd").fill(84, 0);
        // The stated size includes the 8 bytes of the box header, so the fill is that much
        // shorter.
        b.be32(dataBytes).text("mdat").fill(dataBytes - 8, 0x5A);
        return b.build();
    };
    const auto photo = testing::jpeg::complete(16, 16, 300);
    std::vector<std::uint8_t> media(96 * 1024, 0);
    testing::place(media, 0, video(20'008, false));      // ends at 20,028, 60 bytes into a sector
    testing::place(media, 4096, photo);                  // inside that media data
    testing::place(media, 24'576, video(10'000, true));  // complete: its bytes stay hidden
    testing::place(media, 24'576 + 4096, photo);
    testing::place(media, 40'960, video(20'008, false));  // ends 60 bytes into a sector too
    // The index of one of them, written elsewhere at the same place within its sector.
    testing::place(media, 65'536 + 60, ByteBuilder().be32(5000).text("moov").be32(108).text("mvhd").build());
    testing::place(media, 73'728 + 60, ByteBuilder().be32(5000).text("moov").be32(108).text("free").build());

    // A real engine and real carvers, because the phases and layouts checked below are filled in
    // by carving the videos.
    auto reader = testing::readerOver(media);
    RecoveryEngine engine(reader, nullptr);
    std::vector<CarvedFile> files;
    engine.scanContent(reader->size(), files, nullptr, CancelFlag());
    std::vector<std::pair<std::int64_t, std::string>> found;
    for (const CarvedFile& f : files) found.emplace_back(f.offset, f.ext);
    // The photo inside the first video is found because that video lacks its index and its bytes
    // are walked. The one at 28,672 lies inside the complete video, which ends at 34,696, and
    // stays hidden.
    EXPECT_EQ(found, (std::vector<std::pair<std::int64_t, std::string>>{
                         {0, "mp4"}, {4096, "jpg"}, {24'576, "mp4"}, {40'960, "mp4"}}));
    ASSERT_EQ(files.size(), 4u);
    // 20 bytes of ftyp and 20,008 of mdat. The photo found inside at 4,096 does not cut the video
    // short, since its size is known from its boxes.
    EXPECT_EQ(files[0].size, 20'028);
    EXPECT_EQ(files[0].detail, "index (moov) missing: may not play");
    // 20 bytes of ftyp, 100 of moov and 10,000 of mdat.
    EXPECT_EQ(files[2].size, 10'120);
    EXPECT_EQ(files[2].detail, "");

    // The complete video has a layout as well, marked as not needing a moov.
    EXPECT_EQ(engine.mp4Layouts.size(), 3u);
    EXPECT_TRUE(engine.mp4Layouts.at(0).needsMoov);
    EXPECT_FALSE(engine.mp4Layouts.at(24'576).needsMoov);
    // Counted from the start of the file and not of the media, where this video ends at 60,988.
    EXPECT_EQ(engine.mp4Layouts.at(40'960).contiguousEnd, 20'028);
    // Both videos without an index end 60 bytes into a sector, as 20,028 is 39 sectors and 60
    // bytes. The position is listed once, not once for each video.
    EXPECT_EQ(engine.moovPhases, (std::vector<int>{60}));
    // 65,536 + 60. The box at 73,788 has the right position but "free" as its first child, so it
    // is turned down.
    EXPECT_EQ(engine.orphanMoovs, (std::vector<std::int64_t>{65'596}));
}

TEST(ScanLoop, ARescanWalksOnlyItsRangeAndAppendsWhatItFinds) {
    // A gap of [from, to) between the pieces of a fragmented file, rescanned after the whole scan.
    struct Case {
        const char* what;
        std::int64_t from, to;
        std::map<std::int64_t, CarvedFile> answers;
        std::vector<std::int64_t> calls;
        std::vector<std::pair<std::int64_t, std::int64_t>> found;  // offset, size
    };
    // In the first case 5,000 is rounded down to 4,608, and the end at 7,168 is not examined
    // itself. In the second the open file gets 8,192 minus 5,120, so 3,072 bytes. In the third the
    // prefix of 1,500 moves the walk from 4,096 to 5,632, the file at 8,192 ends the open one at
    // 4,096 bytes, and its own 3,000 bytes move the walk on to 11,264.
    const Case cases[] = {
        {"starts at the sector holding `from`", 5000, 7168, {}, {4608, 5120, 5632, 6144, 6656}, {}},
        {"an open file ends at the range's end, not the media's",
         4096,
         8192,
         {{5120, record(5120, 0)}},
         {4096, 4608, 5120, 5632, 6144, 6656, 7168, 7680},
         {{5120, 3072}}},
        {"an open file ends at the next file found; a known size hides its bytes",
         4096,
         16384,
         {{4096, record(4096, 0, 1500)}, {8192, record(8192, 3000)}},
         {4096, 5632, 6144, 6656, 7168, 7680, 8192, 11264, 11776, 12288, 12800, 13312, 13824, 14336, 14848, 15360,
          15872},
         {{4096, 4096}, {8192, 3000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedScan scan(testing::readerOver(signedSectors(32768)));
        scan.answers = c.answers;
        // What the whole scan found before stays; a record still without a size is dropped.
        std::vector<CarvedFile> files = {record(0, 2048), record(20480, 0)};
        scan.engine.rescan(c.from, c.to, files, scan.cancel);
        EXPECT_EQ(scan.calls, c.calls);
        std::vector<std::pair<std::int64_t, std::int64_t>> found;
        for (const CarvedFile& f : files) found.emplace_back(f.offset, f.size);
        // The earlier record with a size stays in front and the new ones follow it. The comparison
        // minds the order, so a rescan that inserted or sorted its finds differently would fail
        // here.
        std::vector<std::pair<std::int64_t, std::int64_t>> want = {{0, 2048}};
        want.insert(want.end(), c.found.begin(), c.found.end());
        EXPECT_EQ(found, want);
    }
}

TEST(ScanLoop, ARescanProbesForIndexesAndStopsWhenCancelled) {
    auto moov = ByteBuilder().be32(5000).text("moov").be32(108).text("mvhd").build();
    std::vector<std::uint8_t> media(16384, 0);
    testing::place(media, 1024 + 100, moov);   // before the range
    testing::place(media, 4096 + 100, moov);   // inside
    testing::place(media, 12288 + 100, moov);  // after
    auto reader = testing::readerOver(media);
    RecoveryEngine engine(reader, nullptr);
    engine.moovPhases = {100};
    std::vector<CarvedFile> files;
    engine.rescan(2048, 8192, files, CancelFlag());
    // Only 4,096 + 100 lies between 2,048 and 8,192. The positions to probe were set by hand here,
    // as no video was carved that could have supplied them.
    EXPECT_EQ(engine.orphanMoovs, (std::vector<std::int64_t>{4196}));

    // The flag is raised before the call, so the rescan has to check it before it does any work.
    CancelFlag cancel;
    cancel.cancel();
    try {
        engine.rescan(2048, 8192, files, cancel);
        ADD_FAILURE() << "the rescan ran on after cancellation";
    } catch (const RecoveryError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    // The same range holds a moov, so a rescan that had probed before stopping could have added it
    // again.
    EXPECT_EQ(engine.orphanMoovs.size(), 1u);
}

// ---- Documents written by Ghostscript ----

constexpr const char* kGhostscript = "/usr/bin/gs";

// True only for an exit status of 0. The output is thrown away, so a failing command shows up
// solely through this result.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

/// `file` grown with spaces behind its last "startxref" number until it ends on a sector boundary; a
/// linearized file's stated length follows (it must keep its number of digits). Empty when impossible.
std::vector<std::uint8_t> endingOnASector(const std::vector<std::uint8_t>& file) {
    std::string text(file.begin(), file.end());
    // The last occurrence is the one wanted, since a linearized file holds more than one.
    const std::size_t startxref = text.rfind("startxref\n");
    if (startxref == std::string::npos) return {};
    // The ten characters skipped are the word and its line feed, so the search finds the end of
    // the line that holds the number.
    const std::size_t lineEnd = text.find('\n', startxref + 10);
    if (lineEnd == std::string::npos) return {};
    // A text of 1,300 bytes is 276 past a sector and gets 236 spaces, making 1,536. The outer
    // remainder turns 512 into 0 for a text that already fits. Objects and tables lie in front of
    // this point, so the offsets stored in the file stay right.
    text.insert(lineEnd, (512 - text.size() % 512) % 512, ' ');
    // Without "/Linearized" the inner search gives npos, and a search starting there finds nothing
    // either, so a plain document skips this block.
    if (const std::size_t key = text.find("/L ", text.find("/Linearized")); key != std::string::npos) {
        const std::size_t digits = key + 3;
        const std::size_t width = text.find_first_not_of("0123456789", digits) - digits;
        const std::string length = std::to_string(text.size());
        // A number with another digit count would shift all that follows it and spoil the offsets,
        // so the file is given up instead.
        if (length.size() != width) return {};
        text.replace(digits, width, length);
    }
    return {text.begin(), text.end()};
}

TEST(ScanLoop, GhostscriptDocumentsOnConsecutiveSectors) {
    // A document that ends exactly where a sector ends, and the next document in that sector.
    if (!testing::toolInstalled(kGhostscript)) GTEST_SKIP() << "Ghostscript is not installed";
    L10n::overrideLanguage(false);
    const testing::TempDir dir("scan-loop-pdf");
    const std::string gs = std::string(kGhostscript) + " -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite ";
    const std::string pages =
        "/Helvetica findfont 20 scalefont setfont 72 720 moveto (First page) show showpage "
        "72 720 moveto (Second page) show showpage";
    ASSERT_TRUE(run(gs + "-o " + (dir / "plain.pdf").string() + " -c '" + pages + "'"));
    ASSERT_TRUE(run(gs + "-dFastWebView=true -o " + (dir / "linearized.pdf").string() + " -c '" + pages + "'"));
    ASSERT_TRUE(run(gs + "-o " + (dir / "next.pdf").string() + " -c '72 72 moveto 300 500 lineto stroke showpage'"));
    const auto next = testing::readFile(dir / "next.pdf");
    ASSERT_GT(next.size(), 512u);

    for (const char* first : {"plain.pdf", "linearized.pdf"}) {
        const auto one = endingOnASector(testing::readFile(dir / first));
        ASSERT_FALSE(one.empty()) << first;
        ASSERT_EQ(one.size() % 512, 0u) << first;
        // Ghostscript still reads the padded file.
        const fs::path padded = dir / "padded.pdf";
        std::ofstream(padded, std::ios::binary)
            .write(reinterpret_cast<const char*>(one.data()), std::streamsize(one.size()));
        ASSERT_TRUE(run(gs + "-sDEVICE=nullpage -o /dev/null " + padded.string())) << first;

        const std::int64_t at = 4096;
        // A whole number of sectors after `at`, with no gap. If the first document were taken to
        // be even one byte longer, the walk would resume a sector later and miss the second one.
        const std::int64_t second = at + static_cast<std::int64_t>(one.size());
        std::vector<std::uint8_t> media(static_cast<std::size_t>(at), 0);
        testing::place(media, at, one);
        testing::place(media, second, next);
        // Zeros behind the second document, so that its end has to be found from its content and
        // not from the end of the media.
        media.resize(media.size() + 8192, 0);
        const auto files = scanWhole(media);
        ASSERT_EQ(files.size(), 2u) << first;
        EXPECT_EQ(files[0].offset, at) << first;
        EXPECT_EQ(files[0].size, static_cast<std::int64_t>(one.size())) << first;
        EXPECT_EQ(files[1].offset, second) << first;
        EXPECT_EQ(files[1].size, static_cast<std::int64_t>(next.size())) << first;
        EXPECT_EQ(files[1].ext, "pdf") << first;
    }
}

// ffmpeg writing WAV or AVI to a pipe cannot seek back to the RIFF size and leaves 0xFFFFFFFF there.
// Such a file must not swallow the rest of the media: it ends where the next file begins.
TEST(ScanLoop, APhotoDoesNotRunOverUnreadableSectorsIntoTheNextFile) {
    // Three photos back to back on sector boundaries. The sector holding the first one's end marker cannot
    // be read: it ends where the second begins, which comes back whole. A sector inside the third's scan
    // costs it only that sector.
    L10n::overrideLanguage(false);
    const auto first = testing::jpeg::complete(640, 480, 20100);
    const auto second = testing::jpeg::complete(320, 240, 5000);
    const auto third = testing::jpeg::complete(160, 120, 9000);
    const std::int64_t secondAt = roundUpToSector(std::int64_t(first.size()));
    const std::int64_t thirdAt = roundUpToSector(secondAt + std::int64_t(second.size()));
    std::vector<std::uint8_t> media;
    testing::place(media, 0, first);
    testing::place(media, secondAt, second);
    testing::place(media, thirdAt, third);
    media.resize(media.size() + 64 * 1024, 0);
    const std::int64_t firstEnd = (std::int64_t(first.size()) - 1) / kSectorSize * kSectorSize;
    auto reader =
        testing::failingReaderOver(media, {{firstEnd + 100, firstEnd + 101}, {thirdAt + 4096, thirdAt + 4097}});

    const auto scanned = testing::scanAll(reader);
    ASSERT_EQ(scanned.files.size(), 3u);
    const CarvedFile& cut = scanned.files[0];
    EXPECT_EQ(cut.size, secondAt);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.detail, "640\u00D7480 \u00B7 truncated \u00B7 512 bytes unreadable, filled with zeros");
    EXPECT_EQ(scanned.files[1].offset, secondAt);
    EXPECT_EQ(scanned.files[1].size, std::int64_t(second.size()));
    EXPECT_EQ(scanned.files[1].detail, "320\u00D7240");
    EXPECT_EQ(testing::bytesOf(*reader, scanned.files[1]), second);
    EXPECT_EQ(scanned.files[2].offset, thirdAt);
    EXPECT_EQ(scanned.files[2].size, std::int64_t(third.size()));
    EXPECT_EQ(scanned.files[2].detail, "160\u00D7120 \u00B7 512 bytes unreadable, filled with zeros");
    EXPECT_TRUE(scanned.logged("Warning: 1 KB unreadable (filled with zeros)."));
}

// ffmpeg writing WAV or AVI to a pipe cannot seek back to the RIFF size and leaves 0xFFFFFFFF there.
// Such a file must not swallow the rest of the media: it ends where the next file begins.
TEST(ScanLoop, FilesStreamedToAPipeEndWhereTheNextFileBegins) {
    if (!testing::toolInstalled("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    L10n::overrideLanguage(false);
    const testing::TempDir dir("scan-streamed");
    // Written to a pipe, or to a file that ffmpeg can seek in to finalise the header.
    auto make = [&](const std::string& options, const std::string& name, bool toPipe) {
        const auto path = dir / name;
        const std::string output = toPipe ? "pipe:1 > '" + path.string() + "'" : "'" + path.string() + "'";
        const std::string command = "/usr/bin/ffmpeg -nostdin -v error -y " + options + " " + output;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return testing::readFile(path);
    };
    // With a pipe as output the size field in the header cannot be written back, which gives the
    // two files their open end. The photo and the second WAV go to real files and are complete.
    const auto streamedWAV = make("-f lavfi -i sine=frequency=440:duration=1 -f wav", "tone.wav", true);
    const auto streamedAVI = make("-f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v mjpeg -f avi", "clip.avi", true);
    const auto photo = make("-f lavfi -i testsrc=size=64x48 -frames:v 1", "photo.jpg", false);
    const auto finalWAV = make("-f lavfi -i sine=frequency=880:duration=1", "final.wav", false);
    ASSERT_FALSE(streamedWAV.empty() || streamedAVI.empty() || photo.empty() || finalWAV.empty());
    // Makes sure that this ffmpeg really left the size open; with a proper size the test would
    // show nothing about finding the end.
    for (const auto* file : {&streamedWAV, &streamedAVI}) ASSERT_EQ(readLE32(*file, 4), 0xFFFF'FFFFu);

    // Rounds up to a sector start: 1,000 gives 1,024, and 1,024 stays as it is.
    auto sectorAfter = [](std::int64_t end) { return (end + 511) / 512 * 512; };
    std::vector<std::uint8_t> media;
    const std::int64_t aviAt = sectorAfter(std::int64_t(streamedWAV.size()));
    const std::int64_t photoAt = sectorAfter(aviAt + std::int64_t(streamedAVI.size()));
    // The extra 4,096 bytes leave a gap after the photo, which must not be counted as part of it.
    const std::int64_t wavAt = sectorAfter(photoAt + std::int64_t(photo.size())) + 4096;
    testing::place(media, 0, streamedWAV);
    testing::place(media, aviAt, streamedAVI);
    testing::place(media, photoAt, photo);
    testing::place(media, wavAt, finalWAV);
    media.resize(media.size() + 8192, 0);

    const auto files = scanWhole(media);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].ext, "wav");
    // The end is taken from the start of the AVI, so the size may include the padding up to that
    // sector. That is why the record is marked as estimated.
    EXPECT_EQ(files[0].size, aviAt);
    EXPECT_TRUE(files[0].sizeEstimated);
    EXPECT_EQ(files[1].ext, "avi");
    EXPECT_EQ(files[1].offset, aviAt);
    EXPECT_EQ(files[1].size, photoAt - aviAt);
    EXPECT_TRUE(files[1].sizeEstimated);
    EXPECT_EQ(files[2].ext, "jpg");
    EXPECT_EQ(files[2].offset, photoAt);
    EXPECT_EQ(files[2].size, std::int64_t(photo.size()));
    EXPECT_EQ(files[3].ext, "wav");
    EXPECT_EQ(files[3].offset, wavAt);
    EXPECT_EQ(files[3].size, std::int64_t(finalWAV.size()));
    // This header states its length, so the exact size is known even though zeros follow.
    EXPECT_FALSE(files[3].sizeEstimated);
}

// The frames of an MJPEG AVI are JPEG photos; one that starts at a sector boundary must not be taken
// for a photo that ends a recording whose sizes were never written back.
TEST(ScanLoop, StreamedVideoIsNotEndedByItsOwnFrames) {
    if (!testing::toolInstalled("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    L10n::overrideLanguage(false);
    const testing::TempDir dir("scan-frames");
    auto stream = [&](const std::string& metadata) {
        const auto path = dir / "clip.avi";
        const std::string command =
            "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=10 "
            "-t 2 -c:v mjpeg " +
            metadata + " -f avi pipe:1 > '" + path.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return testing::readFile(path);
    };
    // Gives the offset of the first frame's data: "movi" takes four bytes, the chunk name "00dc"
    // four and the chunk size four, so 12 in all. A file without that sequence gives -1.
    auto firstFrameAt = [](const std::vector<std::uint8_t>& avi) -> std::int64_t {
        const std::string_view text(reinterpret_cast<const char*>(avi.data()), avi.size());
        const auto movi = text.find("movi00dc");
        return movi == std::string_view::npos ? -1 : std::int64_t(movi) + 12;
    };
    // A title of n characters adds an 8-byte chunk header and n + 1 bytes (odd n: no pad byte) to the
    // header, which moves the first frame to the start of a sector.
    const auto plain = stream("");
    // If the first frame lay at 5,700, it would be 68 past a sector and need 444 more bytes, and
    // the added 512 makes that 956. The title then has 947 characters, which with 8 and 1 make 956
    // again. The extra sector keeps the title's length positive even when the frame is already in
    // place.
    const std::int64_t shift = (512 - firstFrameAt(plain) % 512) % 512 + 512;
    const auto avi = stream("-metadata title=" + std::string(std::size_t(shift - 9), 't'));
    // The shift rests on how ffmpeg lays out the header, so the outcome is checked before anything
    // is built on it.
    ASSERT_EQ(firstFrameAt(avi) % 512, 0) << "the first frame does not start a sector";
    ASSERT_EQ(readLE32(avi, 4), 0xFFFF'FFFFu);

    const auto photo = testing::jpeg::complete(64, 48, 3000);
    // The AVI is placed at 512 and the photo 1,024 past the rounded size, so at least one empty
    // sector lies between them.
    const std::int64_t photoAt = (std::int64_t(avi.size()) + 511) / 512 * 512 + 1024;
    std::vector<std::uint8_t> media(512, 0);
    // Moving the file by a whole sector keeps its first frame on a sector start, where its JPEG
    // signature is seen by the scan.
    testing::place(media, 512, avi);
    testing::place(media, photoAt, photo);
    media.resize(media.size() + 4096, 0);

    const auto files = scanWhole(media);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].ext, "avi");
    EXPECT_EQ(files[0].offset, 512);
    // The recording runs through its own frames and over the empty bytes behind it up to the
    // separate photo. Had a frame ended it, the size would be smaller and more than two records
    // would come back.
    EXPECT_EQ(files[0].size, photoAt - 512);
    EXPECT_EQ(files[1].ext, "jpg");
    EXPECT_EQ(files[1].offset, photoAt);
}

}  // namespace
}  // namespace tessora
