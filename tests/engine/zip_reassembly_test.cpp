#include "engine/zip_reassembly.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "carvers/zip.h"
#include "core/bytes.h"
#include "core/cancel_flag.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "previews/inflater.h"
#include "support/fat_card.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An archive written by Info-ZIP and where its records lie, read back from its central directory.
struct Archive {
    Bytes bytes;
    std::int64_t directoryOffset = 0;
    std::int64_t directorySize = 0;
    std::map<std::string, std::int64_t> headers;  // local header offset of each member

    explicit Archive(Bytes zip) : bytes(std::move(zip)) {
        const ByteSpan b(bytes);
        const std::size_t end = bytes.size() - 22;  // no comment
        directorySize = readLE32(b, end + 12);
        directoryOffset = readLE32(b, end + 16);
        for (std::size_t q = static_cast<std::size_t>(directoryOffset); q < end;) {
            const std::size_t nameLength = readLE16(b, q + 28);
            headers[std::string(reinterpret_cast<const char*>(b.data() + q + 46), nameLength)] = readLE32(b, q + 42);
            q += 46 + nameLength + readLE16(b, q + 30) + readLE16(b, q + 32);
        }
    }
    // Where the member's data begins (its local header's fixed part, name and extra field before it).
    std::int64_t dataOf(const std::string& name) const {
        const auto at = static_cast<std::size_t>(headers.at(name));
        return static_cast<std::int64_t>(at + 30 + readLE16(bytes, at + 26) + readLE16(bytes, at + 28));
    }
};

// Archives of several members made by the real tool: stored (-n) photos and random bytes, deflated text.
class ZipFixtures {
public:
    ZipFixtures() : sh_("/bin/sh -c", "zip-reassembly-test") {}
    bool installed() const { return testing::toolInstalled("/usr/bin/zip"); }

    void input(const std::string& name, const Bytes& bytes) { writeFile(sh_.folder() / name, bytes); }
    // `arguments` are zip's options and the members' names.
    Archive make(const std::string& name, const std::string& arguments) {
        const std::string folder = "\"" + sh_.folder().string() + "\"";
        return Archive(sh_.make("'cd " + folder + " && exec zip -q -X \"$0\" " + arguments + "'", name));
    }

private:
    testing::FixtureTool sh_;
};

Bytes randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(count);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

Bytes numbers(int count, int step) {
    std::string s;
    for (int i = 0; i < count; ++i) s += std::to_string(i * step) + (i % 10 == 9 ? "\n" : " ");
    return Bytes(s.begin(), s.end());
}

// The inputs every archive of the tests is made of.
void writeInputs(ZipFixtures& zips) {
    zips.input("random.bin", randomBytes(30000, 1));
    zips.input("numbers.txt", numbers(9000, 7));
    zips.input("more.txt", numbers(7000, 13));
    zips.input("photo.bin", randomBytes(9000, 2));
    for (int i = 0; i < 80; ++i) zips.input("part" + std::to_string(i) + ".txt", numbers(40 + i, 3 + i));
    // With its 37-byte local header (no extra field under -X), the next member starts 8 KiB in.
    zips.input("pad.bin", randomBytes(8192 - 37, 3));
}

enum class Gap { noise, zeros, archive };

// Where the archive is cut: at the first cluster boundary after the archive's byte `after`, with `gap`
// clusters of `fill` (and another whole archive first, for Gap::archive) before the rest.
struct Cut {
    std::int64_t after;
    Gap fill;
    std::int64_t gap;
};

// Media of noise holding the archive in pieces; `pieces` are where they went, in the archive's order.
struct Media {
    Bytes bytes;
    std::int64_t start = 0;
    std::vector<Extent> pieces;
};

constexpr std::int64_t kLead = 4 * 4096;

Media cutUp(const Archive& archive, const std::vector<Cut>& cuts, std::int64_t cluster, const Bytes& other = {}) {
    Media media;
    media.bytes = randomBytes(kLead, 7);
    media.start = kLead;
    std::mt19937 random(11);
    const auto append = [&](const Bytes& from, std::int64_t a, std::int64_t b) {
        media.bytes.insert(media.bytes.end(), from.begin() + a, from.begin() + b);
    };
    const auto pad = [&](std::int64_t clusters, bool zeros) {
        for (std::int64_t i = 0; i < clusters * cluster; ++i)
            media.bytes.push_back(zeros ? 0 : static_cast<std::uint8_t>(random()));
    };
    std::int64_t at = 0;
    for (const Cut& cut : cuts) {
        const std::int64_t seam = (cut.after / cluster + 1) * cluster;
        media.pieces.push_back({static_cast<std::int64_t>(media.bytes.size()), seam - at});
        append(archive.bytes, at, seam);
        if (cut.fill == Gap::archive) {
            append(other, 0, static_cast<std::int64_t>(other.size()));
            while (media.bytes.size() % cluster != 0) media.bytes.push_back(0);
        }
        pad(cut.gap, cut.fill == Gap::zeros);
        at = seam;
    }
    const auto size = static_cast<std::int64_t>(archive.bytes.size());
    media.pieces.push_back({static_cast<std::int64_t>(media.bytes.size()), size - at});
    append(archive.bytes, at, size);
    pad(4, false);
    return media;
}

Bytes piecesOf(const Bytes& media, const std::vector<Extent>& pieces) {
    Bytes out;
    for (const Extent& p : pieces) out.insert(out.end(), media.begin() + p.offset, media.begin() + p.offset + p.length);
    return out;
}

struct Search {
    std::shared_ptr<BlockReader> reader;
    std::vector<VolumeHint> volumes;
    OwnedRanges owned;
    CancelFlag cancel;

    explicit Search(const Bytes& media) : reader(testing::readerOver(media)) {}
    std::optional<ZIPPieces> find(std::int64_t start, Inflater inflate) {
        const ReassemblyContext context{*reader, volumes, owned, cancel, nullptr, std::move(inflate)};
        return findZIPPieces(context, start);
    }
};

class ZIPReassembly : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        if (!zips.installed()) GTEST_SKIP() << "zip is not installed";
        writeInputs(zips);
    }
    ZipFixtures zips;
};

TEST_F(ZIPReassembly, SeamsWhereverTheyFallArePinnedDownAndTheArchiveComesBackWhole) {
    const Archive mixed = zips.make("mixed.zip", "-n .bin random.bin numbers.txt photo.bin more.txt");
    std::string parts;
    for (int i = 0; i < 24; ++i) parts += " part" + std::to_string(i) + ".txt";
    // A long central directory, for seams inside it on a grid of 512 bytes.
    const Archive many = zips.make("many.zip", "-n .bin photo.bin" + parts);
    const Archive other = zips.make("other.zip", "-n .bin photo.bin numbers.txt");
    ASSERT_LT((many.directoryOffset + 100) / 512 * 512 + 512, many.directoryOffset + many.directorySize)
        << "no boundary of 512 bytes inside the central directory";

    struct Case {
        const char* name;
        const Archive& archive;
        std::int64_t cluster;
        std::vector<Cut> cuts;
    };
    const Case cases[] = {
        {"inside a stored member, noise between", mixed, 4096, {{mixed.dataOf("random.bin") + 5000, Gap::noise, 3}}},
        {"inside a deflated member, zeros between", mixed, 4096, {{mixed.dataOf("numbers.txt") + 100, Gap::zeros, 2}}},
        {"inside the last member, another archive between",
         mixed,
         4096,
         {{mixed.dataOf("more.txt") + 10, Gap::archive, 1}}},
        {"three pieces, two shifts",
         mixed,
         4096,
         {{mixed.dataOf("random.bin") + 100, Gap::noise, 2}, {mixed.dataOf("photo.bin") + 10, Gap::zeros, 5}}},
        {"on a grid of 512 bytes", mixed, 512, {{mixed.dataOf("numbers.txt") + 3000, Gap::noise, 3}}},
        {"inside the central directory", many, 512, {{many.directoryOffset + 100, Gap::noise, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Media media = cutUp(c.archive, c.cuts, c.cluster, other.bytes);
        ASSERT_NE(piecesOf(media.bytes, {{media.start, static_cast<std::int64_t>(c.archive.bytes.size())}}),
                  c.archive.bytes)
            << "the fixture is not cut";
        Search search(media.bytes);
        const auto found = search.find(media.start, inflateStream);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->outcome, ZIPPieces::Outcome::rebuilt);
        EXPECT_EQ(found->pieces, media.pieces);
        EXPECT_EQ(piecesOf(media.bytes, found->pieces), c.archive.bytes);
        EXPECT_EQ(found->ext, "zip");
        EXPECT_TRUE(found->unchecked.empty());
    }
}

TEST_F(ZIPReassembly, WithoutAnInflaterADeflatedMemberAcrossTheSeamLeavesItOpen) {
    const Archive mixed = zips.make("mixed.zip", "-n .bin random.bin numbers.txt photo.bin more.txt");
    // numbers.txt deflated spans several clusters: each boundary inside it is a seam no check can refuse.
    const Media deflated = cutUp(mixed, {{mixed.dataOf("numbers.txt") + 100, Gap::noise, 2}}, 4096);
    Search search(deflated.bytes);
    const auto open = search.find(deflated.start, nullptr);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->outcome, ZIPPieces::Outcome::damaged);
    EXPECT_EQ(open->brokenAt, "numbers.txt");
    EXPECT_EQ(open->unchecked, std::vector<std::string>{"numbers.txt"});
    // Only bytes known to be the archive's: its first piece's start, up to the member's header.
    ASSERT_EQ(open->pieces.size(), 1u);
    EXPECT_EQ(open->pieces[0].offset, deflated.start);
    EXPECT_LE(open->pieces[0].length, mixed.dataOf("numbers.txt"));

    // A stored member is checked by its CRC-32 alone.
    const Media stored = cutUp(mixed, {{mixed.dataOf("random.bin") + 5000, Gap::noise, 2}}, 4096);
    Search again(stored.bytes);
    const auto whole = again.find(stored.start, nullptr);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->outcome, ZIPPieces::Outcome::rebuilt);
    EXPECT_EQ(whole->pieces, stored.pieces);
}

TEST_F(ZIPReassembly, AnArchiveWhoseRestIsGoneOrHeldByAnotherFileIsNotCompleted) {
    const Archive mixed = zips.make("mixed.zip", "-n .bin random.bin numbers.txt photo.bin more.txt");
    const Media media = cutUp(mixed, {{mixed.dataOf("random.bin") + 5000, Gap::noise, 3}}, 4096);

    // The rest overwritten: no end record of this archive is left.
    Bytes gone = media.bytes;
    const Extent rest = media.pieces.back();
    const Bytes noise = randomBytes(static_cast<std::size_t>(rest.length), 5);
    std::copy(noise.begin(), noise.end(), gone.begin() + rest.offset);
    Search lost(gone);
    EXPECT_FALSE(lost.find(media.start, inflateStream));

    // The middle of three pieces overwritten: the members there are gone, the seam cannot be pinned down and
    // only the first piece up to the last header before it is the archive's.
    const Media three = cutUp(
        mixed, {{mixed.dataOf("random.bin") + 100, Gap::noise, 2}, {mixed.dataOf("photo.bin") + 10, Gap::zeros, 5}},
        4096);
    Bytes middleGone = three.bytes;
    const Extent middle = three.pieces[1];
    std::fill(middleGone.begin() + middle.offset, middleGone.begin() + middle.offset + middle.length, 0x5A);
    Search broken(middleGone);
    const auto damaged = broken.find(three.start, inflateStream);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->outcome, ZIPPieces::Outcome::damaged);
    EXPECT_EQ(damaged->brokenAt, "random.bin");
    ASSERT_EQ(damaged->pieces.size(), 1u);
    EXPECT_EQ(damaged->pieces[0].offset, three.start);
    EXPECT_LE(damaged->pieces[0].length, three.pieces[0].length);

    // The rest held by another file: its bytes are not taken.
    Search held(media.bytes);
    held.owned.add({rest.offset, 4096});
    const auto found = held.find(media.start, inflateStream);
    EXPECT_TRUE(!found || found->outcome == ZIPPieces::Outcome::damaged);

    // Cancelled before it starts.
    Search cancelled(media.bytes);
    cancelled.cancel.cancel();
    EXPECT_FALSE(cancelled.find(media.start, inflateStream));
}

TEST_F(ZIPReassembly, TheScanGivesTheArchiveItsPiecesAndTheRemark) {
    const Archive mixed = zips.make("mixed.zip", "-n .bin random.bin numbers.txt photo.bin more.txt");
    const Media media = cutUp(mixed, {{mixed.dataOf("numbers.txt") + 2000, Gap::noise, 3}}, 4096);
    for (const bool inflater : {true, false}) {
        SCOPED_TRACE(inflater ? "with the inflater" : "without one");
        RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
        if (inflater) engine.setInflater(inflateStream);
        const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
        const auto zip =
            std::find_if(found.begin(), found.end(), [&](const CarvedFile& f) { return f.offset == media.start; });
        ASSERT_NE(zip, found.end());
        EXPECT_EQ(zip->ext, "zip");
        if (inflater) {
            EXPECT_EQ(zip->pieces(), media.pieces);
            EXPECT_EQ(zip->size, static_cast<std::int64_t>(mixed.bytes.size()));
            EXPECT_NE(zip->detail.find(reassembledRemark(2)), std::string::npos) << zip->detail;
        } else {
            // Reported with its damage, never as the whole archive.
            EXPECT_EQ(zip->detail.find(reassembledRemark(2)), std::string::npos) << zip->detail;
            EXPECT_NE(zip->detail.find("could not be checked: numbers.txt"), std::string::npos) << zip->detail;
            EXPECT_LT(zip->size, static_cast<std::int64_t>(mixed.bytes.size()));
        }
    }
}

TEST_F(ZIPReassembly, ACarveOfTheLastPieceAloneIsTakenIntoTheWholeArchive) {
    const Archive padded = zips.make("padded.zip", "-n .bin pad.bin numbers.txt photo.bin more.txt");
    ASSERT_EQ(padded.headers.at("numbers.txt"), 8192) << "the second member does not start on a sector";
    const Media media = cutUp(padded, {{4000, Gap::noise, 3}}, 4096);
    // The second member's header lands on a sector of the last piece: the carver walks from it to the end.
    const std::int64_t tail = media.pieces.back().offset + 8192 - media.pieces.front().length;
    {
        auto reader = testing::readerOver(media.bytes);
        const auto carved = Carvers::zip(*reader, tail);
        ASSERT_TRUE(carved) << "the fixture has no carve of its last piece";
        ASSERT_EQ(carved->offset + carved->size, media.pieces.back().offset + media.pieces.back().length);
    }

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    engine.setInflater(inflateStream);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    std::vector<CarvedFile> archives;
    for (const CarvedFile& f : found)
        if (f.offset >= media.start && f.offset < media.pieces.back().offset + media.pieces.back().length)
            archives.push_back(f);
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].offset, media.start);
    EXPECT_EQ(archives[0].pieces(), media.pieces);
    EXPECT_NE(archives[0].detail.find(reassembledRemark(2)), std::string::npos) << archives[0].detail;
}

TEST_F(ZIPReassembly, ASeamInsideALocalHeaderIsFoundBetweenTheHeadersAround) {
    std::string parts;
    for (int i = 0; i < 80; ++i) parts += " part" + std::to_string(i) + ".txt";
    const Archive many = zips.make("many.zip", "-n .bin photo.bin" + parts);
    // A member whose local header and name cross a boundary of 512 bytes: no shift shows it whole.
    std::string crossing;
    for (const auto& [name, at] : many.headers)
        if (at / 512 != (at + 30 + static_cast<std::int64_t>(name.size()) - 1) / 512 && at > 512) crossing = name;
    ASSERT_FALSE(crossing.empty()) << "no local header crosses a boundary of 512 bytes";
    const Media media = cutUp(many, {{many.headers.at(crossing), Gap::noise, 3}}, 512);
    Search search(media.bytes);
    const auto found = search.find(media.start, inflateStream);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->outcome, ZIPPieces::Outcome::rebuilt);
    EXPECT_EQ(found->pieces, media.pieces);
    EXPECT_EQ(piecesOf(media.bytes, found->pieces), many.bytes);
}

TEST_F(ZIPReassembly, ALargeStoredMemberAcrossTheSeamIsCheckedOnceForEveryBoundaryInIt) {
    // 6 MiB on a grid of 512 bytes: twelve thousand boundaries, whose checks one by one would read far
    // more than the search may.
    zips.input("large.bin", randomBytes(6 * 1024 * 1024, 4));
    const Archive large = zips.make("large.zip", "-n .bin numbers.txt large.bin more.txt");
    ASSERT_GT(12'000 * static_cast<std::int64_t>(6 * 1024 * 1024), kZIPReassemblyWorkBytes);
    const Media media = cutUp(large, {{large.dataOf("large.bin") + 4 * 1024 * 1024 + 100, Gap::noise, 3}}, 512);
    Search search(media.bytes);
    const auto found = search.find(media.start, inflateStream);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->outcome, ZIPPieces::Outcome::rebuilt);
    EXPECT_EQ(found->pieces, media.pieces);
    EXPECT_EQ(piecesOf(media.bytes, found->pieces), large.bytes);
}

TEST_F(ZIPReassembly, AnArchiveItsEntryGivesInOnePieceComesBackFromItsPiecesUnderItsName) {
    if (!testing::FATCard::toolsInstalled()) GTEST_SKIP() << "mkfs.fat or mtools missing";
    const Archive mixed = zips.make("mixed.zip", "-n .bin random.bin numbers.txt photo.bin more.txt");
    // mtools writes the archive into the two holes left by deleted files, around another file; then the
    // FATs are wiped and the root directory kept: its entry gives the archive's first cluster and size.
    testing::FATCard card;
    const auto layoutText = card.format("-F 16 -s 2", 8 * 1024);
    ASSERT_TRUE(layoutText);
    const auto layout = testing::parseMkfsLayout(*layoutText);
    ASSERT_TRUE(layout);
    ASSERT_TRUE(card.copy(Bytes(6 * 1024, 0x31), "HOLE1.BIN"));
    ASSERT_TRUE(card.copy(randomBytes(3 * 1024, 9), "OTHER.BIN"));
    ASSERT_TRUE(card.copy(Bytes(400 * 1024, 0x32), "HOLE2.BIN"));
    ASSERT_TRUE(card.fill("FILL.BIN"));
    ASSERT_TRUE(card.remove("HOLE1.BIN"));
    ASSERT_TRUE(card.remove("HOLE2.BIN"));
    ASSERT_TRUE(card.copy(mixed.bytes, "ARCHIVE.ZIP"));
    const auto clusters = card.clustersOf("ARCHIVE.ZIP");
    ASSERT_TRUE(clusters);
    ASSERT_NE(clusters->find("> <"), std::string::npos) << "the archive is in one piece: " << *clusters;
    card.zero(layout->reserved * layout->sectorBytes, layout->fatCount * layout->fatSectors * layout->sectorBytes);

    auto reader = BlockReader::openImage(card.image().string());
    RecoveryEngine engine(reader, nullptr);
    engine.setInflater(inflateStream);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    const auto archive =
        std::find_if(found.begin(), found.end(), [](const CarvedFile& f) { return f.originalName == "ARCHIVE.ZIP"; });
    ASSERT_NE(archive, found.end());
    EXPECT_EQ(archive->nameSource, CarvedFile::NameSource::directory);
    EXPECT_EQ(archive->pieces().size(), 2u);
    EXPECT_NE(archive->detail.find(reassembledRemark(2)), std::string::npos) << archive->detail;
    Bytes bytes;
    for (const Extent& piece : archive->pieces()) {
        const auto part = reader->read(piece.offset, piece.length);
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(bytes == mixed.bytes);

    // Its second piece overwritten: the entry's bytes are left as they are, and said not to hold together.
    const std::int64_t second = archive->pieces()[1].offset;
    card.zero(second, archive->pieces()[1].length);
    RecoveryEngine again(BlockReader::openImage(card.image().string()), nullptr);
    again.setInflater(inflateStream);
    const std::vector<CarvedFile> left = again.scan(nullptr, CancelFlag());
    const auto cut =
        std::find_if(left.begin(), left.end(), [](const CarvedFile& f) { return f.originalName == "ARCHIVE.ZIP"; });
    ASSERT_NE(cut, left.end());
    EXPECT_EQ(cut->detail.find(reassembledRemark(2)), std::string::npos) << cut->detail;
    EXPECT_NE(cut->detail.find("does not hold together"), std::string::npos) << cut->detail;
}

TEST_F(ZIPReassembly, ALargeDeflatedMemberBeforeFreeSpaceIsCheckedFirstAtTheBoundaryOfTheZeros) {
    // Text of random letters deflates to some 3 MiB: on a grid of 512 bytes, thousands of boundaries
    // whose checks one by one would inflate far more than the search may.
    std::mt19937 random(21);
    Bytes letters(4 * 1024 * 1024);
    for (std::size_t i = 0; i < letters.size(); ++i)
        letters[i] = i % 64 == 63 ? '\n' : static_cast<std::uint8_t>('a' + random() % 26);
    zips.input("letters.txt", letters);
    const Archive large = zips.make("letters.zip", "numbers.txt letters.txt more.txt");
    const Media media = cutUp(large, {{large.dataOf("letters.txt") + 2 * 1024 * 1024 + 100, Gap::zeros, 3}}, 512);
    Search search(media.bytes);
    const auto found = search.find(media.start, inflateStream);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->outcome, ZIPPieces::Outcome::rebuilt);
    EXPECT_EQ(found->pieces, media.pieces);
    EXPECT_EQ(piecesOf(media.bytes, found->pieces), large.bytes);
}

TEST_F(ZIPReassembly, APhotoStoredInTheArchiveAndFoundOnItsOwnIsTakenIntoIt) {
    testing::FixtureTool convert("/usr/bin/convert", "zip-reassembly-photo");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    const Bytes photo = convert.make("-seed 4 -size 240x180 plasma: +noise Random", "photo.jpg");
    ASSERT_GT(photo.size(), 30'000u);
    zips.input("photo.jpg", photo);
    // pad.bin's 37-byte header, its 8116 bytes and photo.jpg's 39-byte header: the photo starts 8 KiB in.
    zips.input("pad.bin", randomBytes(8192 - 37 - 39, 3));
    const Archive archive = zips.make("album.zip", "-n .jpg:.bin pad.bin photo.jpg numbers.txt");
    ASSERT_EQ(archive.dataOf("photo.jpg"), 8192) << "the photo does not start on a sector";
    // Cut inside the photo: the scan finds it on its own, from its first piece (and its reassembly
    // takes its rest from the archive's second piece).
    const Media media = cutUp(archive, {{archive.dataOf("photo.jpg") + 10'000, Gap::noise, 3}}, 4096);

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    engine.setInflater(inflateStream);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    const std::int64_t end = media.pieces.back().offset + media.pieces.back().length;
    std::vector<CarvedFile> inside;
    for (const CarvedFile& f : found)
        if (f.offset >= media.start && f.offset < end) inside.push_back(f);
    ASSERT_EQ(inside.size(), 1u) << inside.back().ext << " at " << inside.back().offset;
    EXPECT_EQ(inside[0].offset, media.start);
    EXPECT_EQ(inside[0].ext, "zip");
    EXPECT_EQ(inside[0].pieces(), media.pieces);
}

}  // namespace
}  // namespace tessora
