#include "previews/preview_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QBuffer>
#include <QColor>
#include <QImageWriter>

#include <fstream>
#include <thread>

#include "previews/preview_maker.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::TempDir;

using testing::writeScript;

/// A JPEG of `width` × `height` pixels, left half red and right half blue.
std::vector<std::uint8_t> jpegPicture(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(Qt::red);
    for (int y = 0; y < height; ++y)
        for (int x = width / 2; x < width; ++x) picture.setPixelColor(x, y, Qt::blue);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 90);
    return {data.begin(), data.end()};
}

/// A photo stored in two pieces with foreign bytes between them, as on a fragmented card.
struct FragmentedPhoto {
    std::shared_ptr<BlockReader> reader;
    CarvedFile file;
};

FragmentedPhoto fragmentedPhoto(const std::vector<std::uint8_t>& jpeg) {
    const std::int64_t first = 4096;
    const std::int64_t split = static_cast<std::int64_t>(jpeg.size()) / 2 / 512 * 512;
    const std::int64_t second = first + split + 64 * 1024;
    std::vector<std::uint8_t> media(static_cast<std::size_t>(second + jpeg.size()) + 4096, 0x33);
    std::copy(jpeg.begin(), jpeg.begin() + split, media.begin() + first);
    std::copy(jpeg.begin() + split, jpeg.end(), media.begin() + second);
    FragmentedPhoto photo{testing::readerOver(media), {}};
    photo.file.offset = first;
    photo.file.size = static_cast<std::int64_t>(jpeg.size());
    photo.file.ext = "jpg";
    photo.file.extents = std::vector<Extent>{{first, split}, {second, static_cast<std::int64_t>(jpeg.size()) - split}};
    return photo;
}

TEST(PreviewWorker, TheWorkersPreviewIsTheOneMadeInProcessAlsoForAFileInPieces) {
    const FragmentedPhoto photo = fragmentedPhoto(jpegPicture(1600, 900));
    const std::optional<QImage> here = PreviewMaker::make(photo.file, photo.reader);
    ASSERT_TRUE(here);
    PreviewWorker worker(TESSORA_PREVIEW_WORKER);
    for (int round = 0; round < 2; ++round) {  // the same worker serves one request after another
        const std::optional<QImage> there = worker.make(photo.file, photo.reader);
        ASSERT_TRUE(there) << "round " << round;
        EXPECT_EQ(there->size(), here->size());
        EXPECT_EQ(there->convertToFormat(QImage::Format_ARGB32), here->convertToFormat(QImage::Format_ARGB32));
    }
    // A file with no preview is an answer, not a failure.
    CarvedFile text = photo.file;
    text.ext = "txt";
    EXPECT_FALSE(worker.make(text, photo.reader));
    EXPECT_TRUE(worker.make(photo.file, photo.reader));
}

/// A stand-in worker: a script that notes each start in `starts` and then does `then`.
std::string fakeWorker(const TempDir& dir, const std::string& name, const std::string& then) {
    const std::string starts = (dir / (name + ".starts")).string();
    return writeScript(dir, name, "echo started >> " + testing::shellQuoted(starts) + "\n" + then).string();
}

int linesIn(const std::filesystem::path& path) {
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// A worker that crashes, hangs, or sends what no preview can be: no preview, the worker is stopped, and
// the next request starts a new one.
TEST(PreviewWorker, AWorkerThatFailsGivesNoPreviewAndIsStartedAgain) {
    const TempDir dir;
    const FragmentedPhoto photo = fragmentedPhoto(jpegPicture(64, 48));
    struct Case {
        std::string name;
        std::string script;
    };
    const Case cases[] = {
        {"crashes", "kill -ABRT $$"},
        {"hangs", "exec sleep 60"},
        {"hangs-mid-answer", "printf 'I' ; exec sleep 60"},
        // An image of 100000 × 1 pixels (little-endian), which would be a large allocation on trust.
        {"lies", "printf 'I\\240\\206\\001\\000\\001\\000\\000\\000' ; exec sleep 60"},
        {"babbles", "printf 'X' ; exec sleep 60"},
    };
    for (const Case& c : cases) {
        PreviewWorker worker(fakeWorker(dir, c.name, c.script), std::chrono::milliseconds(400));
        EXPECT_FALSE(worker.make(photo.file, photo.reader)) << c.name;
        EXPECT_FALSE(worker.make(photo.file, photo.reader)) << c.name;
        EXPECT_EQ(linesIn(dir / (c.name + ".starts")), 2) << c.name << ": not started again";
    }
    // A worker program that cannot start is the same: no preview.
    PreviewWorker missing((dir / "missing").string());
    EXPECT_FALSE(missing.make(photo.file, photo.reader));
}

// Cancelling stops the wait at once, whatever the deadline, and the worker with it.
TEST(PreviewWorker, CancellingStopsAHungWorker) {
    const TempDir dir;
    const FragmentedPhoto photo = fragmentedPhoto(jpegPicture(64, 48));
    const std::string pidFile = (dir / "pid").string();
    PreviewWorker worker(writeScript(dir, "hangs", "echo $$ > " + testing::shellQuoted(pidFile) +
                                                                "\nexec sleep 600")
                             .string(),
                         std::chrono::hours(1));
    CancelFlag cancel;
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.cancel();
    });
    EXPECT_FALSE(worker.make(photo.file, photo.reader, &cancel));
    canceller.join();
    std::ifstream in(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    EXPECT_NE(::kill(pid, 0), 0) << "the hung worker is still running";
}

// The real worker refuses to run outside its conversation.
TEST(PreviewWorker, TheWorkerProgramStartedByHandEndsAtOnce) {
    const int status = std::system((std::string(TESSORA_PREVIEW_WORKER) + " </dev/null 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace tessora
