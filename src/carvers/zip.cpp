#include "carvers/zip.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/limits.h"
#include "carvers/zip_layout.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

using namespace ZipLayout;

// ZIP64 records, and the data descriptor with its signature.
constexpr std::int64_t kZip64EndRecordLead = 12;  // signature and the 64-bit size of what follows
constexpr std::int64_t kZip64LocatorSize = 20;
constexpr std::int64_t kDataDescriptorSize = 16;
// ZIP64 end record without extensible data (56) plus its locator (20): they sit between the
// central directory and the end record.
constexpr std::int64_t kZip64Trailer = 76;

// ZIP64 end record field.
constexpr std::size_t kZip64RecordSize = 4;

// Highest "version needed to extract" defined so far (6.3).
constexpr std::uint16_t kMaxVersionNeeded = 63;
constexpr std::uint16_t kMaxLocalNameLength = 4095;

// How far past a local header whose data length is unknown the end record is looked for.
constexpr std::int64_t kEndRecordSearchLimit = 1 * GiB;
// Bounds of the central directory read that decides the kind.
constexpr std::int64_t kMaxDirectoryRead = 4 * MiB;
constexpr int kMaxDirectoryNames = 4000;
// Bytes of the "mimetype" entry's contents examined.
constexpr std::int64_t kMimetypeRead = 64;

// Whether an end record found by the search belongs to the archive at `archiveStart`: its central
// directory ends right before it (or before a ZIP64 end record and locator), or ZIP64 holds the offset.
bool endRecordFits(ByteSpan record, std::int64_t hit, std::int64_t archiveStart) {
    const std::uint32_t directoryOffset = readLE32(record, kEndDirectoryOffset);
    if (directoryOffset == kSizeInZip64) return true;
    const std::int64_t directoryEnd = std::int64_t{readLE32(record, kEndDirectorySize)} + directoryOffset;
    const std::int64_t distance = hit - archiveStart;
    return directoryEnd == distance || directoryEnd == distance - kZip64Trailer;
}

// The first end record in [from, to) (its signature inside the range) that fits the archive at
// `archiveStart`; none when there is none.
std::optional<std::int64_t> searchEndRecord(BlockReader& reader, std::int64_t archiveStart, std::int64_t from,
                                            std::int64_t to, NextOccurrenceMemo& signatures) {
    const auto magicLength = static_cast<std::int64_t>(kEndRecordMagic.size());
    std::int64_t p = from;
    while (p < to) {
        const auto h = signatures.find(reader, kEndRecordMagic, p, to - (magicLength - 1));
        if (!h) return std::nullopt;
        const auto record = reader.read(*h, kEndRecordSize);
        if (static_cast<std::int64_t>(record.size()) == kEndRecordSize && endRecordFits(record, *h, archiveStart))
            return *h;
        p = *h + magicLength;
    }
    return std::nullopt;
}

// Names of the central directory entries, in order; empty when the directory cannot be read.
std::vector<std::string> directoryNames(BlockReader& reader, std::int64_t at, std::int64_t size) {
    std::vector<std::string> names;
    const auto directory = reader.read(at, std::min(size, kMaxDirectoryRead));
    const ByteSpan bytes(directory);
    std::size_t q = 0;
    while (names.size() < static_cast<std::size_t>(kMaxDirectoryNames) &&
           rangeInside(bytes, q, static_cast<std::size_t>(kCentralHeaderSize)) &&
           readLE32(bytes, q) == kCentralHeader) {
        const std::size_t nameLength = readLE16(bytes, q + kCentralNameLength);
        const std::size_t nameStart = q + kCentralHeaderSize;
        if (!rangeInside(bytes, nameStart, nameLength)) break;
        // Names are only compared with ASCII text, which a UTF-8 decoding that replaces invalid
        // sequences leaves alone in both directions: the raw bytes give the same answers.
        names.emplace_back(reinterpret_cast<const char*>(bytes.data() + nameStart), nameLength);
        q = nameStart + nameLength + readLE16(bytes, q + kCentralExtraLength) +
            readLE16(bytes, q + kCentralCommentLength);
    }
    return names;
}

// The extension of the archive's kind: Office Open XML, OpenDocument, EPUB or plain ZIP.
std::string_view kindOf(BlockReader& reader, std::int64_t offset, std::int64_t endAt, ByteSpan end,
                        ByteSpan firstHeader) {
    const std::uint32_t directorySize = readLE32(end, kEndDirectorySize);
    const std::uint32_t directoryOffset = readLE32(end, kEndDirectoryOffset);
    if (directoryOffset == kSizeInZip64 || !rangeInside(directoryOffset, directorySize, endAt - offset)) return "zip";

    const auto names = directoryNames(reader, offset + directoryOffset, directorySize);
    std::vector<std::uint8_t> mimetype;
    if (!names.empty() && names.front() == "mimetype") {
        const std::int64_t dataAt = offset + kLocalHeaderSize + readLE16(firstHeader, kLocalNameLength) +
                                    readLE16(firstHeader, kLocalExtraLength);
        mimetype = reader.read(dataAt, kMimetypeRead);
    }
    return zipKind(names, std::string_view(reinterpret_cast<const char*>(mimetype.data()), mimetype.size()));
}

void describe(CarvedFile& file, std::string_view ext, std::uint16_t entries) {
    setFileKind(file, ext);
    if (ext == "zip") file.detail = counted(entries, "elemento", "elementi", "item", "items");
}

// The archive at `offset` ending with the end record at `endAt`.
std::optional<CarvedFile> finish(BlockReader& reader, std::int64_t offset, std::int64_t endAt, ByteSpan firstHeader) {
    const auto end = reader.read(endAt, kEndRecordSize);
    if (static_cast<std::int64_t>(end.size()) < kEndRecordSize || readLE32(end, 0) != kEndRecord) return std::nullopt;
    const std::int64_t size = endAt - offset + kEndRecordSize + readLE16(end, kEndCommentLength);
    if (!rangeInside(offset, size, reader.size())) return std::nullopt;

    CarvedFile file;
    file.offset = offset;
    file.size = size;
    describe(file, kindOf(reader, offset, endAt, end, firstHeader), readLE16(end, kEndTotalEntries));
    return file;
}

}  // namespace

std::string_view zipKind(const std::vector<std::string>& names, std::string_view mimetype) {
    const auto any = [&](std::string_view prefix) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
    };
    if (std::find(names.begin(), names.end(), "[Content_Types].xml") != names.end()) {
        if (any("word/")) return "docx";
        if (any("xl/")) return "xlsx";
        if (any("ppt/")) return "pptx";
        return "zip";
    }
    if (!names.empty() && names.front() == "mimetype") {
        if (mimetype.starts_with("application/epub+zip")) return "epub";
        if (mimetype.starts_with("application/vnd.oasis.opendocument.text")) return "odt";
        if (mimetype.starts_with("application/vnd.oasis.opendocument.spreadsheet")) return "ods";
        if (mimetype.starts_with("application/vnd.oasis.opendocument.presentation")) return "odp";
    }
    return "zip";
}

std::optional<CarvedFile> zip(BlockReader& reader, std::int64_t offset, ScanMemo* memo) {
    if (offset < 0 || offset >= reader.size()) return std::nullopt;
    const auto first = reader.read(offset, kLocalHeaderSize);
    if (static_cast<std::int64_t>(first.size()) < kLocalHeaderSize || readLE32(first, 0) != kLocalHeader ||
        readLE16(first, kLocalVersion) > kMaxVersionNeeded ||
        (readLE16(first, kLocalNameLength) == 0 && readLE16(first, kLocalExtraLength) == 0))
        return std::nullopt;

    const std::int64_t limit = std::min(offset + kZIPScanLimit, reader.size());
    NextOccurrenceMemo ownSignatures;
    NextOccurrenceMemo& signatures = memo ? memo->zipEndRecords : ownSignatures;
    ChainMemo* chain = memo ? &memo->zipRecords : nullptr;
    if (chain) chain->forgetBelow(offset);
    // Every way out of the walk below stops it at the record it was looking at: a later walk that
    // meets one of its records goes straight there.
    ChainMemo::Walk walk(chain);
    std::int64_t pos = offset;
    std::int64_t records = 0;
    const auto stop = [&]() { walk.stopped(pos, records); };
    for (; records < kZIPMaxRecords && rangeInside(pos, kEndRecordSize, limit); ++records) {
        if (chain) {
            if (const auto jump = chain->at(pos)) {
                pos = jump->to;
                records += jump->steps - 1;
                continue;
            }
        }
        walk.passed(pos, records);
        const auto view = reader.view(pos, kCentralHeaderSize);
        if (static_cast<std::int64_t>(view.size()) < kEndRecordSize) return stop(), std::nullopt;
        const ByteSpan record = view.first(std::min(view.size(), static_cast<std::size_t>(kCentralHeaderSize)));
        const auto length = static_cast<std::int64_t>(record.size());

        switch (readLE32(record, 0)) {
            case kCentralHeader:
                if (length < kCentralHeaderSize) return stop(), std::nullopt;
                pos += kCentralHeaderSize + readLE16(record, kCentralNameLength) +
                       readLE16(record, kCentralExtraLength) + readLE16(record, kCentralCommentLength);
                break;
            case kLocalHeader: {
                if (length < kLocalHeaderSize) return stop(), std::nullopt;
                const std::uint16_t nameLength = readLE16(record, kLocalNameLength);
                if (nameLength > kMaxLocalNameLength) return stop(), std::nullopt;
                const std::uint32_t compressed = readLE32(record, kLocalCompressedSize);
                const bool descriptor = (readLE16(record, kLocalFlags) & kFlagDataDescriptor) != 0;
                if (compressed == kSizeInZip64 || (compressed == 0 && descriptor)) {
                    // The data length is elsewhere (ZIP64 extra field or data descriptor): the
                    // archive ends at the first end record that fits it.
                    stop();
                    const std::int64_t to = std::min(pos + kEndRecordSearchLimit, limit);
                    const auto endAt = searchEndRecord(reader, offset, pos + kLocalHeaderSize, to, signatures);
                    if (!endAt) return std::nullopt;
                    return finish(reader, offset, *endAt, first);
                }
                pos += kLocalHeaderSize + nameLength + std::int64_t{compressed} + readLE16(record, kLocalExtraLength);
                break;
            }
            case kZip64EndRecord: {
                const std::uint64_t rest = readLE64(record, kZip64RecordSize);
                // A record reaching past the limit could never be followed by the end record.
                if (rest > static_cast<std::uint64_t>(limit - pos)) return stop(), std::nullopt;
                pos += kZip64EndRecordLead + static_cast<std::int64_t>(rest);
                break;
            }
            case kZip64Locator: pos += kZip64LocatorSize; break;
            case kDataDescriptor: pos += kDataDescriptorSize; break;
            case kEndRecord: stop(); return finish(reader, offset, pos, first);
            default: return stop(), std::nullopt;
        }
    }
    stop();
    return std::nullopt;
}

}  // namespace tessora::Carvers
