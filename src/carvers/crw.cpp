#include "carvers/crw.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/text.h"

namespace tessora::Carvers {
namespace {

// The CIFF header (Canon's Camera Image File Format, version 1.0): byte order "II", the header's length
// (where the root heap starts), "HEAP" and "CCDR", version, reserved bytes.
constexpr std::int64_t kHeaderRead = 14;
constexpr std::size_t kHeaderLengthAt = 2;
constexpr std::string_view kSignature = "HEAPCCDR";
constexpr std::size_t kSignatureAt = 6;
constexpr std::uint32_t kLargestHeader = 512;

// A heap: its records' data, then the record table (a 16-bit count, then ten bytes a record: type,
// size, offset from the heap's start), then in the heap's last four bytes the table's offset.
constexpr std::int64_t kCountBytes = 2;
constexpr std::int64_t kRecordBytes = 10;
constexpr std::int64_t kTableOffsetBytes = 4;
// A camera's root heap lists a handful of records; a sub-heap a few dozen.
constexpr std::int64_t kMaxRootRecords = 255;
constexpr std::int64_t kMaxRecords = 1'024;
constexpr int kMaxHeapDepth = 4;
// Bits of a record's type: where its data lies, the kind of data, and the type as tags are named.
constexpr std::uint16_t kStorageMask = 0xC000;
constexpr std::uint16_t kInHeap = 0x0000;
constexpr std::uint16_t kInRecord = 0x4000;
constexpr std::uint16_t kDataTypeMask = 0x3800;
constexpr std::uint16_t kSubHeap1 = 0x2800;
constexpr std::uint16_t kSubHeap2 = 0x3000;
constexpr std::uint16_t kTypeMask = 0x3FFF;
constexpr std::uint16_t kRawData = 0x2005;
constexpr std::uint16_t kMakeModel = 0x080A;
constexpr std::uint16_t kImageInfo = 0x1810;
constexpr std::uint32_t kLargestMakeModel = 256;
constexpr std::uint32_t kLargestDimension = 65'535;
// The search for the root table reads the media in pieces this large.
constexpr std::int64_t kSearchPiece = 1 * MiB;

struct Record {
    std::uint16_t type = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

/// The records of the table of `count` records in `table` (count field first).
std::vector<Record> recordsOf(ByteSpan table, std::int64_t count) {
    std::vector<Record> records;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(kCountBytes + i * kRecordBytes);
        records.push_back({readLE16(table, at), readLE32(table, at + 2), readLE32(table, at + 6)});
    }
    return records;
}

/// Whether every record's data lies before the table at `tableOffset` of its heap.
bool recordsFit(const std::vector<Record>& records, std::int64_t tableOffset) {
    for (const Record& record : records) {
        const std::uint16_t storage = record.type & kStorageMask;
        if (storage == kInRecord) continue;
        if (storage != kInHeap || !rangeInside(record.offset, record.size, tableOffset)) return false;
    }
    return true;
}

/// The records of the root heap starting at `heapStart` when its table of `count` records lies at
/// `tableOffset` (the value of the four bytes just after such a table): its records lie before it, one
/// of them the raw sensor data. None when they do not.
std::optional<std::vector<Record>> rootTable(BlockReader& reader, std::int64_t heapStart, std::uint32_t tableOffset,
                                             std::int64_t count) {
    const std::vector<std::uint8_t> table = reader.read(heapStart + tableOffset, kCountBytes + count * kRecordBytes);
    if (static_cast<std::int64_t>(table.size()) < kCountBytes + count * kRecordBytes) return std::nullopt;
    if (readLE16(table, 0) != count) return std::nullopt;
    std::vector<Record> records = recordsOf(table, count);
    if (!recordsFit(records, tableOffset)) return std::nullopt;
    const bool raw = std::any_of(records.begin(), records.end(), [](const Record& r) {
        return (r.type & kTypeMask) == kRawData && (r.type & kStorageMask) == kInHeap && r.size > 0;
    });
    if (!raw) return std::nullopt;
    return records;
}

/// Where the root heap's table search ended.
struct RootEnd {
    std::int64_t end = 0;  ///< just after the heap's last four bytes, when `records` is set
    std::optional<std::vector<Record>> records;
};

/// Looks forward from the heap's start for its last four bytes: a position whose 32-bit value, the
/// table's offset, lies just that table's length before it. Any other value is rejected from the four
/// bytes alone, so the search costs little more than reading.
RootEnd findRootEnd(BlockReader& reader, std::int64_t heapStart, std::int64_t limit) {
    RootEnd found;
    const std::int64_t smallestTable = kCountBytes + kRecordBytes;
    const std::int64_t largestTable = kCountBytes + kMaxRootRecords * kRecordBytes;
    std::int64_t pos = heapStart + smallestTable;
    while (pos < limit) {
        const auto view = reader.view(pos, kSearchPiece);
        const auto available = static_cast<std::int64_t>(view.size());
        if (available < kTableOffsetBytes) break;
        const std::int64_t last = std::min(available - kTableOffsetBytes, limit - pos);
        for (std::int64_t i = 0; i <= last; ++i) {
            const std::uint32_t tableOffset = readLE32(view, static_cast<std::size_t>(i));
            const std::int64_t tableLength = pos + i - heapStart - tableOffset;
            if (tableLength < smallestTable || tableLength > largestTable) continue;
            if ((tableLength - kCountBytes) % kRecordBytes != 0) continue;
            // Reads apart from the window, which `view` still shows.
            if (auto records = rootTable(reader, heapStart, tableOffset, (tableLength - kCountBytes) / kRecordBytes)) {
                found.end = pos + i + kTableOffsetBytes;
                found.records = std::move(records);
                return found;
            }
        }
        pos += last + 1;
    }
    return found;
}

/// What the heaps tell about the photo.
struct Description {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string make;
    std::string model;
};

/// "Canon\0Canon EOS D60\0": the maker, then the model.
void readMakeModel(ByteSpan bytes, Description& description) {
    std::string text(bytes.begin(), bytes.end());
    const auto zero = text.find('\0');
    description.make = std::string(trimmed(text.substr(0, zero)));
    if (zero != std::string::npos) {
        std::string model = text.substr(zero + 1);
        model.resize(std::min(model.size(), model.find('\0')));
        description.model = std::string(trimmed(model));
    }
    for (std::string* s : {&description.make, &description.model})
        if (!std::all_of(s->begin(), s->end(), [](char c) { return c >= 0x20 && c < 0x7F; })) s->clear();
}

/// Goes through the records of the heap at `heapStart` (and its sub-heaps) for the image size and the
/// camera's make and model.
void describeHeap(BlockReader& reader, std::int64_t heapStart, const std::vector<Record>& records, int depth,
                  Description& description) {
    for (const Record& record : records) {
        if ((record.type & kStorageMask) != kInHeap) continue;
        const std::int64_t at = heapStart + record.offset;
        const std::uint16_t type = record.type & kTypeMask;
        const std::uint16_t dataType = record.type & kDataTypeMask;
        if (type == kImageInfo && record.size >= 8 && description.width == 0) {
            const std::vector<std::uint8_t> info = reader.read(at, 8);
            const std::uint32_t width = readLE32(info, 0);
            const std::uint32_t height = readLE32(info, 4);
            if (width >= 1 && width <= kLargestDimension && height >= 1 && height <= kLargestDimension) {
                description.width = width;
                description.height = height;
            }
        } else if (type == kMakeModel && record.size <= kLargestMakeModel && description.make.empty()) {
            readMakeModel(reader.read(at, record.size), description);
        } else if ((dataType == kSubHeap1 || dataType == kSubHeap2) && depth < kMaxHeapDepth &&
                   record.size >= kCountBytes + kTableOffsetBytes) {
            const std::uint32_t tableOffset =
                readLE32(reader.read(at + record.size - kTableOffsetBytes, kTableOffsetBytes), 0);
            const std::vector<std::uint8_t> count = reader.read(at + tableOffset, kCountBytes);
            const std::int64_t n = readLE16(count, 0);
            const std::int64_t tableLength = kCountBytes + n * kRecordBytes;
            if (n > kMaxRecords || !rangeInside(tableOffset, tableLength + kTableOffsetBytes, record.size)) continue;
            const std::vector<Record> children = recordsOf(reader.read(at + tableOffset, tableLength), n);
            if (recordsFit(children, tableOffset)) describeHeap(reader, at, children, depth + 1, description);
        }
    }
}

}  // namespace

std::optional<CarvedFile> crw(BlockReader& reader, std::int64_t offset) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || offset >= mediaSize) return std::nullopt;
    const std::vector<std::uint8_t> header = reader.read(offset, kHeaderRead);
    if (static_cast<std::int64_t>(header.size()) < kHeaderRead || header[0] != 'I' || header[1] != 'I')
        return std::nullopt;
    if (std::memcmp(header.data() + kSignatureAt, kSignature.data(), kSignature.size()) != 0) return std::nullopt;
    const std::uint32_t headerLength = readLE32(header, kHeaderLengthAt);
    if (headerLength < kHeaderRead || headerLength > kLargestHeader) return std::nullopt;

    const std::int64_t heapStart = offset + headerLength;
    const std::int64_t limit = kCRWScanLimit < mediaSize - offset ? offset + kCRWScanLimit : mediaSize;
    const RootEnd root = findRootEnd(reader, heapStart, limit);

    Description description;
    if (root.records) describeHeap(reader, heapStart, *root.records, 0, description);
    std::string detail;
    if (description.width >= 1) appendRemark(detail, dimensionsText(description.width, description.height));
    appendRemark(detail, description.model.empty() ? description.make : description.model);

    if (root.records) return fileOfKind(offset, root.end - offset, "crw", std::move(detail));
    // No table before the media's end or within the largest files: the photo's end was overwritten or cut
    // off. Taking it to the media's end would hide the files written over its tail; the scan ends it where
    // the next file begins.
    CarvedFile file = fileOfKind(offset, 0, "crw", std::move(detail));
    file.sizeEstimated = true;
    appendRemark(file.detail, t("dimensione stimata", "estimated size"));
    return file;
}

}  // namespace tessora::Carvers
