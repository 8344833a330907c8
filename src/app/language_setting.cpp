/*
 * Reads and writes the language choice in a text file of "key = value" lines. Loading falls back
 * to the system value for whatever it does not recognise. Storing reads the current text, passes
 * it through a pure editing function and swaps the result in with a rename, so the text rules and
 * the file handling can be changed apart.
 */
#include "app/language_setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "core/l10n.h"
#include "core/text.h"

namespace tessora::LanguageSetting {
namespace {

std::optional<std::string> readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Same reading of a line as the localisation's: "key = value", blanks and a carriage return ignored.
bool isLanguageLine(std::string_view line) {
    // Only the part before the first "=" is compared: "language = it" matches, "# language=it"
    // does not.
    auto eq = line.find('=');
    return eq != std::string_view::npos && trimmed(line.substr(0, eq), " \t\r") == "language";
}

// write may accept fewer bytes than asked, so the loop drops what went out and carries on with the
// rest.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool isKnownValue(std::string_view value) { return value == kSystem || value == kItalian || value == kEnglish; }

std::string load(const std::filesystem::path& file) {
    auto text = readText(file);
    if (!text) return std::string(kSystem);
    auto value = L10n::languageSettingFromText(*text);
    if (!value || !isKnownValue(*value)) return std::string(kSystem);
    return *value;
}

// With the value "system", "a=1\nlanguage=it\nlanguage=en" becomes "a=1\nlanguage=system\n".
std::string withLanguage(std::string_view settingsText, std::string_view value) {
    const std::string languageLine = "language=" + std::string(value);
    std::string out;
    bool written = false;
    std::string_view rest = settingsText;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        bool hasNewline = end != std::string_view::npos;
        rest = hasNewline ? rest.substr(end + 1) : std::string_view();
        if (isLanguageLine(line)) {
            // Skips the newline below as well, so a dropped line leaves no blank one behind.
            if (written) continue;
            out += languageLine;
            written = true;
        } else {
            out += line;
        }
        if (hasNewline) out += '\n';
    }
    if (!written) {
        // Without this the new line would be glued to a last line that has no newline.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += languageLine + "\n";
    }
    return out;
}

bool store(const std::filesystem::path& file, std::string_view value) {
    if (!isKnownValue(value)) return false;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return false;

    // A settings file that is a link (kept in a dotfiles folder, say) is replaced where it points.
    std::filesystem::path target = file;
    if (std::filesystem::is_symlink(file, ec)) {
        target = std::filesystem::weakly_canonical(file, ec);
        if (ec) return false;
    }

    std::string text = withLanguage(readText(target).value_or(std::string()), value);
    std::string tempPath = target.string() + ".XXXXXX";
    int fd = ::mkstemp(tempPath.data());
    if (fd < 0) return false;
    // mkstemp makes the file private to the user; an existing settings file keeps its own permissions.
    struct stat old {};
    // The text is forced to disk before the rename gives it the settings file's name. With no
    // earlier file, stat fails and the permissions step is skipped.
    bool ok = (::stat(target.c_str(), &old) != 0 || ::fchmod(fd, old.st_mode & 07777) == 0) && writeAll(fd, text) &&
              ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even after a failure.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tempPath.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(tempPath.c_str());
    return ok;
}

}  // namespace tessora::LanguageSetting
