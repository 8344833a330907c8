#pragma once

#include <QWidget>
#include <filesystem>

class QComboBox;
class QLabel;

namespace tessora {

/// The settings window: the language of the application, stored for the next start. Changing the choice
/// only writes the setting; the running application keeps its language. Escape closes it.
class SettingsWindow : public QWidget {
public:
    /// Width and height of the window.
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 440;

    /// A window showing the language stored in `settingsFile` and storing the user's choice there.
    explicit SettingsWindow(std::filesystem::path settingsFile, QWidget* parent = nullptr);

    /// The language choice; each option's item data is its stored value.
    QComboBox* languageChoice() const { return languageChoice_; }
    /// The note under the choice.
    QLabel* footer() const { return footer_; }

private:
    std::filesystem::path settingsFile_;
    QComboBox* languageChoice_ = nullptr;
    QLabel* footer_ = nullptr;
};

}  // namespace tessora
