#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "carvers/adts.h"
#include "carvers/amr.h"
#include "carvers/bmp.h"
#include "carvers/crw.h"
#include "carvers/flac.h"
#include "carvers/gif.h"
#include "carvers/iso_media.h"
#include "carvers/jpeg.h"
#include "carvers/matroska.h"
#include "carvers/mp3.h"
#include "carvers/ogg.h"
#include "carvers/mpeg_ps.h"
#include "carvers/mpeg_ts.h"
#include "carvers/ole.h"
#include "carvers/pdf.h"
#include "carvers/png.h"
#include "carvers/raf.h"
#include "carvers/riff.h"
#include "carvers/scan_memo.h"
#include "carvers/tiff.h"
#include "carvers/zip.h"
#include "core/block_reader.h"
#include "core/records.h"

namespace tessora {

/// The carver family a sector's first bytes select.
enum class CarverKind : std::uint8_t {
    none,  ///< no signature: the sector goes to the directory sniffers
    tiff,  ///< TIFF-based raw photos and TIFF images
    zip,   ///< ZIP, Office Open XML, OpenDocument, EPUB
    gif,
    pdf,
    riff,  ///< WebP, AVI, WAV
    png,
    raf,  ///< Fujifilm RAW
    ole,  ///< compound documents
    jpeg,
    iso,  ///< ISO base media (MP4, MOV, HEIC ...)
    mp3,
    bmp,
    matroska,  ///< Matroska, WebM
    crw,       ///< Canon RAW of the CIFF family
    flac,
    ogg,   ///< Vorbis, Opus, FLAC in Ogg
    amr,   ///< AMR and AMR-WB
    adts,  ///< AAC in ADTS frames
    mpegTS,  ///< MPEG transport streams, 188-byte and 192-byte packets
    mpegPS,  ///< MPEG program streams (MPG, VOB, MOD)
};

/// The one shape every carver is called with: the reader, the sector's offset, and the memo of the
/// current walk of the media (null outside a scan).
using Carver = std::optional<CarvedFile> (*)(BlockReader& reader, std::int64_t offset, Carvers::ScanMemo* memo);

/// One row of the dispatch table: the family, the test on a sector's first eight bytes, its carver
/// (null while the family has none).
struct CarverEntry {
    CarverKind kind;
    bool (*matches)(const std::uint8_t* head);
    Carver carve;
};

namespace dispatch_detail {

/// The first four bytes of a sector as a little-endian word.
constexpr std::uint32_t signatureWord(const std::uint8_t* b) {
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}

template <std::uint32_t... Words>
constexpr bool wordIs(const std::uint8_t* b) {
    const std::uint32_t w = signatureWord(b);
    return ((w == Words) || ...);
}

// Carvers that learn nothing from earlier calls of a scan.
template <std::optional<CarvedFile> (*Carve)(BlockReader&, std::int64_t)>
std::optional<CarvedFile> withoutMemo(BlockReader& reader, std::int64_t offset, Carvers::ScanMemo*) {
    return Carve(reader, offset);
}

}  // namespace dispatch_detail

/// The dispatch rule, first matching row wins. The exact-word rows are mutually exclusive; the byte
/// tests after them go in this order.
inline constexpr std::array<CarverEntry, 20> kCarverTable = {{
    {CarverKind::tiff,
     dispatch_detail::wordIs<0x002A4949,   // "II*\0"
                             0x00554949,   // "IIU\0" Panasonic RW2
                             0x2A004D4D,   // "MM\0*"
                             0x4F524949,   // "IIRO" Olympus ORF
                             0x53524949>,  // "IIRS" Olympus ORF variant
     dispatch_detail::withoutMemo<Carvers::tiff>},
    {CarverKind::zip, dispatch_detail::wordIs<0x04034B50>, Carvers::zip},                                  // "PK\3\4"
    {CarverKind::gif, dispatch_detail::wordIs<0x38464947>, Carvers::gif},                                  // "GIF8"
    {CarverKind::pdf, dispatch_detail::wordIs<0x46445025>, Carvers::pdf},                                  // "%PDF"
    {CarverKind::riff, dispatch_detail::wordIs<0x46464952>, dispatch_detail::withoutMemo<Carvers::riff>},  // "RIFF"
    {CarverKind::png, dispatch_detail::wordIs<0x474E5089>, Carvers::png},                                  // "\x89PNG"
    {CarverKind::raf, dispatch_detail::wordIs<0x494A5546>, dispatch_detail::withoutMemo<Carvers::raf>},    // "FUJI"
    {CarverKind::ole, dispatch_detail::wordIs<0xE011CFD0>, Carvers::ole},  // D0 CF 11 E0
    {CarverKind::matroska, dispatch_detail::wordIs<0xA3DF451A>,            // 1A 45 DF A3, the EBML header
     dispatch_detail::withoutMemo<Carvers::matroska>},
    // "II", header length 26, then the "HE" of "HEAPCCDR".
    {CarverKind::crw,
     [](const std::uint8_t* b) {
         return dispatch_detail::signatureWord(b) == 0x001A4949 && dispatch_detail::signatureWord(b + 4) == 0x45480000;
     },
     dispatch_detail::withoutMemo<Carvers::crw>},
    {CarverKind::flac, dispatch_detail::wordIs<0x43614C66>, dispatch_detail::withoutMemo<Carvers::flac>},  // "fLaC"
    {CarverKind::ogg, dispatch_detail::wordIs<0x5367674F>, dispatch_detail::withoutMemo<Carvers::ogg>},    // "OggS"
    {CarverKind::amr, dispatch_detail::wordIs<0x4D412123>, dispatch_detail::withoutMemo<Carvers::amr>},    // "#!AM"
    // A pack header, with the marker bits of MPEG-2 ('01') or MPEG-1 ('0010') after the start code.
    {CarverKind::mpegPS,
     [](const std::uint8_t* b) {
         return dispatch_detail::signatureWord(b) == 0xBA010000 && ((b[4] & 0xC0) == 0x40 || (b[4] & 0xF0) == 0x20);
     },
     dispatch_detail::withoutMemo<Carvers::mpegPS>},
    // A transport packet that opens a table section of the PAT (PID 0) or the SDT (PID 0x11): sync
    // byte, payload unit start, no scrambling, payload only. At the sector's start, with pointer field 0
    // and the PAT's or SDT's table ID (0x00, 0x42; the mask lets 0x02 and 0x40 through too); or behind
    // the 4-byte arrival time code of a BDAV (AVCHD, Blu-ray) stream. One masked word test takes both
    // PIDs, and 0x01 and 0x10, which the carver turns down: a test fewer for every sector.
    {CarverKind::mpegTS,
     [](const std::uint8_t* b) {
         constexpr std::uint32_t kMask = 0xF0EEFFFF;
         constexpr std::uint32_t kTableStart = 0x10004047;
         return ((dispatch_detail::signatureWord(b) & kMask) == kTableStart && b[4] == 0 && (b[5] & 0xBD) == 0) ||
                (dispatch_detail::signatureWord(b + 4) & kMask) == kTableStart;
     },
     Carvers::mpegTS},
    {CarverKind::jpeg, [](const std::uint8_t* b) { return b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; },
     dispatch_detail::withoutMemo<Carvers::jpeg>},
    {CarverKind::iso, [](const std::uint8_t* b) { return b[4] == 'f' && b[5] == 't' && b[6] == 'y' && b[7] == 'p'; },
     dispatch_detail::withoutMemo<Carvers::carveISO>},
    // The ADTS sync is an MPEG audio sync whose layer bits are 00, which no MP3 frame has: its row
    // comes first.
    {CarverKind::adts, [](const std::uint8_t* b) { return Carvers::adtsSync(b); },
     dispatch_detail::withoutMemo<Carvers::adts>},
    // An ID3v2 tag or an MPEG audio frame sync.
    {CarverKind::mp3,
     [](const std::uint8_t* b) {
         return (b[0] == 'I' && b[1] == 'D' && b[2] == '3') || (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0);
     },
     dispatch_detail::withoutMemo<Carvers::mp3>},
    {CarverKind::bmp, [](const std::uint8_t* b) { return b[0] == 'B' && b[1] == 'M'; },
     dispatch_detail::withoutMemo<Carvers::bmp>},
}};

/// The carver that the first eight bytes of a sector select; a zero signature word selects nothing.
constexpr CarverKind dispatchSector(const std::uint8_t* b) {
    if (dispatch_detail::signatureWord(b) == 0) return CarverKind::none;
    // The rows are tried in order, unrolled at compile time: every sector of the media passes here, and
    // each test then compiles to a few inline comparisons instead of an indirect call.
    return [b]<std::size_t... row>(std::index_sequence<row...>) {
        CarverKind kind = CarverKind::none;
        (void)((kCarverTable[row].matches(b) ? (kind = kCarverTable[row].kind, true) : false) || ...);
        return kind;
    }
    (std::make_index_sequence<kCarverTable.size()>{});
}

/// The carver of `kind`; null for `none` and for a family without a carver yet.
constexpr Carver carverFor(CarverKind kind) {
    for (const CarverEntry& entry : kCarverTable)
        if (entry.kind == kind) return entry.carve;
    return nullptr;
}

}  // namespace tessora
