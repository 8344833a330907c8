/*
 * Builds FAT images by running mkfs.fat and mtools through runShell, and reads facts back from the
 * text they print. mtools works on the image file directly, so nothing is mounted and no cleanup
 * beyond the temporary folder is needed. format has to come first, since the other card methods
 * need the image it creates. makeToolCard joins the steps: it formats a card, makes the folders,
 * then runs each file's tool and copies the result over, stopping at the first failure with the
 * reason in `missing`.
 */
#include "support/fat_card.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

namespace tessora::testing {

std::optional<std::string> runShell(const std::string& command) {
    // Assignments in front of a command go into its environment, so a caller can add its own, such
    // as MTOOLSRC, before the tool's name.
    const std::string full = "PATH=\"$PATH:/sbin:/usr/sbin\" LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + command;
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose returns the wait status, so a nonzero exit code gives none and drops the output read
    // so far.
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
}

std::optional<MkfsLayout> parseMkfsLayout(const std::string& text) {
    MkfsLayout layout;
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(logical sector size is (\d+))"))) return std::nullopt;
    layout.sectorBytes = std::stoi(m[1]);
    // "has 2 16-bit FATs and 4 sectors per cluster" gives fatCount 2, fatBits 16 and
    // sectorsPerCluster 4.
    if (!std::regex_search(text, m, std::regex(R"(has (\d) (\d+)-bit FATs and (\d+) sectors? per cluster)")))
        return std::nullopt;
    layout.fatCount = std::stoi(m[1]);
    layout.fatBits = std::stoi(m[2]);
    layout.sectorsPerCluster = std::stoi(m[3]);
    if (!std::regex_search(text, m, std::regex(R"(FAT size is (\d+) sectors?, and provides (\d+) clusters)")))
        return std::nullopt;
    layout.fatSectors = std::stoll(m[1]);
    layout.clusters = std::stoll(m[2]);
    if (!std::regex_search(text, m, std::regex(R"(There (?:is|are) (\d+) reserved sectors?)"))) return std::nullopt;
    layout.reserved = std::stoll(m[1]);
    // This line is optional: FAT32 keeps its root directory in ordinary clusters, so rootSectors
    // stays 0 and dataStart() adds nothing for it.
    if (std::regex_search(text, m, std::regex(R"(Root directory contains \d+ slots and uses (\d+) sectors?)")))
        layout.rootSectors = std::stoll(m[1]);
    return layout;
}

FATCard::FATCard() {
    // The code page is set here, after the system's configuration; the user's own is not read.
    std::ofstream(config_) << "default_codepage=850\n";
}

std::optional<std::string> FATCard::mtools(const std::string& tool, const std::string& arguments) const {
    // -i names the image that mtools then reaches as the drive "::", which is why paths on the
    // card are passed with "::/" in front.
    return runShell("HOME=/nonexistent MTOOLSRC=" + shellQuoted(config_.string()) + " " + tool + " -i " +
                    shellQuoted(image_.string()) + " " + arguments);
}

bool FATCard::toolsInstalled() {
    return runShell("command -v mkfs.fat && command -v mmd && command -v mcopy && command -v mdel").has_value();
}

std::optional<std::string> FATCard::format(const std::string& mkfsOptions, int kibibytes) {
    // mkfs.fat -C creates the image itself and refuses a file that already exists.
    std::filesystem::remove(image_);
    return runShell("mkfs.fat -v " + mkfsOptions + " -C " + shellQuoted(image_.string()) + " " +
                    std::to_string(kibibytes));
}

bool FATCard::makeFolder(const std::string& path) { return mtools("mmd", shellQuoted("::/" + path)).has_value(); }

bool FATCard::copy(const std::vector<std::uint8_t>& content, const std::string& path) {
    const std::string host = (dir_ / ("file" + std::to_string(copies_++))).string();
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // The host file is dated before the copy because mcopy -m carries its modification time over;
    // without -m the card would show the time of the copy.
    if (!runShell("touch -d '2021-07-15 10:20:30' " + shellQuoted(host))) return false;
    return mtools("mcopy", "-m " + shellQuoted(host) + " " + shellQuoted("::/" + path)).has_value();
}

bool FATCard::remove(const std::string& path) { return mtools("mdel", shellQuoted("::/" + path)).has_value(); }

std::optional<std::int64_t> FATCard::freeBytes() const {
    const auto listing = mtools("mdir", "::/");
    if (!listing) return std::nullopt;
    const auto line = listing->find(" bytes free");
    if (line == std::string::npos) return std::nullopt;
    // The number may be split into groups, so digits are gathered from the start of the line and
    // everything else is skipped: "1 213 952 bytes free" gives 1213952.
    const auto start = listing->rfind('\n', line);
    std::string digits;
    for (std::size_t i = start == std::string::npos ? 0 : start; i < line; ++i)
        if (std::isdigit(static_cast<unsigned char>((*listing)[i]))) digits += (*listing)[i];
    if (digits.empty()) return std::nullopt;
    return std::stoll(digits);
}

bool FATCard::fill(const std::string& path, std::int64_t leave) {
    const auto free = freeBytes();
    // With less free than `leave`, the difference below would be negative and turn into a huge
    // size. With 10240 free and 4096 to leave, 6144 zeros are written.
    if (!free || *free < leave) return false;
    return copy(std::vector<std::uint8_t>(static_cast<std::size_t>(*free - leave), 0), path);
}

std::optional<std::string> FATCard::clustersOf(const std::string& path) const {
    return mtools("mshowfat", shellQuoted("::/" + path));
}

void FATCard::zero(std::int64_t offset, std::int64_t count) {
    // Opening for both reading and writing keeps the existing content; `out` alone would empty the
    // image.
    std::fstream file(image_, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    const std::vector<char> zeros(static_cast<std::size_t>(count), 0);
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

ToolCard makeToolCard(const std::vector<ToolFile>& files) {
    ToolCard made;
    auto card = std::make_unique<FATCard>();
    // Two 512-byte sectors make a 1 KiB cluster, so 8192 KiB gives somewhat fewer than 8192
    // clusters, well above the 4085 that FAT16 needs.
    if (!card->format("-F 16 -s 2", 8192)) {
        made.missing = "the card could not be formatted";
        return made;
    }
    std::set<std::string> folders;
    for (const ToolFile& file : files) {
        // Every folder above the file, outermost first.
        std::filesystem::path folder;
        for (const auto& part : std::filesystem::path(file.path).parent_path()) {
            folder /= part;
            // insert reports true only for a folder not met before, so files sharing a folder make
            // it once. "DCIM/100CANON/a.jpg" asks for "DCIM", then "DCIM/100CANON".
            if (folders.insert(folder.generic_string()).second && !card->makeFolder(folder.generic_string())) {
                made.missing = "could not make the folder " + folder.generic_string();
                return made;
            }
        }
    }
    TempDir work("tessora-tool-files");
    for (const ToolFile& file : files) {
        const auto output = work / std::filesystem::path(file.path).filename();
        std::vector<std::uint8_t> bytes;
        // A failed command leaves `bytes` empty, so it is caught by the same check as a tool that
        // wrote nothing.
        if (runShell(file.command + " " + shellQuoted(output.string()))) bytes = readFile(output);
        if (bytes.empty()) {
            made.missing = "could not make " + file.path;
            return made;
        }
        if (!card->copy(bytes, file.path)) {
            made.missing = "could not copy " + file.path;
            return made;
        }
        made.bytes.push_back(std::move(bytes));
    }
    // The card is handed over only after the last copy, so `card` stays null on every earlier
    // return, even if `bytes` already holds some files.
    made.card = std::move(card);
    return made;
}

}  // namespace tessora::testing
