#include "carvers/png.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

// Signature (8 bytes) and the IHDR chunk up to its dimensions: length, type, width, height, and the
// five one-byte fields that follow them.
constexpr std::int64_t kHeadLength = 33;
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kIHDRLength = 13;
// A chunk is its length (4 bytes), type (4), data and CRC (4).
constexpr std::int64_t kChunkHeader = 8;
constexpr std::int64_t kChunkOverhead = 12;
// A step this short past the window's end is part of a walk over small chunks: refilling the window
// there serves the following headers too. A longer jump (over a large IDAT) reads just the header.
constexpr std::int64_t kRefillStep = 256 * KiB;

bool isLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Copies the chunk header at `at` into `out`; false when the media ends first. `step` is the distance
// from the previous header.
bool chunkHeader(BlockReader& reader, std::int64_t at, std::int64_t step, std::array<std::uint8_t, kChunkHeader>& out) {
    const bool inWindow = reader.windowLength() > 0 && at >= reader.windowStart() &&
                          at + kChunkHeader <= reader.windowStart() + reader.windowLength();
    if (inWindow || step <= kRefillStep) {
        const auto v = reader.view(at, kChunkHeader);
        if (v.size() < static_cast<std::size_t>(kChunkHeader)) return false;
        std::memcpy(out.data(), v.data(), out.size());
        return true;
    }
    const auto bytes = reader.read(at, kChunkHeader);
    if (bytes.size() < static_cast<std::size_t>(kChunkHeader)) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

}  // namespace

std::optional<CarvedFile> png(BlockReader& reader, std::int64_t offset, ScanMemo* memo) {
    if (offset < 0 || offset >= reader.size()) return std::nullopt;
    const auto head = reader.read(offset, kHeadLength);
    if (head.size() < static_cast<std::size_t>(kHeadLength)) return std::nullopt;
    if (std::memcmp(head.data(), kSignature, sizeof kSignature) != 0) return std::nullopt;
    if (readBE32(head, 8) != kIHDRLength || std::memcmp(head.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    const std::int64_t width = readBE32(head, 16);
    const std::int64_t height = readBE32(head, 20);

    // Chunk CRCs are not checked: a damaged chunk still belongs to the file.
    const std::int64_t limit = std::min(offset + kPNGScanLimit, reader.size());
    std::array<std::uint8_t, kChunkHeader> header{};
    ChainMemo* chain = memo ? &memo->pngChunks : nullptr;
    if (chain) chain->forgetBelow(offset);
    // Every way out of the walk stops it at the chunk it was looking at: a later walk that meets one of
    // its chunks goes straight there.
    ChainMemo::Walk walk(chain);
    std::int64_t p = 8;
    std::int64_t step = 0;
    std::int64_t chunks = 0;
    const auto stop = [&]() { walk.stopped(offset + p, chunks); };
    for (;; ++chunks) {
        if (!rangeInside(offset + p, kChunkOverhead, limit) || chunks >= kPNGMaxChunks) return stop(), std::nullopt;
        if (chain) {
            if (const auto jump = chain->at(offset + p)) {
                p = jump->to - offset;
                chunks += jump->steps - 1;
                step = 0;
                continue;
            }
        }
        walk.passed(offset + p, chunks);
        if (!chunkHeader(reader, offset + p, step, header)) return stop(), std::nullopt;
        if (!std::all_of(header.begin() + 4, header.end(), isLetter)) return stop(), std::nullopt;
        const std::uint32_t length = readBE32(header, 0);
        if (length & 0x80000000u) return stop(), std::nullopt;
        if (std::memcmp(header.data() + 4, "IEND", 4) == 0) {
            stop();
            step = std::int64_t{length} + kChunkOverhead;
            p += step;
            if (!rangeInside(offset, p, reader.size())) return std::nullopt;
            return fileOfKind(offset, p, "png", dimensionsText(width, height));
        }
        step = std::int64_t{length} + kChunkOverhead;
        p += step;
        if (!rangeInside(offset, p, reader.size())) return stop(), std::nullopt;
    }
}

}  // namespace tessora::Carvers
