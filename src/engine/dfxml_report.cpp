/*
 * Builds the DFXML report of a run as one string and hands it to writeReportText for saving.
 * dfxmlText opens the root element and then lets appendCreator, appendSource and appendFileObject
 * add to the same string, so the order of those calls is the order of the elements. Names, paths
 * and other free text go through xmlEscaped, which splits them into characters with utf8Sequence,
 * and dates go through isoDate. The helpers share no state but constants and keep no stack of open
 * tags: each openTag needs a closeTag with the same depth and name.
 */
#include "engine/dfxml_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "engine/report.h"

namespace tessora {
namespace {

// The namespaces of Digital Forensics XML and of Dublin Core, which its <metadata> uses.
constexpr std::string_view kDFXMLNamespace = "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
constexpr std::string_view kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view kDFXMLVersion = "1.2.0";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

/// The length of the well-formed UTF-8 sequence at the start of `text` and its code point; none when
/// the bytes there are not one (stray continuation bytes, overlong forms, surrogates, beyond U+10FFFF,
/// a sequence cut short).
std::optional<std::pair<std::size_t, char32_t>> utf8Sequence(std::string_view text) {
    // Reads the first byte unchecked, so `text` must not be empty; the loop in xmlEscaped ensures
    // that. The cast keeps bytes from 0x80 up from turning negative where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return std::pair<std::size_t, char32_t>{1, lead};
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte (RFC 3629, section 4)
    unsigned char high = 0xBF;
    char32_t point = 0;
    // C0 and C1 are left out because they could only start overlong forms of characters below
    // U+0080.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        // Below 0x90 the four bytes would encode a character under U+10000, which fits in three.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return std::nullopt;
    }
    // Must come before the loop, which reads up to `length` bytes of `text`.
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        // Each continuation byte adds six bits: for E2 82 AC the point goes from 0x2 to 0x82 and
        // then to 0x20AC, the euro sign.
        point = (point << 6) | (next & 0x3F);
    }
    return std::pair<std::size_t, char32_t>{length, point};
}

/// The characters XML 1.0 allows in a document (its production 2, Char); surrogates never get here.
bool xmlCharacter(char32_t c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    return c != 0xFFFE && c != 0xFFFF;
}

/// Appends "<name>text</name>" on a line of its own, `depth` levels in; text escaped.
void element(std::string& out, int depth, std::string_view name, std::string_view text) {
    // Two spaces a level. Only `text` is escaped; `name` goes out as given, so it must already be
    // a valid element name.
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += '<';
    out += name;
    out += '>';
    out += xmlEscaped(text);
    out += "</";
    out += name;
    out += ">\n";
}

void openTag(std::string& out, int depth, std::string_view tag) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += '<';
    out += tag;
    out += ">\n";
}

void closeTag(std::string& out, int depth, std::string_view name) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += "</";
    out += name;
    out += ">\n";
}

std::string tessora(std::string_view name) { return "tessora:" + std::string(name); }

/// The compiler that built the program, for <build_environment>.
std::string compilerText() {
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it has to be tested before GCC.
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "gcc " __VERSION__;
#else
    return {};
#endif
}

void appendCreator(std::string& out, const DfxmlRun& run) {
    openTag(out, 1, "creator");
    element(out, 2, "program", "Tessora");
    element(out, 2, "version", run.programVersion);
    // An empty text means an unknown compiler, and the whole <build_environment> is then left out.
    if (const std::string compiler = compilerText(); !compiler.empty()) {
        openTag(out, 2, "build_environment");
        element(out, 3, "compiler", compiler);
        closeTag(out, 2, "build_environment");
    }
    openTag(out, 2, "execution_environment");
    struct utsname system {};
    // If uname fails, the five system elements are left out and the rest of the environment is
    // still reported.
    if (::uname(&system) == 0) {
        element(out, 3, "os_sysname", system.sysname);
        element(out, 3, "os_release", system.release);
        element(out, 3, "os_version", system.version);
        element(out, 3, "host", system.nodename);
        element(out, 3, "arch", system.machine);
    }
    if (!run.commandLine.empty()) element(out, 3, "command_line", run.commandLine);
    element(out, 3, "uid", std::to_string(::getuid()));
    element(out, 3, "start_time", isoDate(run.started));
    // DFXML records when a run started only; when it ended is Tessora's own element.
    element(out, 3, tessora("end_time"), isoDate(run.finished));
    closeTag(out, 2, "execution_environment");
    for (const DfxmlLibrary& library : run.libraries) {
        // Written by hand, since element() gives no attributes; the four spaces match depth 2.
        // xmlEscaped also escapes double quotes, so a quote in a name cannot end the attribute
        // early.
        out += "    <library name=\"" + xmlEscaped(library.name) + "\" version=\"" + xmlEscaped(library.version) +
               "\"/>\n";
    }
    closeTag(out, 1, "creator");
}

void appendSource(std::string& out, const DfxmlRun& run) {
    openTag(out, 1, "source");
    element(out, 2, "image_filename", run.mediaPath);
    element(out, 2, "image_size", std::to_string(run.mediaSize));
    if (run.mediaSha256) out += "    <hashdigest type=\"sha256\">" + xmlEscaped(*run.mediaSha256) + "</hashdigest>\n";
    closeTag(out, 1, "source");
}

/// The machine-readable word for where a file's name comes from.
std::string_view nameSourceWord(CarvedFile::NameSource source) {
    switch (source) {
        case CarvedFile::NameSource::directory: return "original";
        case CarvedFile::NameSource::inferred: return "inferred";
        case CarvedFile::NameSource::generated: break;
    }
    // Reached for `generated` and for a value outside the enumeration.
    return "generated";
}

/// One <fileobject>, its children in the order the DFXML schema's sequence gives them; Tessora's own
/// elements stand where DFXML places elements of other namespaces, before the byte runs.
void appendFileObject(std::string& out, const CarvedFile& file, const std::string* sha256) {
    const std::vector<Extent> pieces = file.pieces();
    // The size reported is the sum of the pieces, not the file's own size field, so it agrees with
    // the byte runs below. Pieces of zero or negative length count for nothing here and get no
    // run.
    std::int64_t written = 0;
    for (const Extent& piece : pieces) written += piece.length > 0 ? piece.length : 0;

    openTag(out, 1, "fileobject");
    element(out, 2, "filename", file.folder.empty() ? file.outputName : file.folder + "/" + file.outputName);
    element(out, 2, "name_type", "r");
    element(out, 2, "filesize", std::to_string(written));
    // A FAT or exFAT directory entry is name and metadata at once: deleted, both are unallocated.
    if (file.deleted) element(out, 2, *file.deleted ? "unalloc" : "alloc", "1");
    if (file.modified) element(out, 2, "mtime", isoDate(*file.modified));
    element(out, 2, tessora("name_source"), nameSourceWord(file.nameSource));
    if (file.originalName) element(out, 2, tessora("original_name"), *file.originalName);
    // The folder is part of <filename> in any case; it is called original only when the file's
    // name was not generated.
    if (!file.folder.empty() && file.nameSource != CarvedFile::NameSource::generated)
        element(out, 2, tessora("original_folder"), file.folder);
    if (!file.typeLabel.empty()) element(out, 2, tessora("type"), file.typeLabel);
    if (!file.detail.empty()) element(out, 2, tessora("detail"), file.detail);
    openTag(out, 2, "byte_runs");
    // Position within the file, advanced by each run written. Pieces of 4096 and 1000 bytes get
    // file offsets 0 and 4096, and the file size above is 5096.
    std::int64_t fileOffset = 0;
    for (const Extent& piece : pieces) {
        if (piece.length <= 0) continue;
        out += "      <byte_run file_offset=\"" + std::to_string(fileOffset) + "\" img_offset=\"" +
               std::to_string(piece.offset) + "\" len=\"" + std::to_string(piece.length) + "\"/>\n";
        fileOffset += piece.length;
    }
    closeTag(out, 2, "byte_runs");
    // A null pointer (no entry at this file's index) and an empty string both mean that there is
    // no digest.
    if (sha256 != nullptr && !sha256->empty())
        out += "    <hashdigest type=\"sha256\">" + xmlEscaped(*sha256) + "</hashdigest>\n";
    closeTag(out, 1, "fileobject");
}

}  // namespace

std::string dfxmlReportFileName() { return "report.xml"; }

std::string xmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto sequence = utf8Sequence(text);
        if (!sequence) {
            // Only one byte is dropped, so that reading can resume at the next valid character: E2
            // 82 41 gives two replacement characters and then "A".
            out += kReplacementCharacter;
            text.remove_prefix(1);
            continue;
        }
        const auto [length, point] = *sequence;
        switch (point) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // A parser turns a raw carriage return into a line feed; the reference keeps it.
            case '\r': out += "&#13;"; break;
            default:
                if (xmlCharacter(point)) {
                    out.append(text.substr(0, length));
                } else {
                    // The sequence is well formed but its character is forbidden, so all its bytes
                    // together become one replacement.
                    out += kReplacementCharacter;
                }
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string isoDate(Date date) {
    // Rounds down, also before 1970, so the remainder is never negative: a quarter of a second
    // before the epoch becomes second -1 plus 750 ms. The milliseconds thus stay within 0 to 999
    // and fit three digits.
    const auto whole = std::chrono::floor<std::chrono::seconds>(date);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string iso = text;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date - whole).count();
    if (millis != 0) {
        std::snprintf(text, sizeof text, ".%03d", static_cast<int>(millis));
        iso += text;
    }
    // Seconds east of UTC in force at that date, so summer and winter dates of one zone can
    // differ.
    const long offset = local.tm_gmtoff;
    // The sign is printed separately, hence the absolute value: -12600 seconds are 210 minutes,
    // written "-03:30".
    const long minutes = std::labs(offset) / 60;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return iso + text;
}

std::string dfxmlText(const DfxmlRun& run, const std::vector<CarvedFile>& written,
                      const std::vector<std::string>& sha256) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<dfxml xmlns=\"" + std::string(kDFXMLNamespace) + "\" xmlns:dc=\"" + std::string(kDublinCoreNamespace) +
           "\" xmlns:tessora=\"" + std::string(kTessoraXMLNamespace) + "\" version=\"" + std::string(kDFXMLVersion) +
           "\">\n";
    openTag(out, 1, "metadata");
    element(out, 2, "dc:type", "Carve Report");
    closeTag(out, 1, "metadata");
    appendCreator(out, run);
    appendSource(out, run);
    // `sha256` runs parallel to `written` but may be shorter or empty; files past its end are
    // reported without a digest.
    for (std::size_t i = 0; i < written.size(); ++i)
        appendFileObject(out, written[i], i < sha256.size() ? &sha256[i] : nullptr);
    out += "</dfxml>\n";
    return out;
}

std::string writeDfxmlReport(const DfxmlRun& run, const std::vector<CarvedFile>& written,
                             const std::vector<std::string>& sha256, const std::string& path) {
    // The whole document is built in memory before anything is written. The path returned can
    // differ from `path` when that name is taken, so callers should use the result.
    return writeReportText(dfxmlText(run, written, sha256), path);
}

}  // namespace tessora
