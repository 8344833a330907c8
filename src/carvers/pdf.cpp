#include "carvers/pdf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/limits.h"
#include "carvers/unreadable_cut.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/text.h"

namespace tessora::Carvers {
namespace {

// Header "%PDF-" then the version, e.g. "%PDF-1.7".
constexpr std::int64_t kHeaderRead = 1024;
constexpr std::int64_t kMinimumHeader = 16;
constexpr std::size_t kVersionStart = 5;
constexpr std::size_t kVersionLength = 3;
// The marker search starts behind "%PDF-x.y".
constexpr std::int64_t kSearchStart = 8;
// Bytes examined after each end-of-file marker.
constexpr std::int64_t kAfterMarker = 48;
// The linearized length is trusted when an end-of-file marker lies in this many bytes before it.
constexpr std::int64_t kTailCheck = 1024;
// Line-end bytes that belong to a marker.
constexpr std::size_t kMarkerLineEnd = 2;
// How far past the last accepted marker another incremental update is looked for.
constexpr std::int64_t kUpdateReach = 32 * MiB;
// A document must end more than this many bytes after its start.
constexpr std::int64_t kMinimumEnd = 64;

constexpr std::string_view kHeaderStart = "%PDF-";
constexpr std::string_view kEOFMarker = "%%EOF";
constexpr std::string_view kLinearized = "/Linearized";
constexpr std::string_view kLengthKey = "/L ";

bool isLineEnd(std::uint8_t c) { return c == '\r' || c == '\n'; }
bool isBlank(std::uint8_t c) { return isLineEnd(c) || c == ' '; }
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

const std::uint8_t* findBytes(ByteSpan haystack, std::string_view needle) {
    return static_cast<const std::uint8_t*>(::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()));
}

// The total length that a linearization dictionary in the first bytes states: the decimal digits
// after the first "/L " behind "/Linearized". None when absent, digitless or beyond `ceiling`.
std::optional<std::int64_t> linearizedLength(ByteSpan header, std::int64_t ceiling) {
    const auto* dict = findBytes(header, kLinearized);
    if (!dict) return std::nullopt;
    const auto afterDict = static_cast<std::size_t>(dict - header.data()) + kLinearized.size();
    const auto* key = findBytes(header.subspan(afterDict), kLengthKey);
    if (!key) return std::nullopt;
    std::size_t i = static_cast<std::size_t>(key - header.data()) + kLengthKey.size();
    const std::size_t firstDigit = i;
    std::int64_t value = 0;
    for (; i < header.size() && isDigit(header[i]); ++i) {
        const int digit = header[i] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        if (value > ceiling) return std::nullopt;
    }
    if (i == firstDigit) return std::nullopt;
    return value;
}

// Whether the document goes on after the end it has reached so far, `end` bytes from its start:
// `after` holds the bytes from there on, and past CR, LF and spaces they must open an update. A
// "%PDF-" header that starts a sector is the next document on the media, never an update: files
// start on sector boundaries, and a document ending exactly on one is directly followed by the next.
bool moreFollows(ByteSpan after, std::int64_t end) {
    std::size_t i = 0;
    while (i < after.size() && isBlank(after[i])) ++i;
    const ByteSpan text = after.subspan(i);
    if ((end + static_cast<std::int64_t>(i)) % kSectorSize == 0 && startsWith(text, kHeaderStart)) return false;
    return pdfUpdateFollows(text);
}

}  // namespace

bool pdfUpdateFollows(std::span<const std::uint8_t> text) {
    if (startsWith(text, "%") || startsWith(text, "xref")) return true;
    // <digits> <digits> obj
    std::size_t i = 0;
    for (int number = 0; number < 2; ++number) {
        const std::size_t first = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        if (i == first || i >= text.size() || text[i] != ' ') return false;
        ++i;
    }
    return startsWith(text.subspan(i), "obj");
}

namespace {

/// The document up to `end`, where another file begins after unreadable bytes that held its end.
CarvedFile cutShort(CarvedFile file, std::int64_t end) {
    file.size = end - file.offset;
    file.truncated = true;
    appendRemark(file.detail, t("troncato", "truncated"));
    return file;
}

}  // namespace

std::optional<CarvedFile> pdf(BlockReader& reader, std::int64_t offset, ScanMemo* memo) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || offset >= mediaSize) return std::nullopt;
    const std::vector<std::uint8_t> header = reader.read(offset, kHeaderRead);
    if (static_cast<std::int64_t>(header.size()) < kMinimumHeader) return std::nullopt;
    if (!startsWith(header, kHeaderStart) || (header[5] != '1' && header[5] != '2') || header[6] != '.')
        return std::nullopt;

    CarvedFile file;
    file.offset = offset;
    setFileKind(file, "pdf");
    file.detail = "PDF ";
    const auto version = ByteSpan(header).subspan(kVersionStart, kVersionLength);
    if (std::all_of(version.begin(), version.end(), [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }))
        file.detail.append(version.begin(), version.end());

    const std::int64_t room = mediaSize - offset;
    const std::int64_t limit = offset + std::min(kPDFScanLimit, room);
    std::int64_t pos = offset + kSearchStart;
    std::optional<std::int64_t> lastEnd;

    // A linearized document states its length; trusted when an end-of-file marker closes it there.
    // Updates saved later are appended behind that length, so the marker search goes on from there
    // when one follows.
    if (const auto length = linearizedLength(header, room); length && *length > kTailCheck) {
        const auto tail = reader.read(offset + *length - kTailCheck, kTailCheck);
        if (findBytes(tail, kEOFMarker)) {
            if (!moreFollows(reader.read(offset + *length, kAfterMarker), *length)) {
                file.size = *length;
                return file;
            }
            lastEnd = offset + *length;
            pos = *lastEnd;
        }
    }

    // Otherwise the last end-of-file marker that nothing PDF-like follows: documents updated
    // incrementally carry one marker per update. The first marker must start within 64 MiB of the
    // document, each further one within 32 MiB of the end before it.
    NextOccurrenceMemo ownMarkers;
    NextOccurrenceMemo& markers = memo ? memo->pdfMarkers : ownMarkers;
    while (pos < limit) {
        const std::int64_t reach = lastEnd ? *lastEnd + kUpdateReach + 1 : offset + kPDFFirstEOFLimit + 1;
        const auto hit = markers.find(reader, kEOFMarker, pos, std::min(limit, reach));
        if (!hit) {
            if (lastEnd) break;
            // The marker may have been lost to unreadable bytes before the next file.
            if (const auto next = fileAfterUnreadable(reader, offset, std::min(limit, reach)))
                return cutShort(std::move(file), *next);
            return std::nullopt;
        }
        const std::int64_t markerEnd = *hit + static_cast<std::int64_t>(kEOFMarker.size());
        const std::vector<std::uint8_t> afterBytes = reader.read(markerEnd, kAfterMarker);
        const ByteSpan after(afterBytes);
        std::size_t i = 0;
        while (i < after.size() && i < kMarkerLineEnd && isLineEnd(after[i])) ++i;
        const std::int64_t end = markerEnd + static_cast<std::int64_t>(i);
        lastEnd = end;
        if (!moreFollows(after.subspan(i), end - offset)) break;
        pos = end;
    }

    if (!lastEnd || *lastEnd <= offset + kMinimumEnd) return std::nullopt;
    // A marker lost to unreadable bytes sent the search on into the next file, to that file's marker.
    if (const auto next = fileAfterUnreadable(reader, offset, *lastEnd)) return cutShort(std::move(file), *next);
    file.size = *lastEnd - offset;
    return file;
}

}  // namespace tessora::Carvers
