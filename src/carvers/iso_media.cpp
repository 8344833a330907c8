#include "carvers/iso_media.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "carvers/limits.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/units.h"

namespace tessora::Carvers {
namespace {

// A box header: 32-bit size and type, then a 64-bit size when the 32-bit one is 1.
constexpr std::int64_t kBoxHeaderRead = 16;
constexpr std::int64_t kShortHeader = 8;
constexpr std::size_t kMajorBrandAt = 8;
// An "ftyp" box holds the major brand, its version and up to about a thousand compatible brands.
constexpr std::uint32_t kMinFtypSize = 16;
constexpr std::uint32_t kMaxFtypSize = 4'096;
constexpr std::uint64_t kLargestBoxSize = std::numeric_limits<std::int64_t>::max();

// A detached "moov" box is believed only with a plausible size and a known first child.
constexpr std::uint32_t kMinProbeBoxSize = 32;
constexpr std::uint32_t kMaxProbeBoxSize = 268'435'456;

// The box types that may follow one another at the top level of a file.
constexpr std::array<std::string_view, 23> kTopLevelTypes = {
    "ftyp", "moov", "mdat", "free", "skip", "wide", "uuid", "meta", "moof", "mfra", "mfro", "sidx",
    "ssix", "styp", "pnot", "udta", "prfl", "emsg", "pdin", "junk", "frea", "thnl", "bloc",
};

bool isTopLevelType(std::uint32_t type) {
    return std::ranges::any_of(kTopLevelTypes, [type](std::string_view known) { return fourCC(known) == type; });
}

// A type made of letters, digits and spaces, as real box types are.
bool isPlausibleType(ByteSpan header) {
    return std::all_of(header.begin() + 4, header.begin() + 8, [](std::uint8_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
    });
}

// The extension a major brand stands for; compatible brands are not looked at.
std::string_view extensionOfBrand(std::string_view brand) {
    if (brand == "qt  ") return "mov";
    if (brand == "heic" || brand == "heix" || brand == "hevc" || brand == "mif1" || brand == "msf1") return "heic";
    if (brand == "avif") return "avif";
    if (brand == "M4A ") return "m4a";
    if (brand == "M4V ") return "m4v";
    if (brand == "crx ") return "cr3";
    if (brand.starts_with("3g")) return "3gp";
    return "mp4";
}

struct Walk {
    std::int64_t pos = 0;
    std::int64_t count = 0;
    bool sawMoov = false;
    bool sawMdat = false;
    bool sawMeta = false;
    bool openEnded = false;
    bool truncated = false;
    std::optional<std::int64_t> lastMdat;  // the last box walked, when it is an "mdat"
    MP4Layout layout;
};

// Whether a top-level box of a known type starts at `at` (its header within the media).
bool knownBoxAt(BlockReader& reader, std::int64_t at) {
    const std::vector<std::uint8_t> header = reader.read(at, kShortHeader);
    return static_cast<std::int64_t>(header.size()) == kShortHeader && isTopLevelType(readLE32(header, 4));
}

// The size of the "mdat" box at `at` when its size field lost one bit: a media data box followed by its
// index ends where a "moov" box begins, and one flipped bit would put that end past the media or onto
// bytes that are no box. Only a size one bit away whose end holds a movie box is taken.
std::optional<std::int64_t> sizeOneBitAway(BlockReader& reader, std::int64_t at, std::int64_t size,
                                           std::int64_t headerSize) {
    for (int bit = 62; bit >= 0; --bit) {
        const std::int64_t candidate = size ^ (std::int64_t{1} << bit);
        if (candidate < headerSize || !rangeInside(at, candidate + kMoovProbeBytes, reader.size())) continue;
        if (looksLikeDetachedMoov(reader.read(at + candidate, kMoovProbeBytes))) return candidate;
    }
    return std::nullopt;
}

// Follows the chain of top-level boxes from `walk.pos` to where it ends: an unreadable or implausible
// header, the media end (only "mdat" may run past it), an "mdat" of size 0, or an unknown type after
// both the index and the media data.
void walkBoxes(BlockReader& reader, std::int64_t offset, Walk& walk) {
    const std::int64_t mediaSize = reader.size();
    while (walk.count < kISOMaxTopLevelBoxes) {
        const std::vector<std::uint8_t> header = reader.read(offset + walk.pos, kBoxHeaderRead);
        if (static_cast<std::int64_t>(header.size()) < kShortHeader || !asciiTag(header, 4)) return;
        const std::uint32_t type = readLE32(header, 4);
        // A file of this family holds one file type box, at its start: another one begins the next
        // file (cameras write files back to back, and one may end exactly where the next begins).
        if (type == fourCC("ftyp")) return;
        if (!isTopLevelType(type)) {
            // Both halves of a movie are there: what follows is another file.
            if (walk.sawMoov && walk.sawMdat) return;
            if (!isPlausibleType(header)) return;
        }
        ++walk.count;
        const bool isMdat = type == fourCC("mdat");
        std::int64_t size = readBE32(header, 0);
        if (size == 1) {
            if (static_cast<std::int64_t>(header.size()) < kBoxHeaderRead) return;
            const std::uint64_t large = readBE64(header, 8);
            if (large >= kLargestBoxSize || large < static_cast<std::uint64_t>(kBoxHeaderRead)) return;
            size = static_cast<std::int64_t>(large);
        } else if (size == 0) {
            // Media data "to the end of the file": a recording that was never finalised.
            if (!isMdat) return;
            walk.openEnded = walk.sawMdat = true;
            return;
        } else if (size < kShortHeader) {
            return;
        }
        // Media data before its index whose size leads past the media or to no box: one damaged bit
        // would hide the index, and every file behind the claimed end.
        if (isMdat && !walk.sawMoov) {
            const std::int64_t at = offset + walk.pos;
            const bool leadsNowhere =
                !rangeInside(at, size, mediaSize) ||
                (rangeInside(at, size + kShortHeader, mediaSize) && !knownBoxAt(reader, at + size));
            if (leadsNowhere) {
                const std::int64_t headerSize = readBE32(header, 0) == 1 ? kBoxHeaderRead : kShortHeader;
                if (const auto repaired = sizeOneBitAway(reader, at, size, headerSize)) size = *repaired;
            }
        }
        if (!rangeInside(offset + walk.pos, size, mediaSize)) {
            if (!isMdat) return;
            walk.truncated = walk.sawMdat = true;
            walk.lastMdat = walk.pos;
            walk.pos = mediaSize - offset;
            return;
        }
        walk.lastMdat = isMdat ? std::optional(walk.pos) : std::nullopt;
        if (type == fourCC("moov")) {
            if (!walk.sawMoov) {
                walk.layout.moovOffset = walk.pos;
                walk.layout.moovSize = size;
            }
            walk.sawMoov = true;
        } else if (isMdat) {
            if (!walk.sawMdat) walk.layout.mdatOffset = walk.pos;
            walk.sawMdat = true;
        } else if (type == fourCC("meta")) {
            walk.sawMeta = true;
        }
        walk.pos += size;
    }
}

}  // namespace

std::optional<ISOMedia> isoMedia(BlockReader& reader, std::int64_t offset) {
    const std::vector<std::uint8_t> head = reader.read(offset, kBoxHeaderRead);
    if (static_cast<std::int64_t>(head.size()) < kBoxHeaderRead || readLE32(head, 4) != fourCC("ftyp")) return {};
    const std::optional<std::string> brand = asciiTag(head, kMajorBrandAt);
    if (!brand) return {};
    const std::uint32_t ftypSize = readBE32(head, 0);
    if (ftypSize < kMinFtypSize || ftypSize > kMaxFtypSize || ftypSize % 4 != 0) return {};

    Walk walk;
    walk.pos = ftypSize;
    walkBoxes(reader, offset, walk);
    if (!walk.sawMoov && !walk.sawMdat && !walk.sawMeta) return {};

    std::string detail;
    const auto note = [&detail](const std::string& text) {
        if (!detail.empty()) detail += " \u00B7 ";
        detail += text;
    };
    if (walk.openEnded) note(t("dimensione stimata (file non finalizzato)", "estimated size (file not finalized)"));
    if (walk.truncated) note(t("troncato", "truncated"));
    if (walk.sawMdat && !walk.sawMoov && !walk.sawMeta)
        note(t("indice (moov) assente: potrebbe non essere riproducibile", "index (moov) missing: may not play"));

    const std::string_view ext = extensionOfBrand(*brand);
    ISOMedia found{fileOfKind(offset, walk.openEnded ? 0 : walk.pos, ext, std::move(detail)), std::nullopt,
                   walk.lastMdat};
    found.file.sizeEstimated = walk.openEnded;
    found.file.truncated = walk.truncated;
    // Videos, and M4A sound, which keeps the same index: the passes after the scan read it.
    if (found.file.category() == CarvedFile::Category::video || found.file.ext == "m4a") {
        MP4Layout layout = walk.layout;
        layout.contiguousEnd = walk.pos;
        layout.needsMoov = walk.sawMdat && !walk.sawMoov && !walk.sawMeta && !walk.openEnded && !walk.truncated;
        found.layout = layout;
    }
    return found;
}

std::optional<CarvedFile> carveISO(BlockReader& reader, std::int64_t offset) {
    std::optional<ISOMedia> found = isoMedia(reader, offset);
    if (!found) return std::nullopt;
    return std::move(found->file);
}

void recordLayout(MP4Layouts& layouts, std::vector<int>& moovPhases, std::int64_t offset, const MP4Layout& layout) {
    layouts.insert_or_assign(offset, layout);
    if (!layout.needsMoov) return;
    // The index of a recording cut after its media data would start right behind it, at this
    // position within a sector of wherever it was written.
    const int phase = static_cast<int>((offset + layout.contiguousEnd) % kSectorSize);
    if (std::ranges::find(moovPhases, phase) == moovPhases.end()) moovPhases.push_back(phase);
}

bool looksLikeDetachedMoov(ByteSpan head) {
    if (static_cast<std::int64_t>(head.size()) < kMoovProbeBytes) return false;
    const std::uint32_t size = readBE32(head, 0);
    if (readLE32(head, 4) != fourCC("moov") || size < kMinProbeBoxSize || size > kMaxProbeBoxSize) return false;
    const std::uint32_t child = readLE32(head, 12);
    return child == fourCC("mvhd") || child == fourCC("trak") || child == fourCC("udta") || child == fourCC("meta") ||
           child == fourCC("iods");
}

}  // namespace tessora::Carvers
