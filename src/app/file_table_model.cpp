/*
 * Presents the recovery model's files to a Qt view as rows of positions: rows_ leads from a row to
 * a position in files(), and rowOfFile_ leads back. A change in the recovery model reaches
 * modelChanged, which either rebuilds both maps inside a reset or announces the check column for
 * repainting. computeRows fills the maps by picking the visible files out of order_, the cached
 * order of all files, which is sorted again only after it was invalidated. sort() works as a
 * layout change instead of a reset, so that the view's selection can follow its files.
 */
#include "app/file_table_model.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string_view>

#include "core/format.h"
#include "core/l10n.h"

namespace tessora {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QString tq(std::string_view it, std::string_view en) { return q(t(it, en)); }

}  // namespace

// The rows are computed without a reset, since no view can be attached yet. The recovery model is
// held by reference and has to outlive this object.
FileTableModel::FileTableModel(RecoveryModel& model, QObject* parent) : QAbstractTableModel(parent), model_(model) {
    connect(&model_, &RecoveryModel::changed, this, &FileTableModel::modelChanged);
    computeRows();
}

int FileTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent asks for the children of a cell; a table has none, and 0 says so.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int FileTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant FileTableModel::data(const QModelIndex& index, int role) const {
    // An index made before the rows shrank may lie past the end; it reads as empty instead of
    // reaching beyond rows_.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const std::size_t position = fileAt(index.row());
    const CarvedFile& file = model_.files()[position];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
            switch (column) {
                case nameColumn: return q(file.outputName);
                case folderColumn: return q(file.folder);
                case typeColumn: return q(file.typeLabel);
                case sizeColumn: return q(formatBytes(file.size));
                case nameSourceColumn: return q(file.nameSourceLabel());
                case detailColumn: return q(file.detail);
                default: return {};
            }
        case Qt::CheckStateRole:
            if (column != checkColumn) return {};
            return model_.isChecked(position) ? Qt::Checked : Qt::Unchecked;
        case Qt::ToolTipRole:
            if (column == folderColumn) return q(file.folder);
            if (column == detailColumn) return q(file.detail);
            return {};
        case Qt::ForegroundRole:
            // While no brush was set this is an invalid QVariant, which a view takes as its
            // ordinary text colour.
            if (column == folderColumn || column == nameSourceColumn || column == detailColumn) return secondary_;
            return {};
        case Qt::FontRole:
            if (column == sizeColumn) return digits_;
            return {};
        case Qt::TextAlignmentRole:
            if (column == sizeColumn) return static_cast<int>(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        case kIdRole: return QVariant::fromValue<qint64>(file.id());
        default: return {};
    }
}

QVariant FileTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
        case checkColumn: return QString();
        case nameColumn: return tq("Nome", "Name");
        case folderColumn: return tq("Cartella", "Folder");
        case typeColumn: return tq("Tipo", "Type");
        case sizeColumn: return tq("Dimensione", "Size");
        case nameSourceColumn: return tq("Origine del nome", "Name source");
        case detailColumn: return tq("Dettagli", "Details");
        default: return {};
    }
}

Qt::ItemFlags FileTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == checkColumn && !model_.isWorking()) flags |= Qt::ItemIsUserCheckable;
    return flags;
}

bool FileTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // The conditions of flags() are tested again, because setData can be called without asking for
    // the flags first.
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != checkColumn || model_.isWorking() ||
        index.row() >= rowCount())
        return false;
    const CarvedFile& file = model_.files()[fileAt(index.row())];
    // Nothing is emitted here: the repaint comes from the recovery model's change arriving in
    // modelChanged. Any value other than Checked, a partial mark included, unchecks the file.
    model_.setChecked({file.id()}, value.toInt() == Qt::Checked);
    return true;
}

int FileTableModel::rowOf(std::int64_t id) const {
    const auto position = model_.indexOf(id);
    // The second test covers a file list that has grown before this table has followed it.
    if (!position || *position >= rowOfFile_.size()) return -1;
    return rowOfFile_[*position];
}

void FileTableModel::modelChanged(RecoveryModel::Field field) {
    using F = RecoveryModel::Field;
    switch (field) {
        case F::files:
            // The cached positions belong to the old list. A new list of the same length would
            // pass the size test in computeRows, so the flag has to be cleared.
            orderValid_ = false;
            resetRows();
            break;
        case F::filter:
        // order_ stays valid here: only the choice of visible files has changed.
        case F::search: resetRows(); break;
        case F::checked:
            // The rows stay where they are under the user's pointer; the next sort or filter by the check
            // column orders by the marks as they are then.
            if (sortColumn_ == checkColumn) orderValid_ = false;
            [[fallthrough]];
        case F::stage:
            // The stage matters as well as the marks, because flags() makes the boxes checkable
            // only while nothing runs. Without rows the last index would be row -1, hence the
            // test.
            if (!rows_.empty()) emit dataChanged(index(0, checkColumn), index(rowCount() - 1, checkColumn));
            break;
        default: break;
    }
}

void FileTableModel::resetRows() {
    beginResetModel();
    computeRows();
    endResetModel();
}

void FileTableModel::computeRows() {
    const std::vector<CarvedFile>& files = model_.files();
    const std::vector<std::size_t>& visible = model_.visibleIndices();
    if (sortColumn_ < 0) {
        rows_ = visible;
    } else {
        if (!orderValid_ || order_.size() != files.size()) {
            order_ = sortedFiles();
            orderValid_ = true;
        }
        // One pass over order_ keeps the sort order without sorting the visible files. With order_
        // 2, 0, 1 and files 0 and 2 visible, shown is 1, 0, 1 and rows_ becomes 2, 0.
        std::vector<std::uint8_t> shown(files.size(), 0);
        for (const std::size_t i : visible) shown[i] = 1;
        rows_.clear();
        rows_.reserve(visible.size());
        for (const std::size_t i : order_)
            if (shown[i]) rows_.push_back(i);
    }
    // The inverse of rows_, with -1 for files that are not listed. Rows 2, 0 over three files give
    // 1, -1, 0.
    rowOfFile_.assign(files.size(), -1);
    for (std::size_t row = 0; row < rows_.size(); ++row) rowOfFile_[rows_[row]] = static_cast<int>(row);
}

std::vector<std::size_t> FileTableModel::sortedFiles() const {
    const std::vector<CarvedFile>& files = model_.files();
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (sortColumn_ < 0) return order;
    const bool descending = sortOrder_ == Qt::DescendingOrder;
    // Stable, in either direction: equal keys keep the files' order, as a sort proxy would.
    const auto sortBy = [&](auto less) {
        // Swapping the arguments keeps equal files in their order; reversing an ascending result
        // would turn them round as well.
        if (descending)
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less(b, a); });
        else
            std::stable_sort(order.begin(), order.end(), less);
    };
    // Texts sort without regard to case, then by their bytes.
    const auto byText = [&](auto key, auto raw) {
        sortBy([&](std::size_t a, std::size_t b) {
            // Both functions return views, so no text is copied for a comparison; the strings
            // behind them have to last until the sort ends.
            const std::string_view ka = key(a), kb = key(b);
            if (ka != kb) return ka < kb;
            return raw(a) < raw(b);
        });
    };
    switch (sortColumn_) {
        case checkColumn:
            // false is less than true, so ascending order puts unchecked files first.
            sortBy([&](std::size_t a, std::size_t b) { return model_.isChecked(a) < model_.isChecked(b); });
            break;
        case nameColumn:
            byText([&](std::size_t i) -> std::string_view { return model_.searchKeys(i).name; },
                   [&](std::size_t i) -> std::string_view { return files[i].outputName; });
            break;
        case folderColumn:
            byText([&](std::size_t i) -> std::string_view { return model_.searchKeys(i).folder; },
                   [&](std::size_t i) -> std::string_view { return files[i].folder; });
            break;
        case typeColumn:
            byText([&](std::size_t i) -> std::string_view { return model_.searchKeys(i).type; },
                   [&](std::size_t i) -> std::string_view { return files[i].typeLabel; });
            break;
        case sizeColumn: sortBy([&](std::size_t a, std::size_t b) { return files[a].size < files[b].size; }); break;
        case nameSourceColumn: {
            // One label per way of naming, looked up instead of made for every comparison.
            std::array<std::string, 3> labels;
            for (const auto source : {CarvedFile::NameSource::generated, CarvedFile::NameSource::directory,
                                      CarvedFile::NameSource::inferred}) {
                CarvedFile sample;
                sample.nameSource = source;
                // The enumerator's value is the index, so a further way of naming needs a larger
                // array and an entry in this list.
                labels[static_cast<std::size_t>(source)] = sample.nameSourceLabel();
            }
            const auto label = [&](std::size_t i) -> std::string_view {
                return labels[static_cast<std::size_t>(files[i].nameSource)];
            };
            byText(label, label);
            break;
        }
        case detailColumn: {
            const auto detail = [&](std::size_t i) -> std::string_view { return files[i].detail; };
            byText(detail, detail);
            break;
        }
        default: break;
    }
    return order;
}

void FileTableModel::sort(int column, Qt::SortOrder order) {
    // A negative column passes on purpose: it means the order of the files.
    if (column >= kColumnCount) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The selection and the current cell follow their files to the new rows.
    const QModelIndexList before = persistentIndexList();
    // Positions are read while rows_ still has the old order; after computeRows the old row
    // numbers would lead to other files.
    std::vector<std::size_t> files;
    files.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& index : before) files.push_back(fileAt(index.row()));
    if (column != sortColumn_ || order != sortOrder_) orderValid_ = false;
    if (column == checkColumn) orderValid_ = false;
    sortColumn_ = column;
    sortOrder_ = order;
    computeRows();
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const int row = rowOfFile_[files[static_cast<std::size_t>(i)]];
        // A file that is no longer listed gets an invalid index, which drops it from the
        // selection.
        after.push_back(row < 0 ? QModelIndex() : index(row, before[i].column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace tessora
