#pragma once

// Boxes of a movie index (ISO/IEC 14496-12), all fields big-endian, for crafted videos in the engine's tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "support/byte_builder.h"

namespace tessora::testing::mp4 {

using Bytes = std::vector<std::uint8_t>;

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

/// A box with a 32-bit size.
inline Bytes box(std::string_view type, const Bytes& payload) {
    return ByteBuilder().be32(std::uint32_t(8 + payload.size())).text(type).bytes(payload).build();
}

/// Media header, version 0: `duration` in units of `timescale`.
inline Bytes mdhd(std::uint32_t timescale, std::uint32_t duration) {
    return box("mdhd", ByteBuilder()
                           .fill(4, 0)  // version, flags
                           .fill(8, 0)  // creation and modification times
                           .be32(timescale)
                           .be32(duration)
                           .be16(0x55C4)  // language "und"
                           .be16(0)       // quality
                           .build());
}

inline Bytes hdlr(std::string_view handler) {
    return box("hdlr", ByteBuilder()
                           .fill(4, 0)     // version, flags
                           .fill(4, 0)     // pre-defined
                           .text(handler)  // handler type
                           .fill(12, 0)    // reserved
                           .u8(0)          // empty name
                           .build());
}

/// An H.264 sample entry of `width` × `height` whose NAL units have `lengthSize`-byte lengths.
inline Bytes avc1(std::uint16_t width, std::uint16_t height, int lengthSize) {
    const Bytes avcC = box("avcC", ByteBuilder()
                                       .u8(1)  // configuration version
                                       .u8(0x64)
                                       .u8(0)
                                       .u8(0x28)                                   // profile, level
                                       .u8(std::uint8_t(0xFC | (lengthSize - 1)))  // NAL length size
                                       .u8(0xE0)                                   // no parameter sets
                                       .u8(0)
                                       .build());
    return box("avc1", ByteBuilder()
                           .fill(6, 0)  // reserved
                           .be16(1)     // data reference index
                           .fill(16, 0)
                           .be16(width)
                           .be16(height)
                           .be32(0x00480000)
                           .be32(0x00480000)  // 72 dpi
                           .be32(0)
                           .be16(1)      // frames per sample
                           .fill(32, 0)  // compressor name
                           .be16(0x18)   // depth
                           .be16(0xFFFF)
                           .bytes(avcC)
                           .build());
}

inline Bytes stsd(const Bytes& entry) { return box("stsd", ByteBuilder().fill(4, 0).be32(1).bytes(entry).build()); }

/// Sample sizes: `count` samples of `uniform` bytes.
inline Bytes stsz(std::uint32_t uniform, std::uint32_t count) {
    return box("stsz", ByteBuilder().fill(4, 0).be32(uniform).be32(count).build());
}

/// Sample-to-chunk runs: (first chunk, samples per chunk), description index 1.
inline Bytes stsc(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs) {
    ByteBuilder b;
    b.fill(4, 0).be32(std::uint32_t(runs.size()));
    for (const auto& [first, perChunk] : runs) b.be32(first).be32(perChunk).be32(1);
    return box("stsc", b.build());
}

inline Bytes stco(const std::vector<std::uint32_t>& offsets) {
    ByteBuilder b;
    b.fill(4, 0).be32(std::uint32_t(offsets.size()));
    for (const std::uint32_t offset : offsets) b.be32(offset);
    return box("stco", b.build());
}

/// A track: trak > mdia > (mdhd, hdlr, minf > stbl > `tables`).
inline Bytes trak(const Bytes& header, std::string_view handler, const Bytes& tables) {
    return box("trak", box("mdia", join({header, hdlr(handler), box("minf", box("stbl", tables))})));
}

}  // namespace tessora::testing::mp4
