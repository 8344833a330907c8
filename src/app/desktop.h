#pragma once

#include <QImage>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tessora {

class RecoveryModel;

/// Starts the desktop application: the main window titled "Tessora" over a model on the real services.
/// Returns the application's exit status.
int runDesktop(int argc, char** argv);

/// In an Italian run, installs Qt's own Italian texts (dialog buttons, the file dialog) into the running
/// application; whether they were installed.
bool loadQtTranslations();

/// What a picture of the window shows, from the command line ("--snapshot", "--image", "--filter").
struct SnapshotOptions {
    std::optional<std::string> output;
    std::optional<std::string> image;
    std::optional<std::string> filter;
    std::vector<std::string> problems{};  ///< what the command line did not make clear

    static SnapshotOptions parse(const std::vector<std::string>& args);
};

/// Width and height of the pictured window.
inline constexpr int kSnapshotWidth = 1040;
inline constexpr int kSnapshotHeight = 800;

/// Fills `model` from the scan of the options' image (nothing when it cannot be opened or scanned), builds
/// the main window over it, lets events run for `settleMs`, applies the source and the filter and lets
/// events run for `finishMs`. Needs a QApplication.
std::unique_ptr<QWidget> buildSnapshotWindow(RecoveryModel& model, const SnapshotOptions& options, int settleMs = 2500,
                                             int finishMs = 1000);

/// The snapshot mode: renders the main window off screen into the PNG file named by "--snapshot".
/// 0 when the picture was encoded, 1 when capturing or encoding failed, 2 when "--snapshot" has no value.
int runSnapshot(const std::vector<std::string>& args);

}  // namespace tessora
