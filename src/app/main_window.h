#pragma once

#include <QFileDialog>
#include <QMainWindow>
#include <QWidget>
#include <optional>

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
class QTableWidget;
class QTextEdit;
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

/// The content of the main window: sources, destination, reading mode, actions, found files with their
/// preview, and the activity log. Every control reads and changes the model; the view's own state is only
/// whether the log is expanded. Controls carry object names so that they can be found by name.
class MainView : public QWidget {
    Q_OBJECT

public:
    /// Smallest size of the content.
    static constexpr int kMinimumWidth = 1000;
    static constexpr int kMinimumHeight = 760;

    explicit MainView(RecoveryModel& model, QWidget* parent = nullptr);

    /// The table's columns.
    enum Column { checkColumn, nameColumn, folderColumn, typeColumn, sizeColumn, nameSourceColumn, detailColumn };

    /// The alert shown for the model's alert message, if any.
    QMessageBox* alert() const { return alert_; }

private:
    void modelChanged(RecoveryModel::Field field);
    void rebuildSources();
    void updateDestination();
    void updateReadMode();
    void updateActions();
    void rebuildTable();
    void updateChecks();
    void updateDetail();
    void updateLog();
    void updateAlert();
    void tableItemChanged(int row, int column);
    void tableSelectionChanged();

    RecoveryModel& model_;
    bool showLog_ = false;
    bool updating_ = false;

    QWidget* sourceGroup_ = nullptr;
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
    QTableWidget* table_ = nullptr;
    QWidget* detailPane_ = nullptr;
    QLabel* preview_ = nullptr;
    QProgressBar* previewSpinner_ = nullptr;
    QLabel* fileName_ = nullptr;
    QLabel* fileFolder_ = nullptr;
    QLabel* fileType_ = nullptr;
    QLabel* fileDate_ = nullptr;
    QLabel* filePieces_ = nullptr;
    QLabel* fileDetail_ = nullptr;

    QToolButton* logToggle_ = nullptr;
    QTextEdit* log_ = nullptr;
    QMessageBox* alert_ = nullptr;
};

class SettingsWindow;

/// The application's one window, titled "Tessora": the main view under a menu whose "Settings…" opens the
/// settings window.
class MainWindow : public QMainWindow {
public:
    explicit MainWindow(RecoveryModel& model, QWidget* parent = nullptr);

    QAction* settingsAction() const { return settingsAction_; }
    /// The settings window, once opened.
    SettingsWindow* settingsWindow() const { return settings_; }

private:
    DialogChooser chooser_;
    QAction* settingsAction_ = nullptr;
    SettingsWindow* settings_ = nullptr;
};

/// The category filter named on the command line: "foto", "video", "audio", "documenti"; anything else: all.
Filter filterNamed(std::string_view name);

}  // namespace tessora
