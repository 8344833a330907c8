/*
 * Picks a decoder by a carved file's category and lowercased extension and returns the picture it
 * yields, if there is one. One deadline and cancel flag, fixed on entry, cover the whole call, so
 * an AVI that falls back to videoFrame() gets only the time aviFrame() left.
 */
#include "previews/preview_maker.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "previews/avi_frame.h"

namespace tessora::PreviewMaker {
namespace {

bool isOfficeDocument(std::string_view ext) {
    return ext == "odt" || ext == "ods" || ext == "odp" || ext == "docx" || ext == "xlsx" || ext == "pptx";
}

}  // namespace

std::optional<QImage> make(const CarvedFile& file, std::shared_ptr<const BlockReader> reader, const Options& options) {
    const Stop stop = Stop::after(options.time, options.cancel);
    const FileBytes bytes = FileBytes::of(file, std::move(reader));
    if (bytes.size < 1) return std::nullopt;
    std::string ext = file.ext;
    // The comparisons below expect lowercase, so "PDF" must become "pdf"; taking unsigned char
    // keeps bytes above 127 from reaching tolower as negative values, which is undefined.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    switch (file.category()) {
        case CarvedFile::Category::photo: return photoThumbnail(bytes, ext, kMaxPixels, stop);
        case CarvedFile::Category::video:
            if (ext == "avi") {
                if (auto frame = aviFrame(bytes, kMaxPixels, stop)) return frame;
            }
            return videoFrame(bytes, ext, kMaxPixels, stop);
        case CarvedFile::Category::document:
            if (isOfficeDocument(ext)) return documentThumbnail(bytes, kMaxPixels, stop);
            // A PDF is read into memory whole, hence the cap: exactly 256 MiB passes, one byte
            // more gives no preview.
            if (ext != "pdf" || bytes.size > kDocumentBytes) return std::nullopt;
            return pdfPage(bytes.read(0, bytes.size), kMaxPixels, stop);
        case CarvedFile::Category::audio: return coverArt(bytes, ext, kMaxPixels, stop);
    }
    return std::nullopt;
}

std::optional<QImage> aviFrame(const FileBytes& bytes, int maxPixels, const Stop& stop) {
    // A frame lying wholly past this prefix is not found, which leaves make() to try videoFrame().
    const std::vector<std::uint8_t> head = bytes.read(0, std::min(bytes.size, kAVIPreviewBytes));
    const auto frame = firstAVIFrame(head);
    if (!frame) return std::nullopt;
    return imageThumbnail(*frame, "jpg", maxPixels, stop);
}

}  // namespace tessora::PreviewMaker
