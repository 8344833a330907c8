/*
 * Chooses a decoder by the file's category and lower-cased extension, all reading through one
 * FileBytes; AVI gets its own path, which decodes the first frame as a JPEG.
 */
#include "previews/preview_maker.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "previews/avi_frame.h"

namespace tessora::PreviewMaker {

std::optional<QImage> make(const CarvedFile& file, std::shared_ptr<const BlockReader> reader) {
    const FileBytes bytes = FileBytes::of(file, std::move(reader));
    if (bytes.size < 1) return std::nullopt;
    std::string ext = file.ext;
    // std::tolower is undefined for negative values, so each char goes in as unsigned.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    switch (file.category()) {
        case CarvedFile::Category::photo: return photoThumbnail(bytes, ext);
        case CarvedFile::Category::video:
            if (ext == "avi") return aviFrame(bytes);
            return videoFrame(bytes);
        case CarvedFile::Category::document:
            // The size check comes before the read, which takes the whole document into memory;
            // exactly 256 MiB still passes.
            if (ext != "pdf" || bytes.size > kDocumentBytes) return std::nullopt;
            return pdfPage(bytes.read(0, bytes.size));
        case CarvedFile::Category::audio: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QImage> aviFrame(const FileBytes& bytes, int maxPixels) {
    // Only this head is searched, so a frame beyond it gives no preview.
    const std::vector<std::uint8_t> head = bytes.read(0, std::min(bytes.size, kAVIPreviewBytes));
    const auto frame = firstAVIFrame(head);
    if (!frame) return std::nullopt;
    return imageThumbnail(*frame, "jpg", maxPixels);
}

}  // namespace tessora::PreviewMaker
