/*
 * Assembles a made-up CRW photo in memory. A CIFFHeap gathers record data and table entries, and
 * build() joins them into one block. crwFile() nests heaps by passing the finished bytes of one to
 * record() of another, so it works from the innermost heap outwards and puts the root behind the
 * header last. Offsets count from the start of their own heap, so a finished heap can move into
 * its parent unchanged.
 */
#include "support/crw_builder.h"

namespace tessora::testing {
namespace {

void le16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low half first, and le16 puts the low byte first: 0x00010002 becomes 02 00 01 00.
void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    le16(out, static_cast<std::uint16_t>(v));
    le16(out, static_cast<std::uint16_t>(v >> 16));
}

// Record types as Canon names them: storage and data type bits, then the identifier.
constexpr std::uint16_t kRawData = 0x2005;
constexpr std::uint16_t kJpgFromRaw = 0x2007;
constexpr std::uint16_t kImageProps = 0x300A;
constexpr std::uint16_t kExifInformation = 0x300B;
constexpr std::uint16_t kCameraObject = 0x2807;
constexpr std::uint16_t kMakeModel = 0x080A;
constexpr std::uint16_t kOwnerName = 0x0810;
constexpr std::uint16_t kImageInfo = 0x1810;
constexpr std::uint16_t kFileNumber = 0x5817;       // in the record
constexpr std::uint16_t kTargetImageType = 0x500A;  // in the record
constexpr std::uint16_t kCanonModelID = 0x5834;     // in the record

}  // namespace

// The offset is the length of data_ before the new bytes go in, so the entry must be pushed first.
// In the image properties heap the 28 bytes of imageInfo get offset 0 and the camera heap gets
// offset 28.
CIFFHeap& CIFFHeap::record(std::uint16_t type, const std::vector<std::uint8_t>& data) {
    entries_.push_back({type, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data_.size())});
    data_.insert(data_.end(), data.begin(), data.end());
    return *this;
}

CIFFHeap& CIFFHeap::inRecord(std::uint16_t type, std::uint32_t first, std::uint32_t second) {
    entries_.push_back({type, first, second});
    return *this;
}

// Works on a copy of data_, so the heap can still grow afterwards. With the default make and
// model, the camera heap has 20 + 32 bytes of data, so its table starts at 52 and the heap is 52 +
// 2 + 2 * 10 + 4 = 78 bytes long.
std::vector<std::uint8_t> CIFFHeap::build() const {
    std::vector<std::uint8_t> heap = data_;
    const auto tableOffset = static_cast<std::uint32_t>(heap.size());
    le16(heap, static_cast<std::uint16_t>(entries_.size()));
    for (const Entry& e : entries_) {
        le16(heap, e.type);
        le32(heap, e.size);
        le32(heap, e.offset);
    }
    le32(heap, tableOffset);
    return heap;
}

std::vector<std::uint8_t> crwFile(const CRWContent& content) {
    // One record holds both strings, each closed by a zero byte; the model starts right after the
    // zero of the make.
    std::vector<std::uint8_t> makeModel(content.make.begin(), content.make.end());
    makeModel.push_back(0);
    makeModel.insert(makeModel.end(), content.model.begin(), content.model.end());
    makeModel.push_back(0);
    std::vector<std::uint8_t> owner(32, 0);

    std::vector<std::uint8_t> imageInfo;
    le32(imageInfo, content.width);   // image width
    le32(imageInfo, content.height);  // image height
    le32(imageInfo, 0x3F800000);      // pixel aspect ratio 1.0 (float)
    le32(imageInfo, 0);               // rotation
    le32(imageInfo, 12);              // component bit depth
    le32(imageInfo, 12);              // colour bit depth
    le32(imageInfo, 0);               // colour or black and white

    const std::vector<std::uint8_t> camera = CIFFHeap().record(kMakeModel, makeModel).record(kOwnerName, owner).build();
    const std::vector<std::uint8_t> props = CIFFHeap()
                                                .record(kImageInfo, imageInfo)
                                                .record(kCameraObject, camera)
                                                .inRecord(kTargetImageType, 0, 0)
                                                .inRecord(kFileNumber, 1000123, 0)
                                                .build();
    // A heap without record data: its table offset is 0 and it takes 2 + 10 + 4 = 16 bytes.
    const std::vector<std::uint8_t> exif = CIFFHeap().inRecord(kCanonModelID, 0x80000168, 0).build();
    const std::vector<std::uint8_t> root = CIFFHeap()
                                               .record(kJpgFromRaw, content.jpeg)
                                               .record(kRawData, content.raw)
                                               .record(kImageProps, props)
                                               .record(kExifInformation, exif)
                                               .build();

    std::vector<std::uint8_t> file = {'I', 'I'};
    le32(file, 26);  // header length: the root heap starts here
    for (const char c : std::string("HEAPCCDR")) file.push_back(static_cast<std::uint8_t>(c));
    le32(file, 0x00010002);  // version 1.2
    // The fields so far take 2 + 4 + 8 + 4 = 18 bytes; eight zeros fill the header up to the
    // length announced above.
    file.resize(26, 0);      // reserved
    file.insert(file.end(), root.begin(), root.end());
    return file;
}

std::vector<std::uint8_t> sensorNoise(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(count);
    // The product wraps at 32 bits. Adding 1 lets seed 0 start from 1, since xorshift never leaves
    // the state 0.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& b : bytes) {
        // xorshift32
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

}  // namespace tessora::testing
