/*
 * Checks two decoding steps on bytes built in memory: finding a descriptor number in socket
 * control data, and accepting text only if it is valid UTF-8. No socket is used and the number 7
 * is never opened, so the tests need no privileges or child processes.
 */
#include "media/device_messages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

namespace tessora {
namespace {

/// Control data of one message carrying `fd`, with the given level and type.
std::vector<std::uint8_t> rightsMessage(int fd, int level = SOL_SOCKET, int type = SCM_RIGHTS) {
    // CMSG_SPACE counts the padding after the data and CMSG_LEN does not: 24 and 20 bytes on
    // 64-bit Linux. The descriptor begins at CMSG_LEN(0).
    std::vector<std::uint8_t> bytes(CMSG_SPACE(sizeof(int)));
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(sizeof(int));
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + CMSG_LEN(0), &fd, sizeof fd);
    return bytes;
}

TEST(DescriptorFromControl, OnlyAWholeRightsMessageCarriesADescriptor) {
    const auto whole = rightsMessage(7);
    EXPECT_EQ(DiskAccess::descriptorFromControl(whole), 7);
    // The header alone, or a descriptor cut short, is not enough.
    EXPECT_EQ(DiskAccess::descriptorFromControl(std::span(whole).first(CMSG_LEN(sizeof(int)))), 7);
    // One byte less than the header plus a whole int, so the last byte of the descriptor is
    // missing.
    EXPECT_EQ(DiskAccess::descriptorFromControl(std::span(whole).first(CMSG_LEN(sizeof(int)) - 1)), std::nullopt);
    EXPECT_EQ(DiskAccess::descriptorFromControl(std::span(whole).first(CMSG_LEN(0))), std::nullopt);
    EXPECT_EQ(DiskAccess::descriptorFromControl({}), std::nullopt);
    EXPECT_EQ(DiskAccess::descriptorFromControl(rightsMessage(7, SOL_SOCKET, SCM_CREDENTIALS)), std::nullopt);
    EXPECT_EQ(DiskAccess::descriptorFromControl(rightsMessage(7, 0xffff, SCM_RIGHTS)), std::nullopt);
    // A negative value is handed on; the caller refuses it.
    EXPECT_EQ(DiskAccess::descriptorFromControl(rightsMessage(-1)), -1);
}

TEST(DecodedUTF8, InvalidTextBecomesEmpty) {
    EXPECT_EQ(DiskAccess::decodedUTF8("Operazione non permessa è €"), "Operazione non permessa è €");
    EXPECT_EQ(DiskAccess::decodedUTF8("\xF0\x9F\x92\xBE disk"), "\xF0\x9F\x92\xBE disk");
    // One bad sequence empties the whole text, even where readable letters stand beside it.
    for (const char* bad : {"\xE8 byte", "cut \xC3", "\xC0\xAF overlong", "\xED\xA0\x80 surrogate",
                            "\xF4\x90\x80\x80 too high", "\x80 stray", "\xFF"})
        EXPECT_EQ(DiskAccess::decodedUTF8(bad), "") << bad;
}

}  // namespace
}  // namespace tessora
