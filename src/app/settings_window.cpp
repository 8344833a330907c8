/*
 * Builds a fixed-size window with a language selector and a note below it. The constructor fills
 * the selector, selects the value loaded from the settings file, and only then connects the
 * handler that writes later choices back, so the initial selection writes nothing. Qt's parent
 * links own the widgets, so nothing here deletes them.
 */
#include "app/settings_window.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>
#include <string>

#include "app/language_setting.h"
#include "core/l10n.h"

namespace tessora {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
// A string_view need not end in a zero byte, so the length is passed along.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// Qt::Window keeps this a separate top-level window even when a parent owns it.
SettingsWindow::SettingsWindow(std::filesystem::path settingsFile, QWidget* parent)
    : QWidget(parent, Qt::Window), settingsFile_(std::move(settingsFile)) {
    setWindowTitle(q(t("Impostazioni", "Settings")));
    setFixedSize(kWidth, kHeight);

    auto* group = new QGroupBox(this);
    auto* form = new QFormLayout;
    languageChoice_ = new QComboBox(group);
    languageChoice_->addItem(q(t("Come il sistema", "System")), q(LanguageSetting::kSystem));
    languageChoice_->addItem(QStringLiteral("Italiano"), q(LanguageSetting::kItalian));
    languageChoice_->addItem(QStringLiteral("English"), q(LanguageSetting::kEnglish));
    // findData gives -1 when the loaded value matches no option, which leaves the box without a
    // selection.
    languageChoice_->setCurrentIndex(languageChoice_->findData(q(LanguageSetting::load(settingsFile_))));
    form->addRow(q(t("Lingua", "Language")), languageChoice_);
    group->setLayout(form);

    footer_ = new QLabel(
        q(t("La lingua cambia al prossimo avvio di Tessora.", "The language changes the next time Tessora starts.")),
        this);
    footer_->setWordWrap(true);
    QPalette secondary = footer_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    footer_->setPalette(secondary);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(footer_);
    // The stretch takes the spare height, keeping the group and note at the top.
    layout->addStretch();

    // Escape closes the window, as it closes a dialog.
    auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    close->setContext(Qt::WindowShortcut);
    connect(close, &QShortcut::activated, this, &QWidget::close);

    // The language is decided once per run, so the choice is only remembered for the next start.
    connect(languageChoice_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 means no selection, so there is no value to store.
        if (index < 0) return;
        LanguageSetting::store(settingsFile_, languageChoice_->itemData(index).toString().toStdString());
    });
}

}  // namespace tessora
