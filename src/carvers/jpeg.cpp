#include "carvers/jpeg.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "carvers/limits.h"
#include "carvers/unreadable_cut.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/units.h"

namespace tessora::Carvers {
namespace {

// Marker codes (ITU-T T.81, table B.1).
constexpr std::uint8_t kSOI = 0xD8;
constexpr std::uint8_t kEOI = 0xD9;
constexpr std::uint8_t kSOS = 0xDA;
constexpr std::uint8_t kDQT = 0xDB;
constexpr std::uint8_t kDHT = 0xC4;
constexpr std::uint8_t kDRI = 0xDD;
constexpr std::uint8_t kCOM = 0xFE;
constexpr std::uint8_t kTEM = 0x01;

bool isAPPn(std::uint8_t code) { return code >= 0xE0 && code <= 0xEF; }
bool isRSTn(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }
// SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool isStartOfFrame(std::uint8_t code) {
    return code >= 0xC0 && code <= 0xCF && code != kDHT && code != 0xC8 && code != 0xCC;
}
// Cameras and encoders open with APPn, or with a table or frame header when they write no APPn.
bool allowedFirstMarker(std::uint8_t code) {
    return isAPPn(code) || code == 0xC0 || code == 0xC2 || code == kDHT || code == kDQT || code == kDRI || code == kCOM;
}

// Walks entropy-coded data from `p` to the marker that ends it; the marker's position, or none when
// no such marker lies before `limit`. Stuffed bytes (FF 00), restart markers and fill bytes are data.
std::optional<std::int64_t> endOfScanData(BlockReader& reader, std::int64_t p, std::int64_t limit) {
    while (p < limit) {
        if (p >= reader.size()) return std::nullopt;
        const auto v = reader.view(p, 2);
        if (v.size() < 2) return std::nullopt;
        const std::size_t searchable =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(v.size()) - 1, limit - p));
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(v.data(), 0xFF, searchable));
        if (!hit) {
            p += static_cast<std::int64_t>(searchable);
            continue;
        }
        const auto k = static_cast<std::int64_t>(hit - v.data());
        const std::uint8_t c = hit[1];
        if (c == 0x00 || isRSTn(c)) {
            p += k + 2;
        } else if (c == 0xFF) {
            p += k + 1;
        } else {
            return p + k;
        }
    }
    return std::nullopt;
}

// How much of the media's tail is read at a time to find where a cut photo's data ends.
constexpr std::int64_t kTailStep = 1 * MiB;

// The end of the last sector before `end` that holds a byte other than zero, not before `from`: a
// photo cut by the media's end keeps its data, not the empty space that may follow it there.
std::int64_t endOfData(BlockReader& reader, std::int64_t from, std::int64_t end) {
    for (std::int64_t to = end; to > from;) {
        const std::int64_t start = std::max(from, to - kTailStep);
        const std::vector<std::uint8_t> bytes = reader.read(start, to - start);
        const auto last = std::find_if(bytes.rbegin(), bytes.rend(), [](std::uint8_t b) { return b != 0; });
        if (last != bytes.rend()) {
            const std::int64_t after = start + static_cast<std::int64_t>(bytes.rend() - last);
            return std::min(end, roundUpToSector(after));
        }
        to = start;
    }
    return from;
}

/// The photo from `offset` to `end`, whose end marker is missing.
CarvedFile truncated(std::int64_t offset, std::int64_t end, const std::string& dimensions) {
    CarvedFile file = fileOfKind(offset, end - offset, "jpg", dimensions);
    file.truncated = true;
    appendRemark(file.detail, t("troncato", "truncated"));
    return file;
}

}  // namespace

std::optional<CarvedFile> jpeg(BlockReader& reader, std::int64_t offset) {
    if (offset < 0) return std::nullopt;
    const std::int64_t limit = offset + std::min(kJPEGScanLimit, reader.size() - offset);
    if (!rangeInside(offset, 6, limit)) return std::nullopt;
    // The scan calls this only behind FF D8 FF; other callers get the same guarantee here.
    const auto start = reader.view(offset, 3);
    if (start.size() < 3 || start[0] != 0xFF || start[1] != kSOI || start[2] != 0xFF) return std::nullopt;

    std::int64_t position = offset + 2;  // just after FF D8
    bool first = true;
    bool sawQuantTable = false;
    bool sawScan = false;
    std::int64_t firstScan = 0;  // where the first scan's header ends
    std::string dimensions;

    // A photo without its end marker, whose walk went as far as `reached`: when the walk crossed unreadable
    // bytes into another file, it ends where that file begins; when the media ends inside or after its
    // scans, at the media's end, with what can be decoded of it. `ranOut`: the walk stopped for want of
    // bytes, not at bytes that break the format.
    const auto cutShort = [&](std::int64_t reached, bool ranOut) -> std::optional<CarvedFile> {
        if (const auto next = fileAfterUnreadable(reader, offset, reached)) return truncated(offset, *next, dimensions);
        if (ranOut && sawScan && limit == reader.size())
            return truncated(offset, endOfData(reader, firstScan, reader.size()), dimensions);
        return std::nullopt;
    };

    for (;;) {
        if (position < 0 || position >= reader.size()) return cutShort(limit, true);
        // Two bytes name a marker; a segment's length needs two more. An end marker in the media's
        // last two bytes still ends the file.
        ByteCursor marker(reader.view(position, 4));
        const auto lead = marker.u8();
        const auto markerCode = marker.u8();
        if (!markerCode || !rangeInside(position, 2, limit)) return cutShort(limit, true);
        if (*lead != 0xFF) return cutShort(position, false);
        const std::uint8_t code = *markerCode;
        std::int64_t next;

        bool segment = false;
        if (code == 0xFF) {
            next = position + 1;  // fill byte before a marker
        } else if (first) {
            if (!allowedFirstMarker(code)) return std::nullopt;
            segment = true;
        } else if (code == 0x00 || code == kSOI) {
            return cutShort(position + 2, false);
        } else if (code == kEOI) {
            if (!sawScan) return cutShort(position + 2, false);
            const std::int64_t end = position + 2;
            // Unreadable bytes took this photo's end marker, and the walk went on into the next file.
            if (const auto next = fileAfterUnreadable(reader, offset, end)) return truncated(offset, *next, dimensions);
            return fileOfKind(offset, end - offset, "jpg", dimensions);
        } else if (code == kTEM || isRSTn(code)) {
            next = position + 2;  // markers without a length
        } else {
            segment = true;
        }

        if (segment) {
            const auto segmentLength = marker.be16();  // counts itself and the segment's fields
            if (!segmentLength || !rangeInside(position, 4, limit)) return cutShort(limit, true);
            const std::int64_t length = *segmentLength;
            if (length < 2) return cutShort(position, false);
            if (code == kDQT) sawQuantTable = true;
            if (isStartOfFrame(code) && length >= 7) {
                // Frame header (T.81 B.2.2): marker, length, precision, height, width; a length of 7
                // or more holds the dimensions.
                ByteCursor frame(reader.view(position, 9));
                if (frame.skip(5)) {
                    const auto height = frame.be16();
                    const auto width = frame.be16();
                    if (height && width && *width != 0 && *height != 0) dimensions = dimensionsText(*width, *height);
                }
            }
            next = position + length + 2;
            if (code == kSOS) {
                if (!sawQuantTable) return cutShort(position, false);
                if (!sawScan) firstScan = next;
                sawScan = true;
                const auto end = endOfScanData(reader, next, limit);
                if (!end) return cutShort(limit, true);
                next = *end;
            }
            first = false;
        }

        if (!rangeInside(next, 2, limit)) return cutShort(limit, true);
        position = next;
    }
}

}  // namespace tessora::Carvers
