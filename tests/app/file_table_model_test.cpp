/*
 * Checks the table that shows found files by driving it over a live RecoveryModel and reading its
 * rows back as joined strings. SetUp loads five files and builds the table on that model; a test
 * then changes either the table (sort, setData) or the model beneath it (filter, search, marks,
 * new files) and compares the row order. An item model tester watches the same table, and its
 * complaints are gathered through a Qt message handler into one shared list. TearDown expects that
 * list to be empty, so a test can fail there although its own expectations held.
 */
#include "app/file_table_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QStringList>

#include "core/format.h"
#include "core/l10n.h"

namespace tessora {
namespace {

using Column = FileTableModel::Column;

// The application keeps references to argc and argv, so they are static and live as long as it
// does. The first call creates it and later calls return the same object, since a process may have
// only one.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "file_table_model_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The offset doubles as the identifier the tests pass to rowOf and setChecked. An extension other
// than jpg, mp4 or wav gets the label PDF.
CarvedFile file(std::int64_t offset, std::string name, std::string ext, std::int64_t size, std::string folder = {},
                CarvedFile::NameSource source = CarvedFile::NameSource::generated) {
    CarvedFile made;
    made.offset = offset;
    made.outputName = std::move(name);
    made.ext = ext;
    made.typeLabel = ext == "jpg" ? "JPEG" : ext == "mp4" ? "MP4" : ext == "wav" ? "WAV" : "PDF";
    made.size = size;
    made.folder = std::move(folder);
    made.nameSource = source;
    return made;
}

/// Messages of the item model tester, which reports the faults it finds as warnings.
QStringList& testerFaults() {
    // A message handler is a plain function pointer and can capture nothing, so the list it fills
    // is reached through this function. The list outlives a single test, which is why SetUp clears
    // it.
    static QStringList faults;
    return faults;
}

void collectTesterFaults(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) testerFaults() << message;
}

class FileTableModelTest : public ::testing::Test {
protected:
    // The handler goes in before the table and its tester are built, so faults reported while they
    // are constructed are caught too. The language is fixed to English because the tests compare
    // texts such as "Size" and "original".
    void SetUp() override {
        application();
        L10n::overrideLanguage(false);
        testerFaults().clear();
        previousHandler_ = qInstallMessageHandler(collectTesterFaults);
        // Five files in media order: mixed case names, equal sizes, folders and ways of naming.
        model_.showScanned("/tmp/card.img", "/tmp/out",
                           {file(0, "img_0003.jpg", "jpg", 3000, "DCIM/100CANON", CarvedFile::NameSource::directory),
                            file(4096, "CLIP.MP4", "mp4", 100000, "DCIM/100CANON", CarvedFile::NameSource::directory),
                            file(8192, "IMG_0001.JPG", "jpg", 3000, "dcim", CarvedFile::NameSource::inferred),
                            file(16384, "recovered_00001.pdf", "pdf", 500),
                            file(32768, "Tone.wav", "wav", 200000, "MUSIC", CarvedFile::NameSource::directory)});
        table_ = std::make_unique<FileTableModel>(model_);
        tester_ = std::make_unique<QAbstractItemModelTester>(table_.get(),
                                                             QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    // The tester goes first because it watches the table. The previous handler is back in place
    // before the expectation runs, so the collected faults are read when nothing adds to them.
    void TearDown() override {
        tester_.reset();
        table_.reset();
        qInstallMessageHandler(previousHandler_);
        EXPECT_TRUE(testerFaults().isEmpty()) << testerFaults().join('\n').toStdString();
    }

    // Reads the rows from top to bottom as the table orders them now. An invalid value turns into
    // an empty string, so a missing text and an empty one look alike in the result.
    QStringList column(Column column, int role = Qt::DisplayRole) const {
        QStringList texts;
        for (int row = 0; row < table_->rowCount(); ++row) texts << table_->index(row, column).data(role).toString();
        return texts;
    }
    QString names() const { return column(FileTableModel::nameColumn).join(','); }

    // Declared before the table so that it is destroyed after it; the table is built on this
    // object.
    RecoveryModel model_{RecoveryServices{}};
    std::unique_ptr<FileTableModel> table_;
    std::unique_ptr<QAbstractItemModelTester> tester_;
    QtMessageHandler previousHandler_ = nullptr;
};

TEST_F(FileTableModelTest, ARowPerVisibleFileInTheFilesOrderWithItsTexts) {
    ASSERT_EQ(table_->rowCount(), 5);
    ASSERT_EQ(table_->columnCount(), FileTableModel::kColumnCount);
    EXPECT_EQ(names(), "img_0003.jpg,CLIP.MP4,IMG_0001.JPG,recovered_00001.pdf,Tone.wav");
    EXPECT_EQ(column(FileTableModel::folderColumn).join(','), "DCIM/100CANON,DCIM/100CANON,dcim,,MUSIC");
    EXPECT_EQ(column(FileTableModel::typeColumn).join(','), "JPEG,MP4,JPEG,PDF,WAV");
    EXPECT_EQ(column(FileTableModel::sizeColumn)[1], QString::fromStdString(formatBytes(100000)));
    EXPECT_EQ(column(FileTableModel::nameSourceColumn).join(','), "original,original,inferred,generated,original");
    EXPECT_EQ(column(FileTableModel::folderColumn, Qt::ToolTipRole)[0], "DCIM/100CANON");
    EXPECT_EQ(Qt::Alignment(table_->index(0, FileTableModel::sizeColumn).data(Qt::TextAlignmentRole).toInt()),
              Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(table_->headerData(FileTableModel::sizeColumn, Qt::Horizontal).toString(), "Size");
    EXPECT_EQ(table_->headerData(FileTableModel::checkColumn, Qt::Horizontal).toString(), "");
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(table_->index(row, FileTableModel::checkColumn).data(Qt::CheckStateRole).value<Qt::CheckState>(),
                  Qt::Checked);
        EXPECT_EQ(table_->index(row, FileTableModel::detailColumn).data(FileTableModel::kIdRole).toLongLong(),
                  model_.files()[static_cast<std::size_t>(row)].id());
        // Without a sort, row and file index are equal. Once the rows are sorted or filtered they
        // differ, and fileAt and rowOf are what translate between them.
        EXPECT_EQ(table_->fileAt(row), static_cast<std::size_t>(row));
        EXPECT_EQ(table_->rowOf(model_.files()[static_cast<std::size_t>(row)].id()), row);
    }
    EXPECT_EQ(table_->rowOf(12345), -1);

    // A filter and a search make the rows again from the visible files.
    QSignalSpy resets(table_.get(), &QAbstractItemModel::modelReset);
    model_.setFilter(Filter::photo);
    EXPECT_EQ(names(), "img_0003.jpg,IMG_0001.JPG");
    model_.setSearch("0001");
    EXPECT_EQ(names(), "IMG_0001.JPG");
    // The file at offset 0 still exists in the model but is filtered out, so it has no row. The
    // file at 8192 moved from row 2 to row 0.
    EXPECT_EQ(table_->rowOf(0), -1);
    EXPECT_EQ(table_->rowOf(8192), 0);
    model_.setFilter(Filter::all);
    model_.setSearch("dcim");
    EXPECT_EQ(names(), "img_0003.jpg,CLIP.MP4,IMG_0001.JPG");
    // Two filter changes and two searches give exactly one reset each.
    EXPECT_EQ(resets.count(), 4);
}

// Descending is not the reverse of ascending: the two files of 3000 bytes stay in media order,
// img_0003.jpg before IMG_0001.JPG, both ways. Names and folders compare without case; by bytes,
// "Tone.wav" would come before "img_0003.jpg" and "MUSIC" before "dcim".
TEST_F(FileTableModelTest, SortsEveryColumnBothWaysWithEqualKeysInTheFilesOrder) {
    model_.setChecked({4096, 16384}, false);
    const struct {
        Column column;
        Qt::SortOrder order;
        const char* want;
    } cases[] = {
        {FileTableModel::nameColumn, Qt::AscendingOrder,
         "CLIP.MP4,IMG_0001.JPG,img_0003.jpg,recovered_00001.pdf,Tone.wav"},
        {FileTableModel::nameColumn, Qt::DescendingOrder,
         "Tone.wav,recovered_00001.pdf,img_0003.jpg,IMG_0001.JPG,CLIP.MP4"},
        {FileTableModel::sizeColumn, Qt::AscendingOrder,
         "recovered_00001.pdf,img_0003.jpg,IMG_0001.JPG,CLIP.MP4,Tone.wav"},
        {FileTableModel::sizeColumn, Qt::DescendingOrder,
         "Tone.wav,CLIP.MP4,img_0003.jpg,IMG_0001.JPG,recovered_00001.pdf"},
        {FileTableModel::folderColumn, Qt::AscendingOrder,
         "recovered_00001.pdf,IMG_0001.JPG,img_0003.jpg,CLIP.MP4,Tone.wav"},
        {FileTableModel::typeColumn, Qt::AscendingOrder,
         "img_0003.jpg,IMG_0001.JPG,CLIP.MP4,recovered_00001.pdf,Tone.wav"},
        {FileTableModel::nameSourceColumn, Qt::AscendingOrder,
         "recovered_00001.pdf,IMG_0001.JPG,img_0003.jpg,CLIP.MP4,Tone.wav"},
        {FileTableModel::checkColumn, Qt::AscendingOrder,
         "CLIP.MP4,recovered_00001.pdf,img_0003.jpg,IMG_0001.JPG,Tone.wav"},
        {FileTableModel::checkColumn, Qt::DescendingOrder,
         "img_0003.jpg,IMG_0001.JPG,Tone.wav,CLIP.MP4,recovered_00001.pdf"},
    };
    // Each sort starts from the rows the previous one left. After the folder sort IMG_0001.JPG
    // stands above img_0003.jpg, yet the type sort must put img_0003.jpg first again, so ties are
    // settled by the files' order and not by the former rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.column) + (c.order == Qt::AscendingOrder ? " ascending" : " descending"));
        table_->sort(c.column, c.order);
        EXPECT_EQ(names().toStdString(), c.want);
    }
    // Unsorted again: the files' order.
    table_->sort(-1);
    EXPECT_EQ(names(), "img_0003.jpg,CLIP.MP4,IMG_0001.JPG,recovered_00001.pdf,Tone.wav");
    // A search keeps the sort order.
    table_->sort(FileTableModel::sizeColumn, Qt::DescendingOrder);
    model_.setSearch("i");  // in a name or in the folder "MUSIC"
    EXPECT_EQ(names(), "Tone.wav,CLIP.MP4,img_0003.jpg,IMG_0001.JPG");
    EXPECT_EQ(table_->rowOf(8192), 3);
    EXPECT_EQ(table_->rowOf(16384), -1);
}

// The check column sorts by the marks when the sort, a filter or a search is made; rows do not move
// while the marks change between them.
TEST_F(FileTableModelTest, TheCheckColumnSortsByTheMarksOfTheMoment) {
    // All files are checked, so all keys are equal and the rows stay in media order.
    table_->sort(FileTableModel::checkColumn, Qt::AscendingOrder);
    EXPECT_EQ(names(), "img_0003.jpg,CLIP.MP4,IMG_0001.JPG,recovered_00001.pdf,Tone.wav");
    QSignalSpy changed(table_.get(), &QAbstractItemModel::dataChanged);
    QSignalSpy moved(table_.get(), &QAbstractItemModel::layoutChanged);
    model_.setChecked({32768}, false);
    EXPECT_EQ(names(), "img_0003.jpg,CLIP.MP4,IMG_0001.JPG,recovered_00001.pdf,Tone.wav");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(moved.count(), 0);
    EXPECT_EQ(table_->index(4, FileTableModel::checkColumn).data(Qt::CheckStateRole).value<Qt::CheckState>(),
              Qt::Unchecked);
    // The same column and order as before must still sort again, since the marks have changed: the
    // unchecked Tone.wav now comes first.
    table_->sort(FileTableModel::checkColumn, Qt::AscendingOrder);
    EXPECT_EQ(names(), "Tone.wav,img_0003.jpg,CLIP.MP4,IMG_0001.JPG,recovered_00001.pdf");
    model_.setChecked({0}, false);
    model_.setSearch("o");  // in a name or in the folder "DCIM/100CANON"
    // Unchecked files lead, in media order (offset 0, then 32768), followed by the checked
    // matches. IMG_0001.JPG drops out because neither its name nor its folder "dcim" has an "o".
    EXPECT_EQ(names(), "img_0003.jpg,Tone.wav,CLIP.MP4,recovered_00001.pdf");
}

TEST_F(FileTableModelTest, TheCheckColumnChecksTheModelsFiles) {
    // Sorting first makes row 0 stand for file 3, so an edit that took the row for a file index
    // would change the wrong mark.
    table_->sort(FileTableModel::sizeColumn, Qt::AscendingOrder);  // row 0: recovered_00001.pdf
    const QModelIndex check = table_->index(0, FileTableModel::checkColumn);
    EXPECT_TRUE(table_->flags(check).testFlag(Qt::ItemIsUserCheckable));
    EXPECT_FALSE(table_->flags(table_->index(0, FileTableModel::nameColumn)).testFlag(Qt::ItemIsUserCheckable));
    EXPECT_TRUE(table_->flags(table_->index(0, FileTableModel::nameColumn)).testFlag(Qt::ItemIsSelectable));
    EXPECT_TRUE(table_->setData(check, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(model_.checked(), (std::set<std::int64_t>{0, 4096, 8192, 32768}));
    EXPECT_EQ(check.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    EXPECT_TRUE(table_->setData(check, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(model_.checked().size(), 5u);
    // Only a check state on the check column changes anything.
    EXPECT_FALSE(table_->setData(table_->index(0, FileTableModel::nameColumn), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(table_->setData(check, "x", Qt::EditRole));
    EXPECT_EQ(model_.checked().size(), 5u);
}

// A sort must carry persistent indexes along with their files: CLIP.MP4 goes from row 1 to 0 by
// name, then back to 1 by descending size. A search resets the model instead, so the index turns
// invalid even though CLIP.MP4 is still listed.
TEST_F(FileTableModelTest, KeptIndexesFollowTheirFilesThroughSortsAndAreDroppedWhenTheRowsAreMadeAgain) {
    const QPersistentModelIndex clip = table_->index(1, FileTableModel::nameColumn);
    const QPersistentModelIndex tone = table_->index(4, FileTableModel::sizeColumn);
    table_->sort(FileTableModel::nameColumn, Qt::AscendingOrder);
    EXPECT_EQ(clip.row(), 0);
    EXPECT_EQ(clip.data().toString(), "CLIP.MP4");
    EXPECT_EQ(tone.row(), 4);
    EXPECT_EQ(tone.column(), FileTableModel::sizeColumn);
    table_->sort(FileTableModel::sizeColumn, Qt::DescendingOrder);
    EXPECT_EQ(clip.row(), 1);
    EXPECT_EQ(tone.row(), 0);
    model_.setSearch("clip");
    EXPECT_FALSE(clip.isValid());
}

// The sort set before the files arrived applies to them: sizes 10, 20 and 30 give C, B, A, and the
// file at offset 512 lands in row 2. An empty list leaves a table without rows.
TEST_F(FileTableModelTest, NewFilesMakeTheRowsAgainInTheSortOrder) {
    table_->sort(FileTableModel::sizeColumn, Qt::AscendingOrder);
    model_.showScanned("/tmp/card.img", "/tmp/out",
                       {file(0, "B.JPG", "jpg", 20), file(512, "A.JPG", "jpg", 30), file(1024, "C.JPG", "jpg", 10)});
    EXPECT_EQ(names(), "C.JPG,B.JPG,A.JPG");
    EXPECT_EQ(table_->rowOf(512), 2);
    model_.showScanned("/tmp/card.img", "/tmp/out", {});
    EXPECT_EQ(table_->rowCount(), 0);
}

}  // namespace
}  // namespace tessora
