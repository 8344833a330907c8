/*
 * Drives the real window, offscreen, against a recovery model whose disk, preview, free-space and
 * folder services are replaced by the fixture. A test opens a view or a whole window, puts the
 * model into a state with made-up files or a real scan of a small image, then clicks or types and
 * compares the widgets with the model. Background work is held at chosen points by atomic flags,
 * so that a running state can be examined. Questions run a nested event loop, so their answer has
 * to be prepared before the action that asks. The last tests measure the layout, once more in a
 * second process at scale 2.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/desktop.h"
#include "app/settings_window.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "media/device_messages.h"
#include "support/jpeg_builder.h"
#include "support/qt_application.h"
#include "support/test_files.h"

namespace tessora {
namespace {

// Widgets can be built only once a QApplication exists, so tests outside the fixture call this
// first as well.
QApplication& application() { return testing::offscreenApplication(); }

// The language is read at the moment of the call: an expected text has to be made after the
// override it is meant for.
QString tq(std::string_view it, std::string_view en) { return QString::fromStdString(t(it, en)); }

// The offset matters more than it seems: the model's sets of checked and selected files hold
// offsets, so files listed together need different ones.
CarvedFile file(std::int64_t offset, std::string name, std::string ext, std::string type, std::int64_t size) {
    CarvedFile made;
    made.offset = offset;
    made.outputName = std::move(name);
    made.ext = std::move(ext);
    made.typeLabel = std::move(type);
    made.size = size;
    return made;
}

/// Waits while `busy` holds, without taking the processor.
void holdWhile(const std::atomic<bool>& busy) {
    while (busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

/// Answers the next confirmation the window asks (within five seconds): its accepting button or the one
/// that keeps things as they are. Notes what the question said and which answer was its default.
class ConfirmationAnswer {
public:
    // The timer fires inside the nested event loop of the question, while the test's own call is
    // still waiting for it. The object must therefore exist before the click or key that asks.
    // Polling every 5 ms also covers a question that comes up a little later.
    explicit ConfirmationAnswer(bool accept) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this, accept, deadline] {
            // Past the deadline the polling ends without an answer, and `asked()` stays false.
            if (std::chrono::steady_clock::now() > deadline) return timer_.stop();
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // With no modal widget, or with another kind of message, the timer keeps running and
            // looks again 5 ms later.
            if (!box || box->objectName() != "confirmation") return;
            timer_.stop();
            asked_ = true;
            // Everything is copied before the click, because the click ends the question and the
            // box may be gone afterwards.
            text_ = box->text();
            defaultButton_ = box->defaultButton() ? box->defaultButton()->objectName() : QString();
            auto* button = box->findChild<QPushButton*>(accept ? "confirmButton" : "keepButton");
            if (button) button->click();
        });
        timer_.start();
    }
    // False means that no question appeared while this object was polling. Tests that expect
    // silence create one too: a question that should not come is then answered with "keep" and
    // reported, instead of blocking the test in its event loop.
    bool asked() const { return asked_; }
    const QString& text() const { return text_; }
    const QString& defaultButton() const { return defaultButton_; }

private:
    QTimer timer_;
    bool asked_ = false;
    QString text_;
    QString defaultButton_;
};

/// An image file of `count` small JPEGs 16 KiB apart; a scan finds them as recovered_00001.jpg and on.
std::filesystem::path photoImage(const std::filesystem::path& folder, int count) {
    // One slot more than there are photos, so zeros follow the last one: for two photos the image
    // has 3 × 16384 = 49152 bytes, with photos at 0 and 16384.
    std::vector<std::uint8_t> media(static_cast<std::size_t>(count + 1) * 16384, 0);
    for (int i = 0; i < count; ++i) {
        // The arguments grow with the index (64, 72, 80 and 1500, 1600, 1700), so the photos are
        // not copies of one another. Each result has to fit its 16384-byte slot, since the next
        // copy starts there whatever the length.
        const std::vector<std::uint8_t> photo = testing::jpeg::complete(static_cast<std::uint16_t>(64 + 8 * i), 48,
                                                                        1500 + 100 * static_cast<std::size_t>(i));
        std::copy(photo.begin(), photo.end(), media.begin() + static_cast<std::ptrdiff_t>(i) * 16384);
    }
    const auto image = folder / "card.img";
    // The stream is a temporary: it is closed, and its data written out, at the end of this
    // statement, before the path is handed to a scan.
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(media.data()), static_cast<std::streamsize>(media.size()));
    return image;
}

/// A model on services that find no disk (or the given ones) and make no previews, shown in a main view
/// or in the main window.
struct MainViewTest : ::testing::Test {
    // Read by the disk service each time the model refreshes. A test sets it before `open()`, or
    // refreshes the model afterwards as `chooseDisk()` does.
    std::vector<DiskInfo> disks;
    // The hold flags are atomic because the test's thread sets them while a worker polls them in
    // `holdWhile`. Setting one to true stops the next work that reaches its point; setting it to
    // false lets that work go on.
    std::atomic<bool> holdScan{false};
    std::atomic<bool> holdPreview{false};
    std::atomic<bool> holdRecovery{false};
    // What the preview service answers for every file; empty stands for a file without a preview.
    std::optional<QImage> previewPicture;
    std::vector<std::filesystem::path> revealed;
    // Declared before `top`, so that even by plain member order the widgets, which refer to the
    // model, are destroyed first.
    std::unique_ptr<RecoveryModel> model;
    std::unique_ptr<QWidget> top;
    // Points into `top`, which owns the view directly or through the main window; it is good only
    // as long as `top` is.
    MainView* view = nullptr;

    void SetUp() override {
        application();
        // English is the starting language of each test. Those that switch put it back at their
        // end.
        L10n::overrideLanguage(false);
    }

    // The services capture this fixture, so its flags, disks and picture have to stay alive as
    // long as the model does. They can be changed after the model is made, because each call reads
    // them anew.
    void makeModel() {
        RecoveryServices services;
        services.listDisks = [this] { return disks; };
        services.unmountDisk = [](const std::string&) {};
        services.makePreview = [this](const CarvedFile&, std::shared_ptr<const BlockReader>, const CancelFlag&) {
            // The hold comes before the picture is read, so a test can still change the answer
            // while the preview is held.
            holdWhile(holdPreview);
            return previewPicture;
        };
        // A recovery measures the free space first, on its queue: holding it there keeps the recovery
        // running. The window asks for it too, on its own thread, and is never held.
        services.freeSpace = [this](const std::filesystem::path&) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) holdWhile(holdRecovery);
            // 2 to the power of 40 bytes, 1 TiB: far more than the few kilobytes these tests
            // recover.
            return std::int64_t{1} << 40;
        };
        // The check of the destination's volume is a disk scan's first step: holding it keeps the scan running.
        services.volumeDevice = [this](const std::filesystem::path&) {
            holdWhile(holdScan);
            // No device is named for the destination's volume, so it does not match the disk being
            // scanned.
            return std::optional<std::string>();
        };
        services.openAuthorized = [](const std::string&, const std::string&) -> int {
            // A disk scan that gets this far fails. Tests that hold a disk scan therefore cancel
            // it, so that it ends as cancelled rather than with an error.
            throw RecoveryError::failed("The device cannot be opened in a test.");
        };
        // Only notes the folder, so that tests can count and compare the requests without a file
        // manager being opened.
        services.revealFolder = [this](const std::filesystem::path& folder) { revealed.push_back(folder); };
        services.openURL = [](const std::string&) {};
        model = std::make_unique<RecoveryModel>(services);
        model->refreshDisks();
    }

    void open() {
        makeModel();
        auto shown = std::make_unique<MainView>(*model);
        // The plain pointer is taken before ownership moves into `top`, which knows it only as a
        // QWidget.
        view = shown.get();
        top = std::move(shown);
        top->resize(1040, 800);
        top->show();
        // Runs the event loop for 50 ms, so that showing, laying out and the first refresh of the
        // disks can take effect before the test looks.
        QTest::qWait(50);
    }

    /// The main window, with its menu, at `size`.
    MainWindow* openWindow(QSize size = {1040, 800}) {
        makeModel();
        auto window = std::make_unique<MainWindow>(*model);
        auto* made = window.get();
        // The view belongs to the window here; the helpers below find their widgets through it in
        // both set-ups.
        view = made->view();
        top = std::move(window);
        top->resize(size);
        top->show();
        QTest::qWait(50);
        return made;
    }

    // Tests that loop over languages or cases call this themselves before they open the next
    // window, and the framework calls it once more at the end. That second call finds empty
    // pointers and changes nothing.
    void TearDown() override {
        disks.clear();
        // The holds are released before the model is destroyed: a worker still in `holdWhile`
        // would go round for ever, as nothing else clears the flags.
        holdScan = false;
        holdPreview = false;
        holdRecovery = false;
        // Widgets go before the model they refer to.
        top.reset();
        view = nullptr;
        model.reset();
    }

    template <typename W>
    W* child(const char* name) const {
        // Looks through all descendants, not just direct children. A name that is not found fails
        // the test with that name. Where a widget's absence is what is expected, tests call
        // `findChild` themselves.
        auto* found = view->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // `isVisible` is also false when a parent is hidden, so this tells what a user would see and
    // needs the window to be shown.
    bool shown(const char* name) const { return child<QWidget>(name)->isVisible(); }
    QTableView* table() const { return child<QTableView>("fileTable"); }
    // The model the table displays, with its rows in the filtered and sorted order on screen, not
    // in the order the files were found.
    QAbstractItemModel* rows() const { return table()->model(); }
    int rowCount() const { return rows()->rowCount(); }
    QString cell(int row, int column) const { return rows()->index(row, column).data().toString(); }
    QStringList column(int index) const {
        QStringList texts;
        for (int row = 0; row < rowCount(); ++row) texts << cell(row, index);
        return texts;
    }
    // Gives -1 when no listed row has that name. The row is good only until the next sort, search
    // or filter.
    int rowNamed(const QString& name) const { return static_cast<int>(column(MainView::nameColumn).indexOf(name)); }
    Qt::CheckState checkState(int row) const {
        return rows()->index(row, MainView::checkColumn).data(Qt::CheckStateRole).value<Qt::CheckState>();
    }
    bool setCheck(int row, Qt::CheckState state) {
        // Goes through the same item model call as a click on the check box, so the change has to
        // travel from the table to the recovery model.
        return rows()->setData(rows()->index(row, MainView::checkColumn), state, Qt::CheckStateRole);
    }
    /// Selects exactly the given rows, as clicks with Ctrl held would.
    void selectRows(const std::vector<int>& selected) {
        // The old selection is dropped first, then each row is added. The Rows flag widens the
        // index in column 0 to the whole row.
        table()->clearSelection();
        for (const int row : selected)
            table()->selectionModel()->select(rows()->index(row, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    std::set<std::int64_t> checkedNames(std::initializer_list<const char*> names) const {
        std::set<std::int64_t> ids;
        for (const char* name : names)
            for (const CarvedFile& found : model->files())
                if (found.outputName == name) ids.insert(found.offset);
        return ids;
    }

    /// Four found files: two videos, a photo and a document, all checked.
    void showFour() {
        // The offsets 0, 4096, 8192 and 16384 are the ids that tests expect in the checked and
        // selected sets. The sizes add up to 3000 + 100000 + 500 + 2000 = 105500 bytes.
        model->showScanned(
            "/tmp/card.img", "/tmp/out",
            {file(0, "IMG_0001.JPG", "jpg", "JPEG", 3000), file(4096, "CLIP.MP4", "mp4", "MP4", 100000),
             file(8192, "NOTES.PDF", "pdf", "PDF", 500), file(16384, "HOLIDAY.MOV", "mov", "MOV", 2000)});
    }
    // The button's full text in the current language: the count, then the formatted total of the
    // files that are both checked and listed.
    QString recoverText(int count, std::int64_t bytes) const {
        return tq("Recupera ", "Recover ") + QString::number(count) + tq(" file (", " files (") +
               QString::fromStdString(formatBytes(bytes)) + ")";
    }
    /// A disk to scan, chosen with a destination: a scan of it runs while holdScan holds.
    void chooseDisk() {
        // A disk of 4 × 2^30 bytes, 4 GiB, in sectors of 512.
        disks = {DiskInfo{"sdz", "Card", "USB", 4LL << 30, 512, {"CARD"}}};
        model->refreshDisks();
        // The refresh delivers its list later, so the disk can be selected only once the model has
        // it. A failed assertion here leaves just this helper; the test itself goes on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->disks().empty(); }, 5000));
        model->selectDisk("sdz");
        model->setDestination(std::filesystem::path("/tmp"));
    }
    /// Waits until Cancel takes clicks (it waits a moment after it appears).
    bool cancelReady() const {
        return QTest::qWaitFor([&] { return child<QPushButton>("cancelButton")->isEnabled(); }, 5000);
    }
    /// Scans `image` (chosen as the source, saving into `destination`) and waits for the found files.
    void scanImage(const std::filesystem::path& image, const std::filesystem::path& destination) {
        model->setImageURL(image);
        model->setSource(Source::image());
        model->setDestination(destination);
        model->startScan();
        // Reaching the stage does not prove a clean scan, so the alert is checked as well, and its
        // text shown on failure.
        ASSERT_TRUE(QTest::qWaitFor([&] { return model->stage() == Stage::scanned; }, 10000));
        ASSERT_FALSE(model->alertMessage()) << *model->alertMessage();
    }
};

TEST_F(MainViewTest, NoDiskAndNoImageOfferOnlyTheImageRowAndNoScan) {
    open();
    EXPECT_TRUE(shown("noDisks"));
    const auto rows = view->findChildren<QPushButton*>("sourceRow");
    ASSERT_EQ(rows.size(), 1);
    QStringList texts;
    // The tip and the text are both collected, so the sentence is found whichever of them carries
    // it.
    for (auto* label : rows[0]->findChildren<QLabel*>()) texts << label->toolTip() << label->text();
    EXPECT_TRUE(texts.contains(tq("Scegli un'immagine disco (.img, .dd, .iso)", "Choose a disk image (.img, .dd, .iso)")))
        << texts.join('|').toStdString();
    EXPECT_FALSE(child<QPushButton>("scanButton")->isEnabled());
    EXPECT_EQ(child<QPushButton>("scanButton")->text(), tq("Analizza", "Scan"));
    EXPECT_FALSE(shown("readModeGroup"));
    EXPECT_FALSE(shown("recoverButton"));
    EXPECT_FALSE(shown("fileToolbar"));
    EXPECT_EQ(child<QLabel>("tableNote")->text(),
              tq("I file trovati compariranno qui.", "Files found will appear here."));
}

TEST_F(MainViewTest, TheReadingModeIsOfferedOnlyForADiskSource) {
    // Set before `open()`, whose first refresh then already finds the disk.
    disks = {DiskInfo{"sdz", "Card", "USB", 4LL << 30, 512, {"CARD"}}};
    open();
    // Asked directly, as `child()` would count the missing label as a failure.
    EXPECT_EQ(view->findChild<QLabel*>("noDisks"), nullptr);
    auto rows = view->findChildren<QPushButton*>("sourceRow");
    ASSERT_EQ(rows.size(), 2);
    // The disk's row comes first and the row for an image file second.
    rows[0]->click();
    EXPECT_EQ(model->source(), Source::disk("sdz"));
    EXPECT_TRUE(shown("readModeGroup"));
    EXPECT_TRUE(shown("deleteImage"));
    child<QRadioButton>("directMode")->click();
    EXPECT_EQ(model->readMode(), ReadMode::direct);
    // The choice about deleting the image has a meaning only when an image is made first; direct
    // reading hides it.
    EXPECT_FALSE(shown("deleteImage"));

    model->setSource(Source::image());
    EXPECT_FALSE(shown("readModeGroup"));
    // The scan is enabled once a source and a destination are there.
    model->setSource(Source::disk("sdz"));
    EXPECT_FALSE(child<QPushButton>("scanButton")->isEnabled());
    // The last missing part: with the source alone the button was still disabled two lines above.
    model->setDestination(std::filesystem::path("/tmp"));
    EXPECT_TRUE(child<QPushButton>("scanButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("scanButton")->isDefault());
    // Return starts the scan.
    holdScan = true;
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_TRUE(model->isWorking());
    // Cancelled first and released second: the scan wakes up already cancelled and does not go on
    // to open the device.
    model->cancelOperation();
    holdScan = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 5000));
    model->setAlertMessage(std::nullopt);
}

TEST_F(MainViewTest, WhileAScanRunsOnlyCancelIsOfferedAndTheGroupsAreLocked) {
    open();
    chooseDisk();
    // The scan stops at its first step, which keeps the window in its running state for the checks
    // that follow.
    holdScan = true;
    child<QPushButton>("scanButton")->click();
    ASSERT_TRUE(model->isWorking());
    EXPECT_TRUE(shown("cancelButton"));
    EXPECT_FALSE(shown("scanButton"));
    EXPECT_FALSE(shown("recoverButton"));
    EXPECT_TRUE(shown("progressBlock"));
    EXPECT_FALSE(child<QWidget>("sourceGroup")->isEnabled());
    EXPECT_FALSE(child<QWidget>("destinationGroup")->isEnabled());
    EXPECT_FALSE(child<QWidget>("readModeGroup")->isEnabled());
    EXPECT_EQ(child<QLabel>("tableNote")->text(), tq("Analisi in corso…", "Scanning…"));
    ASSERT_TRUE(cancelReady());
    child<QPushButton>("cancelButton")->click();
    // The worker is still held, so this shows the window's immediate reply to the click, before
    // the operation has ended.
    EXPECT_EQ(model->detail(), t("Annullamento in corso…", "Cancelling…"));
    holdScan = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 5000));
    EXPECT_TRUE(shown("scanButton"));
    EXPECT_TRUE(child<QWidget>("sourceGroup")->isEnabled());
    // Cancelled before the device was opened: nothing to report but the cancellation.
    EXPECT_FALSE(model->alertMessage());
    ASSERT_FALSE(model->logLines().empty());
    EXPECT_EQ(model->logLines().back(), t("Operazione annullata.", "Operation cancelled."));
}

TEST_F(MainViewTest, AfterAScanTheRecoverButtonCountsTheListedCheckedFilesAndIsTheDefault) {
    open();
    showFour();
    auto* recover = child<QPushButton>("recoverButton");
    EXPECT_TRUE(shown("recoverButton"));
    // All four files: 105500 bytes.
    EXPECT_EQ(recover->text(), recoverText(4, 105500));
    EXPECT_TRUE(recover->isDefault());
    EXPECT_FALSE(child<QPushButton>("scanButton")->isDefault());
    EXPECT_EQ(child<QPushButton>("scanButton")->text(), tq("Analizza di nuovo", "Scan again"));
    // Return runs the recovery, not a new scan.
    QSignalSpy recoverClicks(recover, &QPushButton::clicked);
    QSignalSpy scanClicks(child<QPushButton>("scanButton"), &QPushButton::clicked);
    QTest::keyClick(child<QLineEdit>("searchField"), Qt::Key_Return);
    EXPECT_EQ(recoverClicks.count(), 1);
    EXPECT_EQ(scanClicks.count(), 0);
    EXPECT_EQ(rowCount(), 4);
    EXPECT_EQ(child<QLabel>("listedCount")->text(), "4" + tq(" in elenco", " listed"));

    // Videos only: the button counts the two listed videos.
    view->findChild<QToolButton*>("filter2")->click();
    EXPECT_EQ(model->filter(), Filter::video);
    EXPECT_EQ(column(MainView::nameColumn).size(), 2);
    EXPECT_TRUE(column(MainView::nameColumn).contains("CLIP.MP4"));
    EXPECT_TRUE(column(MainView::nameColumn).contains("HOLIDAY.MOV"));
    EXPECT_EQ(recover->text(), recoverText(2, 102000));
    // "None" unchecks the listed ones; the hidden photo and document stay checked but are not counted.
    child<QPushButton>("checkNoneButton")->click();
    // 0 is the photo and 8192 the document, both hidden by the filter and so left alone by the
    // button.
    EXPECT_EQ(model->checked(), (std::set<std::int64_t>{0, 8192}));
    EXPECT_EQ(recover->text(), recoverText(0, 0));
    EXPECT_FALSE(recover->isEnabled());
    for (int row = 0; row < rowCount(); ++row) EXPECT_EQ(checkState(row), Qt::Unchecked);

    // All files listed again: the two still checked count.
    view->findChild<QToolButton*>("filter0")->click();
    // 3000 + 500 = 3500 bytes: the photo and the document are listed again with the marks they had
    // kept.
    EXPECT_EQ(recover->text(), recoverText(2, 3500));
    EXPECT_TRUE(recover->isEnabled());
    // A search hides one of them: only the listed one counts.
    child<QLineEdit>("searchField")->setText("notes");
    EXPECT_EQ(recover->text(), recoverText(1, 500));
    child<QLineEdit>("searchField")->clear();
    // Unchecking the rest disables the recovery.
    child<QPushButton>("checkNoneButton")->click();
    EXPECT_FALSE(recover->isEnabled());
    child<QPushButton>("checkAllButton")->click();
    EXPECT_EQ(model->checked().size(), 4u);
    EXPECT_TRUE(recover->isEnabled());
}

TEST_F(MainViewTest, TheTableChecksSearchesAndSortsItsRows) {
    open();
    showFour();
    // Toggling one check box changes only that file.
    const int row = rowNamed("NOTES.PDF");
    ASSERT_GE(row, 0);
    // The return value tells that the item model accepted the change; the line after it checks
    // that the recovery model received it.
    EXPECT_TRUE(setCheck(row, Qt::Unchecked));
    EXPECT_EQ(model->checked(), (std::set<std::int64_t>{0, 4096, 16384}));
    EXPECT_EQ(checkState(row), Qt::Unchecked);
    EXPECT_TRUE(setCheck(row, Qt::Checked));
    EXPECT_EQ(model->checked().size(), 4u);

    // Sizes sort by bytes, not by their text.
    table()->sortByColumn(MainView::sizeColumn, Qt::AscendingOrder);
    // 500, 2000, 3000, 100000. Compared as strings of digits, 100000 would come before 2000.
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "NOTES.PDF,HOLIDAY.MOV,IMG_0001.JPG,CLIP.MP4");
    table()->sortByColumn(MainView::nameColumn, Qt::DescendingOrder);
    EXPECT_EQ(column(MainView::nameColumn).front(), "NOTES.PDF");
    EXPECT_EQ(cell(rowNamed("CLIP.MP4"), MainView::sizeColumn), QString::fromStdString(formatBytes(100000)));
    EXPECT_EQ(cell(rowNamed("CLIP.MP4"), MainView::typeColumn), "MP4");

    // The search goes to the model; its result fills the table, in the sort order.
    QTest::keyClicks(child<QLineEdit>("searchField"), "mov");
    EXPECT_EQ(model->search(), "mov");
    EXPECT_EQ(column(MainView::nameColumn), QStringList{"HOLIDAY.MOV"});
    EXPECT_EQ(child<QLabel>("listedCount")->text(), "1" + tq(" in elenco", " listed"));
    child<QLineEdit>("searchField")->setText("i");
    // Three names hold an "i"; NOTES.PDF does not. They come in descending order by name, so the
    // sort chosen earlier survives the searches.
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "IMG_0001.JPG,HOLIDAY.MOV,CLIP.MP4");
    child<QLineEdit>("searchField")->setText("nothing like it");
    EXPECT_EQ(rowCount(), 0);
    EXPECT_TRUE(shown("tableNote"));
    EXPECT_EQ(child<QLabel>("tableNote")->text(),
              tq("Nessun file corrisponde al filtro.", "No files match the filter."));
}

// Sorting by the check column orders by the marks as they are when the sort (or a filter) is made; the
// rows do not jump under the pointer while marks change.
TEST_F(MainViewTest, SortingByTheCheckColumnFollowsTheCurrentMarks) {
    open();
    showFour();
    model->setChecked({0, 8192}, false);  // IMG_0001.JPG, NOTES.PDF
    table()->sortByColumn(MainView::checkColumn, Qt::AscendingOrder);
    // Ascending puts unchecked files first. Among equal marks the order is by offset: 0 before
    // 8192, then 4096 before 16384.
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "IMG_0001.JPG,NOTES.PDF,CLIP.MP4,HOLIDAY.MOV");
    model->setChecked({0}, true);
    model->setChecked({16384}, false);
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "IMG_0001.JPG,NOTES.PDF,CLIP.MP4,HOLIDAY.MOV");
    // The row has kept its place but already shows its new mark.
    EXPECT_EQ(checkState(0), Qt::Checked);
    // Asking for the same column and order again is enough to sort by the marks of the moment:
    // 8192 and 16384 are now the unchecked ones.
    table()->sortByColumn(MainView::checkColumn, Qt::AscendingOrder);
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "NOTES.PDF,HOLIDAY.MOV,IMG_0001.JPG,CLIP.MP4");
    table()->sortByColumn(MainView::checkColumn, Qt::DescendingOrder);
    // Descending swaps the two groups but not the files within them: offset 0 still precedes 4096,
    // and 8192 precedes 16384.
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "IMG_0001.JPG,CLIP.MP4,NOTES.PDF,HOLIDAY.MOV");
    // A filter after a change of marks lists by the new marks.
    model->setChecked({8192}, true);
    model->setChecked({0}, false);
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "IMG_0001.JPG,CLIP.MP4,NOTES.PDF,HOLIDAY.MOV");
    // This filter was already active; clicking it makes the list anew all the same, with 4096 and
    // 8192 checked and so on top.
    view->findChild<QToolButton*>("filter0")->click();
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "CLIP.MP4,NOTES.PDF,IMG_0001.JPG,HOLIDAY.MOV");

    // The selection follows its files through a sort.
    table()->sortByColumn(MainView::nameColumn, Qt::AscendingOrder);
    // HOLIDAY.MOV is row 1 by name and row 2 by descending size. A selection kept by row number
    // would now mark IMG_0001.JPG.
    table()->selectRow(rowNamed("HOLIDAY.MOV"));
    EXPECT_EQ(model->selection(), std::set<std::int64_t>{16384});
    table()->sortByColumn(MainView::sizeColumn, Qt::DescendingOrder);
    const QModelIndexList selected = table()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(cell(selected[0].row(), MainView::nameColumn), "HOLIDAY.MOV");
    EXPECT_EQ(model->selection(), std::set<std::int64_t>{16384});
}

TEST_F(MainViewTest, EveryColumnTitleFitsItsColumnInBothLanguages) {
    for (const bool italian : {true, false}) {
        L10n::overrideLanguage(italian);
        // A new view for each language, opened after the override, so that the titles and the
        // column widths are made in that language.
        open();
        const QHeaderView* header = table()->horizontalHeader();
        ASSERT_EQ(rows()->columnCount(), 7);
        // From the name column to the last but one; the last column's width is not measured.
        for (int i = MainView::nameColumn; i < rows()->columnCount() - 1; ++i) {
            const QString title = rows()->headerData(i, Qt::Horizontal).toString();
            EXPECT_FALSE(title.isEmpty()) << i;
            // The title's width in the header's own font, plus 12 pixels of room around it.
            EXPECT_GE(header->sectionSize(i), header->fontMetrics().horizontalAdvance(title) + 12)
                << title.toStdString();
        }
        EXPECT_EQ(rows()->headerData(MainView::nameColumn, Qt::Horizontal).toString(), tq("Nome", "Name"));
        EXPECT_EQ(rows()->headerData(MainView::detailColumn, Qt::Horizontal).toString(), tq("Dettagli", "Details"));
        TearDown();
    }
    L10n::overrideLanguage(false);
}

TEST_F(MainViewTest, APreviewBeingMadeShowsTheBusyIndicator) {
    // A scan of an image holding one photo, so that the model has media to make previews from.
    testing::TempDir folder;
    std::vector<std::uint8_t> media = testing::jpeg::complete(64, 48, 2000);
    // The rest of the 64 KiB is filled with zeros, so the scan finds the one photo at the start
    // and nothing after it.
    media.resize(64 * 1024);
    const auto image = folder / "card.img";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(media.data()), static_cast<std::streamsize>(media.size()));
    open();
    model->setSource(Source::image());
    model->setImageURL(image);
    model->setDestination(folder.path());
    model->startScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->stage() == Stage::scanned; }, 10000));
    ASSERT_EQ(rowCount(), 1);
    EXPECT_FALSE(shown("previewSpinner"));
    // Set after the scan and before the selection, since selecting a row is what asks for the
    // preview.
    holdPreview = true;
    table()->selectRow(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->previewBusy(); }, 5000));
    EXPECT_TRUE(shown("previewSpinner"));
    // The message is taken away while the indicator turns, so the two do not show together.
    EXPECT_TRUE(child<QLabel>("preview")->text().isEmpty());
    holdPreview = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->previewBusy(); }, 5000));
    EXPECT_FALSE(shown("previewSpinner"));
    // No picture was set in the fixture, so the released service answers with none and the message
    // takes the place of the indicator.
    EXPECT_EQ(child<QLabel>("preview")->text(),
              tq("Anteprima non disponibile per questo file", "Preview not available for this file"));
}

// The picture fills its box, its proportions kept, however high the pane lets the box be.
TEST_F(MainViewTest, ThePreviewShowsThePictureFittedIntoItsBox) {
    testing::TempDir folder;
    // A plain picture in the proportion 4 to 1: its edges can be found by colour alone.
    QImage picture(400, 100, QImage::Format_RGB32);
    picture.fill(QColor(200, 0, 0));
    previewPicture = picture;
    open();
    scanImage(photoImage(folder.path(), 1), folder.path());
    table()->selectRow(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->preview().has_value(); }, 5000));
    auto* preview = child<QLabel>("preview");
    EXPECT_TRUE(preview->text().isEmpty());
    for (const QSize size : {QSize(1040, 800), QSize(900, 560)}) {
        top->resize(size);
        QTest::qWait(20);
        // The box is drawn into an image and its pixels are read, since the label's properties
        // would not tell where the picture lands.
        const QImage shown = preview->grab().toImage();
        const QPoint centre = shown.rect().center();
        EXPECT_EQ(shown.pixelColor(centre), QColor(200, 0, 0));
        // Four times as wide as high, the picture takes the box's width (less its padding of 10 points a side)
        // and a quarter of that in height, centred.
        const int half = (preview->width() - 20) / 8;
        // Four pixels inside the upper edge has the picture's colour, and six outside it does not;
        // the gap leaves room for rounding.
        EXPECT_EQ(shown.pixelColor(centre.x(), centre.y() - half + 4), QColor(200, 0, 0));
        EXPECT_NE(shown.pixelColor(centre.x(), centre.y() - half - 6), QColor(200, 0, 0));
        // With a padding of 10, x = 14 lies in the picture and x = 4 in the padding.
        EXPECT_EQ(shown.pixelColor(14, centre.y()), QColor(200, 0, 0));
        EXPECT_NE(shown.pixelColor(4, centre.y()), QColor(200, 0, 0));
    }
    // Another file without a preview: the message again, no picture.
    previewPicture.reset();
    // An empty selection asks for a choice, which is a different message from that for a file
    // without a preview.
    model->setSelection({});
    EXPECT_EQ(preview->text(), tq("Seleziona un file per vederne l'anteprima", "Select a file to see its preview"));
    EXPECT_NE(preview->grab().toImage().pixelColor(preview->rect().center()), QColor(200, 0, 0));
}

TEST_F(MainViewTest, TheDetailPaneDescribesTheSelectedFile) {
    open();
    // This file carries every optional detail, and CLIP.MP4 none, so that each line of the pane is
    // seen both shown and hidden.
    CarvedFile photo = file(0, "IMG_0001.JPG", "jpg", "JPEG", 3000);
    photo.folder = "DCIM/100CANON";
    photo.detail = "640" + std::string(kTimesSign) + "480";
    photo.modified = std::chrono::system_clock::from_time_t(1626344430);
    // Two pieces of 1024 and 1976 bytes, together the file's 3000; the pane counts them as two
    // fragments.
    photo.extents = std::vector<Extent>{{0, 1024}, {8192, 1976}};
    model->showScanned("/tmp/card.img", "/tmp/out", {photo, file(16384, "CLIP.MP4", "mp4", "MP4", 100000)});
    EXPECT_TRUE(shown("detailPane"));
    EXPECT_EQ(child<QLabel>("preview")->text(),
              tq("Seleziona un file per vederne l'anteprima", "Select a file to see its preview"));
    EXPECT_FALSE(shown("fileName"));

    const int row = rowNamed("IMG_0001.JPG");
    table()->selectRow(row);
    EXPECT_EQ(model->selection(), std::set<std::int64_t>{0});
    // The preview is made in the background, and its message is final only once the model is no
    // longer busy.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->previewBusy(); }, 5000));
    EXPECT_EQ(child<QLabel>("fileName")->text(), "IMG_0001.JPG");
    EXPECT_EQ(child<QLabel>("fileFolder")->text(), "DCIM/100CANON");
    EXPECT_EQ(child<QLabel>("fileType")->text(), "JPEG · " + QString::fromStdString(formatBytes(3000)));
    EXPECT_TRUE(child<QLabel>("fileDate")->text().startsWith(tq("Data originale: ", "Original date: ")));
    // Only two digits of the year are looked for, as the rest of the text depends on the locale
    // and the time zone.
    EXPECT_TRUE(child<QLabel>("fileDate")->text().contains("21")) << child<QLabel>("fileDate")->text().toStdString();
    EXPECT_EQ(child<QLabel>("filePieces")->text(), tq("Ricomposto da 2 frammenti", "Reassembled from 2 fragments"));
    EXPECT_EQ(child<QLabel>("fileDetail")->text(), QString::fromStdString(photo.detail));
    EXPECT_EQ(child<QLabel>("preview")->text(),
              tq("Anteprima non disponibile per questo file", "Preview not available for this file"));
    // The table shows the folder and the details, each with its full text as a tip.
    EXPECT_EQ(cell(row, MainView::folderColumn), "DCIM/100CANON");
    EXPECT_EQ(rows()->index(row, MainView::detailColumn).data(Qt::ToolTipRole).toString(),
              QString::fromStdString(photo.detail));

    // A single-piece file without folder, date or detail shows none of those lines.
    table()->selectRow(rowNamed("CLIP.MP4"));
    EXPECT_EQ(model->selection(), std::set<std::int64_t>{16384});
    EXPECT_EQ(child<QLabel>("fileName")->text(), "CLIP.MP4");
    for (const char* name : {"fileFolder", "fileDate", "filePieces", "fileDetail"}) EXPECT_FALSE(shown(name)) << name;

    // The selection stays through a search that keeps the file listed, and comes back when it is listed again.
    child<QLineEdit>("searchField")->setText("clip");
    ASSERT_EQ(rowCount(), 1);
    EXPECT_TRUE(table()->selectionModel()->isRowSelected(0, {}));
    child<QLineEdit>("searchField")->setText("img");
    // Only the table's selection is empty now. The file returns as the selected one when the
    // search is cleared, so the choice is kept apart from the listed rows.
    EXPECT_FALSE(table()->selectionModel()->hasSelection());
    child<QLineEdit>("searchField")->clear();
    ASSERT_EQ(table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(cell(table()->selectionModel()->selectedRows()[0].row(), MainView::nameColumn), "CLIP.MP4");
}

// Return runs the default action of the moment, whatever control has the focus: after a scan it recovers
// and never scans again.
TEST_F(MainViewTest, AfterAScanReturnRecoversWhereverTheFocusIs) {
    open();
    // The disk and destination make a new scan possible as well. Without them Return could not
    // start one, and the test would prove nothing about which action wins.
    chooseDisk();
    showFour();
    // The log is opened because a hidden widget cannot take the focus, and it is among the
    // controls tried below.
    child<QToolButton>("logToggle")->click();
    QSignalSpy recoverClicks(child<QPushButton>("recoverButton"), &QPushButton::clicked);
    QSignalSpy scanClicks(child<QPushButton>("scanButton"), &QPushButton::clicked);
    const char* focused[] = {"fileTable",    "searchField", "filter1",   "checkAllButton",
                             "activityLog",  "logToggle",   "imageMode", "chooseDestinationButton",
                             "refreshButton"};
    int presses = 0;
    for (const char* name : focused) {
        SCOPED_TRACE(name);
        QWidget* widget = child<QWidget>(name);
        widget->setFocus(Qt::TabFocusReason);
        // A control that did not take the focus would leave the key with the previous one, and its
        // case would pass without being tried.
        ASSERT_TRUE(widget->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ++presses;
        // One more click for each press: the control with the focus neither swallows the key nor
        // passes it on twice.
        EXPECT_EQ(recoverClicks.count(), presses);
        EXPECT_EQ(scanClicks.count(), 0);
        EXPECT_EQ(model->stage(), Stage::scanned);
        EXPECT_EQ(model->files().size(), 4u);
    }
    // Nothing checked in the list: Return does nothing at all.
    child<QPushButton>("checkNoneButton")->click();
    QTest::keyClick(table(), Qt::Key_Return);
    EXPECT_EQ(recoverClicks.count(), presses);
    EXPECT_EQ(scanClicks.count(), 0);
}

TEST_F(MainViewTest, BeforeAScanReturnScansOnlyWhenAScanCanStartAndDoesNothingWhileItRuns) {
    open();
    // Would answer "keep" if a question came up; the end of the test checks that none did.
    ConfirmationAnswer none(false);
    QTest::keyClick(table(), Qt::Key_Return);  // no source, no destination
    EXPECT_EQ(model->stage(), Stage::idle);
    chooseDisk();
    // From a control of a group that a running scan disables: the focus moves to the table, where the keys
    // keep working.
    auto* choose = child<QPushButton>("chooseDestinationButton");
    choose->setFocus(Qt::TabFocusReason);
    holdScan = true;
    // Return on this button starts the scan; it does not open the dialog for choosing a folder.
    QTest::keyClick(choose, Qt::Key_Return);
    ASSERT_TRUE(model->isWorking());
    EXPECT_FALSE(choose->isEnabled());
    // A disabled widget loses the focus, and without a new place for it the following keys would
    // go nowhere.
    EXPECT_EQ(QApplication::focusWidget(), table());
    EXPECT_FALSE(child<QPushButton>("cancelButton")->isDefault());
    // Pressed twice, once before Cancel takes clicks and once after: Return must not reach it in
    // either state.
    QTest::keyClick(table(), Qt::Key_Return);
    ASSERT_TRUE(cancelReady());
    QTest::keyClick(table(), Qt::Key_Return);
    EXPECT_TRUE(model->isWorking());
    // Still working would also be true of a scan that is being cancelled, so the detail text is
    // checked too.
    EXPECT_NE(model->detail(), t("Annullamento in corso…", "Cancelling…"));
    model->cancelOperation();
    holdScan = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 5000));
    EXPECT_FALSE(none.asked());
}

// Keys alone: Return in a group that the scan locks starts the scan, and Return again, with the focus left
// where the window put it, recovers what it found.
TEST_F(MainViewTest, AfterAScanStartedWithReturnReturnRecovers) {
    testing::TempDir folder;
    open();
    model->setImageURL(photoImage(folder.path(), 2));
    model->setSource(Source::image());
    model->setDestination(folder.path());
    auto* choose = child<QPushButton>("chooseDestinationButton");
    choose->setFocus(Qt::TabFocusReason);
    QTest::keyClick(choose, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->stage() == Stage::scanned; }, 10000));
    ASSERT_EQ(model->files().size(), 2u);
    QWidget* focus = QApplication::focusWidget();
    // The focus has to be on an enabled widget inside the view, or the second Return would not
    // reach the window at all.
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(focus->isEnabled());
    EXPECT_TRUE(view->isAncestorOf(focus));
    QTest::keyClick(focus, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->stage() == Stage::done; }, 10000));
    // `rfind` with position 0 looks only at the start, so 0 means that the summary begins with
    // these words.
    EXPECT_EQ(model->summary().rfind("Recovered 2 files", 0), 0u) << model->summary();
}

// A scan started with Return, a search, Return in the search field: only the listed checked file is
// written. After the recovery Return shows the result and starts nothing.
TEST_F(MainViewTest, ReturnRecoversTheListedCheckedFilesAndAfterTheRecoveryShowsThem) {
    testing::TempDir folder;
    const auto image = photoImage(folder.path(), 3);
    open();
    model->setImageURL(image);
    model->setSource(Source::image());
    model->setDestination(folder.path());
    // Nothing has been found yet when the scan starts, so neither the scan nor the recovery has
    // anything to ask.
    ConfirmationAnswer none(false);
    auto* choose = child<QPushButton>("chooseDestinationButton");
    choose->setFocus(Qt::TabFocusReason);
    QTest::keyClick(choose, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->stage() == Stage::scanned; }, 10000));
    ASSERT_FALSE(model->alertMessage()) << *model->alertMessage();
    ASSERT_EQ(rowCount(), 3) << column(MainView::nameColumn).join(",").toStdString();
    const QString second = tq("recuperato_00002.jpg", "recovered_00002.jpg");
    ASSERT_GE(rowNamed(second), 0) << column(MainView::nameColumn).join(",").toStdString();
    // The size comes from the scan's own result, and the button's text is then checked against it.
    std::int64_t secondSize = 0;
    for (const CarvedFile& found : model->files())
        if (QString::fromStdString(found.outputName) == second) secondSize = found.size;

    auto* search = child<QLineEdit>("searchField");
    search->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(search, "00002");
    // "00002" leaves one row of three, while all three files stay checked; the recovery has to
    // respect both conditions.
    ASSERT_EQ(rowCount(), 1);
    EXPECT_EQ(child<QPushButton>("recoverButton")->text(), recoverText(1, secondSize));
    QTest::keyClick(search, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->stage() == Stage::done; }, 10000));
    const auto recovered = folder / t("File recuperati", "Recovered files");
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(recovered)) written.push_back(entry.path().filename());
    // Directory entries come in no fixed order and the report's name depends on the language, so
    // both lists are sorted before they are compared.
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected{t("rapporto-recupero.csv", "recovery-report.csv"), second.toStdString()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(model->checked().size(), 3u);  // the hidden files keep their marks

    // After the recovery Return shows the result, wherever the focus is, and keeps everything.
    const std::string summary = model->summary();
    // The default button changes with the stage: the scan before, the recovery after a scan, and
    // showing the folder after a recovery.
    EXPECT_TRUE(child<QPushButton>("finderButton")->isDefault());
    table()->setFocus();
    QTest::keyClick(table(), Qt::Key_Return);
    // The vector also proves the number: one press asked for the folder once, and the recovery had
    // not asked on its own.
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{recovered});
    EXPECT_EQ(model->stage(), Stage::done);
    EXPECT_EQ(model->summary(), summary);
    EXPECT_EQ(model->files().size(), 3u);
    EXPECT_EQ(model->checked().size(), 3u);
    EXPECT_TRUE(shown("finderButton"));
    EXPECT_FALSE(none.asked());
}

// "Scan again" asks before it discards found files; a confirmed scan that is cancelled leaves the files,
// their marks, the summary and the log as they were.
TEST_F(MainViewTest, ScanAgainAsksFirstAndACancelledRescanKeepsTheEarlierResults) {
    for (const bool italian : {false, true}) {
        SCOPED_TRACE(italian ? "Italian" : "English");
        L10n::overrideLanguage(italian);
        open();
        chooseDisk();
        showFour();
        // A known first line, by which the test can tell later that the log was continued and not
        // started again.
        model->addLogLine("Earlier scan.");
        // One mark differs from the "all checked" state of new files, so marks that had been reset
        // would show.
        model->setChecked({8192}, false);
        const std::string summary = model->summary();
        const QString question = italian ? "Analizzare di nuovo? I file trovati e le loro spunte verranno scartati."
                                         : "Scan again? The files found and their check marks will be discarded.";
        {
            // Each answer lives in its own block, so its timer is gone before the next one starts
            // and two of them cannot answer the same question.
            ConfirmationAnswer keep(false);
            child<QPushButton>("scanButton")->click();
            EXPECT_TRUE(keep.asked());
            // The words are compared in both languages, as they must say what is lost.
            EXPECT_EQ(keep.text(), question);
            EXPECT_EQ(keep.defaultButton(), "keepButton");
            EXPECT_FALSE(model->isWorking());
        }
        // Set before the confirmed click, because the scan starts as soon as the question is
        // answered.
        holdScan = true;
        {
            ConfirmationAnswer scan(true);
            child<QPushButton>("scanButton")->click();
            EXPECT_TRUE(scan.asked());
            EXPECT_TRUE(model->isWorking());
        }
        EXPECT_EQ(rowCount(), 4);  // listed until the new scan has its own
        ASSERT_TRUE(cancelReady());
        child<QPushButton>("cancelButton")->click();
        holdScan = false;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 5000));
        EXPECT_EQ(model->stage(), Stage::scanned);
        EXPECT_FALSE(model->alertMessage());
        EXPECT_EQ(model->files().size(), 4u);
        EXPECT_EQ(model->checked(), (std::set<std::int64_t>{0, 4096, 16384}));
        EXPECT_EQ(model->summary(), summary);
        ASSERT_GE(model->logLines().size(), 2u);
        EXPECT_EQ(model->logLines().front(), "Earlier scan.");
        EXPECT_EQ(model->logLines().back(), t("Operazione annullata.", "Operation cancelled."));
        auto* log = child<QTextEdit>("activityLog");
        EXPECT_TRUE(log->toPlainText().startsWith("Earlier scan.\n"));
        EXPECT_TRUE(log->toPlainText().endsWith(tq("Operazione annullata.", "Operation cancelled.")));
        EXPECT_EQ(rowCount(), 4);
        // Three files without the 500 bytes of NOTES.PDF: 105500 - 500 = 105000.
        EXPECT_EQ(child<QPushButton>("recoverButton")->text(), recoverText(3, 105000));
        EXPECT_TRUE(child<QPushButton>("recoverButton")->isDefault());
        TearDown();
    }
    L10n::overrideLanguage(false);
}

// The two clicks of a double click on Scan: the second lands on Cancel, in the same place, which does not
// take clicks for its first moment.
TEST_F(MainViewTest, TheSecondClickOfADoubleClickOnScanDoesNotCancel) {
    open();
    chooseDisk();
    auto* scan = child<QPushButton>("scanButton");
    auto* cancel = child<QPushButton>("cancelButton");
    // Taken before the click, while the scan button is still in place; afterwards it is hidden and
    // Cancel stands there.
    const QPoint where = scan->mapTo(view, scan->rect().center());
    holdScan = true;
    QTest::mouseClick(scan, Qt::LeftButton);
    ASSERT_TRUE(model->isWorking());
    QCoreApplication::processEvents();
    // The layout is brought up to date at once rather than by waiting, since a wait could outlast
    // the moment in which Cancel refuses clicks.
    view->layout()->activate();
    // Proves that the second click really lands on Cancel; without this the test would also pass
    // if the button lay elsewhere.
    EXPECT_EQ(view->childAt(where), cancel);
    EXPECT_FALSE(cancel->isEnabled());
    QTest::mouseClick(cancel, Qt::LeftButton, {}, cancel->mapFrom(view, where));
    EXPECT_TRUE(model->isWorking());
    EXPECT_NE(model->detail(), t("Annullamento in corso…", "Cancelling…"));
    // A moment later Cancel takes clicks.
    ASSERT_TRUE(cancelReady());
    // The same click at the same point now works, so it was the delay alone that held back the
    // first one.
    QTest::mouseClick(cancel, Qt::LeftButton, {}, cancel->mapFrom(view, where));
    EXPECT_EQ(model->detail(), t("Annullamento in corso…", "Cancelling…"));
    holdScan = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 5000));
    EXPECT_EQ(model->logLines().back(), t("Operazione annullata.", "Operation cancelled."));
}

// Escape asks before it stops the running operation, in the words of that operation, and does nothing
// when none runs.
TEST_F(MainViewTest, EscapeAsksBeforeItStopsTheRunningScanOrRecovery) {
    // `earlierResults` is read only where `recovery` is false: it puts found files in place before
    // the scan. The question is compared in English, the fixture's language.
    struct Case {
        const char* what;
        bool recovery;
        bool earlierResults;
        const char* question;
    };
    const Case cases[] = {
        {"a first scan", false, false, "Cancel the running scan?"},
        {"a rescan", false, true, "Cancel the running scan? The earlier results stay."},
        {"a recovery", true, true,
         "Stop the recovery? The files already complete stay in the folder and are listed in the report."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir folder;
        open();
        {
            // Escape with nothing running; the fixture is freshly opened in each round, so this
            // holds for every case.
            ConfirmationAnswer none(false);
            QTest::keyClick(table(), Qt::Key_Escape);
            EXPECT_FALSE(none.asked());
        }
        if (c.recovery) {
            // A recovery reads from scanned media, so this case needs a real image with two photos
            // rather than made-up records.
            scanImage(photoImage(folder.path(), 2), folder.path());
            // The recovery is held while it measures the free space, before any file is written.
            holdRecovery = true;
            model->recoverChecked();
        } else {
            chooseDisk();
            if (c.earlierResults) {
                showFour();
                // The disk is made the source again after the results are shown, because only a
                // disk scan passes the check at which `holdScan` stops it.
                model->selectDisk("sdz");
            }
            holdScan = true;
            model->startScan();
        }
        ASSERT_TRUE(model->isWorking());
        {
            ConfirmationAnswer keep(false);
            QTest::keyClick(table(), Qt::Key_Escape);
            EXPECT_TRUE(keep.asked());
            EXPECT_EQ(keep.text(), c.question);
            EXPECT_EQ(keep.defaultButton(), "keepButton");
        }
        // The window has the keys again once the question is answered.
        EXPECT_TRUE(QTest::qWaitForWindowActive(top.get(), 1000));
        EXPECT_TRUE(model->isWorking());
        // Keeping things as they are must not leave a cancellation under way, which `isWorking`
        // alone would not reveal.
        EXPECT_NE(model->detail(), "Cancelling…");
        {
            ConfirmationAnswer stop(true);
            QTest::keyClick(table(), Qt::Key_Escape);
            EXPECT_TRUE(stop.asked());
        }
        EXPECT_EQ(model->detail(), "Cancelling…");
        holdScan = false;
        holdRecovery = false;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 10000));
        EXPECT_FALSE(model->alertMessage());
        // Only the beginning is compared, since a stopped recovery adds the number of complete
        // files to this line.
        EXPECT_TRUE(model->logLines().back().starts_with("Operation cancelled.")) << model->logLines().back();
        if (c.recovery) {
            // The report is written even though the recovery was stopped before its first file.
            EXPECT_TRUE(std::filesystem::is_regular_file(folder / "Recovered files" / "recovery-report.csv"));
        }
        TearDown();
    }
}

// Space checks the selected rows, or unchecks them when every one is checked; the others keep their marks.
TEST_F(MainViewTest, SpaceTogglesTheChecksOfTheSelectedRows) {
    // `unchecked` and `after` hold file ids, that is offsets, while `selected` holds names: rows
    // are looked up by name once the files are listed.
    struct Case {
        const char* what;
        std::vector<std::int64_t> unchecked;
        std::vector<const char*> selected;
        std::set<std::int64_t> after;
    };
    const Case cases[] = {
        {"all selected checked", {}, {"IMG_0001.JPG", "NOTES.PDF"}, {4096, 16384}},
        {"mixed", {0}, {"IMG_0001.JPG", "NOTES.PDF"}, {0, 4096, 8192, 16384}},
        {"none checked", {0, 8192}, {"IMG_0001.JPG", "NOTES.PDF"}, {0, 4096, 8192, 16384}},
        {"one unchecked row", {16384}, {"HOLIDAY.MOV"}, {0, 4096, 8192, 16384}},
        {"one checked row", {16384}, {"CLIP.MP4"}, {0, 8192}},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Shown again in every round, which puts all four marks back before the case removes its
        // own.
        showFour();
        model->setChecked(c.unchecked, false);
        std::vector<int> selected;
        for (const char* name : c.selected) selected.push_back(rowNamed(name));
        selectRows(selected);
        table()->setFocus();
        QTest::keyClick(table(), Qt::Key_Space);
        EXPECT_EQ(model->checked(), c.after);
        for (int row = 0; row < rowCount(); ++row) {
            // The id is taken from the row itself, so the comparison holds in whatever order the
            // table lists the files.
            const std::int64_t id = rows()->index(row, 0).data(FileTableModel::kIdRole).toLongLong();
            EXPECT_EQ(checkState(row) == Qt::Checked, c.after.contains(id)) << row;
        }
        // The key changes marks, not the selection: pressing it again would act on the same rows.
        EXPECT_EQ(table()->selectionModel()->selectedRows().size(), static_cast<qsizetype>(c.selected.size()));
    }
}

TEST_F(MainViewTest, TabLeavesTheTableInOneStep) {
    open();
    showFour();
    table()->setFocus(Qt::TabFocusReason);
    table()->setCurrentIndex(rows()->index(0, MainView::nameColumn));
    // By default a table view uses Tab to go from cell to cell, which would hold the keyboard for
    // as many steps as there are cells.
    QTest::keyClick(table(), Qt::Key_Tab);
    QWidget* next = QApplication::focusWidget();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, table());
    EXPECT_FALSE(table()->isAncestorOf(next));
    // Nor does the next stop hide in a pane that only scrolls.
    EXPECT_EQ(qobject_cast<QScrollArea*>(next), nullptr) << next->objectName().toStdString();
    // The way back has to lead to the table in one step too, with its current row unchanged.
    QTest::keyClick(next, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), table());
    EXPECT_EQ(table()->currentIndex().row(), 0);
}

TEST_F(MainViewTest, ClosingTheWindowDuringARecoveryAsksAndLeavesTheReportOfTheCompleteFiles) {
    testing::TempDir folder;
    MainWindow* window = openWindow();
    scanImage(photoImage(folder.path(), 2), folder.path());
    holdRecovery = true;
    child<QPushButton>("recoverButton")->click();
    ASSERT_TRUE(model->isRecovering());
    {
        ConfirmationAnswer keep(false);
        // The call returns once the question is answered. With "keep" the close is refused and the
        // recovery is left running.
        window->close();
        EXPECT_TRUE(keep.asked());
        EXPECT_EQ(keep.text(),
                  "A recovery is running. Stop it and close Tessora? The files already complete stay in the folder "
                  "and are listed in the report.");
        EXPECT_EQ(keep.defaultButton(), "keepButton");
    }
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(model->isRecovering());
    {
        ConfirmationAnswer stop(true);
        window->close();
        EXPECT_TRUE(stop.asked());
    }
    // The window waits for the recovery to stop.
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(model->detail(), "Cancelling…");
    holdRecovery = false;
    // Nobody calls `close()` again; the window closes by itself when the recovery has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 10000));
    EXPECT_FALSE(model->isWorking());
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "Recovered files" / "recovery-report.csv"));
    // Zero complete files, as the recovery was held before it wrote the first of the two.
    EXPECT_TRUE(model->logLines().back().starts_with("Operation cancelled. (0 complete files in "))
        << model->logLines().back();
}

TEST_F(MainViewTest, ClosingTheWindowWhenNothingRunsDoesNotAsk) {
    MainWindow* window = openWindow();
    showFour();
    ConfirmationAnswer none(false);
    // `close()` returns true when the window accepted it, so nothing stood in the way although
    // found files are on show.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(none.asked());
}

TEST_F(MainViewTest, CtrlCommaOpensTheSettingsAndEscapeClosesThem) {
    MainWindow* window = openWindow();
    EXPECT_EQ(window->settingsAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(window->settingsAction()->shortcut().toString(QKeySequence::NativeText), "Ctrl+,");
    // The settings window is made on first use; until then the pointer is null.
    ASSERT_EQ(window->settingsWindow(), nullptr);
    QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_NE(window->settingsWindow(), nullptr);
    ASSERT_TRUE(window->settingsWindow()->isVisible());
    // The settings window has the keys: Escape closes it, not the main window's question.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == window->settingsWindow(); }, 5000));
    ConfirmationAnswer none(false);
    QTest::keyClick(window->settingsWindow(), Qt::Key_Escape);
    EXPECT_FALSE(window->settingsWindow()->isVisible());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(none.asked());
}

TEST_F(MainViewTest, AnAlertOffersTheHelpOnReadingDisksOnlyForARefusedOpenAndClearsTheMessageWhenDismissed) {
    open();
    struct Case {
        std::string message;
        bool offersSettings;
    };
    const Case cases[] = {
        {DiskAccess::authorizationFailureMessage("/dev/sdb", "Operation not permitted", 1), true},
        {t("Lettura non riuscita.", "Reading failed."), false},
    };
    for (const Case& c : cases) {
        model->setAlertMessage(c.message);
        // Setting the message has already returned, so the alert is open without blocking its
        // caller, and no prepared answer is needed as for the questions.
        QMessageBox* alert = view->alert();
        ASSERT_NE(alert, nullptr) << c.message;
        EXPECT_EQ(alert->windowTitle(), "Tessora");
        EXPECT_EQ(alert->text(), QString::fromStdString(c.message));
        EXPECT_EQ(alert->buttons().size(), c.offersSettings ? 2 : 1) << c.message;
        // The number of buttons alone would not say which one was added, so the extra one is also
        // looked up by name.
        EXPECT_EQ(alert->findChild<QPushButton*>("openSettingsButton") != nullptr, c.offersSettings);
        auto* ok = alert->findChild<QPushButton*>("okButton");
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text(), "OK");
        ok->click();
        // Dismissing the alert clears the message in the model as well, so the next case starts
        // without one.
        EXPECT_FALSE(model->alertMessage().has_value()) << c.message;
        EXPECT_EQ(view->alert(), nullptr);
    }
}

// Every text the window holds, shown or not yet, speaks of this platform: no other system's file manager,
// computer or disk images, in either language, before and after a scan.
TEST_F(MainViewTest, NoTextNamesAnotherSystem) {
    // The word boundaries keep longer words out of it: "Mac" does not match in "Machine".
    const QRegularExpression otherSystem(QStringLiteral("\\b(Finder|Mac|macOS|dmg|Full Disk Access)\\b"));
    for (const bool italian : {false, true}) {
        L10n::overrideLanguage(italian);
        disks = {DiskInfo{"sdz", "Card", "USB", 4LL << 30, 512, {"CARD"}}};
        open();
        QStringList texts;
        const auto collect = [&] {
            // `findChildren` also returns hidden widgets, so texts that would appear only later
            // are collected too.
            for (const QWidget* widget : view->findChildren<QWidget*>()) {
                texts << widget->toolTip() << widget->accessibleName();
                if (const auto* label = qobject_cast<const QLabel*>(widget)) texts << label->text();
                if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) texts << button->text();
                if (const auto* field = qobject_cast<const QLineEdit*>(widget)) texts << field->placeholderText();
            }
        };
        collect();
        // Texts are gathered in three states, with nothing chosen, with the disk chosen and with
        // files found, because choosing and scanning change them.
        model->selectDisk("sdz");
        collect();
        showFour();
        collect();
        for (const QString& text : texts) EXPECT_FALSE(otherSystem.match(text).hasMatch()) << text.toStdString();
        // A text known to be there: without it, a collection that had gathered nothing would pass
        // the loop above.
        EXPECT_TRUE(texts.contains(tq("Mostra nella cartella", "Show in Files")));
        TearDown();
    }
    L10n::overrideLanguage(false);
}

// Qt's own dialogs speak the window's language: the file dialog and the standard buttons in Italian.
TEST(QtTranslations, AnItalianRunGetsQtsOwnTextsInItalian) {
    application();
    L10n::overrideLanguage(false);
    // False means that nothing was loaded: Qt's built-in texts are English already.
    EXPECT_FALSE(loadQtTranslations());
    L10n::overrideLanguage(true);
    ASSERT_TRUE(loadQtTranslations()) << "Qt's Italian translations are missing (qt6-translations-l10n)";
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Cerca in:"));
    // Made after the translations are loaded, so that its buttons take their texts from them.
    QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Open);
    // An ampersand in a button's text marks its shortcut letter and is not part of the word.
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Annulla"));
    EXPECT_EQ(buttons.button(QDialogButtonBox::Open)->text().remove(QLatin1Char('&')), QStringLiteral("Apri"));
    L10n::overrideLanguage(false);
}

TEST(DialogChooserTest, OpensInTheHomeFolderThenWhereTheLastChoiceWasMade) {
    application();
    testing::TempDir home("tessora-home");
    std::filesystem::create_directories(home / "cards");
    std::ofstream(home / "cards" / "card.img") << "x";
    const QByteArray previousHome = qgetenv("HOME");
    // Points to the temporary folder only while the chooser is built and is put back right after.
    // The chooser must therefore take its starting folder in its constructor, or the first dialog
    // would open elsewhere.
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    DialogChooser chooser(nullptr);
    qputenv("HOME", previousHome);

    // Each dialog, once open, notes the folder it shows and then picks `pick` or is cancelled.
    QStringList shown;
    const auto answer = [&shown](const QString& pick) {
        // Runs at the next turn of an event loop, which is the dialog's own once it is open. So
        // `answer` is called before the chooser, and once for each dialog.
        QTimer::singleShot(0, [&shown, pick] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            shown << dialog->directory().absolutePath();
            if (pick.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(pick);
                // `accept` is protected in QFileDialog, so it is called by name through the
                // meta-object.
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
    };
    const QString image = QString::fromStdString((home / "cards" / "card.img").string());
    answer(image);
    EXPECT_EQ(chooser.chooseFile("Image"), std::optional(home / "cards" / "card.img"));
    answer({});
    // A cancelled dialog gives no path. It also shows that a folder dialog starts where the file
    // dialog's choice was made.
    EXPECT_EQ(chooser.chooseFolder("Destination", "Choose"), std::nullopt);
    // The first dialog opened in the home folder and the second in `cards`, the folder of the
    // chosen file.
    EXPECT_EQ(shown.join("|").toStdString(), home.path().string() + "|" + (home / "cards").string());
}

// ---------------------------------------------------------------------------------------------------
// The window's layout at its smallest size.

/// The widgets that must show whole: each inside the window and overlapping none of the others (a widget
/// and one inside it aside).
const char* const kKeyWidgets[] = {
    "title",           "tagline",          "sourceGroup",     "sourceList",
    "refreshButton",   "destinationGroup", "destinationPath", "chooseDestinationButton",
    "destinationNote", "readModeGroup",    "imageMode",       "directMode",
    "deleteImage",     "cancelButton",     "scanButton",      "recoverButton",
    "finderButton",    "summary",          "progressBlock",   "fileToolbar",
    "filter0",         "filter4",          "searchField",     "listedCount",
    "checkAllButton",  "checkNoneButton",  "tableNote",       "fileTable",
    "detailPane",      "logToggle",        "activityLog",
};
/// The lines of the detail pane: inside the pane's content and clear of one another.
const char* const kDetailWidgets[] = {"preview",  "fileName",   "fileFolder", "fileType",
                                      "fileDate", "filePieces", "fileDetail"};

// One state of the window to measure. The flags are combined freely, except that `scanning` is
// used with `files`, which is why that scan has a question to answer.
struct LayoutCase {
    const char* what;
    bool italian;
    bool disk;      // a disk chosen: the reading mode shows
    bool files;     // found files, one selected with every detail line
    bool scanning;  // a scan running: the progress shows
    bool log;       // the activity log open
};

QRect rectIn(const QWidget* widget, const QWidget* ancestor) {
    // `mapTo` needs `ancestor` to be a parent of the widget at some level. Rectangles in one
    // common ancestor's coordinates can be compared with each other.
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

/// The height below which a layout squeezes `widget`: its own minimum when it has one, else its hint's.
int minimumHeightOf(const QWidget* widget) {
    // A widget without a minimum of its own reports 0 here, and the layout then goes by the hint.
    return widget->minimumHeight() > 0 ? widget->minimumHeight() : widget->minimumSizeHint().height();
}

/// Whether `label`, when it wraps, has the height its text needs at its width.
bool tallEnough(const QWidget* widget) {
    const auto* label = qobject_cast<const QLabel*>(widget);
    // Other widgets, labels on one line and empty labels pass, as they have no wrapped text that
    // could be cut off.
    if (!label || !label->wordWrap() || label->text().isEmpty()) return true;
    return label->height() >= label->heightForWidth(label->width());
}

TEST_F(MainViewTest, TheWindowLaysOutAt900By600WithoutOverlaps) {
    // The run at scale 2 (see below) says which scale it expects.
    const double scale = qEnvironmentVariableIsSet("TESSORA_EXPECTED_SCALE")
                             ? qEnvironmentVariable("TESSORA_EXPECTED_SCALE").toDouble()
                             : 1.0;
    const LayoutCase cases[] = {
        {"nothing chosen", false, false, false, false, false},
        {"a disk chosen", true, true, false, false, false},
        {"a disk chosen", false, true, false, false, true},
        {"files, one selected, the log open", false, false, true, false, true},
        {"files, one selected, the log open", true, true, true, false, true},
        {"a rescan running, the log open", true, true, true, true, true},
        {"a rescan running, the log open", false, true, true, true, true},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.italian ? " (Italian)" : " (English)"));
        L10n::overrideLanguage(c.italian);
        // The smallest size allowed, which is the hardest one for the layout; the language is set
        // before, as the texts decide how much room is needed.
        MainWindow* window = openWindow({MainWindow::kMinimumWidth, MainWindow::kMinimumHeight});
        EXPECT_DOUBLE_EQ(window->devicePixelRatioF(), scale);
        if (c.disk) chooseDisk();
        if (c.files) {
            // A long name, folder and detail text make the lines wrap, and all optional fields are
            // filled so that every line of the pane shows.
            CarvedFile photo = file(0, "IMG_20210715_102030_HDR_PANORAMA.JPG", "jpg", "JPEG", 3'000'000);
            photo.folder = "DCIM/100CANON/a folder with a rather long name";
            photo.detail = "4000" + std::string(kTimesSign) +
                           "3000 · Canon EOS 80D · 1/250 s · f/5.6 · rebuilt from 3 "
                           "fragments, some of them overwritten";
            photo.modified = std::chrono::system_clock::from_time_t(1626344430);
            photo.extents = std::vector<Extent>{{0, 1024}, {8192, 1976}, {65536, 4000}};
            std::vector<CarvedFile> found{photo};
            // 59 clips and the photo make 60 rows, more than the table can show at this height.
            for (int i = 1; i < 60; ++i)
                found.push_back(file(i * 65536, "CLIP" + std::to_string(i) + ".MP4", "mp4", "MP4", 1000 * i));
            model->showScanned("/tmp/card.img", "/tmp/out", std::move(found));
            // Showing results is followed by choosing the disk again, because the reading mode is
            // offered only for a disk source.
            if (c.disk) model->selectDisk("sdz");
            // The photo, at offset 0, is the first row; a clip there would leave lines of the pane
            // hidden and fail the checks below.
            table()->selectRow(0);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !model->previewBusy(); }, 5000));
        }
        if (c.log) child<QToolButton>("logToggle")->click();
        if (c.scanning) {
            holdScan = true;
            // With files found the scan asks first, so the answer has to be ready before the
            // click.
            ConfirmationAnswer scan(true);
            child<QPushButton>("scanButton")->click();
            ASSERT_TRUE(model->isWorking());
        }
        QTest::qWait(20);
        // Applies a layout still waiting to be done, so that the rectangles below are the final
        // ones.
        window->layout()->activate();

        // Nothing made the window larger than asked, and the content's own minimum fits it.
        EXPECT_EQ(window->size(), QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight));
        const QSize minimum = view->layout()->totalMinimumSize();
        EXPECT_LE(minimum.width(), view->width());
        EXPECT_LE(minimum.height(), view->height());
        // The view shares the height with the menu bar, so the two together must stay within the
        // window's minimum.
        EXPECT_LE(view->minimumHeight() + window->menuBar()->height(), MainWindow::kMinimumHeight);

        std::vector<QWidget*> visible;
        for (const char* name : kKeyWidgets) {
            QWidget* widget = child<QWidget>(name);
            // What a state does not show is left out: hidden widgets keep old rectangles that
            // would look like overlaps.
            if (widget->isVisibleTo(window)) visible.push_back(widget);
        }
        // Makes sure that the state was really reached; a block missing by mistake would otherwise
        // just be left out of the measurements.
        EXPECT_EQ(std::find(visible.begin(), visible.end(), child<QWidget>("readModeGroup")) != visible.end(), c.disk);
        EXPECT_EQ(std::find(visible.begin(), visible.end(), child<QWidget>("activityLog")) != visible.end(), c.log);
        EXPECT_EQ(std::find(visible.begin(), visible.end(), child<QWidget>("progressBlock")) != visible.end(),
                  c.scanning);
        if (c.files) {
            // Enough files for the table to scroll: its scroll bar must show whole too.
            QScrollBar* bar = table()->verticalScrollBar();
            ASSERT_TRUE(bar->isVisibleTo(window));
            visible.push_back(bar);
        }
        const QRect inside = window->rect();
        for (QWidget* widget : visible) {
            const QRect area = rectIn(widget, window);
            EXPECT_TRUE(inside.contains(area)) << widget->objectName().toStdString() << " at " << area.x() << ","
                                               << area.y() << " " << area.width() << "x" << area.height();
            EXPECT_GE(widget->height(), minimumHeightOf(widget)) << widget->objectName().toStdString();
            EXPECT_TRUE(tallEnough(widget)) << widget->objectName().toStdString();
        }
        // Each pair is compared once. A widget and one inside it overlap by nature and are passed
        // over, as with the table and its scroll bar.
        for (std::size_t i = 0; i < visible.size(); ++i)
            for (std::size_t j = i + 1; j < visible.size(); ++j) {
                QWidget* a = visible[i];
                QWidget* b = visible[j];
                if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
                EXPECT_FALSE(rectIn(a, window).intersects(rectIn(b, window)))
                    << a->objectName().toStdString() << " overlaps " << b->objectName().toStdString();
            }

        // The detail pane: its lines one under the other inside its content, which scrolls when the pane
        // is lower than they need.
        if (c.files && !c.scanning) {
            // Lines are measured in the coordinates of the scrolled content, not of the window: a
            // line below the visible part is in order, as the pane scrolls to it.
            auto* pane = child<QScrollArea>("detailPane");
            QWidget* content = pane->widget();
            std::vector<QWidget*> lines;
            for (const char* name : kDetailWidgets) {
                QWidget* line = child<QWidget>(name);
                ASSERT_TRUE(line->isVisibleTo(window)) << name;
                lines.push_back(line);
            }
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_TRUE(content->rect().contains(rectIn(lines[i], content))) << kDetailWidgets[i];
                EXPECT_TRUE(tallEnough(lines[i])) << kDetailWidgets[i];
                EXPECT_GE(rectIn(lines[i], content).left(), 0) << kDetailWidgets[i];
                // No line is wider than the visible part, so the pane has no need to scroll
                // sideways. In a viewport of 280, a line over the full width ends at 279.
                EXPECT_LE(rectIn(lines[i], content).right(), pane->viewport()->width()) << kDetailWidgets[i];
                for (std::size_t j = i + 1; j < lines.size(); ++j)
                    EXPECT_FALSE(rectIn(lines[i], content).intersects(rectIn(lines[j], content)))
                        << kDetailWidgets[i] << " overlaps " << kDetailWidgets[j];
            }
        }
        // The scan is let go before the window is taken down, so that it has ended when the next
        // case opens.
        holdScan = false;
        if (c.scanning) {
            model->cancelOperation();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 5000));
        }
        TearDown();
    }
    L10n::overrideLanguage(false);
}

// The same layout on a display scaled by 2 (QT_SCALE_FACTOR=2, as on a high-density laptop screen): this
// test program runs that test again in a process of its own, since the scale is read once at start.
TEST(MainWindowLayout, AlsoLaysOutAt900By600AtScaleTwo) {
    // Keeps the second process from starting a third one, should this test ever be among those it
    // runs.
    if (qEnvironmentVariableIsSet("TESSORA_EXPECTED_SCALE")) GTEST_SKIP() << "this is the run at scale 2";
    testing::TempDir dir("tessora-scale");
    const auto output = dir / "output.txt";
    // This very program, also when a build has replaced its file since it started.
    const std::string program = "/proc/" + std::to_string(::getpid()) + "/exe";
    // The platform and the scale are given through the environment, as Qt reads both when the
    // application starts. The expected scale tells the layout test what to compare with.
    const std::string command = "env QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 TESSORA_EXPECTED_SCALE=2 " +
                                testing::shellQuoted(program) +
                                " --gtest_filter=MainViewTest.TheWindowLaysOutAt900By600WithoutOverlaps > " +
                                testing::shellQuoted(output.string()) + " 2>&1";
    // Waits for the second process to end, so its output file is complete when it is read.
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << text;
    // The exit status is 0 as well when the filter matches no test, for instance after a change of
    // name. This text proves that one test ran and passed.
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
}

TEST(MainWindow, IsTitledTessoraAndItsMenuOpensTheSettings) {
    application();
    RecoveryModel model;
    // Declared after the model, so it is destroyed before it.
    MainWindow window(model);
    EXPECT_EQ(window.windowTitle(), "Tessora");
    EXPECT_NE(window.findChild<MainView*>(), nullptr);
    EXPECT_EQ(window.view(), window.findChild<MainView*>());
    EXPECT_EQ(window.settingsWindow(), nullptr);
    window.settingsAction()->trigger();
    ASSERT_NE(window.settingsWindow(), nullptr);
    EXPECT_TRUE(window.settingsWindow()->isVisible());
    // A window of its own, not a panel laid out inside the main one.
    EXPECT_TRUE(window.settingsWindow()->isWindow());
    // It opens within the screen, never smaller than its minimum.
    EXPECT_GE(window.width(), MainWindow::kMinimumWidth);
    EXPECT_GE(window.height(), MainWindow::kMinimumHeight);
    EXPECT_EQ(window.minimumSize(), QSize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight));
}

}  // namespace
}  // namespace tessora
