#include "previews/preview_maker.h"

#include <gtest/gtest.h>

#include <QColor>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "preview_fixtures.h"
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
    // The bytes before and after the content differ from each other and are not zero. The media
    // also goes on for 4096 bytes behind the content, so the end of the media does not give away
    // the end of the file.
    std::vector<std::uint8_t> media(kFileOffset, 0x5A);
    testing::place(media, kFileOffset, content);
    media.resize(media.size() + 4096, 0xA5);
    return testing::readerOver(media);
}

// Leaves extents unset, so the file is one contiguous run from kFileOffset; a test with a
// fragmented file sets offset and extents afterwards. Size 0 makes it open-ended.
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
    // Alpha is not compared. The default tolerance of 40 leaves room for lossy coding and colour
    // conversion, while the tests on PNG and PDF pass 10. The result carries a message, so a
    // failed EXPECT_TRUE shows the position and both colours.
    const QColor got = image.pixelColor(x, y);
    if (std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
        std::abs(got.blue() - want.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << got.name().toStdString()
                                         << ", want " << want.name().toStdString();
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and names
// such as photo.jpg can be used again in the next test.
class PreviewMakerTest : public ::testing::Test {
protected:
    /// Runs `command` in the test's folder; fails the test when it fails.
    bool make(const std::string& command) {
        // Uses EXPECT_TRUE because the ASSERT macros return without a value and cannot stand in a
        // function that returns bool. Callers wrap the call in ASSERT_TRUE instead, as the steps
        // after it need the files the command makes.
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
    // The small thumbnail is passed over, and 1600 × 1200 scaled by 0.45 gives 720 × 540 in the
    // photo's red. The large one comes back at its own 480 × 360: it is not enlarged to 720.
    const Case cases[] = {
        {"-size 160x120 xc:lime", QSize(720, 540), Qt::red},
        {"-size 480x360 xc:blue", QSize(480, 360), Qt::blue},
    };
    for (const Case& c : cases) {
        // The photo is made anew for each case, so the thumbnail of the case before is gone. In
        // exiftool, <= fills a tag from a file's content; the single quotes keep the shell from
        // taking < as a redirection.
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
    // With -n exiftool takes 6 as the stored number and not as a description in words. +append
    // joins the two squares side by side, red first.
    ASSERT_TRUE(make(std::string(kConvert) + " -size 400x400 xc:red -size 400x400 xc:blue +append photo.jpg && " +
                     kExiftool + " -q -overwrite_original -n -Orientation=6 photo.jpg"));
    // The extension is in capitals on purpose: its case must not matter.
    const auto image = previewOf(bytesOf("photo.jpg"), "JPG");
    ASSERT_TRUE(image);
    // Scaled to a longest side of 720 the stored photo is 720 × 360, and the quarter turn swaps
    // the sides. The stored left edge becomes the top. Both pixels tested are 260 rows away from
    // the colour change at row 360, where JPEG blurs the colours.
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
    // With an odd length the second piece is one byte longer, which is why its extent is computed
    // as the rest and not as another half.
    const std::int64_t split = static_cast<std::int64_t>(content.size()) / 2;
    // The pieces must not overlap: the second has 65536 - 4096 = 61440 bytes of room before it
    // would reach the first, far more than half of such a plain photo takes.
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
    // The photo is smaller than the 720 box and keeps its own size.
    EXPECT_EQ(image->size(), QSize(300, 200));
    EXPECT_TRUE(pixelIs(*image, 150, 20, Qt::red));
    EXPECT_TRUE(pixelIs(*image, 150, 180, Qt::blue));
}

// Previews read beside a scan: while one thread walks the media through the reader's window, another
// makes previews from the same reader, and both see the right bytes.
TEST_F(PreviewMakerTest, PreviewsRunBesideAScanOnTheSameReader) {
    if (!testing::toolInstalled(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    ASSERT_TRUE(make(std::string(kConvert) + " -size 300x100 xc:red -size 300x100 xc:blue -append photo.jpg"));
    const auto content = bytesOf("photo.jpg");
    std::vector<std::uint8_t> media(16 * MiB, 0x00);
    // Marks the first byte of each 4096-byte block with the block's number modulo 256, so a view
    // of a neighbouring block shows. The photo is placed afterwards and overwrites the marks it
    // covers; the scan below starts at 1 MiB, behind it.
    for (std::size_t i = 0; i < media.size(); i += 4096) media[i] = static_cast<std::uint8_t>(i / 4096);
    testing::place(media, kFileOffset, content);
    const auto reader = testing::readerOver(media);
    const CarvedFile file = foundFile(static_cast<std::int64_t>(content.size()), "jpg");

    std::atomic<bool> done = false;
    // The thread uses the locals of this test by reference, so it has to be joined before the test
    // returns. There is no ASSERT between its start and the join, as leaving early would destroy a
    // running thread and end the program.
    std::thread previews([&] {
        for (int run = 0; run < 5; ++run) {
            const auto image = PreviewMaker::make(file, reader);
            EXPECT_TRUE(image && image->size() == QSize(300, 200) && pixelIs(*image, 150, 20, Qt::red) &&
                        pixelIs(*image, 150, 180, Qt::blue));
        }
        done = true;
    });
    std::int64_t wrong = 0;
    while (!done) {
        // One pass looks at 15 MiB / 4096 = 3840 blocks, and done is checked only between passes.
        // Mismatches are counted and reported once, as a check in the loop could print thousands
        // of failures.
        for (std::int64_t offset = 1 * MiB; offset < reader->size(); offset += 4096) {
            const auto view = reader->view(offset, 512);
            if (view.empty() || view[0] != media[offset]) ++wrong;
        }
    }
    previews.join();
    EXPECT_EQ(wrong, 0);
    // Reads by either thread that failed would be counted here, even where the picture still came
    // out right.
    EXPECT_EQ(reader->unreadableBytes(), 0);
}

// A file whose end was never found (size 0) is previewed from the bytes after its offset.
TEST_F(PreviewMakerTest, OpenEndedFileIsReadFromItsOffset) {
    if (!testing::toolInstalled(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    // ImageMagick's lime is pure green, 0, 255, 0, which Qt calls green; ImageMagick's own green
    // is darker and would miss the tolerance of 10.
    ASSERT_TRUE(make(std::string(kConvert) + " -size 64x32 xc:lime photo.png"));
    // With size 0 the bytes read go on to the end of the media, so the decoder also gets the 4096
    // filler bytes behind the PNG and must not be put off by them.
    const auto image = PreviewMaker::make(foundFile(0, "png"), mediaWith(bytesOf("photo.png")));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(64, 32));
    EXPECT_TRUE(pixelIs(*image, 10, 10, Qt::green, 10));
}

TEST_F(PreviewMakerTest, HEICPhoto) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled("/usr/bin/heif-enc"))
        GTEST_SKIP() << "ImageMagick or heif-enc is not installed";
    // PNG24 forces full colour, where ImageMagick could otherwise store two colours as a palette.
    // +repage drops the canvas offsets left over from the joining.
    ASSERT_TRUE(make(
        std::string(kConvert) +
        " -size 640x480 xc:red -size 640x480 xc:blue +append +repage PNG24:photo.png && heif-enc -q 90 -o photo.heic "
        "photo.png"));
    const auto image = previewOf(bytesOf("photo.heic"), "heic");
    ASSERT_TRUE(image);
    // The joined picture is 1280 × 480, and 720 / 1280 = 0.5625 brings the height to 270. The
    // colours meet at column 360.
    EXPECT_EQ(image->size(), QSize(720, 270));
    EXPECT_TRUE(pixelIs(*image, 100, 135, Qt::red));
    EXPECT_TRUE(pixelIs(*image, 620, 135, Qt::blue));
}

// Videos of every container the carvers and the file systems name, each read by its own demuxer: red,
// turning blue from 0.9 s to 1.6 s, so only a frame near one second is blue. A clip of a single key
// frame, where the seek to one second lands past every frame that decodes, shows its first frame.
TEST_F(PreviewMakerTest, VideoFrameNearOneSecond) {
    if (!testing::toolInstalled(kFFmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* source;
        const char* encoder;
        QSize wantSize;
        QColor wantColour;
    };
    const Case cases[] = {
        {"h264.mp4", "320x240", "-c:v libx264 -g 50", QSize(320, 240), Qt::blue},
        {"hevc.mp4", "320x240", "-c:v libx265 -x265-params log-level=none -tag:v hvc1 -g 50", QSize(320, 240),
         Qt::blue},
        {"wide.mov", "1280x720", "-c:v libx264 -g 50", QSize(720, 405), Qt::blue},
        {"clip.m4v", "320x240", "-c:v libx264 -g 10 -f mp4", QSize(320, 240), Qt::blue},
        {"clip.3gp", "176x144", "-c:v mpeg4 -g 10", QSize(176, 144), Qt::blue},
        {"clip.mkv", "320x240", "-c:v libx264 -g 10", QSize(320, 240), Qt::blue},
        {"clip.webm", "320x240", "-c:v libvpx -b:v 500k -g 10", QSize(320, 240), Qt::blue},
        {"clip.mts", "320x240", "-c:v libx264 -g 10 -f mpegts", QSize(320, 240), Qt::blue},
        {"clip.ts", "320x240", "-c:v libx264 -g 10 -f mpegts", QSize(320, 240), Qt::blue},
        {"camcorder.mts", "320x240", "-c:v libx264 -g 10 -f mpegts -mpegts_m2ts_mode 1", QSize(320, 240), Qt::blue},
        {"clip.mpg", "320x240", "-c:v mpeg2video -g 10 -f mpeg", QSize(320, 240), Qt::blue},
        {"mpeg1.mpg", "320x240", "-c:v mpeg1video -g 10 -f mpeg", QSize(320, 240), Qt::blue},
        {"dvd.vob", "320x240", "-c:v mpeg2video -g 10 -f vob", QSize(320, 240), Qt::blue},
        {"clip.wmv", "320x240", "-c:v wmv2 -g 10", QSize(320, 240), Qt::blue},
        {"mpeg4.avi", "320x240", "-c:v mpeg4 -g 10", QSize(320, 240), Qt::blue},  // no motion JPEG
        {"one-key-frame.mts", "320x240", "-c:v libx264 -x264-params keyint=1000:scenecut=0:log-level=none -f mpegts",
         QSize(320, 240), Qt::red},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(make(std::string(kFFmpeg) +
                         " -nostdin -loglevel error -f lavfi -i color=c=red:r=25:d=3:s=" + c.source +
                         " -vf \"drawbox=enable='between(t,0.9,1.6)':color=blue:t=fill\" -pix_fmt yuv420p " +
                         c.encoder + " " + c.name));
        const std::string name = c.name;
        const auto image = previewOf(bytesOf(name), name.substr(name.rfind('.') + 1));
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->size(), c.wantSize) << c.name;
        EXPECT_TRUE(pixelIs(*image, image->width() / 2, image->height() / 2, c.wantColour)) << c.name;
    }
}

// A frame not ready within the time allowed gives none, and the decoder stops reading.
TEST_F(PreviewMakerTest, VideoFrameGivesUpAtItsDeadline) {
    if (!testing::toolInstalled(kFFmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_TRUE(make(std::string(kFFmpeg) +
                     " -nostdin -loglevel error -f lavfi -i color=c=red:s=160x120:d=2 -c:v libx264 clip.mp4"));
    const auto content = bytesOf("clip.mp4");
    const FileBytes bytes =
        FileBytes::of(foundFile(static_cast<std::int64_t>(content.size()), "mp4"), mediaWith(content));
    // Shows that the clip can be decoded, so the failure in the next check comes from the time
    // limit alone.
    EXPECT_TRUE(PreviewMaker::videoFrame(bytes));
    // The last argument is the time allowed, here none; kMaxPixels is passed only to reach it.
    EXPECT_FALSE(PreviewMaker::videoFrame(bytes, PreviewMaker::kMaxPixels, 0));
}

TEST_F(PreviewMakerTest, MotionJPEGAVIShowsItsFirstFrame) {
    if (!testing::toolInstalled(kFFmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    // The picture is blue until 0.5 s and red from then on, so blue means the first frame. A frame
    // near one second, as the other videos use, would be red.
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
    // A PostScript page of 400 × 200 points filled with blue, which Ghostscript turns into a PDF
    // with a single page.
    ASSERT_TRUE(
        make("printf '<< /PageSize [400 200] >> setpagedevice 0 0 1 setrgbcolor 0 0 400 200 rectfill "
             "showpage\\n' > page.ps && gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite "
             "-sOutputFile=page.pdf page.ps"));
    const auto content = bytesOf("page.pdf");
    const auto image = previewOf(content, "pdf");
    ASSERT_TRUE(image);
    // Unlike a photo, a page is enlarged to fill the box: 400 × 200 times 1.8 is 720 × 360.
    EXPECT_EQ(image->size(), QSize(720, 360));
    EXPECT_TRUE(pixelIs(*image, 360, 180, Qt::blue, 10));

    // Locked with a user password: no page may be rendered.
    if (!testing::toolInstalled("/usr/bin/qpdf")) GTEST_SKIP() << "qpdf is not installed";
    // Encrypts the page that has just been rendered, so a missing preview can only come from the
    // password. The checks above have run by now, and a failure among them counts even if qpdf is
    // missing and the rest is skipped.
    ASSERT_TRUE(make("qpdf --encrypt secret owner 256 -- page.pdf locked.pdf"));
    EXPECT_FALSE(previewOf(bytesOf("locked.pdf"), "pdf"));
}

// Camera RAW through LibRaw: a DNG's JPEG preview of 400 pixels or more is used, turned by the
// file's orientation; a smaller one makes the sensor data be developed instead.
TEST_F(PreviewMakerTest, RAWPhotoEmbeddedPreviewFirst) {
    if (!testing::toolInstalled(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        const char* what;
        int width, height, orientation;
        QSize wantSize;
        std::optional<QColor> wantColour;
    };
    const Case cases[] = {
        {"480-pixel preview", 480, 360, 1, QSize(480, 360), QColor(Qt::blue)},
        {"480-pixel preview, orientation 6", 480, 360, 6, QSize(360, 480), QColor(Qt::blue)},
        {"160-pixel preview", 160, 120, 1, QSize(32, 32), std::nullopt},  // the 64 × 64 sensor at half size
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(make(std::string(kConvert) + " -size " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         " xc:blue -quality 95 preview.jpg"));
        const auto image = previewOf(testing::dngWithPreview(bytesOf("preview.jpg"), c.width, c.height, c.orientation), "dng");
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->size(), c.wantSize) << c.what;
        if (c.wantColour) {
            EXPECT_TRUE(pixelIs(*image, image->width() / 2, image->height() / 2, *c.wantColour)) << c.what;
        }
    }
}

// Broken, cut or foreign bytes give no preview, and the categories without previews give none
// whatever the bytes.
TEST_F(PreviewMakerTest, NoPreviewForBytesThatDoNotDecode) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled(kFFmpeg) ||
        !testing::toolInstalled("/usr/bin/heif-enc"))
        GTEST_SKIP() << "ImageMagick, ffmpeg or heif-enc is not installed";
    // The commands are chained with &&, so one that fails stops the rest and the test. The HEIC is
    // made from the PNG, which therefore has to come first.
    ASSERT_TRUE(make(std::string(kConvert) + " -size 200x100 xc:red photo.jpg && " + kConvert +
                     " -size 200x100 xc:red photo.png && heif-enc -o photo.heic photo.png && " + kFFmpeg +
                     " -nostdin -loglevel error -f lavfi -i color=c=red:s=160x120:d=2 -c:v libx264 clip.mp4 && " +
                     kFFmpeg + " -nostdin -loglevel error -f lavfi -i sine=d=1 -c:a pcm_s16le tone.wav"));
    const auto jpeg = bytesOf("photo.jpg"), png = bytesOf("photo.png"), heic = bytesOf("photo.heic"),
               mp4 = bytesOf("clip.mp4"), wav = bytesOf("tone.wav");
    auto head = [](const std::vector<std::uint8_t>& bytes, std::size_t n) {
        // Limits n to the length, so a file shorter than the cut is returned whole instead of
        // being read past its end.
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
    };
    std::vector<std::uint8_t> noise(20000);
    std::uint32_t state = 12345;
    // A linear congruential generator with a fixed start gives the same noise on every run.
    // Unsigned arithmetic wraps at 32 bits by definition, and the top byte is taken because the
    // low bits of such a generator repeat after short periods.
    for (auto& byte : noise) byte = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    // Has the PDF signature and a catalog, but the catalog names no page tree.
    const std::string pdfText = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";
    const std::vector<std::uint8_t> pdf(pdfText.begin(), pdfText.end());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* ext;
    };
    // The 40 bytes of PNG are the 8-byte signature, the 25-byte header chunk and 7 bytes of the
    // next one, so the size is known but no pixels are. ffmpeg puts an MP4's index behind the
    // media data by default, so cutting off the end loses it. The last two cases pass an intact
    // JPEG: there only the extension can rule the preview out.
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

// Large progressive JPEGs are decoded at 1/8, 1/4 or 1/2 scale from the scans that scale needs (libjpeg's
// buffered-image mode), small ones, CMYK ones and baseline ones by Qt's reader: each shows its two
// halves, in its orientation; one cut after its first scans still shows them.
TEST_F(PreviewMakerTest, ProgressiveJPEGFromTheScansItsScaleNeeds) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled(kExiftool))
        GTEST_SKIP() << "ImageMagick or exiftool is not installed";
    struct Case {
        const char* what;
        const char* picture;  // ImageMagick arguments before the output file
        int orientation;
        double cutAt;  // the share of the file kept
        QSize wantSize;
        QColor first, second;  // left and right, or top and bottom when turned
    };
    const Case cases[] = {
        {"1/8 scale", "-size 3200x1600 xc:red -size 3200x1600 xc:blue +append -interlace JPEG", 1, 1, QSize(720, 180),
         Qt::red, Qt::blue},
        {"1/4 scale", "-size 1500x1500 xc:red -size 1500x1500 xc:blue +append -interlace JPEG", 1, 1, QSize(720, 360),
         Qt::red, Qt::blue},
        {"1/2 scale", "-size 800x800 xc:red -size 800x800 xc:blue +append -interlace JPEG", 1, 1, QSize(720, 360),
         Qt::red, Qt::blue},
        {"small, by Qt", "-size 500x500 xc:red -size 500x500 xc:blue +append -interlace JPEG", 1, 1, QSize(720, 360),
         Qt::red, Qt::blue},
        {"grey", "-size 3200x1600 xc:black -size 3200x1600 xc:white +append -colorspace Gray -interlace JPEG", 1, 1,
         QSize(720, 180), Qt::black, Qt::white},
        {"turned by orientation 6", "-size 3200x1600 xc:red -size 3200x1600 xc:blue +append -interlace JPEG", 6, 1,
         QSize(180, 720), Qt::red, Qt::blue},
        {"CMYK, by Qt", "-size 3200x1600 xc:red -size 3200x1600 xc:blue +append -colorspace CMYK -interlace JPEG", 1, 1,
         QSize(720, 180), Qt::red, Qt::blue},
        {"cut after its first scans", "-size 3200x1600 xc:red -size 3200x1600 xc:blue +append -interlace JPEG", 1, 0.4,
         QSize(720, 180), Qt::red, Qt::blue},
        {"baseline, by Qt", "-size 3200x1600 xc:red -size 3200x1600 xc:blue +append", 1, 1, QSize(720, 180), Qt::red,
         Qt::blue},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(make(std::string(kConvert) + " " + c.picture + " photo.jpg && " + kExiftool +
                         " -q -overwrite_original -n -Orientation=" + std::to_string(c.orientation) + " photo.jpg"));
        auto content = bytesOf("photo.jpg");
        content.resize(static_cast<std::size_t>(static_cast<double>(content.size()) * c.cutAt));
        const auto image = previewOf(content, "jpg");
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->size(), c.wantSize) << c.what;
        const bool turned = c.wantSize.height() > c.wantSize.width();
        const QPoint first = turned ? QPoint(image->width() / 2, image->height() / 4)
                                    : QPoint(image->width() / 4, image->height() / 2);
        const QPoint second = turned ? QPoint(image->width() / 2, image->height() * 3 / 4)
                                     : QPoint(image->width() * 3 / 4, image->height() / 2);
        EXPECT_TRUE(pixelIs(*image, first.x(), first.y(), c.first, 60)) << c.what;
        EXPECT_TRUE(pixelIs(*image, second.x(), second.y(), c.second, 60)) << c.what;
    }
}

// A HEIC that turns itself (an irot property) is turned by libheif alone; one that does not, as phones
// of the iPhone 7's time wrote them, by its EXIF orientation. The photo is 800 × 200, red left.
TEST_F(PreviewMakerTest, HEICTurnedByItsExifOrientationUnlessItTurnsItself) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled(kExiftool) ||
        !testing::toolInstalled("/usr/bin/heif-enc"))
        GTEST_SKIP() << "ImageMagick, exiftool or heif-enc is not installed";
    ASSERT_TRUE(make(std::string(kConvert) + " -size 400x200 xc:red -size 400x200 xc:blue +append photo.jpg && " +
                     kExiftool + " -q -overwrite_original -n -Orientation=6 photo.jpg && heif-enc -o exif.heic photo.jpg && " +
                     kConvert + " -size 400x200 xc:red -size 400x200 xc:blue +append PNG24:photo.png && " +
                     "heif-enc -o plain.heic photo.png"));
    // heif-enc writes a 16-byte pixi property, made here an irot of 90° anticlockwise (its first payload
    // byte; the rest is padding) before exiftool gives the file an EXIF orientation of 6 as well.
    auto turning = bytesOf("plain.heic");
    const std::string pixi = "pixi";
    const auto at = std::search(turning.begin(), turning.end(), pixi.begin(), pixi.end());
    ASSERT_NE(at, turning.end()) << "heif-enc wrote no pixi property";
    ASSERT_EQ(*(at - 1), 16);
    std::copy_n("irot", 4, at);
    std::fill(at + 4, at + 12, 0);
    *(at + 4) = 1;
    {
        std::ofstream out(dir_ / "turning.heic", std::ios::binary);
        out.write(reinterpret_cast<const char*>(turning.data()), static_cast<std::streamsize>(turning.size()));
    }
    ASSERT_TRUE(make(std::string(kExiftool) + " -q -overwrite_original -n -Orientation=6 turning.heic"));

    struct Case {
        const char* name;
        QColor top, bottom;
    };
    const Case cases[] = {
        {"exif.heic", Qt::red, Qt::blue},     // turned clockwise, as orientation 6 asks
        {"turning.heic", Qt::blue, Qt::red},  // turned anticlockwise by the irot alone
    };
    for (const Case& c : cases) {
        const auto image = previewOf(bytesOf(c.name), "heic");
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->size(), QSize(180, 720)) << c.name;
        EXPECT_TRUE(pixelIs(*image, 90, 100, c.top)) << c.name;
        EXPECT_TRUE(pixelIs(*image, 90, 620, c.bottom)) << c.name;
    }
}

// A HEIC's stored thumbnail is used when it is at least as long as the window shows previews (320
// pixels), so that the photo need not be decoded; a shorter one is not.
TEST_F(PreviewMakerTest, HEICStoredThumbnailFromTheShownSize) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled("/usr/bin/heif-enc"))
        GTEST_SKIP() << "ImageMagick or heif-enc is not installed";
    ASSERT_TRUE(make(std::string(kConvert) + " -size 1600x1200 xc:lime PNG24:photo.png"));
    const struct {
        const char* thumbnail;
        QSize wantSize;
    } cases[] = {
        {"-t 320", QSize(320, 240)},
        {"-t 200", QSize(720, 540)},
        {"", QSize(720, 540)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(make(std::string("heif-enc ") + c.thumbnail + " -o photo.heic photo.png"));
        const auto image = previewOf(bytesOf("photo.heic"), "heic");
        ASSERT_TRUE(image) << c.thumbnail;
        EXPECT_EQ(image->size(), c.wantSize) << c.thumbnail;
        EXPECT_TRUE(pixelIs(*image, image->width() / 2, image->height() / 2, Qt::green)) << c.thumbnail;
    }
}

// The cover picture of a sound file: an MP3's ID3v2 APIC frame, an M4A's covr atom, a FLAC PICTURE block,
// each written by ffmpeg; a sound file without one has no preview.
TEST_F(PreviewMakerTest, CoverPictureOfASoundFile) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled(kFFmpeg))
        GTEST_SKIP() << "ImageMagick or ffmpeg is not installed";
    ASSERT_TRUE(make(std::string(kConvert) + " -size 300x200 xc:orange cover.png && " + kConvert +
                     " -size 300x200 xc:orange cover.jpg"));
    const std::string sound = std::string(kFFmpeg) + " -nostdin -loglevel error -f lavfi -i sine=d=1 ";
    const struct {
        const char* name;
        std::string command;
        bool hasCover;
    } cases[] = {
        {"song.mp3", sound + "-i cover.jpg -map 0 -map 1 -c:a libmp3lame -c:v copy -id3v2_version 3 "
                             "-disposition:v attached_pic song.mp3", true},
        {"song.m4a", sound + "-i cover.png -map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic song.m4a", true},
        {"song.flac", sound + "-i cover.png -map 0 -map 1 -c:a flac -c:v copy -disposition:v attached_pic song.flac",
         true},
        {"bare.mp3", sound + "-c:a libmp3lame bare.mp3", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(make(c.command));
        const std::string name = c.name;
        const auto image = previewOf(bytesOf(name), name.substr(name.rfind('.') + 1));
        ASSERT_EQ(image.has_value(), c.hasCover) << c.name;
        if (!image) continue;
        EXPECT_EQ(image->size(), QSize(300, 200)) << c.name;
        EXPECT_TRUE(pixelIs(*image, 150, 100, QColor(255, 165, 0))) << c.name;
    }
}

// The thumbnail an office document stores: LibreOffice's own in an OpenDocument text (a stored PNG), and
// a JPEG added to an Office Open XML document with zip, which deflates it.
TEST_F(PreviewMakerTest, ThumbnailStoredInAnOfficeDocument) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled("/usr/bin/soffice") ||
        !testing::toolInstalled("/usr/bin/zip") || !testing::toolInstalled("/usr/bin/unzip"))
        GTEST_SKIP() << "ImageMagick, LibreOffice, zip or unzip is not installed";
    ASSERT_TRUE(make("printf 'Thumbnails\\n\\nof documents.\\n' > note.txt && HOME=\"$PWD\" soffice --headless "
                     "--convert-to odt note.txt >/dev/null && HOME=\"$PWD\" soffice --headless --convert-to docx "
                     "note.txt >/dev/null && unzip -p note.odt Thumbnails/thumbnail.png > stored.png && "
                     "mkdir docProps && " + std::string(kConvert) + " -size 240x180 xc:orange docProps/thumbnail.jpeg && "
                     "zip -q -9 note.docx docProps/thumbnail.jpeg"));
    const QImage stored(QString::fromStdString((dir_ / "stored.png").string()));
    ASSERT_FALSE(stored.isNull());

    const auto odt = previewOf(bytesOf("note.odt"), "odt");
    ASSERT_TRUE(odt);
    EXPECT_EQ(odt->size(), stored.size());
    EXPECT_TRUE(pixelIs(*odt, odt->width() / 2, odt->height() * 3 / 4, Qt::white, 10));  // below the text

    const auto docx = previewOf(bytesOf("note.docx"), "docx");
    ASSERT_TRUE(docx);
    EXPECT_EQ(docx->size(), QSize(240, 180));
    EXPECT_TRUE(pixelIs(*docx, 120, 90, QColor(255, 165, 0)));
}

// A preview whose caller's flag is set gives none; the same preview without it is made.
TEST_F(PreviewMakerTest, ACancelledPreviewGivesNone) {
    if (!testing::toolInstalled(kConvert) || !testing::toolInstalled(kFFmpeg))
        GTEST_SKIP() << "ImageMagick or ffmpeg is not installed";
    ASSERT_TRUE(make(std::string(kConvert) + " -size 300x200 xc:red photo.jpg && " + kFFmpeg +
                     " -nostdin -loglevel error -f lavfi -i color=c=red:s=160x120:d=2 -c:v libx264 clip.mp4"));
    for (const std::string name : {"photo.jpg", "clip.mp4"}) {
        const auto content = bytesOf(name);
        const CarvedFile file = foundFile(static_cast<std::int64_t>(content.size()), name.substr(name.size() - 3));
        CancelFlag cancel;
        PreviewMaker::Options options;
        options.cancel = &cancel;
        EXPECT_TRUE(PreviewMaker::make(file, mediaWith(content), options)) << name;
        cancel.cancel();
        EXPECT_FALSE(PreviewMaker::make(file, mediaWith(content), options)) << name;
    }
}

}  // namespace
}  // namespace tessora
