/*
 * Checks fixed-width decoding, range checks and a forward cursor over byte spans, mostly at the
 * edges where a read just fits or just fails. The plain decoders answer 0 when a value does not
 * fit, while the tag reader and the cursor answer with an empty optional, and the cursor then
 * stays where it was. Positions near the largest size_t recur throughout, because a bounds check
 * that adds position and width would wrap and accept them. Most tests share one 13-byte buffer, so
 * expected values depend on its exact contents.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tessora {
namespace {

// Bytes 0 to 7 count upwards so that byte order shows in the result, 8 to 11 hold a printable tag,
// and byte 12 is a control character just after it. Changing or lengthening this shifts expected
// values and remaining counts in many tests.
const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 'f', 't', 'y', 'p', 0x7F};

// Adding a width to this wraps to a small number: kHuge + 2 is 1, which looks like a valid end.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

TEST(ByteDecoders, ReadBothByteOrders) {
    const ByteSpan b(kBytes);
    EXPECT_EQ(readLE16(b, 0), 0x0201);
    // Starts at an odd offset, so the decoder has to cope with unaligned data: bytes 02 03 04 05
    // give 0x05040302.
    EXPECT_EQ(readLE32(b, 1), 0x05040302u);
    EXPECT_EQ(readLE64(b, 0), 0x0807060504030201ull);
    EXPECT_EQ(readBE16(b, 0), 0x0102);
    EXPECT_EQ(readBE32(b, 0), 0x01020304u);
    EXPECT_EQ(readBE64(b, 0), 0x0102030405060708ull);
}

// The bytes seen are the first eight of a longer buffer whose next bytes are not zero: a decoder that
// reads past the end of its span returns them instead of 0.
TEST(ByteDecoders, ValuesNotWhollyInsideReadAsZero) {
    const std::vector<std::uint8_t> buffer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                              0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x99, 0x98};
    // With eight bytes visible, the last position that works is 8 minus the width: 6 for 16 bits,
    // 4 for 32 and 0 for 64.
    const ByteSpan b = ByteSpan(buffer).first(8);
    struct Case {
        const char* what;
        // Lambdas without captures convert to this one pointer type and widen each result to 64
        // bits, so decoders of different widths fit in one table.
        std::uint64_t (*read)(ByteSpan, std::size_t);
        std::size_t pos;
        std::uint64_t want;
    };
    // The wrapping positions are chosen so that position plus width comes out as 1 in each case:
    // kHuge + 2, kHuge - 2 + 4 and kHuge - 6 + 8. That sum is below 8, so a check on the sum alone
    // would let the read through.
    const Case cases[] = {
        {"LE16 ending at the end", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE16(s, p); }, 6,
         0x8877},
        {"LE16 one byte past", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE16(s, p); }, 7, 0},
        {"LE16 at the end", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE16(s, p); }, 8, 0},
        {"LE16 far past", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE16(s, p); }, 1000, 0},
        {"LE16 at a wrapping position", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE16(s, p); },
         kHuge, 0},
        {"BE16 one byte past", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readBE16(s, p); }, 7, 0},
        {"LE32 ending at the end", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE32(s, p); }, 4,
         0x88776655},
        {"LE32 one byte past", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE32(s, p); }, 5, 0},
        {"LE32 at a wrapping position", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE32(s, p); },
         kHuge - 2, 0},
        {"BE32 ending at the end", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readBE32(s, p); }, 4,
         0x55667788},
        {"BE32 one byte past", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readBE32(s, p); }, 5, 0},
        {"LE64 the whole span", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE64(s, p); }, 0,
         0x8877665544332211},
        {"LE64 one byte past", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readLE64(s, p); }, 1, 0},
        {"BE64 one byte past", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readBE64(s, p); }, 1, 0},
        {"BE64 at a wrapping position", [](ByteSpan s, std::size_t p) -> std::uint64_t { return readBE64(s, p); },
         kHuge - 6, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read(b, c.pos), c.want) << c.what;
    EXPECT_EQ(readLE32(ByteSpan(), 0), 0u) << "no bytes at all";
}

TEST(ByteDecoders, AsciiTagNeedsFourPrintableBytes) {
    const ByteSpan b(kBytes);
    EXPECT_EQ(asciiTag(b, 8), "ftyp");
    EXPECT_EQ(asciiTag(b, 9), std::nullopt);              // reaches the 0x7F byte
    EXPECT_EQ(asciiTag(b, b.size() - 3), std::nullopt);   // only three bytes left
    EXPECT_EQ(asciiTag(b, b.size() + 10), std::nullopt);  // past the end
    EXPECT_EQ(asciiTag(b, kHuge - 1), std::nullopt);      // a position that wraps when added to
    EXPECT_EQ(asciiTag(b, 0), std::nullopt);              // control bytes
}

TEST(ByteDecoders, FourCCMatchesLittleEndianReadOfTheSameBytes) {
    // Ties the two functions together: a tag constant can be compared directly with a
    // little-endian read of the file's bytes. The first letter therefore lands in the lowest byte,
    // as in "moov", where 'm' is the final 6D.
    EXPECT_EQ(fourCC("ftyp"), readLE32(ByteSpan(kBytes), 8));
    EXPECT_EQ(fourCC("moov"), 0x766F6F6Du);
    // A two-letter code gives 0, not a partly filled value.
    EXPECT_EQ(fourCC("ab"), 0u);
}

TEST(RangeInside, RejectsOverflowAndNegatives) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t offset, length, total;
        bool inside;
    };
    // An empty range may sit exactly at the end (10 + 0 in 10) but not beyond it (11 + 0). The
    // kMax rows have sums that do not fit in a signed 64-bit value, except kMax - 1 + 1 and 0 +
    // kMax, which end exactly at the total and must be accepted.
    const Case cases[] = {
        {0, 10, 10, true},      {10, 0, 10, true},      {5, 6, 10, false},         {-1, 1, 10, false},
        {1, -1, 10, false},     {0, 0, -1, false},      {11, 0, 10, false},        {kMax, kMax, kMax, false},
        {kMax, 1, kMax, false}, {1, kMax, kMax, false}, {kMax - 1, 1, kMax, true}, {0, kMax, kMax, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rangeInside(c.offset, c.length, c.total), c.inside)
            << c.offset << " + " << c.length << " in " << c.total;
}

TEST(RangeInside, SpanFormNeverWraps) {
    const ByteSpan b(kBytes);  // 13 bytes
    EXPECT_TRUE(rangeInside(b, 9, 4));
    EXPECT_TRUE(rangeInside(b, 13, 0));
    EXPECT_FALSE(rangeInside(b, 10, 4));
    EXPECT_FALSE(rangeInside(b, 14, 0));
    // The huge value is tried as position and then as count, since either operand can make the sum
    // wrap to 1.
    EXPECT_FALSE(rangeInside(b, kHuge, 2));
    EXPECT_FALSE(rangeInside(b, 2, kHuge));
    EXPECT_FALSE(rangeInside(b, kHuge / 2 + 1, kHuge / 2 + 1));  // the sum wraps to 0
}

TEST(ByteCursorReads, ShortReadsConsumeNothing) {
    ByteCursor r{ByteSpan(kBytes)};
    EXPECT_EQ(r.be16(), 0x0102);
    EXPECT_EQ(r.le32(), 0x06050403u);
    EXPECT_EQ(r.le64(), std::nullopt);  // 7 bytes remain
    EXPECT_EQ(r.be64(), std::nullopt);
    // Two reads succeeded, 2 + 4 bytes, and the two failed ones moved nothing. The be32() further
    // down relies on this: it takes 07 08 from the counting bytes and 'f' 't' from the tag.
    EXPECT_EQ(r.position(), 6u);
    EXPECT_FALSE(r.skip(8));
    EXPECT_EQ(r.bytes(8), std::nullopt);
    EXPECT_EQ(r.position(), 6u);
    EXPECT_EQ(r.be32(), 0x07086674u);
    EXPECT_EQ(r.le16(), 0x7079);
    EXPECT_EQ(r.le16(), std::nullopt);  // 1 byte remains
    EXPECT_EQ(r.u8(), 0x7F);
    EXPECT_EQ(r.u8(), std::nullopt);
    EXPECT_EQ(r.remaining(), 0u);
    // Asking for nothing succeeds even with nothing left.
    EXPECT_TRUE(r.skip(0));
}

TEST(ByteCursorReads, BytesAndSkipStopAtTheEnd) {
    ByteCursor r{ByteSpan(kBytes)};
    EXPECT_TRUE(r.skip(8));
    const auto tag = r.bytes(4);
    ASSERT_TRUE(tag.has_value());
    // Position 0 is relative to the returned span, which begins at byte 8 of the buffer.
    EXPECT_EQ(asciiTag(*tag, 0), "ftyp");
    EXPECT_TRUE(r.skip(1));  // reads that end exactly at the end succeed
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.bytes(0)->size(), 0u);
}

TEST(ByteCursorReads, HugeCountsNeverWrap) {
    ByteCursor r{ByteSpan(kBytes)};
    ASSERT_TRUE(r.skip(3));
    // Ten bytes remain after the skip. Added to position 3, kHuge and kHuge - 2 wrap to 2 and 0,
    // kHuge / 2 + 1 would turn negative if treated as signed, and 11 is simply one byte too many.
    for (const std::size_t count : {kHuge, kHuge - 2, kHuge / 2 + 1, kBytes.size() - 2}) {
        EXPECT_FALSE(r.skip(count)) << count;
        EXPECT_EQ(r.bytes(count), std::nullopt) << count;
        EXPECT_EQ(r.sub(count), std::nullopt) << count;
        EXPECT_EQ(r.position(), 3u) << count;
    }
}

// A length-prefixed structure inside a longer one: a 16-bit length, then that many bytes, then a
// trailer that belongs to the outer structure.
TEST(ByteCursorReads, SubCursorIsCappedAtTheStructure) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x03, 0xA1, 0xA2, 0xA3, 0xEE, 0xFF};
    ByteCursor outer{ByteSpan(bytes)};
    const auto length = outer.be16();
    // Stops the test when the length is absent or wrong, because it is dereferenced just below.
    ASSERT_EQ(length, 3);
    auto inner = outer.sub(*length);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(outer.position(), 5u);  // the outer cursor stepped over the whole structure
    EXPECT_EQ(inner->remaining(), 3u);
    EXPECT_EQ(inner->be16(), 0xA1A2);
    EXPECT_EQ(inner->be16(), std::nullopt);  // would take a trailer byte: the structure ends first
    EXPECT_EQ(inner->u8(), 0xA3);
    EXPECT_EQ(inner->u8(), std::nullopt);
    EXPECT_EQ(outer.be16(), 0xEEFF);  // the trailer is still the outer cursor's

    ByteCursor again{ByteSpan(bytes)};
    ASSERT_TRUE(again.skip(2));
    EXPECT_EQ(again.sub(6), std::nullopt);  // claims one byte more than there is
    EXPECT_EQ(again.position(), 2u);
    // A structure that takes exactly what is left is accepted and leaves the outer cursor at its
    // end.
    const auto whole = again.sub(5);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->remaining(), 5u);
    EXPECT_EQ(again.remaining(), 0u);
}

}  // namespace
}  // namespace tessora
