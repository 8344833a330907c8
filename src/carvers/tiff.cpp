#include "carvers/tiff.h"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/text.h"

namespace tessora::Carvers {
namespace {

// Header magic numbers, read in the file's byte order.
constexpr std::uint16_t kMagicTIFF = 42;
constexpr std::uint16_t kMagicRW2 = 85;         // Panasonic "IIU\0"
constexpr std::uint16_t kMagicORF = 0x4F52;     // Olympus "IIRO"
constexpr std::uint16_t kMagicORFAlt = 0x5352;  // Olympus "IIRS"

// Field types (TIFF 6.0 section 2, plus IFD from the TIFF technical notes) and their sizes, types 1..13.
constexpr std::uint16_t kTypeASCII = 2;
constexpr std::uint16_t kTypeSHORT = 3;
constexpr std::uint16_t kTypeLONG = 4;
constexpr std::uint16_t kTypeIFD = 13;
constexpr std::array<std::int64_t, 13> kTypeSizes{1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};

// Tags the walk uses.
constexpr std::uint16_t kTagRW2SensorWidth = 2;
constexpr std::uint16_t kTagRW2SensorHeight = 3;
constexpr std::uint16_t kTagRW2RawFormat = 11;
constexpr std::uint16_t kTagImageWidth = 256;
constexpr std::uint16_t kTagImageLength = 257;
constexpr std::uint16_t kTagMake = 271;
constexpr std::uint16_t kTagModel = 272;
constexpr std::uint16_t kTagStripOffsets = 273;
constexpr std::uint16_t kTagStripByteCounts = 279;
constexpr std::uint16_t kTagRW2RawDataOffset = 280;
constexpr std::uint16_t kTagTileOffsets = 324;
constexpr std::uint16_t kTagTileByteCounts = 325;
constexpr std::uint16_t kTagSubIFDs = 330;
constexpr std::uint16_t kTagJPEGOffset = 513;
constexpr std::uint16_t kTagJPEGLength = 514;
constexpr std::uint16_t kTagExifIFD = 34665;
constexpr std::uint16_t kTagGPSIFD = 34853;
constexpr std::uint16_t kTagDNGVersion = 50706;

constexpr std::int64_t kHeaderLength = 16;
constexpr std::int64_t kEntryLength = 12;
// The least an IFD occupies: its entry count and its next-IFD pointer.
constexpr std::int64_t kSmallestIFD = 6;
// The first offset past the 8-byte header that data may occupy.
constexpr std::int64_t kFirstDataOffset = 8;
// Bounds of the value readers.
constexpr std::int64_t kMaxNumberCount = 400'000;
constexpr std::int64_t kMaxTextCount = 256;
constexpr std::size_t kMaxSubIFDsPerTag = 16;
// Largest out-of-line value block a directory entry may describe.
constexpr std::int64_t kMaxValueLength = 0x3FFF'FFFF;
// From this many pixels on, a camera raw must show at least one byte per eight pixels to be sized
// exactly; below that its raw data lies in a block the directories do not describe.
constexpr std::uint64_t kLargePictureSize = 1'000'000;
constexpr std::uint64_t kPixelsPerByteOfData = 8;
// Smallest extent accepted as a file.
constexpr std::int64_t kMinimumExtent = 256;
// Panasonic packed raw data (16 bytes hold 14 pixels) and the padding of its block.
constexpr std::uint32_t kRW2PackedFormat = 34316;
constexpr std::uint64_t kRW2RawAlignment = 16'384;

enum class Outcome { parsed, failed, reject };

struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint32_t value = 0;
    std::array<std::uint8_t, 4> inlineBytes{};  // the value field as stored, for values of up to 4 bytes
};

class Walk {
public:
    Walk(BlockReader& reader, std::int64_t offset, bool bigEndian, std::uint16_t magic)
        : reader_(reader),
          offset_(offset),
          available_(reader.size() - offset),
          bigEndian_(bigEndian),
          rw2_(magic == kMagicRW2) {}

    // Walks the directories from `firstIFD`; false when the candidate is rejected.
    bool run(std::int64_t firstIFD) {
        queue_.emplace_back(firstIFD, true);
        while (!queue_.empty() && parsedCount_ < kTIFFMaxDirectories) {
            const auto [ifd, onMainChain] = queue_.front();
            queue_.pop_front();
            const Outcome outcome = parseIFD(ifd, onMainChain);
            if (outcome == Outcome::reject) return false;
            if (outcome == Outcome::failed && parsedCount_ == 0) return false;
            if (outcome == Outcome::parsed) ++parsedCount_;
        }
        return true;
    }

    std::int64_t extent = kFirstDataOffset;
    std::int64_t maxWidth = 0;
    std::int64_t maxHeight = 0;
    std::string make;
    std::string model;
    bool isDNG = false;
    bool imageDataSeen = false;
    std::int64_t sensorWidth = 0;
    std::int64_t sensorHeight = 0;
    std::int64_t rawFormat = 0;
    std::int64_t rawOffset = 0;

private:
    std::uint16_t u16(ByteSpan b, std::size_t pos) const { return bigEndian_ ? readBE16(b, pos) : readLE16(b, pos); }
    std::uint32_t u32(ByteSpan b, std::size_t pos) const { return bigEndian_ ? readBE32(b, pos) : readLE32(b, pos); }

    static std::int64_t valueLength(const Entry& e) {
        return static_cast<std::int64_t>(e.count) * kTypeSizes[e.type - 1];
    }

    // The bytes of an entry's first `count` values: inline or read at the value offset; none when the
    // values are not all there.
    std::vector<std::uint8_t> valueBytes(const Entry& e, std::int64_t count) const {
        const std::int64_t size = kTypeSizes[e.type - 1];
        const std::int64_t wanted = count * size;
        if (valueLength(e) <= 4) return {e.inlineBytes.begin(), e.inlineBytes.begin() + wanted};
        if (!rangeInside(e.value, valueLength(e), available_)) return {};
        auto bytes = reader_.read(offset_ + e.value, wanted);
        if (static_cast<std::int64_t>(bytes.size()) < wanted) return {};
        return bytes;
    }

    // Up to `limit` numbers of a SHORT, LONG or IFD entry of 1..400,000 values; none for other entries.
    std::vector<std::uint32_t> numbers(const Entry& e, std::int64_t limit = kMaxNumberCount) const {
        if (e.type != kTypeSHORT && e.type != kTypeLONG && e.type != kTypeIFD) return {};
        if (e.count < 1 || e.count > kMaxNumberCount) return {};
        const std::int64_t count = std::min<std::int64_t>(e.count, limit);
        const auto bytes = valueBytes(e, count);
        if (bytes.empty()) return {};
        std::vector<std::uint32_t> values;
        values.reserve(static_cast<std::size_t>(count));
        const ByteSpan span(bytes);
        for (std::int64_t i = 0; i < count; ++i) {
            const auto pos = static_cast<std::size_t>(i);
            values.push_back(e.type == kTypeSHORT ? u16(span, pos * 2) : u32(span, pos * 4));
        }
        return values;
    }

    std::optional<std::uint32_t> firstNumber(const Entry& e) const {
        const auto values = numbers(e, 1);
        if (values.empty()) return std::nullopt;
        return values.front();
    }

    // An ASCII entry of 1..256 bytes up to its first zero byte, trimmed; empty when not plain ASCII.
    std::string text(const Entry& e) const {
        if (e.type != kTypeASCII || e.count < 1 || e.count > kMaxTextCount) return {};
        const auto bytes = valueBytes(e, e.count);
        std::string s;
        for (const std::uint8_t c : bytes) {
            if (c == 0) break;
            if (c >= 0x80) return {};
            s.push_back(static_cast<char>(c));
        }
        return std::string(trimmed(s));
    }

    void enqueue(std::int64_t ifd, bool onMainChain) { queue_.emplace_back(ifd, onMainChain); }

    // Extends the extent over the blocks of `offsets` and `lengths` that lie within the media.
    void coverBlocks(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& lengths) {
        if (offsets.empty() || offsets.size() != lengths.size()) return;
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::int64_t o = offsets[i];
            const std::int64_t l = lengths[i];
            if (o >= kFirstDataOffset && l > 0 && rangeInside(o, l, available_)) {
                extent = std::max(extent, o + l);
                imageDataSeen = true;
            }
        }
    }

    // Strip or tile tables and the embedded JPEG of one IFD: the last entry of each kind counts.
    struct ImageData {
        std::optional<Entry> blockOffsets;
        std::optional<Entry> blockLengths;
        std::int64_t jpegOffset = 0;
        std::int64_t jpegLength = 0;
    };

    enum class EntryCheck { use, skip, reject };

    // The entries and the next-IFD pointer of the IFD at `ifd`, as stored; none when
    // the IFD was seen already or does not fit. The extent grows over the block.
    std::optional<std::vector<std::uint8_t>> readDirectory(std::int64_t ifd) {
        if (ifd < kFirstDataOffset || !rangeInside(ifd, kSmallestIFD, available_) || visited_.contains(ifd))
            return std::nullopt;
        visited_.insert(ifd);

        const auto countBytes = reader_.read(offset_ + ifd, 2);
        if (countBytes.size() < 2) return std::nullopt;
        const std::int64_t n = u16(countBytes, 0);
        if (n < 1 || n > kTIFFMaxEntries) return std::nullopt;
        const std::int64_t blockLength = kEntryLength * n + 4;
        if (!rangeInside(ifd + 2, blockLength, available_)) return std::nullopt;
        auto block = reader_.read(offset_ + ifd + 2, blockLength);
        if (static_cast<std::int64_t>(block.size()) < blockLength) return std::nullopt;
        extent = std::max(extent, ifd + 2 + blockLength);
        return block;
    }

    Entry entryAt(ByteSpan entries, std::int64_t index) const {
        const auto at = static_cast<std::size_t>(index * kEntryLength);
        Entry e;
        e.tag = u16(entries, at);
        e.type = u16(entries, at + 2);
        e.count = u32(entries, at + 4);
        e.value = u32(entries, at + 8);
        std::copy_n(entries.begin() + static_cast<std::ptrdiff_t>(at + 8), 4, e.inlineBytes.begin());
        return e;
    }

    // Whether an entry is used. The first IFD must be well formed: tags in ascending order, known
    // types, out-of-line values within the media; later IFDs only lose their bad entries. The extent
    // grows over every out-of-line value used.
    EntryCheck checkEntry(const Entry& e, bool first, std::int32_t& previousTag) {
        if (first) {
            if (e.tag <= previousTag) return EntryCheck::reject;
            previousTag = e.tag;
        }
        const EntryCheck bad = first ? EntryCheck::reject : EntryCheck::skip;
        if (e.type < 1 || e.type > kTypeSizes.size()) return bad;
        const std::int64_t length = valueLength(e);
        if (length > 4) {
            const std::int64_t value = e.value;
            if (value < kFirstDataOffset || length > kMaxValueLength || !rangeInside(value, length, available_))
                return bad;
            extent = std::max(extent, value + length);
        }
        return EntryCheck::use;
    }

    // Picture size, camera make and model, the DNG mark, and Panasonic's sensor description.
    bool takePictureFacts(const Entry& e, bool first) {
        switch (e.tag) {
            case kTagRW2SensorWidth:
                if (rw2_ && first) sensorWidth = firstNumber(e).value_or(0);
                return true;
            case kTagRW2SensorHeight:
                if (rw2_ && first) sensorHeight = firstNumber(e).value_or(0);
                return true;
            case kTagRW2RawFormat:
                if (rw2_ && first) rawFormat = firstNumber(e).value_or(0);
                return true;
            case kTagRW2RawDataOffset:
                if (rw2_) rawOffset = firstNumber(e).value_or(0);
                return true;
            case kTagImageWidth:
                if (const auto w = firstNumber(e)) maxWidth = std::max<std::int64_t>(maxWidth, *w);
                return true;
            case kTagImageLength:
                if (const auto h = firstNumber(e)) maxHeight = std::max<std::int64_t>(maxHeight, *h);
                return true;
            case kTagMake:
                if (make.empty()) make = text(e);
                return true;
            case kTagModel:
                if (model.empty()) model = text(e);
                return true;
            case kTagDNGVersion: isDNG = true; return true;
            default: return false;
        }
    }

    // The entries that locate picture data: strip and tile tables, the embedded JPEG.
    bool takeImageData(const Entry& e, ImageData& data) const {
        switch (e.tag) {
            case kTagStripOffsets:
            case kTagTileOffsets: data.blockOffsets = e; return true;
            case kTagStripByteCounts:
            case kTagTileByteCounts: data.blockLengths = e; return true;
            case kTagJPEGOffset: data.jpegOffset = firstNumber(e).value_or(0); return true;
            case kTagJPEGLength: data.jpegLength = firstNumber(e).value_or(0); return true;
            default: return false;
        }
    }

    // Sub-IFDs, the Exif IFD and the GPS IFD join the queue, off the main chain.
    void followSubIFDs(const Entry& e) {
        switch (e.tag) {
            case kTagSubIFDs:
                for (const std::uint32_t sub : numbers(e, kMaxSubIFDsPerTag)) enqueue(sub, false);
                break;
            case kTagExifIFD:
            case kTagGPSIFD:
                if (const auto sub = firstNumber(e)) enqueue(*sub, false);
                break;
            default: break;
        }
    }

    // The value tables are read once per IFD, for the entries that won.
    void coverImageData(const ImageData& data) {
        if (data.blockOffsets && data.blockLengths)
            coverBlocks(numbers(*data.blockOffsets), numbers(*data.blockLengths));
        if (data.jpegOffset >= kFirstDataOffset && data.jpegLength > 0 &&
            rangeInside(data.jpegOffset, data.jpegLength, available_)) {
            extent = std::max(extent, data.jpegOffset + data.jpegLength);
            imageDataSeen = true;
        }
    }

    Outcome parseIFD(std::int64_t ifd, bool onMainChain) {
        const auto block = readDirectory(ifd);
        if (!block) return Outcome::failed;
        const ByteSpan entries(*block);
        const std::int64_t n = (static_cast<std::int64_t>(entries.size()) - 4) / kEntryLength;

        const bool first = parsedCount_ == 0;
        ImageData data;
        std::int32_t previousTag = -1;
        for (std::int64_t i = 0; i < n; ++i) {
            const Entry e = entryAt(entries, i);
            const EntryCheck check = checkEntry(e, first, previousTag);
            if (check == EntryCheck::reject) return Outcome::reject;
            if (check == EntryCheck::skip) continue;
            if (!takePictureFacts(e, first) && !takeImageData(e, data)) followSubIFDs(e);
        }
        coverImageData(data);

        const std::int64_t next = u32(entries, static_cast<std::size_t>(n * kEntryLength));
        if (onMainChain && next != 0) enqueue(next, true);
        return Outcome::parsed;
    }

    BlockReader& reader_;
    std::int64_t offset_;
    std::int64_t available_;
    bool bigEndian_;
    bool rw2_;
    std::deque<std::pair<std::int64_t, bool>> queue_;
    std::set<std::int64_t> visited_;
    std::int64_t parsedCount_ = 0;
};

// Camera makers by a word of the Make tag, first match wins.
struct MakerExtension {
    std::string_view word;
    std::string_view ext;
};
constexpr std::array<MakerExtension, 6> kMakerExtensions = {{
    {"NIKON", "nef"},
    {"SONY", "arw"},
    {"PENTAX", "pef"},
    {"RICOH", "pef"},
    {"SAMSUNG", "srw"},
    {"CANON", "cr2"},
}};

// The extension by header variant, DNG tag and camera make, first match wins; "tif" for a plain TIFF image.
std::string_view rawExtension(std::uint16_t magic, bool canonHeader, const Walk& walk) {
    if (magic == kMagicRW2) return "rw2";
    if (magic == kMagicORF || magic == kMagicORFAlt) return "orf";
    if (canonHeader) return "cr2";
    if (walk.isDNG) return "dng";
    const std::string make = asciiUpper(walk.make);
    for (const MakerExtension& maker : kMakerExtensions)
        if (make.find(maker.word) != std::string::npos) return maker.ext;
    return "tif";
}

// Extension and label of the file. False for a plain TIFF image, true for a camera raw.
bool nameMaker(CarvedFile& file, std::uint16_t magic, bool canonHeader, const Walk& walk) {
    const std::string_view ext = rawExtension(magic, canonHeader, walk);
    setFileKind(file, ext);
    return ext != "tif";
}

// End of the packed Panasonic raw data (8 bytes per 7 pixels, padded to 16 KiB), relative to the
// file; 0 when the first IFD does not describe it or it cannot fit in `available` bytes.
std::int64_t rw2RawEnd(const Walk& walk, std::int64_t available) {
    if (walk.sensorWidth < 1 || walk.sensorHeight < 1 || walk.rawFormat != kRW2PackedFormat) return 0;
    const auto pixels = static_cast<std::uint64_t>(walk.sensorWidth) * static_cast<std::uint64_t>(walk.sensorHeight);
    if (pixels > static_cast<std::uint64_t>(available)) return available + 1;  // cannot fit: more bytes than pixels
    const std::uint64_t packed = pixels + (pixels + 6) / 7;                    // ceil(8 * pixels / 7)
    const std::uint64_t padded = (packed + kRW2RawAlignment - 1) / kRW2RawAlignment * kRW2RawAlignment;
    const std::uint64_t end = static_cast<std::uint64_t>(walk.rawOffset) + padded;
    return end > static_cast<std::uint64_t>(available) ? available + 1 : static_cast<std::int64_t>(end);
}

}  // namespace

std::optional<CarvedFile> tiff(BlockReader& reader, std::int64_t offset) {
    if (offset < 0 || offset >= reader.size()) return std::nullopt;
    const std::int64_t available = reader.size() - offset;
    const auto header = reader.read(offset, kHeaderLength);
    if (static_cast<std::int64_t>(header.size()) < kHeaderLength) return std::nullopt;
    if (header[0] != header[1] || (header[0] != 'I' && header[0] != 'M')) return std::nullopt;
    const bool bigEndian = header[0] == 'M';
    const std::uint16_t magic = bigEndian ? readBE16(header, 2) : readLE16(header, 2);
    if (magic != kMagicTIFF && magic != kMagicRW2 && magic != kMagicORF && magic != kMagicORFAlt) return std::nullopt;
    const std::int64_t firstIFD = bigEndian ? readBE32(header, 4) : readLE32(header, 4);
    if (firstIFD < kFirstDataOffset || !rangeInside(firstIFD, kSmallestIFD, available)) return std::nullopt;

    Walk walk(reader, offset, bigEndian, magic);
    if (!walk.run(firstIFD)) return std::nullopt;

    CarvedFile file;
    const bool cameraRaw = nameMaker(file, magic, header[8] == 'C' && header[9] == 'R', walk);

    bool estimated = false;
    std::int64_t size = walk.extent;
    std::int64_t width = walk.maxWidth;
    std::int64_t height = walk.maxHeight;
    if (!cameraRaw) {
        // A plain TIFF keeps all its picture data in the strips and tiles its directories list, however
        // well that data is compressed (a fax page takes a few hundred bytes).
        if (!walk.imageDataSeen || walk.extent < kMinimumExtent) return std::nullopt;
    } else if (magic != kMagicRW2 || walk.rawOffset < kFirstDataOffset) {
        // Both dimensions are below 2^32, so their product fits in 64 unsigned bits.
        const std::uint64_t pixels = static_cast<std::uint64_t>(walk.maxWidth) *
                                     static_cast<std::uint64_t>(walk.maxHeight);
        if (pixels < kLargePictureSize) {
            if (!walk.imageDataSeen || walk.extent < kMinimumExtent) return std::nullopt;
        } else if (static_cast<std::uint64_t>(walk.extent) < pixels / kPixelsPerByteOfData) {
            if (walk.extent < kMinimumExtent) return std::nullopt;
            estimated = true;
        } else if (!walk.imageDataSeen) {
            return std::nullopt;
        }
    } else {
        if (walk.extent < kMinimumExtent) return std::nullopt;
        const std::int64_t rawEnd = rw2RawEnd(walk, available);
        if (rawEnd != 0 && rawEnd <= available)
            size = std::max(walk.extent, rawEnd);
        else
            estimated = true;
        width = std::max(walk.sensorWidth, walk.maxWidth);
        height = std::max(walk.sensorHeight, walk.maxHeight);
    }

    file.offset = offset;
    file.size = estimated ? 0 : size;
    file.sizeEstimated = estimated;
    file.knownPrefix = walk.extent;
    if (width >= 1 && height >= 1) appendRemark(file.detail, dimensionsText(width, height));
    appendRemark(file.detail, walk.model.empty() ? walk.make : walk.model);
    if (estimated) appendRemark(file.detail, t("dimensione stimata", "estimated size"));
    return file;
}

}  // namespace tessora::Carvers
