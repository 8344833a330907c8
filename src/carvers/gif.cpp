#include "carvers/gif.h"

#include <algorithm>
#include <string>

#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

// Header ("GIF87a" / "GIF89a") and logical screen descriptor.
constexpr std::int64_t kHeadLength = 13;
// Image descriptor: separator, left, top, width, height (16-bit each) and the packed field.
constexpr std::int64_t kImageDescriptorLength = 10;
constexpr std::uint8_t kExtensionIntroducer = 0x21;
constexpr std::uint8_t kImageSeparator = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kColourTableFlag = 0x80;

// Bytes of a colour table whose size field (low three bits of a packed byte) is `packed & 7`.
std::int64_t colourTableBytes(std::uint8_t packed) {
    return (packed & kColourTableFlag) ? 3 * (std::int64_t{2} << (packed & 7)) : 0;
}

// Walks data sub-blocks (a size byte, then that many bytes) from `q` to the zero-size terminator and
// returns the terminator's position; none when `q` reaches `limit` or the media ends first. The size
// bytes are read from the reader's window, refilled only when the walk leaves it.
// A chain that another walk of the same scan already followed is skipped to where that walk stopped.
std::optional<std::int64_t> subBlockTerminator(BlockReader& reader, std::int64_t q, std::int64_t limit,
                                               ChainMemo* memo) {
    std::span<const std::uint8_t> window;
    std::int64_t windowAt = 0;
    std::int64_t steps = 0;
    ChainMemo::Walk walk(memo);
    while (q < limit) {
        if (memo) {
            if (const auto jump = memo->at(q)) {
                q = jump->to;
                steps += jump->steps;
                continue;
            }
        }
        walk.passed(q, steps);
        if (q < windowAt || q - windowAt >= static_cast<std::int64_t>(window.size())) {
            window = reader.view(q, 1);
            windowAt = q;
            if (window.empty()) {
                walk.stopped(q, steps);
                return std::nullopt;
            }
        }
        const std::uint8_t size = window[static_cast<std::size_t>(q - windowAt)];
        if (size == 0) {
            walk.stopped(q, steps);
            return q;
        }
        q += std::int64_t{size} + 1;
        ++steps;
    }
    walk.stopped(q, steps);
    return std::nullopt;
}

}  // namespace

std::optional<CarvedFile> gif(BlockReader& reader, std::int64_t offset, ScanMemo* memo) {
    if (offset < 0 || offset >= reader.size()) return std::nullopt;
    const auto head = reader.read(offset, kHeadLength);
    if (head.size() < static_cast<std::size_t>(kHeadLength)) return std::nullopt;
    if (head[0] != 'G' || head[1] != 'I' || head[2] != 'F' || head[3] != '8' || (head[4] != '9' && head[4] != '7') ||
        head[5] != 'a')
        return std::nullopt;
    const std::int64_t width = readLE16(head, 6);
    const std::int64_t height = readLE16(head, 8);
    if (width == 0 || height == 0) return std::nullopt;

    const std::int64_t limit = std::min(offset + kGIFScanLimit, reader.size());
    ChainMemo* chains = memo ? &memo->gifSubBlocks : nullptr;
    if (chains) chains->forgetBelow(offset);
    std::int64_t pos = offset + kHeadLength + colourTableBytes(head[10]);
    std::int64_t frames = 0;
    std::int64_t blocks = 0;
    while (pos < limit && blocks < kGIFMaxBlocks) {
        const auto at = reader.view(pos, kImageDescriptorLength);
        if (at.empty()) return std::nullopt;
        const std::uint8_t c = at[0];
        if (c == kExtensionIntroducer) {
            // Introducer and label, then sub-blocks. Something must follow the extension.
            const auto end = subBlockTerminator(reader, pos + 2, limit, chains);
            if (!end || !rangeInside(*end + 1, 1, limit) || blocks >= kGIFMaxBlocks - 1) return std::nullopt;
            ++blocks;
            pos = *end + 1;
        } else if (c == kImageSeparator) {
            if (at.size() < static_cast<std::size_t>(kImageDescriptorLength)) return std::nullopt;
            // Descriptor, local colour table, LZW minimum code size, then the image data sub-blocks.
            const std::int64_t data = pos + kImageDescriptorLength + colourTableBytes(at[9]) + 1;
            const auto end = subBlockTerminator(reader, data, limit, chains);
            if (!end) return std::nullopt;
            ++frames;
            ++blocks;
            pos = *end + 1;
        } else if (c == kTrailer) {
            if (frames < 1) return std::nullopt;
            CarvedFile file = fileOfKind(offset, pos + 1 - offset, "gif", dimensionsText(width, height));
            if (frames != 1) {
                const std::string count = std::to_string(frames);
                appendRemark(file.detail, t(count + " fotogrammi", count + " frames"));
            }
            return file;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace tessora::Carvers
