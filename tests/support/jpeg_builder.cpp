/*
 * Builds JPEG segments byte by byte, and complete strings them together into a whole picture with
 * scan data of an exact length. Segment lengths count their own 2 bytes but not the marker, so a
 * changed field list needs a new length.
 */
#include "support/jpeg_builder.h"

namespace tessora::testing::jpeg {

std::vector<std::uint8_t> soi() { return {0xFF, 0xD8}; }

std::vector<std::uint8_t> app(int n, const std::vector<std::uint8_t>& payload) {
    return ByteBuilder()
        .u8(0xFF)
        .u8(std::uint8_t(0xE0 + n))
        .be16(std::uint16_t(payload.size() + 2))  // length counts itself
        .bytes(payload)
        .build();
}

std::vector<std::uint8_t> dqt() {
    // 67 is 2 length bytes, 1 table byte and 64 entries.
    return ByteBuilder().u8(0xFF).u8(0xDB).be16(67).u8(0x00).fill(64, 1).build();  // Pq/Tq, 64 entries
}

std::vector<std::uint8_t> sof(std::uint16_t width, std::uint16_t height, std::uint8_t code) {
    ByteBuilder b;
    // 17 is 2 + 1 + 2 + 2 + 1 and 3 bytes for each of 3 components.
    b.u8(0xFF).u8(code).be16(17).u8(8).be16(height).be16(width).u8(3);  // length, precision, Y, X, Nf
    for (std::uint8_t c = 1; c <= 3; ++c) b.u8(c).u8(0x11).u8(0);       // id, sampling, table
    return b.build();
}

std::vector<std::uint8_t> dht() {
    ByteBuilder b;
    b.u8(0xFF).u8(0xC4).be16(2 + 1 + 16 + 1).u8(0x00).u8(1).fill(15, 0).u8(0);  // one code of length 1
    return b.build();
}

std::vector<std::uint8_t> sos(const std::vector<std::uint8_t>& scanData) {
    ByteBuilder b;
    // 12 covers the header alone; the scan data lies outside the length.
    b.u8(0xFF).u8(0xDA).be16(12).u8(3);
    for (std::uint8_t c = 1; c <= 3; ++c) b.u8(c).u8(0x00);
    b.u8(0).u8(63).u8(0);  // Ss, Se, Ah/Al
    b.bytes(scanData);
    return b.build();
}

std::vector<std::uint8_t> eoi() { return {0xFF, 0xD9}; }

std::vector<std::uint8_t> complete(std::uint16_t width, std::uint16_t height, std::size_t scanBytes) {
    std::vector<std::uint8_t> scan;
    scan.reserve(scanBytes);
    // A step may add two bytes, so the loop can end one byte over.
    for (std::size_t i = 0; scan.size() < scanBytes; ++i) {
        if (i % 97 == 13) {
            scan.push_back(0xFF);  // stuffed byte
            scan.push_back(0x00);
        } else if (i % 1001 == 500) {
            scan.push_back(0xFF);  // restart marker
            scan.push_back(std::uint8_t(0xD0 + (i / 1001) % 8));
        } else {
            scan.push_back(std::uint8_t((i * 37 + 11) % 255));  // never 0xFF
        }
    }
    scan.resize(scanBytes);
    // Trimming can split a pair: with 14 scan bytes the last is the FF pushed at i = 13, which
    // would run into the EOI marker.
    if (!scan.empty() && scan.back() == 0xFF) scan.back() = 0x12;
    ByteBuilder b;
    b.bytes(soi()).bytes(app(0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
    b.bytes(dqt()).bytes(sof(width, height)).bytes(dht()).bytes(sos(scan)).bytes(eoi());
    return b.build();
}

}  // namespace tessora::testing::jpeg
