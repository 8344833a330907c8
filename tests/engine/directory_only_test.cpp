#include "engine/directory_only.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_ranges.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/memory_media.h"
#include "support/records.h"

namespace tessora {
namespace {

using testing::ByteBuilder;
using testing::dirEntry;
using testing::place;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

// Takes a std::string so that literals with the s suffix keep their embedded zero bytes; a plain
// literal would be cut at the first one.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Pads with a printable letter, so the padding does not make a text file look binary. The larger
// of the two sizes is used, so a long head is never cut.
Bytes withTail(Bytes head, std::size_t size = 64) {
    head.resize(std::max(size, head.size()), 'x');
    return head;
}

TEST(ContentCheck, SignaturesByExtension) {
    const struct {
        std::string ext;
        Bytes bytes;
        ContentVerdict want;
    } cases[] = {
        {"jpg", withTail({0xFF, 0xD8, 0xFF}), ContentVerdict::match},
        {"jpeg", withTail({0xFF, 0xD8, 0x00}), ContentVerdict::mismatch},
        {"png", withTail({0x89, 'P', 'N', 'G'}), ContentVerdict::match},
        {"pdf", withTail(text("%PDF-1.4")), ContentVerdict::match},
        {"pdf", withTail(text("PK")), ContentVerdict::mismatch},
        {"docx", withTail(text("PK\x03\x04")), ContentVerdict::match},
        {"xls", withTail({0xD0, 0xCF, 0x11, 0xE0}), ContentVerdict::match},
        {"mp4",
         withTail(text("\0\0\0\x18"
                       "ftypisom"s)),
         ContentVerdict::match},
        {"m4a",
         withTail(text("\0\0\0\x18"
                       "moov"s)),
         ContentVerdict::mismatch},
        {"mov",
         withTail(text("\0\0\0\x08"
                       "wide"s)),
         ContentVerdict::match},
        {"wav", withTail(text("RIFF")), ContentVerdict::match},
        {"mp3", withTail(text("ID3")), ContentVerdict::match},
        {"mp3", withTail({0xFF, 0xFB}), ContentVerdict::match},
        {"mp3", withTail({0xFF, 0xD0}), ContentVerdict::mismatch},
        {"flac", withTail(text("fLaC")), ContentVerdict::match},
        {"flac", withTail(text("OggS")), ContentVerdict::mismatch},
        {"flac", withTail(text("ID3")), ContentVerdict::match},  // a tag before the stream
        {"ogg", withTail(text("OggS")), ContentVerdict::match},
        {"opus", withTail(text("OggS")), ContentVerdict::match},
        {"opus", withTail(text("fLaC")), ContentVerdict::mismatch},
        {"ogv", withTail(text("OggS")), ContentVerdict::match},
        {"oga", withTail(text("OggS")), ContentVerdict::match},
        {"aac", withTail({0xFF, 0xF1}), ContentVerdict::match},
        {"aac", withTail({0xFF, 0xF9}), ContentVerdict::match},
        {"aac", withTail(text("ID3")), ContentVerdict::match},
        {"aac", withTail({0xFF, 0xFB}), ContentVerdict::mismatch},  // an MP3 frame
        {"amr", withTail(text("#!AMR\n")), ContentVerdict::match},
        {"amr", withTail(text("#!AMR-WB\n")), ContentVerdict::match},
        {"amr", withTail(text("RIFF")), ContentVerdict::mismatch},
        {"nef", withTail(text("MM\0*"s)), ContentVerdict::match},
        {"7z", withTail({0x37, 0x7A, 0xBC, 0xAF}), ContentVerdict::match},
        {"webm", withTail({0x1A, 0x45, 0xDF, 0xA3}), ContentVerdict::match},
        {"mka", withTail({0x1A, 0x45, 0xDF, 0xA3}), ContentVerdict::match},
        {"weba", withTail({0x1A, 0x45, 0xDF, 0xA3}), ContentVerdict::match},
        {"mkv", withTail(text("RIFF")), ContentVerdict::mismatch},
        {"crw", withTail(text("II\x1a\0\0\0HEAPCCDR"s)), ContentVerdict::match},
        {"crw", withTail(text("II*\0\x08\0\0\0"s)), ContentVerdict::mismatch},
        {"ts", withTail({0x47, 0x40, 0x00, 0x10}), ContentVerdict::match},
        {"ts", withTail(text("import { x } from './y';")), ContentVerdict::undecided},  // TypeScript
        {"mod", withTail(text("tracker song")), ContentVerdict::undecided},             // music module
        {"mts", withTail({0x0E, 0xBF, 0x46, 0x22, 0x47}), ContentVerdict::match},
        {"m2ts", withTail({0x47, 0x40, 0x11, 0x10}), ContentVerdict::match},
        {"mts", withTail({0x00, 0x00, 0x01, 0xBA}), ContentVerdict::mismatch},
        {"mpg", withTail({0x00, 0x00, 0x01, 0xBA, 0x21}), ContentVerdict::match},
        {"mpeg", withTail({0x00, 0x00, 0x01, 0xB3}), ContentVerdict::match},
        {"vob", withTail({0x00, 0x00, 0x01, 0xB3}), ContentVerdict::mismatch},
        {"mod", withTail({0x00, 0x00, 0x01, 0xBA, 0x44}), ContentVerdict::match},
        {"mpg", withTail({0x47, 0x40, 0x00, 0x10}), ContentVerdict::mismatch},
        {"rtf", withTail(text("{\\rtf1")), ContentVerdict::match},
        {"txt", text("plain text,\ttab\r\n\x1b and UTF-8 \xC3\xA8"), ContentVerdict::match},
        {"csv", withTail({0xFF, 0xFE, 'a', 0}), ContentVerdict::match},
        {"txt", withTail({'a', 0x01, 'b'}), ContentVerdict::mismatch},
        {"json", withTail({'{', 0x00}), ContentVerdict::mismatch},
        {"jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0, 0, 0}, ContentVerdict::undecided},  // 11 bytes
        {"bin", withTail({0xFF, 0xD8, 0xFF}), ContentVerdict::undecided},
        {"", withTail({}), ContentVerdict::undecided},
        {"JPG", withTail({0xFF, 0xD8, 0xFF}), ContentVerdict::undecided},  // callers pass lower case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext + " " + std::to_string(c.bytes.size()));
        EXPECT_EQ(contentCheck(c.ext, c.bytes), c.want);
    }
}

// A FAT32 volume with 4 KiB clusters, one FAT copy at sector 32 and data from sector 40; the
// directory entries themselves lie in sector 5000, outside every folder.
class DirectoryOnly : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        hint = VolumeHint{};
        hint->shift = 3;
        hint->fatOffsetSectors = 32;
        hint->fatSectors = 8;
        hint->fatCopies = 1;
        hint->dataOffsetSectors = 40;
        hint->fatEntryBytes = 4;
        hint->clusterCount = 500;
        media.resize(static_cast<std::size_t>(clusterOffset(hint->clusterCount + 2)), 0);
        place(media, 32 * 512, ByteBuilder().le32(0x0FFFFFF8).le32(0x0FFFFFFF).build());
    }
    std::int64_t clusterOffset(std::int64_t cluster) const { return clusterSector(geometry, cluster) * 512; }
    void chain(const std::vector<std::uint32_t>& clusters, std::uint32_t end = 0x0FFFFFFF) {
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            const std::uint32_t next = i + 1 < clusters.size() ? clusters[i + 1] : end;
            place(media, 32 * 512 + std::int64_t{clusters[i]} * 4, ByteBuilder().le32(next).build());
        }
    }
    DirectoryOnlyResult run(const std::vector<DirEntry>& entries, const std::vector<GeometryMatch>& matches = {}) {
        reader = testing::readerOver(media);
        if (positionalRead) reader->setPositionalRead(positionalRead);
        cache.clear();
        const DirectoryOnlyContext context{*reader, logLine,  cache,
                                           bitmaps, geometry, hint,
                                           maxHigh, "FAT",    [](std::int64_t) { return std::string("DOCS"); },
                                           &cancel};
        return recoverDirectoryOnly(context, files, entries, matches);
    }
    // Every pair of files made here shares no byte, and they hold no more than the media.
    void expectDisjoint() const {
        ByteRanges held;
        std::int64_t total = 0;
        for (const CarvedFile& file : files) {
            for (const Extent& piece : file.pieces()) {
                EXPECT_EQ(held.overlap(piece.offset, piece.offset + piece.length), 0) << *file.originalName;
                held.add(piece.offset, piece.offset + piece.length);
                total += piece.length;
            }
        }
        EXPECT_LE(total, static_cast<std::int64_t>(media.size()));
    }
    DirEntry deleted(DirEntry entry) {
        entry.deleted = true;
        return entry;
    }

    Geometry geometry{3, 40};
    std::optional<VolumeHint> hint;
    std::int64_t maxHigh = 0;
    Bytes media;
    FATCache cache;
    std::vector<ExFATBitmap> bitmaps;
    std::shared_ptr<BlockReader> reader;
    std::vector<CarvedFile> files;
    std::vector<std::string> log;
    LogCallback logLine = [this](const std::string& line) { log.push_back(line); };
    BlockReader::PositionalRead positionalRead;
    CancelFlag cancel;
};

TEST_F(DirectoryOnly, EntriesWithPlausibleDataBecomeFilesWithTheirRemarks) {
    place(media, clusterOffset(10), text(std::string(3000, 'a')));
    chain({10});
    place(media, clusterOffset(20), Bytes(100, 0x07));  // free, holds data no extension can check
    place(media, clusterOffset(30), Bytes(100, 0x07));
    chain({30});                                                                      // allocated again to another file
    place(media, clusterOffset(40), withTail({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}));  // a photo, not text
    chain({40});
    place(media, clusterOffset(60), Bytes(100, 0x07));
    chain({60});
    const std::vector<DirEntry> entries = {
        deleted(dirEntry("DATA.BIN", 20, 100)),
        dirEntry("NOTES.TXT", 10, 3000),
        deleted(dirEntry("OLD.BIN", 30, 100)),
        dirEntry("EMPTY.BIN", 50, 100),  // zeros
        dirEntry("PHOTO.TXT", 40, 64),
        dirEntry("NOEXT", 60, 100),
        dirEntry(".DS_Store", 60, 100),
        dirEntry("._NOTES.TXT", 10, 100),
        dirEntry("Thumbs.db", 60, 100),
        dirEntry("0000000001A2B3C4", 60, 100),
        dirEntry("ZERO.TXT", 10, 0),
    };

    const DirectoryOnlyResult result = run(entries);

    EXPECT_EQ(result.added, 3);
    ASSERT_EQ(files.size(), 3u);
    // Live entries come first.
    EXPECT_EQ(files[0].originalName, "NOTES.TXT");
    EXPECT_EQ(files[0].offset, clusterOffset(10));
    EXPECT_EQ(files[0].size, 3000);
    EXPECT_EQ(files[0].ext, "txt");
    EXPECT_EQ(files[0].typeLabel, "Text");
    EXPECT_EQ(files[0].detail, "from directory");
    EXPECT_EQ(files[0].folder, "DOCS");
    EXPECT_EQ(files[0].nameSource, CarvedFile::NameSource::directory);
    EXPECT_EQ(files[1].originalName, "NOEXT");
    EXPECT_EQ(files[1].ext, "dat");
    EXPECT_EQ(files[1].typeLabel, "File");
    EXPECT_EQ(files[1].detail, "from directory · content cannot be verified");
    EXPECT_EQ(files[2].originalName, "DATA.BIN");
    EXPECT_EQ(files[2].detail, "from directory · deleted · content cannot be verified");
    // Whether each was live or deleted travels with it to the forensic report.
    EXPECT_EQ(files[0].deleted, std::optional<bool>(false));
    EXPECT_EQ(files[1].deleted, std::optional<bool>(false));
    EXPECT_EQ(files[2].deleted, std::optional<bool>(true));
    EXPECT_EQ(log,
              (std::vector<std::string>{"Files recovered from the FAT directory (not recognizable by content): 3."}));
}

TEST_F(DirectoryOnly, ALiveEntryInsideACarvedFileMarksItPartlyOverwrittenADeletedOneIsSkipped) {
    // Five clusters, 100 to 104. The entries below need two clusters for their 6,000 bytes, 102
    // and 103, which lie wholly inside.
    files = {testing::carvedFile(clusterOffset(100), 5 * 4096, "jpg")};
    files[0].detail = "640×480";
    place(media, clusterOffset(102), withTail(text("%PDF-1.4")));
    chain({102, 103});
    // The deleted entry is dropped without a trace: no file, no remark on the photo and no log
    // line.
    run({deleted(dirEntry("OLD.PDF", 102, 6000))});
    EXPECT_EQ(files.size(), 1u);
    EXPECT_TRUE(log.empty());

    // The same place and size, but live: its data are newer than the carved photo, so it is added
    // and the photo gets the remark.
    run({dirEntry("REPORT.PDF", 102, 6000)});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].ext, "pdf");
    EXPECT_EQ(files[1].offset, clusterOffset(102));
    EXPECT_EQ(files[1].detail, "from directory");  // its two clusters follow each other: one piece
    EXPECT_EQ(files[0].detail, "640×480 · partly overwritten by newer files");
    EXPECT_EQ(log,
              (std::vector<std::string>{"Deleted files partly overwritten by newer files: 1.",
                                        "Files recovered from the FAT directory (not recognizable by content): 1."}));
}

TEST_F(DirectoryOnly, AFileBetweenThePiecesOfAFragmentedOneIsNoOverwrite) {
    // A photo in clusters 100-101 and 104 around a live note in 102-103.
    files = {testing::carvedFile(clusterOffset(100), 3 * 4096, "jpg")};
    // Read as one run from cluster 100, the photo's three clusters would include 102 and collide
    // with the note. The extents show that it continues at 104 instead.
    files[0].extents = std::vector<Extent>{{clusterOffset(100), 2 * 4096}, {clusterOffset(104), 4096}};
    files[0].detail = "rebuilt from 2 fragments (FAT chain)";
    place(media, clusterOffset(102), text(std::string(6000, 'n')));
    chain({102, 103});
    run({dirEntry("NOTE.TXT", 102, 6000)});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].detail, "from directory");
    EXPECT_EQ(files[0].detail, "rebuilt from 2 fragments (FAT chain)");
    EXPECT_EQ(log,
              (std::vector<std::string>{"Files recovered from the FAT directory (not recognizable by content): 1."}));
}

// A video carved as one run from cluster 200, whose size no entry matches, is named by its entry met
// last; a note whose entry comes first lies in the gap of the video's chain. The video keeps its
// summary, and nothing says the note overwrote it: its own pieces do not hold it.
TEST_F(DirectoryOnly, AChainGivenLaterKeepsTheSummaryAndFreesItsGapsOfOverwriting) {
    // The carved size is 20,480 bytes and the entry says 17,384, so the starting cluster is what
    // ties the two together.
    files = {testing::carvedFile(clusterOffset(200), 5 * 4096, "mp4")};
    files[0].detail = "1920×1080 · H.264 · 5 s";
    place(media, clusterOffset(202), text(std::string(6000, 'n')));
    chain({202, 203});
    chain({200, 201, 204, 205, 206});
    const DirectoryOnlyResult result =
        run({dirEntry("NOTE.TXT", 202, 6000), dirEntry("CLIP0001.MP4", 200, 4 * 4096 + 1000)});
    // Just the note counts as added. The video was in the list already and is counted as
    // fragmented.
    EXPECT_EQ(result.added, 1);
    EXPECT_EQ(result.fragmented, 1);
    EXPECT_EQ(files[0].originalName, "CLIP0001.MP4");
    EXPECT_EQ(files[0].detail, "1920×1080 · H.264 · 5 s · rebuilt from 2 fragments (FAT chain)");
    // The entry's 17,384 bytes fill clusters 200 and 201 (8,192 bytes), then 204 and 205, and take
    // the last 1,000 from 206. The two runs make two pieces.
    EXPECT_EQ(files[0].extents,
              (std::vector<Extent>{{clusterOffset(200), 2 * 4096}, {clusterOffset(204), 2 * 4096 + 1000}}));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].originalName, "NOTE.TXT");
    EXPECT_EQ(log,
              (std::vector<std::string>{"Files recovered from the FAT directory (not recognizable by content): 1."}));
}

TEST_F(DirectoryOnly, AnUnnamedCarvedFileAtTheEntrysClusterTakesItsChain) {
    files = {testing::carvedFile(clusterOffset(200), 12'000, "jpg"),
             testing::carvedFile(clusterOffset(300), 12'000, "jpg")};
    // A carved file that already has a name is not given another entry's chain, even when that
    // entry starts at the same cluster.
    files[1].originalName = "NAMED.JPG";
    chain({200, 201, 250});
    chain({300, 301, 350});
    const DirectoryOnlyResult result =
        run({dirEntry("IMG_0001.JPG", 200, 10'000), dirEntry("IMG_0002.JPG", 300, 10'000)});
    EXPECT_EQ(result.added, 0);
    EXPECT_EQ(result.fragmented, 1);
    // The size comes from the entry, not from the carved 12,000 bytes: 8,192 in the two adjoining
    // clusters and the remaining 1,808 in cluster 250.
    EXPECT_EQ(files[0].extents, (std::vector<Extent>{{clusterOffset(200), 8192}, {clusterOffset(250), 1808}}));
    EXPECT_EQ(files[0].size, 10'000);
    EXPECT_EQ(files[0].originalName, "IMG_0001.JPG");
    EXPECT_EQ(files[0].detail, "rebuilt from 2 fragments (FAT chain)");
    EXPECT_FALSE(files[1].extents);  // named by another entry already
}

// A live video whose first 4 KiB the media cannot deliver: zeros where its header was, which are no
// sign that its data are gone. It comes back from its entry and chain, unverified.
TEST_F(DirectoryOnly, AStartTheMediaCannotDeliverIsNoSignOfEmptyData) {
    place(media, clusterOffset(10) + 4096, Bytes(2 * 4096, 0x5A));
    chain({10, 11, 12});
    place(media, clusterOffset(20) + 4096, Bytes(4096, 0x5A));  // zeros at its start, readable ones
    chain({20, 21});
    const std::int64_t bad = clusterOffset(10);
    positionalRead = [bad](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
        if (offset < bad + 4096 && offset + static_cast<std::int64_t>(count) > bad) {
            errno = EIO;
            return -1;
        }
        return ::pread(fd, buffer, count, offset);
    };
    const DirectoryOnlyResult result =
        run({dirEntry("CLIP0001.MOV", 10, 3 * 4096), dirEntry("CLIP0002.MOV", 20, 8192)});
    EXPECT_EQ(result.added, 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].originalName, "CLIP0001.MOV");
    EXPECT_EQ(files[0].offset, clusterOffset(10));
    EXPECT_EQ(files[0].size, 3 * 4096);
    EXPECT_EQ(files[0].detail, "from directory · content cannot be verified");
    EXPECT_EQ(reader->unreadableWithin(files[0].offset, files[0].size), 4096);
}

// Files made from entries own their clusters: a cluster goes to the first of them in the step's order
// (live entries first), a chain that runs into another live file's clusters ends there, a deleted file
// whose start another one holds is not made, and a guess from free clusters passes over taken ones.
TEST_F(DirectoryOnly, FilesFromEntriesNeverShareAClusterTheFirstInOrderKeepsIt) {
    for (const std::uint32_t c : {10u, 20u, 30u, 31u, 32u, 33u, 34u, 35u, 36u, 37u, 38u})
        place(media, clusterOffset(c), text(std::string(4096, 'a' + static_cast<char>(c % 26))));
    chain({10, 11, 12});
    chain({20, 11, 12});  // joins the chain above
    const std::vector<DirEntry> entries = {
        deleted(dirEntry("C.TXT", 30, 5 * 4096)),  // guessed: 30 .. 34
        dirEntry("A.TXT", 10, 3 * 4096),          dirEntry("B.TXT", 20, 3 * 4096),
        deleted(dirEntry("D.TXT", 32, 4096)),      // inside C
        deleted(dirEntry("E.TXT", 34, 3 * 4096)),  // starts in C's last cluster
        deleted(dirEntry("F.TXT", 35, 2 * 4096)),
    };
    const DirectoryOnlyResult result = run(entries);
    EXPECT_EQ(result.added, 4);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].originalName, "A.TXT");
    EXPECT_EQ(files[0].size, 3 * 4096);
    EXPECT_EQ(files[0].detail, "from directory");
    EXPECT_EQ(files[1].originalName, "B.TXT");
    EXPECT_EQ(files[1].size, 4096);
    EXPECT_FALSE(files[1].extents);
    EXPECT_EQ(files[1].detail, "from directory · cut short where another file's clusters begin");
    EXPECT_EQ(files[2].originalName, "C.TXT");
    EXPECT_EQ(files[2].offset, clusterOffset(30));
    EXPECT_EQ(files[2].size, 5 * 4096);
    EXPECT_EQ(files[3].originalName, "F.TXT");
    EXPECT_EQ(files[3].size, 2 * 4096);
    expectDisjoint();
}

// Without a FAT every file is one run from its cluster: a run ends where a file made before it begins.
TEST_F(DirectoryOnly, WithoutAFATARunEndsWhereAnEarlierFileFromAnEntryBegins) {
    hint.reset();
    for (const std::uint32_t c : {20u, 25u}) place(media, clusterOffset(c), text(std::string(4096, 'x')));
    const DirectoryOnlyResult result =
        run({dirEntry("SHORT.TXT", 25, 2 * 4096), dirEntry("LONG.TXT", 20, 10 * 4096), dirEntry("IN.TXT", 26, 10)});
    EXPECT_EQ(result.added, 2);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].originalName, "LONG.TXT");
    EXPECT_EQ(files[1].size, 5 * 4096);
    EXPECT_EQ(files[1].detail,
              "from directory · may be fragmented: check it · cut short where another file's clusters begin");
    expectDisjoint();
}

// On exFAT a deleted file keeps its FAT chain while its bitmap bits are cleared: that chain belongs
// to it, and a newer deleted file guessed from free clusters passes over it.
TEST_F(DirectoryOnly, AnIntactChainBelongsToItsEntryBeforeAnyGuess) {
    hint->exfat = true;
    hint->fatEntryBytes = 4;
    bitmaps = {{2, (hint->clusterCount + 7) / 8}};
    place(media, clusterOffset(2), Bytes{0b0000'0001});  // only the bitmap's own cluster is allocated
    for (std::uint32_t c = 58; c <= 66; ++c) place(media, clusterOffset(c), text(std::string(4096, 't')));
    chain({60, 61, 62}, 0xFFFFFFFF);
    DirEntry newer = deleted(dirEntry("NEW.TXT", 59, 3 * 4096));
    newer.exfat = true;
    newer.modified = Date(std::chrono::seconds(1'700'000'000));
    DirEntry older = deleted(dirEntry("OLD.TXT", 60, 3 * 4096));
    older.exfat = true;
    older.modified = Date(std::chrono::seconds(1'600'000'000));
    const DirectoryOnlyResult result = run({older, newer});
    EXPECT_EQ(result.added, 2);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].originalName, "NEW.TXT");
    EXPECT_EQ(files[0].extents, (std::vector<Extent>{{clusterOffset(59), 4096}, {clusterOffset(63), 2 * 4096}}));
    EXPECT_EQ(files[1].originalName, "OLD.TXT");
    EXPECT_EQ(files[1].offset, clusterOffset(60));
    expectDisjoint();
}

// Entries everywhere: a thousand live and deleted entries whose sizes claim the whole volume, from
// every cluster. What is made of them never holds a byte twice nor more than the media.
TEST_F(DirectoryOnly, EntriesPointingEverywhereMakeNoMoreThanTheMedia) {
    for (std::uint32_t c = 2; c < 502; ++c) place(media, clusterOffset(c), text(std::string(4096, 'q')));
    chain({2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<DirEntry> entries;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        DirEntry entry = dirEntry("F" + std::to_string(i) + ".TXT", 2 + (i * 37) % 500, (1 + i % 600) * 4096);
        entry.deleted = i % 3 != 0;
        entries.push_back(entry);
    }
    run(entries);
    EXPECT_GE(files.size(), 2u);
    expectDisjoint();
    hint.reset();  // and without a FAT
    files.clear();
    run(entries);
    EXPECT_GE(files.size(), 2u);
    expectDisjoint();
}

TEST_F(DirectoryOnly, ACancelSetFromAnotherThreadStopsTheStep) {
    place(media, clusterOffset(10), text(std::string(3000, 'a')));
    chain({10});
    std::thread([this] { cancel.cancel(); }).join();
    try {
        run({dirEntry("NOTES.TXT", 10, 3000)});
        ADD_FAILURE() << "the step did not stop";
    } catch (const RecoveryError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    EXPECT_TRUE(files.empty());
}

TEST_F(DirectoryOnly, ADeletedEntryWithoutItsUpperHalfIsTriedAtItsNeighboursHalfFirst) {
    // 512-byte clusters and over 3 x 65,536 of them, so an upper half of up to 3 can exist.
    geometry = Geometry{0, 100};
    // With no FAT to consult, the content found at each possible cluster has to decide.
    hint.reset();
    maxHigh = 3;
    // Room for the upper halves 0 to 3, about 128 MiB. The sparse reader is given just the pieces
    // that hold data, and the rest reads as zeros.
    const std::int64_t size = (100 + 4 * 65536) * 512;
    const auto at = [&](std::int64_t cluster) { return clusterSector(geometry, cluster) * 512; };
    const Bytes photo = withTail({0xFF, 0xD8, 0xFF, 0xE0}, 600);
    // The entry knows only the lower half, 16. Half 1 means cluster 65,552 and half 3 cluster
    // 196,624, and both hold a photo, so the order of trying decides which is taken. The text at
    // half 2 does not fit a jpg entry.
    reader = testing::sparseReaderOver(size, {{at((1 << 16) | 16), photo},
                                              {at((3 << 16) | 16), photo},
                                              {at((2 << 16) | 16), withTail(text("not a photo"), 600)}});
    DirEntry entry = deleted(dirEntry("IMG_0042.JPG", 16, 600));
    // Half 3 comes from a neighbouring entry and is tried first, so its photo wins over the one at
    // half 1.
    entry.nearHigh = {3};
    // Built here rather than through run(), which would replace the sparse reader with one over
    // `media`.
    const DirectoryOnlyContext context{
        *reader, logLine, cache, bitmaps, geometry, hint, maxHigh, "FAT", [](std::int64_t) { return std::string(); }};
    EXPECT_EQ(recoverDirectoryOnly(context, files, {entry}, {}).added, 1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].offset, at((3 << 16) | 16));
    // Two clusters and no FAT: the second one is only a guess.
    EXPECT_EQ(files[0].detail, "from directory · deleted · may be fragmented: check it");

    // Without a neighbour's hint the halves are tried in order: 0 (zeros), then 1.
    files.clear();
    entry.nearHigh.clear();
    EXPECT_EQ(recoverDirectoryOnly(context, files, {entry}, {}).added, 1);
    EXPECT_EQ(files[0].offset, at((1 << 16) | 16));
}

}  // namespace
}  // namespace tessora
