#include "carvers/bmp.h"

#include <cstdlib>

#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

// File header (14 bytes) and the start of the info header, up to the compression method. Any file
// that passes the size checks below holds these 34 bytes.
constexpr std::int64_t kHeadLength = 34;
constexpr std::int64_t kFileHeaderLength = 14;
// The smallest file worth reporting.
constexpr std::int64_t kMinimumFileSize = 64;
// OS/2 core header: 16-bit dimensions, no further checks.
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::int64_t kMaxDimension = 65'535;

// Info header sizes: core (12), BITMAPINFOHEADER (40), the two Adobe variants (52, 56), V4 (108), V5 (124).
bool knownHeaderSize(std::uint32_t size) {
    return size == kCoreHeaderSize || size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}
bool knownBitsPerPixel(std::uint16_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Run-length encoded pixels (BI_RLE8 with 8 bits per pixel, BI_RLE4 with 4), which may take far
// less room than the rows they encode.
constexpr std::uint32_t kCompressionRLE8 = 1;
constexpr std::uint32_t kCompressionRLE4 = 2;
bool runLengthEncoded(std::uint32_t compression, std::uint16_t bitsPerPixel) {
    return (compression == kCompressionRLE8 && bitsPerPixel == 8) ||
           (compression == kCompressionRLE4 && bitsPerPixel == 4);
}

}  // namespace

std::optional<CarvedFile> bmp(BlockReader& reader, std::int64_t offset) {
    if (offset < 0 || offset >= reader.size()) return std::nullopt;
    const auto head = reader.read(offset, kHeadLength);
    if (head.size() < static_cast<std::size_t>(kHeadLength)) return std::nullopt;
    if (head[0] != 'B' || head[1] != 'M' || readLE32(head, 6) != 0) return std::nullopt;

    const std::int64_t fileSize = readLE32(head, 2);
    const std::int64_t dataOffset = readLE32(head, 10);
    const std::uint32_t headerSize = readLE32(head, 14);
    if (!knownHeaderSize(headerSize)) return std::nullopt;
    if (dataOffset < std::int64_t{headerSize} + kFileHeaderLength || dataOffset >= fileSize ||
        fileSize < kMinimumFileSize)
        return std::nullopt;
    if (!rangeInside(offset, fileSize, reader.size())) return std::nullopt;

    std::int64_t width;
    std::int64_t height;
    if (headerSize == kCoreHeaderSize) {
        width = readLE16(head, 18);
        height = readLE16(head, 20);
        if (width == 0 || height == 0) return std::nullopt;
    } else {
        width = readLE32(head, 18);
        // Top-down bitmaps store a negative height.
        height = std::llabs(static_cast<std::int64_t>(static_cast<std::int32_t>(readLE32(head, 22))));
        const std::uint16_t planes = readLE16(head, 26);
        const std::uint16_t bitsPerPixel = readLE16(head, 28);
        if (planes != 1 || !knownBitsPerPixel(bitsPerPixel)) return std::nullopt;
        if (width < 1 || width > kMaxDimension || height < 1 || height > kMaxDimension) return std::nullopt;
        // The pixel rows without their padding: a lower bound for any bitmap that is not run-length encoded.
        const bool compressed = runLengthEncoded(readLE32(head, 30), bitsPerPixel);
        if (!compressed && fileSize < height * (bitsPerPixel * width / 8)) return std::nullopt;
    }

    return fileOfKind(offset, fileSize, "bmp", dimensionsText(width, height));
}

}  // namespace tessora::Carvers
