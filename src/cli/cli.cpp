#include "cli/cli.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/recovery_engine.h"

namespace tessora::cli {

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
        lines.push_back(label + ": " + std::to_string(group.count) + " " + t("file", group.count == 1 ? "file" : "files") +
                        ", " + formatBytes(group.bytes));
    return lines;
}

std::string listingLine(const CarvedFile& file) {
    const std::string path = file.folder.empty() ? file.outputName : file.folder + "/" + file.outputName;
    return path + "\t" + std::to_string(file.size) + "\t@" + std::to_string(file.offset) + "\t" +
           file.nameSourceLabel() + "\t" + (file.modified ? formatDate(*file.modified) : "-") + "\t" + file.detail;
}

int runScan(std::shared_ptr<BlockReader> reader, const std::vector<std::string>& args, std::ostream& out) {
    try {
        RecoveryEngine engine(std::move(reader),
                              [&out](const std::string& line) { out << "[" << t("registro", "log") << "] " << line << "\n"; });
        const CancelFlag cancel;
        std::vector<CarvedFile> files = engine.scan([](const std::string&, double) {}, cancel);

        for (const std::string& line : summaryLines(files)) out << line << "\n";
        for (const CarvedFile& file : files) out << listingLine(file) << "\n";

        // Preview images for "--previews" are written here, between the listing and the recovery.

        if (const auto destination = optionValue(args, "--out")) {
            if (const auto maxText = optionValue(args, "--max-files")) {
                if (const auto limit = parseCount(*maxText)) {
                    // A negative count keeps nothing.
                    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0));
                    if (keep < files.size()) files.resize(keep);
                }
            }
            std::vector<CarvedFile> written;
            const std::string reportPath = *destination + "/" + RecoveryEngine::reportFileName();
            try {
                engine.recoverInto(files, *destination, [](const std::string&, double) {}, cancel, written);
            } catch (const std::exception& error) {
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
                    report.empty() ? t(" (" + it + "rapporto non scritto)", " (" + en + "report not written)")
                                   : t(" (" + it + listed + " in " + report + ")",
                                       " (" + en + "listed in " + report + ")");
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
        out << errorLine(error.what()) << "\n";
        out.flush();
        return 1;
    }
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    if (const auto image = optionValue(args, "--image")) {
        std::shared_ptr<BlockReader> reader;
        try {
            reader = BlockReader::openImage(*image);
        } catch (const std::exception& error) {
            out << errorLine(error.what()) << "\n";
            return 1;
        }
        return runScan(std::move(reader), args, out);
    }
    // Raw devices ("--device" with "--size") are read through the authorisation helper, not built yet.
    out << usageLine() << "\n";
    return 2;
}

}  // namespace tessora::cli
