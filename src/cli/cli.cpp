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
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "cli/interrupts.h"
#include "cli/output.h"
#include "cli/previews.h"
#include "cli/progress.h"
#include "cli/sha256.h"
#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/file_kinds.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/text.h"
#include "core/units.h"
#include "engine/dfxml_report.h"
#include "engine/imaging.h"
#include "engine/recovery_engine.h"
#include "engine/report.h"
#include "media/disk_access.h"
#include "previews/inflater.h"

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

// Accepts a whole decimal number with an optional sign: "+5" gives 5 and "-3" gives -3. Callers
// decide what a negative number means, since it is not refused here.
std::optional<std::int64_t> parseCount(std::string_view text) {
    // from_chars takes a leading minus but not a plus; one sign at most.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without the digit check "+-5" would lose its plus and then be read as -5.
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping before the end means trailing text, so "12k" is refused rather than read as 12. A
    // number too large for 64 bits sets the error instead.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseSize(std::string_view text) {
    int shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            default: break;
        }
        if (shift != 0) text.remove_suffix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> count = parseCount(text);
    if (!count || *count > (std::numeric_limits<std::int64_t>::max() >> shift)) return std::nullopt;
    return *count << shift;
}

bool FileFilter::keeps(const CarvedFile& file) const {
    if (file.size < minSize) return false;
    if (extensions.empty() && categories.empty()) return true;
    const std::string ext = asciiLower(file.ext);
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end() ||
           std::find(categories.begin(), categories.end(), file.category()) != categories.end();
}

FileFilter fileFilter(const CommandLine& options, std::vector<std::string>& problems) {
    FileFilter filter;
    if (const auto types = options.value("--types")) {
        // Categories by their English and Italian names, singular or plural.
        static const std::map<std::string, CarvedFile::Category, std::less<>> kCategories = {
            {"photo", CarvedFile::Category::photo},       {"photos", CarvedFile::Category::photo},
            {"foto", CarvedFile::Category::photo},        {"video", CarvedFile::Category::video},
            {"videos", CarvedFile::Category::video},      {"audio", CarvedFile::Category::audio},
            {"document", CarvedFile::Category::document}, {"documents", CarvedFile::Category::document},
            {"documento", CarvedFile::Category::document}, {"documenti", CarvedFile::Category::document},
        };
        std::string_view rest = *types;
        bool any = false;
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string word = asciiLower(trimmed(rest.substr(0, comma)));
            if (word.starts_with('.')) word.erase(0, 1);
            if (!word.empty()) {
                any = true;
                if (const auto category = kCategories.find(word); category != kCategories.end())
                    filter.categories.push_back(category->second);
                else if (findFileKind(word) != nullptr)
                    filter.extensions.push_back(word);
                else
                    problems.push_back(t("tipo sconosciuto in --types: ", "unknown type in --types: ") + word);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!any) problems.push_back(t("--types non indica alcun tipo", "--types names no type"));
    }
    if (const auto minimum = options.value("--min-size")) {
        if (const auto bytes = parseSize(*minimum))
            filter.minSize = *bytes;
        else
            problems.push_back(t("dimensione non valida per --min-size: ", "not a size for --min-size: ") + *minimum);
    }
    return filter;
}

std::string usageLine() {
    return t("uso", "usage") + ": Tessora --cli --image <file> [--out <dir>] [--max-files N] [--previews <dir>]";
}

std::string versionLine() { return std::string("Tessora ") + TESSORA_VERSION; }

std::string helpText() {
    struct Row {
        const char* option;
        const char* italian;
        const char* english;
    };
    static constexpr Row kRows[] = {
        {"--cli", "usa la riga di comando (altrimenti si apre la finestra)",
         "run on the command line (otherwise the window opens)"},
        {"--image FILE", "l'immagine disco da analizzare (.img, .dd, .iso)", "the disk image to scan (.img, .dd, .iso)"},
        {"--device PATH", "il disco da analizzare (/dev/sdb), aperto in sola lettura con il consenso",
         "the disk to scan (/dev/sdb), opened read-only with consent"},
        {"--size BYTES", "la dimensione del disco, confrontata con quella misurata",
         "the disk's size in bytes, checked against the measured one"},
        {"--helper PATH", "un altro programma di apertura del disco", "another device-opening helper"},
        {"--save-image FILE", "copia prima il disco in FILE (con la mappa FILE.map), poi analizza la copia",
         "copy the disk into FILE first (with its map FILE.map), then scan the copy"},
        {"--retries N", "rilegge N volte le zone illeggibili della copia (0-100, predefinito 1)",
         "read the areas the copy could not read N more times (0-100, default 1)"},
        {"--list-devices", "elenca i dischi che si possono analizzare", "list the disks that can be scanned"},
        {"--out DIR", "recupera i file in DIR, con i rapporti", "recover the files into DIR, with the reports"},
        {"--max-files N", "recupera solo i primi N file", "recover only the first N files"},
        {"--types LIST", "solo questi tipi: estensioni (jpg,mp4) o photo, video, audio, document",
         "only these kinds: extensions (jpg,mp4) or photo, video, audio, document"},
        {"--min-size SIZE", "solo i file di almeno SIZE byte (200K, 2M)", "only files of at least SIZE bytes (200K, 2M)"},
        {"--previews DIR", "scrive in DIR un'anteprima per tipo di file", "write one preview per kind of file into DIR"},
        {"--hash-media", "aggiunge a report.xml lo SHA-256 del supporto (una lettura in più)",
         "add the media's SHA-256 to report.xml (one more read)"},
        {"--quiet", "stampa solo gli errori e la riga finale", "print only errors and the final line"},
        {"--snapshot FILE", "disegna la finestra nel file PNG FILE ed esce", "render the window to the PNG file FILE"},
        {"--filter TEXT", "con --snapshot: il testo cercato", "with --snapshot: the search text"},
        {"--help", "stampa questo aiuto ed esce", "print this help and exit"},
        {"--version", "stampa la versione ed esce", "print the version and exit"},
    };
    std::string text = t("Uso: tessora [--cli] [OPZIONE]...\n", "Usage: tessora [--cli] [OPTION]...\n") +
                       t("Recupera foto, video, musica e documenti da una scheda di memoria, una chiavetta o "
                         "un'immagine disco,\nleggendoli soltanto.\n\n",
                         "Recovers photos, videos, music and documents from a memory card, a USB stick or a disk "
                         "image,\nonly reading it.\n\n");
    constexpr std::size_t kColumn = 22;
    for (const Row& row : kRows) {
        std::string option = std::string("  ") + row.option;
        option.resize(std::max(kColumn, option.size() + 2), ' ');
        text += option + t(row.italian, row.english) + "\n";
    }
    text += t("\nLe opzioni con un valore si scrivono --nome valore oppure --nome=valore.\n",
              "\nOptions with a value are written --name value or --name=value.\n");
    text += t("\nStato di uscita: 0 fatto (anche se nulla è stato trovato), 1 un errore ha fermato l'esecuzione,\n"
              "2 riga di comando non compresa, 128+N dopo il segnale N (130 dopo Ctrl-C).\n",
              "\nExit status: 0 done (also when nothing was found), 1 an error stopped the run,\n"
              "2 the command line was not understood, 128+N after signal N (130 after Ctrl-C).\n");
    text += t("\nEsempio: tessora --cli --image scheda.img --out recuperati --types photo,video\n",
              "\nExample: tessora --cli --image card.img --out recovered --types photo,video\n");
    return text;
}

std::string errorLine(std::string_view description) { return t("Errore: ", "Error: ") + std::string(description); }

std::vector<std::string> summaryLines(const std::vector<CarvedFile>& files) {
    struct Group {
        std::int64_t count = 0;
        std::int64_t bytes = 0;
    };
    // UTF-8 byte order is Unicode scalar order, so the map's order is the one wanted.
    std::map<std::string, Group> groups;
    // A label met for the first time starts from a zeroed group. Two files of 100 and 50 bytes
    // with the same label end as count 2 and 150 bytes.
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

// One line per file with tab-separated fields. A file "b.zip" of 120 bytes in folder "a", found at
// 4096, starts with "a/b.zip", "120" and "@4096". A missing date prints as "-" so that the later
// fields keep their position.
std::string listingLine(const CarvedFile& file) {
    const std::string path = file.folder.empty() ? file.outputName : file.folder + "/" + file.outputName;
    return path + "\t" + std::to_string(file.size) + "\t@" + std::to_string(file.offset) + "\t" +
           file.nameSourceLabel() + "\t" + (file.modified ? formatDate(*file.modified) : "-") + "\t" + file.detail;
}

// Drops calls that advance too little since the last printed line: after a line at 0.10, a call at
// 0.12 prints nothing and one at 0.16 does. A fraction of 1 or more bypasses the step, so the end
// of the copy is shown however close the previous line was.
void ImagingPrinter::operator()(const std::string& text, double fraction) {
    if (fraction < 1.0 && fraction - lastPrinted_ < kImagingPrintStep) return;
    // Whole percent, truncated; the tolerance keeps 29/100 (28.999... in binary) at 29.
    const auto percent = static_cast<std::int64_t>(fraction * 100.0 + 1e-9);
    out_ << "[" << t("copia", "copy") << "] " << percent << "% " << text << "\n";
    // Updated only when a line is printed, so that many small advances add up to a full step.
    lastPrinted_ = fraction;
}

// Returns the text of the problem, or nothing when the folder can be used. It has a side effect: a
// missing folder is created together with its missing parents, and stays even if the run later
// fails.
std::optional<std::string> destinationProblem(const std::string& destination) {
    auto cannotCreate = [&destination](const std::string& reason) {
        return t("Impossibile creare la cartella " + destination + ": " + reason,
                 "Cannot create the folder " + destination + ": " + reason);
    };
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) {
        // Only a missing path leads to creation. Other failures, such as a parent that may not be
        // searched, are reported with their own reason.
        if (errno != ENOENT) return cannotCreate(std::strerror(errno));
        std::error_code error;
        std::filesystem::create_directories(destination, error);
        if (error) return cannotCreate(error.message());
        // The first call failed and left nothing usable in st, so the folder just created is
        // examined again before its mode is tested.
        if (::stat(destination.c_str(), &st) != 0) return cannotCreate(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return t(destination + " non è una cartella.", destination + " is not a folder.");

    // Permission bits do not tell a read-only mount or an administrator's rules: a file really
    // created (and removed at once) does.
    std::string probe;
    int fd = -1;
    // Tries another name only when the previous one exists; any other error would repeat with each
    // name, so it ends the loop with errno still describing it.
    for (int attempt = 0; attempt < kWriteProbeAttempts && fd < 0; ++attempt) {
        probe = destination + "/.tessora-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
        // O_EXCL makes the call fail on an existing name, so the unlink below can only remove a
        // file created here, never one of the user's.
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

namespace {

/// Where a run's lines go: standard output (only errors and the final line with "--quiet"), and the run's
/// log, kept to be written beside the reports.
class Printer {
public:
    Printer(std::ostream& out, bool quiet) : out_(out), quiet_(quiet) {}

    std::ostream& out() { return out_; }
    bool quiet() const { return quiet_; }

    /// Lines that tell how the run goes: engine log lines, the copy's, the summary.
    void say(const std::string& line) {
        if (!quiet_) out_ << line << "\n";
        log_.push_back(line);
    }
    /// The listing: standard output only (the reports hold it).
    void list(const std::string& line) {
        if (!quiet_) out_ << line << "\n";
    }
    /// A line for the log alone.
    void keep(const std::string& line) { log_.push_back(line); }
    /// Error and final lines, always printed.
    void always(const std::string& line) {
        out_ << line << "\n";
        log_.push_back(line);
    }

    /// Writes the log so far into `folder`: "recovery-log.txt", or the first free numbered variant of that
    /// name ("recovery-log_2.txt"), an existing file never replaced. Returns the path, or the reason it
    /// could not be written (a partial log is removed).
    std::pair<std::string, std::string> writeLog(const std::string& folder) const {
        const std::string name = t("registro-recupero", "recovery-log");
        constexpr int kVariants = 1000;
        for (int variant = 1; variant <= kVariants; ++variant) {
            const std::string path =
                folder + "/" + name + (variant == 1 ? std::string() : "_" + std::to_string(variant)) + ".txt";
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return {{}, std::strerror(errno)};
            }
            std::string text;
            for (const std::string& line : log_) text += line + "\n";
            std::size_t done = 0;
            int error = 0;
            while (done < text.size()) {
                const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) {
                    error = put < 0 ? errno : ENOSPC;
                    break;
                }
                done += static_cast<std::size_t>(put);
            }
            if (::close(fd) != 0 && error == 0) error = errno;
            if (error == 0) return {path, {}};
            ::unlink(path.c_str());
            return {{}, std::strerror(error)};
        }
        return {{}, std::strerror(EEXIST)};
    }

private:
    std::ostream& out_;
    bool quiet_;
    std::vector<std::string> log_;
};

/// The run's last line, `line`, printed after the log (ending with it) is written beside the reports;
/// a line before it says when the log cannot be written.
void finishBeside(Printer& printer, const std::string& folder, const std::string& line) {
    printer.keep(line);
    const auto [path, problem] = printer.writeLog(folder);
    if (path.empty()) printer.out() << t("Registro non scritto: ", "Log not written: ") << problem << "\n";
    printer.out() << line << "\n";
}

std::string logLine(const std::string& line) { return "[" + t("registro", "log") + "] " + line; }

/// The error line of `description` printed, and status 1.
int failed(Printer& printer, const std::string& description) {
    printer.always(errorLine(description));
    printer.out().flush();
    return 1;
}

/// The writer's observer of a run: the digests of the forensic report, and the file being written for the
/// interrupt that would end the process.
class RunObserver final : public WriteObserver {
public:
    RunObserver(std::string destination, const RunControls& controls)
        : destination_(std::move(destination)), controls_(controls) {}

    void fileBegins(const CarvedFile& file) override {
        digests_.fileBegins(file);
        if (controls_.fileBegins)
            controls_.fileBegins(destination_ + "/" + (file.folder.empty() ? "" : file.folder + "/") + file.outputName);
    }
    void fileBytes(std::span<const std::uint8_t> bytes) override { digests_.fileBytes(bytes); }
    void fileWritten(const CarvedFile& written) override {
        digests_.fileWritten(written);
        if (controls_.fileEnds) controls_.fileEnds();
    }

    const Sha256Observer& digests() const { return digests_; }

private:
    Sha256Observer digests_;
    std::string destination_;
    const RunControls& controls_;
};

/// What the forensic report tells of the run besides its files.
struct RunFacts {
    Date started = std::chrono::system_clock::now();
    std::string commandLine;  ///< the arguments joined by spaces
    std::string mediaPath;    ///< the image or device read
};

/// The DFXML report of `written` beside the CSV; its problem as a line, when it cannot be written.
void writeForensicReport(Printer& printer, const RunFacts& facts, std::int64_t mediaSize,
                         const std::optional<std::string>& mediaSha256, const std::vector<CarvedFile>& written,
                         const Sha256Observer& digests, const std::string& destination) {
    const DfxmlRun run{.programVersion = TESSORA_VERSION,
                       .commandLine = facts.commandLine,
                       .libraries = {{"OpenSSL", openSSLVersion()}},
                       .started = facts.started,
                       .finished = std::chrono::system_clock::now(),
                       .mediaPath = facts.mediaPath,
                       .mediaSize = mediaSize,
                       .mediaSha256 = mediaSha256};
    try {
        writeDfxmlReport(run, written, digests.digests(), destination + "/" + dfxmlReportFileName());
    } catch (const std::exception& error) {
        printer.always(error.what());
    }
}

/// The scan, summary, listing and recovery on an opened media; returns the exit status.
int runScan(std::shared_ptr<BlockReader> reader, const CommandLine& options, const FileFilter& filter,
            Printer& printer, const RunControls& controls, const RunFacts& facts) {
    TerminalProgress* const display = controls.progress;
    // A progress callback for a phase over `totalBytes`; one that ignores its calls without a terminal.
    auto progressFor = [display](std::int64_t totalBytes) -> ProgressCallback {
        if (display == nullptr) return [](const std::string&, double) {};
        display->start(totalBytes);
        return [display](const std::string& status, double fraction) { display->show(status, fraction); };
    };
    std::ostream& out = printer.out();
    try {
        const auto destination = options.value("--out");
        if (destination) {
            if (const auto problem = destinationProblem(*destination)) return failed(printer, *problem);
        }

        const std::int64_t mediaSize = reader->size();
        const std::shared_ptr<const BlockReader> media = reader;
        RecoveryEngine engine(std::move(reader), [&printer, display](const std::string& line) {
            if (display != nullptr) display->clear();
            printer.say(logLine(line));
        });
        engine.setInflater(inflateStream);
        const CancelFlag ownFlag;
        const CancelFlag& cancel = controls.cancel != nullptr ? *controls.cancel : ownFlag;
        std::vector<CarvedFile> files = engine.scan(progressFor(mediaSize), cancel);
        if (display != nullptr) display->clear();

        // What "--types" and "--min-size" leave out is neither listed, previewed nor recovered.
        const std::size_t found = files.size();
        if (filter.active()) std::erase_if(files, [&filter](const CarvedFile& file) { return !filter.keeps(file); });
        for (const std::string& line : summaryLines(files)) printer.say(line);
        if (filter.active()) {
            const auto leftOut = static_cast<std::int64_t>(found - files.size());
            printer.say(t(counted(leftOut, "file escluso", "file esclusi", "", "") + " da --types/--min-size",
                          counted(leftOut, "", "", "file", "files") + " left out by --types/--min-size"));
        }
        for (const CarvedFile& file : files) printer.list(listingLine(file));

        if (const auto previews = options.value("--previews")) {
            std::ostringstream quietLines;
            if (!writePreviews(files, media, *previews, printer.quiet() ? quietLines : out, &cancel)) {
                // Its last line is the error.
                if (printer.quiet()) {
                    std::string text = quietLines.str();
                    if (!text.empty() && text.back() == '\n') text.pop_back();
                    out << text.substr(text.rfind('\n') + 1) << "\n";
                }
                out.flush();
                return 1;
            }
        }

        if (!destination) {
            if (printer.quiet())
                printer.always(t(std::string(plural(static_cast<std::int64_t>(files.size()), "Trovato ", "Trovati ")) +
                                     std::to_string(files.size()) + " file",
                                 "Found " + counted(static_cast<std::int64_t>(files.size()), "", "", "file", "files")));
            out.flush();
            return 0;
        }
        if (const auto maxText = options.value("--max-files")) {
            if (const auto limit = parseCount(*maxText)) {
                // A negative count keeps nothing.
                const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0));
                if (keep < files.size()) files.resize(keep);
            }
        }
        // The media's digest, when asked, before anything is written: the report then names what was read.
        std::optional<std::string> mediaSha256;
        if (options.has("--hash-media")) {
            const MediaDigest digest = hashMedia(engine.reader(), progressFor(mediaSize), cancel);
            if (display != nullptr) display->clear();
            mediaSha256 = digest.sha256;
            printer.say(logLine("SHA-256 " + t("del supporto: ", "of the media: ") + digest.sha256));
            if (digest.unreadableBytes > 0)
                printer.say(logLine(t("lo SHA-256 del supporto conta come zeri " + formatBytes(digest.unreadableBytes) +
                                          " illeggibili",
                                      "the media's SHA-256 counts " + formatBytes(digest.unreadableBytes) +
                                          " that could not be read as zeros")));
        }
        std::int64_t total = 0;
        for (const CarvedFile& file : files) total += file.size;
        std::vector<CarvedFile> written;
        RunObserver observer(*destination, controls);
        const Sha256Observer& digests = observer.digests();
        const std::string reportPath = *destination + "/" + RecoveryEngine::reportFileName();
        try {
            engine.recoverInto(files, *destination, progressFor(total), cancel, written, &observer);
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
            if (!report.empty()) writeForensicReport(printer, facts, mediaSize, mediaSha256, written, digests, *destination);
            const std::string count = std::to_string(n);
            const std::string it = count + std::string(plural(n, " file completo", " file completi")) + " in " +
                                   *destination + ", ";
            const std::string en = count + std::string(plural(n, " complete file", " complete files")) + " in " +
                                   *destination + ", ";
            const std::string listed = std::string(plural(n, "elencato", "elencati"));
            const std::string outcome =
                report.empty() ? t(" (" + it + "rapporto non scritto)", " (" + en + "report not written)")
                               : t(" (" + it + listed + " in " + report + ")", " (" + en + "listed in " + report + ")");
            finishBeside(printer, *destination, errorLine(error.what() + outcome));
            out.flush();
            return 1;
        }
        const std::string report = writeReport(written, reportPath);
        writeForensicReport(printer, facts, mediaSize, mediaSha256, written, digests, *destination);
        const auto n = static_cast<std::int64_t>(written.size());
        const std::string count = std::to_string(n);
        // A report that had to take a numbered name (an earlier run's is there) is named, so that the one
        // of this run is the one read.
        const std::string reportName = std::filesystem::path(report).filename().string();
        const std::string named = reportName == RecoveryEngine::reportFileName()
                                      ? std::string()
                                      : t("; rapporto ", "; report ") + reportName;
        finishBeside(printer, *destination,
                     t(std::string(plural(n, "Estratto ", "Estratti ")) + count + " file in " + *destination,
                       "Extracted " + count + std::string(plural(n, " file to ", " files to ")) + *destination) +
                         named);
        out.flush();
        return 0;
    } catch (const std::exception& error) {
        if (display != nullptr) display->clear();
        return failed(printer, error.what());
    }
}

}  // namespace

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
std::optional<std::string> sourceProblem(const CommandLine& options, std::optional<dev_t> device,
                                         const std::optional<std::string>& image) {
    for (const char* option : {"--out", "--save-image"}) {
        const auto path = options.value(option);
        if (path && !path->empty() && DiskAccess::writesOnto(*path, device, image))
            return t("La destinazione " + *path + " è sul supporto da recuperare: scegline una su un altro disco.",
                     "The destination " + *path + " is on the media being recovered: choose one on another disk.");
    }
    return std::nullopt;
}

namespace {

/// The device input: opens the "--device" node (of "--size" bytes when given, which must be its size),
/// copies it first into the "--save-image" file when one is given and scans the copy, then runs the scan;
/// returns the exit status.
int runDevice(const std::string& device, std::optional<std::int64_t> givenSize, const CommandLine& options,
              const FileFilter& filter, Printer& printer, const RunControls& controls, const RunFacts& facts) {
    // Nothing is written onto the card being recovered: checked before the destination is made.
    struct stat node {};
    const std::optional<dev_t> number =
        ::stat(device.c_str(), &node) == 0 && S_ISBLK(node.st_mode) ? std::optional(node.st_rdev) : std::nullopt;
    if (const auto problem = sourceProblem(options, number, std::nullopt)) return failed(printer, *problem);
    // The copy is checked before consent and before hours of copying: a new file, room for the device.
    if (const auto image = options.value("--save-image")) {
        if (const auto problem = imageProblem(*image, DiskAccess::listedSize(device))) return failed(printer, *problem);
    }
    // The destination is checked before the user is asked for consent and before a copy that can take
    // hours: a folder that cannot be written should not be found out at the end of it.
    if (const auto destination = options.value("--out")) {
        if (const auto problem = destinationProblem(*destination)) return failed(printer, *problem);
    }
    std::shared_ptr<BlockReader> reader;
    try {
        const std::string helper = options.value("--helper").value_or(DiskAccess::authorizationToolPath());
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
        if (const auto image = options.value("--save-image")) {
            const CancelFlag ownFlag;
            const CancelFlag& cancel = controls.cancel != nullptr ? *controls.cancel : ownFlag;
            const auto retriesText = options.value("--retries");
            const int retries = static_cast<int>(retriesText ? parseCount(*retriesText).value_or(1) : 1);
            std::ostream silent(nullptr);
            Imaging::copyMedia(*reader, *image, ImagingPrinter(printer.quiet() ? silent : printer.out()), cancel,
                               retries);
            if (const std::int64_t unreadable = reader->unreadableBytes(); unreadable > 0)
                printer.say("[" + t("copia", "copy") + "] " + t("zone illeggibili", "unreadable areas") + ": " +
                            formatBytes(unreadable));
            // Releasing the device reader closes the device before the copy is scanned.
            reader.reset();
            reader = BlockReader::openImage(*image);
            // What the copy could not read travels with the image in its map.
            Imaging::applyMap(*reader, Imaging::mapPath(*image));
        }
    } catch (const std::exception& error) {
        return failed(printer, error.what());
    }
    return runScan(std::move(reader), options, filter, printer, controls, facts);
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

/// The usage error: what was not understood, the usage line and where the help is; status 2.
int usageError(std::ostream& out, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) out << "tessora: " << problem << "\n";
    out << usageLine() << "\n";
    if (!problems.empty()) out << t("Vedi tessora --help.", "See tessora --help.") << "\n";
    out.flush();
    return 2;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, const RunControls& controls) {
    const CommandLine options(args);
    std::vector<std::string> problems = options.problems();
    if (problems.empty() && options.has("--help")) {
        out << helpText();
        out.flush();
        return 0;
    }
    if (problems.empty() && options.has("--version")) {
        out << versionLine() << "\n";
        out.flush();
        return 0;
    }
    // The command line takes no operands: a path without its option ("--cli card.img") was mistyped.
    for (const std::string& operand : options.operands())
        problems.push_back(t("argomento inatteso: ", "unexpected argument: ") + operand);
    const FileFilter filter = fileFilter(options, problems);
    const auto sizeText = options.value("--size");
    std::optional<std::int64_t> size;
    if (sizeText) size = parseCount(*sizeText);
    // A media of no bytes, or fewer, is no media: that size was mistyped. Without one the device is measured.
    if (sizeText && !(size && *size > 0)) problems.push_back(t("dimensione non valida per --size: ",
                                                               "not a size for --size: ") + *sizeText);
    // Retries of the failed areas: a count from 0 to 100.
    if (const auto retriesText = options.value("--retries")) {
        const auto retries = parseCount(*retriesText);
        if (!(retries && *retries >= 0 && *retries <= kMaxRetries))
            problems.push_back(t("--retries vuole un numero da 0 a 100: ", "--retries takes a count from 0 to 100: ") +
                               *retriesText);
    }
    if (!problems.empty()) return usageError(out, problems);

    if (options.has("--list-devices")) return listDevices(out, controls);
    Printer printer(out, options.has("--quiet"));
    RunFacts facts;
    for (std::size_t i = 1; i < args.size(); ++i) facts.commandLine += (i > 1 ? " " : "") + args[i];
    if (!args.empty()) facts.commandLine = "tessora " + facts.commandLine;
    const auto image = options.value("--image");
    // An empty path would name the current folder, and an empty "--out" would put the report at the root.
    const auto destination = options.value("--out");
    const bool destinationUsable = !(destination && destination->empty());
    if (image) {
        if (!image->empty() && destinationUsable) {
            if (const auto problem = sourceProblem(options, std::nullopt, *image)) return failed(printer, *problem);
            std::shared_ptr<BlockReader> reader;
            try {
                reader = BlockReader::openImage(*image);
                Imaging::applyMap(*reader, Imaging::mapPath(*image));
            } catch (const std::exception& error) {
                return failed(printer, error.what());
            }
            facts.mediaPath = *image;
            return runScan(std::move(reader), options, filter, printer, controls, facts);
        }
    } else if (const auto device = options.value("--device"); device && !device->empty() && destinationUsable) {
        facts.mediaPath = *device;
        return runDevice(*device, size, options, filter, printer, controls, facts);
    }
    return usageError(out, {});
}

int runProcess(const std::vector<std::string>& args) {
    CancelFlag cancel;
    // Writing to a closed pipe then fails with EPIPE instead of ending the process in the middle of a
    // file: the run stops like an interrupted one, with no partial file left.
    ::signal(SIGPIPE, SIG_IGN);
    InterruptWatcher interrupts(cancel);
    DescriptorOutput output(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1, [&cancel](int error) {
        if (error == EPIPE) cancel.cancel();
    });
    std::ostream out(&output);
    std::optional<TerminalProgress> display;
    if (::isatty(STDERR_FILENO) == 1 && !CommandLine(args).has("--quiet")) display.emplace(STDERR_FILENO);

    RunControls controls{&cancel, display ? &*display : nullptr, {}, {}, {}, {}};
    // A second interrupt ends the process at once: the file being written goes first.
    controls.fileBegins = [&interrupts](const std::string& path) {
        interrupts.fileBegins(path);
    };
    controls.fileEnds = [&interrupts] { interrupts.fileEnds(); };
    const int status = run(args, out, controls);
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
