/*
 * Checks the byte-wise text helpers: ASCII case folding, trimming with a caller-chosen set of
 * characters, and prefix tests on raw bytes. The tables include non-ASCII bytes that must come
 * through unchanged.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessora {
namespace {

TEST(Text, CaseFoldingTouchesASCIILettersOnly) {
    struct Case {
        std::string_view in, lower, upper;
    };
    const Case cases[] = {
        {"Photo.JPG", "photo.jpg", "PHOTO.JPG"},
        {"", "", ""},
        {"@[`{09_", "@[`{09_", "@[`{09_"},  // neighbours of A-Z and a-z
        {"\xC3\x89t\xC3\xA9 \xC3\x80", "\xC3\x89t\xC3\xA9 \xC3\x80", "\xC3\x89T\xC3\xA9 \xC3\x80"},  // UTF-8 bytes kept
        {"nikon corporation", "nikon corporation", "NIKON CORPORATION"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(asciiLower(c.in), c.lower) << c.in;
        EXPECT_EQ(asciiUpper(c.in), c.upper) << c.in;
    }
}

TEST(Text, TrimmingRemovesTheGivenSpacesAtBothEndsOnly) {
    struct Case {
        std::string_view in, spaces, want;
    };
    // The set passed in decides what goes. With " \t\r" the newline and form feed around
    // "language" stay, while the inner spaces of "language = it" survive because trimming stops at
    // the first other character from each end.
    const Case cases[] = {
        {"  EOS R5 \t", kASCIIWhiteSpace, "EOS R5"},
        {"\v\f\r\n x y \n", kASCIIWhiteSpace, "x y"},
        {" \t\n ", kASCIIWhiteSpace, ""},
        {"", kASCIIWhiteSpace, ""},
        {"\xA0name\x85", kASCIIWhiteSpace, "\xA0name\x85"},  // Latin-1 spaces are not ASCII white space
        {" language = it\r", " \t\r", "language = it"},
        {"\nlanguage\f", " \t\r", "\nlanguage\f"},
    };
    // The input is printed on failure, since the loop's line number is the same for each row.
    for (const Case& c : cases) EXPECT_EQ(trimmed(c.in, c.spaces), c.want) << c.in;
}

TEST(Text, BytesStartWith) {
    const std::string_view pdf = "%PDF-1.7";
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size());
    EXPECT_TRUE(startsWith(bytes, "%PDF-"));
    EXPECT_TRUE(startsWith(bytes, "%PDF-1.7"));
    EXPECT_TRUE(startsWith(bytes, ""));
    EXPECT_FALSE(startsWith(bytes, "%PDF-1.7 "));  // longer than the bytes
    EXPECT_FALSE(startsWith(bytes, "%pdf"));
    // The span holds "%PD", yet the next byte in memory is the F of the full text. A comparison
    // that ignored the span's length would therefore answer true here.
    EXPECT_FALSE(startsWith(bytes.first(3), "%PDF"));
}

}  // namespace
}  // namespace tessora
