#include "carvers/raf.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/text.h"

namespace tessora::Carvers {
namespace {

// Fixed big-endian header of a Fujifilm RAF file.
constexpr std::int64_t kHeaderLength = 160;
constexpr std::string_view kSignature = "FUJIFILMCCD-RAW";
constexpr std::size_t kModelAt = 28;
constexpr std::size_t kModelLength = 32;
// Offset/length pairs of the embedded JPEG, the CFA header and the CFA block.
constexpr std::size_t kJPEGAt = 84;
constexpr std::size_t kCFAHeaderAt = 92;
constexpr std::size_t kCFAAt = 100;
// Blocks start after the header's directory; smaller offsets are not real blocks.
constexpr std::uint32_t kSmallestBlockOffset = 108;
constexpr std::int64_t kSmallestFile = 4'097;
constexpr std::int64_t kLargestFile = 2'147'483'647;

// The camera model: the header's model field up to its first zero byte, trimmed; empty when not ASCII.
std::string modelText(ByteSpan header) {
    std::string s;
    for (std::size_t i = kModelAt; i < kModelAt + kModelLength; ++i) {
        const std::uint8_t c = header[i];
        if (c == 0) break;
        if (c >= 0x80) return {};
        s.push_back(static_cast<char>(c));
    }
    return std::string(trimmed(s));
}

}  // namespace

std::optional<CarvedFile> raf(BlockReader& reader, std::int64_t offset) {
    if (offset < 0 || offset >= reader.size()) return std::nullopt;
    const auto header = reader.read(offset, kHeaderLength);
    if (static_cast<std::int64_t>(header.size()) < kHeaderLength) return std::nullopt;
    if (std::memcmp(header.data(), kSignature.data(), kSignature.size()) != 0) return std::nullopt;

    std::int64_t end = 0;
    for (const std::size_t at : {kJPEGAt, kCFAHeaderAt, kCFAAt}) {
        const std::uint32_t blockOffset = readBE32(header, at);
        const std::uint32_t blockLength = readBE32(header, at + 4);
        if (blockOffset >= kSmallestBlockOffset && blockLength != 0)
            end = std::max(end, std::int64_t(blockOffset) + std::int64_t(blockLength));
    }
    if (end < kSmallestFile || end > kLargestFile) return std::nullopt;

    CarvedFile file = fileOfKind(offset, end, "raf", modelText(header));
    if (!rangeInside(offset, end, reader.size())) {
        file.truncated = true;
        file.size = reader.size() - offset;
        appendRemark(file.detail, t("troncato", "truncated"));
    }
    return file;
}

}  // namespace tessora::Carvers
