/*
 * Builds the settings window off-screen and checks its texts, the stored language it shows and the
 * file it writes when another language is chosen. Each test obtains the QApplication first, since
 * Qt widgets cannot exist without one, then sets the interface language, which is shared by the
 * whole process, and then builds the window on a settings file in a temporary folder. The combo
 * box pairs each visible option with the value kept in the file, so values are read from the item
 * data and files are compared byte for byte.
 */
#include "app/settings_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <array>
#include <fstream>

#include "core/l10n.h"
#include "support/qt_application.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using testing::TempDir;

QApplication& application() { return testing::offscreenApplication(); }

std::string readText(const std::filesystem::path& path) {
    auto bytes = testing::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Goes through the form layout, which pairs a field with its label. An empty string comes back
// when there is no form or the label is not a QLabel, so the comparison fails instead of the test
// crashing.
QString labelOf(const SettingsWindow& window) {
    auto* form = window.findChild<QFormLayout*>();
    if (!form) return {};
    auto* label = qobject_cast<QLabel*>(form->labelForField(window.languageChoice()));
    return label ? label->text() : QString();
}

struct Texts {
    bool italian;
    const char* label;
    std::array<const char*, 3> options;
    const char* footer;
};

TEST(SettingsWindow, OffersTheThreeLanguagesInOrderInBothLanguages) {
    application();
    const Texts cases[] = {
        {true, "Lingua", {"Come il sistema", "Italiano", "English"}, "La lingua cambia al prossimo avvio di Tessora."},
        {false, "Language", {"System", "Italiano", "English"}, "The language changes the next time Tessora starts."},
    };
    const std::array<const char*, 3> values = {"system", "it", "en"};
    TempDir dir;
    for (const Texts& c : cases) {
        L10n::overrideLanguage(c.italian);
        SettingsWindow window(dir / "settings.conf");
        EXPECT_EQ(window.size(), QSize(520, 440));
        EXPECT_EQ(labelOf(window), c.label);
        QComboBox* choice = window.languageChoice();
        ASSERT_EQ(choice->count(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(choice->itemText(i), c.options[i]) << i;
            EXPECT_EQ(choice->itemData(i).toString(), values[i]) << i;
        }
        EXPECT_EQ(window.footer()->text(), c.footer);
        // The footer is a note: drawn in a secondary colour, not the window's text colour.
        EXPECT_NE(window.footer()->palette().color(QPalette::WindowText), window.palette().color(QPalette::WindowText));
    }
}

TEST(SettingsWindow, ShowsTheStoredValueWithoutWritingIt) {
    application();
    L10n::overrideLanguage(false);
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "system"},
        {"language=it\n", "it"},
        {"language=en\n", "en"},
        {"language=fr\n", "system"},
        {"x=1\nlanguage=system\n", "system"},
    };
    for (const auto& [text, shown] : cases) {
        TempDir dir;
        const auto file = dir / "settings.conf";
        if (text) std::ofstream(file) << text;
        SettingsWindow window(file);
        EXPECT_EQ(window.languageChoice()->currentData().toString(), shown) << (text ? text : "<no file>");
        EXPECT_EQ(std::filesystem::exists(file), text != nullptr);
        if (text) {
            EXPECT_EQ(readText(file), text);
        }
    }
}

TEST(SettingsWindow, AChoiceIsStoredAndNothingElseChanges) {
    application();
    L10n::overrideLanguage(true);
    TempDir dir;
    // Neither "config" nor "tessora" exists in the new temporary folder, so storing the first
    // choice has to create both.
    const auto file = dir / "config" / "tessora" / "settings.conf";
    SettingsWindow window(file);
    window.show();
    const QString footer = window.footer()->text();
    const QString firstOption = window.languageChoice()->itemText(0);

    // Without a file the box starts at index 0, and Qt signals no change when the current index is
    // set again. The steps therefore start at 2, and each one moves to a different option.
    const std::pair<int, const char*> steps[] = {{2, "language=en\n"}, {0, "language=system\n"}, {1, "language=it\n"}};
    for (const auto& [index, stored] : steps) {
        window.languageChoice()->setCurrentIndex(index);
        EXPECT_EQ(readText(file), stored) << index;
        // The running application keeps the language it started with.
        EXPECT_TRUE(L10n::isItalian());
        EXPECT_EQ(window.footer()->text(), footer);
        EXPECT_EQ(window.languageChoice()->itemText(0), firstOption);
        EXPECT_EQ(labelOf(window), "Lingua");
    }
}

}  // namespace
}  // namespace tessora
