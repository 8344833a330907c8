#include "engine/jpeg_reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/cancel_flag.h"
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

}  // namespace
}  // namespace tessora
