#include "cli/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>

#include "cli/interrupts.h"
#include "cli/output.h"
#include "cli/previews.h"
#include "cli/progress.h"
#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/units.h"
#include "engine/imaging.h"
#include "engine/recovery_engine.h"
#include "engine/report.h"
#include "media/disk_access.h"

namespace tessora::cli {
namespace {

/// Names tried for the file that shows the destination is writable, should earlier ones exist.
constexpr int kWriteProbeAttempts = 16;
/// Growth of the share done, 0 to 1, between two printed lines of an imaging copy.
constexpr double kImagingPrintStep = 0.05;
/// The most times "--retries" goes back over the areas a copy could not read.
constexpr std::int64_t kMaxRetries = 100;
/// Free space a copy of the media leaves beside it, as the window asks for.
constexpr std::int64_t kImageMargin = 1 * GiB;

}  // namespace

std::optional<std::string> optionValue(const std::vector<std::string>& args, std::string_view name) {
    const auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return *(it + 1);
}

std::optional<std::int64_t> parseCount(std::string_view text) {
    // from_chars takes a leading minus but not a plus; one sign at most.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string usageLine() {
    return t("uso", "usage") + ": Tessora --cli --image <file> [--out <dir>] [--max-files N] [--previews <dir>]";
}

std::string errorLine(std::string_view description) { return t("Errore: ", "Error: ") + std::string(description); }

std::vector<std::string> summaryLines(const std::vector<CarvedFile>& files) {
    struct Group {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
    };
    // UTF-8 byte order is Unicode scalar order, so the map's order is the one wanted.
    std::map<std::string, Group> groups;
    for (const CarvedFile& file : files) {
        Group& group = groups[file.typeLabel];
        ++group.count;
        group.bytes += file.size;
    }
    std::vector<std::string> lines;
    for (const auto& [label, group] : groups)
        lines.push_back(label + ": " + std::to_string(group.count) + " " +
                        t("file", group.count == 1 ? "file" : "files") + ", " + formatBytes(group.bytes));
    return lines;
}

std::string listingLine(const CarvedFile& file) {
    const std::string path = file.folder.empty() ? file.outputName : file.folder + "/" + file.outputName;
    return path + "\t" + std::to_string(file.size) + "\t@" + std::to_string(file.offset) + "\t" +
           file.nameSourceLabel() + "\t" + (file.modified ? formatDate(*file.modified) : "-") + "\t" + file.detail;
}

void ImagingPrinter::operator()(const std::string& text, double fraction) {
    if (fraction < 1.0 && fraction - lastPrinted_ < kImagingPrintStep) return;
    // Whole percent, truncated; the tolerance keeps 29/100 (28.999... in binary) at 29.
    const auto percent = static_cast<std::int64_t>(fraction * 100.0 + 1e-9);
    out_ << "[" << t("copia", "copy") << "] " << percent << "% " << text << "\n";
    lastPrinted_ = fraction;
}

std::optional<std::string> destinationProblem(const std::string& destination) {
    auto cannotCreate = [&destination](const std::string& reason) {
        return t("Impossibile creare la cartella " + destination + ": " + reason,
                 "Cannot create the folder " + destination + ": " + reason);
    };
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) {
        if (errno != ENOENT) return cannotCreate(std::strerror(errno));
        std::error_code error;
        std::filesystem::create_directories(destination, error);
        if (error) return cannotCreate(error.message());
        if (::stat(destination.c_str(), &st) != 0) return cannotCreate(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return t(destination + " non è una cartella.", destination + " is not a folder.");

    // Permission bits do not tell a read-only mount or an administrator's rules: a file really
    // created (and removed at once) does.
    std::string probe;
    int fd = -1;
    for (int attempt = 0; attempt < kWriteProbeAttempts && fd < 0; ++attempt) {
        probe = destination + "/.tessora-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const std::string reason = std::strerror(errno);
        return t("Impossibile scrivere nella cartella " + destination + ": " + reason,
                 "Cannot write to the folder " + destination + ": " + reason);
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

int runScan(std::shared_ptr<BlockReader> reader, const std::vector<std::string>& args, std::ostream& out,
            const RunControls& controls) {
    TerminalProgress* const display = controls.progress;
    // A progress callback for a phase over `totalBytes`; one that ignores its calls without a terminal.
    auto progressFor = [display](std::int64_t totalBytes) -> ProgressCallback {
        if (display == nullptr) return [](const std::string&, double) {};
        display->start(totalBytes);
        return [display](const std::string& status, double fraction) { display->show(status, fraction); };
    };
    try {
        const auto destination = optionValue(args, "--out");
        if (destination) {
            if (const auto problem = destinationProblem(*destination)) {
                out << errorLine(*problem) << "\n";
                out.flush();
                return 1;
            }
        }

        const std::int64_t mediaSize = reader->size();
        const std::shared_ptr<const BlockReader> media = reader;
        RecoveryEngine engine(std::move(reader), [&out, display](const std::string& line) {
            if (display != nullptr) display->clear();
            out << "[" << t("registro", "log") << "] " << line << "\n";
        });
        const CancelFlag ownFlag;
        const CancelFlag& cancel = controls.cancel != nullptr ? *controls.cancel : ownFlag;
        std::vector<CarvedFile> files = engine.scan(progressFor(mediaSize), cancel);
        if (display != nullptr) display->clear();

        for (const std::string& line : summaryLines(files)) out << line << "\n";
        for (const CarvedFile& file : files) out << listingLine(file) << "\n";

        if (const auto previews = optionValue(args, "--previews")) {
            if (!writePreviews(files, media, *previews, out)) {
                out.flush();
                return 1;
            }
        }

        if (destination) {
            if (const auto maxText = optionValue(args, "--max-files")) {
                if (const auto limit = parseCount(*maxText)) {
                    // A negative count keeps nothing.
                    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0));
                    if (keep < files.size()) files.resize(keep);
                }
            }
            std::int64_t total = 0;
            for (const CarvedFile& file : files) total += file.size;
            std::vector<CarvedFile> written;
            const std::string reportPath = *destination + "/" + RecoveryEngine::reportFileName();
            try {
                engine.recoverInto(files, *destination, progressFor(total), cancel, written);
                if (display != nullptr) display->clear();
            } catch (const std::exception& error) {
                if (display != nullptr) display->clear();
                // The files finished before the stop are whole and stay: the report lists them.
                const auto n = static_cast<std::int64_t>(written.size());
                std::string report;
                try {
                    report = writeReport(written, reportPath);
                } catch (const std::exception&) {
                }
                const std::string count = std::to_string(n);
                const std::string it = count + std::string(plural(n, " file completo", " file completi")) + " in " +
                                       *destination + ", ";
                const std::string en = count + std::string(plural(n, " complete file", " complete files")) + " in " +
                                       *destination + ", ";
                const std::string listed = std::string(plural(n, "elencato", "elencati"));
                const std::string outcome =
                    report.empty()
                        ? t(" (" + it + "rapporto non scritto)", " (" + en + "report not written)")
                        : t(" (" + it + listed + " in " + report + ")", " (" + en + "listed in " + report + ")");
                out << errorLine(error.what() + outcome) << "\n";
                out.flush();
                return 1;
            }
            writeReport(written, reportPath);
            const auto n = static_cast<std::int64_t>(written.size());
            const std::string count = std::to_string(n);
            out << t(std::string(plural(n, "Estratto ", "Estratti ")) + count + " file in " + *destination,
                     "Extracted " + count + std::string(plural(n, " file to ", " files to ")) + *destination)
                << "\n";
        }
        out.flush();
        return 0;
    } catch (const std::exception& error) {
        if (display != nullptr) display->clear();
        out << errorLine(error.what()) << "\n";
        out.flush();
        return 1;
    }
}

/// What stops a copy into `image` before it begins: a file already there, a folder missing, or less free
/// space there than the device's `size` (when known) and a margin.
std::optional<std::string> imageProblem(const std::string& image, std::optional<std::int64_t> size) {
    struct stat existing {};
    if (::lstat(image.c_str(), &existing) == 0) {
        // An image with its map is a copy to go on with (the copy checks that it fits the device).
        if (S_ISREG(existing.st_mode) && Imaging::copiedRanges(Imaging::mapPath(image))) return std::nullopt;
        return t("Impossibile creare l'immagine: " + std::string(std::strerror(EEXIST)),
                 "Cannot create the image: " + std::string(std::strerror(EEXIST)));
    }
    std::filesystem::path folder = std::filesystem::absolute(image).parent_path();
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0)
        return t("Impossibile creare l'immagine: " + std::string(std::strerror(errno)),
                 "Cannot create the image: " + std::string(std::strerror(errno)));
    const auto free = static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize);
    if (size && free < *size + kImageMargin) {
        const std::string needed = formatBytes(*size);
        const std::string freeText = formatBytes(free);
        return t("Spazio insufficiente per l'immagine del supporto: servono " + needed + ", liberi " + freeText +
                     ". Libera spazio, scegli un'altra destinazione oppure usa la lettura diretta.",
                 "Not enough space for the media image: " + needed + " needed, " + freeText +
                     " free. Free up space, choose another destination or use direct reading.");
    }
    return std::nullopt;
}

/// What stops a run whose "--out" or "--save-image" would write onto the media it reads (the source device
/// or one of its partitions, or the image being scanned, through a mount of it); none otherwise.
std::optional<std::string> sourceProblem(const std::vector<std::string>& args, std::optional<dev_t> device,
                                         const std::optional<std::string>& image) {
    for (const char* option : {"--out", "--save-image"}) {
        const auto path = optionValue(args, option);
        if (path && !path->empty() && DiskAccess::writesOnto(*path, device, image))
            return t("La destinazione " + *path + " è sul supporto da recuperare: scegline una su un altro disco.",
                     "The destination " + *path + " is on the media being recovered: choose one on another disk.");
    }
    return std::nullopt;
}

int runDevice(const std::string& device, std::optional<std::int64_t> givenSize, const std::vector<std::string>& args,
              std::ostream& out, const RunControls& controls) {
    // Nothing is written onto the card being recovered: checked before the destination is made.
    struct stat node {};
    const std::optional<dev_t> number =
        ::stat(device.c_str(), &node) == 0 && S_ISBLK(node.st_mode) ? std::optional(node.st_rdev) : std::nullopt;
    if (const auto problem = sourceProblem(args, number, std::nullopt)) {
        out << errorLine(*problem) << "\n";
        out.flush();
        return 1;
    }
    // The copy is checked before consent and before hours of copying: a new file, room for the device.
    if (const auto image = optionValue(args, "--save-image")) {
        if (const auto problem = imageProblem(*image, DiskAccess::listedSize(device))) {
            out << errorLine(*problem) << "\n";
            out.flush();
            return 1;
        }
    }
    // The destination is checked before the user is asked for consent and before a copy that can take
    // hours: a folder that cannot be written should not be found out at the end of it.
    if (const auto destination = optionValue(args, "--out")) {
        if (const auto problem = destinationProblem(*destination)) {
            out << errorLine(*problem) << "\n";
            out.flush();
            return 1;
        }
    }
    std::shared_ptr<BlockReader> reader;
    try {
        const std::string helper = optionValue(args, "--helper").value_or(DiskAccess::authorizationToolPath());
        const int fd = controls.openDevice ? controls.openDevice(device, helper)
                                           : DiskAccess::openAuthorized(device, helper);
        // The device says how large it is; a size given that differs from it is a mistake, never a limit
        // (a count of sectors would scan a sliver of the card, a larger one copy zeros past its end).
        const std::optional<std::int64_t> measured = DiskAccess::measuredSize(fd);
        if (!measured && !givenSize) {
            ::close(fd);
            throw RecoveryError::failed(t("Impossibile misurare " + device + ": indicane la dimensione con --size.",
                                          "Cannot measure " + device + ": give its size with --size."));
        }
        if (measured && givenSize && *measured != *givenSize) {
            ::close(fd);
            const std::string given = std::to_string(*givenSize);
            const std::string real = std::to_string(*measured);
            throw RecoveryError::failed(
                t("La dimensione indicata (" + given + " byte) non è quella di " + device + " (" + real + " byte).",
                  "The size given (" + given + " bytes) is not that of " + device + " (" + real + " bytes)."));
        }
        reader = std::make_shared<BlockReader>(fd, measured.value_or(givenSize.value_or(0)), kSectorSize, true);
        if (const auto image = optionValue(args, "--save-image")) {
            const CancelFlag ownFlag;
            const CancelFlag& cancel = controls.cancel != nullptr ? *controls.cancel : ownFlag;
            const auto retriesText = optionValue(args, "--retries");
            const int retries = static_cast<int>(retriesText ? parseCount(*retriesText).value_or(1) : 1);
            Imaging::copyMedia(*reader, *image, ImagingPrinter(out), cancel, retries);
            if (const std::int64_t unreadable = reader->unreadableBytes(); unreadable > 0)
                out << "[" << t("copia", "copy") << "] " << t("zone illeggibili", "unreadable areas") << ": "
                    << formatBytes(unreadable) << "\n";
            // Releasing the device reader closes the device before the copy is scanned.
            reader.reset();
            reader = BlockReader::openImage(*image);
            // What the copy could not read travels with the image in its map.
            Imaging::applyMap(*reader, Imaging::mapPath(*image));
        }
    } catch (const std::exception& error) {
        out << errorLine(error.what()) << "\n";
        out.flush();
        return 1;
    }
    return runScan(std::move(reader), args, out, controls);
}

/// One line a disk: its device node, size, connection, name and volumes, tab-separated, as the window
/// offers them; a line saying there are none otherwise.
int listDevices(std::ostream& out, const RunControls& controls) {
    const std::vector<DiskInfo> disks = controls.listDevices ? controls.listDevices() : DiskAccess::listDisks();
    if (disks.empty())
        out << t("Nessun disco esterno o rimovibile trovato.", "No external or removable disk found.") << "\n";
    for (const DiskInfo& disk : disks) {
        std::string volumes;
        for (const std::string& volume : disk.volumes) volumes += (volumes.empty() ? "" : ", ") + volume;
        out << "/dev/" << disk.id << "\t" << formatBytes(disk.size) << "\t" << disk.busProtocol << "\t" << disk.name
            << "\t" << volumes << "\n";
    }
    out.flush();
    return 0;
}

int run(const std::vector<std::string>& args, std::ostream& out, const RunControls& controls) {
    if (std::find(args.begin(), args.end(), "--list-devices") != args.end()) return listDevices(out, controls);
    const auto image = optionValue(args, "--image");
    // An empty path would name the current folder, and an empty "--out" would put the report at the root.
    const auto destination = optionValue(args, "--out");
    const bool destinationUsable = !(destination && destination->empty());
    if (image) {
        if (!image->empty() && destinationUsable) {
            if (const auto problem = sourceProblem(args, std::nullopt, *image)) {
                out << errorLine(*problem) << "\n";
                out.flush();
                return 1;
            }
            std::shared_ptr<BlockReader> reader;
            try {
                reader = BlockReader::openImage(*image);
                Imaging::applyMap(*reader, Imaging::mapPath(*image));
            } catch (const std::exception& error) {
                out << errorLine(error.what()) << "\n";
                out.flush();
                return 1;
            }
            return runScan(std::move(reader), args, out, controls);
        }
    } else if (const auto device = optionValue(args, "--device"); device && !device->empty() && destinationUsable) {
        const auto sizeText = optionValue(args, "--size");
        const std::optional<std::int64_t> size = sizeText ? parseCount(*sizeText) : std::nullopt;
        // A media of no bytes, or fewer, is no media: that size was mistyped. Without one the device is measured.
        const bool sizeAsked = std::find(args.begin(), args.end(), "--size") != args.end();
        // Retries of the failed areas: a count from 0 to 100.
        const bool retriesAsked = std::find(args.begin(), args.end(), "--retries") != args.end();
        const auto retriesText = optionValue(args, "--retries");
        const auto retries = retriesText ? parseCount(*retriesText) : std::nullopt;
        const bool retriesUsable = !retriesAsked || (retries && *retries >= 0 && *retries <= kMaxRetries);
        if ((!sizeAsked || (size && *size > 0)) && retriesUsable) return runDevice(*device, size, args, out, controls);
    }
    out << usageLine() << "\n";
    out.flush();
    return 2;
}

int runProcess(const std::vector<std::string>& args) {
    CancelFlag cancel;
    // Writing to a closed pipe then fails with EPIPE instead of ending the process in the middle of a
    // file: the run stops like an interrupted one, with no partial file left.
    ::signal(SIGPIPE, SIG_IGN);
    const InterruptWatcher interrupts(cancel);
    DescriptorOutput output(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1, [&cancel](int error) {
        if (error == EPIPE) cancel.cancel();
    });
    std::ostream out(&output);
    std::optional<TerminalProgress> display;
    if (::isatty(STDERR_FILENO) == 1) display.emplace(STDERR_FILENO);

    const int status = run(args, out, {&cancel, display ? &*display : nullptr, {}});
    out.flush();
    display.reset();
    if (const int signal = interrupts.signalNumber(); signal != 0) return 128 + signal;
    if (output.error() == EPIPE) return 128 + SIGPIPE;
    if (output.error() != 0) {
        const std::string line =
            errorLine(t("Impossibile scrivere sullo standard output: ", "Cannot write to standard output: ") +
                      std::strerror(output.error())) +
            "\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        return 1;
    }
    return status;
}

}  // namespace tessora::cli
