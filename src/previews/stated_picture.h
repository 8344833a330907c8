#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tessora {

/// The picture formats whose bytes the photo previews hand to Qt's image readers.
enum class PictureFormat { jpeg, png, gif, bmp, webp, tiff };

/// What a picture's header states before any of it is decoded.
struct StatedPicture {
    PictureFormat format = PictureFormat::jpeg;
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// The colour components of a JPEG frame (1 grey, 3 colour, 4 CMYK); 0 for other formats.
    int components = 0;
    /// A JPEG coded in several scans (progressive), which libjpeg holds whole as DCT coefficients.
    bool progressive = false;
    /// Memory the decoder needs besides the picture it puts out: a progressive JPEG's coefficients, a
    /// TIFF's largest strip or tile.
    std::int64_t workingBytes = 0;
};

/// Reads up to `count` bytes at `offset` of one file: fewer at its end, none past it.
using ReadAt = std::function<std::vector<std::uint8_t>(std::int64_t offset, std::int64_t count)>;

/// Segments a JPEG may have before its frame header.
inline constexpr int kJPEGSegmentsBeforeFrame = 4096;

/// The format and stated size of the picture whose bytes `read` gives: from a JPEG's frame header (SOFn),
/// a PNG's IHDR, a GIF's logical screen and first image, a BMP's info header, a WebP's VP8, VP8L or
/// VP8X header, or a TIFF's first IFD. None when the bytes are none of these (BigTIFF included), or the
/// header is cut, malformed or states no size.
std::optional<StatedPicture> statedPicture(const ReadAt& read);

/// statedPicture() of bytes in memory.
std::optional<StatedPicture> statedPicture(std::span<const std::uint8_t> bytes);

/// The largest output a derived image of a HEIF file states (grid or overlay items, ISO/IEC 23008-12,
/// 6.6.2.3 and 6.6.2.2), as width and height: libheif makes a canvas of that size, whatever the image's
/// own ispe property says. {0, 0} when the file has no derived image; none when one is malformed or its
/// description cannot be found.
struct PictureSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
std::optional<PictureSize> heifLargestDerivedImage(std::span<const std::uint8_t> bytes);

/// Whether a HEIF file turns or mirrors its pictures itself: an irot or imir property in its meta box
/// (ISO/IEC 23008-12, 6.5.10 and 6.5.12), which libheif applies when it decodes.
bool heifTurnsItself(std::span<const std::uint8_t> bytes);

}  // namespace tessora
