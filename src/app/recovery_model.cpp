/*
 * Keeps the state behind the recovery window and runs its scans, recoveries and previews. The
 * setters change a field and announce it. Long work goes to a queue with a copy of its inputs and
 * hands back status, log lines, results and errors through post(), so that the fields change on
 * the model's own thread. A scan runs from startScan through runScan and scanReader to
 * scanFinished, a recovery from recoverChecked through runRecovery to recoveryFinished, and a
 * failure of either ends in reportError. Recovery and previews need the engine a scan leaves
 * behind, so a scan has to come first.
 */
#include "app/recovery_model.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QMetaObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "app/volumes.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/text.h"
#include "engine/imaging.h"
#include "engine/recovery_engine.h"
#include "engine/report.h"
#include "previews/inflater.h"
#include "previews/preview_maker.h"
#include "previews/preview_worker.h"

#ifndef TESSORA_DOC_DIR
// Used only when the build does not define the folder itself. It has to be a string literal
// holding an absolute path, since deviceAccessHelpURL() joins it directly to the file scheme.
#define TESSORA_DOC_DIR "/usr/share/doc/tessora"
#endif

namespace tessora {

// The inputs of one scan, copied from the model when it starts, so that the work on the queue does
// not read fields the user can change in the meantime.
struct RecoveryModel::ScanRequest {
    Source source;
    std::filesystem::path destination;
    // Empty when the source is an image file; runScan refuses a disk source that comes without it.
    std::optional<DiskInfo> disk;
    // A copy of the chosen image location, which can be set even when the source is a disk;
    // runScan reads it only for an image source.
    std::optional<std::filesystem::path> image;
    ReadMode mode = ReadMode::image;
};

// The inputs of one recovery, copied like those of a scan. Sharing the engine keeps it, and the
// reader it holds, alive until the recovery ends.
struct RecoveryModel::RecoveryRequest {
    std::vector<CarvedFile> files;
    std::filesystem::path destination;
    std::shared_ptr<RecoveryEngine> engine;
    // The image that the scan itself made from a disk. It stays empty after a direct reading or
    // for an image the user chose, so deleteImageAfter cannot remove a file the user supplied.
    std::optional<std::filesystem::path> createdImage;
    bool deleteImageAfter = false;
};

namespace {

// Functions rather than constants, so that t() picks the language at the time of the call and not
// while static objects are initialized.
std::string phasePreparing() { return t("Preparazione", "Preparing"); }
std::string phaseSearching() { return t("Ricerca dei file", "Searching for files"); }
std::string phaseRecovering() { return t("Recupero dei file", "Recovering files"); }

/// Whether the volume mounted from `device` lies on the disk whose raw node is `node`: the node itself
/// or one of its partitions ("/dev/sdb1", "/dev/mmcblk0p1", and the "s1" slices of the macOS naming).
bool deviceIsOnDisk(const std::string& device, const std::string& node) {
    if (device == node) return true;
    if (!device.starts_with(node)) return false;
    // Not empty here, because the equal case has already returned, so front() may be read. For the
    // node "/dev/sdb", "/dev/sdb1" leaves "1" and matches, while "/dev/sdba1" leaves "a1" and does
    // not; for "/dev/mmcblk0", "/dev/mmcblk0p1" leaves "p1", which is tested as "1".
    std::string_view rest = std::string_view(device).substr(node.size());
    if (rest.front() == 's') return true;
    if (rest.front() == 'p') rest.remove_prefix(1);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The first "media-image.img", "media-image-2.img"... at which nothing exists in `folder`.
std::filesystem::path freeImageName(const std::filesystem::path& folder) {
    const std::string base = t("immagine-supporto", "media-image");
    for (long n = 1;; ++n) {
        const std::filesystem::path candidate = folder /
                                                (n == 1 ? base + ".img" : base + "-" + std::to_string(n) + ".img");
        std::error_code error;
        // symlink_status does not follow links, so a link whose target is gone still counts as a
        // taken name and the image is not written through it.
        const auto status = std::filesystem::symlink_status(candidate, error);
        if (status.type() == std::filesystem::file_type::not_found) return candidate;
    }
}

/// `text` in lower case as the search compares it (Unicode case folding to lower case, UTF-8); ASCII text, the
/// common case on cards, without a detour through QString.
std::string lowered(const std::string& text) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there, pass the test and be treated as ASCII.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return asciiLower(text);
    return QString::fromStdString(text).toLower().toStdString();
}

bool inFilter(const CarvedFile& file, Filter filter) {
    switch (filter) {
        case Filter::all: return true;
        case Filter::photo: return file.category() == CarvedFile::Category::photo;
        case Filter::video: return file.category() == CarvedFile::Category::video;
        case Filter::audio: return file.category() == CarvedFile::Category::audio;
        case Filter::document: return file.category() == CarvedFile::Category::document;
    }
    // Reached only by a value outside the enumerators, which then hides nothing, as with
    // Filter::all.
    return true;
}

/// `text` without leading and trailing spaces and tabs (line breaks stay).
std::string trimmedSpacesAndTabs(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    // Text made only of spaces and tabs gives an empty string, which updateVisible takes as no
    // search at all.
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Asks the desktop's file manager over D-Bus to show the folder as a selected item. Without a
// session bus, or when the reply is an error, for example because no file manager offers the
// service, the folder itself is opened with xdg-open.
void revealInFileManager(const std::filesystem::path& folder) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                           "/org/freedesktop/FileManager1",
                                                           "org.freedesktop.FileManager1", "ShowItems");
        call << QStringList{QUrl::fromLocalFile(QString::fromStdString(folder.string())).toString()} << QString();
        // call() waits for the answer. Only a proper reply counts as success, so an error reply
        // falls through to xdg-open.
        if (bus.call(call).type() == QDBusMessage::ReplyMessage) return;
    }
    QProcess::startDetached("xdg-open", {QString::fromStdString(folder.string())});
}

}  // namespace

std::string filterLabel(Filter filter) {
    switch (filter) {
        case Filter::all: return t("Tutti", "All");
        case Filter::photo: return t("Foto", "Photos");
        case Filter::video: return t("Video", "Video");
        case Filter::audio: return t("Audio", "Audio");
        case Filter::document: return t("Documenti", "Documents");
    }
    return {};
}

namespace ChooserTexts {
std::string imageTitle() {
    return t("Scegli un file immagine della scheda o della chiavetta", "Choose an image file of the card or stick");
}
std::string destinationTitle() {
    return t("Scegli dove salvare i file recuperati", "Choose where to save the recovered files");
}
std::string destinationConfirm() { return t("Scegli", "Choose"); }
}  // namespace ChooserTexts

// Builds the services that act on the real system. Copies of the result share one preview worker,
// because the makePreview closure holds it by shared pointer; the worker object goes when the last
// copy of that closure does.
RecoveryServices RecoveryServices::system() {
    RecoveryServices services;
    services.listDisks = [] { return DiskAccess::listDisks(); };
    services.unmountDisk = [](const std::string& id) { DiskAccess::unmountDisk(id); };
    services.openAuthorized = [](const std::string& device, const std::string& tool) {
        return DiskAccess::openAuthorized(device, tool);
    };
    services.authorizationToolPath = [] { return DiskAccess::authorizationToolPath(); };
    // The decoders run in a confined worker process, one for the window, started again after a failure;
    // only the preview queue's thread uses it.
    auto worker = std::make_shared<PreviewWorker>(PreviewWorker::besideExecutable());
    services.makePreview = [worker](const CarvedFile& file, std::shared_ptr<const BlockReader> reader,
                                    const CancelFlag& cancel) { return worker->make(file, std::move(reader), &cancel); };
    services.freeSpace = [](const std::filesystem::path& location) { return Volumes::freeSpace(location); };
    services.volumeDevice = [](const std::filesystem::path& location) { return Volumes::volumeDevice(location); };
    services.revealFolder = revealInFileManager;
    services.openURL = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    return services;
}

RecoveryModel::RecoveryModel(QObject* parent) : RecoveryModel(RecoveryServices::system(), parent) {}

// Takes the services given and fills each empty one from the real system, so a caller can replace
// a few and leave out the rest. Callers elsewhere in the class can then call them without testing
// for an empty function.
RecoveryModel::RecoveryModel(RecoveryServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    const RecoveryServices real = RecoveryServices::system();
    if (!services_.listDisks) services_.listDisks = real.listDisks;
    if (!services_.unmountDisk) services_.unmountDisk = real.unmountDisk;
    if (!services_.openAuthorized) services_.openAuthorized = real.openAuthorized;
    if (!services_.authorizationToolPath) services_.authorizationToolPath = real.authorizationToolPath;
    if (!services_.makePreview) services_.makePreview = real.makePreview;
    if (!services_.freeSpace) services_.freeSpace = real.freeSpace;
    if (!services_.volumeDevice) services_.volumeDevice = real.volumeDevice;
    if (!services_.revealFolder) services_.revealFolder = real.revealFolder;
    if (!services_.openURL) services_.openURL = real.openURL;
}

RecoveryModel::~RecoveryModel() {
    cancelFlag_->cancel();
    // A preview being made stops (its worker is stopped) rather than keep the window from closing.
    previewCancel_->cancel();
}

template <typename T>
void RecoveryModel::assign(T& member, T value, Field field) {
    // The value is stored before the signal, so a slot that reads the model back sees the new one.
    // There is no comparison with the old value: setting the same value again still emits.
    member = std::move(value);
    emit changed(field);
}

// Runs the closure later on the thread this object lives in. Code on the queues uses it for every
// change to the model's fields, and closures posted from one thread arrive in the order they were
// posted, so a scan's last status comes before its result.
void RecoveryModel::post(std::function<void()> closure) {
    // Queued to this object: when the model is destroyed first, Qt drops the closure undelivered.
    QMetaObject::invokeMethod(this, std::move(closure), Qt::QueuedConnection);
}

// Fields the window sets.

void RecoveryModel::setSource(std::optional<Source> source) { assign(source_, std::move(source), Field::source); }
void RecoveryModel::setImageURL(std::optional<std::filesystem::path> location) {
    assign(imageURL_, std::move(location), Field::imageURL);
}
void RecoveryModel::setDestination(std::optional<std::filesystem::path> location) {
    assign(destination_, std::move(location), Field::destination);
}
void RecoveryModel::setReadMode(ReadMode mode) { assign(readMode_, mode, Field::readMode); }
void RecoveryModel::setDeleteImageAfter(bool on) { assign(deleteImageAfter_, on, Field::deleteImageAfter); }
void RecoveryModel::setAlertMessage(std::optional<std::string> message) {
    assign(alertMessage_, std::move(message), Field::alertMessage);
}
// Replaces the whole set of checks. marks_ repeats checked_ by position, so it is rebuilt before
// the signal; otherwise a listener would count the old checks.
void RecoveryModel::setCheckedSet(std::set<std::int64_t> identifiers) {
    checked_ = std::move(identifiers);
    updateMarks();
    emit changed(Field::checked);
}
// Each change of selection also asks for a new preview, even when the set is the same as before.
// An empty set clears the preview and cancels the one being made.
void RecoveryModel::setSelection(std::set<std::int64_t> identifiers) {
    assign(selection_, std::move(identifiers), Field::selection);
    loadPreview();
}
void RecoveryModel::setFilter(Filter filter) {
    filter_ = filter;
    // The list is brought up to date before the signal, so a listener that reads visibleFiles() on
    // the change already gets the filtered rows.
    updateVisible();
    emit changed(Field::filter);
}
void RecoveryModel::setSearch(std::string text) {
    search_ = std::move(text);
    updateVisible();
    emit changed(Field::search);
}

// The files and what is derived from them.

void RecoveryModel::setFiles(std::vector<CarvedFile> files) {
    files_ = std::move(files);
    keys_.clear();
    keys_.reserve(files_.size());
    positions_.clear();
    positions_.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const CarvedFile& file = files_[i];
        // Lowered once here so that each keystroke in the search compares ready strings instead of
        // converting every name, type and folder again.
        keys_.push_back(SearchKeys{lowered(file.outputName), lowered(file.typeLabel), lowered(file.folder)});
        // emplace keeps the first entry, so if two files had the same id, lookups would find the
        // earlier one.
        positions_.emplace(file.id(), i);
    }
    updateMarks();
    // An empty earlier query rules out narrowing in updateVisible, which forces a pass over all
    // the new files instead of the old positions.
    visibleQuery_.clear();
    visible_.clear();
    updateVisible();
    emit changed(Field::files);
}

// Rebuilds marks_, one entry per file in the order of files_, from the ids in checked_. An id
// without a file gets no mark but stays in checked_.
void RecoveryModel::updateMarks() {
    marks_.assign(files_.size(), 0);
    for (const std::int64_t identifier : checked_)
        if (const auto position = indexOf(identifier)) marks_[*position] = 1;
}

// Works out which files pass both the search and the filter, as positions into files_ in their
// order. The query may match the name, the type or the folder, in any letter case.
void RecoveryModel::updateVisible() {
    const std::string query = lowered(trimmedSpacesAndTabs(search_));
    // A longer search within the same filter can only hide more: only the files still listed are tested.
    const bool narrowing = filter_ == visibleFilter_ && !visibleQuery_.empty() &&
                           query.find(visibleQuery_) != std::string::npos;
    const auto matches = [&](std::size_t i) {
        if (!query.empty()) {
            const SearchKeys& keys = keys_[i];
            if (keys.name.find(query) == std::string::npos && keys.type.find(query) == std::string::npos &&
                keys.folder.find(query) == std::string::npos)
                return false;
        }
        return inFilter(files_[i], filter_);
    };
    std::vector<std::size_t> visible;
    if (narrowing) {
        visible.reserve(visible_.size());
        for (const std::size_t i : visible_)
            if (matches(i)) visible.push_back(i);
    } else {
        visible.reserve(files_.size());
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (matches(i)) visible.push_back(i);
    }
    visible_ = std::move(visible);
    // The filter and query that produced visible_ are kept with it; the next call decides from
    // them whether it may narrow.
    visibleFilter_ = filter_;
    visibleQuery_ = query;
}

// Derived values.

std::optional<DiskInfo> RecoveryModel::selectedDisk() const {
    if (!source_ || !source_->isDisk()) return std::nullopt;
    for (const DiskInfo& disk : disks_)
        if (disk.id == source_->id) return disk;
    return std::nullopt;
}

// A destination is needed even for direct reading, since the recovery writes there. A disk source
// must still be listed; an image source needs a chosen location, but whether that file can be
// opened shows only in runScan.
bool RecoveryModel::canStart() const {
    if (stage_ == Stage::working || !destination_ || !source_) return false;
    return source_->isDisk() ? selectedDisk().has_value() : imageURL_.has_value();
}

std::vector<CarvedFile> RecoveryModel::visibleFiles() const {
    std::vector<CarvedFile> visible;
    visible.reserve(visible_.size());
    for (const std::size_t i : visible_) visible.push_back(files_[i]);
    return visible;
}

// Counts files hidden by the filter or search too, unlike visibleCheckedFiles, which is what a
// recovery writes.
std::vector<CarvedFile> RecoveryModel::checkedFiles() const {
    std::vector<CarvedFile> result;
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (marks_[i]) result.push_back(files_[i]);
    return result;
}

std::int64_t RecoveryModel::checkedBytes() const {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (marks_[i]) total += files_[i].size;
    return total;
}

std::vector<CarvedFile> RecoveryModel::visibleCheckedFiles() const {
    std::vector<CarvedFile> result;
    for (const std::size_t i : visible_)
        if (marks_[i]) result.push_back(files_[i]);
    return result;
}

std::size_t RecoveryModel::visibleCheckedCount() const {
    return static_cast<std::size_t>(
        std::count_if(visible_.begin(), visible_.end(), [this](std::size_t i) { return marks_[i] != 0; }));
}

std::int64_t RecoveryModel::visibleCheckedBytes() const {
    std::int64_t total = 0;
    for (const std::size_t i : visible_)
        if (marks_[i]) total += files_[i].size;
    return total;
}

std::optional<std::size_t> RecoveryModel::indexOf(std::int64_t id) const {
    const auto found = positions_.find(id);
    if (found == positions_.end()) return std::nullopt;
    return found->second;
}

std::optional<CarvedFile> RecoveryModel::selectedFile() const {
    // The set is ordered, so with several files selected the one with the lowest id is shown: a
    // selection of 4096 and 512 gives 512.
    if (selection_.empty()) return std::nullopt;
    if (const auto position = indexOf(*selection_.begin())) return files_[*position];
    return std::nullopt;
}

std::string RecoveryModel::freeSpaceText() const {
    if (!destination_) return {};
    // Asks the system at each call, which is why the operations emit a change of destination when
    // free space may have moved: the view then reads this text again.
    return t("Spazio libero: ", "Free space: ") + formatBytes(services_.freeSpace(*destination_));
}

// Status and log.

void RecoveryModel::setStatus(const std::string& phase, const std::string& detail, std::optional<double> progress) {
    assign(phase_, phase, Field::phase);
    assign(detail_, detail, Field::detail);
    // Without a progress value the bar stays where it was, as for the unmounting and authorization
    // steps, which have no measurable fraction.
    if (progress) assign(progress_, *progress, Field::progress);
}

void RecoveryModel::postStatus(std::string phase, std::string detail, std::optional<double> progress) {
    post(
        [this, phase = std::move(phase), detail = std::move(detail), progress] { setStatus(phase, detail, progress); });
}

void RecoveryModel::appendLog(const std::string& line) {
    logLines_.push_back(line);
    emit changed(Field::logLines);
}

void RecoveryModel::postLog(std::string line) {
    post([this, line = std::move(line)] { appendLog(line); });
}

// Operations.

void RecoveryModel::refreshDisks() {
    queue_.post([this] {
        std::vector<DiskInfo> listed = services_.listDisks();
        post([this, listed = std::move(listed)]() mutable {
            assign(disks_, std::move(listed), Field::disks);
            // A disk that is gone is deselected first, so that the next line can choose the first
            // one listed. A source still in the list, or an image file, is left alone.
            if (source_ && source_->isDisk() && !selectedDisk()) setSource(std::nullopt);
            if (!source_ && !disks_.empty()) setSource(Source::disk(disks_.front().id));
        });
    });
}

void RecoveryModel::selectDisk(const std::string& id) { setSource(Source::disk(id)); }

void RecoveryModel::chooseImage() {
    // Without a chooser nothing happens. Location and source change together only once a file is
    // chosen, so cancelling keeps the earlier source.
    if (chooser_ == nullptr) return;
    if (auto location = chooser_->chooseFile(ChooserTexts::imageTitle())) {
        setImageURL(std::move(location));
        setSource(Source::image());
    }
}

void RecoveryModel::chooseDestination() {
    if (chooser_ == nullptr) return;
    // The chooser gives none only when it was cancelled, which changes nothing.
    if (auto location = chooser_->chooseFolder(ChooserTexts::destinationTitle(), ChooserTexts::destinationConfirm()))
        setDestination(std::move(location));
}

void RecoveryModel::startScan() {
    if (!canStart() || !source_ || !destination_) return;
    ScanRequest request{*source_, *destination_, selectedDisk(), imageURL_, readMode_};

    // A fresh flag for each operation: a flag once cancelled would stop the next one at its first
    // check. The running job holds its own reference to it.
    cancelFlag_ = std::make_shared<CancelFlag>();
    // The found files, their marks, the engine that reads them and the log stay until the new scan has
    // found its own (scanFinished), so that a cancelled or failed scan leaves them as they were.
    operation_ = Operation::scan;
    // Has to be read before the stage becomes working; reportError returns to it if the scan does
    // not finish.
    stageBeforeScan_ = stage_;
    // Marks where this scan's log lines begin. On success scanFinished drops the lines before it;
    // on failure the whole log stays.
    scanLogStart_ = logLines_.size();
    previewCache_.clear();
    setSelection({});
    assign(stage_, Stage::working, Field::stage);
    setStatus(phasePreparing(), {}, 0.0);

    queue_.post([this, request = std::move(request), cancel = cancelFlag_] { runScan(request, cancel); });
}

// Does the scan on the queue. For a disk it checks the destination, then the space, and only then
// unmounts and asks for authorization, so a refusal leaves the media mounted. Every failure leaves
// through the catch at the end, which removes a half-made image and reports the error.
void RecoveryModel::runScan(const ScanRequest& request, std::shared_ptr<CancelFlag> cancel) {
    std::optional<std::filesystem::path> partialImage;
    // A scan cancelled while it prepares stops before it unmounts anything or asks for the password.
    const auto stopIfCancelled = [&cancel] {
        if (cancel->isCancelled()) throw RecoveryError::cancelled();
    };
    try {
        if (request.source.isDisk()) {
            if (!request.disk) throw RecoveryError::failed(t("Nessun supporto selezionato.", "No media selected."));
            const DiskInfo& disk = *request.disk;
            postLog(t("Origine: ", "Source: ") + DiskAccess::subtitle(disk) + " (" + formatBytes(disk.size) + ").");

            // For the disk "sdb", a destination mounted from "/dev/sdb1" is refused. When the
            // destination's device cannot be told, there is nothing to compare and the scan goes
            // on.
            if (const auto device = services_.volumeDevice(request.destination);
                device && deviceIsOnDisk(*device, "/dev/" + disk.id))
                throw RecoveryError::failed(
                    t("La cartella di destinazione si trova sul supporto da recuperare: scrivere lì distruggerebbe "
                      "i dati. Scegli una cartella su questo computer o su un altro disco.",
                      "The destination folder is on the media being recovered: writing there would destroy the "
                      "data. Choose a folder on this computer or on another drive."));
            stopIfCancelled();

            // Only a copy needs room for the whole media, not just for the files on it. Free space
            // of exactly the disk's size plus the margin is enough; one byte less is refused.
            if (request.mode == ReadMode::image) {
                const std::int64_t free = services_.freeSpace(request.destination);
                if (free < disk.size + kImageMargin) {
                    const std::string size = formatBytes(disk.size);
                    const std::string margin = formatBytes(kImageMargin);
                    const std::string freeText = formatBytes(free);
                    throw RecoveryError::failed(
                        t("Spazio insufficiente per l'immagine del supporto: servono " + size + " più un margine di " +
                              margin + ", liberi " + freeText +
                              ". Libera spazio, scegli un'altra destinazione oppure usa la lettura diretta.",
                          "Not enough space for the media image: " + size + " needed with a " + margin +
                              " margin, " + freeText +
                              " free. Free up space, choose another destination or use direct reading."));
                }
            }

            stopIfCancelled();
            postStatus(phasePreparing(), t("Smonto i volumi del supporto…", "Unmounting the media volumes…"),
                       std::nullopt);
            services_.unmountDisk(disk.id);
            stopIfCancelled();

            postStatus(t("Autorizzazione", "Authorization"),
                       t("Conferma nella finestra della password…", "Confirm in the password window…"),
                       std::nullopt);
            const int fd = services_.openAuthorized(DiskAccess::rawDevicePath(disk), services_.authorizationToolPath());
            auto device = std::make_shared<BlockReader>(fd, disk.size, disk.blockSize, true);
            postLog(t("Supporto aperto in sola lettura.", "Media opened read-only."));

            // In direct mode the engine keeps this reader after the scan, and recovery and
            // previews go on reading from the device, so the media must stay connected. No image
            // is recorded.
            if (request.mode == ReadMode::direct) {
                scanReader(std::move(device), cancel, std::nullopt);
                return;
            }

            const std::filesystem::path image = freeImageName(request.destination);
            // Set before the copy begins, so that a copy that fails or is cancelled partway is
            // deleted by the catch below.
            partialImage = image;
            const std::string copying = t("Copia del supporto in un'immagine", "Copying the media to an image");
            postStatus(copying, {}, 0.0);
            Imaging::copyMedia(
                *device, image.string(),
                [this, copying](const std::string& text, double fraction) { postStatus(copying, text, fraction); },
                *cancel);
            if (const std::int64_t unreadable = device->unreadableBytes(); unreadable > 0)
                postLog(t("Attenzione: " + formatBytes(unreadable) + " del supporto non erano leggibili.",
                          "Warning: " + formatBytes(unreadable) + " of the media were unreadable."));
            postLog(t("Immagine creata: ", "Image created: ") + image.string() + ".");
            // The image is complete from here on, so an error or a cancel during the search that
            // follows no longer deletes it.
            partialImage.reset();

            std::shared_ptr<BlockReader> copy = BlockReader::openImage(image.string());
            // What the copy could not read travels with the image in its map.
            Imaging::applyMap(*copy, Imaging::mapPath(image.string()));
            // Releasing the device reader closes the device before the copy is scanned.
            device.reset();
            scanReader(std::move(copy), cancel, image);
            return;
        }

        if (!request.image)
            throw RecoveryError::failed(t("Nessun file immagine selezionato.", "No image file selected."));
        std::shared_ptr<BlockReader> reader = BlockReader::openImage(request.image->string());
        Imaging::applyMap(*reader, Imaging::mapPath(request.image->string()));
        postLog(t("Origine: immagine ", "Source: image ") + request.image->string() + " (" +
                formatBytes(reader->size()) + ").");
        // No created image is passed on, since this file belongs to the user and must not be
        // removed after a recovery.
        scanReader(std::move(reader), cancel, std::nullopt);
    } catch (...) {
        // Removes the unfinished image together with its map. Errors in doing so are ignored, so
        // that the user hears about the one that stopped the scan.
        if (partialImage) {
            std::error_code ignored;
            std::filesystem::remove(*partialImage, ignored);
            std::filesystem::remove(Imaging::mapPath(partialImage->string()), ignored);
        }
        postError(std::current_exception());
    }
}

// Searches the reader, device or image alike, and hands the engine over with the files it found.
// It catches nothing itself: an exception, including a cancel, goes to the catch in runScan, and
// the model's earlier engine and files stay in place.
void RecoveryModel::scanReader(std::shared_ptr<BlockReader> reader, const std::shared_ptr<CancelFlag>& cancel,
                               std::optional<std::filesystem::path> createdImage) {
    postStatus(phaseSearching(), {}, 0.0);
    auto engine =
        std::make_shared<RecoveryEngine>(std::move(reader), [this](const std::string& line) { postLog(line); });
    // Given before the scan starts, so the engine has it while searching as well as during a later
    // recovery.
    engine->setInflater(inflateStream);
    std::vector<CarvedFile> found = engine->scan(
        [this](const std::string& text, double fraction) { postStatus(phaseSearching(), text, fraction); }, *cancel);
    post(
        [this, engine = std::move(engine), found = std::move(found), createdImage = std::move(createdImage)]() mutable {
            scanFinished(std::move(engine), std::move(found), std::move(createdImage));
        });
}

void RecoveryModel::scanFinished(std::shared_ptr<RecoveryEngine> engine, std::vector<CarvedFile> found,
                                 std::optional<std::filesystem::path> createdImage) {
    operation_ = Operation::none;
    // Replaces the earlier engine and lets go of this reference to it and its reader; a preview
    // still being made holds the reader itself until it ends.
    engine_ = std::move(engine);
    createdImage_ = std::move(createdImage);
    // What the earlier results showed goes now: their previews, selection, result folder and log lines.
    ++previewToken_;
    previewCancel_->cancel();
    // The cache is keyed by offset alone, so a picture from the earlier media could otherwise
    // appear for a new file at the same offset.
    previewCache_.clear();
    // startScan cleared the selection, but the old files stay listed during the scan and may have
    // been selected again.
    if (!selection_.empty()) setSelection({});
    assign(outputFolder_, {}, Field::outputFolder);
    if (scanLogStart_ > 0) {
        // With 12 lines before the scan and 5 written by it, the first 12 go and the 5 stay. The
        // min keeps the end of the range inside the log.
        logLines_.erase(logLines_.begin(),
                        logLines_.begin() + static_cast<std::ptrdiff_t>(std::min(scanLogStart_, logLines_.size())));
        scanLogStart_ = 0;
        emit changed(Field::logLines);
    }
    std::set<std::int64_t> all;
    std::int64_t total = 0;
    for (const CarvedFile& file : found) {
        // The end hint makes the insertion cheap when files come in order of offset; in any other
        // order the result is the same. Checks are looked up by id(), so this relies on a file's
        // id being its offset.
        all.insert(all.end(), file.offset);
        total += file.size;
    }
    // Taken before found is moved into setFiles, after which its size can no longer be relied on.
    const std::size_t count = found.size();
    // The marks first, so that the new files arrive checked.
    checked_ = std::move(all);
    setFiles(std::move(found));
    emit changed(Field::checked);
    assign(stage_, Stage::scanned, Field::stage);
    setStatus({}, {}, 0.0);
    const std::string number = std::to_string(count);
    assign(summary_,
           count > 0 ? t("Trovati " + number + " file (" + formatBytes(total) + ").",
                         "Found " + number + " files (" + formatBytes(total) + ").")
                     : t("Nessun file riconoscibile trovato.", "No recognizable files found."),
           Field::summary);
}

// Puts the model in the state after a finished scan without running one. There is no engine, so
// loadPreview shows nothing and recoverChecked returns without writing. The log start is set to
// zero so that scanFinished keeps the lines already logged.
void RecoveryModel::showScanned(std::filesystem::path image, std::filesystem::path destination,
                                std::vector<CarvedFile> found) {
    assign(imageURL_, std::optional<std::filesystem::path>(std::move(image)), Field::imageURL);
    assign(destination_, std::optional<std::filesystem::path>(std::move(destination)), Field::destination);
    scanLogStart_ = 0;
    scanFinished(nullptr, std::move(found), std::nullopt);
}

// Only raises the flag and says so. The stage stays working until the job notices and its error
// arrives in reportError, or until it completes because it was already past its last check.
void RecoveryModel::cancelOperation() {
    cancelFlag_->cancel();
    assign(detail_, t("Annullamento in corso…", "Cancelling…"), Field::detail);
}

void RecoveryModel::recoverChecked() {
    // Allowed after a recovery too, so that further files can be written from the same scan.
    if (stage_ != Stage::scanned && stage_ != Stage::done) return;
    // What the user sees checked: a file the filter or the search hides is not written.
    std::vector<CarvedFile> checkedList = visibleCheckedFiles();
    // Without an engine there is nothing to read the files from, as after showScanned.
    if (checkedList.empty() || !engine_ || !destination_) return;
    RecoveryRequest request{std::move(checkedList), *destination_, engine_, createdImage_, deleteImageAfter_};
    cancelFlag_ = std::make_shared<CancelFlag>();
    operation_ = Operation::recovery;
    assign(stage_, Stage::working, Field::stage);
    // The free space shown is the one the recovery is checked against.
    emit changed(Field::destination);
    setStatus(phaseRecovering(), {}, 0.0);
    queue_.post([this, request = std::move(request), cancel = cancelFlag_] { runRecovery(request, cancel); });
}

// Writes the files on the queue. The outer catch handles what fails before writing starts, such as
// too little space; the inner one handles a recovery stopped partway, where complete files have to
// be kept and named.
void RecoveryModel::runRecovery(const RecoveryRequest& request, std::shared_ptr<CancelFlag> cancel) {
    try {
        std::int64_t total = 0;
        for (const CarvedFile& file : request.files) total += file.size;
        const std::int64_t free = services_.freeSpace(request.destination);
        // The files' sizes plus a margin must fit. For files of 3 GB in all, free space of 3 GB
        // alone is not enough: the margin has to be free as well.
        if (free < total + kRecoveryMargin) {
            const std::string needed = formatBytes(total);
            const std::string margin = formatBytes(kRecoveryMargin);
            const std::string freeText = formatBytes(free);
            throw RecoveryError::failed(t("Spazio insufficiente: servono " + needed + " più un margine di " + margin +
                                              ", liberi " + freeText + ". Libera spazio e premi di nuovo «Recupera».",
                                          "Not enough space: " + needed + " needed with a " + margin + " margin, " +
                                              freeText + " free. Free up space and click “Recover” again."));
        }
        const std::filesystem::path folder = request.destination / t("File recuperati", "Recovered files");
        // Declared outside the try, because the catch needs what recoverInto had completed before
        // it threw.
        std::vector<CarvedFile> written;
        try {
            request.engine->recoverInto(
                request.files, folder.string(),
                [this](const std::string& text, double fraction) { postStatus(phaseRecovering(), text, fraction); },
                *cancel, written);
        } catch (...) {
            // Stopped (full disk, a failing destination, cancelled, the window closing): the complete files stay
            // and the report lists them, as the message says.
            std::string report;
            try {
                report = writeReport(written, (folder / RecoveryEngine::reportFileName()).string());
            } catch (const std::exception&) {
            }
            // The handler for a failed report has ended by now, so current_exception() is again
            // the error that stopped the recovery and not the one from the report.
            postError(std::current_exception(), keptText(written.size(), folder, report));
            return;
        }
        try {
            writeReport(written, (folder / RecoveryEngine::reportFileName()).string());
        } catch (const std::exception&) {
            // The files are safe; a missing report is not worth an alert.
        }
        const std::string count = std::to_string(written.size());
        postLog(t("Recuperati " + count + " file in " + folder.string() + ".",
                  "Recovered " + count + " files in " + folder.string() + "."));
        // Reached only after a recovery that ran to its end; a stopped one has returned above, and
        // keeps the image for another try.
        if (request.deleteImageAfter && request.createdImage) {
            std::error_code error;
            // remove() gives true only if the file was there and is now gone. The map goes after
            // the image, and a failure to delete either raises no alert.
            if (std::filesystem::remove(*request.createdImage, error) && !error) {
                std::filesystem::remove(Imaging::mapPath(request.createdImage->string()), error);
                postLog(t("Immagine temporanea eliminata.", "Temporary image deleted."));
            }
        }
        post([this, written = std::move(written), folder, total]() mutable {
            recoveryFinished(std::move(written), folder, total);
        });
    } catch (...) {
        postError(std::current_exception());
    }
}

void RecoveryModel::recoveryFinished(std::vector<CarvedFile> written, std::filesystem::path folder,
                                     std::int64_t total) {
    operation_ = Operation::none;
    // Works on a copy, replaces each written file by the engine's updated entry and leaves the
    // others as they were. Passing the result through setFiles rebuilds the search keys, and the
    // checks survive because checked_ is untouched.
    std::vector<CarvedFile> updated = files_;
    for (CarvedFile& entry : written)
        if (const auto position = indexOf(entry.offset)) updated[*position] = std::move(entry);
    setFiles(std::move(updated));
    assign(stage_, Stage::done, Field::stage);
    // The destination's free space changed with what was written.
    emit changed(Field::destination);
    setStatus({}, {}, 0.0);
    // The loop above moved the entries' contents out but not the entries themselves, so the size
    // is still the number of files written.
    const std::string count = std::to_string(written.size());
    const std::string name = folder.filename().string();
    assign(outputFolder_, std::optional(folder), Field::outputFolder);
    assign(summary_,
           t("Recuperati " + count + " file (" + formatBytes(total) + ") in «" + name + "».",
             "Recovered " + count + " files (" + formatBytes(total) + ") in “" + name + "”."),
           Field::summary);
}

// Builds the text added to an error or cancel message, starting with a space so that it can follow
// directly. Two files in "/data/Recovered files" without a report give " (2 complete files in
// /data/Recovered files, report not written)". An empty report path means that writing it failed.
std::string RecoveryModel::keptText(std::size_t count, const std::filesystem::path& folder, const std::string& report) {
    const auto n = static_cast<std::int64_t>(count);
    const std::string number = std::to_string(n);
    const std::string it = number + std::string(plural(n, " file completo", " file completi")) + " in " +
                           folder.string() + ", ";
    const std::string en = number + std::string(plural(n, " complete file", " complete files")) + " in " +
                           folder.string() + ", ";
    const std::string listed(plural(n, "elencato", "elencati"));
    return report.empty() ? t(" (" + it + "rapporto non scritto)", " (" + en + "report not written)")
                          : t(" (" + it + listed + " in " + report + ")", " (" + en + "listed in " + report + ")");
}

// Turns an exception into plain text on the thread where it was caught and posts only that. It has
// to be given a real exception, as its callers do from within a catch, since rethrowing a null
// pointer is undefined.
void RecoveryModel::postError(std::exception_ptr error, std::string kept) {
    bool cancelled = false;
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const RecoveryError& recoveryError) {
        cancelled = recoveryError.isCancelled();
        message = recoveryError.description();
    } catch (const std::exception& other) {
        message = other.what();
    } catch (...) {
        message = t("Errore sconosciuto.", "Unknown error.");
    }
    post([this, cancelled, message, kept = std::move(kept)] { reportError(cancelled, message, kept); });
}

// Ends an operation that did not complete. The selection cleared at the start of a scan is not
// brought back, but files, checks and log are as they were, with the new lines added.
void RecoveryModel::reportError(bool cancelled, const std::string& message, const std::string& kept) {
    // A scan that did not finish leaves the earlier results and their stage; a recovery goes back to the
    // found files.
    const Operation ended = std::exchange(operation_, Operation::none);
    // A scan started after a recovery and then cancelled returns to done, with its earlier
    // results. A failed recovery returns to scanned, or to idle if there are no files.
    const Stage back = ended == Operation::scan ? stageBeforeScan_ : files_.empty() ? Stage::idle : Stage::scanned;
    scanLogStart_ = 0;
    assign(stage_, back, Field::stage);
    setStatus({}, {}, 0.0);
    // The destination's free space changed with what was written.
    emit changed(Field::destination);
    // A cancel was the user's wish, so it goes to the log and, for a recovery, the summary,
    // without an alert.
    if (cancelled) {
        appendLog(t("Operazione annullata.", "Operation cancelled.") + kept);
        // A stopped recovery says what it kept; a stopped scan has nothing to say.
        if (!kept.empty()) assign(summary_, t("Recupero interrotto", "Recovery stopped") + kept + ".", Field::summary);
        return;
    }
    appendLog(t("Errore: ", "Error: ") + message + kept);
    setAlertMessage(message + kept);
}

// Changes checked_ and the matching marks together, without the full rebuild of updateMarks. An id
// that has no file changes checked_ only, and the signal comes once for the whole group.
void RecoveryModel::setChecked(const std::vector<std::int64_t>& identifiers, bool on) {
    for (const std::int64_t identifier : identifiers) {
        if (on)
            checked_.insert(identifier);
        else
            checked_.erase(identifier);
        if (const auto position = indexOf(identifier)) marks_[*position] = on ? 1 : 0;
    }
    emit changed(Field::checked);
}

// Touches only the files listed now: with the photo filter on, unchecking all leaves a checked
// video checked, and it shows so again when the filter is lifted.
void RecoveryModel::setVisibleChecked(bool on) {
    for (const std::size_t i : visible_) {
        if (on)
            checked_.insert(files_[i].id());
        else
            checked_.erase(files_[i].id());
        marks_[i] = on ? 1 : 0;
    }
    emit changed(Field::checked);
}

// Shows the preview of the selected file from the cache, or has it made on the preview queue. Two
// guards keep an outdated one from showing: the cancel flag stops or skips the work, and the token
// rejects a result that was already on its way.
void RecoveryModel::loadPreview() {
    const std::uint64_t token = ++previewToken_;
    // The preview asked for before is no longer wanted: stopped if it is being made, dropped if it waits.
    previewCancel_->cancel();
    previewCancel_ = std::make_shared<CancelFlag>();
    const std::optional<CarvedFile> file = selectedFile();
    if (!file || !engine_) {
        assign(preview_, {}, Field::preview);
        assign(previewBusy_, false, Field::previewBusy);
        return;
    }
    // The pointer belongs to the cache and may not outlive the next insertion, so the image is
    // copied into preview_ at once; QImage shares its pixels, which makes that cheap.
    if (const QImage* cached = previewCache_.object(file->offset)) {
        assign(preview_, std::optional(*cached), Field::preview);
        assign(previewBusy_, false, Field::previewBusy);
        return;
    }
    assign(preview_, {}, Field::preview);
    assign(previewBusy_, true, Field::previewBusy);
    previewQueue_.post(
        [this, token, cancel = previewCancel_, file = *file,
         reader = std::shared_ptr<const BlockReader>(engine_->sharedReader())] {
            if (cancel->isCancelled()) return;
            std::optional<QImage> image;
            try {
                // A file that cannot be decoded is an ordinary case among recovered files, so an
                // exception here just leaves the preview empty, without an alert.
                image = services_.makePreview(file, reader, *cancel);
            } catch (const std::exception&) {
                image.reset();
            }
            post([this, token, identifier = file.offset, image = std::move(image)] {
                // If this was request 7 and the user has since selected another file, the token is
                // 8 and the picture is dropped. It is not cached either, which also keeps results
                // from before a new scan out of the cleared cache.
                if (token != previewToken_) return;
                if (image && !image->isNull()) {
                    // The cost is in units of 1024 bytes: 640 by 480 pixels of 4 bytes are
                    // 1,228,800 bytes and cost 1200. Images under 1024 bytes would come out as 0,
                    // so they count as 1.
                    const auto cost = std::max<qsizetype>(1, image->sizeInBytes() / 1024);
                    // QCache takes ownership and may delete the object at once if it costs more
                    // than the cache allows, so the lines below use image and not the new object.
                    previewCache_.insert(identifier, new QImage(*image), cost);
                }
                assign(preview_, image && !image->isNull() ? image : std::nullopt, Field::preview);
                assign(previewBusy_, false, Field::previewBusy);
            });
        });
}

void RecoveryModel::showInFinder() {
    // There is a folder only after a completed recovery; a finished new scan clears it again, and
    // then this does nothing.
    if (outputFolder_) services_.revealFolder(*outputFolder_);
}

std::string RecoveryModel::deviceAccessHelpURL() {
    // There is no settings pane for raw device access here: the README explains how devices are read.
    return std::string("file://") + TESSORA_DOC_DIR + "/README.md#reading-a-card-or-usb-stick-directly";
}

// Opens the local help page through the services, so a replaced openURL receives the address
// instead of the desktop.
void RecoveryModel::openPrivacySettings() { services_.openURL(deviceAccessHelpURL()); }

}  // namespace tessora
