#pragma once

#include <cstdint>

namespace tessora {

/// The carver family a sector's first bytes select.
enum class CarverKind : std::uint8_t {
    none,   ///< no signature: the sector goes to the directory sniffers
    tiff,   ///< TIFF-based raw photos and TIFF images
    zip,    ///< ZIP, Office Open XML, OpenDocument, EPUB
    gif,
    pdf,
    riff,   ///< WebP, AVI, WAV
    png,
    raf,    ///< Fujifilm RAW
    ole,    ///< compound documents
    jpeg,
    iso,    ///< ISO base media (MP4, MOV, HEIC ...)
    mp3,
    bmp,
};

/// The dispatch rule: the carver that the first eight bytes of a sector select. A zero signature word
/// selects nothing; the exact-word tests are mutually exclusive; the byte tests go in table order.
inline CarverKind dispatchSector(const std::uint8_t* b) {
    const std::uint32_t w = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
                            (std::uint32_t(b[3]) << 24);
    switch (w) {
        case 0: return CarverKind::none;
        case 0x002A4949: return CarverKind::tiff;  // "II*\0"
        case 0x00554949: return CarverKind::tiff;  // "IIU\0" Panasonic RW2
        case 0x2A004D4D: return CarverKind::tiff;  // "MM\0*"
        case 0x4F524949: return CarverKind::tiff;  // "IIRO" Olympus ORF
        case 0x53524949: return CarverKind::tiff;  // "IIRS" Olympus ORF variant
        case 0x04034B50: return CarverKind::zip;   // "PK\3\4"
        case 0x38464947: return CarverKind::gif;   // "GIF8"
        case 0x46445025: return CarverKind::pdf;   // "%PDF"
        case 0x46464952: return CarverKind::riff;  // "RIFF"
        case 0x474E5089: return CarverKind::png;   // "\x89PNG"
        case 0x494A5546: return CarverKind::raf;   // "FUJI"
        case 0xE011CFD0: return CarverKind::ole;   // D0 CF 11 E0
        default: break;
    }
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return CarverKind::jpeg;
    if (b[4] == 'f' && b[5] == 't' && b[6] == 'y' && b[7] == 'p') return CarverKind::iso;
    if ((b[0] == 'I' && b[1] == 'D' && b[2] == '3') || (b[0] == 0xFF && (b[1] & 0xE0) == 0xE0)) return CarverKind::mp3;
    if (b[0] == 'B' && b[1] == 'M') return CarverKind::bmp;
    return CarverKind::none;
}

}  // namespace tessora
