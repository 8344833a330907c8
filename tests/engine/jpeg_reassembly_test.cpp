#include "engine/jpeg_reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "carvers/jpeg_entropy.h"
#include "core/cancel_flag.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCluster = 4096;

std::size_t firstScanData(const Bytes& file) {
    for (std::size_t i = 2; i + 3 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA) return i + 2 + ((file[i + 2] << 8) | file[i + 3]);
    return 0;
}

class Media {
public:
    explicit Media(unsigned seed) : random_(seed) {}
    void noise(std::size_t clusters) {
        for (std::size_t i = 0; i < clusters * kCluster; ++i) bytes.push_back(static_cast<std::uint8_t>(random_()));
    }
    void zeros(std::size_t clusters) { bytes.resize(bytes.size() + clusters * kCluster, 0); }
    // Random bytes up to the next cluster boundary.
    void align() {
        while (bytes.size() % kCluster != 0) bytes.push_back(static_cast<std::uint8_t>(random_()));
    }
    std::size_t append(const Bytes& data, std::size_t from, std::size_t to) {
        const std::size_t at = bytes.size();
        bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                     data.begin() + static_cast<std::ptrdiff_t>(to));
        return at;
    }
    Bytes bytes;

private:
    std::mt19937 random_;
};

Bytes piecesOf(const Bytes& media, const CarvedFile& file) {
    Bytes out;
    for (const Extent& piece : file.pieces())
        out.insert(out.end(), media.begin() + piece.offset, media.begin() + piece.offset + piece.length);
    return out;
}

TEST(JPEGReassembly, PhotosInTwoPiecesComeBackWholeAndATruncatedOneStaysCut) {
    L10n::overrideLanguage(false);
    testing::FixtureTool convert("/usr/bin/convert", "jpeg-reassembly-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";

    struct Photo {
        std::string arguments;
        Bytes bytes;
        std::string dimensions;
        std::size_t offset = 0;
    };
    std::vector<Photo> photos;
    for (int i = 0; i < 10; ++i) {
        const int width = 200 + 37 * i;
        const int height = 150 + 23 * i;
        std::string arguments = "-seed " + std::to_string(100 + i) + " -size " + std::to_string(width) + "x" +
                                std::to_string(height) + " plasma: +noise Random";
        if (i % 3 == 1) arguments += " -interlace JPEG";
        if (i % 4 == 2) arguments += " -sampling-factor 1x1";
        photos.push_back({arguments, convert.make(arguments, "photo" + std::to_string(i) + ".jpg"),
                          std::to_string(width) + "\u00D7" + std::to_string(height)});
    }
    const Bytes filler = convert.make("-seed 7 -size 160x120 plasma: +noise Random", "filler.jpg");
    const Bytes cut = convert.make("-seed 8 -size 300x220 plasma: +noise Random", "cut.jpg");

    // Each photo split at a cluster boundary inside its scan data, with random clusters or a whole other
    // photo between its pieces; then a photo whose second piece was overwritten.
    Media media(42);
    media.noise(4);
    std::vector<std::size_t> fillers;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        Photo& photo = photos[i];
        // The last photo as on a volume of 512-byte clusters: split and gap off the 4 KiB grid.
        const bool smallClusters = i + 1 == photos.size();
        const std::size_t split = (firstScanData(photo.bytes) / kCluster + 1 + i % 3) * kCluster +
                                  (smallClusters ? 1536 : 0);
        ASSERT_LT(split + 2048, photo.bytes.size()) << photo.arguments;
        photo.offset = media.append(photo.bytes, 0, split);
        if (smallClusters) {
            media.noise(1);
            media.bytes.resize(media.bytes.size() - kCluster + 1536);
        } else if (i % 2 == 0) {
            media.noise(1 + i);
        } else {
            fillers.push_back(media.append(filler, 0, filler.size()));
            media.align();
            media.noise(1);
        }
        media.append(photo.bytes, split, photo.bytes.size());
        media.align();
    }
    const std::size_t cutSplit = (firstScanData(cut) / kCluster + 2) * kCluster;
    ASSERT_LT(cutSplit, cut.size());
    const std::size_t cutOffset = media.append(cut, 0, cutSplit);
    media.noise(6);

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    const auto at = [&found](std::size_t offset) {
        return std::find_if(found.begin(), found.end(),
                            [offset](const CarvedFile& f) { return f.offset == static_cast<std::int64_t>(offset); });
    };
    for (const Photo& photo : photos) {
        SCOPED_TRACE(photo.arguments);
        const auto file = at(photo.offset);
        ASSERT_NE(file, found.end());
        ASSERT_TRUE(file->extents.has_value());
        EXPECT_EQ(file->extents->size(), 2u);
        EXPECT_EQ(piecesOf(media.bytes, *file), photo.bytes);
        if (&photo == &photos.back()) {
            EXPECT_EQ((*file->extents)[0].length % kCluster, 1536);
        }
        EXPECT_FALSE(file->truncated);
        EXPECT_EQ(file->detail.rfind(photo.dimensions, 0), 0u) << file->detail;
        EXPECT_NE(file->detail.find(reassembledRemark(2)), std::string::npos) << file->detail;
    }
    for (const std::size_t offset : fillers) {
        const auto file = at(offset);
        ASSERT_NE(file, found.end());
        EXPECT_FALSE(file->extents.has_value());
        EXPECT_EQ(file->size, static_cast<std::int64_t>(filler.size()));
    }
    // No continuation of the cut photo exists: nothing may pass foreign bytes off as its rest.
    const auto cutFile = at(cutOffset);
    if (cutFile != found.end()) {
        EXPECT_FALSE(cutFile->extents.has_value());
        EXPECT_EQ(cutFile->detail.find(reassembledRemark(2)), std::string::npos);
    }
    EXPECT_EQ(
        std::count_if(found.begin(), found.end(),
                      [](const CarvedFile& f) { return f.detail.find(reassembledRemark(2)) != std::string::npos; }),
        static_cast<std::ptrdiff_t>(photos.size()));
}

// Where a photo is cut into `pieces` pieces: cluster boundaries spread over its scan data, the last piece
// keeping at least two clusters.
std::vector<std::size_t> cutsOf(const Bytes& photo, std::size_t pieces) {
    const std::size_t first = firstScanData(photo) / kCluster + 1;
    const std::size_t last = photo.size() / kCluster - 2;
    std::vector<std::size_t> cuts;
    for (std::size_t k = 0; k + 1 < pieces; ++k) cuts.push_back((first + (last - first) * k / (pieces - 1)) * kCluster);
    cuts.push_back(photo.size());
    return cuts;
}

std::vector<CarvedFile>::const_iterator fileAt(const std::vector<CarvedFile>& found, std::size_t offset) {
    return std::find_if(found.begin(), found.end(),
                        [offset](const CarvedFile& f) { return f.offset == static_cast<std::int64_t>(offset); });
}

// No byte of the media is given to two files.
void expectNoSharedBytes(const std::vector<CarvedFile>& found) {
    std::vector<Extent> all;
    for (const CarvedFile& file : found)
        for (const Extent& piece : file.pieces()) all.push_back(piece);
    std::sort(all.begin(), all.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_LE(all[i - 1].offset + all[i - 1].length, all[i].offset) << "at " << all[i].offset;
}

TEST(JPEGReassembly, PhotosInUpToSixPiecesComeBackWholeAndOneInMoreIsNotRebuilt) {
    L10n::overrideLanguage(false);
    testing::FixtureTool convert("/usr/bin/convert", "jpeg-reassembly-pieces-test");
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -y -loglevel error", "jpeg-reassembly-pieces-test");
    if (!convert.installed() || !ffmpeg.installed()) GTEST_SKIP() << "ImageMagick or FFmpeg is not installed";
    struct Photo {
        const char* what;
        Bytes bytes;
        std::size_t pieces;
        std::size_t offset = 0;
    };
    std::vector<Photo> photos = {
        {"baseline, 3 pieces", convert.make("-seed 1 -size 640x480 plasma: +noise Gaussian", "p3.jpg"), 3},
        {"progressive, 4 pieces", convert.make("-seed 2 -size 600x450 plasma: +noise Gaussian -interlace JPEG", "p4.jpg"), 4},
        {"restart markers, 4 pieces",
         ffmpeg.make("-f lavfi -i testsrc2=size=800x600,noise=alls=20:allf=t -frames:v 1 -slices 5 -q:v 2", "r4.jpg"), 4},
        {"4:4:4, 5 pieces", convert.make("-seed 3 -size 560x420 plasma: +noise Gaussian -sampling-factor 1x1", "p5.jpg"), 5},
        {"baseline, 6 pieces", convert.make("-seed 4 -size 720x540 plasma: +noise Gaussian", "p6.jpg"), kReassemblyMaxPieces},
        {"baseline, 7 pieces", convert.make("-seed 5 -size 720x540 plasma: +noise Gaussian", "p7.jpg"), kReassemblyMaxPieces + 1},
    };
    const Bytes filler = convert.make("-seed 9 -size 160x120 plasma: +noise Random", "filler.jpg");

    // Between the pieces, in turn: random clusters, zeros (which decode as valid codes of most tables), a
    // whole photo.
    Media media(5);
    media.noise(2);
    std::vector<std::size_t> fillers;
    int between = 0;
    for (Photo& photo : photos) {
        const std::vector<std::size_t> cuts = cutsOf(photo.bytes, photo.pieces);
        std::size_t from = 0;
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            const std::size_t at = media.append(photo.bytes, from, cuts[k]);
            if (k == 0) photo.offset = at;
            from = cuts[k];
            if (k + 1 == cuts.size()) break;
            switch (between++ % 3) {
                case 0: media.noise(1 + k); break;
                case 1: media.zeros(1 + k); break;
                default:
                    fillers.push_back(media.append(filler, 0, filler.size()));
                    media.align();
                    media.noise(1);
            }
        }
        media.align();
    }
    media.noise(2);

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    for (const Photo& photo : photos) {
        SCOPED_TRACE(photo.what);
        const auto file = fileAt(found, photo.offset);
        if (photo.pieces > kReassemblyMaxPieces) {
            // More pieces than a photo is looked for in: the carver's refusal stands.
            if (file != found.end()) {
                EXPECT_FALSE(file->extents.has_value()) << file->detail;
            }
            continue;
        }
        ASSERT_NE(file, found.end());
        ASSERT_TRUE(file->extents.has_value());
        EXPECT_EQ(file->extents->size(), photo.pieces);
        EXPECT_EQ(piecesOf(media.bytes, *file), photo.bytes);
        EXPECT_NE(file->detail.find(reassembledRemark(photo.pieces)), std::string::npos) << file->detail;
    }
    for (const std::size_t offset : fillers) {
        const auto file = fileAt(found, offset);
        ASSERT_NE(file, found.end());
        EXPECT_EQ(piecesOf(media.bytes, *file), filler);
    }
    expectNoSharedBytes(found);
}

// A carve runs from a photo's first piece through the gap into the rest of another photo, to that photo's
// end marker, and claims to be whole. Both photos come back whole, each with its own rest; a third photo
// whose carve did the same but whose rest is gone does not pass as whole.
TEST(JPEGReassembly, ACarveThatRanIntoAnotherPhotosRestTakesNoneOfIt) {
    L10n::overrideLanguage(false);
    testing::FixtureTool convert("/usr/bin/convert", "jpeg-reassembly-carve-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    const Bytes a = convert.make("-seed 21 -size 500x380 plasma: +noise Gaussian", "a.jpg");
    const Bytes b = convert.make("-seed 22 -size 460x340 plasma: +noise Gaussian", "b.jpg");
    const Bytes c = convert.make("-seed 23 -size 480x360 plasma: +noise Gaussian", "c.jpg");
    const Bytes d = convert.make("-seed 24 -size 420x300 plasma: +noise Gaussian", "d.jpg");
    const std::size_t aCut = cutsOf(a, 2)[0];
    const std::size_t bCut = cutsOf(b, 2)[0];
    const std::size_t cCut = cutsOf(c, 2)[0];
    const std::size_t dCut = cutsOf(d, 2)[0];

    Media media(11);
    media.noise(2);
    const std::size_t bAt = media.append(b, 0, bCut);
    media.noise(2);
    const std::size_t aAt = media.append(a, 0, aCut);
    media.append(b, bCut, b.size());  // the carve of A ends at B's end marker
    media.align();
    media.noise(3);
    media.append(a, aCut, a.size());
    media.align();
    media.noise(2);
    const std::size_t cAt = media.append(c, 0, cCut);
    media.append(d, dCut, d.size());  // the carve of C ends at D's, whose first piece is gone
    media.align();
    media.noise(4);

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    for (const auto& [offset, photo] : {std::pair{aAt, &a}, std::pair{bAt, &b}}) {
        SCOPED_TRACE(offset == aAt ? "A" : "B");
        const auto file = fileAt(found, offset);
        ASSERT_NE(file, found.end());
        ASSERT_TRUE(file->extents.has_value());
        EXPECT_EQ(file->extents->size(), 2u);
        EXPECT_EQ(piecesOf(media.bytes, *file), *photo);
    }
    // C keeps what it carved, and says from where its data does not decode: a few bytes after its own.
    const auto spliced = fileAt(found, cAt);
    ASSERT_NE(spliced, found.end());
    EXPECT_FALSE(spliced->extents.has_value());
    const std::size_t remark = spliced->detail.find("the data does not decode from byte ");
    ASSERT_NE(remark, std::string::npos) << spliced->detail;
    const std::int64_t brokenAt = std::stoll(spliced->detail.substr(remark + 35));
    EXPECT_GE(brokenAt + 1, static_cast<std::int64_t>(cCut));
    EXPECT_LT(brokenAt, static_cast<std::int64_t>(cCut + kCluster));
    EXPECT_EQ(spliced->detail.find(reassembledRemark(2)), std::string::npos);
    expectNoSharedBytes(found);
}

// Two photos with the standard Huffman tables, as cameras write them, in pieces that interleave: A1 B1 A2 B2.
// Each decodes through the other's clusters without error; both come back whole all the same.
TEST(JPEGReassembly, TwoPhotosOfTheStandardTablesWhosePiecesInterleaveBothComeBackWhole) {
    L10n::overrideLanguage(false);
    testing::FixtureTool convert("/usr/bin/convert", "jpeg-reassembly-interleaved-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string standard = " -quality 92 -define jpeg:optimize-coding=false";
    const Bytes a = convert.make("-seed 100 -size 600x450 plasma: +noise Random" + standard, "a.jpg");
    const Bytes b = convert.make("-seed 101 -size 640x480 plasma: +noise Random" + standard, "b.jpg");
    const std::size_t aCut = a.size() / 2 / kCluster * kCluster;
    const std::size_t bCut = b.size() / 2 / kCluster * kCluster;
    ASSERT_GT(aCut, firstScanData(a) + kCluster);
    ASSERT_GT(bCut, firstScanData(b) + kCluster);

    Media media(31);
    media.noise(4);
    const std::size_t aAt = media.append(a, 0, aCut);
    const std::size_t bAt = media.append(b, 0, bCut);
    media.noise(2);
    media.append(a, aCut, a.size());
    media.align();
    media.noise(1);
    media.append(b, bCut, b.size());
    media.align();
    media.noise(3);

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    for (const auto& [offset, photo] : {std::pair{aAt, &a}, std::pair{bAt, &b}}) {
        SCOPED_TRACE(offset == aAt ? "A" : "B");
        const auto file = fileAt(found, offset);
        ASSERT_NE(file, found.end());
        ASSERT_TRUE(file->extents.has_value());
        EXPECT_EQ(file->extents->size(), 2u);
        EXPECT_EQ(piecesOf(media.bytes, *file), *photo);
    }
    expectNoSharedBytes(found);
}

// A file taken whole from the media (a directory entry's size over clusters no FAT describes) swallowed the
// first piece of another photo: once the file is rebuilt, what it gave back is scanned, and the photo found
// there is put back together in turn.
TEST(JPEGReassembly, APhotoInPiecesInsideWhatAnotherFileGaveBackIsRebuiltInTurn) {
    L10n::overrideLanguage(false);
    testing::FixtureTool convert("/usr/bin/convert", "jpeg-reassembly-round-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    const Bytes a = convert.make("-seed 31 -size 520x400 plasma: +noise Gaussian", "a.jpg");
    const Bytes b = convert.make("-seed 32 -size 470x350 plasma: +noise Gaussian", "b.jpg");
    const std::size_t aCut = cutsOf(a, 2)[0];
    const std::size_t bCut = cutsOf(b, 2)[0];

    Media media(12);
    media.noise(2);
    const std::size_t aAt = media.append(a, 0, aCut);
    const std::size_t bAt = media.append(b, 0, bCut);
    media.noise(2);
    media.append(a, aCut, a.size());
    const std::size_t aEnd = media.bytes.size();
    media.align();
    media.noise(3);
    media.append(b, bCut, b.size());
    media.align();
    media.noise(2);

    const auto reader = testing::readerOver(media.bytes);
    RecoveryEngine engine(reader, nullptr);
    const CancelFlag cancel;
    OwnedRanges owned;
    const std::vector<VolumeHint> volumes;
    const ReassemblyContext context{*reader, volumes, owned, cancel,
                                    [&](std::int64_t from, std::int64_t to, std::vector<CarvedFile>& found) {
                                        engine.rescan(from, to, found, cancel);
                                    }};
    std::vector<CarvedFile> files{fileOfKind(static_cast<std::int64_t>(aAt), static_cast<std::int64_t>(aEnd - aAt),
                                             "jpg", "")};
    EXPECT_EQ(reassembleByContent(context, files, {}), 2);
    for (const auto& [offset, photo] : {std::pair{aAt, &a}, std::pair{bAt, &b}}) {
        SCOPED_TRACE(offset == aAt ? "A" : "B");
        const auto file = fileAt(files, offset);
        ASSERT_NE(file, files.end());
        ASSERT_TRUE(file->extents.has_value());
        EXPECT_EQ(file->extents->size(), 2u);
        EXPECT_EQ(piecesOf(media.bytes, *file), *photo);
    }
    expectNoSharedBytes(files);
}

// Two photos of the same encoder and settings share their Huffman tables: the rest of one decodes after
// the other's first piece. The one that lies first in the gap is not taken for the other's rest.
TEST(JPEGReassembly, TheRestOfAPhotoOfTheSameEncoderInTheGapIsNotTaken) {
    L10n::overrideLanguage(false);
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -y -loglevel error", "jpeg-reassembly-seam-test");
    if (!ffmpeg.installed()) GTEST_SKIP() << "FFmpeg is not installed";
    const std::string settings = " -frames:v 1 -pix_fmt yuvj420p -q:v 3 -huffman default";
    const Bytes a = ffmpeg.make("-f lavfi -i testsrc2=size=960x720,noise=alls=12:allf=t" + settings, "a.jpg");
    const Bytes b = ffmpeg.make("-f lavfi -i mandelbrot=size=960x720,noise=alls=12:allf=t" + settings, "b.jpg");
    const std::size_t aCut = cutsOf(a, 2)[0];
    const std::size_t bCut = cutsOf(b, 2)[0];
    // B's rest decodes after A's first piece for as long as it lasts.
    {
        auto checkpoint = Carvers::JPEGEntropyCheckpoint::before(a, aCut);
        ASSERT_TRUE(checkpoint.has_value());
        const auto verdict = checkpoint->resume(std::span(b).subspan(bCut, kCluster));
        ASSERT_EQ(verdict.kind, Carvers::JPEGEntropyVerdict::Kind::truncated);
    }

    Media media(13);
    media.noise(2);
    const std::size_t aAt = media.append(a, 0, aCut);
    const std::size_t bAt = media.append(b, 0, bCut);
    media.noise(2);
    media.append(b, bCut, b.size());
    media.align();
    media.append(a, aCut, a.size());
    media.align();
    media.noise(2);

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    for (const auto& [offset, photo] : {std::pair{aAt, &a}, std::pair{bAt, &b}}) {
        SCOPED_TRACE(offset == aAt ? "A" : "B");
        const auto file = fileAt(found, offset);
        ASSERT_NE(file, found.end());
        ASSERT_TRUE(file->extents.has_value());
        EXPECT_EQ(file->extents->size(), 2u);
        EXPECT_EQ(piecesOf(media.bytes, *file), *photo);
    }
    expectNoSharedBytes(found);
}

// A photo of the same scene and encoder whose head is lost, its rest lying first in the gap: that rest
// decodes after the first piece to the image's end, with the right number of MCUs. Only the DC values of
// the rows at the seam tell it from the photo's own rest, which lies after it.
TEST(JPEGReassembly, AForeignRestThatDecodesToTheEndIsToldByTheRowsAtTheSeam) {
    L10n::overrideLanguage(false);
    testing::FixtureTool ffmpeg("/usr/bin/ffmpeg -nostdin -y -loglevel error", "jpeg-reassembly-rows-test");
    if (!ffmpeg.installed()) GTEST_SKIP() << "FFmpeg is not installed";
    const std::string settings = " -frames:v 1 -pix_fmt yuvj420p -q:v 3 -huffman default";
    const Bytes a = ffmpeg.make("-f lavfi -i testsrc2=size=960x720,noise=alls=12:allf=t" + settings, "a.jpg");
    const Bytes b = ffmpeg.make("-f lavfi -i testsrc2=size=960x720,noise=alls=13:allf=t" + settings, "b.jpg");
    // A cut of A and a cluster of B from which B's bytes end A as a whole image would.
    std::size_t aCut = 0;
    std::size_t bFrom = 0;
    for (std::size_t cut = (firstScanData(a) / kCluster + 3) * kCluster; cut + kCluster < a.size() && !aCut;
         cut += kCluster) {
        const auto checkpoint = Carvers::JPEGEntropyCheckpoint::before(a, cut);
        ASSERT_TRUE(checkpoint.has_value());
        for (std::size_t from = kCluster; from + 2 * kCluster < b.size(); from += kCluster) {
            const auto verdict = checkpoint->resume(std::span(b).subspan(from));
            if (verdict.kind != Carvers::JPEGEntropyVerdict::Kind::complete) continue;
            aCut = cut;
            bFrom = from;
            break;
        }
    }
    ASSERT_NE(aCut, 0u) << "no rest of B decodes to the end of A: the case cannot be built with this FFmpeg";

    Media media(17);
    media.noise(2);
    const std::size_t aAt = media.append(a, 0, aCut);
    media.noise(1);
    const std::size_t orphan = media.append(b, bFrom, b.size());
    media.align();
    media.noise(1);
    media.append(a, aCut, a.size());
    media.align();
    media.noise(2);

    RecoveryEngine engine(testing::readerOver(media.bytes), nullptr);
    const std::vector<CarvedFile> found = engine.scan(nullptr, CancelFlag());
    const auto file = fileAt(found, aAt);
    ASSERT_NE(file, found.end());
    ASSERT_TRUE(file->extents.has_value());
    ASSERT_EQ(file->extents->size(), 2u);
    EXPECT_GT((*file->extents)[1].offset, static_cast<std::int64_t>(orphan));
    EXPECT_EQ(piecesOf(media.bytes, *file), a);
}

// The pass called directly on a photo in two pieces and the carve of its first one: it rebuilds the photo,
// and when cancelled first it changes nothing.
// Bad sectors the reader has not met yet, one in a cluster between a photo's pieces, one inside another
// photo: the walks that read them beside the others are made again in turn, as one after another they
// would have been, each sector is counted once, and the photo the media cannot give whole is not searched.
TEST(JPEGReassembly, ABadSectorWhereTheSearchGoesLeavesTheOutcomeAsItWas) {
    L10n::overrideLanguage(false);
    testing::FixtureTool convert("/usr/bin/convert", "jpeg-reassembly-bad-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    const Bytes photo = convert.make("-seed 41 -size 400x300 plasma: +noise Gaussian", "photo.jpg");
    const Bytes damaged = convert.make("-seed 42 -size 300x200 plasma: +noise Gaussian", "damaged.jpg");
    const Bytes other = convert.make("-seed 43 -size 320x240 plasma: +noise Gaussian", "other.jpg");
    const std::size_t cut = cutsOf(photo, 2)[0];
    const std::size_t otherCut = cutsOf(other, 2)[0];
    Media media(23);
    const std::size_t at = media.append(photo, 0, cut);
    media.noise(1);
    const auto bad = static_cast<std::int64_t>(media.bytes.size()) + 1024;
    media.noise(2);
    media.append(photo, cut, photo.size());
    media.align();
    media.noise(2);
    // Bytes the media cannot give inside the second photo's scan data.
    const std::size_t damagedAt = media.append(damaged, 0, damaged.size());
    const auto badInside = static_cast<std::int64_t>(damagedAt + damaged.size() / 2) / 512 * 512;
    media.align();
    media.noise(1);
    // A third one in two pieces, beyond both.
    const std::size_t otherAt = media.append(other, 0, otherCut);
    media.noise(2);
    media.append(other, otherCut, other.size());
    media.align();
    media.noise(2);

    const auto reader = testing::failingReaderOver(media.bytes, {{bad, bad + 1}, {badInside, badInside + 1}});
    const std::vector<VolumeHint> volumes;
    CancelFlag cancel;
    OwnedRanges owned;
    const ReassemblyContext context{*reader, volumes, owned, cancel};
    std::vector<CarvedFile> files;
    const std::vector<std::int64_t> starts = {static_cast<std::int64_t>(at), static_cast<std::int64_t>(damagedAt),
                                              static_cast<std::int64_t>(otherAt)};
    EXPECT_EQ(reassembleJPEGs(context, files, starts), 2);
    ASSERT_EQ(files.size(), 2u);
    std::sort(files.begin(), files.end(), [](const CarvedFile& a, const CarvedFile& b) { return a.offset < b.offset; });
    EXPECT_EQ(files[0].offset, static_cast<std::int64_t>(at));
    EXPECT_EQ(piecesOf(media.bytes, files[0]), photo);
    EXPECT_EQ(files[1].offset, static_cast<std::int64_t>(otherAt));
    EXPECT_EQ(piecesOf(media.bytes, files[1]), other);
    EXPECT_EQ(reader->unreadableBytes(), 1024);
}

TEST(JPEGReassembly, TheSearchStopsWhenCancelled) {
    L10n::overrideLanguage(false);
    testing::FixtureTool convert("/usr/bin/convert", "jpeg-reassembly-cancel-test");
    if (!convert.installed()) GTEST_SKIP() << "ImageMagick is not installed";
    const Bytes photo = convert.make("-seed 31 -size 400x300 plasma: +noise Gaussian", "photo.jpg");
    const std::size_t cut = cutsOf(photo, 2)[0];
    Media media(19);
    const std::size_t at = media.append(photo, 0, cut);
    media.noise(3);
    media.append(photo, cut, photo.size());
    media.align();
    media.noise(1);
    const auto reader = testing::readerOver(media.bytes);
    const std::vector<VolumeHint> volumes;
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "running");
        CancelFlag cancel;
        if (cancelled) cancel.cancel();
        OwnedRanges owned;
        const ReassemblyContext context{*reader, volumes, owned, cancel};
        std::vector<CarvedFile> files;
        EXPECT_EQ(reassembleJPEGs(context, files, {static_cast<std::int64_t>(at)}), cancelled ? 0 : 1);
        if (cancelled) {
            EXPECT_TRUE(files.empty());
            EXPECT_FALSE(owned.overlaps(0, reader->size()));
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(piecesOf(media.bytes, files[0]), photo);
        for (const Extent& piece : files[0].pieces()) EXPECT_TRUE(owned.holds(piece.offset));
    }
}

}  // namespace
}  // namespace tessora
