// File table benchmark: the window's table of found files over 100,000 records.
//
//   table_bench [COUNT]   fills a recovery model with COUNT made-up records (default 100,000: names, folders,
//                         types, sizes and details as a camera card gives them), then times, in the model
//                         and its table model and then in the shown window (the change plus the events it
//                         causes: layout, painting), a filter, search keystrokes (typed and erased), sorts
//                         and a check-all. Prints the median of 5 runs of each in milliseconds, the resident
//                         size after each step and the peak; exits 1 when an operation takes 100 ms or more
//                         or the peak resident size reaches 200 MB.
//
// Runs on the off-screen platform unless QT_QPA_PLATFORM names another.

#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/file_table_model.h"
#include "app/main_window.h"
#include "app/recovery_model.h"
#include "core/l10n.h"

namespace {

using tessora::CarvedFile;

// Compared with >= against the median, so a step whose median is exactly 100 ms already fails.
constexpr double kLimitMillis = 100;
// 200 decimal megabytes in KiB, the unit ru_maxrss has on Linux; integer division gives 195,312.
constexpr long kLimitKiB = 200 * 1000 * 1000 / 1024;
// An odd number, so that the element at size / 2 is the true middle one: index 2 of 0 to 4.
constexpr int kRuns = 5;

// The second field of statm counts resident pages; the first, the total size, is read only to get
// past it. If the file can't be read, both stay 0 and so does the result.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // Pages to KiB: with 4,096-byte pages each counts 4, so 250 pages give 1,000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The high-water mark of the whole process, which doesn't fall when memory is released, unlike
// residentKiB().
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/// Records as a camera card gives them: photos, videos, sound and documents 1,000 to a folder, most
/// named from their directory entries, some with remarks.
std::vector<CarvedFile> makeRecords(int count) {
    // `ext` is in upper case, as it stands in a camera's file name; makeRecords lowers it for the
    // record's own `ext` field.
    struct Kind {
        const char* prefix;
        const char* ext;
        const char* type;
        const char* detail;
    };
    const Kind kinds[] = {{"IMG_", "JPG", "JPEG", "4000\u00D73000 \u00B7 Canon EOS 80D"},
                          {"IMG_", "CR2", "Canon CR2", "6000\u00D74000 \u00B7 Canon EOS 80D"},
                          {"MVI_", "MP4", "MP4", "1920\u00D71080 \u00B7 H.264 \u00B7 2 min 5 s"},
                          {"REC", "WAV", "WAV", "44.1 kHz \u00B7 2 channels \u00B7 3 min 12 s"},
                          {"DOC", "PDF", "PDF", ""}};
    std::vector<CarvedFile> records;
    records.reserve(static_cast<std::size_t>(count));
    // A fixed start value makes the records the same on every run, so timings of different runs
    // compare like with like.
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < count; ++i) {
        // A linear congruential step, wrapping modulo 2^64. The low bits of such a generator
        // repeat after short periods, so the draws below shift them away first.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const Kind& kind = kinds[(seed >> 33) % 5];
        char number[16];
        // The number wraps after 99,999 to keep five digits. Record 100,000 is numbered 00000
        // again but lies in another folder, DCIM/200CANON instead of DCIM/100CANON.
        std::snprintf(number, sizeof number, "%05d", i % 100000);
        CarvedFile file;
        // Widened before multiplying: record 512 already starts at 2 GiB, past the range of a
        // 32-bit int.
        file.offset = static_cast<std::int64_t>(i) * 4 * 1024 * 1024;
        // From 100,000 to 8,099,999 bytes, so the 4,096 bytes split off for a fragmented record
        // below always leave a remainder.
        file.size = static_cast<std::int64_t>(100'000 + (seed >> 40) % 8'000'000);
        file.ext = kind.ext;
        // std::tolower is undefined for negative values, which a plain char may hold, hence the
        // cast to unsigned char.
        for (char& c : file.ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        file.typeLabel = kind.type;
        file.detail = kind.detail;
        // About one record in ten gets a generated name and keeps the defaults for name source,
        // folder and original name, like a file found without its directory entry.
        if ((seed >> 20) % 10 == 0) {
            file.outputName = "recovered_" + std::string(number) + "." + file.ext;
        } else {
            file.outputName = std::string(kind.prefix) + number + "." + kind.ext;
            file.nameSource = CarvedFile::NameSource::directory;
            char folder[32];
            // Division and remainder go left to right: record 23,456 gives 23, hence
            // DCIM/123CANON. After 900 folders the numbers start again at 100, which keeps them at
            // three digits.
            std::snprintf(folder, sizeof folder, "DCIM/%03dCANON", 100 + i / 1000 % 900);
            file.folder = folder;
            file.originalName = file.outputName;
        }
        // About one record in fifty is in two pieces whose lengths add up to its size: 100,000
        // bytes become 4,096 at the offset and 95,904 starting 65,536 bytes after it.
        if ((seed >> 24) % 50 == 0)
            file.extents = std::vector<tessora::Extent>{{file.offset, 4096}, {file.offset + 65536, file.size - 4096}};
        records.push_back(std::move(file));
    }
    return records;
}

// Prints each measurement and remembers whether one was over the limit. `failed` is only ever set,
// not cleared, so one slow step decides the exit status even when later ones are fast.
struct Report {
    bool failed = false;

    /// Times `step` (after `prepare`, untimed) kRuns times; prints and checks the median.
    void time(const char* what, const std::function<void()>& step, const std::function<void()>& prepare = {}) {
        std::vector<double> millis;
        for (int run = 0; run < kRuns; ++run) {
            // Runs before every repetition, because the step leaves its own result behind; without
            // it, runs 2 to 5 would time a change to the state already reached.
            if (prepare) prepare();
            const auto start = std::chrono::steady_clock::now();
            step();
            millis.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Sorted, the ends are the fastest and slowest run and the middle is the median: 40, 42,
        // 45, 90 and 300 ms count as 45, so a single hiccup doesn't fail the step.
        std::sort(millis.begin(), millis.end());
        const double median = millis[millis.size() / 2];
        const bool over = median >= kLimitMillis;
        failed = failed || over;
        std::printf("  %-44s %8.2f ms  (fastest %.2f, slowest %.2f)%s\n", what, median, millis.front(), millis.back(),
                    over ? "  OVER 100 ms" : "");
    }
    /// As time(), each step and preparation followed by the events it causes (layout, painting).
    void timeInWindow(const char* what, const std::function<void()>& step, const std::function<void()>& prepare) {
        time(
            what,
            [&] {
                step();
                // Inside the timed part, so that the layout and painting the step has queued count
                // towards its time.
                QCoreApplication::processEvents();
            },
            [&] {
                // Called without a check for an empty function, unlike in time(), so a preparation
                // must be given here.
                prepare();
                // Empties the queue before the clock starts; otherwise the events of the
                // preparation would be charged to the step.
                QCoreApplication::processEvents();
            });
    }
    void memory(const char* when) { std::printf("  %-44s %8ld KiB resident\n", when, residentKiB()); }
};

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which becomes 1 record here, as do negative counts.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    // Has to come before QApplication is constructed, since that is when Qt chooses its platform
    // plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    tessora::L10n::overrideLanguage(false);
    Report report;

    std::printf("%d records\n", count);
    report.memory("at start");
    std::vector<CarvedFile> records = makeRecords(count);
    report.memory("records made");
    // One model serves both halves of the benchmark, so the filter, search and check marks left by
    // the first half are what the window starts with.
    tessora::RecoveryModel model{tessora::RecoveryServices{}};
    model.showScanned("/tmp/tessora-bench.img", "/tmp", std::move(records));
    report.memory("records in the model");

    std::printf("model and table model\n");
    {
        // Lives only in this block, so it is gone before the window is built and timed.
        tessora::FileTableModel table(model);
        report.time(
            "filter: photos", [&] { model.setFilter(tessora::Filter::photo); },
            [&] { model.setFilter(tessora::Filter::all); });
        report.time(
            "filter: all again", [&] { model.setFilter(tessora::Filter::all); },
            [&] { model.setFilter(tessora::Filter::video); });
        const char* typed[] = {"i", "im", "img", "img_", "img_0", "img_01"};
        for (const char* text : typed) {
            // The search text one keystroke earlier: "im" for "img", and empty for "i". Each run
            // thus times the step from one prefix to the next.
            const std::string before = std::string(text).substr(0, std::string(text).size() - 1);
            report.time((std::string("search: typed '") + text + "'").c_str(), [&] { model.setSearch(text); },
                        [&] { model.setSearch(before); });
        }
        report.time(
            "search: erased to ''", [&] { model.setSearch(""); }, [&] { model.setSearch("i"); });
        // Matches a folder rather than a name: DCIM/123CANON holds records 23,000 to 23,999.
        report.time(
            "search: folder '123canon'", [&] { model.setSearch("123canon"); }, [&] { model.setSearch(""); });
        // The last timed step left its search text in place; clearing it lets the sorts work on
        // all records.
        model.setSearch("");
        // Sorting by column -1 between the runs drops the name order, so that each run doesn't
        // sort rows already in order.
        report.time(
            "sort: name", [&] { table.sort(tessora::FileTableModel::nameColumn, Qt::AscendingOrder); },
            [&] { table.sort(-1); });
        report.time(
            "sort: size, descending", [&] { table.sort(tessora::FileTableModel::sizeColumn, Qt::DescendingOrder); },
            [&] { table.sort(-1); });
        report.time(
            "sort: check marks", [&] { table.sort(tessora::FileTableModel::checkColumn, Qt::AscendingOrder); },
            [&] {
                table.sort(-1);
                model.setChecked({model.files()[7].id()}, false);
            });
        // The preparation sets the sort order first and then clears the search, so the timed
        // search has to narrow the full list while a sort is in force.
        report.time(
            "search while sorted by name: 'mvi'", [&] { model.setSearch("mvi"); },
            [&] {
                table.sort(tessora::FileTableModel::nameColumn, Qt::AscendingOrder);
                model.setSearch("");
            });
        // setVisibleChecked follows the current search, so "mvi" is removed first to have every
        // record checked.
        model.setSearch("");
        report.time(
            "check all", [&] { model.setVisibleChecked(true); }, [&] { model.setVisibleChecked(false); });
        report.time(
            "check none", [&] { model.setVisibleChecked(false); }, [&] { model.setVisibleChecked(true); });
        table.sort(-1);
        report.memory("after the model's operations");
    }

    std::printf("window (change and the events it causes)\n");
    {
        tessora::MainView view(model);
        view.resize(1040, 800);
        view.show();
        // Handling events can queue further ones, such as painting after layout, so several passes
        // let the window settle before its memory is read.
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        report.memory("window shown");
        // The controls are found by object name and type, and findChild gives null when either
        // differs; renaming one in the window ends the benchmark at the check below.
        auto* search = view.findChild<QLineEdit*>("searchField");
        auto* table = view.findChild<QTableView*>("fileTable");
        auto* photos = view.findChild<QToolButton*>("filter1");
        auto* all = view.findChild<QToolButton*>("filter0");
        auto* checkAll = view.findChild<QPushButton*>("checkAllButton");
        auto* checkNone = view.findChild<QPushButton*>("checkNoneButton");
        if (!search || !table || !photos || !all || !checkAll || !checkNone) {
            std::fprintf(stderr, "a control of the window is missing\n");
            return 1;
        }
        report.timeInWindow(
            "click: Photos", [&] { photos->click(); }, [&] { all->click(); });
        report.timeInWindow(
            "click: All", [&] { all->click(); }, [&] { photos->click(); });
        const char* typed[] = {"i", "im", "img", "img_0"};
        for (const char* text : typed) {
            const QString before = QString::fromLatin1(text).chopped(1);
            report.timeInWindow((std::string("keystroke: '") + text + "'").c_str(), [&] { search->setText(text); },
                                [&] { search->setText(before); });
        }
        report.timeInWindow(
            "keystroke: erased to ''", [&] { search->setText(""); }, [&] { search->setText("i"); });
        // The columns are plain view indexes here: 0 check marks, 1 name, 4 size. Each preparation
        // sorts by another column, so the timed call really changes the order.
        report.timeInWindow(
            "header: sort by name", [&] { table->sortByColumn(1, Qt::AscendingOrder); },
            [&] { table->sortByColumn(4, Qt::AscendingOrder); });
        report.timeInWindow(
            "header: sort by size", [&] { table->sortByColumn(4, Qt::DescendingOrder); },
            [&] { table->sortByColumn(1, Qt::AscendingOrder); });
        report.timeInWindow(
            "header: sort by check marks", [&] { table->sortByColumn(0, Qt::AscendingOrder); },
            [&] { table->sortByColumn(1, Qt::AscendingOrder); });
        report.timeInWindow(
            "click: check all", [&] { checkAll->click(); }, [&] { checkNone->click(); });
        report.timeInWindow(
            "click: check none", [&] { checkNone->click(); }, [&] { checkAll->click(); });
        report.timeInWindow(
            "select a row", [&] { table->selectRow(5000); }, [&] { table->clearSelection(); });
        // The search is cleared before selecting, so the whole table is selected when the timed
        // search takes rows away from under the selection.
        report.timeInWindow(
            "select all, then a search", [&] { search->setText("img"); },
            [&] {
                search->setText("");
                table->selectAll();
            });
        report.memory("after the window's operations");
    }

    // Read last, so that it covers making the records, the model's operations and the window
    // together.
    const long peak = peakKiB();
    // KiB to decimal megabytes, the unit of the limit: 195,312 KiB prints as 200.0 MB.
    std::printf("peak resident size %ld KiB (%.1f MB)%s\n", peak, peak * 1024.0 / 1e6,
                peak >= kLimitKiB ? "  OVER 200 MB" : "");
    if (peak >= kLimitKiB) report.failed = true;
    return report.failed ? 1 : 0;
}
