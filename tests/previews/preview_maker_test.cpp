/*
 * Makes small photos, videos and documents, mostly with command-line tools, puts their bytes on a
 * media held in memory and checks the size and colours of the preview that comes back. In the
 * usual path the fixture's make runs a command in a temporary folder, bytesOf loads the result,
 * and previewOf wraps it in a CarvedFile and a reader for PreviewMaker::make. The pictures are
 * plain areas of strong colour, so one or two pixels tell which thumbnail, frame or side was used.
 * A test is skipped when a tool it needs is not installed; the DNG file is built by hand, field by
 * field.
 */
#include "previews/preview_maker.h"

#include <gtest/gtest.h>

#include <QColor>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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

// Videos: red, turning blue from 0.9 s to 1.6 s, so only a frame near one second is blue.
TEST_F(PreviewMakerTest, VideoFrameNearOneSecond) {
    if (!testing::toolInstalled(kFFmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* source;
        const char* encoder;
        QSize wantSize;
    };
    // The first two clips are smaller than the box and keep their size; the last is scaled by
    // 0.5625 from 1280 × 720 to 720 × 405. The hvc1 tag names the HEVC track in the way Apple's
    // players expect.
    const Case cases[] = {
        {"h264.mp4", "320x240", "-c:v libx264 -pix_fmt yuv420p", QSize(320, 240)},
        {"hevc.mp4", "320x240", "-c:v libx265 -x265-params log-level=none -pix_fmt yuv420p -tag:v hvc1",
         QSize(320, 240)},
        {"wide.mov", "1280x720", "-c:v libx264 -pix_fmt yuv420p", QSize(720, 405)},
    };
    for (const Case& c : cases) {
        // At 25 frames a second, -g 50 lets key frames be up to two seconds apart. The frame
        // wanted may therefore not be a key frame, and taking the first frame of the clip would
        // give red.
        ASSERT_TRUE(make(std::string(kFFmpeg) +
                         " -nostdin -loglevel error -f lavfi -i color=c=red:r=25:d=3:s=" + c.source +
                         " -vf "
                         "\"drawbox=enable='between(t,0.9,1.6)':color=blue:t=fill\" " +
                         c.encoder + " -g 50 " + c.name));
        const auto content = bytesOf(c.name);
        const auto started = std::chrono::steady_clock::now();
        // The last three characters of the name are the extension, mp4 or mov.
        const auto image = previewOf(content, std::string(c.name).substr(std::string(c.name).size() - 3));
        // Measured with the steady clock, which does not jump when the system time is set. The
        // limit is generous: it catches a decoder that hangs or reads on without end, not a slow
        // one.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->size(), c.wantSize) << c.name;
        EXPECT_TRUE(pixelIs(*image, image->width() / 2, image->height() / 2, Qt::blue)) << c.name;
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

/// One TIFF field: tag, type (1 BYTE, 2 ASCII, 3 SHORT, 4 LONG), count and little-endian value bytes.
struct Field {
    std::uint16_t tag, type;
    // Counts values, not bytes: three SHORTs have count 3 and six value bytes. The value's length
    // has to agree with the type and the count, as the writer below does not check it.
    std::uint32_t count;
    std::vector<std::uint8_t> value;
};

Field shortField(std::uint16_t tag, std::vector<std::uint16_t> values) {
    std::vector<std::uint8_t> bytes;
    // Low byte first: the values 8, 8, 8 become the bytes 8 0 8 0 8 0.
    for (const std::uint16_t v : values) bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    return {tag, 3, static_cast<std::uint32_t>(values.size()), bytes};
}
Field longField(std::uint16_t tag, std::uint32_t value) {
    return {tag,
            4,
            1,
            {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)}};
}
Field textField(std::uint16_t tag, const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // TIFF text ends with a zero byte that is included in the count, so "Tessora" has count 8.
    bytes.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(bytes.size()), bytes};
}

/// A minimal DNG (TIFF 6.0 layout, DNG 1.4 tags): IFD 0 is a baseline-JPEG preview of the given size
/// and orientation, its sub-IFD a 64 × 64 16-bit Bayer image of mid grey.
std::vector<std::uint8_t> dngWithPreview(const std::vector<std::uint8_t>& jpeg, int width, int height,
                                         int orientation) {
    constexpr std::uint32_t kRawSide = 64;
    constexpr std::uint32_t kRawBytes = kRawSide * kRawSide * 2;
    // The offsets below are worked out from these numbers before the field lists exist, because
    // the lists contain the offsets. Adding or removing a field means changing the number too; the
    // checks after the lists catch a mismatch.
    constexpr std::size_t kPreviewFields = 16, kRawFields = 12;
    const std::uint32_t ifd0 = 8;
    // A directory takes 2 bytes for its count, 12 for each field and 4 for the offset of the next
    // one. So ifd1 is 8 + 2 + 192 + 4 = 206, and dataStart is 206 + 2 + 144 + 4 = 356.
    const std::uint32_t ifd1 = ifd0 + 2 + 12 * kPreviewFields + 4;
    const std::uint32_t dataStart = ifd1 + 2 + 12 * kRawFields + 4;
    // Values longer than four bytes, in the order they are laid out after the IFDs.
    const Field bits = shortField(0x0102, {8, 8, 8});
    const Field make = textField(0x010F, "Tessora"), model = textField(0x0110, "Preview Test");
    const Field unique = textField(0xC614, "Tessora Preview Test");
    std::uint32_t dataSize = 0;
    // Each value is rounded up to an even length, as it will be when written: 6 + 8 + 14 + 22 = 50
    // bytes, which puts the JPEG at 406. A new field with more than four value bytes has to be
    // added to this list.
    for (const Field* f : {&bits, &make, &model, &unique}) dataSize += (f->value.size() + 1) / 2 * 2;
    const std::uint32_t jpegOffset = dataStart + dataSize;
    const std::uint32_t rawOffset = jpegOffset + (static_cast<std::uint32_t>(jpeg.size()) + 1) / 2 * 2;

    // TIFF requires the fields of a directory in ascending order of their tags. RowsPerStrip
    // (0x0116) equals the height, so the whole JPEG is one strip with one offset and one length.
    const std::vector<Field> preview = {
        longField(0x00FE, 1),  // NewSubfileType: reduced-resolution image
        longField(0x0100, width),
        longField(0x0101, height),
        bits,
        shortField(0x0103, {7}),  // Compression: JPEG
        shortField(0x0106, {6}),  // PhotometricInterpretation: YCbCr
        make,
        model,
        longField(0x0111, jpegOffset),
        shortField(0x0112, {std::uint16_t(orientation)}),
        shortField(0x0115, {3}),
        longField(0x0116, height),
        longField(0x0117, static_cast<std::uint32_t>(jpeg.size())),
        longField(0x014A, ifd1),       // SubIFDs
        {0xC612, 1, 4, {1, 4, 0, 0}},  // DNGVersion 1.4.0.0
        unique,
    };
    // Also in ascending order and with a single strip, of 64 × 64 samples of two bytes each, 8192
    // bytes in all.
    const std::vector<Field> raw = {
        longField(0x00FE, 0),         longField(0x0100, kRawSide),
        longField(0x0101, kRawSide),  shortField(0x0102, {16}),
        shortField(0x0103, {1}),      shortField(0x0106, {32803}),  // uncompressed colour filter array
        longField(0x0111, rawOffset), shortField(0x0115, {1}),
        longField(0x0116, kRawSide),  longField(0x0117, kRawBytes),
        shortField(0x828D, {2, 2}),    // CFARepeatPatternDim
        {0x828E, 1, 4, {0, 1, 1, 2}},  // CFAPattern: RGGB
    };
    EXPECT_EQ(preview.size(), kPreviewFields);
    EXPECT_EQ(raw.size(), kRawFields);

    // The TIFF header: II for little-endian, the number 42 and the offset of the first directory,
    // whose value 8 fits in the lowest of its four bytes.
    std::vector<std::uint8_t> out = {'I', 'I', 42, 0, std::uint8_t(ifd0), 0, 0, 0};
    std::vector<std::uint8_t> data;
    auto put16 = [&out](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    // Writes the two directories one right after the other, which is what places the second at
    // ifd1. Long values are collected in data meanwhile and appended once both are complete.
    for (const auto* fields : {&preview, &raw}) {
        put16(static_cast<std::uint32_t>(fields->size()));
        for (const Field& f : *fields) {
            put16(f.tag), put16(f.type), put32(f.count);
            // A value of up to four bytes stands in the field itself, at the front and filled up
            // with zeros; a longer one is replaced by its offset in the file.
            if (f.value.size() <= 4) {
                std::vector<std::uint8_t> inline_ = f.value;
                inline_.resize(4, 0);
                out.insert(out.end(), inline_.begin(), inline_.end());
            } else {
                // The offset must be taken before the value is appended, while data.size() is
                // still where the value will start.
                put32(dataStart + static_cast<std::uint32_t>(data.size()));
                data.insert(data.end(), f.value.begin(), f.value.end());
                if (data.size() % 2) data.push_back(0);
            }
        }
        // No further directory follows in the chain. The raw image is reached only through the
        // SubIFDs field of the first directory.
        put32(0);
    }
    // Both sizes were predicted above and are already written into the offsets. If one were off,
    // the JPEG and the sensor data would not be where their fields point.
    EXPECT_EQ(out.size(), dataStart);
    EXPECT_EQ(data.size(), dataSize);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    // Matches the rounding in rawOffset: a JPEG of odd length is followed by one pad byte.
    if (out.size() % 2) out.push_back(0);
    // 4096 samples, written low byte first.
    for (std::uint32_t i = 0; i < kRawBytes / 2; ++i) out.insert(out.end(), {0x00, 0x20});  // 0x2000 each
    return out;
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
    // Orientation 6 swaps the sides of the 480 × 360 preview. In the last case the size alone
    // tells that the sensor data was used, as a preview of 160 × 120 cannot give a square, so no
    // colour is checked.
    const Case cases[] = {
        {"480-pixel preview", 480, 360, 1, QSize(480, 360), QColor(Qt::blue)},
        {"480-pixel preview, orientation 6", 480, 360, 6, QSize(360, 480), QColor(Qt::blue)},
        {"160-pixel preview", 160, 120, 1, QSize(32, 32), std::nullopt},  // the 64 × 64 sensor at half size
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(make(std::string(kConvert) + " -size " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                         " xc:blue -quality 95 preview.jpg"));
        // The width and height passed here go into the DNG's fields and have to agree with the
        // JPEG made just before.
        const auto image = previewOf(dngWithPreview(bytesOf("preview.jpg"), c.width, c.height, c.orientation), "dng");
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

}  // namespace
}  // namespace tessora
