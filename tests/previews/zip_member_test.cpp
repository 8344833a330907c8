/*
 * Checks findZipMember against small archives built in memory. It gets each one as a callback that
 * reads byte ranges, plus the total size, and so works by offset alone. One test finds a stored
 * member, first in a plain archive and then with foreign bytes around it; the other expects no
 * member from archives that are damaged or lack the wanted names.
 */
#include "previews/zip_member.h"

#include <gtest/gtest.h>

#include <array>

#include "preview_fixtures.h"

namespace tessora {
namespace {

using testing::storedEntry;
using testing::zipArchive;

// The reader keeps a reference, so `bytes` must outlive it. A range past the end is cut short: 5
// bytes asked at offset 8 of 10 give 2. One that starts outside gives none.
ReadAt readerOf(const std::vector<std::uint8_t>& bytes) {
    return [&bytes](std::int64_t offset, std::int64_t count) {
        std::vector<std::uint8_t> out;
        if (offset < 0 || count < 1 || offset >= static_cast<std::int64_t>(bytes.size())) return out;
        const auto end = std::min<std::int64_t>(offset + count, static_cast<std::int64_t>(bytes.size()));
        out.assign(bytes.begin() + offset, bytes.begin() + end);
        return out;
    };
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

constexpr std::array<std::string_view, 2> kNames = {"docProps/thumbnail.jpeg", "docProps/thumbnail.png"};

TEST(ZipMemberTest, FindsTheFirstNamedMemberThroughTheCentralDirectory) {
    const auto archive = zipArchive({storedEntry("[Content_Types].xml", text("<Types/>")),
                                     storedEntry("docProps/thumbnail.png", text("PNG DATA")),
                                     storedEntry("docProps/thumbnail.jpeg", text("JPEG DATA!"))});
    // The PNG comes first in the archive but the JPEG first in kNames, and the JPEG is expected:
    // the order of names decides.
    const auto member = findZipMember(readerOf(archive), static_cast<std::int64_t>(archive.size()), kNames);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->method, 0);
    EXPECT_EQ(member->compressedBytes, 10);
    EXPECT_EQ(member->uncompressedBytes, 10);
    EXPECT_EQ(std::string(archive.begin() + member->dataOffset, archive.begin() + member->dataOffset + 10),
              "JPEG DATA!");

    // Bytes before the archive, as in a found file that starts early, and a comment after its end record.
    std::vector<std::uint8_t> moved(300, 0x11);
    moved.insert(moved.end(), archive.begin(), archive.end());
    // This must happen while the end record is still last, since the index counts back from the
    // end.
    moved[moved.size() - 2] = 5;  // comment length
    for (char c : std::string("notes")) moved.push_back(static_cast<std::uint8_t>(c));
    const auto shifted = findZipMember(readerOf(moved), static_cast<std::int64_t>(moved.size()), kNames);
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->dataOffset, member->dataOffset + 300);
}

TEST(ZipMemberTest, NoMemberFromBrokenArchives) {
    const auto archive = zipArchive({storedEntry("docProps/thumbnail.jpeg", text("JPEG DATA"))});
    auto broken = [&](auto change) {
        auto bytes = archive;
        change(bytes);
        return bytes;
    };
    // An end record without a comment takes 22 bytes, and the one directory entry before it 46
    // plus its name.
    const std::size_t end = archive.size() - 22;
    const std::size_t entry = end - 46 - std::string_view("docProps/thumbnail.jpeg").size();
    // In the entry, 8 is the flags, with bit 0 for encryption, 10 the method and 20 the compressed
    // size, where 0xF0 claims 240 bytes for 9. In the end record, 12 is the directory's size,
    // really 46 + 23 = 69, and 16 its offset, where four 0xFF bytes point to ZIP64.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"no end record", std::vector<std::uint8_t>(archive.begin(), archive.begin() + static_cast<long>(end))},
        {"other names only", zipArchive({storedEntry("word/document.xml", text("<w/>"))})},
        {"an encrypted member", broken([&](auto& b) { b[entry + 8] = 1; })},
        {"a member packed by another method", broken([&](auto& b) { b[entry + 10] = 12; })},
        {"a directory that runs past its end record", broken([&](auto& b) { b[end + 12] = 200; })},
        {"a local header that is not one", broken([&](auto& b) { b[0] = 'X'; })},
        {"data past the archive's end", broken([&](auto& b) { b[entry + 20] = 0xF0; })},
        {"a ZIP64 directory", broken([&](auto& b) { std::fill(b.begin() + static_cast<long>(end) + 16, b.begin() + static_cast<long>(end) + 20, 0xFF); })},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(findZipMember(readerOf(c.bytes), static_cast<std::int64_t>(c.bytes.size()), kNames)) << c.what;
}

}  // namespace
}  // namespace tessora
