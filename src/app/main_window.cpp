#include "app/main_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "app/app_resources.h"
#include "app/settings_window.h"
#include "core/format.h"
#include "core/l10n.h"

namespace tessora {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString tq(std::string_view it, std::string_view en) { return q(t(it, en)); }
QString pathText(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

QIcon symbol(std::string_view name) { return QIcon(symbolPath(name)); }

/// The symbol at `size` points with its dark parts in `colour` and its light details kept.
QPixmap tinted(std::string_view name, int size, const QColor& colour) {
    const QPixmap original = symbol(name).pixmap(size, size);
    QPixmap pixmap = original;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_Screen);
    painter.fillRect(pixmap.rect(), colour);
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawPixmap(0, 0, original);
    return pixmap;
}

QLabel* secondaryLabel(const QString& text = {}, bool caption = true) {
    auto* label = new QLabel(text);
    label->setForegroundRole(QPalette::PlaceholderText);
    if (caption) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
    }
    return label;
}

QLabel* headline(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

/// A titled group whose content is inset by 6 points.
QWidget* group(const QString& title, QLayout* content) {
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(headline(title));
    content->setContentsMargins(6, 0, 6, 0);
    column->addLayout(content);
    return box;
}

/// A label that shortens its text in the middle to the width it is given.
class MiddleElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        refit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        refit();
    }
    QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }

private:
    void refit() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(40, width()))); }
    QString full_;
};

/// Table items that sort by a number kept beside their text.
class NumberItem : public QTableWidgetItem {
public:
    NumberItem(const QString& text, qint64 number) : QTableWidgetItem(text), number_(number) {}
    bool operator<(const QTableWidgetItem& other) const override {
        if (auto* item = dynamic_cast<const NumberItem*>(&other)) return number_ < item->number_;
        return QTableWidgetItem::operator<(other);
    }

private:
    qint64 number_;
};

constexpr int kIdRole = Qt::UserRole + 1;

}  // namespace

DialogChooser::DialogChooser(QWidget* parent) : parent_(parent), lastFolder_(QDir::homePath()) {}

std::optional<std::filesystem::path> DialogChooser::run(QFileDialog& dialog) {
    dialog.setDirectory(lastFolder_);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = dialog.selectedFiles().front();
    // The folder that holds the choice, so that the next dialog shows it again.
    lastFolder_ = QFileInfo(chosen).absolutePath();
    return std::filesystem::path(chosen.toStdString());
}

std::optional<std::filesystem::path> DialogChooser::chooseFile(const std::string& title) {
    QFileDialog dialog(parent_, q(title));
    dialog.setFileMode(QFileDialog::ExistingFile);
    return run(dialog);
}

std::optional<std::filesystem::path> DialogChooser::chooseFolder(const std::string& title, const std::string& confirm) {
    QFileDialog dialog(parent_, q(title));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, q(confirm));
    return run(dialog);
}

Filter filterNamed(std::string_view name) {
    if (name == "foto") return Filter::photo;
    if (name == "video") return Filter::video;
    if (name == "audio") return Filter::audio;
    if (name == "documenti") return Filter::document;
    return Filter::all;
}

MainView::MainView(RecoveryModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    initAppResources();
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(14);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* logo = new QLabel;
    logo->setPixmap(tinted("sdcard.fill", 34, palette().color(QPalette::Highlight)));
    header->addWidget(logo, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Tessora"));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    title->setFont(titleFont);
    titles->addWidget(title);
    auto* tagline = secondaryLabel(
        tq("Recupera foto, video e documenti da schede di memoria e chiavette USB cancellate, riformattate o "
           "illeggibili. Il supporto viene solo letto, mai modificato.",
           "Recovers photos, videos and documents from memory cards and USB sticks that were erased, reformatted "
           "or became unreadable. The media is only read, never modified."),
        false);
    tagline->setWordWrap(true);
    titles->addWidget(tagline);
    header->addLayout(titles, 1);
    stack->addLayout(header);

    // Group 1: sources.
    auto* sources = new QVBoxLayout;
    sources->setSpacing(6);
    sourceRows_ = new QVBoxLayout;
    sourceRows_->setSpacing(6);
    sources->addLayout(sourceRows_);
    auto* refresh = new QPushButton(symbol("arrow.clockwise"), tq("Aggiorna elenco", "Refresh list"));
    refresh->setObjectName("refreshButton");
    refresh->setAutoDefault(false);
    connect(refresh, &QPushButton::clicked, this, [this] { model_.refreshDisks(); });
    sources->addWidget(refresh, 0, Qt::AlignLeft);
    sourceGroup_ = group(tq("1. Da dove recuperare", "1. Where to recover from"), sources);
    sourceGroup_->setObjectName("sourceGroup");
    stack->addWidget(sourceGroup_);

    // Group 2: destination.
    auto* destination = new QHBoxLayout;
    destination->setSpacing(10);
    auto* folderIcon = new QLabel;
    folderIcon->setPixmap(symbol("folder").pixmap(20, 20));
    destination->addWidget(folderIcon);
    auto* destinationTexts = new QVBoxLayout;
    auto* elided = new MiddleElidedLabel;
    destinationPath_ = elided;
    destinationPath_->setObjectName("destinationPath");
    destinationTexts->addWidget(destinationPath_);
    destinationNote_ = secondaryLabel();
    destinationNote_->setObjectName("destinationNote");
    destinationTexts->addWidget(destinationNote_);
    destination->addLayout(destinationTexts, 1);
    auto* choose = new QPushButton(tq("Scegli…", "Choose…"));
    choose->setObjectName("chooseDestinationButton");
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, [this] { model_.chooseDestination(); });
    destination->addWidget(choose);
    destinationGroup_ = group(tq("2. Dove salvare", "2. Where to save"), destination);
    destinationGroup_->setObjectName("destinationGroup");
    stack->addWidget(destinationGroup_);

    // Group 3: reading mode.
    auto* readMode = new QVBoxLayout;
    readMode->setSpacing(6);
    imageMode_ = new QRadioButton(
        tq("Copia prima tutto in un'immagine (consigliato)", "First copy everything to an image (recommended)"));
    directMode_ = new QRadioButton(tq("Leggi direttamente dal supporto", "Read directly from the media"));
    imageMode_->setObjectName("imageMode");
    directMode_->setObjectName("directMode");
    readMode->addWidget(imageMode_);
    readMode->addWidget(directMode_);
    imageModeNote_ = secondaryLabel(
        tq("Il supporto viene letto una sola volta: è il metodo più sicuro se è danneggiato. Serve spazio libero pari "
           "alla sua capacità, più quello dei file recuperati.",
           "The media is read only once: the safest method if it is damaged. It needs free space equal to its "
           "capacity, plus the space of the recovered files."));
    imageModeNote_->setWordWrap(true);
    readMode->addWidget(imageModeNote_);
    deleteImage_ =
        new QCheckBox(tq("Elimina l'immagine al termine del recupero", "Delete the image when recovery is finished"));
    deleteImage_->setObjectName("deleteImage");
    readMode->addWidget(deleteImage_);
    directModeNote_ = secondaryLabel(
        tq("Serve solo lo spazio dei file recuperati, ma il supporto viene letto due volte. Adatto a supporti in "
           "buono stato.",
           "Needs only the space of the recovered files, but the media is read twice. Suitable for media in good "
           "condition."));
    directModeNote_->setWordWrap(true);
    readMode->addWidget(directModeNote_);
    connect(imageMode_, &QRadioButton::toggled, this, [this](bool on) {
        if (on && !updating_) model_.setReadMode(ReadMode::image);
    });
    connect(directMode_, &QRadioButton::toggled, this, [this](bool on) {
        if (on && !updating_) model_.setReadMode(ReadMode::direct);
    });
    connect(deleteImage_, &QCheckBox::toggled, this, [this](bool on) {
        if (!updating_) model_.setDeleteImageAfter(on);
    });
    readModeGroup_ = group(tq("3. Come leggere il supporto", "3. How to read the media"), readMode);
    readModeGroup_->setObjectName("readModeGroup");
    stack->addWidget(readModeGroup_);

    // Action area.
    auto* actions = new QVBoxLayout;
    actions->setSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    cancelButton_ = new QPushButton(tq("Annulla", "Cancel"));
    cancelButton_->setObjectName("cancelButton");
    scanButton_ = new QPushButton;
    scanButton_->setObjectName("scanButton");
    recoverButton_ = new QPushButton;
    recoverButton_->setObjectName("recoverButton");
    QFont prominent = recoverButton_->font();
    prominent.setBold(true);
    recoverButton_->setFont(prominent);
    finderButton_ = new QPushButton(symbol("folder"), tq("Mostra nella cartella", "Show in Files"));
    finderButton_->setObjectName("finderButton");
    for (auto* button : {cancelButton_, scanButton_, recoverButton_, finderButton_}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    connect(cancelButton_, &QPushButton::clicked, this, [this] { model_.cancelOperation(); });
    connect(scanButton_, &QPushButton::clicked, this, [this] { model_.startScan(); });
    connect(recoverButton_, &QPushButton::clicked, this, [this] { model_.recoverChecked(); });
    connect(finderButton_, &QPushButton::clicked, this, [this] { model_.showInFinder(); });
    summaryIcon_ = new QLabel;
    summary_ = new QLabel;
    summary_->setObjectName("summary");
    buttons->addWidget(summaryIcon_);
    buttons->addWidget(summary_);
    buttons->addStretch(1);
    actions->addLayout(buttons);
    progressBlock_ = new QWidget;
    progressBlock_->setObjectName("progressBlock");
    auto* progressColumn = new QVBoxLayout(progressBlock_);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(4);
    phase_ = headline({});
    progress_ = new QProgressBar;
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    detail_ = secondaryLabel();
    detail_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    progressColumn->addWidget(phase_);
    progressColumn->addWidget(progress_);
    progressColumn->addWidget(detail_);
    actions->addWidget(progressBlock_);
    stack->addLayout(actions);

    // File area: toolbar.
    toolbar_ = new QWidget;
    toolbar_->setObjectName("fileToolbar");
    auto* tools = new QHBoxLayout(toolbar_);
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(10);
    filters_ = new QButtonGroup(this);
    filters_->setExclusive(true);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    for (std::size_t i = 0; i < kFilters.size(); ++i) {
        auto* segment = new QToolButton;
        segment->setText(q(filterLabel(kFilters[i])));
        segment->setCheckable(true);
        segment->setObjectName(QStringLiteral("filter%1").arg(i));
        filters_->addButton(segment, static_cast<int>(i));
        segments->addWidget(segment);
    }
    connect(filters_, &QButtonGroup::idClicked, this, [this](int id) { model_.setFilter(kFilters.at(id)); });
    tools->addLayout(segments);
    search_ = new QLineEdit;
    search_->setObjectName("searchField");
    search_->setPlaceholderText(tq("Cerca per nome o tipo", "Search by name or type"));
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(200);
    search_->setMaximumWidth(240);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!updating_) model_.setSearch(text.toStdString());
    });
    tools->addWidget(search_);
    listed_ = secondaryLabel();
    listed_->setObjectName("listedCount");
    tools->addWidget(listed_);
    tools->addWidget(secondaryLabel(tq("Spunta:", "Check:")));
    auto visibleIds = [this] {
        std::vector<std::int64_t> ids;
        for (const auto& file : model_.visibleFiles()) ids.push_back(file.id());
        return ids;
    };
    auto* checkAll = new QPushButton(tq("Tutti", "All"));
    checkAll->setObjectName("checkAllButton");
    checkAll->setToolTip(tq("Spunta tutti i file in elenco", "Check all listed files"));
    auto* checkNone = new QPushButton(tq("Nessuno", "None"));
    checkNone->setObjectName("checkNoneButton");
    checkNone->setToolTip(tq("Togli la spunta a tutti i file in elenco", "Uncheck all listed files"));
    for (auto* button : {checkAll, checkNone}) {
        button->setAutoDefault(false);
        button->setStyleSheet(QStringLiteral("padding: 2px 10px;"));
        tools->addWidget(button);
    }
    connect(checkAll, &QPushButton::clicked, this, [this, visibleIds] { model_.setChecked(visibleIds(), true); });
    connect(checkNone, &QPushButton::clicked, this, [this, visibleIds] { model_.setChecked(visibleIds(), false); });
    tools->addStretch(1);
    stack->addWidget(toolbar_);

    // File area: the table and the detail pane.
    auto* tableRow = new QHBoxLayout;
    tableRow->setSpacing(12);
    auto* tableColumn = new QVBoxLayout;
    tableNote_ = secondaryLabel({}, false);
    tableNote_->setObjectName("tableNote");
    tableColumn->addWidget(tableNote_);
    table_ = new QTableWidget(0, 7);
    table_->setObjectName("fileTable");
    table_->setHorizontalHeaderLabels({QString(), tq("Nome", "Name"), tq("Cartella", "Folder"), tq("Tipo", "Type"),
                                       tq("Dimensione", "Size"), tq("Origine del nome", "Name source"),
                                       tq("Dettagli", "Details")});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setMinimumHeight(220);
    table_->verticalHeader()->hide();
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    auto* columns = table_->horizontalHeader();
    columns->setSectionResizeMode(checkColumn, QHeaderView::Fixed);
    columns->setMinimumSectionSize(22);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The details take the rest of the width; the others start at their ideal widths, never narrower
    // than their titles (the Italian ones are longer), with room for the sort arrow.
    columns->setHighlightSections(false);
    const int widths[] = {22, 170, 110, 100, 80, 80};
    for (int i = 0; i < 6; ++i) {
        const QString title = table_->horizontalHeaderItem(i) ? table_->horizontalHeaderItem(i)->text() : QString();
        const int needed = title.isEmpty() ? 0 : columns->fontMetrics().horizontalAdvance(title) + 28;
        table_->setColumnWidth(i, std::max(widths[i], needed));
    }
    columns->setStretchLastSection(true);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
    table_->setSortingEnabled(true);
    columns->setSortIndicator(-1, Qt::AscendingOrder);
    connect(table_, &QTableWidget::cellChanged, this, &MainView::tableItemChanged);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &MainView::tableSelectionChanged);
    tableColumn->addWidget(table_, 1);
    tableRow->addLayout(tableColumn, 1);

    detailPane_ = new QWidget;
    detailPane_->setObjectName("detailPane");
    detailPane_->setFixedWidth(250);
    auto* detailColumn = new QVBoxLayout(detailPane_);
    detailColumn->setContentsMargins(0, 0, 0, 0);
    detailColumn->setSpacing(8);
    preview_ = secondaryLabel();
    preview_->setObjectName("preview");
    preview_->setFixedSize(250, 180);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setWordWrap(true);
    preview_->setStyleSheet(
        QStringLiteral("QLabel#preview { background: rgba(128,128,128,40); border-radius: 10px; }"));
    // The busy indicator while a preview is being made, centred in the preview box.
    auto* previewLayout = new QVBoxLayout(preview_);
    previewSpinner_ = new QProgressBar;
    previewSpinner_->setObjectName("previewSpinner");
    previewSpinner_->setRange(0, 0);
    previewSpinner_->setTextVisible(false);
    previewSpinner_->setFixedSize(72, 8);
    previewSpinner_->hide();
    previewLayout->addWidget(previewSpinner_, 0, Qt::AlignCenter);
    detailColumn->addWidget(preview_);
    fileName_ = headline({});
    fileName_->setObjectName("fileName");
    fileName_->setWordWrap(true);
    fileFolder_ = secondaryLabel();
    fileFolder_->setObjectName("fileFolder");
    fileFolder_->setWordWrap(true);
    fileType_ = secondaryLabel();
    fileType_->setObjectName("fileType");
    fileDate_ = new QLabel;
    fileDate_->setObjectName("fileDate");
    filePieces_ = new QLabel;
    filePieces_->setObjectName("filePieces");
    fileDetail_ = secondaryLabel();
    fileDetail_->setObjectName("fileDetail");
    fileDetail_->setWordWrap(true);
    for (auto* label : {fileName_, fileFolder_, fileType_, fileDate_, filePieces_, fileDetail_})
        detailColumn->addWidget(label);
    detailColumn->addStretch(1);
    tableRow->addWidget(detailPane_);
    stack->addLayout(tableRow, 1);

    // Activity log.
    logToggle_ = new QToolButton;
    logToggle_->setObjectName("logToggle");
    logToggle_->setText(tq("Registro delle operazioni", "Activity log"));
    logToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    logToggle_->setArrowType(Qt::RightArrow);
    logToggle_->setAutoRaise(true);
    log_ = new QTextEdit;
    log_->setObjectName("activityLog");
    log_->setReadOnly(true);
    log_->setFixedHeight(90);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(mono.pointSizeF() * 0.85);
    log_->setFont(mono);
    log_->setVisible(false);
    connect(logToggle_, &QToolButton::clicked, this, [this] {
        showLog_ = !showLog_;
        logToggle_->setArrowType(showLog_ ? Qt::DownArrow : Qt::RightArrow);
        log_->setVisible(showLog_);
    });
    stack->addWidget(logToggle_, 0, Qt::AlignLeft);
    stack->addWidget(log_);

    // A default button acts on Return only inside a dialog: the view forwards Return to its default button.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            for (auto* button : {recoverButton_, scanButton_})
                if (button->isDefault() && button->isVisible() && button->isEnabled()) return button->click();
        });
    }

    connect(&model_, &RecoveryModel::changed, this, &MainView::modelChanged);
    rebuildSources();
    updateDestination();
    updateReadMode();
    rebuildTable();
    updateActions();
    updateDetail();
    updateLog();
    updateAlert();
}

void MainView::modelChanged(RecoveryModel::Field field) {
    using F = RecoveryModel::Field;
    switch (field) {
        case F::disks:
        case F::imageURL: rebuildSources(); break;
        case F::source:
            rebuildSources();
            updateReadMode();
            break;
        case F::destination: updateDestination(); break;
        case F::readMode:
        case F::deleteImageAfter: updateReadMode(); break;
        case F::files:
        case F::filter:
        case F::search:
            rebuildTable();
            updateDetail();
            break;
        case F::checked: updateChecks(); break;
        case F::selection:
        case F::preview:
        case F::previewBusy: updateDetail(); break;
        case F::logLines: updateLog(); break;
        case F::alertMessage: updateAlert(); break;
        default: break;
    }
    updateActions();
}

void MainView::rebuildSources() {
    while (auto* item = sourceRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto addRow = [this](bool selected, std::string_view icon, const QString& title, const QString& subtitle,
                         std::function<void()> action) {
        auto* row = new QPushButton;
        row->setObjectName("sourceRow");
        row->setFlat(true);
        row->setAutoDefault(false);
        row->setCheckable(true);
        row->setChecked(selected);
        row->setAccessibleName(title);
        auto* content = new QHBoxLayout(row);
        content->setContentsMargins(4, 2, 4, 2);
        content->setSpacing(10);
        auto* mark = new QLabel;
        mark->setPixmap(symbol(selected ? "largecircle.fill.circle" : "circle").pixmap(16, 16));
        content->addWidget(mark);
        auto* iconLabel = new QLabel;
        iconLabel->setFixedWidth(20);
        iconLabel->setPixmap(symbol(icon).pixmap(20, 20));
        content->addWidget(iconLabel);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        texts->addWidget(new QLabel(title));
        auto* sub = new MiddleElidedLabel;
        sub->setForegroundRole(QPalette::PlaceholderText);
        QFont font = sub->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        sub->setFont(font);
        sub->setFullText(subtitle);
        texts->addWidget(sub);
        content->addLayout(texts, 1);
        for (auto* child : row->findChildren<QLabel*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->setMinimumHeight(row->sizeHint().height() + 8);
        connect(row, &QPushButton::clicked, this, [row, selected, action] {
            row->setChecked(selected);
            action();
        });
        sourceRows_->addWidget(row);
    };
    if (model_.disks().empty()) {
        auto* none = secondaryLabel(
            tq("Nessuna scheda, chiavetta o disco esterno collegato.", "No card, stick or external drive connected."),
            false);
        none->setObjectName("noDisks");
        sourceRows_->addWidget(none);
    }
    for (const auto& disk : model_.disks()) {
        const bool selected = model_.source() == Source::disk(disk.id);
        addRow(selected, DiskAccess::symbolName(disk), q(DiskAccess::title(disk)), q(DiskAccess::subtitle(disk)),
               [this, id = disk.id] { model_.selectDisk(id); });
    }
    const bool imageSelected = model_.source() == Source::image();
    addRow(imageSelected, "doc", tq("File immagine già copiato…", "Image file already copied…"),
           model_.imageURL() ? pathText(*model_.imageURL())
                             : tq("Scegli un'immagine disco (.img, .dd, .iso)", "Choose a disk image (.img, .dd, .iso)"),
           [this] { model_.chooseImage(); });
}

void MainView::updateDestination() {
    auto* path = static_cast<MiddleElidedLabel*>(destinationPath_);
    if (model_.destination()) {
        path->setFullText(pathText(*model_.destination()));
        destinationNote_->setText(q(model_.freeSpaceText()));
    } else {
        path->setFullText(tq("Nessuna cartella scelta", "No folder chosen"));
        destinationNote_->setText(tq("Scegli una cartella su questo computer o su un altro disco, non sul supporto "
                                     "da recuperare.",
                                     "Choose a folder on this computer or on another drive, not on the media being "
                                     "recovered."));
    }
}

void MainView::updateReadMode() {
    updating_ = true;
    const bool image = model_.readMode() == ReadMode::image;
    imageMode_->setChecked(image);
    directMode_->setChecked(!image);
    deleteImage_->setChecked(model_.deleteImageAfter());
    imageModeNote_->setVisible(image);
    deleteImage_->setVisible(image);
    directModeNote_->setVisible(!image);
    readModeGroup_->setVisible(model_.isDiskSource());
    updating_ = false;
}

void MainView::updateActions() {
    const bool working = model_.isWorking();
    const Stage stage = model_.stage();
    const bool hasFiles = !model_.files().empty();
    for (auto* groupBox : {sourceGroup_, destinationGroup_, readModeGroup_}) groupBox->setEnabled(!working);

    cancelButton_->setVisible(working);
    scanButton_->setVisible(!working);
    scanButton_->setText(stage == Stage::idle ? tq("Analizza", "Scan") : tq("Analizza di nuovo", "Scan again"));
    scanButton_->setEnabled(model_.canStart());
    const bool showRecover = !working && (stage == Stage::scanned || stage == Stage::done) && hasFiles;
    recoverButton_->setVisible(showRecover);
    const auto count = static_cast<qint64>(model_.checked().size());
    const auto size = q(formatBytes(model_.checkedBytes()));
    recoverButton_->setText(QStringLiteral("%1%2%3%4)")
                                .arg(tq("Recupera ", "Recover "))
                                .arg(count)
                                .arg(tq(" file (", " files ("))
                                .arg(size));
    recoverButton_->setEnabled(!model_.checked().empty());
    finderButton_->setVisible(!working && stage == Stage::done);
    // Return activates the recovery right after a scan, a new scan otherwise.
    const bool recoverIsDefault = stage == Stage::scanned && showRecover;
    recoverButton_->setDefault(recoverIsDefault);
    scanButton_->setDefault(!recoverIsDefault && !working);

    const bool showSummary = !model_.summary().empty() && !working;
    summary_->setVisible(showSummary);
    summaryIcon_->setVisible(showSummary);
    summary_->setText(q(model_.summary()));
    summaryIcon_->setPixmap(symbol(stage == Stage::done ? "checkmark.circle.fill" : "magnifyingglass").pixmap(16, 16));

    progressBlock_->setVisible(working);
    phase_->setText(q(model_.phase()));
    progress_->setValue(static_cast<int>(std::clamp(model_.progress(), 0.0, 1.0) * 1000));
    detail_->setText(q(model_.detail()));

    toolbar_->setVisible(hasFiles);
    toolbar_->setEnabled(!working);
    detailPane_->setVisible(hasFiles);
    if (!hasFiles)
        tableNote_->setText(working ? tq("Analisi in corso…", "Scanning…")
                                    : tq("I file trovati compariranno qui.", "Files found will appear here."));
    else if (table_->rowCount() == 0)
        tableNote_->setText(tq("Nessun file corrisponde al filtro.", "No files match the filter."));
    tableNote_->setVisible(!hasFiles || table_->rowCount() == 0);
    updateChecks();
}

void MainView::rebuildTable() {
    updating_ = true;
    const auto files = model_.visibleFiles();
    table_->setSortingEnabled(false);
    table_->clearContents();
    table_->setRowCount(static_cast<int>(files.size()));
    const QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (int row = 0; row < static_cast<int>(files.size()); ++row) {
        const auto& file = files[static_cast<std::size_t>(row)];
        auto* check = new NumberItem({}, model_.checked().count(file.id()) ? 1 : 0);
        check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        check->setCheckState(model_.checked().count(file.id()) ? Qt::Checked : Qt::Unchecked);
        check->setData(kIdRole, QVariant::fromValue<qint64>(file.id()));
        table_->setItem(row, checkColumn, check);
        auto* name = new QTableWidgetItem(q(file.outputName));
        name->setData(kIdRole, QVariant::fromValue<qint64>(file.id()));
        table_->setItem(row, nameColumn, name);
        auto* folder = new QTableWidgetItem(q(file.folder));
        folder->setToolTip(q(file.folder));
        folder->setForeground(palette().brush(QPalette::PlaceholderText));
        table_->setItem(row, folderColumn, folder);
        table_->setItem(row, typeColumn, new QTableWidgetItem(q(file.typeLabel)));
        auto* size = new NumberItem(q(formatBytes(file.size)), file.size);
        size->setFont(digits);
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table_->setItem(row, sizeColumn, size);
        auto* source = new QTableWidgetItem(q(file.nameSourceLabel()));
        source->setForeground(palette().brush(QPalette::PlaceholderText));
        table_->setItem(row, nameSourceColumn, source);
        auto* detail = new QTableWidgetItem(q(file.detail));
        detail->setToolTip(q(file.detail));
        detail->setForeground(palette().brush(QPalette::PlaceholderText));
        table_->setItem(row, detailColumn, detail);
    }
    table_->setSortingEnabled(true);
    for (int row = 0; row < table_->rowCount(); ++row) {
        const auto id = table_->item(row, checkColumn)->data(kIdRole).toLongLong();
        if (model_.selection().count(id)) table_->selectRow(row);
    }
    listed_->setText(QString::number(files.size()) + tq(" in elenco", " listed"));
    for (std::size_t i = 0; i < kFilters.size(); ++i)
        if (kFilters[i] == model_.filter()) filters_->button(static_cast<int>(i))->setChecked(true);
    if (search_->text().toStdString() != model_.search()) search_->setText(q(model_.search()));
    updating_ = false;
}

void MainView::updateChecks() {
    updating_ = true;
    const bool working = model_.isWorking();
    for (int row = 0; row < table_->rowCount(); ++row) {
        auto* item = table_->item(row, checkColumn);
        if (!item) continue;
        const bool on = model_.checked().count(item->data(kIdRole).toLongLong()) > 0;
        if ((item->checkState() == Qt::Checked) != on) item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        auto flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
        if (!working) flags |= Qt::ItemIsUserCheckable;
        if (item->flags() != flags) item->setFlags(flags);
    }
    updating_ = false;
}

void MainView::tableItemChanged(int row, int column) {
    if (updating_ || column != checkColumn) return;
    auto* item = table_->item(row, column);
    if (!item) return;
    model_.setChecked({item->data(kIdRole).toLongLong()}, item->checkState() == Qt::Checked);
}

void MainView::tableSelectionChanged() {
    if (updating_) return;
    std::set<std::int64_t> ids;
    for (const auto& index : table_->selectionModel()->selectedRows(checkColumn))
        ids.insert(table_->item(index.row(), checkColumn)->data(kIdRole).toLongLong());
    if (ids != model_.selection()) model_.setSelection(std::move(ids));
}

void MainView::updateDetail() {
    const auto file = model_.selectedFile();
    previewSpinner_->setVisible(!model_.preview() && model_.previewBusy());
    if (model_.preview()) {
        QPixmap picture = QPixmap::fromImage(*model_.preview())
                              .scaled(preview_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        preview_->setPixmap(picture);
    } else if (model_.previewBusy()) {
        preview_->clear();
    } else {
        preview_->setText(file ? tq("Anteprima non disponibile per questo file", "Preview not available for this file")
                               : tq("Seleziona un file per vederne l'anteprima", "Select a file to see its preview"));
    }
    for (auto* label : {fileName_, fileFolder_, fileType_, fileDate_, filePieces_, fileDetail_}) label->hide();
    if (!file) return;
    fileName_->setText(q(file->outputName));
    fileName_->show();
    if (!file->folder.empty()) {
        fileFolder_->setText(q(file->folder));
        fileFolder_->show();
    }
    fileType_->setText(q(file->typeLabel + " · " + formatBytes(file->size)));
    fileType_->show();
    if (file->modified) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(file->modified->time_since_epoch()).count();
        const QLocale locale(q(L10n::locale()));
        const auto when = QDateTime::fromSecsSinceEpoch(seconds);
        fileDate_->setText(tq("Data originale: ", "Original date: ") +
                           locale.toString(when.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
                           locale.toString(when.time(), QLocale::ShortFormat));
        fileDate_->show();
    }
    const auto pieces = file->pieces().size();
    if (pieces >= 2) {
        filePieces_->setText(tq("Ricomposto da ", "Reassembled from ") + QString::number(pieces) +
                             tq(" frammenti", " fragments"));
        filePieces_->show();
    }
    if (!file->detail.empty()) {
        fileDetail_->setText(q(file->detail));
        fileDetail_->show();
    }
}

void MainView::updateLog() {
    QStringList lines;
    for (const auto& line : model_.logLines()) lines << q(line);
    log_->setPlainText(lines.join('\n'));
}

void MainView::updateAlert() {
    const auto& message = model_.alertMessage();
    if (!message) {
        if (alert_) {
            alert_->disconnect(this);
            alert_->close();
            alert_->deleteLater();
            alert_ = nullptr;
        }
        return;
    }
    if (alert_) {
        alert_->setText(q(*message));
        return;
    }
    alert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tessora"), q(*message), QMessageBox::NoButton, this);
    alert_->setObjectName("alert");
    // A refused open of a disk: the help on reading disks here (consent through polkit, or root).
    if (message->find(t("consenso di un amministratore", "administrator's consent")) != std::string::npos) {
        auto* settings = alert_->addButton(tq("Come leggere un disco", "How to read a disk"), QMessageBox::AcceptRole);
        settings->setObjectName("openSettingsButton");
        connect(settings, &QPushButton::clicked, this, [this] { model_.openPrivacySettings(); });
    }
    auto* ok = alert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    ok->setObjectName("okButton");
    alert_->setEscapeButton(ok);
    connect(alert_, &QMessageBox::finished, this, [this] {
        auto* shown = alert_;
        alert_ = nullptr;
        if (shown) shown->deleteLater();
        model_.setAlertMessage(std::nullopt);
    });
    alert_->open();
}

MainWindow::MainWindow(RecoveryModel& model, QWidget* parent) : QMainWindow(parent), chooser_(this) {
    setWindowTitle(QStringLiteral("Tessora"));
    setCentralWidget(new MainView(model));
    model.setChooser(&chooser_);
    auto* menu = menuBar()->addMenu(QStringLiteral("Tessora"));
    settingsAction_ = menu->addAction(tq("Impostazioni…", "Settings…"));
    settingsAction_->setMenuRole(QAction::PreferencesRole);
    settingsAction_->setShortcut(QKeySequence::Preferences);
    connect(settingsAction_, &QAction::triggered, this, [this] {
        if (!settings_) {
            settings_ = new SettingsWindow(L10n::settingsFilePath(), this);
            settings_->setWindowFlag(Qt::Window);
            settings_->setWindowTitle(tq("Impostazioni", "Settings"));
        }
        settings_->show();
        settings_->raise();
    });
    auto* quit = menu->addAction(tq("Esci", "Quit"));
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, &QMainWindow::close);
}

}  // namespace tessora
