#pragma once

#include <QAbstractTableModel>
#include <QVariant>
#include <cstdint>
#include <vector>

#include "app/recovery_model.h"

namespace tessora {

/// The table of found files over the recovery model's records: a row per visible file, in the order of
/// the sort column. Rows hold positions into RecoveryModel::files(), never copies of records, so that a
/// search keystroke, a filter, a sort or a check-all costs a pass over positions, not a rebuilt table.
/// Follows the model's changes itself: connect the view to the model after making this table.
class FileTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    /// The columns, in the order the window shows them.
    enum Column { checkColumn, nameColumn, folderColumn, typeColumn, sizeColumn, nameSourceColumn, detailColumn };
    static constexpr int kColumnCount = 7;
    /// Role of the file's identifier (CarvedFile::id()) in every column.
    static constexpr int kIdRole = Qt::UserRole + 1;

    explicit FileTableModel(RecoveryModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    /// The check column is checkable while no operation runs.
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    /// A check state set on the check column checks or unchecks that file in the model.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    /// Orders the rows by `column` (-1: the order of the files); the check column by the marks of the moment.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    /// Position in RecoveryModel::files() of the file in `row` (0 <= row < rowCount()).
    std::size_t fileAt(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    /// The row of the file with identifier `id`, or -1 when it is not listed.
    int rowOf(std::int64_t id) const;

    /// Colour of the secondary columns (folder, name source, details) and font of the sizes, as the
    /// window gives them (a QBrush and a QFont); none by default.
    void setSecondaryBrush(QVariant brush) { secondary_ = std::move(brush); }
    void setDigitsFont(QVariant font) { digits_ = std::move(font); }

private:
    void modelChanged(RecoveryModel::Field field);
    /// Recomputes the rows from the visible files in the sort order, inside a reset of the table.
    void resetRows();
    /// Recomputes rows_ and rowOfFile_ (no signals).
    void computeRows();
    /// Every file's position, ordered by the sort column.
    std::vector<std::size_t> sortedFiles() const;

    RecoveryModel& model_;
    int sortColumn_ = -1;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    /// Every file in the sort order, kept while the sort and the files stay (and, for the check column, the
    /// marks): a filter or a search only picks the visible ones out of it.
    std::vector<std::size_t> order_;
    bool orderValid_ = false;
    std::vector<std::size_t> rows_;
    std::vector<int> rowOfFile_;
    QVariant secondary_;
    QVariant digits_;
};

}  // namespace tessora
