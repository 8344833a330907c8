/*
 * Drives RecoveryModel through choosing a source, scanning, searching, marking, recovering and
 * previewing, with fake platform services in place of real disks, device access and free space. A
 * test sets the fake's fields, starts an operation, and runs the event loop until the stage is no
 * longer working before it reads results. Where a cancel must meet an operation at a known point,
 * a gate blocks the background step until the test lets it go. Runs that need real content scan
 * one generated FAT card shared by the whole process, and are skipped when its tools are not
 * installed.
 */
#include "app/recovery_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_set>

#include "app/volumes.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "previews/preview_worker.h"
#include "support/fat_card.h"
#include "support/test_files.h"

namespace tessora {
namespace {

using Field = RecoveryModel::Field;
// Decimal megabytes, so the default test disk holds 64,000,000 bytes.
constexpr std::int64_t MB = 1000 * 1000;

// One application for the whole process, with argc and argv static because it keeps references to
// them. Its event loop is the one waitFor runs.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "recovery_model_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

/// Runs the event loop until `done` holds (at most 60 s); false on time-out.
template <typename Predicate>
bool waitFor(Predicate done) {
    // Returns as soon as the predicate holds, and processes events between tries. A plain sleep
    // would not do, because the model's changes reach the tests while events are processed.
    return QTest::qWaitFor(done, 60000);
}

// True for success, failure and cancelling alike, so a caller still has to check which stage was
// reached. It only means something once the operation has put the model in the working stage;
// before that it holds at once.
bool settled(const RecoveryModel& model) { return model.stage() != Stage::working; }

// The same identifier and size give equal values, which lets tests compare a disk of the model
// with a freshly made one. The name follows the identifier: "sdb" gives "Card sdb".
DiskInfo disk(std::string id, std::int64_t size = 64 * MB) {
    DiskInfo info;
    info.id = std::move(id);
    info.name = "Card " + info.id;
    info.busProtocol = "USB";
    info.size = size;
    return info;
}

/// Platform services of a test: listed disks, free space and mount sources as set, and a "device"
/// that is a regular file opened read-only.
struct FakePlatform {
    // Taken by the callbacks that list, unmount, open and measure, since the model may call them
    // from its work queue while the test thread looks on.
    std::mutex lock;
    std::vector<DiskInfo> disks;
    // Unset means the real free space of the asked location; set, it is the answer for every
    // location.
    std::optional<std::int64_t> free;
    std::optional<std::string> mountSource;
    std::filesystem::path deviceFile;
    // When set, opening the device throws this text as a RecoveryError, after the request has been
    // recorded.
    std::optional<std::string> refusal;
    std::vector<std::string> unmounted;
    std::vector<std::string> openedDevices;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> opened;
    // Called on the work queue when the device is asked for, and when a recovery measures the space.
    std::function<void()> beforeOpen;
    std::function<void()> beforeRecoverySpace;

    // The callbacks capture this object and read its fields when called, so a test can change the
    // disks, the free space or the refusal between two operations of one model. The platform must
    // outlive the models using it, which holds for the fixture member and models local to a test.
    RecoveryServices services() {
        RecoveryServices s;
        s.listDisks = [this] {
            std::lock_guard guard(lock);
            return disks;
        };
        s.unmountDisk = [this](const std::string& id) {
            std::lock_guard guard(lock);
            unmounted.push_back(id);
        };
        s.authorizationToolPath = [] { return std::string("/nonexistent/helper"); };
        // The hook runs before the lock is taken: a gate in it can block for long, and holding the
        // lock meanwhile would stall the other callbacks. The device is noted before a refusal is
        // thrown, so tests can see that access was asked for. The returned descriptor is read-only
        // and is not closed by the fake.
        s.openAuthorized = [this](const std::string& device, const std::string&) {
            if (beforeOpen) beforeOpen();
            std::lock_guard guard(lock);
            openedDevices.push_back(device);
            if (refusal) throw RecoveryError::failed(*refusal);
            return ::open(deviceFile.c_str(), O_RDONLY | O_CLOEXEC);
        };
        // The hook runs outside the lock for the same reason as in openAuthorized. It fires on
        // every space query, so tests set it only when the next query is the one they want to
        // hold.
        s.freeSpace = [this](const std::filesystem::path& location) -> std::int64_t {
            if (beforeRecoverySpace) beforeRecoverySpace();
            std::lock_guard guard(lock);
            return free ? *free : Volumes::freeSpace(location);
        };
        s.volumeDevice = [this](const std::filesystem::path&) {
            std::lock_guard guard(lock);
            return mountSource;
        };
        s.revealFolder = [this](const std::filesystem::path& folder) { revealed.push_back(folder); };
        s.openURL = [this](const std::string& url) { opened.push_back(url); };
        // The real confined worker, from the build tree.
        s.makePreview = [worker = previewWorker](const CarvedFile& file, std::shared_ptr<const BlockReader> reader,
                                                 const CancelFlag& cancel) {
            return worker->make(file, std::move(reader), &cancel);
        };
        return s;
    }

    // Shared, and copied into the preview callback, so the worker object lives as long as any
    // services made from it.
    std::shared_ptr<PreviewWorker> previewWorker = std::make_shared<PreviewWorker>(TESSORA_PREVIEW_WORKER);
};

/// Holds a background step until the test lets it go on.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    bool entered = false;

    // Marks the gate as entered and then blocks its caller, without a time limit, until release.
    // The predicate guards against spurious wake-ups and against a release that came first. Once
    // open, the gate stays open and later calls pass straight through.
    void pass() {
        std::unique_lock guard(lock);
        entered = true;
        opened.wait(guard, [this] { return open; });
    }
    // A test waits for this before it cancels, which proves that the background step is in
    // progress and not still queued.
    bool reached() {
        std::lock_guard guard(lock);
        return entered;
    }
    // The flag changes under the lock, so a thread between testing it and going to sleep cannot
    // miss the notification. Calling it again changes nothing, which lets a test release by hand
    // and the exit guard repeat it.
    void release() {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        opened.notify_all();
    }
};

/// Lets a gate go when the test ends, before the model waits for its queues.
struct ReleaseOnExit {
    Gate& gate;
    // Must be declared after the model, because locals are destroyed in reverse order. When an
    // assertion leaves the test early, the blocked step would otherwise keep the model's
    // destructor waiting.
    ~ReleaseOnExit() { gate.release(); }
};

class RecoveryModelTest : public ::testing::Test {
protected:
    // Each test starts in English, whatever language the previous one left set.
    void SetUp() override {
        application();
        L10n::overrideLanguage(false);
    }

    /// A model whose disk list has been read once.
    std::unique_ptr<RecoveryModel> makeModel() {
        auto model = std::make_unique<RecoveryModel>(platform_.services());
        // The spy is made only after this call, which works because the list arrives later, while
        // the event loop runs.
        model->refreshDisks();
        QSignalSpy listed(model.get(), &RecoveryModel::changed);
        EXPECT_TRUE(waitFor([&] {
            // Other fields may be announced as well, so the recorded signals are searched for the
            // one about disks instead of being counted.
            for (const auto& call : listed)
                if (call.at(0).value<Field>() == Field::disks) return true;
            return false;
        }));
        return model;
    }

    FakePlatform platform_;
    testing::TempDir dir_{"tessora-model"};
};

TEST_F(RecoveryModelTest, FilterLabelsInBothLanguages) {
    // Given in the order of kFilters, since the loop pairs the two by index. The size is asserted
    // first so that neither list is read past its end.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Tutti", "All"}, {"Foto", "Photos"}, {"Video", "Video"}, {"Audio", "Audio"}, {"Documenti", "Documents"}};
    ASSERT_EQ(kFilters.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        L10n::overrideLanguage(true);
        EXPECT_EQ(filterLabel(kFilters[i]), want[i].first);
        L10n::overrideLanguage(false);
        EXPECT_EQ(filterLabel(kFilters[i]), want[i].second);
    }
}

// Five entries collapse to three: sdb, sdc and the image. This needs hash and equality to agree. A
// disk with an empty identifier still differs from the image source, so the case takes part in the
// comparison and not only the text.
TEST_F(RecoveryModelTest, SourcesAreTheSameByCaseAndIdentifier) {
    const std::unordered_set<Source> sources = {Source::disk("sdb"), Source::disk("sdb"), Source::disk("sdc"),
                                                Source::image(), Source::image()};
    EXPECT_EQ(sources.size(), 3u);
    EXPECT_TRUE(sources.contains(Source::disk("sdc")));
    EXPECT_FALSE(sources.contains(Source::disk("")));
    EXPECT_NE(Source::disk(""), Source::image());
}

TEST_F(RecoveryModelTest, StartsIdleAndOnlyAChosenSourceAndDestinationCanStart) {
    RecoveryModel model(platform_.services());
    EXPECT_EQ(model.stage(), Stage::idle);
    EXPECT_EQ(model.readMode(), ReadMode::image);
    EXPECT_FALSE(model.deleteImageAfter());
    EXPECT_EQ(model.filter(), Filter::all);
    EXPECT_FALSE(model.source());
    EXPECT_EQ(model.freeSpaceText(), "");
    EXPECT_FALSE(model.canStart());

    platform_.disks = {disk("sdb")};
    auto listed = makeModel();
    // Each row changes what is chosen and keeps the disk list at sdb alone. A disk source ignores
    // whether an image file is set, while the image source needs one; both need a destination.
    const struct {
        const char* what;
        std::optional<Source> source;
        bool image, destination, want;
    } cases[] = {
        {"no source", std::nullopt, true, true, false},
        {"listed disk", Source::disk("sdb"), false, true, true},
        {"listed disk, no destination", Source::disk("sdb"), false, false, false},
        {"disk not listed", Source::disk("sdc"), true, true, false},
        {"image chosen", Source::image(), true, true, true},
        {"image source without a file", Source::image(), false, true, false},
        {"image, no destination", Source::image(), true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        listed->setSource(c.source);
        listed->setImageURL(c.image ? std::optional<std::filesystem::path>(dir_ / "card.img") : std::nullopt);
        listed->setDestination(c.destination ? std::optional(dir_.path()) : std::nullopt);
        EXPECT_EQ(listed->canStart(), c.want);
        EXPECT_EQ(listed->isDiskSource(), c.source && c.source->isDisk());
    }
    listed->setDestination(dir_.path());
    // Set after the destination was chosen and still shown, so the text reflects the space at the
    // time it is asked for.
    platform_.free = 1'500'000'000;
    EXPECT_EQ(listed->freeSpaceText(), "Free space: " + formatBytes(1'500'000'000));
}

TEST_F(RecoveryModelTest, StartingWithoutAUsableSourceDoesNothing) {
    platform_.disks = {disk("sdb")};
    auto model = makeModel();
    model->setDestination(dir_.path());
    // A disk that is no longer listed, and the image source without an image file.
    for (const Source& source : {Source::disk("sdz"), Source::image()}) {
        model->setSource(source);
        // Made after the source is set, so signals of that change are not counted and zero means
        // that startScan itself announced nothing.
        QSignalSpy changes(model.get(), &RecoveryModel::changed);
        model->startScan();
        // Delivers what startScan might have posted, so a delayed change would show up in the
        // count.
        QCoreApplication::processEvents();
        EXPECT_EQ(changes.count(), 0);
        EXPECT_EQ(model->stage(), Stage::idle);
        EXPECT_TRUE(model->logLines().empty());
        EXPECT_FALSE(model->alertMessage());
    }
    EXPECT_TRUE(platform_.openedDevices.empty());
}

TEST_F(RecoveryModelTest, RefreshKeepsAListedDiskOrTakesTheFirstAndNeverTouchesAnImage) {
    platform_.disks = {disk("sdb"), disk("sdc")};
    auto model = makeModel();
    ASSERT_EQ(model->source(), Source::disk("sdb"));  // nothing chosen: the first disk
    ASSERT_EQ(model->selectedDisk(), disk("sdb"));

    // Replaces the listed disks and waits for the first change signal of the refresh. The spy is
    // new on each call, so signals of earlier refreshes cannot end the wait.
    const auto refresh = [&](std::vector<DiskInfo> disks) {
        platform_.disks = std::move(disks);
        QSignalSpy changes(model.get(), &RecoveryModel::changed);
        model->refreshDisks();
        ASSERT_TRUE(waitFor([&] { return !changes.isEmpty(); }));
    };
    model->selectDisk("sdc");
    refresh({disk("sdc"), disk("sdd")});
    EXPECT_EQ(model->source(), Source::disk("sdc"));  // still listed: kept
    refresh({disk("sde"), disk("sdd")});
    EXPECT_EQ(model->source(), Source::disk("sde"));  // gone: the first listed one
    refresh({});
    EXPECT_FALSE(model->source());
    EXPECT_TRUE(model->disks().empty());
    // With a destination set, the missing source is the only thing left that keeps the scan from
    // starting.
    model->setDestination(dir_.path());
    EXPECT_FALSE(model->canStart());

    model->setImageURL(dir_ / "card.img");
    model->setSource(Source::image());
    // The disk list follows the refresh although an image is the source; only the choice is left
    // alone.
    refresh({disk("sdf")});
    EXPECT_EQ(model->source(), Source::image());
    EXPECT_EQ(model->disks().size(), 1u);
}

// Answers with preset paths, where an unset one acts as a cancelled dialog. It records the title
// of each request, and for folders also the confirm text, joined as "title | confirm".
struct ScriptedChooser : LocationChooser {
    std::optional<std::filesystem::path> file, folder;
    std::vector<std::string> asked;
    std::optional<std::filesystem::path> chooseFile(const std::string& title) override {
        asked.push_back(title);
        return file;
    }
    std::optional<std::filesystem::path> chooseFolder(const std::string& title, const std::string& confirm) override {
        asked.push_back(title + " | " + confirm);
        return folder;
    }
};

TEST_F(RecoveryModelTest, ChoosersSetTheImageSourceAndTheDestination) {
    platform_.disks = {disk("sdb")};
    auto model = makeModel();
    ScriptedChooser chooser;
    model->setChooser(&chooser);

    model->chooseImage();  // cancelled
    EXPECT_EQ(model->source(), Source::disk("sdb"));
    EXPECT_FALSE(model->imageURL());
    // Choosing a file does two things at once: it stores the path and makes the image the source.
    // A cancelled dialog must do neither, as the request before this one shows.
    chooser.file = dir_ / "card.img";
    model->chooseImage();
    EXPECT_EQ(model->source(), Source::image());
    EXPECT_EQ(model->imageURL(), dir_ / "card.img");
    model->selectDisk("sdb");  // a disk afterwards keeps the image file
    EXPECT_EQ(model->source(), Source::disk("sdb"));
    EXPECT_EQ(model->imageURL(), dir_ / "card.img");

    chooser.folder = dir_.path();
    model->chooseDestination();
    EXPECT_EQ(model->destination(), dir_.path());
    chooser.folder.reset();
    model->chooseDestination();  // cancelled
    EXPECT_EQ(model->destination(), dir_.path());

    EXPECT_EQ(chooser.asked, (std::vector<std::string>{
                                 "Choose an image file of the card or stick",
                                 "Choose an image file of the card or stick",
                                 "Choose where to save the recovered files | Choose",
                                 "Choose where to save the recovered files | Choose",
                             }));
    L10n::overrideLanguage(true);
    EXPECT_EQ(ChooserTexts::imageTitle(), "Scegli un file immagine della scheda o della chiavetta");
    EXPECT_EQ(ChooserTexts::destinationTitle(), "Scegli dove salvare i file recuperati");
    EXPECT_EQ(ChooserTexts::destinationConfirm(), "Scegli");
}

// ---------------------------------------------------------------------------------------------------
// Runs over a FAT card made by mkfs.fat and mtools, with files made by ImageMagick and ffmpeg.

struct Original {
    std::string path;  // on the card
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// Either the card and its originals are filled, or the missing text says why not. Tests look at
// that text before they touch the card.
struct SampleCard {
    std::unique_ptr<testing::FATCard> card;
    std::vector<Original> originals;
    std::string missing;  // why the card could not be made
};

// The static makes the card once per process, on first use, because running the external tools for
// each test would be slow. A failure is kept as well, so later tests skip with the same reason
// instead of trying again. Callers get a const reference because they all share the result.
const SampleCard& sampleCard() {
    static const SampleCard made = [] {
        SampleCard sample;
        if (!testing::FATCard::toolsInstalled() || !testing::toolInstalled("/usr/bin/convert") ||
            !testing::toolInstalled("/usr/bin/ffmpeg")) {
            sample.missing = "mkfs.fat, mtools, ImageMagick or ffmpeg missing";
            return sample;
        }
        // Two photos, one sound and one video, so that the photo, audio and video filters each
        // have something to find and the document filter has nothing. The first picture is
        // 640x480, a size the preview test relies on.
        const std::vector<testing::ToolFile> files = {
            {"DCIM/100CANON/IMG_0001.JPG", "/usr/bin/convert -size 640x480 gradient:red-blue -quality 90"},
            {"DCIM/100CANON/IMG_0002.PNG", "/usr/bin/convert -size 300x200 gradient:green-yellow"},
            {"MUSIC/TONE.WAV",
             "/usr/bin/ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -ac 1 -ar 22050 -bitexact -y"},
            {"VIDEO/CLIP.MP4",
             "/usr/bin/ffmpeg -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 "
             "-c:v libx264 -pix_fmt yuv420p -movflags +faststart -bitexact -y"},
        };
        testing::ToolCard card = testing::makeToolCard(files);
        sample.missing = card.missing;
        if (!card.card) return sample;
        // The tool card returns the contents in the order of the requests, so index i joins a path
        // with its bytes. These are what recovered files are compared with later.
        for (std::size_t i = 0; i < files.size(); ++i) {
            sample.originals.push_back(Original{files[i].path, std::filesystem::path(files[i].path).filename().string(),
                                                std::move(card.bytes[i])});
        }
        sample.card = std::move(card.card);
        return sample;
    }();
    return made;
}

std::vector<std::string> namesOf(const std::vector<CarvedFile>& files) {
    std::vector<std::string> names;
    for (const CarvedFile& file : files) names.push_back(file.outputName);
    return names;
}

// The offset on the media identifies a file in the model's checked set and selection.
std::vector<std::int64_t> identifiersOf(const std::vector<CarvedFile>& files) {
    std::vector<std::int64_t> identifiers;
    for (const CarvedFile& file : files) identifiers.push_back(file.offset);
    return identifiers;
}

// Compares whole lines and ignores their position, so it proves that a line was logged but not
// when.
bool logHas(const RecoveryModel& model, const std::string& line) {
    return std::find(model.logLines().begin(), model.logLines().end(), line) != model.logLines().end();
}

/// A found file named `name` in `folder`, typed by its extension.
CarvedFile foundFile(std::int64_t offset, std::string name, std::string folder, std::int64_t size = 1000) {
    CarvedFile file;
    file.offset = offset;
    file.outputName = std::move(name);
    // Takes what follows the last dot, in lower case: "IMG_0001.JPG" gives "jpg", and the label
    // below becomes "JPG". In a name without a dot, rfind gives npos, adding one wraps to 0, and
    // the whole name counts as the extension.
    file.ext = QString::fromStdString(file.outputName.substr(file.outputName.rfind('.') + 1)).toLower().toStdString();
    file.typeLabel = QString::fromStdString(file.ext).toUpper().toStdString();
    file.folder = std::move(folder);
    file.size = size;
    return file;
}

// The order is kept, so comparing two such lists also checks that a search does not reorder the
// files.
std::vector<std::string> visibleNames(const RecoveryModel& model) {
    std::vector<std::string> names;
    for (const CarvedFile& file : model.visibleFiles()) names.push_back(file.outputName);
    return names;
}

// The list follows every keystroke, typed or erased, with the same files a search from scratch gives:
// names, type labels and folders compared without regard to case (also outside ASCII), within the filter.
TEST_F(RecoveryModelTest, ASearchTypedLetterByLetterListsWhatTheSameSearchGivesAtOnce) {
    const char* names[] = {"IMG_0001.JPG", "img_0002.jpg", "PERCHÈ.JPG", "perchè.mov",
                           "CLIP.MP4",     "TONE.WAV",     "notes.pdf",  "Ünïcode.png"};
    const char* folders[] = {"DCIM/100CANON", "", "DCIM/Perché", "MUSIC", "Ünterordner"};
    std::vector<CarvedFile> files;
    // The eight names and five folders have no common factor, so the 240 files cover all 40 pairs
    // six times. The number in front makes each name unique, so a wrong file in the result cannot
    // pass for another with the same name.
    for (int i = 0; i < 240; ++i)
        files.push_back(foundFile(i * 512, std::to_string(i) + "_" + names[i % 8], folders[i % 5], 1000 + i));
    RecoveryModel model(platform_.services());
    model.showScanned(dir_ / "card.img", dir_.path(), files);
    // What the search must list, computed here on its own.
    const auto expected = [&](Filter filter, const QString& typed) {
        // Blanks at both ends are dropped and case is folded with Qt's Unicode rules, so "ÜNTER"
        // finds "Ünterordner". A byte-wise lower case would miss it.
        const QString query = typed.trimmed().toLower();
        std::vector<std::string> want;
        for (const CarvedFile& file : files) {
            // Knows only the filters used in the cases below: all, photo and video. For another
            // filter it would expect an empty list.
            const bool inFilter = filter == Filter::all ||
                                  (filter == Filter::photo && file.category() == CarvedFile::Category::photo) ||
                                  (filter == Filter::video && file.category() == CarvedFile::Category::video);
            const auto has = [&](const std::string& text) {
                return QString::fromStdString(text).toLower().contains(query);
            };
            if (inFilter && (query.isEmpty() || has(file.outputName) || has(file.typeLabel) || has(file.folder)))
                want.push_back(file.outputName);
        }
        return want;
    };
    // The queries cover a name, a folder, a type label, letters outside ASCII, surrounding blanks
    // and a text that nothing contains. "1_ünï" matches across the number and the name, as in
    // "31_Ünïcode.png".
    const struct {
        Filter filter;
        const char* typed;
    } cases[] = {
        {Filter::all, "perchè.m"}, {Filter::photo, "img_000"}, {Filter::all, "dcim/1"},    {Filter::video, "PER"},
        {Filter::all, "1_ünï"},    {Filter::all, "ÜNTER"},     {Filter::photo, "  jpg\t"}, {Filter::all, "zzz"},
    };
    // Each query ends erased to nothing, so the next case changes the filter with an empty search.
    for (const auto& c : cases) {
        const QString typed = QString::fromUtf8(c.typed);
        model.setFilter(c.filter);
        // Typed a character at a time, then erased a character at a time.
        for (qsizetype length = 0; length <= typed.size(); ++length) {
            const QString prefix = typed.left(length);
            SCOPED_TRACE("typed '" + prefix.toStdString() + "'");
            model.setSearch(prefix.toStdString());
            EXPECT_EQ(visibleNames(model), expected(c.filter, prefix));
        }
        // Erasing widens the search, so files dropped by the longer text must come back; a list
        // that is only ever narrowed from the last result would fail. The first step repeats the
        // full text and must give the same list again. "perchè.m" has 8 characters, which makes 9
        // searches in each direction.
        for (qsizetype length = typed.size(); length >= 0; --length) {
            const QString prefix = typed.left(length);
            SCOPED_TRACE("erased to '" + prefix.toStdString() + "'");
            model.setSearch(prefix.toStdString());
            EXPECT_EQ(visibleNames(model), expected(c.filter, prefix));
        }
    }
    model.setFilter(Filter::all);
    EXPECT_EQ(model.visibleIndices().size(), files.size());
}

// The files the user sees checked are those the Recover button counts and a recovery writes; "All" and
// "None" change only the listed files.
TEST_F(RecoveryModelTest, TheListedCheckedFilesAreWhatARecoveryTakes) {
    RecoveryModel model(platform_.services());
    model.showScanned(dir_ / "card.img", dir_.path(),
                      {foundFile(0, "IMG_0001.JPG", "DCIM", 3000), foundFile(4096, "CLIP.MP4", "DCIM", 100000),
                       foundFile(8192, "NOTES.PDF", "", 500), foundFile(16384, "HOLIDAY.MOV", "", 2000)});
    EXPECT_EQ(model.visibleCheckedCount(), 4u);
    // The sum of all four sizes: 3000 + 100000 + 500 + 2000. Under the video filter only 100000 +
    // 2000 remain.
    EXPECT_EQ(model.visibleCheckedBytes(), 105500);
    model.setFilter(Filter::video);
    EXPECT_EQ(namesOf(model.visibleCheckedFiles()), (std::vector<std::string>{"CLIP.MP4", "HOLIDAY.MOV"}));
    EXPECT_EQ(model.visibleCheckedBytes(), 102000);
    // Clears the marks of the two listed videos, 4096 and 16384. The photo and the document are
    // hidden and keep theirs.
    model.setVisibleChecked(false);
    EXPECT_EQ(model.checked(), (std::set<std::int64_t>{0, 8192}));
    EXPECT_EQ(model.visibleCheckedCount(), 0u);
    EXPECT_TRUE(model.visibleCheckedFiles().empty());
    // The hidden checked files are still checked, and still not taken.
    EXPECT_EQ(namesOf(model.checkedFiles()), (std::vector<std::string>{"IMG_0001.JPG", "NOTES.PDF"}));
    model.setFilter(Filter::all);
    model.setSearch("o");  // in "HOLIDAY.MOV", "NOTES.PDF"
    EXPECT_EQ(namesOf(model.visibleCheckedFiles()), std::vector<std::string>{"NOTES.PDF"});
    EXPECT_EQ(model.visibleCheckedCount(), 1u);
    EXPECT_EQ(model.visibleCheckedBytes(), 500);
    // Checks the two files that match "o". Only 16384 is new, because 8192 was checked already;
    // CLIP.MP4 at 4096 is hidden by the search and stays unchecked.
    model.setVisibleChecked(true);
    EXPECT_EQ(model.checked(), (std::set<std::int64_t>{0, 8192, 16384}));
    for (std::size_t i = 0; i < model.files().size(); ++i)
        EXPECT_EQ(model.isChecked(i), model.checked().contains(model.files()[i].offset)) << i;
    // The answer is a position in the full file list, not in the filtered one. An offset where no
    // file starts gives no index.
    EXPECT_EQ(model.indexOf(16384), std::optional<std::size_t>(3));
    EXPECT_EQ(model.indexOf(1), std::nullopt);
}

// Adds the generated card and an empty output folder to the fixture. The card's image is shared by
// all tests and only read, while the output lies in the test's own temporary folder, so what one
// run writes cannot influence another.
class SampleCardRun : public RecoveryModelTest {
protected:
    void SetUp() override {
        RecoveryModelTest::SetUp();
        // A skip in SetUp returns at once and keeps the test body from running, so the bodies can
        // use the card without checking for it.
        if (!sampleCard().missing.empty()) GTEST_SKIP() << sampleCard().missing;
        image_ = sampleCard().card->image();
        // Used as the size of the fake disk too, so the disk claims exactly as many bytes as the
        // file behind it has.
        imageSize_ = static_cast<std::int64_t>(std::filesystem::file_size(image_));
        out_ = dir_ / "out";
        std::filesystem::create_directory(out_);
    }

    /// Scans the sample card as an image file into a new model; the model is left in its stage after.
    std::unique_ptr<RecoveryModel> scanned() {
        // Made without makeModel, since an image source needs no disk list. The working stage is
        // expected right after startScan returns; without that, the wait for a settled model could
        // end before the scan had begun.
        auto model = std::make_unique<RecoveryModel>(platform_.services());
        model->setImageURL(image_);
        model->setSource(Source::image());
        model->setDestination(out_);
        model->startScan();
        EXPECT_EQ(model->stage(), Stage::working);
        EXPECT_TRUE(waitFor([&] { return settled(*model); }));
        return model;
    }

    // Expects the English phase text, so a test in another language has to call recoverChecked
    // itself. The resulting stage is left to the caller, because some tests expect the recovery to
    // fail.
    void recover(RecoveryModel& model) {
        model.recoverChecked();
        EXPECT_EQ(model.stage(), Stage::working);
        EXPECT_EQ(model.phase(), "Recovering files");
        EXPECT_TRUE(waitFor([&] { return settled(model); }));
    }

    /// Every original lies byte for byte under its own path in `folder`.
    void expectOriginalsIn(const std::filesystem::path& folder) {
        // Reads each file back under the same folders it had on the card, so this checks the
        // restored paths as well as the contents.
        for (const Original& original : sampleCard().originals) {
            SCOPED_TRACE(original.path);
            EXPECT_EQ(testing::readFile(folder / original.path), original.bytes);
        }
    }

    // The identifier "sdx" is what the model turns into the device path "/dev/sdx". The volume
    // name also finds its way into the expected subtitle through DiskAccess.
    DiskInfo cardDisk() const {
        DiskInfo info = disk("sdx", imageSize_);
        info.volumes = {"CARD"};
        return info;
    }

    std::filesystem::path image_;
    std::int64_t imageSize_ = 0;
    std::filesystem::path out_;
};

TEST_F(SampleCardRun, ScansAnImageFileAndRecoversEveryFileByteForByte) {
    auto model = scanned();
    ASSERT_EQ(model->stage(), Stage::scanned);
    ASSERT_FALSE(model->alertMessage()) << *model->alertMessage();
    const std::vector<CarvedFile>& files = model->files();
    // At least as many, not exactly as many: the scan may report more than the originals, so the
    // expected totals are computed from the files it found.
    ASSERT_GE(files.size(), sampleCard().originals.size());
    std::int64_t total = 0;
    for (const CarvedFile& file : files) total += file.size;
    EXPECT_EQ(model->summary(), "Found " + std::to_string(files.size()) + " files (" + formatBytes(total) + ").");
    EXPECT_EQ(model->checked().size(), files.size());
    EXPECT_EQ(model->checkedBytes(), total);
    ASSERT_FALSE(model->logLines().empty());
    EXPECT_EQ(model->logLines().front(), "Source: image " + image_.string() + " (" + formatBytes(imageSize_) + ").");
    EXPECT_EQ(model->phase(), "");
    EXPECT_EQ(model->progress(), 0);

    // No folder exists to show before a recovery, so the call must not reach the platform.
    model->showInFinder();  // nothing recovered yet
    EXPECT_TRUE(platform_.revealed.empty());

    recover(*model);
    ASSERT_EQ(model->stage(), Stage::done);
    ASSERT_FALSE(model->alertMessage()) << *model->alertMessage();
    const std::filesystem::path folder = out_ / "Recovered files";
    EXPECT_EQ(model->outputFolder(), folder);
    expectOriginalsIn(folder);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "recovery-report.csv"));
    const std::string count = std::to_string(files.size());
    // The summary gives the folder's name only, while the log line gives its full path.
    EXPECT_EQ(model->summary(), "Recovered " + count + " files (" + formatBytes(total) + ") in “Recovered files”.");
    EXPECT_TRUE(logHas(*model, "Recovered " + count + " files in " + folder.string() + "."));
    // The table shows the written entries: their names are those on the card.
    for (const Original& original : sampleCard().originals) {
        const auto names = namesOf(model->files());
        EXPECT_NE(std::find(names.begin(), names.end(), original.name), names.end()) << original.name;
    }

    model->showInFinder();
    EXPECT_EQ(platform_.revealed, std::vector<std::filesystem::path>{folder});
    model->openPrivacySettings();
    ASSERT_EQ(platform_.opened.size(), 1u);
    EXPECT_EQ(platform_.opened[0], RecoveryModel::deviceAccessHelpURL());
    EXPECT_NE(platform_.opened[0].find("README.md#"), std::string::npos);

    // A second recovery from "done" writes the files again, under numbered names.
    recover(*model);
    EXPECT_EQ(model->stage(), Stage::done);
}

TEST_F(SampleCardRun, ReadsADiskThroughAnImageCopyAndDeletesTheCopyWhenAsked) {
    platform_.disks = {cardDisk()};
    platform_.deviceFile = image_;
    platform_.free = imageSize_ + RecoveryModel::kImageMargin;  // exactly enough
    auto model = makeModel();
    ASSERT_EQ(model->source(), Source::disk("sdx"));
    model->setDestination(out_);
    std::vector<std::pair<std::string, std::string>> statuses;
    // Phase and detail are overwritten as the scan moves on, so each pair is recorded when the
    // detail changes. Looking at them after the scan would find only the final, empty texts.
    QObject::connect(model.get(), &RecoveryModel::changed, [&](Field field) {
        if (field == Field::detail) statuses.emplace_back(model->phase(), model->detail());
    });

    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_EQ(model->stage(), Stage::scanned);
    ASSERT_FALSE(model->alertMessage()) << *model->alertMessage();
    // One entry means the disk was unmounted once, and the next line that its device was opened
    // once.
    EXPECT_EQ(platform_.unmounted, std::vector<std::string>{"sdx"});
    EXPECT_EQ(platform_.openedDevices, std::vector<std::string>{"/dev/sdx"});
    const std::filesystem::path first = out_ / "media-image.img";
    EXPECT_EQ(testing::readFile(first), testing::readFile(image_));
    const std::vector<std::string>& log = model->logLines();
    // Asserted before the first three lines are read by index.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "Source: " + DiskAccess::subtitle(cardDisk()) + " (" + formatBytes(imageSize_) + ").");
    EXPECT_EQ(log[1], "Media opened read-only.");
    EXPECT_EQ(log[2], "Image created: " + first.string() + ".");
    const auto saw = [&](const std::string& phase, const std::string& detail) {
        return std::find(statuses.begin(), statuses.end(), std::pair(phase, detail)) != statuses.end();
    };
    EXPECT_TRUE(saw("Preparing", "Unmounting the media volumes…"));
    EXPECT_TRUE(saw("Authorization", "Confirm in the password window…"));
    EXPECT_TRUE(saw("Copying the media to an image", ""));
    EXPECT_TRUE(saw("Searching for files", ""));

    // Again into the same destination: the first copy is still there, so the second is numbered.
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_EQ(model->stage(), Stage::scanned);
    const std::filesystem::path second = out_ / "media-image-2.img";
    EXPECT_TRUE(logHas(*model, "Image created: " + second.string() + "."));
    EXPECT_TRUE(std::filesystem::exists(second));

    // Set after the scan, and still applied to the copy that scan made. The free space is then
    // reset so that the recovery measures the real one.
    model->setDeleteImageAfter(true);
    platform_.free.reset();
    recover(*model);
    ASSERT_EQ(model->stage(), Stage::done);
    ASSERT_FALSE(model->alertMessage()) << *model->alertMessage();
    expectOriginalsIn(out_ / "Recovered files");
    EXPECT_TRUE(std::filesystem::is_regular_file(out_ / "Recovered files" / "recovery-report.csv"));
    EXPECT_TRUE(logHas(*model, "Temporary image deleted."));
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(std::filesystem::exists(first));  // made by the earlier scan: not this scan's copy
}

TEST_F(RecoveryModelTest, BytesTheDeviceCannotDeliverAreCountedInTheLog) {
    // A folder's descriptor stands in for a device whose every read fails.
    const std::int64_t size = 1024 * 1024;
    platform_.disks = {disk("sdx", size)};
    platform_.deviceFile = dir_ / "unreadable";
    std::filesystem::create_directory(platform_.deviceFile);
    platform_.free = size + RecoveryModel::kImageMargin;
    const std::filesystem::path out = dir_ / "out";
    std::filesystem::create_directory(out);
    auto model = makeModel();
    model->setDestination(out);
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_EQ(model->stage(), Stage::scanned);
    EXPECT_TRUE(logHas(*model, "Warning: " + formatBytes(size) + " of the media were unreadable."));
    // Unreadable ranges are filled with zeros, so the image has the full size and later data would
    // keep its offsets. A failing device therefore gives a scan that ends normally and finds
    // nothing.
    EXPECT_EQ(testing::readFile(out / "media-image.img"), std::vector<std::uint8_t>(size, 0));
    EXPECT_EQ(model->summary(), "No recognizable files found.");
}

TEST_F(SampleCardRun, ItalianNamesForTheImageCopyAndTheRecoveredFolder) {
    // Switched before the scan starts, since the image name, the log lines and the phases are all
    // made while it runs.
    L10n::overrideLanguage(true);
    platform_.disks = {cardDisk()};
    platform_.deviceFile = image_;
    platform_.free = imageSize_ + RecoveryModel::kImageMargin;
    auto model = makeModel();
    model->setDestination(out_);
    model->startScan();
    EXPECT_EQ(model->phase(), "Preparazione");
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_EQ(model->stage(), Stage::scanned);
    const std::filesystem::path image = out_ / "immagine-supporto.img";
    EXPECT_TRUE(std::filesystem::exists(image));
    EXPECT_TRUE(logHas(*model, "Supporto aperto in sola lettura."));
    EXPECT_TRUE(logHas(*model, "Immagine creata: " + image.string() + "."));
    const std::string count = std::to_string(model->files().size());
    const std::int64_t total = model->checkedBytes();
    EXPECT_EQ(model->summary(), "Trovati " + count + " file (" + formatBytes(total) + ").");

    model->setDeleteImageAfter(true);
    platform_.free.reset();
    // Called directly because the shared helper expects the English phase. The count and total
    // taken after the scan are still right, as all files remain checked.
    model->recoverChecked();
    EXPECT_EQ(model->phase(), "Recupero dei file");
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_EQ(model->stage(), Stage::done);
    const std::filesystem::path folder = out_ / "File recuperati";
    expectOriginalsIn(folder);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "rapporto-recupero.csv"));
    EXPECT_EQ(model->summary(), "Recuperati " + count + " file (" + formatBytes(total) + ") in «File recuperati».");
    EXPECT_TRUE(logHas(*model, "Recuperati " + count + " file in " + folder.string() + "."));
    EXPECT_TRUE(logHas(*model, "Immagine temporanea eliminata."));
    EXPECT_FALSE(std::filesystem::exists(image));
}

TEST_F(SampleCardRun, ReadsADiskDirectlyWithoutAnImageOrASpaceCheck) {
    platform_.disks = {cardDisk()};
    platform_.deviceFile = image_;
    // No free space at all: with an image copy the scan would be refused, so its success shows
    // that direct reading asks for none.
    platform_.free = 0;
    auto model = makeModel();
    model->setDestination(out_);
    model->setReadMode(ReadMode::direct);
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_EQ(model->stage(), Stage::scanned);
    ASSERT_FALSE(model->alertMessage()) << *model->alertMessage();
    EXPECT_GE(model->files().size(), sampleCard().originals.size());
    EXPECT_FALSE(std::filesystem::exists(out_ / "media-image.img"));
    // The recovery does check the space, so the zero has to go before it starts.
    platform_.free.reset();
    recover(*model);
    ASSERT_EQ(model->stage(), Stage::done);
    expectOriginalsIn(out_ / "Recovered files");
}

TEST_F(SampleCardRun, RecoveryNeedsTheCheckedSizePlusAMargin) {
    auto model = scanned();
    ASSERT_EQ(model->stage(), Stage::scanned);
    const std::int64_t total = model->checkedBytes();
    // One byte below the limit. The second half of the test gives exactly the limit, which
    // together pins the comparison: equal is enough.
    platform_.free = total + RecoveryModel::kRecoveryMargin - 1;
    recover(*model);
    // A refused recovery falls back to the scanned stage, so the results stay usable and the
    // button can be pressed again. Nothing has been written and no result folder is set.
    EXPECT_EQ(model->stage(), Stage::scanned);
    const std::string message = "Not enough space: " + formatBytes(total) + " needed with a 268.4 MB margin, " +
                                formatBytes(total + RecoveryModel::kRecoveryMargin - 1) +
                                " free. Free up space and click “Recover” again.";
    EXPECT_EQ(model->alertMessage(), message);
    EXPECT_EQ(model->logLines().back(), "Error: " + message);
    EXPECT_FALSE(std::filesystem::exists(out_ / "Recovered files"));
    EXPECT_FALSE(model->outputFolder());

    // Cleared by hand, so that the last expectation can only see an alert raised by the second
    // recovery.
    model->setAlertMessage(std::nullopt);
    platform_.free = total + RecoveryModel::kRecoveryMargin;
    recover(*model);
    EXPECT_EQ(model->stage(), Stage::done);
    EXPECT_FALSE(model->alertMessage());
}

TEST_F(SampleCardRun, CancellingTheScanIsLoggedWithoutAnAlertAndTheNextScanRuns) {
    platform_.disks = {cardDisk()};
    platform_.deviceFile = image_;
    Gate gate;
    // Holds the scan inside the request for the device, the one point where the test can be sure
    // it is under way and has read nothing yet.
    platform_.beforeOpen = [&gate] { gate.pass(); };
    auto model = makeModel();
    ReleaseOnExit releaseGate{gate};
    model->setDestination(out_);
    model->setReadMode(ReadMode::direct);
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return gate.reached(); }));
    model->cancelOperation();
    EXPECT_EQ(model->detail(), "Cancelling…");
    gate.release();  // the device opens; the scan meets the flag
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    // Idle, because there were no earlier results to go back to. With results the model returns to
    // their stage, as the rescan test shows.
    EXPECT_EQ(model->stage(), Stage::idle);
    EXPECT_EQ(model->logLines().back(), "Operation cancelled.");
    EXPECT_FALSE(model->alertMessage());
    EXPECT_TRUE(model->files().empty());
    EXPECT_EQ(model->phase(), "");
    EXPECT_EQ(model->detail(), "");

    // The next scan has a fresh flag.
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    EXPECT_EQ(model->stage(), Stage::scanned);
    EXPECT_FALSE(model->files().empty());
}

// A destination that cannot take the next file (here: the process may write no file larger than the first
// photo, as a full disk refuses more): the window says how many complete files were kept and where their
// report is, and the report lists them.
TEST_F(SampleCardRun, ARecoveryThatFailsSaysWhatItKeptAndWritesTheReport) {
    auto model = scanned();
    ASSERT_EQ(model->stage(), Stage::scanned);
    const std::vector<CarvedFile> files = model->checkedFiles();
    ASSERT_GE(files.size(), 2u);
    // A file of exactly this size can still be written, and the first one byte larger fails.
    const std::int64_t limit = files.front().size;
    // Counts the files that fit before the first that does not. The recovery goes through the
    // files in this order and stops there, so this is the number of complete files it should
    // report, even if smaller ones follow.
    std::size_t fitting = 0;
    while (fitting < files.size() && files[fitting].size <= limit) ++fitting;
    ASSERT_LT(fitting, files.size()) << "every photo fits: the sample card gives no larger one";
    // By default a write beyond the size limit raises SIGXFSZ, which ends the process. Ignored,
    // the write fails with "File too large" instead, an error the model can report.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    rlimit smaller = before;
    smaller.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &smaller), 0);
    model->recoverChecked();
    // Kept in a variable and asserted only after the limit and the signal handler are restored: a
    // failed assertion returns at once and would leave the small limit in force for the tests that
    // follow.
    const bool settledInTime = waitFor([&] { return settled(*model); });
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_TRUE(settledInTime);

    EXPECT_EQ(model->stage(), Stage::scanned);
    const std::string folder = (out_ / "Recovered files").string();
    // The text counts the files and uses the singular for one. The expected alert is the system's
    // error followed by this ending, so both parts are checked separately.
    const std::string kept = " (" + std::to_string(fitting) + (fitting == 1 ? " complete file in " : " complete files in ") +
                             folder + ", listed in " + folder + "/recovery-report.csv)";
    ASSERT_TRUE(model->alertMessage());
    EXPECT_TRUE(model->alertMessage()->ends_with(kept)) << *model->alertMessage();
    EXPECT_TRUE(model->alertMessage()->find("File too large") != std::string::npos) << *model->alertMessage();
    std::ifstream report(out_ / "Recovered files" / "recovery-report.csv");
    std::size_t rows = 0;
    for (std::string line; std::getline(report, line);) ++rows;
    // One header line and one line for each complete file. The file that failed must not be
    // listed.
    EXPECT_EQ(rows, fitting + 1);
}

TEST_F(SampleCardRun, CancellingTheRecoveryReturnsToTheScannedFiles) {
    auto model = scanned();
    ASSERT_EQ(model->stage(), Stage::scanned);
    Gate gate;
    // Set after the scan, so that the query it holds is the one the recovery makes before writing.
    platform_.beforeRecoverySpace = [&gate] { gate.pass(); };
    ReleaseOnExit releaseGate{gate};
    model->recoverChecked();
    ASSERT_TRUE(waitFor([&] { return gate.reached(); }));
    model->cancelOperation();
    gate.release();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    // Back to the scanned files, not to idle: cancelling a recovery costs none of the results.
    EXPECT_EQ(model->stage(), Stage::scanned);
    // Stopped before the first file: none kept, and the report says so.
    const std::string folder = (out_ / "Recovered files").string();
    const std::string kept = " (0 complete files in " + folder + ", listed in " + folder + "/recovery-report.csv)";
    EXPECT_EQ(model->logLines().back(), "Operation cancelled." + kept);
    EXPECT_EQ(model->summary(), "Recovery stopped" + kept + ".");
    EXPECT_FALSE(model->alertMessage());
    // The folder exists because the report was written in it, but it does not count as a result
    // folder, since the recovery did not finish.
    EXPECT_FALSE(model->outputFolder());
    std::ifstream report(out_ / "Recovered files" / "recovery-report.csv");
    std::string header, row;
    EXPECT_TRUE(std::getline(report, header));
    EXPECT_FALSE(std::getline(report, row)) << "a report of no file has its header only";
    EXPECT_FALSE(std::filesystem::exists(out_ / "Recovered files" / "DCIM" / "100CANON" / "IMG_0001.JPG"));

    // The next recovery has a fresh flag.
    platform_.beforeRecoverySpace = nullptr;
    // A flag left over from the cancelled run would stop this one too. It also shows that the
    // folder with the earlier report does not get in the way.
    recover(*model);
    EXPECT_EQ(model->stage(), Stage::done);
    expectOriginalsIn(out_ / "Recovered files");
}

TEST_F(SampleCardRun, CancellingTheImageCopyDeletesThePartialImage) {
    platform_.disks = {cardDisk()};
    platform_.deviceFile = image_;
    // Enough for the copy, since the space check comes before the device is opened; with less, the
    // scan would fail without reaching the gate.
    platform_.free = imageSize_ + RecoveryModel::kImageMargin;
    Gate gate;
    platform_.beforeOpen = [&gate] { gate.pass(); };
    auto model = makeModel();
    ReleaseOnExit releaseGate{gate};
    model->setDestination(out_);
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return gate.reached(); }));
    model->cancelOperation();
    gate.release();  // the copy starts with the flag set and stops at once
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    EXPECT_EQ(model->stage(), Stage::idle);
    EXPECT_EQ(model->logLines().back(), "Operation cancelled.");
    EXPECT_FALSE(model->alertMessage());
    // The copy must not remain half written, where it could be taken for a full image of the card.
    // The log must not claim it was created either.
    EXPECT_FALSE(std::filesystem::exists(out_ / "media-image.img"));
    EXPECT_FALSE(logHas(*model, "Image created: " + (out_ / "media-image.img").string() + "."));
}

TEST_F(SampleCardRun, FiltersAndSearchKeepTheTableOrder) {
    auto model = scanned();
    ASSERT_EQ(model->stage(), Stage::scanned);
    const auto names = namesOf(model->files());
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.PNG", "TONE.WAV", "CLIP.MP4"})
        ASSERT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // Taken from the scan instead of written out, so the test does not depend on how the scanner
    // spells the label. It is put in upper case to show that labels match without regard to case.
    std::string pngLabel;
    for (const CarvedFile& file : model->files())
        if (file.outputName == "IMG_0002.PNG")
            pngLabel = QString::fromStdString(file.typeLabel).toUpper().toStdString();

    using Names = std::vector<std::string>;
    // Names are compared as ordered lists, so each case checks the order as well as the choice. A
    // row with both a filter and a search must satisfy both: "img" matches photos only, so it
    // finds nothing among the videos.
    const struct {
        Filter filter;
        std::string search;
        Names want;
    } cases[] = {
        {Filter::photo, "", {"IMG_0001.JPG", "IMG_0002.PNG"}},
        {Filter::video, "", {"CLIP.MP4"}},
        {Filter::audio, "", {"TONE.WAV"}},
        {Filter::document, "", {}},
        {Filter::all, "img_0001", {"IMG_0001.JPG"}},                         // name, in lower case
        {Filter::all, " \t100canon\t  ", {"IMG_0001.JPG", "IMG_0002.PNG"}},  // folder, trimmed
        {Filter::all, "Music", {"TONE.WAV"}},
        {Filter::all, pngLabel, {"IMG_0002.PNG"}},  // type label
        {Filter::all, "\nimg", {}},                 // line breaks stay in the search
        {Filter::video, "   \t ", {"CLIP.MP4"}},    // only blanks: no search
        {Filter::video, "clip", {"CLIP.MP4"}},
        {Filter::video, "img", {}},
        {Filter::photo, "PNG", {"IMG_0002.PNG"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(filterLabel(c.filter) + " / '" + c.search + "'");
        model->setFilter(c.filter);
        model->setSearch(c.search);
        EXPECT_EQ(namesOf(model->visibleFiles()), c.want);
    }
    model->setFilter(Filter::all);
    model->setSearch("");
    // Clearing both gives back the full list in its first order, so filtering has not changed the
    // files themselves.
    EXPECT_EQ(namesOf(model->visibleFiles()), names);
}

TEST_F(SampleCardRun, CheckMarksFollowTheVisibleRowsAndGiveTheTotals) {
    auto model = scanned();
    ASSERT_EQ(model->stage(), Stage::scanned);
    model->setFilter(Filter::photo);
    // A copy, so it stays as it is while the marks change and a recovery replaces the model's
    // list.
    const std::vector<CarvedFile> photos = model->visibleFiles();
    ASSERT_EQ(photos.size(), 2u);
    model->setChecked(identifiersOf(photos), false);

    // Worked out from the categories alone, as an independent answer to what must still be checked
    // once both photos are cleared.
    std::vector<CarvedFile> rest;
    std::int64_t restBytes = 0;
    for (const CarvedFile& file : model->files())
        if (file.category() != CarvedFile::Category::photo) {
            rest.push_back(file);
            restBytes += file.size;
        }
    EXPECT_EQ(namesOf(model->checkedFiles()), namesOf(rest));
    EXPECT_EQ(model->checkedBytes(), restBytes);

    // Adds one mark and leaves the others: the second photo is checked again and the first is not.
    model->setChecked({photos[1].offset}, true);
    EXPECT_TRUE(model->checked().contains(photos[1].offset));
    EXPECT_FALSE(model->checked().contains(photos[0].offset));
    EXPECT_EQ(model->checkedBytes(), restBytes + photos[1].size);

    // Only the checked files are written.
    model->setChecked(identifiersOf(rest), false);
    recover(*model);
    ASSERT_EQ(model->stage(), Stage::done);
    EXPECT_EQ(model->summary(), "Recovered 1 files (" + formatBytes(photos[1].size) + ") in “Recovered files”.");
    EXPECT_FALSE(std::filesystem::exists(out_ / "Recovered files" / "MUSIC" / "TONE.WAV"));
    EXPECT_TRUE(std::filesystem::exists(out_ / "Recovered files" / "DCIM" / "100CANON" / photos[1].outputName));

    // With nothing checked a recovery does not start.
    model->setCheckedSet({});
    // The stage can be checked without waiting, because a started recovery would have set it to
    // working before the call returned.
    model->recoverChecked();
    EXPECT_EQ(model->stage(), Stage::done);
}

// A search and a filter hide checked files: the recovery writes only the listed ones.
TEST_F(SampleCardRun, ARecoveryWritesOnlyTheFilesListedAndChecked) {
    auto model = scanned();
    ASSERT_EQ(model->stage(), Stage::scanned);
    model->setFilter(Filter::photo);
    model->setSearch("0002");
    // Taken before the recovery, as its size is needed for the expected summary. All files are
    // checked after a scan, so the filter and the search alone make the choice.
    const std::vector<CarvedFile> listed = model->visibleCheckedFiles();
    ASSERT_EQ(namesOf(listed), std::vector<std::string>{"IMG_0002.PNG"});
    recover(*model);
    ASSERT_EQ(model->stage(), Stage::done);
    EXPECT_EQ(model->summary(), "Recovered 1 files (" + formatBytes(listed[0].size) + ") in “Recovered files”.");
    const std::filesystem::path folder = out_ / "Recovered files";
    EXPECT_TRUE(std::filesystem::exists(folder / "DCIM" / "100CANON" / "IMG_0002.PNG"));
    EXPECT_FALSE(std::filesystem::exists(folder / "DCIM" / "100CANON" / "IMG_0001.JPG"));
    // Not even the folder of a hidden file is created.
    EXPECT_FALSE(std::filesystem::exists(folder / "MUSIC"));
    std::ifstream report(folder / "recovery-report.csv");
    std::size_t rows = 0;
    for (std::string line; std::getline(report, line);) ++rows;
    // The header and the one recovered file.
    EXPECT_EQ(rows, 2u);
    // The hidden files keep their marks.
    EXPECT_EQ(model->checked().size(), model->files().size());
}

// A new scan replaces the results only when it has found its own: one that is cancelled or fails leaves
// the files, their marks, the summary, the result folder and the log as they were, and they can still
// be recovered.
TEST_F(SampleCardRun, ARescanThatIsCancelledOrFailsLeavesTheEarlierResults) {
    platform_.disks = {cardDisk()};
    platform_.deviceFile = image_;
    Gate gate;
    // Atomic because the test thread sets it while the hook reads it on the work queue. It lets
    // the first scan through and makes only the second one stop at the gate.
    std::atomic<bool> gated{false};
    platform_.beforeOpen = [&] {
        if (gated) gate.pass();
    };
    auto model = makeModel();
    ReleaseOnExit releaseGate{gate};
    model->setDestination(out_);
    model->setReadMode(ReadMode::direct);
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_EQ(model->stage(), Stage::scanned);
    // One mark is cleared so that the kept marks differ from those of a fresh scan, which checks
    // everything. Otherwise a lost set of marks would go unnoticed.
    model->setChecked({model->files().front().offset}, false);
    recover(*model);
    ASSERT_EQ(model->stage(), Stage::done);
    // Copies of everything the failed rescans must leave alone, taken after a recovery so that the
    // result folder is among them.
    const std::vector<std::string> names = namesOf(model->files());
    const std::set<std::int64_t> checked = model->checked();
    const std::string summary = model->summary();
    const auto outputFolder = model->outputFolder();
    const std::vector<std::string> log = model->logLines();

    gated = true;
    model->startScan();
    EXPECT_EQ(model->stage(), Stage::working);
    EXPECT_EQ(namesOf(model->files()), names);  // listed while the new scan runs
    ASSERT_TRUE(waitFor([&] { return gate.reached(); }));
    model->cancelOperation();
    gate.release();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    // The stage before the rescan comes back, here done and not idle.
    EXPECT_EQ(model->stage(), Stage::done);
    EXPECT_FALSE(model->alertMessage());
    EXPECT_EQ(namesOf(model->files()), names);
    EXPECT_EQ(model->checked(), checked);
    EXPECT_EQ(model->summary(), summary);
    EXPECT_EQ(model->outputFolder(), outputFolder);
    // Then the new scan's lines: its source, the opened device, its end.
    ASSERT_EQ(model->logLines().size(), log.size() + 3);
    // The old log is kept as a prefix and the new lines follow it. The first new line equals the
    // old first line, because both scans name the same source.
    EXPECT_TRUE(std::equal(log.begin(), log.end(), model->logLines().begin()));
    EXPECT_EQ(model->logLines()[log.size()], log.front());
    EXPECT_EQ(model->logLines().back(), "Operation cancelled.");

    // A rescan refused by the device: its alert, the same results.
    gated = false;
    // The scan now fails at the device instead of being cancelled, which raises an alert; the
    // results must survive that path too.
    platform_.refusal = "Access to the device was not permitted.";
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    EXPECT_EQ(model->alertMessage(), "Access to the device was not permitted.");
    EXPECT_EQ(model->stage(), Stage::done);
    EXPECT_EQ(namesOf(model->files()), names);
    EXPECT_EQ(model->checked(), checked);
    model->setAlertMessage(std::nullopt);

    // The kept results are still recoverable from the kept media.
    recover(*model);
    EXPECT_EQ(model->stage(), Stage::done);
    EXPECT_FALSE(model->alertMessage());

    // A rescan that finds its files replaces everything: all checked, no result folder, its own log.
    platform_.refusal.reset();
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_EQ(model->stage(), Stage::scanned);
    // The cleared mark is gone, which shows that the marks belong to the new results. The log
    // starts afresh as well, so the lines of the two failed rescans are no longer in it.
    EXPECT_EQ(model->checked().size(), model->files().size());
    EXPECT_FALSE(model->outputFolder());
    EXPECT_EQ(model->logLines().front(), log.front());
    EXPECT_FALSE(logHas(*model, "Operation cancelled."));
    EXPECT_FALSE(logHas(*model, "Error: Access to the device was not permitted."));
}

/// Previews that wait until the test lets each file's preview finish.
struct PreviewGate {
    // Guards the released offsets and the counters, which the preview queue and the test thread
    // both use.
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::int64_t> released;
    std::map<std::int64_t, int> calls;

    // Counts the call, then blocks until the file is released or the flag is set. The flag cannot
    // wake the condition variable, so the wait goes in steps of 5 ms with a look at the flag
    // between them. Without a flag only a release ends it. A released file stays released, so a
    // later preview of it returns at once.
    std::optional<QImage> make(const CarvedFile& file, const CancelFlag* cancel = nullptr) {
        std::unique_lock guard(lock);
        ++calls[file.offset];
        // A maker that heeds the cancel flag stops when its preview is no longer wanted.
        while (!changed.wait_for(guard, std::chrono::milliseconds(5), [&] { return released.contains(file.offset); }))
            if (cancel != nullptr && cancel->isCancelled()) {
                ++cancelled[file.offset];
                return std::nullopt;
            }
        return pictureOf(file.offset);
    }
    std::map<std::int64_t, int> cancelled;
    // May come before the preview is asked for; the offset is remembered and the wait then ends
    // immediately.
    void release(std::int64_t offset) {
        {
            std::lock_guard guard(lock);
            released.insert(offset);
        }
        changed.notify_all();
    }
    // Gives 0 for a file whose preview was never started, since the map adds a zero on first
    // access.
    int callsFor(std::int64_t offset) {
        std::lock_guard guard(lock);
        return calls[offset];
    }
    /// A picture that tells the files apart by its width.
    static QImage pictureOf(std::int64_t offset) {
        // The width is the sector number modulo 700 plus one, so it lies from 1 to 700: offset 0
        // gives 1 and offset 1536 gives 4. Offsets 700 sectors apart share a width, which is why a
        // test first asserts that its two files differ.
        QImage image(static_cast<int>(offset / 512 % 700) + 1, 3, QImage::Format_RGB32);
        image.fill(Qt::red);
        return image;
    }
};

int GatedWidth(std::int64_t offset) { return PreviewGate::pictureOf(offset).width(); }

TEST_F(SampleCardRun, OnlyTheLatestSelectionShowsItsPreviewAndMadePreviewsAreCached) {
    PreviewGate gate;
    RecoveryServices services = platform_.services();
    // Leaves the cancel flag out on purpose, so the older preview does finish with a picture. That
    // makes the model prove that it drops a late result by itself.
    services.makePreview = [&gate](const CarvedFile& file, std::shared_ptr<const BlockReader>, const CancelFlag&) {
        return gate.make(file);
    };
    auto model = std::make_unique<RecoveryModel>(services);
    // The preview queue must not wait on the gate when the model goes.
    struct ReleaseAll {
        PreviewGate& gate;
        const std::vector<CarvedFile>* files = nullptr;
        ~ReleaseAll() {
            if (files)
                for (const CarvedFile& file : *files) gate.release(file.offset);
        }
    } releaseAll{gate};
    model->setImageURL(image_);
    model->setSource(Source::image());
    model->setDestination(out_);
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_GE(model->files().size(), 2u);
    const std::vector<CarvedFile> files = model->files();
    releaseAll.files = &files;
    const std::int64_t a = files[0].offset, b = files[1].offset;
    ASSERT_NE(GatedWidth(a), GatedWidth(b));

    // Records each picture the model shows, not just the last, so even a brief appearance of the
    // older one would be noticed.
    std::vector<int> shownWidths;
    QObject::connect(model.get(), &RecoveryModel::changed, [&](Field field) {
        if (field == Field::preview && model->preview()) shownWidths.push_back(model->preview()->width());
    });

    model->setSelection({a});
    EXPECT_TRUE(model->previewBusy());
    EXPECT_FALSE(model->preview());
    // Waits until the first preview is being made; otherwise it could be dropped from the queue
    // and would never deliver a late picture.
    ASSERT_TRUE(waitFor([&] { return gate.callsFor(a) == 1; }));
    model->setSelection({b});
    EXPECT_TRUE(model->previewBusy());
    gate.release(a);  // the older request ends first: its picture is dropped
    gate.release(b);
    ASSERT_TRUE(waitFor([&] { return !model->previewBusy(); }));
    ASSERT_TRUE(model->preview());
    EXPECT_EQ(model->preview()->width(), GatedWidth(b));
    EXPECT_EQ(shownWidths, std::vector<int>{GatedWidth(b)});

    // b's picture was kept: it shows at once, without asking again.
    model->setSelection({});
    EXPECT_FALSE(model->preview());
    EXPECT_FALSE(model->previewBusy());
    // The picture is there as soon as the call returns, without the busy state and without a
    // second call to the maker.
    model->setSelection({b});
    EXPECT_FALSE(model->previewBusy());
    ASSERT_TRUE(model->preview());
    EXPECT_EQ(model->preview()->width(), GatedWidth(b));
    EXPECT_EQ(gate.callsFor(b), 1);
    // a's dropped picture was not kept.
    model->setSelection({a});
    EXPECT_TRUE(model->previewBusy());
    ASSERT_TRUE(waitFor([&] { return !model->previewBusy(); }));
    // The second call shows that a picture which arrived too late was thrown away and not stored.
    // It comes quickly, since the file was released before.
    EXPECT_EQ(gate.callsFor(a), 2);
    EXPECT_EQ(model->preview()->width(), GatedWidth(a));

    // A new scan forgets the previews of the last one.
    model->startScan();
    EXPECT_FALSE(model->preview());
    EXPECT_TRUE(model->selection().empty());
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    model->setSelection({b});
    EXPECT_TRUE(model->previewBusy());
    ASSERT_TRUE(waitFor([&] { return !model->previewBusy(); }));
    // The same file at the same offset is made anew, so pictures are not carried over between
    // scans: the media may have changed.
    EXPECT_EQ(gate.callsFor(b), 2);
}

// When the selection moves on, the preview being made is told to stop and one still waiting is never made.
TEST_F(SampleCardRun, APreviewNoLongerWantedIsStoppedOrDropped) {
    PreviewGate gate;
    RecoveryServices services = platform_.services();
    services.makePreview = [&gate](const CarvedFile& file, std::shared_ptr<const BlockReader>,
                                   const CancelFlag& cancel) { return gate.make(file, &cancel); };
    auto model = std::make_unique<RecoveryModel>(services);
    model->setImageURL(image_);
    model->setSource(Source::image());
    model->setDestination(out_);
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    ASSERT_GE(model->files().size(), 3u);
    const std::vector<CarvedFile> files = model->files();
    const std::int64_t a = files[0].offset, b = files[1].offset, c = files[2].offset;
    // Declared after the model, so it releases the files before the model's destructor waits for
    // the preview queue. It holds its own copy of the offsets.
    struct ReleaseAll {
        PreviewGate& gate;
        std::vector<std::int64_t> offsets;
        ~ReleaseAll() {
            for (const std::int64_t offset : offsets) gate.release(offset);
        }
    } releaseAll{gate, {a, b, c}};

    model->setSelection({a});
    ASSERT_TRUE(waitFor([&] { return gate.callsFor(a) == 1; }));
    model->setSelection({b});  // waits behind a
    model->setSelection({c});  // b is no longer wanted before it starts
    // Previews are made one at a time, so the third can start only once the first has seen its
    // flag and stopped. Nothing has released the first, so this wait would time out if the flag
    // were not set.
    ASSERT_TRUE(waitFor([&] { return gate.callsFor(c) == 1; }));
    gate.release(c);
    ASSERT_TRUE(waitFor([&] { return !model->previewBusy(); }));
    EXPECT_EQ(model->preview()->width(), GatedWidth(c));
    // Comes before the lock below, because callsFor takes the same mutex, which cannot be locked
    // twice by one thread.
    EXPECT_EQ(gate.callsFor(b), 0);
    const std::lock_guard guard(gate.lock);
    EXPECT_EQ(gate.cancelled[a], 1);
}

// A worker that crashes costs its preview only: "not available", and the next preview starts a new worker.
TEST_F(SampleCardRun, AWorkerThatCrashesCostsItsPreviewOnly) {
    const std::filesystem::path starts = dir_ / "starts";
    const std::filesystem::path crashing = dir_ / "crashing-worker";
    std::ofstream(crashing) << "#!/bin/sh\necho started >> '" << starts.string() << "'\nkill -ABRT $$\n";
    std::filesystem::permissions(crashing, std::filesystem::perms::owner_all);
    RecoveryServices services = platform_.services();
    auto worker = std::make_shared<PreviewWorker>(crashing.string());
    services.makePreview = [worker](const CarvedFile& file, std::shared_ptr<const BlockReader> reader,
                                    const CancelFlag& cancel) { return worker->make(file, std::move(reader), &cancel); };
    auto model = std::make_unique<RecoveryModel>(services);
    model->setImageURL(image_);
    model->setSource(Source::image());
    model->setDestination(out_);
    model->startScan();
    ASSERT_TRUE(waitFor([&] { return settled(*model); }));
    const std::vector<CarvedFile> files = model->files();
    ASSERT_GE(files.size(), 2u);
    for (const CarvedFile& file : {files[0], files[1]}) {
        model->setSelection({file.offset});
        ASSERT_TRUE(waitFor([&] { return !model->previewBusy(); }));
        // A crash ends the busy state with no picture; the selection does not hang and no alert is
        // needed to go on.
        EXPECT_FALSE(model->preview());
    }
    std::ifstream in(starts);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    // Two previews and two starts: a crashed worker is started again for the next file, but not a
    // second time for the same one.
    EXPECT_EQ(lines, 2);
    // The model goes on: a recovery still works.
    recover(*model);
    EXPECT_EQ(model->stage(), Stage::done);
}

TEST_F(SampleCardRun, ThePreviewOfAFoundPhotoIsMadeFromTheMedia) {
    auto model = scanned();
    ASSERT_EQ(model->stage(), Stage::scanned);
    // If the photo were not found, nothing would be selected and the busy check below would fail.
    for (const CarvedFile& file : model->files())
        if (file.outputName == "IMG_0001.JPG") model->setSelection({file.offset});
    ASSERT_TRUE(model->previewBusy());
    ASSERT_TRUE(waitFor([&] { return !model->previewBusy(); }));
    ASSERT_TRUE(model->preview());
    // The size the picture was generated with, so the real worker decoded the found file in full
    // and did not scale it down.
    EXPECT_EQ(model->preview()->width(), 640);
    EXPECT_EQ(model->preview()->height(), 480);
}

// ---------------------------------------------------------------------------------------------------
// Checks before a disk is read.

class DiskChecks : public RecoveryModelTest {
protected:
    /// Starts a scan of disk `id` and waits for it to end; the device is always refused, so an
    /// accepted start ends with the refusal.
    std::unique_ptr<RecoveryModel> start(const std::string& id, ReadMode mode) {
        // Works on the fixture's platform, so whatever the caller has set for the free space and
        // mount source applies. The refusal keeps the runs short: a scan that passes all checks
        // ends at the device, and the alert tells which of the two happened.
        platform_.disks = {disk(id)};
        platform_.refusal = "Access to the device was not permitted.";
        auto model = makeModel();
        model->setDestination(dir_.path());
        model->setReadMode(mode);
        model->startScan();
        EXPECT_EQ(model->stage(), Stage::working);
        EXPECT_EQ(model->phase(), "Preparing");
        EXPECT_TRUE(waitFor([&] { return settled(*model); }));
        return model;
    }
};

TEST_F(DiskChecks, ADestinationOnTheMediaIsRefusedBeforeAnythingIsUnmounted) {
    const std::string onMedia =
        "The destination folder is on the media being recovered: writing there would destroy the data. Choose a "
        "folder on this computer or on another drive.";
    // A partition is recognized by the disk's name followed by a partition suffix: "1" for sdb,
    // "p1" for mmcblk0, "s1" for disk4. Comparing only the beginning would wrongly refuse "sdba1",
    // which belongs to the disk sdba.
    const struct {
        std::string id;
        std::optional<std::string> mountSource;
        bool refused;
    } cases[] = {
        {"sdb", "/dev/sdb", true},            // the whole disk
        {"sdb", "/dev/sdb1", true},           // a partition
        {"mmcblk0", "/dev/mmcblk0p1", true},  // a partition of a card reader
        {"disk4", "/dev/disk4s1", true},      // a slice
        {"sdb", "/dev/sdc1", false},          // another disk
        {"sdb", "/dev/sdba1", false},         // a disk whose name only starts alike
        {"sdb", "tmpfs", false},
        {"sdb", std::nullopt, false},  // unknown: no check
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " on " + c.mountSource.value_or("(unknown)"));
        platform_.mountSource = c.mountSource;
        // The platform is shared by all cases, so the list is emptied to show this run alone.
        platform_.unmounted.clear();
        // 2 to the power of 50 bytes, far more than the copy needs, so the space check cannot be
        // what stops the scan.
        platform_.free = 1LL << 50;
        auto model = start(c.id, ReadMode::image);
        EXPECT_EQ(model->stage(), Stage::idle);
        const std::string message = c.refused ? onMedia : *platform_.refusal;
        EXPECT_EQ(model->alertMessage(), message);
        EXPECT_EQ(model->logLines().back(), "Error: " + message);
        // Unmounting must come after the destination check: a refused scan leaves the disk
        // mounted, while an accepted one has unmounted it by the time the device is refused.
        EXPECT_EQ(platform_.unmounted.empty(), c.refused);
        EXPECT_EQ(model->phase(), "");
        EXPECT_EQ(model->detail(), "");
    }
}

TEST_F(DiskChecks, AnImageCopyNeedsTheDiskSizePlusOneGibibyte) {
    const std::int64_t size = 64 * MB;
    // One byte too few, followed below by exactly enough. The margin appears as 1.07 GB because a
    // gibibyte is 1,073,741,824 bytes and sizes are shown in decimal units.
    platform_.free = size + RecoveryModel::kImageMargin - 1;
    auto refused = start("sdb", ReadMode::image);
    const std::string message = "Not enough space for the media image: " + formatBytes(size) +
                                " needed with a 1.07 GB margin, " +
                                formatBytes(size + RecoveryModel::kImageMargin - 1) +
                                " free. Free up space, choose another destination or use direct reading.";
    EXPECT_EQ(refused->alertMessage(), message);
    // The space is checked before the disk is touched, so neither an unmount nor a request for the
    // device may have happened.
    EXPECT_TRUE(platform_.unmounted.empty());
    EXPECT_TRUE(platform_.openedDevices.empty());

    platform_.free = size + RecoveryModel::kImageMargin;
    auto exact = start("sdb", ReadMode::image);
    // The alert is the device's refusal, which means the space check was passed.
    EXPECT_EQ(exact->alertMessage(), *platform_.refusal);

    // The image copy would need more than this, but direct reading skips the check and gets as far
    // as the device.
    platform_.free = 0;
    auto direct = start("sdb", ReadMode::direct);
    EXPECT_EQ(direct->alertMessage(), *platform_.refusal);
}

TEST_F(DiskChecks, ARefusedAuthorizationEndsTheScanWithItsMessage) {
    platform_.free = 1LL << 50;
    auto model = start("sdb", ReadMode::direct);
    EXPECT_EQ(model->stage(), Stage::idle);
    EXPECT_EQ(platform_.unmounted, std::vector<std::string>{"sdb"});
    EXPECT_EQ(platform_.openedDevices, std::vector<std::string>{"/dev/sdb"});
    EXPECT_EQ(model->alertMessage(), "Access to the device was not permitted.");
    // The complete log, not just its last line: as the device was refused, there must be no line
    // saying that the media was opened.
    EXPECT_EQ(model->logLines(), (std::vector<std::string>{"Source: " + DiskAccess::subtitle(disk("sdb")) + " (" +
                                                               formatBytes(64 * MB) + ").",
                                                           "Error: Access to the device was not permitted."}));
    EXPECT_TRUE(model->canStart());  // it may be started again
}

// ---------------------------------------------------------------------------------------------------
// Image sources.

TEST_F(RecoveryModelTest, AnImageWithNothingRecognizableGivesAnEmptyScannedTable) {
    const std::filesystem::path blank = dir_ / "blank.img";
    // The comma expression first creates an empty file through the temporary stream and then
    // yields its path. Growing it to 2 MiB fills it with zeros, in which no file can be
    // recognized.
    std::filesystem::resize_file((std::ofstream(blank), blank), 2 * 1024 * 1024);
    RecoveryModel model(platform_.services());
    model.setImageURL(blank);
    model.setSource(Source::image());
    model.setDestination(dir_.path());
    model.startScan();
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    // Finding nothing is a finished scan and not an error, so there is a summary and no alert.
    EXPECT_EQ(model.stage(), Stage::scanned);
    EXPECT_TRUE(model.files().empty());
    EXPECT_EQ(model.summary(), "No recognizable files found.");
    EXPECT_FALSE(model.alertMessage());
    // With no files there is nothing checked, so the call returns without starting any work and
    // the stage can be read right away.
    model.recoverChecked();
    EXPECT_EQ(model.stage(), Stage::scanned);
}

TEST_F(RecoveryModelTest, AnImageThatCannotBeOpenedIsReportedWithTheReadersMessage) {
    RecoveryModel model(platform_.services());
    // Setting a path that does not exist is accepted; the failure comes only when the scan tries
    // to open it.
    model.setImageURL(dir_ / "missing.img");
    model.setSource(Source::image());
    model.setDestination(dir_.path());
    model.startScan();
    ASSERT_TRUE(waitFor([&] { return settled(model); }));
    EXPECT_EQ(model.stage(), Stage::idle);
    ASSERT_TRUE(model.alertMessage());
    // The wording comes from the reader, so the test asks only that it names the file. The log
    // repeats the same text after "Error: ".
    EXPECT_NE(model.alertMessage()->find("missing.img"), std::string::npos) << *model.alertMessage();
    EXPECT_EQ(model.logLines().back(), "Error: " + *model.alertMessage());
}

}  // namespace
}  // namespace tessora
