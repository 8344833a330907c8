#include "engine/report.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "engine/safe_paths.h"

namespace tessora {
namespace {

constexpr int kMaxNumberedVariant = 999;

std::string withoutSemicolons(std::string text) {
    std::replace(text.begin(), text.end(), ';', ',');
    return text;
}

/// A field as a spreadsheet reads it back whole: quoted, with its quotes doubled, when it holds the
/// separator, a quote or a line break.
std::string field(const std::string& text) {
    if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

/// Moves `from` to `to` unless `to` exists. False with errno set otherwise: EEXIST when `to` exists,
/// ENOTSUP when the file system can neither rename exclusively nor link (exFAT through FUSE).
bool moveWithoutReplacing(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // File systems without an exclusive rename: a new link fails the same way on an existing name.
    if (::link(from, to) == 0) {
        ::unlink(from);
        return true;
    }
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) errno = ENOTSUP;
    return false;
}

/// Writes all of `text` to `fd`; 0 or the error.
int writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t wrote = ::write(fd, data, left);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
    return 0;
}

/// Creates `path` new and writes `text` into it; 0 or the error (EEXIST when it exists). A file that
/// could not be written whole is removed.
int createWithText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = writeAll(fd, text);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(path.c_str());
    return error;
}

}  // namespace

std::string reportFileName() { return t("rapporto-recupero.csv", "recovery-report.csv"); }

std::string reportText(const std::vector<CarvedFile>& files) {
    std::string text =
        t("cartella;nome;tipo;dimensione_byte;posizione_byte;frammenti;origine_nome;data_originale;dettagli",
          "folder;name;type;size_bytes;offset_bytes;fragments;name_source;original_date;details");
    text += '\n';
    for (const CarvedFile& file : files) {
        const std::size_t fragments = file.extents ? file.extents->size() : 1;
        text += field(withoutSemicolons(file.folder)) + ';' + field(file.outputName) + ';' + field(file.typeLabel) +
                ';' + std::to_string(file.size) + ';' + std::to_string(file.offset) + ';' + std::to_string(fragments) +
                ';' + field(file.nameSourceLabel()) + ';' + field(file.modified ? formatDate(*file.modified) : "") +
                ';' + field(withoutSemicolons(file.detail)) + '\n';
    }
    return text;
}

std::string writeReport(const std::vector<CarvedFile>& files, const std::string& path) {
    return writeReportText(reportText(files), path);
}

std::string writeReportText(const std::string& text, const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto failure = [&](int error) {
        const std::string reason = std::strerror(error);
        return RecoveryError::failed(t("Impossibile scrivere il rapporto " + path + ": " + reason,
                                       "Cannot write the report " + path + ": " + reason));
    };

    // Written beside the destination under a temporary name, then moved to a free name in one step.
    std::vector<char> temp(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    temp.insert(temp.end(), suffix.begin(), suffix.end());
    temp.push_back('\0');
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw failure(errno);
    int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
    if (error == 0) error = writeAll(fd, text);
    std::string used;
    // Where the file system can neither rename nor link without replacing, the report is created under
    // its free name directly, exclusively.
    bool direct = false;
    for (int k = 1; error == 0 && used.empty(); ++k) {
        const std::string candidate = k == 1 ? path
                                             : folder + numberedName(name, k, std::numeric_limits<std::size_t>::max());
        if (!direct && moveWithoutReplacing(temp.data(), candidate.c_str())) {
            used = candidate;
            continue;
        }
        if (!direct && errno == ENOTSUP) {
            direct = true;
            k = 0;  // the first name again
            continue;
        }
        const int failed = direct ? createWithText(candidate, text) : errno;
        if (direct && failed == 0) {
            used = candidate;
        } else if (failed != EEXIST || k == kMaxNumberedVariant) {
            error = failed;
        }
    }
    // The report is the last thing a run writes: flush everything on its file system with it.
    if (error == 0 && ::syncfs(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (used.empty() || direct) ::unlink(temp.data());
    if (error != 0) throw failure(error);
    return used;
}

}  // namespace tessora
