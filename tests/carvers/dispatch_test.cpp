#include "carvers/dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tessora {
namespace {

std::array<std::uint8_t, 8> head(std::initializer_list<std::uint8_t> bytes) {
    std::array<std::uint8_t, 8> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

TEST(Dispatch, EveryRowOfTheTable) {
    using K = CarverKind;
    const std::pair<std::array<std::uint8_t, 8>, K> cases[] = {
        {head({'I', 'I', '*', 0}), K::tiff},
        {head({'I', 'I', 'U', 0}), K::tiff},
        {head({'M', 'M', 0, '*'}), K::tiff},
        {head({'I', 'I', 'R', 'O'}), K::tiff},
        {head({'I', 'I', 'R', 'S'}), K::tiff},
        {head({'P', 'K', 3, 4}), K::zip},
        {head({'G', 'I', 'F', '8', '9', 'a'}), K::gif},
        {head({'%', 'P', 'D', 'F', '-', '1'}), K::pdf},
        {head({'R', 'I', 'F', 'F'}), K::riff},
        {head({0x89, 'P', 'N', 'G', 0x0D, 0x0A}), K::png},
        {head({'F', 'U', 'J', 'I'}), K::raf},
        {head({0xD0, 0xCF, 0x11, 0xE0}), K::ole},
        {head({0xFF, 0xD8, 0xFF, 0xE1}), K::jpeg},
        {head({0, 0, 0, 0x18, 'f', 't', 'y', 'p'}), K::iso},
        {head({'I', 'D', '3', 4}), K::mp3},
        {head({0xFF, 0xFB, 0x90, 0x64}), K::mp3},
        {head({'B', 'M', 0x36, 0x10}), K::bmp},
        {head({'h', 'e', 'l', 'l', 'o'}), K::none},
    };
    for (const auto& [bytes, want] : cases)
        EXPECT_EQ(dispatchSector(bytes.data()), want) << std::string(bytes.begin(), bytes.begin() + 4);
}

TEST(Dispatch, OrderOfTheByteTests) {
    // A zero signature word selects nothing even with "ftyp" behind it.
    EXPECT_EQ(dispatchSector(head({0, 0, 0, 0, 'f', 't', 'y', 'p'}).data()), CarverKind::none);
    // JPEG comes before ISO, ISO before MP3 frame sync, MP3 sync before BMP.
    EXPECT_EQ(dispatchSector(head({0xFF, 0xD8, 0xFF, 0xE0, 'f', 't', 'y', 'p'}).data()), CarverKind::jpeg);
    EXPECT_EQ(dispatchSector(head({0xFF, 0xE3, 0x00, 0x00, 'f', 't', 'y', 'p'}).data()), CarverKind::iso);
    EXPECT_EQ(dispatchSector(head({'B', 'M', 0, 0, 'f', 't', 'y', 'p'}).data()), CarverKind::iso);
    // FF D8 without the third FF is not a JPEG start; FF D8 is not an MPEG sync either (D8 & E0 = C0).
    EXPECT_EQ(dispatchSector(head({0xFF, 0xD8, 0x00, 0x01}).data()), CarverKind::none);
    // FF with the top three bits of the next byte set is an MPEG sync.
    EXPECT_EQ(dispatchSector(head({0xFF, 0xE0, 0x00, 0x01}).data()), CarverKind::mp3);
    EXPECT_EQ(dispatchSector(head({0xFF, 0xC0, 0x00, 0x01}).data()), CarverKind::none);
}

}  // namespace
}  // namespace tessora
