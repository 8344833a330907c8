#pragma once

#include <QFileDialog>
#include <QMainWindow>
#include <QWidget>
#include <optional>

#include "app/file_table_model.h"
#include "app/recovery_model.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSplitter;
class QTableView;
class QTextEdit;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace tessora {

/// The system's choosers as Qt file dialogs, parented to `parent`.
class DialogChooser : public LocationChooser {
public:
    /// Dialogs open in the home folder, then where the last choice was made.
    explicit DialogChooser(QWidget* parent);
    std::optional<std::filesystem::path> chooseFile(const std::string& title) override;
    std::optional<std::filesystem::path> chooseFolder(const std::string& title, const std::string& confirm) override;

private:
    std::optional<std::filesystem::path> run(QFileDialog& dialog);

    QWidget* parent_;
    QString lastFolder_;
};

/// The content of the main window: sources, destination and reading mode side by side, the actions, the
/// found files with their preview, and the activity log as a lower pane that takes its room from the table.
/// Every control reads and changes the model; the view's own state is whether the log is expanded and how
/// the table is sorted. Controls carry object names so that they can be found by name.
///
/// Keys: Return runs the default action of the moment wherever the focus is (Scan before a scan, Recover
/// after it, Show in Files after a recovery; nothing while an operation runs), Escape asks whether to stop
/// the running operation, Space checks or unchecks the selected rows, Tab leaves the table in one step.
class MainView : public QWidget {
    Q_OBJECT

public:
    /// Smallest size of the content: with the menu bar the window fits 900×600.
    static constexpr int kMinimumWidth = 900;
    static constexpr int kMinimumHeight = 560;
    /// How long Cancel stays disabled once it has taken the Scan button's place, so that the second click
    /// of a double click on Scan does not cancel the scan it started.
    static constexpr int kCancelDelayMs = 500;

    explicit MainView(RecoveryModel& model, QWidget* parent = nullptr);

    /// The table's columns.
    enum Column {
        checkColumn = FileTableModel::checkColumn,
        nameColumn = FileTableModel::nameColumn,
        folderColumn = FileTableModel::folderColumn,
        typeColumn = FileTableModel::typeColumn,
        sizeColumn = FileTableModel::sizeColumn,
        nameSourceColumn = FileTableModel::nameSourceColumn,
        detailColumn = FileTableModel::detailColumn,
    };

    /// The alert shown for the model's alert message, if any.
    QMessageBox* alert() const { return alert_; }
    /// The rows of the file table.
    FileTableModel* fileTable() const { return fileModel_; }

    /// Asks whether to stop the running scan or recovery (`closing`: to close the window) and, when the user
    /// agrees, cancels it. Whether the user agreed; false when nothing runs.
    bool confirmStop(bool closing);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void modelChanged(RecoveryModel::Field field);
    void rebuildSources();
    void updateDestination();
    void updateReadMode();
    void updateActions();
    void updateListing();
    void restoreSelection();
    void updateDetail();
    void updateLog();
    void updateAlert();
    void tableSelectionChanged();
    /// Space on the table: checks the selected rows, or unchecks them when all are checked.
    void toggleSelectedChecks();
    /// Return: the default button's action.
    void runDefaultAction();
    /// Scan / Scan again: asks first when found files would be discarded.
    void requestScan();
    void setLogShown(bool shown);

    RecoveryModel& model_;
    FileTableModel* fileModel_ = nullptr;
    bool showLog_ = false;
    int logHeight_ = 110;
    bool updating_ = false;
    bool selecting_ = false;
    bool wasWorking_ = false;
    QTimer* cancelDelay_ = nullptr;

    QWidget* sourceGroup_ = nullptr;
    QScrollArea* sourceScroll_ = nullptr;
    QVBoxLayout* sourceRows_ = nullptr;
    QWidget* destinationGroup_ = nullptr;
    QLabel* destinationPath_ = nullptr;
    QLabel* destinationNote_ = nullptr;
    QWidget* readModeGroup_ = nullptr;
    QRadioButton* imageMode_ = nullptr;
    QRadioButton* directMode_ = nullptr;
    QLabel* imageModeNote_ = nullptr;
    QCheckBox* deleteImage_ = nullptr;
    QLabel* directModeNote_ = nullptr;

    QPushButton* cancelButton_ = nullptr;
    QPushButton* scanButton_ = nullptr;
    QPushButton* recoverButton_ = nullptr;
    QPushButton* finderButton_ = nullptr;
    QLabel* summaryIcon_ = nullptr;
    QLabel* summary_ = nullptr;
    QWidget* progressBlock_ = nullptr;
    QLabel* phase_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* detail_ = nullptr;

    QWidget* toolbar_ = nullptr;
    QButtonGroup* filters_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* listed_ = nullptr;
    QLabel* tableNote_ = nullptr;
    QTableView* table_ = nullptr;
    QScrollArea* detailPane_ = nullptr;
    QLabel* preview_ = nullptr;
    QProgressBar* previewSpinner_ = nullptr;
    QLabel* fileName_ = nullptr;
    QLabel* fileFolder_ = nullptr;
    QLabel* fileType_ = nullptr;
    QLabel* fileDate_ = nullptr;
    QLabel* filePieces_ = nullptr;
    QLabel* fileDetail_ = nullptr;

    QSplitter* splitter_ = nullptr;
    QWidget* logPane_ = nullptr;
    QToolButton* logToggle_ = nullptr;
    QTextEdit* log_ = nullptr;
    QMessageBox* alert_ = nullptr;
};

class SettingsWindow;

/// The application's one window, titled "Tessora": the main view under a menu whose "Settings…" (Ctrl+,)
/// opens the settings window. Closing it while a scan or a recovery runs asks first; when the user closes
/// anyway, the operation is cancelled and the window closes once it has stopped (a recovery has then written
/// the report of its complete files).
class MainWindow : public QMainWindow {
public:
    /// Smallest size of the window.
    static constexpr int kMinimumWidth = 900;
    static constexpr int kMinimumHeight = 600;

    explicit MainWindow(RecoveryModel& model, QWidget* parent = nullptr);

    QAction* settingsAction() const { return settingsAction_; }
    /// The settings window, once opened.
    SettingsWindow* settingsWindow() const { return settings_; }
    MainView* view() const { return view_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    RecoveryModel& model_;
    MainView* view_ = nullptr;
    bool closeWhenStopped_ = false;
    bool asking_ = false;
    DialogChooser chooser_;
    QAction* settingsAction_ = nullptr;
    SettingsWindow* settings_ = nullptr;
};

/// The category filter named on the command line: "foto", "video", "audio", "documenti"; anything else: all.
Filter filterNamed(std::string_view name);

}  // namespace tessora
