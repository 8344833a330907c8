// The width and height a picture's header states, read from the few header fields that give them, so
// that a file stating a picture too large to decode is refused before a decoder allocates for it.

#include "previews/stated_picture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/bytes.h"
#include "core/units.h"

namespace tessora {
namespace {

/// Bytes a JPEG may hold between two markers that libjpeg skips as garbage; more and it is no JPEG.
constexpr std::int64_t kJPEGGarbageBytes = 64 * KiB;
/// Extension bytes a GIF may hold before its first image for that image's size to be read.
constexpr std::int64_t kGIFExtensionBytes = 64 * KiB;
/// Samples per pixel and bits per sample beyond which a TIFF is not taken for a picture.
constexpr std::uint32_t kTIFFMostSamples = 16;
constexpr std::uint32_t kTIFFMostBits = 64;

/// Exactly `count` bytes at `offset`, or none.
std::optional<std::vector<std::uint8_t>> exactly(const ReadAt& read, std::int64_t offset, std::int64_t count) {
    if (offset < 0 || count < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes = read(offset, count);
    if (static_cast<std::int64_t>(bytes.size()) != count) return std::nullopt;
    return bytes;
}

std::optional<StatedPicture> sized(PictureFormat format, std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1) return std::nullopt;
    StatedPicture picture;
    picture.format = format;
    picture.width = width;
    picture.height = height;
    return picture;
}

bool isFrameMarker(std::uint8_t marker) {
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

/// The DCT coefficients libjpeg keeps for a whole picture: 64 of 2 bytes per block of every component,
/// the blocks counted in whole MCUs (ITU T.81, A.2.4).
std::int64_t coefficientBytes(std::int64_t width, std::int64_t height, std::span<const std::uint8_t> components) {
    int hMax = 1, vMax = 1;
    for (std::size_t i = 0; i + 2 < components.size(); i += 3) {
        hMax = std::max(hMax, components[i + 1] >> 4);
        vMax = std::max(vMax, components[i + 1] & 0x0F);
    }
    const std::int64_t mcusAcross = (width + 8 * hMax - 1) / (8 * hMax);
    const std::int64_t mcusDown = (height + 8 * vMax - 1) / (8 * vMax);
    std::int64_t blocks = 0;
    for (std::size_t i = 0; i + 2 < components.size(); i += 3)
        blocks += mcusAcross * (components[i + 1] >> 4) * mcusDown * (components[i + 1] & 0x0F);
    return blocks * 64 * 2;
}

/// JPEG (ITU T.81, B.2): segments from the SOI up to the frame header, stepping over the garbage and
/// fill bytes between markers as libjpeg does.
std::optional<StatedPicture> statedJPEG(const ReadAt& read) {
    std::int64_t pos = 2;  // after FF D8
    for (int segment = 0; segment < kJPEGSegmentsBeforeFrame; ++segment) {
        // Up to the next FF, then past any fill FFs to the marker.
        std::int64_t skipped = 0;
        std::uint8_t marker = 0;
        for (;;) {
            const auto two = exactly(read, pos, 2);
            if (!two) return std::nullopt;
            if ((*two)[0] != 0xFF) {
                ++pos;
            } else if ((*two)[1] == 0xFF) {
                ++pos;
            } else if ((*two)[1] == 0x00) {
                pos += 2;
            } else {
                marker = (*two)[1];
                pos += 2;
                break;
            }
            if (++skipped > kJPEGGarbageBytes) return std::nullopt;
        }
        const bool standalone = marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7);
        if (standalone) continue;
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image end or scan before any frame
        const auto lengthBytes = exactly(read, pos, 2);
        if (!lengthBytes) return std::nullopt;
        const std::int64_t length = readBE16(*lengthBytes, 0);
        if (length < 2) return std::nullopt;
        if (isFrameMarker(marker)) {
            // Lf, P, Y, X, Nf and Nf × (C, HV, Tq).
            const auto frame = exactly(read, pos, length);
            if (!frame || length < 8) return std::nullopt;
            const std::int64_t height = readBE16(*frame, 3), width = readBE16(*frame, 5);
            const int count = (*frame)[7];
            if (count < 1 || count > 4 || length < 8 + 3 * count) return std::nullopt;
            const auto components = std::span(*frame).subspan(8, static_cast<std::size_t>(3 * count));
            for (int i = 0; i < count; ++i) {
                const int h = components[3 * i + 1] >> 4, v = components[3 * i + 1] & 0x0F;
                if (h < 1 || h > 4 || v < 1 || v > 4) return std::nullopt;
            }
            auto picture = sized(PictureFormat::jpeg, width, height);  // a height of 0 (DNL) is refused
            if (!picture) return std::nullopt;
            picture->components = count;
            picture->progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            if (picture->progressive) picture->workingBytes = coefficientBytes(width, height, components);
            return picture;
        }
        pos += length;
    }
    return std::nullopt;
}

/// PNG: the IHDR chunk that follows the signature (ISO/IEC 15948, 11.2.2).
std::optional<StatedPicture> statedPNG(std::span<const std::uint8_t> head) {
    if (head.size() < 24 || readBE32(head, 8) != 13 || std::memcmp(head.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    return sized(PictureFormat::png, readBE32(head, 16), readBE32(head, 20));
}

/// GIF (GIF89a, sections 18 and 20): the logical screen, and the first image when it lies in the first
/// blocks; Qt's reader makes its canvas the size of the screen.
std::optional<StatedPicture> statedGIF(const ReadAt& read, std::span<const std::uint8_t> head) {
    if (head.size() < 13) return std::nullopt;
    std::int64_t width = readLE16(head, 6), height = readLE16(head, 8);
    std::int64_t pos = 13;
    if (head[10] & 0x80) pos += 3 * (std::int64_t{2} << (head[10] & 0x07));  // the global colour table
    while (pos < 13 + kGIFExtensionBytes) {
        const auto introducer = exactly(read, pos, 1);
        if (!introducer) break;
        if ((*introducer)[0] == 0x2C) {  // image descriptor: left, top, width, height
            if (const auto descriptor = exactly(read, pos + 1, 8)) {
                width = std::max<std::int64_t>(width, readLE16(*descriptor, 0) + readLE16(*descriptor, 4));
                height = std::max<std::int64_t>(height, readLE16(*descriptor, 2) + readLE16(*descriptor, 6));
            }
            break;
        }
        if ((*introducer)[0] != 0x21) break;
        pos += 2;  // introducer and label, then data sub-blocks up to an empty one
        for (;;) {
            const auto size = exactly(read, pos, 1);
            if (!size || pos >= 13 + kGIFExtensionBytes) return sized(PictureFormat::gif, width, height);
            pos += 1 + (*size)[0];
            if ((*size)[0] == 0) break;
        }
    }
    return sized(PictureFormat::gif, width, height);
}

/// BMP: the width and height of its info header (core header of 12 bytes, or 40 and more).
std::optional<StatedPicture> statedBMP(std::span<const std::uint8_t> head) {
    if (head.size() < 26) return std::nullopt;
    const std::uint32_t headerBytes = readLE32(head, 14);
    if (headerBytes == 12) return sized(PictureFormat::bmp, readLE16(head, 18), readLE16(head, 20));
    if (headerBytes < 40) return std::nullopt;
    const auto width = static_cast<std::int32_t>(readLE32(head, 18));
    const auto height = static_cast<std::int32_t>(readLE32(head, 22));  // negative: stored top-down
    return sized(PictureFormat::bmp, width, height == std::numeric_limits<std::int32_t>::min() ? 0 : std::abs(height));
}

/// WebP (RFC 9649): the first chunk, VP8X's canvas or the frame header of VP8 or VP8L.
std::optional<StatedPicture> statedWebP(std::span<const std::uint8_t> head) {
    if (head.size() < 30) return std::nullopt;
    const auto chunk = std::string_view(reinterpret_cast<const char*>(head.data()) + 12, 4);
    auto le24 = [&head](std::size_t pos) { return readLE16(head, pos) | std::uint32_t{head[pos + 2]} << 16; };
    if (chunk == "VP8X") return sized(PictureFormat::webp, 1 + le24(24), 1 + le24(27));
    if (chunk == "VP8L") {
        if (head[20] != 0x2F) return std::nullopt;
        const std::uint32_t bits = readLE32(head, 21);
        return sized(PictureFormat::webp, 1 + (bits & 0x3FFF), 1 + ((bits >> 14) & 0x3FFF));
    }
    if (chunk == "VP8 ") {
        if (head[23] != 0x9D || head[24] != 0x01 || head[25] != 0x2A) return std::nullopt;
        return sized(PictureFormat::webp, readLE16(head, 26) & 0x3FFF, readLE16(head, 28) & 0x3FFF);
    }
    return std::nullopt;
}

/// TIFF 6.0: the size of the first IFD's picture, and its largest strip or tile.
std::optional<StatedPicture> statedTIFF(const ReadAt& read, std::span<const std::uint8_t> head) {
    const bool little = head[0] == 'I';
    auto u16 = [little](std::span<const std::uint8_t> b, std::size_t pos) {
        return little ? readLE16(b, pos) : readBE16(b, pos);
    };
    auto u32 = [little](std::span<const std::uint8_t> b, std::size_t pos) {
        return little ? readLE32(b, pos) : readBE32(b, pos);
    };
    if (u16(head, 2) != 42) return std::nullopt;  // 43 is BigTIFF
    const std::int64_t ifd = u32(head, 4);
    const auto countBytes = exactly(read, ifd, 2);
    if (!countBytes) return std::nullopt;
    const std::int64_t count = u16(*countBytes, 0);
    const auto entries = exactly(read, ifd + 2, 12 * count);
    if (!entries) return std::nullopt;
    std::uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0, samples = 1, bits = 1;
    std::uint32_t rowsPerStrip = std::numeric_limits<std::uint32_t>::max();
    for (std::int64_t i = 0; i < count; ++i) {
        const std::size_t at = static_cast<std::size_t>(12 * i);
        const std::uint16_t tag = u16(*entries, at), type = u16(*entries, at + 2);
        // The first value of a SHORT or LONG field; several SHORTs that do not fit in the entry are
        // read where it points.
        std::uint32_t value = 0;
        if (type == 3) {
            value = u16(*entries, at + 8);
            if (u32(*entries, at + 4) > 2) {
                const auto pointed = exactly(read, u32(*entries, at + 8), 2);
                if (!pointed) return std::nullopt;
                value = u16(*pointed, 0);
            }
        } else if (type == 4) {
            value = u32(*entries, at + 8);
        } else {
            continue;
        }
        switch (tag) {
            case 256: width = value; break;
            case 257: height = value; break;
            case 258: bits = value; break;
            case 277: samples = value; break;
            case 278: rowsPerStrip = value; break;
            case 322: tileWidth = value; break;
            case 323: tileHeight = value; break;
            default: break;
        }
    }
    if (samples < 1 || samples > kTIFFMostSamples || bits < 1 || bits > kTIFFMostBits) return std::nullopt;
    auto picture = sized(PictureFormat::tiff, width, height);
    if (!picture) return std::nullopt;
    auto rowBytes = [&](std::int64_t pixels) { return (pixels * samples * bits + 7) / 8; };
    if (tileWidth > 0 || tileHeight > 0)
        picture->workingBytes = rowBytes(tileWidth) * tileHeight;
    else
        picture->workingBytes = rowBytes(width) * std::min(rowsPerStrip, height);
    return picture;
}

/// The payload of the first box of `type` among the boxes that fill `container` (ISO/IEC 14496-12, 4.2);
/// none when there is none or a box's size leads out of the container.
std::optional<std::span<const std::uint8_t>> childBox(std::span<const std::uint8_t> container,
                                                      std::string_view type) {
    std::size_t pos = 0;
    while (container.size() - pos >= 8) {
        std::uint64_t size = readBE32(container, pos);
        std::size_t header = 8;
        if (size == 1) {
            if (container.size() - pos < 16) return std::nullopt;
            size = readBE64(container, pos + 8);
            header = 16;
        } else if (size == 0) {
            size = container.size() - pos;
        }
        if (size < header || size > container.size() - pos) return std::nullopt;
        if (std::memcmp(container.data() + pos + 4, type.data(), 4) == 0)
            return container.subspan(pos + header, static_cast<std::size_t>(size) - header);
        pos += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

/// A HEIF item's data as iloc places it (ISO/IEC 14496-12, 8.11.3): its first extent, in the file
/// (construction method 0) or in the idat box (1).
struct ItemPlace {
    std::uint32_t id = 0;
    int method = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

std::optional<std::uint64_t> sizedField(ByteCursor& cursor, int bytes) {
    switch (bytes) {
        case 0: return 0;
        case 4: return cursor.be32();
        case 8: return cursor.be64();
        default: return std::nullopt;
    }
}

std::optional<std::vector<ItemPlace>> itemPlaces(std::span<const std::uint8_t> iloc) {
    ByteCursor cursor(iloc);
    const auto version = cursor.u8();
    if (!version || *version > 2 || !cursor.skip(3)) return std::nullopt;
    const auto sizes = cursor.be16();
    if (!sizes) return std::nullopt;
    const int offsetBytes = *sizes >> 12, lengthBytes = (*sizes >> 8) & 0xF, baseBytes = (*sizes >> 4) & 0xF;
    const int indexBytes = *version >= 1 ? *sizes & 0xF : 0;
    std::optional<std::uint32_t> count;
    if (*version < 2) {
        if (const auto c = cursor.be16()) count = *c;
    } else {
        count = cursor.be32();
    }
    if (!count) return std::nullopt;
    std::vector<ItemPlace> places;
    for (std::uint32_t i = 0; i < *count; ++i) {
        ItemPlace place;
        if (*version < 2) {
            const auto id = cursor.be16();
            if (!id) return std::nullopt;
            place.id = *id;
        } else {
            const auto id = cursor.be32();
            if (!id) return std::nullopt;
            place.id = *id;
        }
        if (*version >= 1) {
            const auto method = cursor.be16();
            if (!method) return std::nullopt;
            place.method = *method & 0xF;
        }
        const auto base = (cursor.skip(2) ? sizedField(cursor, baseBytes) : std::nullopt);  // after data_reference_index
        const auto extents = cursor.be16();
        if (!base || !extents) return std::nullopt;
        for (std::uint16_t e = 0; e < *extents; ++e) {
            if (!sizedField(cursor, indexBytes)) return std::nullopt;
            const auto offset = sizedField(cursor, offsetBytes), length = sizedField(cursor, lengthBytes);
            if (!offset || !length) return std::nullopt;
            if (e == 0) {
                place.offset = *base + *offset;
                place.length = *length;
            }
        }
        places.push_back(place);
    }
    return places;
}

/// The items of a given type in iinf (ISO/IEC 14496-12, 8.11.6), from their infe boxes of version 2 or 3.
std::vector<std::uint32_t> itemsOfType(std::span<const std::uint8_t> iinf, std::string_view type) {
    std::vector<std::uint32_t> items;
    if (iinf.size() < 4) return items;
    const std::size_t entriesAt = iinf[0] == 0 ? 6 : 8;  // version, flags, then a 16- or 32-bit count
    if (iinf.size() < entriesAt) return items;
    auto rest = iinf.subspan(entriesAt);
    while (const auto entry = childBox(rest, "infe")) {
        ByteCursor cursor(*entry);
        const auto version = cursor.u8();
        std::optional<std::uint32_t> id;
        if (version && cursor.skip(3) && (*version == 2 || *version == 3)) {
            if (*version == 2) {
                if (const auto id16 = cursor.be16()) id = *id16;
            } else {
                id = cursor.be32();
            }
            const auto itemType = cursor.skip(2) ? cursor.bytes(4) : std::nullopt;  // after item_protection_index
            if (id && itemType && std::memcmp(itemType->data(), type.data(), 4) == 0) items.push_back(*id);
        }
        // The next boxes after this infe.
        const std::size_t consumed = static_cast<std::size_t>(entry->data() + entry->size() - rest.data());
        rest = rest.subspan(consumed);
    }
    return items;
}

}  // namespace

std::optional<PictureSize> heifLargestDerivedImage(std::span<const std::uint8_t> bytes) {
    const auto meta = childBox(bytes, "meta");
    if (!meta || meta->size() < 4) return PictureSize{};
    const auto children = meta->subspan(4);
    const auto iinf = childBox(children, "iinf");
    if (!iinf) return PictureSize{};
    std::vector<std::uint32_t> derived = itemsOfType(*iinf, "grid");
    const std::size_t grids = derived.size();
    const std::vector<std::uint32_t> overlays = itemsOfType(*iinf, "iovl");
    derived.insert(derived.end(), overlays.begin(), overlays.end());
    if (derived.empty()) return PictureSize{};
    const auto iloc = childBox(children, "iloc");
    if (!iloc) return std::nullopt;
    const auto places = itemPlaces(*iloc);
    if (!places) return std::nullopt;
    const auto idat = childBox(children, "idat");

    PictureSize largest;
    for (std::size_t i = 0; i < derived.size(); ++i) {
        const auto place = std::find_if(places->begin(), places->end(),
                                        [&](const ItemPlace& p) { return p.id == derived[i]; });
        if (place == places->end() || place->method > 1 || (place->method == 1 && !idat)) return std::nullopt;
        const std::span<const std::uint8_t> within = place->method == 1 ? *idat : bytes;
        if (place->offset > within.size() || place->length > within.size() - place->offset) return std::nullopt;
        ByteCursor cursor(within.subspan(static_cast<std::size_t>(place->offset), static_cast<std::size_t>(place->length)));
        // grid: version, flags, rows - 1, columns - 1, width, height; iovl: version, flags, four 16-bit
        // fill values, then width and height; a flags bit 0 makes the sizes 32-bit.
        const auto version = cursor.u8(), flags = cursor.u8();
        const bool skipped = i < grids ? cursor.skip(2) : cursor.skip(8);
        if (!version || !flags || !skipped) return std::nullopt;
        std::optional<std::uint32_t> width, height;
        if (*flags & 1) {
            width = cursor.be32();
            height = cursor.be32();
        } else {
            if (const auto w = cursor.be16()) width = *w;
            if (const auto h = cursor.be16()) height = *h;
        }
        if (!width || !height) return std::nullopt;
        if (std::int64_t{*width} * *height >= largest.width * largest.height) largest = PictureSize{*width, *height};
    }
    return largest;
}

bool heifTurnsItself(std::span<const std::uint8_t> bytes) {
    const auto meta = childBox(bytes, "meta");
    if (!meta || meta->size() < 4) return false;
    const auto properties = childBox(meta->subspan(4), "iprp");  // meta is a full box: version and flags first
    if (!properties) return false;
    const auto container = childBox(*properties, "ipco");
    return container && (childBox(*container, "irot") || childBox(*container, "imir"));
}

std::optional<StatedPicture> statedPicture(const ReadAt& read) {
    const std::vector<std::uint8_t> head = read(0, 32);
    auto starts = [&head](std::string_view magic, std::size_t at = 0) {
        return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts("\xFF\xD8\xFF")) return statedJPEG(read);
    if (starts("\x89PNG\r\n\x1A\n")) return statedPNG(head);
    if (starts("GIF87a") || starts("GIF89a")) return statedGIF(read, head);
    if (starts("BM")) return statedBMP(head);
    if (starts("RIFF") && starts("WEBP", 8)) return statedWebP(head);
    if (starts("II") || starts("MM")) {
        if (head.size() < 8) return std::nullopt;
        return statedTIFF(read, head);
    }
    return std::nullopt;
}

std::optional<StatedPicture> statedPicture(std::span<const std::uint8_t> bytes) {
    return statedPicture([bytes](std::int64_t offset, std::int64_t count) {
        std::vector<std::uint8_t> out;
        if (offset < 0 || count < 1 || offset >= static_cast<std::int64_t>(bytes.size())) return out;
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(bytes.size()) - offset);
        out.assign(bytes.begin() + offset, bytes.begin() + offset + n);
        return out;
    });
}

}  // namespace tessora
