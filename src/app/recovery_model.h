#pragma once

#include <QCache>
#include <QImage>
#include <QObject>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/serial_queue.h"
#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "media/disk_access.h"

namespace tessora {

class RecoveryEngine;

/// Where the files are read from: a listed disk (by its identifier) or the chosen image file.
struct Source {
    enum class Kind { disk, image };
    Kind kind = Kind::image;
    std::string id;  ///< the disk's identifier; empty for an image

    static Source disk(std::string id) { return Source{Kind::disk, std::move(id)}; }
    static Source image() { return Source{Kind::image, {}}; }
    bool isDisk() const { return kind == Kind::disk; }
    bool operator==(const Source&) const = default;
};

/// How a disk source is read: copied into an image file first, or scanned on the device itself.
enum class ReadMode { image, direct };

/// Where the workflow stands.
enum class Stage { idle, working, scanned, done };

/// Category filter of the table of found files.
enum class Filter { all, photo, video, audio, document };

/// Every filter, in the order the window offers them.
inline constexpr std::array<Filter, 5> kFilters = {Filter::all, Filter::photo, Filter::video, Filter::audio,
                                                   Filter::document};

/// "Tutti" / "All", "Foto" / "Photos"...
std::string filterLabel(Filter filter);

/// Texts of the two choosers the model asks for a location.
namespace ChooserTexts {
std::string imageTitle();
std::string destinationTitle();
std::string destinationConfirm();
}  // namespace ChooserTexts

/// The system's choosers, as the window provides them; each returns the chosen location or none.
class LocationChooser {
public:
    virtual ~LocationChooser() = default;
    /// An open-file chooser: one existing file of any type, folders not selectable. None: cancelled.
    virtual std::optional<std::filesystem::path> chooseFile(const std::string& title) = 0;
    /// A folder chooser: folders only, new folders may be created, `confirm` on the accept button.
    /// None means the user cancelled.
    virtual std::optional<std::filesystem::path> chooseFolder(const std::string& title, const std::string& confirm) = 0;
};

/// The platform operations the model depends on; system() gives the real ones, tests replace some.
struct RecoveryServices {
    std::function<std::vector<DiskInfo>()> listDisks;
    std::function<void(const std::string& id)> unmountDisk;
    /// A read-only descriptor of `devicePath`, or RecoveryError::failed with the reason.
    std::function<int(const std::string& devicePath, const std::string& toolPath)> openAuthorized;
    std::function<std::string()> authorizationToolPath;
    /// The preview of `file`; none when it has none. `cancel` is set when the preview is no longer wanted (the
    /// selection moved on, the window closes): the maker is to stop then.
    std::function<std::optional<QImage>(const CarvedFile& file, std::shared_ptr<const BlockReader> reader,
                                        const CancelFlag& cancel)>
        makePreview;
    std::function<std::int64_t(const std::filesystem::path& location)> freeSpace;
    std::function<std::optional<std::string>(const std::filesystem::path& location)> volumeDevice;
    /// Shows `folder`, selected, in the file manager.
    std::function<void(const std::filesystem::path& folder)> revealFolder;
    /// Opens an address with the desktop's default handler.
    std::function<void(const std::string& url)> openURL;

    static RecoveryServices system();
};

/// The one controller of the desktop application: all the state the window shows and the operations
/// behind its buttons. Fields are read and written on the main thread only; disk listing, scans and
/// recoveries run on the serial queue "recupero", previews on "anteprima", and their results come back
/// as closures queued to the main thread. Every change of an observable field emits changed(field).
class RecoveryModel : public QObject {
    Q_OBJECT

public:
    /// The observable fields, in the order the window reads them.
    enum class Field {
        disks,
        source,
        imageURL,
        destination,
        readMode,
        deleteImageAfter,
        stage,
        phase,
        detail,
        progress,
        files,
        summary,
        logLines,
        alertMessage,
        outputFolder,
        checked,
        selection,
        filter,
        search,
        preview,
        previewBusy,
    };
    Q_ENUM(Field)

    /// Room the image copy needs beyond the disk's size.
    static constexpr std::int64_t kImageMargin = 1073741824;
    /// Room a recovery needs beyond the checked files' total size.
    static constexpr std::int64_t kRecoveryMargin = 268435456;
    /// Longest side of the previews.
    static constexpr int kPreviewPixels = 720;
    /// Preview cache capacity, in kilobytes of pixels.
    static constexpr int kPreviewCacheKB = 256 * 1024;

    /// A model on the real platform services; call refreshDisks() to list the disks.
    explicit RecoveryModel(QObject* parent = nullptr);
    /// A model on `services` (any empty member takes the real one).
    explicit RecoveryModel(RecoveryServices services, QObject* parent = nullptr);
    /// Cancels the running operation and waits for the queues to stop; queued results are dropped.
    ~RecoveryModel() override;

    // Observable fields.
    const std::vector<DiskInfo>& disks() const { return disks_; }
    const std::optional<Source>& source() const { return source_; }
    const std::optional<std::filesystem::path>& imageURL() const { return imageURL_; }
    const std::optional<std::filesystem::path>& destination() const { return destination_; }
    ReadMode readMode() const { return readMode_; }
    bool deleteImageAfter() const { return deleteImageAfter_; }
    Stage stage() const { return stage_; }
    const std::string& phase() const { return phase_; }
    const std::string& detail() const { return detail_; }
    double progress() const { return progress_; }
    const std::vector<CarvedFile>& files() const { return files_; }
    const std::string& summary() const { return summary_; }
    const std::vector<std::string>& logLines() const { return logLines_; }
    const std::optional<std::string>& alertMessage() const { return alertMessage_; }
    const std::optional<std::filesystem::path>& outputFolder() const { return outputFolder_; }
    const std::set<std::int64_t>& checked() const { return checked_; }
    const std::set<std::int64_t>& selection() const { return selection_; }
    Filter filter() const { return filter_; }
    const std::string& search() const { return search_; }
    const std::optional<QImage>& preview() const { return preview_; }
    bool previewBusy() const { return previewBusy_; }

    // Fields the window sets directly.
    void setSource(std::optional<Source> source);
    void setImageURL(std::optional<std::filesystem::path> location);
    void setDestination(std::optional<std::filesystem::path> location);
    void setReadMode(ReadMode mode);
    void setDeleteImageAfter(bool on);
    void setAlertMessage(std::optional<std::string> message);
    void setCheckedSet(std::set<std::int64_t> identifiers);
    /// Sets the selection and loads the preview of the selected file.
    void setSelection(std::set<std::int64_t> identifiers);
    void setFilter(Filter filter);
    void setSearch(std::string text);

    // Derived values.
    std::optional<DiskInfo> selectedDisk() const;
    bool isWorking() const { return stage_ == Stage::working; }
    /// Whether the running operation is a recovery (not a scan).
    bool isRecovering() const { return isWorking() && operation_ == Operation::recovery; }
    bool isDiskSource() const { return source_ && source_->isDisk(); }
    bool canStart() const;
    /// The files the filter and the search let through, in the order of files().
    std::vector<CarvedFile> visibleFiles() const;
    /// Positions in files() of the visible files, in the order of files(); kept up to date, never copied.
    const std::vector<std::size_t>& visibleIndices() const { return visible_; }
    /// Every checked file, listed or not, in the order of files().
    std::vector<CarvedFile> checkedFiles() const;
    std::int64_t checkedBytes() const;
    /// The files the user sees checked (visible and checked), in the order of files(): what recoverChecked()
    /// writes and what the Recover button counts.
    std::vector<CarvedFile> visibleCheckedFiles() const;
    std::size_t visibleCheckedCount() const;
    std::int64_t visibleCheckedBytes() const;
    /// Whether files()[index] is checked.
    bool isChecked(std::size_t index) const { return marks_[index] != 0; }
    /// Position in files() of the file with identifier `id`; none when no file has it.
    std::optional<std::size_t> indexOf(std::int64_t id) const;
    /// The search's lower-cased texts of files()[index]: its name, type label and folder.
    struct SearchKeys {
        std::string name, type, folder;
    };
    const SearchKeys& searchKeys(std::size_t index) const { return keys_[index]; }
    /// Whether there are found files that a new scan would replace.
    bool hasResults() const { return !files_.empty(); }
    std::optional<CarvedFile> selectedFile() const;
    /// "Spazio libero: 12 GB" / "Free space: 12 GB"; empty without a destination.
    std::string freeSpaceText() const;

    /// The chooser of chooseImage() and chooseDestination(); without one they do nothing.
    void setChooser(LocationChooser* chooser) { chooser_ = chooser; }

    // Operations.
    void refreshDisks();
    void selectDisk(const std::string& id);
    void chooseImage();
    void chooseDestination();
    /// Starts a scan of the source. The found files, their check marks, the summary and the log stay until
    /// the scan ends: a scan that is cancelled or fails leaves the earlier results as they were.
    void startScan();
    void cancelOperation();
    /// Writes visibleCheckedFiles() into the destination.
    void recoverChecked();
    /// Checks (on) or unchecks the given files.
    void setChecked(const std::vector<std::int64_t>& identifiers, bool on);
    /// Checks (on) or unchecks every visible file.
    void setVisibleChecked(bool on);
    void showInFinder();
    void openPrivacySettings();

    // Filling the model without running its operations, for a picture of the window.
    /// Appends `line` to the activity log.
    void addLogLine(const std::string& line) { appendLog(line); }
    /// Shows `found` as the result of a scan of the image file `image`, all checked, saving to `destination`.
    void showScanned(std::filesystem::path image, std::filesystem::path destination, std::vector<CarvedFile> found);

    /// The address of the documentation on reading devices, opened by openPrivacySettings().
    static std::string deviceAccessHelpURL();

signals:
    /// An observable field changed its value.
    void changed(tessora::RecoveryModel::Field field);

private:
    struct ScanRequest;
    struct RecoveryRequest;

    template <typename T>
    void assign(T& member, T value, Field field);
    void post(std::function<void()> closure);
    void setStatus(const std::string& phase, const std::string& detail, std::optional<double> progress);
    void postStatus(std::string phase, std::string detail, std::optional<double> progress);
    void appendLog(const std::string& line);
    void postLog(std::string line);
    void runScan(const ScanRequest& request, std::shared_ptr<CancelFlag> cancel);
    /// Scans `reader`; `createdImage` is the image file this scan copied the media into, if any.
    void scanReader(std::shared_ptr<BlockReader> reader, const std::shared_ptr<CancelFlag>& cancel,
                    std::optional<std::filesystem::path> createdImage);
    void runRecovery(const RecoveryRequest& request, std::shared_ptr<CancelFlag> cancel);
    void scanFinished(std::shared_ptr<RecoveryEngine> engine, std::vector<CarvedFile> found,
                      std::optional<std::filesystem::path> createdImage);
    /// Replaces the files and everything derived from them (search texts, positions, marks, visible list).
    void setFiles(std::vector<CarvedFile> files);
    /// Recomputes the visible list after a change of the filter or the search.
    void updateVisible();
    /// Recomputes the marks of every file from the checked set.
    void updateMarks();
    void recoveryFinished(std::vector<CarvedFile> written, std::filesystem::path folder, std::int64_t total);
    void reportError(bool cancelled, const std::string& message, const std::string& kept);
    /// Reports `error` on the model's thread; `kept` follows its message (what a stopped recovery kept).
    void postError(std::exception_ptr error, std::string kept = {});
    /// " (N complete files in FOLDER, listed in REPORT)", or "report not written" when `report` is empty.
    static std::string keptText(std::size_t count, const std::filesystem::path& folder, const std::string& report);
    void loadPreview();

    RecoveryServices services_;
    LocationChooser* chooser_ = nullptr;

    std::vector<DiskInfo> disks_;
    std::optional<Source> source_;
    std::optional<std::filesystem::path> imageURL_;
    std::optional<std::filesystem::path> destination_;
    ReadMode readMode_ = ReadMode::image;
    bool deleteImageAfter_ = false;
    Stage stage_ = Stage::idle;
    std::string phase_;
    std::string detail_;
    double progress_ = 0;
    std::vector<CarvedFile> files_;
    std::string summary_;
    std::vector<std::string> logLines_;
    std::optional<std::string> alertMessage_;
    std::optional<std::filesystem::path> outputFolder_;
    std::set<std::int64_t> checked_;
    std::set<std::int64_t> selection_;
    Filter filter_ = Filter::all;
    std::string search_;
    std::optional<QImage> preview_;
    bool previewBusy_ = false;

    // Derived from files_, checked_, filter_ and search_, so that the window's table reads them without
    // copying records: a card may give 100,000 files.
    std::vector<SearchKeys> keys_;
    std::unordered_map<std::int64_t, std::size_t> positions_;
    std::vector<std::uint8_t> marks_;
    std::vector<std::size_t> visible_;
    Filter visibleFilter_ = Filter::all;
    std::string visibleQuery_;

    /// The running operation, so that its end knows what to go back to.
    enum class Operation { none, scan, recovery };
    Operation operation_ = Operation::none;
    /// The stage before the running scan and the log lines written before it: a scan that does not finish
    /// returns to them.
    Stage stageBeforeScan_ = Stage::idle;
    std::size_t scanLogStart_ = 0;

    std::uint64_t previewToken_ = 0;
    /// Set when the preview being made or waiting is no longer wanted.
    std::shared_ptr<CancelFlag> previewCancel_ = std::make_shared<CancelFlag>();
    QCache<std::int64_t, QImage> previewCache_{kPreviewCacheKB};
    std::shared_ptr<RecoveryEngine> engine_;
    std::optional<std::filesystem::path> createdImage_;
    std::shared_ptr<CancelFlag> cancelFlag_ = std::make_shared<CancelFlag>();
    // Declared last: destroyed first, so no task outlives the fields it reads.
    SerialQueue previewQueue_{"anteprima"};
    SerialQueue queue_{"recupero"};
};

}  // namespace tessora

/// Sources hash by their case and identifier, as they compare.
template <>
struct std::hash<tessora::Source> {
    std::size_t operator()(const tessora::Source& source) const noexcept {
        return std::hash<std::string>()(source.id) * 31 + static_cast<std::size_t>(source.kind);
    }
};
