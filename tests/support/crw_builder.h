#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessora::testing {

/// One heap of a CIFF file (Canon CRW): its records' data one after the other, then the record table (a
/// 16-bit count, ten bytes a record: type, size, offset from the heap's start), then the table's offset.
class CIFFHeap {
public:
    /// A record whose data lies in the heap.
    CIFFHeap& record(std::uint16_t type, const std::vector<std::uint8_t>& data);
    /// A record whose eight bytes of data take the size and offset fields (storage bits 0x4000).
    CIFFHeap& inRecord(std::uint16_t type, std::uint32_t first, std::uint32_t second);
    /// The heap's bytes.
    std::vector<std::uint8_t> build() const;

private:
    struct Entry {
        std::uint16_t type;
        std::uint32_t size;
        std::uint32_t offset;
    };
    std::vector<std::uint8_t> data_;
    std::vector<Entry> entries_;
};

/// What goes into a made-up CRW photo.
struct CRWContent {
    std::vector<std::uint8_t> jpeg;  ///< the large preview (JpgFromRaw)
    std::vector<std::uint8_t> raw;   ///< the sensor data
    std::uint32_t width = 3072;
    std::uint32_t height = 2048;
    std::string make = "Canon";
    std::string model = "Canon EOS 10D";
};

/// A CRW file laid out as Canon's EOS cameras write it: the 26-byte header, then the root heap with the
/// preview JPEG, the sensor data, the image properties heap (image info, the camera object heap with
/// make and model, the file number) and the EXIF information heap (the model ID of an EOS 10D).
std::vector<std::uint8_t> crwFile(const CRWContent& content);

/// Deterministic bytes that look like compressed sensor data (no zero runs, no structure).
std::vector<std::uint8_t> sensorNoise(std::size_t count, std::uint32_t seed = 1);

}  // namespace tessora::testing
