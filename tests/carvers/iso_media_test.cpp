#include "carvers/iso_media.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/byte_builder.h"

namespace tessora::Carvers {
namespace {

using testing::ByteBuilder;

// Box size, type, then the first child's size and type.
std::vector<std::uint8_t> box(std::uint32_t size, const char* type, const char* child) {
    return ByteBuilder().be32(size).text(type).be32(108).text(child).build();
}

TEST(DetachedMoov, SizeAndFirstChildDecide) {
    struct Case {
        std::uint32_t size;
        const char* type;
        const char* child;
        bool want;
    };
    const Case cases[] = {
        {5000, "moov", "mvhd", true},      {5000, "moov", "trak", true},
        {5000, "moov", "udta", true},      {5000, "moov", "meta", true},
        {5000, "moov", "iods", true},      {5000, "moov", "free", false},  // not a movie box's first child
        {5000, "mdat", "mvhd", false},     {5000, "MOOV", "mvhd", false},  // types are case-sensitive
        {32, "moov", "mvhd", true},        {31, "moov", "mvhd", false},    // smallest believable box
        {268435456, "moov", "mvhd", true}, {268435457, "moov", "mvhd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " " << c.type << " " << c.child);
        EXPECT_EQ(looksLikeDetachedMoov(box(c.size, c.type, c.child)), c.want);
    }
}

TEST(DetachedMoov, ShortHeadIsRefused) {
    const auto whole = box(5000, "moov", "mvhd");
    EXPECT_TRUE(looksLikeDetachedMoov(whole));
    EXPECT_FALSE(looksLikeDetachedMoov(ByteSpan(whole).first(kMoovProbeBytes - 1)));
    EXPECT_FALSE(looksLikeDetachedMoov({}));
}

}  // namespace
}  // namespace tessora::Carvers
