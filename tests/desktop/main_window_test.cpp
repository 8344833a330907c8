#include "app/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/desktop.h"
#include "app/settings_window.h"
#include "core/format.h"
#include "core/l10n.h"
#include "media/device_messages.h"
#include "support/jpeg_builder.h"
#include "support/qt_application.h"
#include "support/test_files.h"

namespace tessora {
namespace {

QApplication& application() { return testing::offscreenApplication(); }

QString tq(std::string_view it, std::string_view en) { return QString::fromStdString(t(it, en)); }

CarvedFile file(std::int64_t offset, std::string name, std::string ext, std::string type, std::int64_t size) {
    CarvedFile made;
    made.offset = offset;
    made.outputName = std::move(name);
    made.ext = std::move(ext);
    made.typeLabel = std::move(type);
    made.size = size;
    return made;
}

/// A model on services that find no disk (or the given ones) and make no previews, shown in a main view.
struct MainViewTest : ::testing::Test {
    std::vector<DiskInfo> disks;
    std::atomic<bool> holdScan{false};
    std::atomic<bool> holdPreview{false};
    std::unique_ptr<RecoveryModel> model;
    std::unique_ptr<MainView> view;

    void SetUp() override { application(); }

    void open() {
        RecoveryServices services;
        services.listDisks = [this] { return disks; };
        services.unmountDisk = [](const std::string&) {};
        services.makePreview = [this](const CarvedFile&, std::shared_ptr<const BlockReader>) {
            while (holdPreview) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::optional<QImage>();
        };
        services.freeSpace = [](const std::filesystem::path&) { return std::int64_t{1} << 40; };
        // The check of the destination's volume is the scan's first step: holding it keeps the scan running.
        services.volumeDevice = [this](const std::filesystem::path&) {
            while (holdScan) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::optional<std::string>();
        };
        services.revealFolder = [](const std::filesystem::path&) {};
        services.openURL = [](const std::string&) {};
        model = std::make_unique<RecoveryModel>(services);
        model->refreshDisks();
        view = std::make_unique<MainView>(*model);
        view->resize(1040, 800);
        view->show();
        QTest::qWait(50);
    }

    void TearDown() override {
        holdScan = false;
        holdPreview = false;
        view.reset();
        model.reset();
    }

    template <typename W>
    W* child(const char* name) const {
        auto* found = view->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    bool shown(const char* name) const { return child<QWidget>(name)->isVisible(); }
    QTableWidget* table() const { return child<QTableWidget>("fileTable"); }
    QStringList column(int index) const {
        QStringList texts;
        for (int row = 0; row < table()->rowCount(); ++row) texts << table()->item(row, index)->text();
        return texts;
    }

    /// Four found files: two videos, a photo and a document, all checked.
    void showFour() {
        model->showScanned(
            "/tmp/card.img", "/tmp/out",
            {file(0, "IMG_0001.JPG", "jpg", "JPEG", 3000), file(4096, "CLIP.MP4", "mp4", "MP4", 100000),
             file(8192, "NOTES.PDF", "pdf", "PDF", 500), file(16384, "HOLIDAY.MOV", "mov", "MOV", 2000)});
    }
    QString recoverText(int count, std::int64_t bytes) const {
        return tq("Recupera ", "Recover ") + QString::number(count) + tq(" file (", " files (") +
               QString::fromStdString(formatBytes(bytes)) + ")";
    }
};

TEST_F(MainViewTest, NoDiskAndNoImageOfferOnlyTheImageRowAndNoScan) {
    open();
    EXPECT_TRUE(shown("noDisks"));
    const auto rows = view->findChildren<QPushButton*>("sourceRow");
    ASSERT_EQ(rows.size(), 1);
    QStringList texts;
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
    disks = {DiskInfo{"sdz", "Card", "USB", 4LL << 30, 512, {"CARD"}}};
    open();
    EXPECT_EQ(view->findChild<QLabel*>("noDisks"), nullptr);
    auto rows = view->findChildren<QPushButton*>("sourceRow");
    ASSERT_EQ(rows.size(), 2);
    rows[0]->click();
    EXPECT_EQ(model->source(), Source::disk("sdz"));
    EXPECT_TRUE(shown("readModeGroup"));
    EXPECT_TRUE(shown("deleteImage"));
    child<QRadioButton>("directMode")->click();
    EXPECT_EQ(model->readMode(), ReadMode::direct);
    EXPECT_FALSE(shown("deleteImage"));

    model->setSource(Source::image());
    EXPECT_FALSE(shown("readModeGroup"));
    // The scan is enabled once a source and a destination are there.
    model->setSource(Source::disk("sdz"));
    EXPECT_FALSE(child<QPushButton>("scanButton")->isEnabled());
    model->setDestination(std::filesystem::path("/tmp"));
    EXPECT_TRUE(child<QPushButton>("scanButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("scanButton")->isDefault());
    // Return starts the scan.
    holdScan = true;
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(model->isWorking());
    model->cancelOperation();
    holdScan = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 5000));
    model->setAlertMessage(std::nullopt);
}

TEST_F(MainViewTest, WhileAScanRunsOnlyCancelIsOfferedAndTheGroupsAreLocked) {
    disks = {DiskInfo{"sdz", "Card", "USB", 4LL << 30, 512, {"CARD"}}};
    open();
    model->selectDisk("sdz");
    model->setDestination(std::filesystem::path("/tmp"));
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
    child<QPushButton>("cancelButton")->click();
    holdScan = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isWorking(); }, 5000));
    EXPECT_TRUE(shown("scanButton"));
    EXPECT_TRUE(child<QWidget>("sourceGroup")->isEnabled());
    model->setAlertMessage(std::nullopt);
}

TEST_F(MainViewTest, AfterAScanTheRecoverButtonCountsEveryCheckedFileAndIsTheDefault) {
    open();
    showFour();
    auto* recover = child<QPushButton>("recoverButton");
    EXPECT_TRUE(shown("recoverButton"));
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
    EXPECT_EQ(table()->rowCount(), 4);
    EXPECT_EQ(child<QLabel>("listedCount")->text(), "4" + tq(" in elenco", " listed"));

    // Videos only: "None" unchecks the listed ones, the hidden photo and document stay checked.
    view->findChild<QToolButton*>("filter2")->click();
    EXPECT_EQ(model->filter(), Filter::video);
    EXPECT_EQ(column(MainView::nameColumn).size(), 2);
    EXPECT_TRUE(column(MainView::nameColumn).contains("CLIP.MP4"));
    EXPECT_TRUE(column(MainView::nameColumn).contains("HOLIDAY.MOV"));
    child<QPushButton>("checkNoneButton")->click();
    EXPECT_EQ(model->checked(), (std::set<std::int64_t>{0, 8192}));
    EXPECT_EQ(recover->text(), recoverText(2, 3500));
    for (int row = 0; row < table()->rowCount(); ++row)
        EXPECT_EQ(table()->item(row, MainView::checkColumn)->checkState(), Qt::Unchecked);

    // Unchecking the rest disables the recovery.
    view->findChild<QToolButton*>("filter0")->click();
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
    const int row = static_cast<int>(column(MainView::nameColumn).indexOf("NOTES.PDF"));
    ASSERT_GE(row, 0);
    table()->item(row, MainView::checkColumn)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(model->checked(), (std::set<std::int64_t>{0, 4096, 16384}));
    table()->item(row, MainView::checkColumn)->setCheckState(Qt::Checked);
    EXPECT_EQ(model->checked().size(), 4u);

    // Sizes sort by bytes, not by their text.
    table()->sortByColumn(MainView::sizeColumn, Qt::AscendingOrder);
    EXPECT_EQ(column(MainView::nameColumn).join(",").toStdString(), "NOTES.PDF,HOLIDAY.MOV,IMG_0001.JPG,CLIP.MP4");
    table()->sortByColumn(MainView::nameColumn, Qt::DescendingOrder);
    EXPECT_EQ(column(MainView::nameColumn).front(), "NOTES.PDF");

    // The search goes to the model; its result fills the table.
    QTest::keyClicks(child<QLineEdit>("searchField"), "mov");
    EXPECT_EQ(model->search(), "mov");
    EXPECT_EQ(column(MainView::nameColumn), QStringList{"HOLIDAY.MOV"});
    EXPECT_EQ(child<QLabel>("listedCount")->text(), "1" + tq(" in elenco", " listed"));
    child<QLineEdit>("searchField")->setText("nothing like it");
    EXPECT_EQ(table()->rowCount(), 0);
    EXPECT_TRUE(shown("tableNote"));
    EXPECT_EQ(child<QLabel>("tableNote")->text(),
              tq("Nessun file corrisponde al filtro.", "No files match the filter."));
}

TEST_F(MainViewTest, EveryColumnTitleFitsItsColumnInBothLanguages) {
    for (const bool italian : {true, false}) {
        L10n::overrideLanguage(italian);
        open();
        const QHeaderView* header = table()->horizontalHeader();
        for (int i = MainView::nameColumn; i < table()->columnCount() - 1; ++i) {
            const QString title = table()->horizontalHeaderItem(i)->text();
            EXPECT_GE(header->sectionSize(i), header->fontMetrics().horizontalAdvance(title) + 12)
                << title.toStdString();
        }
    }
}

TEST_F(MainViewTest, APreviewBeingMadeShowsTheBusyIndicator) {
    // A scan of an image holding one photo, so that the model has media to make previews from.
    testing::TempDir folder;
    std::vector<std::uint8_t> media = testing::jpeg::complete(64, 48, 2000);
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
    ASSERT_EQ(table()->rowCount(), 1);
    EXPECT_FALSE(shown("previewSpinner"));
    holdPreview = true;
    table()->selectRow(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->previewBusy(); }, 5000));
    EXPECT_TRUE(shown("previewSpinner"));
    EXPECT_TRUE(child<QLabel>("preview")->text().isEmpty());
    holdPreview = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->previewBusy(); }, 5000));
    EXPECT_FALSE(shown("previewSpinner"));
    EXPECT_EQ(child<QLabel>("preview")->text(),
              tq("Anteprima non disponibile per questo file", "Preview not available for this file"));
}

TEST_F(MainViewTest, TheDetailPaneDescribesTheSelectedFile) {
    open();
    CarvedFile photo = file(0, "IMG_0001.JPG", "jpg", "JPEG", 3000);
    photo.folder = "DCIM/100CANON";
    photo.detail = "640" + std::string(kTimesSign) + "480";
    photo.modified = std::chrono::system_clock::from_time_t(1626344430);
    photo.extents = std::vector<Extent>{{0, 1024}, {8192, 1976}};
    model->showScanned("/tmp/card.img", "/tmp/out", {photo, file(16384, "CLIP.MP4", "mp4", "MP4", 100000)});
    EXPECT_TRUE(shown("detailPane"));
    EXPECT_EQ(child<QLabel>("preview")->text(),
              tq("Seleziona un file per vederne l'anteprima", "Select a file to see its preview"));
    EXPECT_FALSE(shown("fileName"));

    const int row = static_cast<int>(column(MainView::nameColumn).indexOf("IMG_0001.JPG"));
    table()->selectRow(row);
    EXPECT_EQ(model->selection(), std::set<std::int64_t>{0});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->previewBusy(); }, 5000));
    EXPECT_EQ(child<QLabel>("fileName")->text(), "IMG_0001.JPG");
    EXPECT_EQ(child<QLabel>("fileFolder")->text(), "DCIM/100CANON");
    EXPECT_EQ(child<QLabel>("fileType")->text(), "JPEG · " + QString::fromStdString(formatBytes(3000)));
    EXPECT_TRUE(child<QLabel>("fileDate")->text().startsWith(tq("Data originale: ", "Original date: ")));
    EXPECT_TRUE(child<QLabel>("fileDate")->text().contains("21")) << child<QLabel>("fileDate")->text().toStdString();
    EXPECT_EQ(child<QLabel>("filePieces")->text(), tq("Ricomposto da 2 frammenti", "Reassembled from 2 fragments"));
    EXPECT_EQ(child<QLabel>("fileDetail")->text(), QString::fromStdString(photo.detail));
    EXPECT_EQ(child<QLabel>("preview")->text(),
              tq("Anteprima non disponibile per questo file", "Preview not available for this file"));

    // A single-piece file without folder, date or detail shows none of those lines.
    table()->selectRow(static_cast<int>(column(MainView::nameColumn).indexOf("CLIP.MP4")));
    EXPECT_EQ(model->selection(), std::set<std::int64_t>{16384});
    EXPECT_EQ(child<QLabel>("fileName")->text(), "CLIP.MP4");
    for (const char* name : {"fileFolder", "fileDate", "filePieces", "fileDetail"}) EXPECT_FALSE(shown(name)) << name;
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
        QMessageBox* alert = view->alert();
        ASSERT_NE(alert, nullptr) << c.message;
        EXPECT_EQ(alert->windowTitle(), "Tessora");
        EXPECT_EQ(alert->text(), QString::fromStdString(c.message));
        EXPECT_EQ(alert->buttons().size(), c.offersSettings ? 2 : 1) << c.message;
        EXPECT_EQ(alert->findChild<QPushButton*>("openSettingsButton") != nullptr, c.offersSettings);
        auto* ok = alert->findChild<QPushButton*>("okButton");
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text(), "OK");
        ok->click();
        EXPECT_FALSE(model->alertMessage().has_value()) << c.message;
        EXPECT_EQ(view->alert(), nullptr);
    }
}

// Every text the window holds, shown or not yet, speaks of this platform: no other system's file manager,
// computer or disk images, in either language, before and after a scan.
TEST_F(MainViewTest, NoTextNamesAnotherSystem) {
    const QRegularExpression otherSystem(QStringLiteral("\\b(Finder|Mac|macOS|dmg|Full Disk Access)\\b"));
    for (const bool italian : {false, true}) {
        L10n::overrideLanguage(italian);
        disks = {DiskInfo{"sdz", "Card", "USB", 4LL << 30, 512, {"CARD"}}};
        open();
        QStringList texts;
        const auto collect = [&] {
            for (const QWidget* widget : view->findChildren<QWidget*>()) {
                texts << widget->toolTip() << widget->accessibleName();
                if (const auto* label = qobject_cast<const QLabel*>(widget)) texts << label->text();
                if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) texts << button->text();
                if (const auto* field = qobject_cast<const QLineEdit*>(widget)) texts << field->placeholderText();
            }
        };
        collect();
        model->selectDisk("sdz");
        collect();
        showFour();
        collect();
        for (const QString& text : texts) EXPECT_FALSE(otherSystem.match(text).hasMatch()) << text.toStdString();
        EXPECT_TRUE(texts.contains(tq("Mostra nella cartella", "Show in Files")));
        TearDown();
    }
    L10n::overrideLanguage(false);
}

// Qt's own dialogs speak the window's language: the file dialog and the standard buttons in Italian.
TEST(QtTranslations, AnItalianRunGetsQtsOwnTextsInItalian) {
    application();
    L10n::overrideLanguage(false);
    EXPECT_FALSE(loadQtTranslations());
    L10n::overrideLanguage(true);
    ASSERT_TRUE(loadQtTranslations()) << "Qt's Italian translations are missing (qt6-translations-l10n)";
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Cerca in:"));
    QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Open);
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
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    DialogChooser chooser(nullptr);
    qputenv("HOME", previousHome);

    // Each dialog, once open, notes the folder it shows and then picks `pick` or is cancelled.
    QStringList shown;
    const auto answer = [&shown](const QString& pick) {
        QTimer::singleShot(0, [&shown, pick] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            shown << dialog->directory().absolutePath();
            if (pick.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(pick);
                QMetaObject::invokeMethod(dialog, "accept");
            }
        });
    };
    const QString image = QString::fromStdString((home / "cards" / "card.img").string());
    answer(image);
    EXPECT_EQ(chooser.chooseFile("Image"), std::optional(home / "cards" / "card.img"));
    answer({});
    EXPECT_EQ(chooser.chooseFolder("Destination", "Choose"), std::nullopt);
    EXPECT_EQ(shown.join("|").toStdString(), home.path().string() + "|" + (home / "cards").string());
}

TEST(MainWindow, IsTitledTessoraAndItsMenuOpensTheSettings) {
    application();
    RecoveryModel model;
    MainWindow window(model);
    EXPECT_EQ(window.windowTitle(), "Tessora");
    EXPECT_NE(window.findChild<MainView*>(), nullptr);
    EXPECT_EQ(window.settingsWindow(), nullptr);
    window.settingsAction()->trigger();
    ASSERT_NE(window.settingsWindow(), nullptr);
    EXPECT_TRUE(window.settingsWindow()->isVisible());
    EXPECT_TRUE(window.settingsWindow()->isWindow());
}

}  // namespace
}  // namespace tessora
