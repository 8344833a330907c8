/*
 * Builds a semicolon-separated table of the found files and puts it on disk. reportText() makes
 * the whole text in memory first, and writeReport() replaces the target only after every byte is
 * written and the descriptor has closed without error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/format.h"
#include "core/l10n.h"
#include "core/recovery_engine.h"

namespace tessora {
namespace {

std::string withoutSemicolons(std::string text) {
    // A semicolon inside a field would shift the columns after it.
    std::replace(text.begin(), text.end(), ';', ',');
    return text;
}

}  // namespace

std::string reportText(const std::vector<CarvedFile>& files) {
    std::string text = t("cartella;nome;tipo;dimensione_byte;posizione_byte;frammenti;origine_nome;data_originale;dettagli",
                         "folder;name;type;size_bytes;offset_bytes;fragments;name_source;original_date;details");
    text += '\n';
    for (const CarvedFile& file : files) {
        const std::size_t fragments = file.extents ? file.extents->size() : 1;
        text += withoutSemicolons(file.folder) + ';' + file.outputName + ';' + file.typeLabel + ';' +
                std::to_string(file.size) + ';' + std::to_string(file.offset) + ';' + std::to_string(fragments) +
                ';' + file.nameSourceLabel() + ';' + (file.modified ? formatDate(*file.modified) : "") + ';' +
                withoutSemicolons(file.detail) + '\n';
    }
    return text;
}

void writeReport(const std::vector<CarvedFile>& files, const std::string& path) {
    const std::string text = reportText(files);
    // Written beside the destination under a temporary name, then renamed over it in one step.
    std::vector<char> temp(path.begin(), path.end());
    const std::string suffix = ".XXXXXX";
    // mkstemp replaces the six X characters in place, so it needs a writable, NUL-terminated
    // buffer.
    temp.insert(temp.end(), suffix.begin(), suffix.end());
    temp.push_back('\0');
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    // mkstemp creates the file readable by its owner only; this opens it to other readers.
    bool ok = ::fchmod(fd, 0644) == 0;
    const char* data = text.data();
    std::size_t left = text.size();
    while (ok && left > 0) {
        const ssize_t wrote = ::write(fd, data, left);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
    // close() stands first so that it runs even after a failed write, and its own error counts
    // too.
    ok = ::close(fd) == 0 && ok;
    // On failure the temporary file goes and an earlier report at the path stays as it was.
    if (!ok || ::rename(temp.data(), path.c_str()) != 0) ::unlink(temp.data());
}

}  // namespace tessora
