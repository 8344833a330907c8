// The thumbnail an office document stores for file managers: OpenDocument files keep a PNG as
// Thumbnails/thumbnail.png, Office Open XML files a JPEG or PNG as docProps/thumbnail.*; both are ZIP
// archives, whose member is found through the central directory and inflated by zlib.

#include <zlib.h>

#include <array>
#include <limits>
#include <string_view>

#include "previews/preview_maker.h"
#include "previews/zip_member.h"

namespace tessora::PreviewMaker {
namespace {

/// A stored thumbnail larger than this, packed or unpacked, is not read.
constexpr std::int64_t kThumbnailBytes = 16 * MiB;

/// The thumbnail members looked for, in this order. Office also writes docProps/thumbnail.wmf and .emf,
/// which are drawings rather than pictures, and are not read.
constexpr std::array<std::string_view, 4> kThumbnailNames = {
    "Thumbnails/thumbnail.png", "docProps/thumbnail.jpeg", "docProps/thumbnail.jpg", "docProps/thumbnail.png"};

/// The raw deflate stream `packed` (RFC 1951) inflated into exactly `unpackedBytes`; none when it
/// does not inflate to that many.
std::optional<std::vector<std::uint8_t>> inflated(std::span<const std::uint8_t> packed, std::int64_t unpackedBytes) {
    if (packed.size() > std::numeric_limits<uInt>::max() || unpackedBytes > std::numeric_limits<uInt>::max())
        return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(unpackedBytes));
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(packed.data());  // zlib only reads its input
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced != out.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<QImage> documentThumbnail(const FileBytes& bytes, int maxPixels, const Stop& stop) {
    if (bytes.size < 1 || maxPixels < 1 || stop.requested()) return std::nullopt;
    const auto read = [&bytes](std::int64_t offset, std::int64_t count) { return bytes.read(offset, count); };
    const auto member = findZipMember(read, bytes.size, kThumbnailNames);
    if (!member || member->compressedBytes > kThumbnailBytes || member->uncompressedBytes > kThumbnailBytes ||
        member->uncompressedBytes < 1)
        return std::nullopt;
    std::vector<std::uint8_t> data = bytes.read(member->dataOffset, member->compressedBytes);
    if (static_cast<std::int64_t>(data.size()) != member->compressedBytes) return std::nullopt;
    if (member->method == 8) {
        auto unpacked = inflated(data, member->uncompressedBytes);
        if (!unpacked) return std::nullopt;
        data = std::move(*unpacked);
    } else if (member->compressedBytes != member->uncompressedBytes) {
        return std::nullopt;
    }
    return imageThumbnail(data, "thumbnail", maxPixels, stop);
}

}  // namespace tessora::PreviewMaker
