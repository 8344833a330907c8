#pragma once

#include <QImage>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "core/units.h"
#include "previews/file_bytes.h"

namespace tessora::PreviewMaker {

/// Longer side of every preview, in pixels.
inline constexpr int kMaxPixels = 720;
/// An embedded thumbnail at least this long on its longer side is used instead of the full picture.
inline constexpr int kEmbeddedThumbnailPixels = 400;
/// A HEIF photo's stored thumbnail at least this long on its longer side is used instead of decoding the
/// photo, which costs seconds: the window shows previews in a 250 × 180 box, which a phone's 320 × 240
/// thumbnail fills.
inline constexpr int kShownPixels = 320;
/// Photos and PDF documents are read up to this size.
inline constexpr std::int64_t kDocumentBytes = 256 * MiB;
/// How long a preview may take by default (a video frame, a document's page, a photo).
inline constexpr int kVideoSeconds = 12;
/// Bytes handed to the video decoder per request.
inline constexpr std::int64_t kVideoChunkBytes = 1 * MiB;

/// Photos, covers and document thumbnails stating more pixels than this are not decoded (the largest
/// camera sensors, 102 megapixels, fit).
inline constexpr std::int64_t kPhotoPixels = 120'000'000;
/// Video frames wider or taller than this, or of more pixels than kVideoPixels (8K), are not decoded.
inline constexpr int kVideoSide = 8192;
inline constexpr std::int64_t kVideoPixels = std::int64_t{8192} * 4320;
/// The most one decoder may allocate for a picture: Qt's allocation limit, a progressive JPEG's
/// coefficients, a TIFF strip, LibRaw's sensor data, FFmpeg's largest allocation.
inline constexpr int kDecoderMiB = 512;

/// When a preview is given up before it is done.
struct Stop {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    /// The caller's flag, when it gives one; the preview ends soon after it is set.
    const CancelFlag* cancel = nullptr;

    /// A stop `time` from now, or once `cancel` is set.
    static Stop after(std::chrono::steady_clock::duration time, const CancelFlag* cancel = nullptr) {
        return Stop{std::chrono::steady_clock::now() + time, cancel};
    }
    /// True once the deadline has passed or the flag is set.
    bool requested() const {
        return (cancel != nullptr && cancel->isCancelled()) || std::chrono::steady_clock::now() >= deadline;
    }
};

/// How one preview is made.
struct Options {
    /// The time the preview may take from the call on.
    std::chrono::milliseconds time = std::chrono::seconds(kVideoSeconds);
    /// Set by the caller to give the preview up (a file no longer shown); may be null.
    const CancelFlag* cancel = nullptr;
};

/// A preview of `file`, at most kMaxPixels on its longer side, read through `reader` without
/// changing it; none when the file has no preview, its bytes do not decode, it states a picture beyond
/// the budgets above, or `options` stop it first.
std::optional<QImage> make(const CarvedFile& file, std::shared_ptr<const BlockReader> reader,
                           const Options& options = {});

/// A photo's thumbnail from its bytes: an embedded thumbnail of at least 400 pixels, else the full
/// picture scaled down, else a smaller embedded thumbnail; the photo's orientation applied. `ext`
/// tells camera RAW and HEIF files from those Qt decodes.
std::optional<QImage> imageThumbnail(std::span<const std::uint8_t> bytes, std::string_view ext,
                                     int maxPixels = kMaxPixels, const Stop& stop = {});

/// imageThumbnail() of a found photo's first 256 MiB; a JPEG is decoded a chunk at a time straight
/// from the media rather than read whole first.
std::optional<QImage> photoThumbnail(const FileBytes& bytes, std::string_view ext, int maxPixels = kMaxPixels,
                                     const Stop& stop = {});

/// The picture of the first motion-JPEG frame of an AVI file.
std::optional<QImage> aviFrame(const FileBytes& bytes, int maxPixels = kMaxPixels, const Stop& stop = {});

/// A frame near one second of a video whose bytes are served on demand from `bytes`, or its first
/// frame when none decodes there; none when nothing decodes within `timeoutSeconds`. `ext` names the
/// container (mp4, mov, m4v, 3gp, avi, mkv, webm, mts, wmv): only that demuxer reads the bytes, and it
/// may open nothing else.
std::optional<QImage> videoFrame(const FileBytes& bytes, std::string_view ext, int maxPixels, const Stop& stop);
/// videoFrame() of an MP4 or MOV file within `timeoutSeconds`.
std::optional<QImage> videoFrame(const FileBytes& bytes, int maxPixels = kMaxPixels,
                                 int timeoutSeconds = kVideoSeconds);

/// The cover picture stored in an MP3 (ID3v2 APIC frame), M4A (covr atom) or FLAC (PICTURE block) file;
/// none for other kinds or when there is none.
std::optional<QImage> coverArt(const FileBytes& bytes, std::string_view ext, int maxPixels = kMaxPixels,
                               const Stop& stop = {});

/// The thumbnail an OpenDocument (Thumbnails/thumbnail.png) or Office Open XML (docProps/thumbnail.jpeg
/// or .png) document stores, found through the ZIP central directory at the end of `bytes`.
std::optional<QImage> documentThumbnail(const FileBytes& bytes, int maxPixels = kMaxPixels, const Stop& stop = {});

/// Page 1 of a PDF document rendered into a maxPixels square; none for a locked or broken document, or
/// one whose drawing `stop` ends first.
std::optional<QImage> pdfPage(std::span<const std::uint8_t> bytes, int maxPixels = kMaxPixels, const Stop& stop = {});

}  // namespace tessora::PreviewMaker
