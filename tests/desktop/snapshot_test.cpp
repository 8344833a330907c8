/*
 * Checks the snapshot mode, which draws the main window into a picture file without a display, at
 * two levels. The SnapshotProgram tests start the built executable through a shell and judge its
 * exit status, its error output and the picture it leaves. The SnapshotWindow tests call
 * buildSnapshotWindow in this process and look at the model and the widgets directly, so they need
 * the application object first. Tests that need real content share one sample card and are skipped
 * when it could not be made.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <fstream>
#include <iterator>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QTableView>

#include "app/desktop.h"
#include "app/main_window.h"
#include "app/recovery_model.h"
#include "core/format.h"
#include "core/l10n.h"
#include "support/fat_card.h"
#include "support/qt_application.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::TempDir;

QApplication& application() { return testing::offscreenApplication(); }

/// Runs the program with `arguments` (already quoted), without a display; its exit status. What it
/// wrote on its error output goes to `errors` when given.
int runProgram(const std::string& arguments, std::string* errors = nullptr) {
    // Declared first because the directory must outlive the read of stderr.txt further down.
    TempDir dir("tessora-snapshot-run");
    const auto errorFile = dir / "stderr.txt";
    // The display variables are removed for the child only. The arguments go to the shell as they
    // stand, so a caller has to quote each path itself.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                testing::shellQuoted(TESSORA_EXECUTABLE) + " " + arguments + " >/dev/null 2>" +
                                testing::shellQuoted(errorFile.string());
    const int status = std::system(command.c_str());
    if (errors) {
        std::ifstream in(errorFile);
        errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as
    // 512, and the macro turns it back into 2. The result is -1 when the status is not that of a
    // normal exit, so it matches neither 0 nor 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A FAT card made by mkfs.fat and mtools holding two photos (ImageMagick) and a video (ffmpeg).
struct SampleCard {
    // Null when the card could not be made; tests check this before use and give `missing` as the
    // reason for skipping.
    std::unique_ptr<testing::FATCard> card;
    std::string missing;
};

// The card is made on the first call and kept until the process ends, so the external tools run
// once however many tests ask for it. The tests share it and must leave it unchanged.
const SampleCard& sampleCard() {
    static const SampleCard made = [] {
        SampleCard sample;
        if (!testing::FATCard::toolsInstalled() || !testing::toolInstalled("/usr/bin/convert") ||
            !testing::toolInstalled("/usr/bin/ffmpeg")) {
            sample.missing = "mkfs.fat, mtools, ImageMagick or ffmpeg missing";
            return sample;
        }
        testing::ToolCard card = testing::makeToolCard({
            {"DCIM/IMG_0001.JPG", "/usr/bin/convert -size 640x480 gradient:red-blue -quality 90"},
            {"DCIM/IMG_0002.JPG", "/usr/bin/convert -size 320x240 plasma:fractal -seed 7 -quality 85"},
            {"DCIM/CLIP.MP4",
             "/usr/bin/ffmpeg -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
             "-c:v libx264 -pix_fmt yuv420p -movflags +faststart -bitexact -y"},
        });
        sample.card = std::move(card.card);
        sample.missing = card.missing;
        return sample;
    }();
    return made;
}

TEST(SnapshotProgram, WithoutAPathItEndsWithStatusTwoAndWritesNothing) {
    TempDir dir("tessora-snapshot");
    EXPECT_EQ(runProgram("--snapshot"), 2);
    // Here --snapshot is the last argument, so no path follows it, and --cli with an image does
    // not change the outcome.
    EXPECT_EQ(runProgram("--cli --image " + testing::shellQuoted((dir / "x.img").string()) + " --snapshot"), 2);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SnapshotProgram, AMissingImageGivesThePictureOfTheEmptyWindowEvenWithCli) {
    TempDir dir("tessora-snapshot");
    const auto picture = dir / "empty.png";
    EXPECT_EQ(runProgram("--cli --snapshot " + testing::shellQuoted(picture.string()) + " --image " +
                         testing::shellQuoted((dir / "missing.img").string())),
              0);
    // A null image means that the file is absent or cannot be decoded, so this also proves that
    // the picture was written.
    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(kSnapshotWidth, kSnapshotHeight));
}

TEST(SnapshotProgram, PicturesTheScannedImage) {
    const SampleCard& sample = sampleCard();
    if (!sample.card) GTEST_SKIP() << sample.missing;
    TempDir dir("tessora-snapshot");
    const auto picture = dir / "videos.png";
    std::string errors;
    EXPECT_EQ(runProgram("--snapshot " + testing::shellQuoted(picture.string()) + " --image " +
                             testing::shellQuoted(sample.card->image().string()) + " --filter video",
                         &errors),
              0);
    // The off-screen drawing is no reason for warnings.
    EXPECT_EQ(errors, "");
    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(kSnapshotWidth, kSnapshotHeight));
}

TEST(SnapshotWindow, ShowsTheScannedImageThroughTheFilterAndTheRecoveryCountsTheListedFiles) {
    const SampleCard& sample = sampleCard();
    if (!sample.card) GTEST_SKIP() << sample.missing;
    application();
    struct Case {
        const char* filter;
        Filter expected;
        int rows;
    };
    // The Italian name "foto" selects photos too, while "pictures" names no filter and falls back
    // to all: 2 photos + 1 video = 3 rows.
    const Case cases[] = {{"video", Filter::video, 1}, {"foto", Filter::photo, 2}, {"pictures", Filter::all, 3}};
    for (const Case& c : cases) {
        // Declared before the window, so it is destroyed after it; the window's table and button
        // show this model's state.
        RecoveryModel model;
        const auto window =
            buildSnapshotWindow(model,
                                SnapshotOptions::parse({"tessora", "--snapshot", "/nonexistent/x.png", "--image",
                                                        sample.card->image().string(), "--filter", c.filter}),
                                50, 50);
        EXPECT_EQ(window->size(), QSize(kSnapshotWidth, kSnapshotHeight));
        EXPECT_EQ(model.source(), Source::image());
        EXPECT_EQ(model.stage(), Stage::scanned);
        EXPECT_EQ(model.filter(), c.expected) << c.filter;
        // The filter narrows the table, not the model: with "video" the table has 1 row while all
        // 3 files stay found and checked.
        ASSERT_EQ(model.files().size(), 3u);
        EXPECT_EQ(model.checked().size(), 3u);
        auto* table = window->findChild<QTableView*>("fileTable");
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->model()->rowCount(), c.rows) << c.filter;
        if (c.expected == Filter::video) {
            EXPECT_EQ(table->model()->index(0, MainView::nameColumn).data().toString(), "CLIP.MP4");
        }
        // Every file is checked; the recovery takes those the filter lists.
        std::int64_t total = 0;
        for (const auto& file : model.files())
            if (c.expected == Filter::all ||
                (c.expected == Filter::video && file.category() == CarvedFile::Category::video) ||
                (c.expected == Filter::photo && file.category() == CarvedFile::Category::photo))
                total += file.size;
        // Both sides are in the language in force, so the test sets none. For "foto" the English
        // text is "Recover 2 files (" and the summed size of the two JPEGs. The plural stays for
        // one file.
        EXPECT_EQ(
            window->findChild<QPushButton*>("recoverButton")->text().toStdString(),
            t("Recupera ", "Recover ") + std::to_string(c.rows) + t(" file (", " files (") + formatBytes(total) + ")");
        EXPECT_FALSE(model.logLines().empty());
    }
}

TEST(SnapshotWindow, AnImageThatCannotBeOpenedLeavesTheModelEmpty) {
    application();
    TempDir dir("tessora-snapshot");
    RecoveryModel model;
    const auto window = buildSnapshotWindow(
        model, SnapshotOptions::parse({"tessora", "--snapshot", "x.png", "--image", (dir / "none.img").string()}), 20,
        20);
    // A failed opening still gives a usable window: its table exists with no rows, and the model
    // stays idle with no image recorded.
    EXPECT_TRUE(model.files().empty());
    EXPECT_EQ(model.stage(), Stage::idle);
    EXPECT_FALSE(model.imageURL().has_value());
    EXPECT_EQ(window->findChild<QTableView*>("fileTable")->model()->rowCount(), 0);
}

}  // namespace
}  // namespace tessora
