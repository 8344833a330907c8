// One member of a ZIP archive, found the way unzip finds it: the end of central directory record in the
// archive's last 64 KiB, the central directory it points to, and the member's local header.

#include "previews/zip_member.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/bytes.h"

namespace tessora {
namespace {

// Picks the usable member whose name comes earliest in the caller's list and reports where its
// data lies, without decompressing it. Bytes are fetched through `read` in stages: the archive's
// tail, the whole directory, then one local header for each entry that would beat the best so far.
// Failure in the first two stages gives no result, while a malformed entry ends the scan and a bad
// local header is passed over, both keeping the best already found.
constexpr std::int64_t kEndRecordBytes = 22;     // APPNOTE.TXT 4.3.16, without its comment
constexpr std::int64_t kMostCommentBytes = 65535;
constexpr std::size_t kDirectoryEntryBytes = 46;  // 4.3.12, before the name
constexpr std::int64_t kLocalHeaderBytes = 30;    // 4.3.7, before the name
constexpr std::uint32_t kNoValue32 = 0xFFFFFFFF;  // the field is in the ZIP64 extra field

bool signatureAt(std::span<const std::uint8_t> bytes, std::size_t pos, const char* signature) {
    return rangeInside(bytes, pos, 4) && std::memcmp(bytes.data() + pos, signature, 4) == 0;
}

}  // namespace

std::optional<ZipMember> findZipMember(const ReadAt& read, std::int64_t size, std::span<const std::string_view> names) {
    if (size < kEndRecordBytes || names.empty()) return std::nullopt;
    // The longest possible tail is 22 + 65535 bytes, so an archive of 100000 bytes is read from
    // 34443.
    const std::int64_t tailStart = std::max<std::int64_t>(0, size - kEndRecordBytes - kMostCommentBytes);
    const std::vector<std::uint8_t> tail = read(tailStart, size - tailStart);
    if (static_cast<std::int64_t>(tail.size()) < kEndRecordBytes) return std::nullopt;

    // The last end record whose comment ends within the archive.
    std::optional<std::size_t> end;
    // The decrement in the condition makes the first position tried size - 22 and the last 0,
    // without the unsigned index wrapping in the body. The size check above keeps the subtraction
    // from underflowing.
    for (std::size_t pos = tail.size() - kEndRecordBytes + 1; pos-- > 0;) {
        if (signatureAt(tail, pos, "PK\x05\x06") && pos + kEndRecordBytes + readLE16(tail, pos + 20) <= tail.size()) {
            end = pos;
            break;
        }
    }
    if (!end) return std::nullopt;
    const std::uint16_t entries = readLE16(tail, *end + 10);
    const std::uint32_t directoryBytes = readLE32(tail, *end + 12);
    const std::uint32_t directoryOffset = readLE32(tail, *end + 16);
    // The size cap must come before the read, as the directory is fetched whole.
    if (directoryOffset == kNoValue32 || directoryBytes == kNoValue32 || directoryBytes > kZipDirectoryBytes)
        return std::nullopt;
    // The directory lies just before its end record; bytes before the archive (a found file that starts
    // early) move every offset by as many.
    const std::int64_t endOffset = tailStart + static_cast<std::int64_t>(*end);
    const std::int64_t directoryStart = endOffset - directoryBytes;
    // With the end record at 1500, 300 directory bytes and a stated offset of 1000, the directory
    // starts at 1200 and the shift is 200, so a local offset of 40 means byte 240.
    const std::int64_t shift = directoryStart - directoryOffset;
    if (directoryStart < 0 || shift < 0) return std::nullopt;
    const std::vector<std::uint8_t> directory = read(directoryStart, directoryBytes);
    if (directory.size() != directoryBytes) return std::nullopt;

    std::optional<std::size_t> bestRank;
    std::optional<ZipMember> best;
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < entries && signatureAt(directory, pos, "PK\x01\x02"); ++i) {
        if (!rangeInside(directory, pos, kDirectoryEntryBytes)) break;
        const std::uint16_t flags = readLE16(directory, pos + 8);
        const std::uint16_t method = readLE16(directory, pos + 10);
        const std::uint32_t compressed = readLE32(directory, pos + 20);
        const std::uint32_t uncompressed = readLE32(directory, pos + 24);
        const std::size_t nameBytes = readLE16(directory, pos + 28);
        const std::size_t extraBytes = readLE16(directory, pos + 30);
        const std::size_t commentBytes = readLE16(directory, pos + 32);
        const std::uint32_t localOffset = readLE32(directory, pos + 42);
        if (!rangeInside(directory, pos + kDirectoryEntryBytes, nameBytes)) break;
        const std::string_view name(reinterpret_cast<const char*>(directory.data()) + pos + kDirectoryEntryBytes,
                                    nameBytes);
        // A name that is not in the list gets rank names.size().
        const auto rank = std::find(names.begin(), names.end(), name) - names.begin();
        const bool usable = !(flags & 0x0001) && (method == 0 || method == 8) && compressed != kNoValue32 &&
                            uncompressed != kNoValue32 && localOffset != kNoValue32;
        // The strict comparison keeps the first accepted entry among duplicates of a name.
        if (static_cast<std::size_t>(rank) < names.size() && usable && (!bestRank || static_cast<std::size_t>(rank) < *bestRank)) {
            const std::int64_t local = shift + localOffset;
            const std::vector<std::uint8_t> header = read(local, kLocalHeaderBytes);
            if (header.size() == kLocalHeaderBytes && signatureAt(header, 0, "PK\x03\x04")) {
                ZipMember member;
                // The name and extra lengths come from the local header, because its extra field
                // may differ in length from the directory's.
                member.dataOffset = local + kLocalHeaderBytes + readLE16(header, 26) + readLE16(header, 28);
                // The sizes come from the directory, since a local header may leave them zero when
                // a data descriptor follows the data.
                member.compressedBytes = compressed;
                member.uncompressedBytes = uncompressed;
                member.method = method;
                if (rangeInside(member.dataOffset, member.compressedBytes, size)) {
                    // Set only after every check, so a broken preferred member does not displace a
                    // sound one of lower preference.
                    best = member;
                    bestRank = static_cast<std::size_t>(rank);
                }
            }
        }
        pos += kDirectoryEntryBytes + nameBytes + extraBytes + commentBytes;
    }
    return best;
}

}  // namespace tessora
