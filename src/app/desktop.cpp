/*
 * Runs the application in two modes: an interactive window driven by Qt's event loop, and a
 * snapshot mode that draws the same kind of view off screen and writes it as a PNG. Both create
 * the QApplication first, then load Qt's translations, then build a RecoveryModel and refresh its
 * disks before any widget reads it. A snapshot can also scan an image up front and hand the
 * results to the model, then lets timed event loops run so the view catches up before it is
 * grabbed.
 */
#include "app/desktop.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>

#include "app/main_window.h"
#include "app/recovery_model.h"
#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/l10n.h"
#include "core/options.h"
#include "engine/recovery_engine.h"
#include "previews/inflater.h"

namespace tessora {

namespace {

// Notices of the off-screen platform that say nothing about the picture: it cannot pass size hints to a
// window manager or raise a window, and a headless session has no runtime folder.
QtMessageHandler previousHandler = nullptr;

// Drops a message only when it is a warning and starts with one of the two prefixes; the rest goes
// on to the handler that was installed before.
void quietOffscreenNotices(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && (message.startsWith(QLatin1String("This plugin does not support")) ||
                                 message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))))
        return;
    if (previousHandler) previousHandler(type, context, message);
}

// Blocks the caller in a nested loop for about the given time, while timers, queued calls and
// repaints are still delivered.
void runEvents(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

bool loadQtTranslations() {
    // Qt's own texts (the file dialog's "Look in", "Cancel"...) follow the window's language; English is
    // Qt's own.
    if (!L10n::isItalian()) return false;
    // Static because installTranslator keeps the pointer without taking ownership, so the
    // translator must outlive this call.
    static QTranslator translator;
    if (!translator.load(QLocale(QLocale::Italian), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    return QCoreApplication::installTranslator(&translator);
}

int runDesktop(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessora"));
    QApplication::setDesktopFileName(QStringLiteral("tessora"));
    loadQtTranslations();
    // Declared before the window, which refers to it, so that it is destroyed after it.
    RecoveryModel model(RecoveryServices::system());
    model.refreshDisks();
    MainWindow window(model);
    window.show();
    return QApplication::exec();
}

SnapshotOptions SnapshotOptions::parse(const std::vector<std::string>& args) {
    const CommandLine options(args);
    return {options.value("--snapshot"), options.value("--image"), options.value("--filter"), options.problems()};
}

std::unique_ptr<QWidget> buildSnapshotWindow(RecoveryModel& model, const SnapshotOptions& options, int settleMs,
                                             int finishMs) {
    if (options.image) {
        std::shared_ptr<BlockReader> reader;
        try {
            reader = BlockReader::openImage(*options.image);
        } catch (const std::exception&) {
        }
        // An image that cannot be opened skips this block and the window is still built; a scan
        // that throws still reaches showScanned, with an empty list.
        if (reader) {
            std::vector<CarvedFile> found;
            try {
                RecoveryEngine engine(reader, [&model](const std::string& line) { model.addLogLine(line); });
                engine.setInflater(inflateStream);
                CancelFlag cancel;
                found = engine.scan({}, cancel);
            } catch (const std::exception&) {
                found.clear();
            }
            const char* home = std::getenv("HOME");
            // Without HOME the folder is relative: an empty path joined with "Recovery" gives just
            // "Recovery".
            model.showScanned(*options.image, std::filesystem::path(home ? home : "") / t("Recupero", "Recovery"),
                              std::move(found));
        }
    }
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Tessora"));
    // Lets show() run layout and polishing without putting a window on the screen.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->setAutoFillBackground(true);
    window->setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new MainView(model));
    window->resize(kSnapshotWidth, kSnapshotHeight);
    window->show();
    runEvents(settleMs);
    // Source and filter are set only after the first wait, and the second wait lets the view
    // follow them.
    if (options.image) model.setSource(Source::image());
    if (options.filter) model.setFilter(filterNamed(*options.filter));
    runEvents(finishMs);
    return window;
}

// Returns 2 for bad arguments or no output path, 1 when the picture cannot be grabbed or encoded,
// and 0 otherwise.
int runSnapshot(const std::vector<std::string>& args) {
    const SnapshotOptions options = SnapshotOptions::parse(args);
    for (const std::string& problem : options.problems) std::cerr << "tessora: " << problem << "\n";
    if (!options.output || !options.problems.empty()) return 2;
    // Nothing is shown: the window is drawn off screen whether or not a display is there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Installed before the QApplication so that notices from the platform's start-up are filtered
    // too.
    previousHandler = qInstallMessageHandler(quietOffscreenNotices);
    // QApplication keeps references to argc and argv, which must stay valid for its whole life.
    static int argc = 1;
    static char name[] = "tessora";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    loadQtTranslations();
    RecoveryModel model;
    model.refreshDisks();
    const auto window = buildSnapshotWindow(model, options);
    window->layout()->activate();
    const QImage picture = window->grab().toImage();
    if (picture.isNull()) return 1;
    // Encoding into memory first means a failed encoding leaves an existing output file untouched.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG")) return 1;
    std::ofstream(*options.output, std::ios::binary).write(png.constData(), png.size());
    return 0;
}

}  // namespace tessora
