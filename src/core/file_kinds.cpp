/*
 * Maps a lower-case file extension to its category and to two label pairs, one for a file
 * recognised by its content and a coarser one for a file known only by its name. A constant table
 * holds the rows, and lookups read it without changing it. Building a carved file's record runs
 * one way: fileOfKind fills in position and size, setFileKind finds the row through findFileKind,
 * and the label is then picked for the run's language. An empty label pair means that the row does
 * not serve that use, so "rar" can be named but not carved, while "webp" has a carver's label and
 * no name label.
 */
#include "core/file_kinds.h"

#include <array>
#include <cassert>
#include <utility>

#include "core/l10n.h"

namespace tessora {
namespace {

using Category = CarvedFile::Category;

// ext, category, carver's label (Italian, English), label by name alone (Italian, English).
constexpr std::array kFileKinds = {
    FileKind{"jpg", Category::photo, "Foto JPEG", "JPEG photo", "Foto JPEG", "JPEG photo"},
    FileKind{"jpeg", Category::photo, "", "", "Foto JPEG", "JPEG photo"},
    FileKind{"png", Category::photo, "Immagine PNG", "PNG image", "Immagine PNG", "PNG image"},
    FileKind{"gif", Category::photo, "Immagine GIF", "GIF image", "Immagine GIF", "GIF image"},
    FileKind{"bmp", Category::photo, "Immagine BMP", "BMP image", "Immagine BMP", "BMP image"},
    FileKind{"webp", Category::photo, "Immagine WebP", "WebP image", "", ""},
    FileKind{"heic", Category::photo, "Foto HEIC", "HEIC photo", "Foto HEIC", "HEIC photo"},
    FileKind{"avif", Category::photo, "Immagine AVIF", "AVIF image", "", ""},
    FileKind{"tif", Category::photo, "Immagine TIFF", "TIFF image", "Immagine TIFF", "TIFF image"},
    FileKind{"tiff", Category::photo, "", "", "Immagine TIFF", "TIFF image"},
    FileKind{"cr2", Category::photo, "Foto RAW Canon", "Canon RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"cr3", Category::photo, "Foto RAW Canon", "Canon RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"nef", Category::photo, "Foto RAW Nikon", "Nikon RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"arw", Category::photo, "Foto RAW Sony", "Sony RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"dng", Category::photo, "Foto RAW DNG", "DNG RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"pef", Category::photo, "Foto RAW Pentax", "Pentax RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"srw", Category::photo, "Foto RAW Samsung", "Samsung RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"orf", Category::photo, "Foto RAW Olympus", "Olympus RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"rw2", Category::photo, "Foto RAW Panasonic", "Panasonic RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"raf", Category::photo, "Foto RAW Fujifilm", "Fujifilm RAW photo", "Foto RAW", "RAW photo"},
    FileKind{"crw", Category::photo, "Foto RAW Canon", "Canon RAW photo", "Foto RAW", "RAW photo"},

    FileKind{"avi", Category::video, "Video AVI", "Video AVI", "Video AVI", "Video AVI"},
    FileKind{"mp4", Category::video, "Video MP4", "Video MP4", "Video MP4", "Video MP4"},
    FileKind{"mov", Category::video, "Video MOV", "Video MOV", "Video MOV", "Video MOV"},
    FileKind{"m4v", Category::video, "Video M4V", "Video M4V", "Video M4V", "Video M4V"},
    FileKind{"3gp", Category::video, "Video 3GP", "Video 3GP", "Video 3GP", "Video 3GP"},
    FileKind{"mkv", Category::video, "Video MKV", "Video MKV", "Video MKV", "Video MKV"},
    FileKind{"webm", Category::video, "Video WebM", "Video WebM", "Video WEBM", "Video WEBM"},
    FileKind{"mts", Category::video, "Video MTS", "Video MTS", "Video MTS", "Video MTS"},
    FileKind{"m2ts", Category::video, "", "", "Video M2TS", "Video M2TS"},
    FileKind{"ts", Category::video, "Video TS", "Video TS", "Video TS", "Video TS"},
    FileKind{"mpg", Category::video, "Video MPEG", "Video MPEG", "Video MPEG", "Video MPEG"},
    FileKind{"mpeg", Category::video, "", "", "Video MPEG", "Video MPEG"},
    FileKind{"vob", Category::video, "Video VOB", "Video VOB", "Video VOB", "Video VOB"},
    FileKind{"mod", Category::video, "", "", "Video MOD", "Video MOD"},
    FileKind{"wmv", Category::video, "", "", "Video WMV", "Video WMV"},
    FileKind{"ogv", Category::video, "Video OGV", "Video OGV", "Video OGV", "Video OGV"},

    FileKind{"wav", Category::audio, "Audio WAV", "Audio WAV", "Audio WAV", "Audio WAV"},
    FileKind{"m4a", Category::audio, "Audio M4A", "Audio M4A", "Audio M4A", "Audio M4A"},
    FileKind{"mp3", Category::audio, "Audio MP3", "Audio MP3", "Audio MP3", "Audio MP3"},
    FileKind{"flac", Category::audio, "Audio FLAC", "Audio FLAC", "Audio FLAC", "Audio FLAC"},
    FileKind{"ogg", Category::audio, "Audio OGG", "Audio OGG", "Audio OGG", "Audio OGG"},
    FileKind{"opus", Category::audio, "Audio Opus", "Audio Opus", "Audio Opus", "Audio Opus"},
    FileKind{"wma", Category::audio, "", "", "Audio WMA", "Audio WMA"},
    // Matroska and WebM holding sound alone.
    FileKind{"mka", Category::audio, "Audio MKA", "Audio MKA", "Audio MKA", "Audio MKA"},
    FileKind{"weba", Category::audio, "Audio WebM", "Audio WebM", "Audio WebM", "Audio WebM"},
    FileKind{"aac", Category::audio, "Audio AAC", "Audio AAC", "Audio AAC", "Audio AAC"},
    FileKind{"amr", Category::audio, "Audio AMR", "Audio AMR", "Audio AMR", "Audio AMR"},

    FileKind{"pdf", Category::document, "Documento PDF", "PDF document", "Documento PDF", "PDF document"},
    FileKind{"zip", Category::document, "Archivio ZIP", "ZIP archive", "Archivio ZIP", "ZIP archive"},
    FileKind{"rar", Category::document, "", "", "Archivio RAR", "RAR archive"},
    FileKind{"7z", Category::document, "", "", "Archivio 7Z", "7Z archive"},
    FileKind{"docx", Category::document, "Documento Word", "Word document", "Documento Word", "Word document"},
    FileKind{"xlsx", Category::document, "Foglio Excel", "Excel spreadsheet", "Foglio di calcolo", "Spreadsheet"},
    FileKind{"pptx", Category::document, "Presentazione PowerPoint", "PowerPoint presentation", "Presentazione",
             "Presentation"},
    FileKind{"epub", Category::document, "Libro EPUB", "EPUB book", "", ""},
    FileKind{"odt", Category::document, "Documento OpenDocument", "OpenDocument text", "Documento Word",
             "Word document"},
    FileKind{"ods", Category::document, "Foglio OpenDocument", "OpenDocument spreadsheet", "Foglio di calcolo",
             "Spreadsheet"},
    FileKind{"odp", Category::document, "Presentazione OpenDocument", "OpenDocument presentation", "Presentazione",
             "Presentation"},
    FileKind{"doc", Category::document, "Documento Word", "Word document", "Documento Word", "Word document"},
    FileKind{"xls", Category::document, "Foglio Excel", "Excel spreadsheet", "Foglio di calcolo", "Spreadsheet"},
    FileKind{"ppt", Category::document, "Presentazione PowerPoint", "PowerPoint presentation", "Presentazione",
             "Presentation"},
    FileKind{"msg", Category::document, "Messaggio Outlook", "Outlook message", "", ""},
    FileKind{"rtf", Category::document, "", "", "Documento Word", "Word document"},
    FileKind{"csv", Category::document, "", "", "Foglio di calcolo", "Spreadsheet"},
    FileKind{"txt", Category::document, "", "", "Testo", "Text"},
};

}  // namespace

// The span views the constant table itself, which lives as long as the program, so callers may
// keep the span, its rows and the text views inside them without copying.
std::span<const FileKind> fileKinds() { return kFileKinds; }

// Walks the rows in table order and compares the whole text, so "jpg" finds its row while "JPG",
// ".jpg" and an empty text find none. Callers lower the case and strip the dot first. A row that
// is found may still lack a carver's label, as "jpeg" does, so a non-null result alone does not
// make an extension fit for setFileKind. The pointer refers into the constant table and stays
// valid for the whole run.
const FileKind* findFileKind(std::string_view ext) {
    for (const FileKind& kind : kFileKinds)
        if (kind.ext == ext) return &kind;
    return nullptr;
}

// Sets the extension and the label together, so that the two keep describing the same kind, and
// leaves the other fields as they are. The row's category is not copied, because the record works
// out its category from the extension. Calling it again replaces both values, which lets a file
// first taken for "zip" become "docx" with the label "Word document".
void setFileKind(CarvedFile& file, std::string_view ext) {
    const FileKind* kind = findFileKind(ext);
    // The precondition covers two cases: an extension without a row, and a row without a carver's
    // label. "tif" passes, while "tiff" has only name labels and does not, so a carver passes the
    // spelling whose row carries its label. The check runs only in builds that keep assertions, so
    // meeting it is up to the caller.
    assert(kind != nullptr && !kind->english.empty());
    // The temporary string is complete before the assignment, so `ext` may even be a view of the
    // text that file.ext holds now.
    file.ext = std::string(ext);
    // The label is stored as finished text in the language in force at this moment; a later change
    // of language does not reach records already filled.
    file.typeLabel = t(kind->italian, kind->english);
}

// Fields not set here keep the record's defaults: a generated name source, no original name, no
// extents, and neither truncated nor estimated in size. A caller that knows more sets them on the
// result. For example, offset 4096, size 0 and "mp4" give a record with identity 4096, the label
// "Video MP4" and an end still to be found. The extension must meet setFileKind's precondition;
// offset and size are stored unchecked.
CarvedFile fileOfKind(std::int64_t offset, std::int64_t size, std::string_view ext, std::string detail) {
    CarvedFile file;
    file.offset = offset;
    file.size = size;
    setFileKind(file, ext);
    file.detail = std::move(detail);
    return file;
}

}  // namespace tessora
