/*
 * Builds the main window and keeps its widgets in step with the recovery model. What the user does
 * goes to the model as calls such as startScan or setFilter; changes come back as changed(field),
 * and MainView::modelChanged refreshes the parts that field concerns and then the action area. The
 * flags updating_ and selecting_ keep this from going round in circles, by marking changes that
 * the code makes itself. MainWindow adds the menu, the settings window and the file dialogs, and
 * holds back a close until a running operation has stopped.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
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
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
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
    // Painting on this copy leaves original as it was, which is needed below as the mask.
    QPixmap pixmap = original;
    QPainter painter(&pixmap);
    // Screen mixes each channel as a + b - a*b: black (0) takes the colour's value, white (1)
    // stays white, and greys land between the two.
    painter.setCompositionMode(QPainter::CompositionMode_Screen);
    painter.fillRect(pixmap.rect(), colour);
    // The fill has also coloured the transparent surroundings. This mode keeps a pixel only as far
    // as original is opaque there, which brings back the symbol's outline.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawPixmap(0, 0, original);
    return pixmap;
}

QLabel* secondaryLabel(const QString& text = {}, bool caption = true) {
    auto* label = new QLabel(text);
    // A palette role instead of a fixed colour lets the label follow a change of the palette.
    label->setForegroundRole(QPalette::PlaceholderText);
    if (caption) {
        QFont font = label->font();
        // The size is relative to the label's own font: 10 points become 8.5.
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

/// A titled group whose content is inset by 6 points and kept at the top; `trailing` goes at the right of
/// the title.
QWidget* group(const QString& title, QLayout* content, QWidget* trailing = nullptr) {
    // The box has no parent yet; the caller's layout adopts it. The content layout and the
    // trailing widget in turn become the box's own.
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(headline(title));
    titleRow->addStretch(1);
    if (trailing) titleRow->addWidget(trailing);
    column->addLayout(titleRow);
    content->setContentsMargins(6, 0, 6, 0);
    column->addLayout(content);
    column->addStretch(1);
    return box;
}

/// A scroll area without frame or background of its own, scrolling vertically only.
QScrollArea* plainScrollArea(QWidget* content) {
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    // The content takes the width of the viewport. With the horizontal bar switched off, anything
    // wider could not be reached.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(content);
    area->viewport()->setAutoFillBackground(false);
    // setWidget switches the content's background on, so this has to come after it.
    content->setAutoFillBackground(false);
    return area;
}

/// A label that shortens its text in the middle to the width it is given.
class MiddleElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // The whole text is kept apart from the shown one. A text given through setText would be
    // replaced by the old full_ at the next resize, so callers use this method.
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
    // QLabel would ask for the full width of the shown text and could not be made narrower. 40 is
    // also the least width refit() shortens to.
    QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }
    // The hint is measured on the whole text, not on the shortened one; otherwise a label once
    // shortened would not ask for its room again.
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_) + 4, QLabel::sizeHint().height()};
    }

private:
    void refit() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(40, width()))); }
    QString full_;
};

/// The preview box: a picture scaled to fit whatever height the pane gives it, or a message.
class PreviewLabel : public QLabel {
public:
    static constexpr int kWidth = 240;
    static constexpr int kHeight = 180;
    static constexpr int kMinimumHeight = 100;

    // The height may move between 100 and 180, which lets the pane shrink the picture before it
    // has to scroll.
    PreviewLabel() {
        setMinimumHeight(kMinimumHeight);
        setMaximumHeight(kHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    void setImage(std::optional<QImage> image) {
        image_ = std::move(image);
        // The painting tells whether scaled_ is current by its size alone, so a new picture of the
        // same proportions would show the old one if this were not emptied.
        scaled_ = {};
        // Removes the message, which would otherwise be drawn beneath the picture. Without a
        // picture the text is left for the caller to set.
        if (image_) clear();
        update();
    }
    QSize sizeHint() const override { return {kWidth, kHeight}; }
    QSize minimumSizeHint() const override { return {120, kMinimumHeight}; }
    // A label with word wrap normally asks for a height that depends on its width; here the pane
    // alone decides the height.
    bool hasHeightForWidth() const override { return false; }

protected:
    void paintEvent(QPaintEvent* event) override {
        // Draws the style sheet's background and the message, if there is one; the picture goes on
        // top.
        QLabel::paintEvent(event);
        if (!image_ || image_->isNull()) return;
        const QRect area = contentsRect().adjusted(4, 4, -4, -4);
        // A picture of 4000 by 3000 in an area of 232 by 172 is limited by the height and becomes
        // 229 by 172. On a screen with ratio 2 the pixmap then has 458 by 344 pixels.
        const QSize size = image_->size().scaled(area.size(), Qt::KeepAspectRatio);
        if (size.isEmpty()) return;
        const qreal ratio = devicePixelRatioF();
        const QSize pixels = (QSizeF(size) * ratio).toSize();
        // The smooth scaling is costly, so it is repeated only when the size in pixels changes and
        // not at each repaint.
        if (scaled_.size() != pixels) {
            scaled_ = QPixmap::fromImage(image_->scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            // Tells the painter that these are device pixels; without it the picture would be
            // drawn at twice its size on a screen with ratio 2.
            scaled_.setDevicePixelRatio(ratio);
        }
        QRect target(QPoint(), size);
        target.moveCenter(area.center());
        QPainter(this).drawPixmap(target.topLeft(), scaled_);
    }

private:
    std::optional<QImage> image_;
    QPixmap scaled_;
};

/// The detail pane's content: in a scroll area that gives it its height for its width, it asks for the
/// least height its lines need, so that the preview shrinks before the pane scrolls.
class DetailContent : public QWidget {
public:
    // The layout's minimum counts the preview at 100 and the wrapped labels at the lines they need
    // for this width. The ordinary answer would count the preview at its preferred 180.
    int heightForWidth(int width) const override {
        return layout() ? layout()->minimumHeightForWidth(width) : QWidget::heightForWidth(width);
    }
};

/// Asks `text` with the buttons `accept` and `keep`; `keep`, the safe answer, is the default and the one
/// Escape gives. Whether the user chose `accept`.
bool confirmed(QWidget* parent, const QString& text, const QString& accept, const QString& keep) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Tessora"), text, QMessageBox::NoButton, parent);
    box.setObjectName("confirmation");
    auto* yes = box.addButton(accept, QMessageBox::AcceptRole);
    yes->setObjectName("confirmButton");
    auto* no = box.addButton(keep, QMessageBox::RejectRole);
    no->setObjectName("keepButton");
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    // exec() runs its own event loop, so the model can go on changing while the question is open;
    // callers have to look at its state again afterwards.
    box.exec();
    // The asking window has the keys again, as it had before the question.
    if (parent) parent->window()->activateWindow();
    return box.clickedButton() == yes;
}

/// Rows of the source list shown before it scrolls.
constexpr int kSourceRowsShown = 3;

}  // namespace

DialogChooser::DialogChooser(QWidget* parent) : parent_(parent), lastFolder_(QDir::homePath()) {}

// Shared by the file and the folder dialog, so a choice in one sets where the other opens. After
// choosing the folder /data/out the next dialog opens in /data; a cancelled dialog leaves the
// remembered folder as it was.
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

// The names are the Italian ones whatever the language of the window, and capitals count. An
// unknown or empty name shows all files.
Filter filterNamed(std::string_view name) {
    if (name == "foto") return Filter::photo;
    if (name == "video") return Filter::video;
    if (name == "audio") return Filter::audio;
    if (name == "documenti") return Filter::document;
    return Filter::all;
}

// Creates the widgets from top to bottom, then connects to the model and shows its state once. The
// update methods touch members made all through this constructor, so they may be called only at
// its end.
MainView::MainView(RecoveryModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    initAppResources();
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 12, 16, 12);
    stack->setSpacing(10);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* logo = new QLabel;
    logo->setPixmap(tinted("sdcard.fill", 34, palette().color(QPalette::Highlight)));
    header->addWidget(logo, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Tessora"));
    title->setObjectName("title");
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
    tagline->setObjectName("tagline");
    tagline->setWordWrap(true);
    titles->addWidget(tagline);
    header->addLayout(titles, 1);
    stack->addLayout(header);

    // The three choices side by side, so that the files get the height of the window.
    auto* setup = new QHBoxLayout;
    setup->setSpacing(24);

    // Group 1: sources, a list that scrolls beyond a few rows.
    auto* sources = new QVBoxLayout;
    sources->setSpacing(6);
    auto* rows = new QWidget;
    sourceRows_ = new QVBoxLayout(rows);
    sourceRows_->setContentsMargins(0, 0, 0, 0);
    sourceRows_->setSpacing(4);
    sourceScroll_ = plainScrollArea(rows);
    sourceScroll_->setObjectName("sourceList");
    sourceScroll_->setFocusPolicy(Qt::NoFocus);
    sources->addWidget(sourceScroll_);
    auto* refresh = new QPushButton(symbol("arrow.clockwise"), tq("Aggiorna elenco", "Refresh list"));
    refresh->setObjectName("refreshButton");
    // Keeps the focus from making this a default button; updateActions decides which button is the
    // default.
    refresh->setAutoDefault(false);
    refresh->setFlat(true);
    connect(refresh, &QPushButton::clicked, this, [this] { model_.refreshDisks(); });
    sourceGroup_ = group(tq("1. Da dove recuperare", "1. Where to recover from"), sources, refresh);
    sourceGroup_->setObjectName("sourceGroup");
    // The stretch numbers 4, 3 and 4 share out the width: 1100 pixels give about 400, 300 and 400,
    // as far as the contents allow. With the third group hidden the first two share 4 to 3.
    setup->addWidget(sourceGroup_, 4);

    // Group 2: destination.
    auto* destination = new QVBoxLayout;
    destination->setSpacing(4);
    auto* destinationRow = new QHBoxLayout;
    destinationRow->setSpacing(8);
    auto* folderIcon = new QLabel;
    folderIcon->setPixmap(symbol("folder").pixmap(20, 20));
    destinationRow->addWidget(folderIcon);
    // updateDestination casts this member to MiddleElidedLabel, so it has to be made as one.
    destinationPath_ = new MiddleElidedLabel;
    destinationPath_->setObjectName("destinationPath");
    destinationRow->addWidget(destinationPath_, 1);
    auto* choose = new QPushButton(tq("Scegli…", "Choose…"));
    choose->setObjectName("chooseDestinationButton");
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, [this] { model_.chooseDestination(); });
    destinationRow->addWidget(choose);
    destination->addLayout(destinationRow);
    destinationNote_ = secondaryLabel();
    destinationNote_->setObjectName("destinationNote");
    destinationNote_->setWordWrap(true);
    destination->addWidget(destinationNote_);
    destinationGroup_ = group(tq("2. Dove salvare", "2. Where to save"), destination);
    destinationGroup_->setObjectName("destinationGroup");
    setup->addWidget(destinationGroup_, 3);

    // Group 3: reading mode.
    auto* readMode = new QVBoxLayout;
    readMode->setSpacing(4);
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
    // A choice toggles both buttons, one off and one on; testing for on makes it a single call to
    // the model. updating_ is set while updateReadMode moves the buttons itself.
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
    setup->addWidget(readModeGroup_, 4);
    stack->addLayout(setup);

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
    // Cancel comes first: it takes the place of Scan, which hides while an operation runs.
    for (auto* button : {cancelButton_, scanButton_, recoverButton_, finderButton_}) {
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    // While this timer runs, Cancel is visible but disabled, so the second click of a double click
    // on Scan does not cancel the scan. A single-shot timer is already inactive when it reports,
    // so updateActions then finds it stopped and enables the button.
    cancelDelay_ = new QTimer(this);
    cancelDelay_->setSingleShot(true);
    cancelDelay_->setInterval(kCancelDelayMs);
    connect(cancelDelay_, &QTimer::timeout, this, &MainView::updateActions);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { model_.cancelOperation(); });
    connect(scanButton_, &QPushButton::clicked, this, &MainView::requestScan);
    connect(recoverButton_, &QPushButton::clicked, this, [this] { model_.recoverChecked(); });
    connect(finderButton_, &QPushButton::clicked, this, [this] { model_.showInFinder(); });
    summaryIcon_ = new QLabel;
    // updateActions casts summary_ to MiddleElidedLabel, which also keeps a long summary from
    // widening the window.
    summary_ = new MiddleElidedLabel;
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
    // Steps of a thousandth: updateActions turns a progress between 0 and 1 into this range.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    detail_ = secondaryLabel();
    // Replaces the small caption font. With characters of equal width the line moves less as it is
    // rewritten during an operation.
    detail_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    progressColumn->addWidget(phase_);
    progressColumn->addWidget(progress_);
    progressColumn->addWidget(detail_);
    actions->addWidget(progressBlock_);
    stack->addLayout(actions);

    // File area: toolbar.
    auto* filesPane = new QWidget;
    filesPane->setObjectName("filesPane");
    auto* filesColumn = new QVBoxLayout(filesPane);
    filesColumn->setContentsMargins(0, 0, 0, 0);
    filesColumn->setSpacing(6);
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
        // The identifier is the filter's index in kFilters; the click handler and updateListing
        // both rely on it to get from button to filter and back.
        filters_->addButton(segment, static_cast<int>(i));
        segments->addWidget(segment);
    }
    // idClicked comes from clicks and not from setChecked, so this handler needs no test of
    // updating_, unlike the search field's.
    connect(filters_, &QButtonGroup::idClicked, this, [this](int id) { model_.setFilter(kFilters.at(id)); });
    tools->addLayout(segments);
    search_ = new QLineEdit;
    search_->setObjectName("searchField");
    search_->setPlaceholderText(tq("Cerca per nome o tipo", "Search by name or type"));
    search_->setClearButtonEnabled(true);
    search_->setMinimumWidth(160);
    search_->setMaximumWidth(240);
    // textChanged is also sent when updateListing writes the model's search into the field; that
    // text must not go back to the model.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!updating_) model_.setSearch(text.toStdString());
    });
    tools->addWidget(search_, 1);
    listed_ = secondaryLabel();
    listed_->setObjectName("listedCount");
    tools->addWidget(listed_);
    tools->addStretch(1);
    tools->addWidget(secondaryLabel(tq("Spunta:", "Check:")));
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
    connect(checkAll, &QPushButton::clicked, this, [this] { model_.setVisibleChecked(true); });
    connect(checkNone, &QPushButton::clicked, this, [this] { model_.setVisibleChecked(false); });
    filesColumn->addWidget(toolbar_);

    // File area: the table and the detail pane.
    auto* tableRow = new QHBoxLayout;
    tableRow->setSpacing(12);
    auto* tableColumn = new QVBoxLayout;
    tableColumn->setSpacing(4);
    tableNote_ = secondaryLabel({}, false);
    tableNote_->setObjectName("tableNote");
    tableColumn->addWidget(tableNote_);
    // Made before the view connects to the model, so that the rows are up to date when the view reads them.
    fileModel_ = new FileTableModel(model_, this);
    fileModel_->setSecondaryBrush(palette().brush(QPalette::PlaceholderText));
    fileModel_->setDigitsFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    table_ = new QTableView;
    table_->setObjectName("fileTable");
    table_->setModel(fileModel_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab moves on to the next control, not from cell to cell.
    table_->setTabKeyNavigation(false);
    table_->setMinimumHeight(90);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // One fixed height for all rows, taken from the font, spares the view from measuring each row
    // of a long list.
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
    auto* columns = table_->horizontalHeader();
    columns->setMinimumSectionSize(22);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The details take the rest of the width; the others start at their ideal widths, never narrower
    // than their titles (the Italian ones are longer), with room for the sort arrow.
    columns->setHighlightSections(false);
    // Starting widths of the first six columns; the seventh, the details, stretches.
    const int widths[] = {22, 170, 110, 80, 80, 80};
    for (int i = 0; i < 6; ++i) {
        const QString heading = fileModel_->headerData(i, Qt::Horizontal).toString();
        // The 28 pixels hold the sort arrow and the margins. A title 90 wide needs 118, so the
        // folder column would start at 118 instead of 110; the check column has no title and keeps
        // its 22.
        const int needed = heading.isEmpty() ? 0 : columns->fontMetrics().horizontalAdvance(heading) + 28;
        table_->setColumnWidth(i, std::max(widths[i], needed));
    }
    columns->setSectionResizeMode(checkColumn, QHeaderView::Fixed);
    columns->setStretchLastSection(true);
    // Enabling sorting sorts at once by the indicator's column. Set to -1 beforehand, it leaves
    // the files in their own order until a header is clicked.
    columns->setSortIndicator(-1, Qt::AscendingOrder);
    table_->setSortingEnabled(true);
    // setModel gives the view a new selection model, so this connection has to come after it.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MainView::tableSelectionChanged);
    // Brings the table's key presses to eventFilter before the table handles them.
    table_->installEventFilter(this);
    tableColumn->addWidget(table_, 1);
    tableRow->addLayout(tableColumn, 1);

    // The detail pane scrolls when the window is too low for all of it; the preview shrinks first.
    auto* detailContent = new DetailContent;
    auto* detailColumn = new QVBoxLayout(detailContent);
    detailColumn->setContentsMargins(0, 0, 4, 0);
    detailColumn->setSpacing(6);
    // updateDetail casts preview_ back to PreviewLabel to hand over the picture.
    auto* preview = new PreviewLabel;
    preview_ = preview;
    preview_->setObjectName("preview");
    preview_->setForegroundRole(QPalette::PlaceholderText);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setWordWrap(true);
    // The selector names this label alone, so the progress bar inside keeps its own look. The
    // padding also narrows contentsRect(), from which the picture's place is worked out.
    preview_->setStyleSheet(
        QStringLiteral("QLabel#preview { background: rgba(128,128,128,40); border-radius: 10px; padding: 6px; }"));
    // The busy indicator while a preview is being made, centred in the preview box.
    auto* previewLayout = new QVBoxLayout(preview_);
    previewSpinner_ = new QProgressBar;
    previewSpinner_->setObjectName("previewSpinner");
    // An empty range turns the bar into a busy indicator without an end.
    previewSpinner_->setRange(0, 0);
    previewSpinner_->setTextVisible(false);
    previewSpinner_->setFixedSize(72, 8);
    previewSpinner_->hide();
    previewLayout->addWidget(previewSpinner_, 0, Qt::AlignCenter);
    detailColumn->addWidget(preview_);
    // Names and folders are shortened in the middle (their tips hold them whole): a long name has no
    // place to wrap.
    fileName_ = new MiddleElidedLabel;
    QFont bold = fileName_->font();
    bold.setBold(true);
    fileName_->setFont(bold);
    fileName_->setObjectName("fileName");
    fileFolder_ = new MiddleElidedLabel;
    fileFolder_->setForegroundRole(QPalette::PlaceholderText);
    QFont caption = fileFolder_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    fileFolder_->setFont(caption);
    fileFolder_->setObjectName("fileFolder");
    fileType_ = secondaryLabel();
    fileType_->setObjectName("fileType");
    fileType_->setWordWrap(true);
    fileDate_ = new QLabel;
    fileDate_->setObjectName("fileDate");
    fileDate_->setWordWrap(true);
    filePieces_ = new QLabel;
    filePieces_->setObjectName("filePieces");
    filePieces_->setWordWrap(true);
    fileDetail_ = secondaryLabel();
    fileDetail_->setObjectName("fileDetail");
    fileDetail_->setWordWrap(true);
    for (auto* label : {fileName_, fileFolder_, fileType_, fileDate_, filePieces_, fileDetail_}) {
        // The pane's width, never more: the lines wrap or shorten within it.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        detailColumn->addWidget(label);
    }
    detailColumn->addStretch(1);
    detailPane_ = plainScrollArea(detailContent);
    detailPane_->setObjectName("detailPane");
    detailPane_->setFocusPolicy(Qt::NoFocus);
    // Room for the scroll bar is kept even while it is hidden, so the lines do not wrap anew when
    // it appears. With a bar 15 wide the pane has 240 + 4 + 15 = 259; the 4 is the right margin of
    // the column.
    detailPane_->setFixedWidth(PreviewLabel::kWidth + 4 + detailPane_->verticalScrollBar()->sizeHint().width());
    tableRow->addWidget(detailPane_);
    filesColumn->addLayout(tableRow, 1);

    // Activity log: a lower pane that takes its height from the table when expanded.
    logPane_ = new QWidget;
    logPane_->setObjectName("logPane");
    auto* logColumn = new QVBoxLayout(logPane_);
    logColumn->setContentsMargins(0, 0, 0, 0);
    logColumn->setSpacing(4);
    logToggle_ = new QToolButton;
    logToggle_->setObjectName("logToggle");
    logToggle_->setText(tq("Registro delle operazioni", "Activity log"));
    logToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    logToggle_->setArrowType(Qt::RightArrow);
    logToggle_->setAutoRaise(true);
    logColumn->addWidget(logToggle_, 0, Qt::AlignLeft);
    log_ = new QTextEdit;
    log_->setObjectName("activityLog");
    log_->setReadOnly(true);
    // Tab leaves the log for the next control, as it does in the table.
    log_->setTabChangesFocus(true);
    log_->setMinimumHeight(48);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(mono.pointSizeF() * 0.85);
    log_->setFont(mono);
    logColumn->addWidget(log_, 1);
    connect(logToggle_, &QToolButton::clicked, this, [this] { setLogShown(!showLog_); });

    splitter_ = new QSplitter(Qt::Vertical);
    splitter_->setObjectName("fileSplitter");
    // Dragging the handle cannot push either pane out of sight; the log is folded by its toggle
    // only.
    splitter_->setChildrenCollapsible(false);
    splitter_->addWidget(filesPane);
    splitter_->addWidget(logPane_);
    // A window that grows gives its extra height to the table, while the log keeps its own.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    stack->addWidget(splitter_, 1);
    setLogShown(false);

    // Return runs the default action of the moment wherever the focus is in the window; a default button
    // alone acts on Return only inside a dialog.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &MainView::runDefaultAction);
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    // Harmless while nothing runs, since confirmStop then returns without a question.
    connect(escape, &QShortcut::activated, this, [this] { confirmStop(false); });

    // Slots run in the order they were connected, and fileModel_ connected itself when it was
    // made. By the time this slot reads the table, the rows belong to the new state.
    connect(&model_, &RecoveryModel::changed, this, &MainView::modelChanged);
    // The signal reports later changes only, so the state the model already has is shown by one
    // call of each method.
    rebuildSources();
    updateDestination();
    updateReadMode();
    updateListing();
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
            // The source decides both which row is marked and whether the reading mode is offered
            // at all.
            rebuildSources();
            updateReadMode();
            break;
        case F::destination: updateDestination(); break;
        case F::readMode:
        case F::deleteImageAfter: updateReadMode(); break;
        case F::files:
        case F::filter:
        case F::search:
            restoreSelection();
            updateListing();
            updateDetail();
            break;
        case F::selection:
            // A selection the model changed itself (a new scan clears it) shows in the table too.
            if (!selecting_) restoreSelection();
            updateDetail();
            break;
        case F::preview:
        case F::previewBusy: updateDetail(); break;
        case F::logLines: updateLog(); break;
        case F::alertMessage: updateAlert(); break;
        default: break;
    }
    // Fields without a case, the stage among them, are shown by this call alone.
    updateActions();
}

bool MainView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Space acts on all selected rows and from any column. With Ctrl or Shift held the key
        // keeps the table's own meaning, and returning true keeps the table from handling the
        // plain key a second time.
        if ((key->key() == Qt::Key_Space || key->key() == Qt::Key_Select) && key->modifiers() == Qt::NoModifier) {
            toggleSelectedChecks();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainView::setLogShown(bool shown) {
    const int toggleHeight = logToggle_->sizeHint().height();
    // The height is taken before the log is hidden, because a folded pane is only as high as its
    // toggle. The test of isVisible() also keeps the call from the constructor from storing a
    // height that was not laid out yet.
    if (!shown && log_->isVisible()) logHeight_ = logPane_->height();
    showLog_ = shown;
    logToggle_->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    log_->setVisible(shown);
    // Folded, the pane is the toggle alone and the table has the rest.
    logPane_->setMaximumHeight(shown ? QWIDGETSIZE_MAX : toggleHeight);
    // With the log folded there is nothing to drag. Handle 1 is the one between the two panes.
    if (auto* handle = splitter_->handle(1)) handle->setEnabled(shown);
    if (!shown) return;
    const QList<int> sizes = splitter_->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    // A splitter that was not laid out yet has no heights to share.
    if (total <= 0) return;
    const int wanted = std::clamp(logHeight_, toggleHeight + 4 + log_->minimumHeight(), std::max(total / 2, 1));
    splitter_->setSizes({total - wanted, wanted});
}

void MainView::rebuildSources() {
    // takeAt hands over the item without deleting its widget, so each of the two is deleted here.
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
        // The button has no text of its own, only labels inside it, so assistive tools need the
        // name given explicitly.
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
        // Lets the mouse reach the button through the labels, so the whole row can be clicked.
        for (auto* child : row->findChildren<QLabel*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A push button works out its hint from its own text and icon and not from a layout inside
        // it, hence the explicit minimum.
        row->setMinimumHeight(row->sizeHint().height() + 8);
        connect(row, &QPushButton::clicked, this, [row, selected, action] {
            // A checkable button flips itself when clicked, so the mark is put back first; it
            // moves only when the model changes its source. Nothing may use row after action(),
            // because a changed source rebuilds the list and deletes the row.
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
    // This row is there even when no disk is connected; the path of a chosen image takes the place
    // of the hint.
    addRow(imageSelected, "doc", tq("File immagine già copiato…", "Image file already copied…"),
           model_.imageURL() ? pathText(*model_.imageURL())
                             : tq("Scegli un'immagine disco (.img, .dd, .iso)", "Choose a disk image (.img, .dd, .iso)"),
           [this] { model_.chooseImage(); });
    // As high as its rows, up to kSourceRowsShown of them; more rows scroll.
    // The rows are not shown yet (a layout shows new children later): their own hints count.
    int height = 0;
    // The spacing counts between rows only: three rows of 44 with a spacing of 4 give 44 + 48 + 48
    // = 140, and a fourth adds nothing. The message about missing disks counts as a row.
    for (int i = 0; i < std::min(sourceRows_->count(), kSourceRowsShown); ++i) {
        const QWidget* row = sourceRows_->itemAt(i)->widget();
        height += row->sizeHint().expandedTo(row->minimumSize()).height() + (i > 0 ? sourceRows_->spacing() : 0);
    }
    sourceScroll_->setFixedHeight(height);
    // Rows cannot be scrolled sideways, so the list must not become narrower than they need.
    sourceScroll_->setMinimumWidth(sourceScroll_->widget()->minimumSizeHint().width());
}

void MainView::updateDestination() {
    auto* path = static_cast<MiddleElidedLabel*>(destinationPath_);
    if (model_.destination()) {
        path->setFullText(pathText(*model_.destination()));
        // The same label holds the free space once a folder is chosen and advice until then.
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
    // setChecked sends toggled just as a click does; without this flag the handlers would write to
    // the model while its state is still being copied to the buttons.
    updating_ = true;
    const bool image = model_.readMode() == ReadMode::image;
    // Exclusive radio buttons cannot be unchecked directly. On a change to direct reading this
    // line leaves the image button checked, and checking the other one in the next line releases
    // it.
    imageMode_->setChecked(image);
    directMode_->setChecked(!image);
    deleteImage_->setChecked(model_.deleteImageAfter());
    imageModeNote_->setVisible(image);
    deleteImage_->setVisible(image);
    directModeNote_->setVisible(!image);
    // An image file is a copy already, so the question of how to read the media arises for disks
    // only.
    readModeGroup_->setVisible(model_.isDiskSource());
    updating_ = false;
}

// Works out the whole action area from the model's present state, so it may run after any change
// and several times in a row. Between calls only wasWorking_ and the delay timer remember
// anything.
void MainView::updateActions() {
    const bool working = model_.isWorking();
    const Stage stage = model_.stage();
    const bool hasFiles = model_.hasResults();
    for (auto* groupBox : {sourceGroup_, destinationGroup_, readModeGroup_}) groupBox->setEnabled(!working);

    // Cancel appears where Scan was: it waits a moment before it takes clicks.
    if (working && !wasWorking_) cancelDelay_->start();
    if (!working) cancelDelay_->stop();
    wasWorking_ = working;
    cancelButton_->setVisible(working);
    cancelButton_->setEnabled(working && !cancelDelay_->isActive());
    scanButton_->setVisible(!working);
    scanButton_->setText(stage == Stage::idle ? tq("Analizza", "Scan") : tq("Analizza di nuovo", "Scan again"));
    scanButton_->setEnabled(model_.canStart());
    // After a scan that found nothing there is nothing to recover, and the button stays away.
    const bool showRecover = !working && (stage == Stage::scanned || stage == Stage::done) && hasFiles;
    recoverButton_->setVisible(showRecover);
    // The files the user sees checked: those the recovery writes.
    const auto count = static_cast<qint64>(model_.visibleCheckedCount());
    const auto size = q(formatBytes(model_.visibleCheckedBytes()));
    // The closing bracket belongs to the pattern: with 12 files checked the English text reads
    // Recover 12 files, followed by their size in brackets.
    recoverButton_->setText(QStringLiteral("%1%2%3%4)")
                                .arg(tq("Recupera ", "Recover "))
                                .arg(count)
                                .arg(tq(" file (", " files ("))
                                .arg(size));
    recoverButton_->setEnabled(count > 0);
    finderButton_->setVisible(!working && stage == Stage::done);
    // The default action: a scan before there are files, the recovery after a scan, the result after a
    // recovery; none while an operation runs.
    QPushButton* defaultButton = nullptr;
    if (!working) {
        // A scan without files fails this test and ends in the last branch, so Return then scans
        // again.
        if (stage == Stage::scanned && hasFiles)
            defaultButton = recoverButton_;
        else if (stage == Stage::done)
            defaultButton = finderButton_;
        else
            defaultButton = scanButton_;
    }
    // Outside a dialog the default mark does nothing by itself; runDefaultAction reads it when
    // Return is pressed. While an operation runs the pointer is null and no button has the mark.
    for (auto* button : {scanButton_, recoverButton_, finderButton_}) button->setDefault(button == defaultButton);

    const bool showSummary = !model_.summary().empty() && !working;
    summary_->setVisible(showSummary);
    summaryIcon_->setVisible(showSummary);
    static_cast<MiddleElidedLabel*>(summary_)->setFullText(q(model_.summary()));
    summaryIcon_->setPixmap(symbol(stage == Stage::done ? "checkmark.circle.fill" : "magnifyingglass").pixmap(16, 16));

    progressBlock_->setVisible(working);
    phase_->setText(q(model_.phase()));
    // 0.4567 shows as 456 of 1000; values outside 0 to 1 are held at the ends.
    progress_->setValue(static_cast<int>(std::clamp(model_.progress(), 0.0, 1.0) * 1000));
    detail_->setText(q(model_.detail()));

    toolbar_->setVisible(hasFiles);
    toolbar_->setEnabled(!working);
    detailPane_->setVisible(hasFiles);
    // An empty table means either no files at all or files hidden by the filter and the search;
    // the note tells the two apart.
    const bool noRows = fileModel_->rowCount() == 0;
    if (!hasFiles)
        tableNote_->setText(working ? tq("Analisi in corso…", "Scanning…")
                                    : tq("I file trovati compariranno qui.", "Files found will appear here."));
    else if (noRows)
        tableNote_->setText(tq("Nessun file corrisponde al filtro.", "No files match the filter."));
    tableNote_->setVisible(!hasFiles || noRows);

    // A control that was disabled under the focus leaves the window without one: the table takes it, so
    // that the keys keep working.
    if (QWidget* focus = window()->focusWidget(); !focus || !focus->isEnabled() || !focus->isVisible())
        if (isVisible()) table_->setFocus(Qt::OtherFocusReason);
}

void MainView::updateListing() {
    updating_ = true;
    listed_->setText(QString::number(fileModel_->rowCount()) + tq(" in elenco", " listed"));
    for (std::size_t i = 0; i < kFilters.size(); ++i)
        if (kFilters[i] == model_.filter()) filters_->button(static_cast<int>(i))->setChecked(true);
    // Writing a text into the field moves the cursor to its end. Comparing first lets the user go
    // on typing in the middle of a word while the model reports each keystroke.
    if (search_->text().toStdString() != model_.search()) search_->setText(q(model_.search()));
    updating_ = false;
}

void MainView::restoreSelection() {
    // The table's rows were made again: the selected files that are still listed stay selected.
    std::vector<int> rows;
    rows.reserve(model_.selection().size());
    for (const std::int64_t id : model_.selection())
        if (const int row = fileModel_->rowOf(id); row >= 0) rows.push_back(row);
    // The selection comes as a set ordered by identifier, while the ranges below need ascending
    // rows.
    std::sort(rows.begin(), rows.end());
    QItemSelection selection;
    const int last = FileTableModel::kColumnCount - 1;
    // Neighbouring rows are joined into one range: rows 2, 3, 4 and 9 become 2 to 4 and 9. After
    // selecting everything in a long list this makes one range instead of thousands.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        // The ranges reach over all columns, because selectedRows() reports only rows that are
        // selected in full.
        selection.select(fileModel_->index(rows[i], 0), fileModel_->index(rows[j], last));
        i = j + 1;
    }
    // Without the flag, tableSelectionChanged would send the listed part back to the model. This
    // way files hidden by a filter stay in the model's selection and are selected again when the
    // filter is lifted.
    updating_ = true;
    table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    updating_ = false;
}

void MainView::tableSelectionChanged() {
    if (updating_) return;
    std::set<std::int64_t> ids;
    const auto& files = model_.files();
    // Row numbers change with each sort or filter, so the selection is handed on as file
    // identifiers.
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        ids.insert(files[fileModel_->fileAt(index.row())].id());
    if (ids == model_.selection()) return;
    // The model reports the new selection through modelChanged. The flag keeps that from calling
    // restoreSelection, which would rewrite the table's selection while it is still announcing
    // this change.
    selecting_ = true;
    model_.setSelection(std::move(ids));
    selecting_ = false;
}

void MainView::toggleSelectedChecks() {
    if (model_.isWorking() || fileModel_->rowCount() == 0) return;
    QModelIndexList rows = table_->selectionModel()->selectedRows();
    // With nothing selected, the row of the current cell is meant.
    if (rows.isEmpty() && table_->currentIndex().isValid()) rows.push_back(table_->currentIndex());
    if (rows.isEmpty()) return;
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(rows.size()));
    // Marks of on, off and on leave this false, so all three rows become checked; the next press
    // finds it true and unchecks them.
    bool allChecked = true;
    for (const QModelIndex& index : rows) {
        const std::size_t position = fileModel_->fileAt(index.row());
        ids.push_back(model_.files()[position].id());
        allChecked = allChecked && model_.isChecked(position);
    }
    // Mixed marks all become checked; all checked become unchecked.
    model_.setChecked(ids, !allChecked);
}

void MainView::runDefaultAction() {
    // The button is clicked as with the mouse, so a scan started by Return asks its question too.
    // If the default button is disabled, such as Recover with no file checked, Return does nothing
    // and no other button steps in.
    for (auto* button : {recoverButton_, finderButton_, scanButton_})
        if (button->isDefault() && button->isVisible() && button->isEnabled()) return button->click();
}

void MainView::requestScan() {
    // Tested before the question, so that the user is not asked about a scan that cannot start.
    // The question itself comes only when there are results to lose.
    if (!model_.canStart()) return;
    if (model_.hasResults() && !confirmed(this,
                                          tq("Analizzare di nuovo? I file trovati e le loro spunte verranno scartati.",
                                             "Scan again? The files found and their check marks will be discarded."),
                                          tq("Analizza di nuovo", "Scan again"), tq("Annulla", "Cancel")))
        return;
    model_.startScan();
}

// True means that the user agreed, not that the operation has stopped; closeEvent tests
// isWorking() again for that reason. False means that nothing was running or that the user chose
// to go on.
bool MainView::confirmStop(bool closing) {
    if (!model_.isWorking()) return false;
    // Settled before the question opens, so that the text and both buttons speak of the same
    // operation.
    const bool recovering = model_.isRecovering();
    QString text, accept, keep;
    if (recovering) {
        text = closing ? tq("È in corso un recupero. Interromperlo e chiudere Tessora? I file già completi restano "
                            "nella cartella e sono elencati nel rapporto.",
                            "A recovery is running. Stop it and close Tessora? The files already complete stay in "
                            "the folder and are listed in the report.")
                       : tq("Interrompere il recupero? I file già completi restano nella cartella e sono elencati "
                            "nel rapporto.",
                            "Stop the recovery? The files already complete stay in the folder and are listed in "
                            "the report.");
        accept = closing ? tq("Interrompi e chiudi", "Stop and close") : tq("Interrompi", "Stop");
        keep = tq("Continua il recupero", "Continue recovering");
    } else {
        text = closing ? tq("È in corso un'analisi. Annullarla e chiudere Tessora?",
                            "A scan is running. Cancel it and close Tessora?")
                       : tq("Annullare l'analisi in corso?", "Cancel the running scan?");
        // Left out when closing, since the window with those results is about to go.
        if (!closing && model_.hasResults())
            text += tq(" I risultati precedenti restano.", " The earlier results stay.");
        accept = closing ? tq("Annulla e chiudi", "Cancel and close") : tq("Annulla l'analisi", "Cancel the scan");
        keep = tq("Continua l'analisi", "Continue scanning");
    }
    if (!confirmed(this, text, accept, keep)) return false;
    // The operation may have ended while the question was open.
    if (model_.isWorking()) model_.cancelOperation();
    return true;
}

void MainView::updateDetail() {
    const auto file = model_.selectedFile();
    // The spinner shows only while there is no picture; one that is already there stays visible.
    previewSpinner_->setVisible(!model_.preview() && model_.previewBusy());
    auto* preview = static_cast<PreviewLabel*>(preview_);
    // With a picture this also removes the message. The two cases without one follow: an empty box
    // behind the spinner while a preview is being made, or a text.
    preview->setImage(model_.preview());
    if (model_.previewBusy() && !model_.preview()) {
        preview_->clear();
    } else if (!model_.preview()) {
        preview_->setText(file ? tq("Anteprima non disponibile per questo file", "Preview not available for this file")
                               : tq("Seleziona un file per vederne l'anteprima", "Select a file to see its preview"));
    }
    // All lines are hidden first and each is shown again only if this file has something for it,
    // so nothing is left over from the file selected before.
    for (auto* label : {fileName_, fileFolder_, fileType_, fileDate_, filePieces_, fileDetail_}) label->hide();
    if (!file) return;
    static_cast<MiddleElidedLabel*>(fileName_)->setFullText(q(file->outputName));
    fileName_->show();
    if (!file->folder.empty()) {
        static_cast<MiddleElidedLabel*>(fileFolder_)->setFullText(q(file->folder));
        fileFolder_->show();
    }
    fileType_->setText(q(file->typeLabel + " · " + formatBytes(file->size)));
    fileType_->show();
    if (file->modified) {
        // QDateTime takes whole seconds, so a fraction is dropped; the date and time are then
        // shown in the computer's local time.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(file->modified->time_since_epoch()).count();
        // The locale comes from L10n, as the texts do, so that the date is written in the same
        // language as its label.
        const QLocale locale(q(L10n::locale()));
        const auto when = QDateTime::fromSecsSinceEpoch(seconds);
        fileDate_->setText(tq("Data originale: ", "Original date: ") +
                           locale.toString(when.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
                           locale.toString(when.time(), QLocale::ShortFormat));
        fileDate_->show();
    }
    const auto pieces = file->pieces().size();
    // A file in one piece is the ordinary case and gets no line.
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
    // The whole log is written anew at each change. As plain text, a line with characters such as
    // < appears as it is and is not read as markup.
    log_->setPlainText(lines.join('\n'));
    // The pane is a few lines high: the latest show.
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

// The model's message decides: none closes an open box, a new one replaces the text of an open
// box, and otherwise a box is opened. So there is at most one alert at a time.
void MainView::updateAlert() {
    const auto& message = model_.alertMessage();
    if (!message) {
        if (alert_) {
            // Closing sends finished, whose handler would delete the box and clear the message a
            // second time; the connection is cut first.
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
        // alert_ is emptied before the message is cleared, because clearing it leads back to
        // updateAlert, which must find no box to close. The box is deleted later since it is still
        // sending this signal.
        alert_ = nullptr;
        if (shown) shown->deleteLater();
        model_.setAlertMessage(std::nullopt);
    });
    // open() returns at once, unlike exec(), so the model's change signal that led here is not
    // held up until the user answers.
    alert_->open();
}

MainWindow::MainWindow(RecoveryModel& model, QWidget* parent) : QMainWindow(parent), model_(model), chooser_(this) {
    setWindowTitle(QStringLiteral("Tessora"));
    // The view connects to the model in its constructor, ahead of this window, so it has already
    // shown a new stage when the handler at the end of this constructor sees it.
    view_ = new MainView(model);
    setCentralWidget(view_);
    // The chooser is a member of this window, so the pointer is good only while the window lives.
    model.setChooser(&chooser_);
    auto* menu = menuBar()->addMenu(QStringLiteral("Tessora"));
    settingsAction_ = menu->addAction(tq("Impostazioni…", "Settings…"));
    settingsAction_->setMenuRole(QAction::PreferencesRole);
    // The platform's Preferences key is empty on most Linux desktops: Ctrl+, as other applications use.
    settingsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settingsAction_, &QAction::triggered, this, [this] {
        // Made at the first use and kept, so a later call brings the same window to the front.
        if (!settings_) {
            settings_ = new SettingsWindow(L10n::settingsFilePath(), this);
            // Keeps the settings a separate window although they have a parent, which owns them.
            settings_->setWindowFlag(Qt::Window);
            settings_->setWindowTitle(tq("Impostazioni", "Settings"));
        }
        settings_->show();
        settings_->raise();
        settings_->activateWindow();
    });
    auto* quit = menu->addAction(tq("Esci", "Quit"));
    quit->setShortcut(QKeySequence::Quit);
    // Quitting goes through close(), so a running operation brings up the same question as the
    // window's own close button.
    connect(quit, &QAction::triggered, this, &QMainWindow::close);

    setMinimumSize(kMinimumWidth, kMinimumHeight);
    // The usual size, within the screen's free area less room for the window's frame.
    QSize size(1040, 800);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() - QSize(40, 60));
    // A free area of 1366 by 728 leaves 1326 by 668, so the window opens at 1040 by 668. On a very
    // small screen the minimum size wins over the screen's.
    resize(size.expandedTo(minimumSize()));

    // A close asked for while an operation was stopping happens once it has stopped.
    connect(&model_, &RecoveryModel::changed, this, [this](RecoveryModel::Field field) {
        if (field == RecoveryModel::Field::stage && closeWhenStopped_ && !model_.isWorking())
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    });
}

// A close during an operation takes two rounds: the first is refused and asks the user, and the
// stage change at the end of the operation then calls close() again, which finds nothing running
// and goes through.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (!model_.isWorking()) {
        closeWhenStopped_ = false;
        QMainWindow::closeEvent(event);
        return;
    }
    // The window stays until the operation has stopped: a recovery then has written the report of the
    // files it completed.
    event->ignore();
    // Further attempts to close are refused silently, both after the user has agreed and while the
    // question is open. The question runs its own event loop, so such an attempt can arrive in the
    // midst of it; asking_ prevents a second question.
    if (closeWhenStopped_ || asking_) return;
    asking_ = true;
    const bool agreed = view_->confirmStop(true);
    asking_ = false;
    if (!agreed) return;
    // After an agreed stop the operation may still be winding down; the flag then leaves the
    // closing to the handler in the constructor.
    if (model_.isWorking())
        closeWhenStopped_ = true;
    else
        close();  // it ended while the question was open
}

}  // namespace tessora
