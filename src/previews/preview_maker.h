#pragma once

#include <QImage>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/block_reader.h"
#include "core/records.h"
#include "core/units.h"
#include "previews/file_bytes.h"

namespace tessora::PreviewMaker {

/// Longer side of every preview, in pixels.
inline constexpr int kMaxPixels = 720;
/// An embedded thumbnail at least this long on its longer side is used instead of the full picture.
inline constexpr int kEmbeddedThumbnailPixels = 400;
/// Photos and PDF documents are read up to this size.
inline constexpr std::int64_t kDocumentBytes = 256 * MiB;
/// How long a video frame may take.
inline constexpr int kVideoSeconds = 12;
/// Bytes handed to the video decoder per request.
inline constexpr std::int64_t kVideoChunkBytes = 1 * MiB;

/// A preview of `file`, at most kMaxPixels on its longer side, read through `reader` without
/// changing it; none when the file has no preview or its bytes do not decode.
std::optional<QImage> make(const CarvedFile& file, std::shared_ptr<const BlockReader> reader);

/// A photo's thumbnail from its bytes: an embedded thumbnail of at least 400 pixels, else the full
/// picture scaled down, else a smaller embedded thumbnail; the photo's orientation applied. `ext`
/// tells camera RAW and HEIF files from those Qt decodes.
std::optional<QImage> imageThumbnail(std::span<const std::uint8_t> bytes, std::string_view ext,
                                     int maxPixels = kMaxPixels);

/// imageThumbnail() of a found photo's first 256 MiB; a JPEG is decoded a chunk at a time straight
/// from the media rather than read whole first.
std::optional<QImage> photoThumbnail(const FileBytes& bytes, std::string_view ext, int maxPixels = kMaxPixels);

/// The picture of the first motion-JPEG frame of an AVI file.
std::optional<QImage> aviFrame(const FileBytes& bytes, int maxPixels = kMaxPixels);

/// A frame near one second of a video whose bytes are served on demand from `bytes`; none when
/// nothing decodes within `timeoutSeconds`.
std::optional<QImage> videoFrame(const FileBytes& bytes, int maxPixels = kMaxPixels,
                                 int timeoutSeconds = kVideoSeconds);

/// Page 1 of a PDF document rendered into a maxPixels square; none for a locked or broken document.
std::optional<QImage> pdfPage(std::span<const std::uint8_t> bytes, int maxPixels = kMaxPixels);

}  // namespace tessora::PreviewMaker
