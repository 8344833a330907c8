#include "core/bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessora {
namespace {

const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'f', 't', 'y', 'p', 0x7F};

TEST(ByteDecoders, ReadBothByteOrders) {
    const ByteSpan b(kBytes);
    EXPECT_EQ(readLE16(b, 0), 0x0201);
    EXPECT_EQ(readLE32(b, 1), 0x05040302u);
    EXPECT_EQ(readLE64(b, 0), 0x0807060504030201ull);
    EXPECT_EQ(readBE16(b, 0), 0x0102);
    EXPECT_EQ(readBE32(b, 0), 0x01020304u);
    EXPECT_EQ(readBE64(b, 0), 0x0102030405060708ull);
}

TEST(ByteDecoders, AsciiTagNeedsFourPrintableBytes) {
    const ByteSpan b(kBytes);
    EXPECT_EQ(asciiTag(b, 8), "ftyp");
    EXPECT_EQ(asciiTag(b, 9), std::nullopt);                // reaches the 0x7F byte
    EXPECT_EQ(asciiTag(b, b.size() - 3), std::nullopt);     // only three bytes left
    EXPECT_EQ(asciiTag(b, b.size() + 10), std::nullopt);    // past the end
    EXPECT_EQ(asciiTag(b, 0), std::nullopt);                // control bytes
}

TEST(ByteDecoders, FourCCMatchesLittleEndianReadOfTheSameBytes) {
    EXPECT_EQ(fourCC("ftyp"), readLE32(ByteSpan(kBytes), 8));
    EXPECT_EQ(fourCC("moov"), 0x766F6F6Du);
}

TEST(RangeInside, RejectsOverflowAndNegatives) {
    EXPECT_TRUE(rangeInside(0, 10, 10));
    EXPECT_TRUE(rangeInside(10, 0, 10));
    EXPECT_FALSE(rangeInside(5, 6, 10));
    EXPECT_FALSE(rangeInside(-1, 1, 10));
    EXPECT_FALSE(rangeInside(1, -1, 10));
    EXPECT_FALSE(rangeInside(INT64_MAX, INT64_MAX, INT64_MAX));
}

TEST(SpanReaderCursor, ShortReadsConsumeNothing) {
    SpanReader r{ByteSpan(kBytes)};
    EXPECT_EQ(r.readBE16(), 0x0102);
    EXPECT_EQ(r.readLE32(), 0x06050403u);
    EXPECT_EQ(r.readLE64(), std::nullopt);  // 7 bytes remain
    EXPECT_EQ(r.position(), 6u);
    EXPECT_FALSE(r.skip(8));
    EXPECT_TRUE(r.skip(7));
    EXPECT_EQ(r.readU8(), std::nullopt);
    EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace tessora
