#include "previews/preview_maker.h"

#include <gtest/gtest.h>

#include <QColor>

#include <chrono>
#include <cstdlib>

#include "support/fat_card.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::runShell;
using testing::shellQuoted;

/// Where the found file starts on the test media: not at 0, so offsets matter.
constexpr std::int64_t kFileOffset = 8192;

/// A media holding `content` at kFileOffset, with other bytes around it.
std::shared_ptr<BlockReader> mediaWith(const std::vector<std::uint8_t>& content) {
    std::vector<std::uint8_t> media(kFileOffset, 0x5A);
    testing::place(media, kFileOffset, content);
    media.resize(media.size() + 4096, 0xA5);
    return testing::readerOver(media);
}

CarvedFile foundFile(std::int64_t size, const std::string& ext) {
    CarvedFile file;
    file.offset = kFileOffset;
    file.size = size;
    file.ext = ext;
    return file;
}

std::optional<QImage> previewOf(const std::vector<std::uint8_t>& content, const std::string& ext) {
    return PreviewMaker::make(foundFile(static_cast<std::int64_t>(content.size()), ext), mediaWith(content));
}

/// Whether the pixel at (x, y) is within `tolerance` of `want` in every channel.
::testing::AssertionResult pixelIs(const QImage& image, int x, int y, QColor want, int tolerance = 40) {
    const QColor got = image.pixelColor(x, y);
    if (std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
        std::abs(got.blue() - want.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << got.name().toStdString()
                                         << ", want " << want.name().toStdString();
}

class PreviewMakerTest : public ::testing::Test {
protected:
    /// Runs `command` in the test's folder; fails the test when it fails.
    bool make(const std::string& command) {
        const auto result = runShell("cd " + shellQuoted(dir_.path().string()) + " && " + command + " 2>&1");
        EXPECT_TRUE(result.has_value()) << command;
        return result.has_value();
    }
    std::vector<std::uint8_t> bytesOf(const std::string& name) { return testing::readFile(dir_ / name); }

    testing::TempDir dir_{"tessora-previews"};
};

constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kExiftool = "/usr/bin/exiftool";
constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";

// The 400-pixel rule: a red photo with a green 160-pixel EXIF thumbnail is decoded in full; with a
// blue 480-pixel one the thumbnail is used as it is.
TEST_F(PreviewMakerTest, EmbeddedThumbnailUsedFrom400Pixels) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled(kExiftool))
        GTEST_SKIP() << "ImageMagick or exiftool is not installed";
    struct Case {
        const char* thumbnail;
        QSize wantSize;
        QColor wantColour;
    };
    const Case cases[] = {
        {"-size 160x120 xc:lime", QSize(720, 540), Qt::red},
        {"-size 480x360 xc:blue", QSize(480, 360), Qt::blue},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(make(std::string(kConvert) + " -size 1600x1200 xc:red photo.jpg && " + kConvert + " " +
                         c.thumbnail + " thumb.jpg && " + kExiftool +
                         " -q -overwrite_original '-ThumbnailImage<=thumb.jpg' photo.jpg"));
        const auto image = previewOf(bytesOf("photo.jpg"), "jpg");
        ASSERT_TRUE(image) << c.thumbnail;
        EXPECT_EQ(image->size(), c.wantSize) << c.thumbnail;
        EXPECT_TRUE(pixelIs(*image, image->width() / 2, image->height() / 2, c.wantColour)) << c.thumbnail;
    }
}

// Orientation 6 (turn 90° clockwise to view): an 800 × 400 photo, red left and blue right, shows as
// 360 × 720 with red on top.
TEST_F(PreviewMakerTest, ExifOrientationTurnsThePhoto) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled(kExiftool))
        GTEST_SKIP() << "ImageMagick or exiftool is not installed";
    ASSERT_TRUE(make(std::string(kConvert) + " -size 400x400 xc:red -size 400x400 xc:blue +append photo.jpg && " +
                     kExiftool + " -q -overwrite_original -n -Orientation=6 photo.jpg"));
    const auto image = previewOf(bytesOf("photo.jpg"), "JPG");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(360, 720));
    EXPECT_TRUE(pixelIs(*image, 180, 100, Qt::red));
    EXPECT_TRUE(pixelIs(*image, 180, 620, Qt::blue));
}

// A photo in two pieces with other bytes between them on the media decodes as the joined file.
TEST_F(PreviewMakerTest, FragmentedPhotoIsReadThroughItsPieces) {
    if (!testing::toolInstalled(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    ASSERT_TRUE(
        make(std::string(kConvert) + " -size 300x100 xc:red -size 300x100 xc:blue -append -quality 95 photo.jpg"));
    const auto content = bytesOf("photo.jpg");
    ASSERT_GT(content.size(), 1024u);
    const std::int64_t split = static_cast<std::int64_t>(content.size()) / 2;
    constexpr std::int64_t kFirst = 65536, kSecond = 4096;  // second piece before the first on the media
    testing::MemoryFile media(256 * 1024);
    std::vector<std::uint8_t> filler(256 * 1024, 0x00);
    media.write(0, filler);
    media.write(kFirst, std::span(content).first(static_cast<std::size_t>(split)));
    media.write(kSecond, std::span(content).subspan(static_cast<std::size_t>(split)));
    CarvedFile file = foundFile(static_cast<std::int64_t>(content.size()), "jpg");
    file.offset = kFirst;
    file.extents = std::vector<Extent>{{kFirst, split}, {kSecond, static_cast<std::int64_t>(content.size()) - split}};
    const auto image = PreviewMaker::make(file, media.reader());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(300, 200));
    EXPECT_TRUE(pixelIs(*image, 150, 20, Qt::red));
    EXPECT_TRUE(pixelIs(*image, 150, 180, Qt::blue));
}

// A file whose end was never found (size 0) is previewed from the bytes after its offset.
TEST_F(PreviewMakerTest, OpenEndedFileIsReadFromItsOffset) {
    if (!testing::toolInstalled(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    ASSERT_TRUE(make(std::string(kConvert) + " -size 64x32 xc:lime photo.png"));
    const auto image = PreviewMaker::make(foundFile(0, "png"), mediaWith(bytesOf("photo.png")));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(64, 32));
    EXPECT_TRUE(pixelIs(*image, 10, 10, Qt::green, 10));
}

TEST_F(PreviewMakerTest, HEICPhoto) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled("/usr/bin/heif-enc"))
        GTEST_SKIP() << "ImageMagick or heif-enc is not installed";
    ASSERT_TRUE(make(
        std::string(kConvert) +
        " -size 640x480 xc:red -size 640x480 xc:blue +append +repage PNG24:photo.png && heif-enc -q 90 -o photo.heic "
        "photo.png"));
    const auto image = previewOf(bytesOf("photo.heic"), "heic");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(720, 270));
    EXPECT_TRUE(pixelIs(*image, 100, 135, Qt::red));
    EXPECT_TRUE(pixelIs(*image, 620, 135, Qt::blue));
}

// Videos: red, turning blue from 0.9 s to 1.6 s, so only a frame near one second is blue.
TEST_F(PreviewMakerTest, VideoFrameNearOneSecond) {
    if (!testing::toolInstalled(kFFmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* source;
        const char* encoder;
        QSize wantSize;
    };
    const Case cases[] = {
        {"h264.mp4", "320x240", "-c:v libx264 -pix_fmt yuv420p", QSize(320, 240)},
        {"hevc.mp4", "320x240", "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p -tag:v hvc1",
         QSize(320, 240)},
        {"wide.mov", "1280x720", "-c:v libx264 -pix_fmt yuv420p", QSize(720, 405)},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(make(std::string(kFFmpeg) +
                         " -nostdin -loglevel error -f lavfi -i color=c=red:r=25:d=3:s=" + c.source +
                         " -vf "
                         "\"drawbox=enable='between(t,0.9,1.6)':color=blue:t=fill\" " +
                         c.encoder + " -g 50 " + c.name));
        const auto content = bytesOf(c.name);
        const auto started = std::chrono::steady_clock::now();
        const auto image = previewOf(content, std::string(c.name).substr(std::string(c.name).size() - 3));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->size(), c.wantSize) << c.name;
        EXPECT_TRUE(pixelIs(*image, image->width() / 2, image->height() / 2, Qt::blue)) << c.name;
    }
}

TEST_F(PreviewMakerTest, MotionJPEGAVIShowsItsFirstFrame) {
    if (!testing::toolInstalled(kFFmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(make(std::string(kFFmpeg) +
                     " -nostdin -loglevel error -f lavfi -i color=c=blue:s=320x240:r=10:d=1 -vf "
                     "\"drawbox=enable='gte(t,0.5)':color=red:t=fill\" -c:v mjpeg -q:v 3 clip.avi"));
    const auto image = previewOf(bytesOf("clip.avi"), "avi");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(320, 240));
    EXPECT_TRUE(pixelIs(*image, 160, 120, Qt::blue));
}

TEST_F(PreviewMakerTest, PDFFirstPageInto720Box) {
    if (!testing::toolInstalled("/usr/bin/gs")) GTEST_SKIP() << "Ghostscript is not installed";
    ASSERT_TRUE(
        make("printf '<< /PageSize [400 200] >> setpagedevice 0 0 1 setrgbcolor 0 0 400 200 rectfill "
             "showpage\\n' > page.ps && gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite "
             "-sOutputFile=page.pdf page.ps"));
    const auto content = bytesOf("page.pdf");
    const auto image = previewOf(content, "pdf");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(720, 360));
    EXPECT_TRUE(pixelIs(*image, 360, 180, Qt::blue, 10));

    // Locked with a user password: no page may be rendered.
    if (!testing::toolInstalled("/usr/bin/qpdf")) GTEST_SKIP() << "qpdf is not installed";
    ASSERT_TRUE(make("qpdf --encrypt secret owner 256 -- page.pdf locked.pdf"));
    EXPECT_FALSE(previewOf(bytesOf("locked.pdf"), "pdf"));
}

// Broken, cut or foreign bytes give no preview, and the categories without previews give none
// whatever the bytes.
TEST_F(PreviewMakerTest, NoPreviewForBytesThatDoNotDecode) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled(kFFmpeg) ||
        !testing::toolInstalled("/usr/bin/heif-enc"))
        GTEST_SKIP() << "ImageMagick, ffmpeg or heif-enc is not installed";
    ASSERT_TRUE(make(std::string(kConvert) + " -size 200x100 xc:red photo.jpg && " + kConvert +
                     " -size 200x100 xc:red photo.png && heif-enc -o photo.heic photo.png && " + kFFmpeg +
                     " -nostdin -loglevel error -f lavfi -i color=c=red:s=160x120:d=2 -c:v libx264 clip.mp4 && " +
                     kFFmpeg + " -nostdin -loglevel error -f lavfi -i sine=d=1 -c:a pcm_s16le tone.wav"));
    const auto jpeg = bytesOf("photo.jpg"), png = bytesOf("photo.png"), heic = bytesOf("photo.heic"),
               mp4 = bytesOf("clip.mp4"), wav = bytesOf("tone.wav");
    auto head = [](const std::vector<std::uint8_t>& bytes, std::size_t n) {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
    };
    std::vector<std::uint8_t> noise(20000);
    std::uint32_t state = 12345;
    for (auto& byte : noise) byte = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    const std::string pdfText = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";
    const std::vector<std::uint8_t> pdf(pdfText.begin(), pdfText.end());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* ext;
    };
    const Case cases[] = {
        {"random bytes as a photo", noise, "jpg"},
        {"random bytes as a RAW photo", noise, "nef"},
        {"random bytes as a video", noise, "mp4"},
        {"random bytes as a PDF", noise, "pdf"},
        {"JPEG cut inside its header", head(jpeg, 150), "jpg"},
        {"PNG signature and header only", head(png, 40), "png"},
        {"HEIC cut in half", head(heic, heic.size() / 2), "heic"},
        {"MP4 without its index", head(mp4, 2048), "mp4"},
        {"WAVE file as an AVI", wav, "avi"},
        {"PDF without pages", pdf, "pdf"},
        {"a photo with an audio extension", jpeg, "mp3"},
        {"a photo with a document extension", jpeg, "docx"},
    };
    for (const Case& c : cases) EXPECT_FALSE(previewOf(c.bytes, c.ext)) << c.what;
}

}  // namespace
}  // namespace tessora
