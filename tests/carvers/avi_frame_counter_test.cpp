/*
 * Checks a counter that walks the chunk chain of an AVI and counts non-empty video chunks, and a
 * function that turns the count into a verdict in two languages. Small builders nest chunks into
 * lists and lists into RIFF parts, so each test knows exactly how many frames its bytes hold. The
 * bytes reach the counter either as one buffer or cut into consecutive buffers, each passed with
 * its absolute offset, and the total must be the same wherever the cuts fall. The counter keeps
 * its position between feeds, so a fresh one is made for each run. One test uses a clip encoded by
 * ffmpeg instead of built bytes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/riff.h"
#include "core/l10n.h"
#include "support/byte_builder.h"
#include "support/test_files.h"

namespace tessora {
namespace {

namespace fs = std::filesystem;
using testing::ByteBuilder;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Fixtures

/// A chunk: identifier, little-endian size, body, and the pad byte that keeps chunks at even offsets.
Bytes chunk(std::string_view id, std::size_t size, std::uint8_t fill = 0x5C) {
    ByteBuilder b;
    // The size field holds the unpadded length. For a size of 33 it says 33, while the chunk takes
    // 8 + 33 + 1 = 42 bytes, so a reader has to add the pad byte itself to reach the next header.
    b.text(id).le32(static_cast<std::uint32_t>(size)).fill(size, fill);
    if (size % 2 != 0) b.u8(0);
    return b.build();
}

// Joins the parts in order and adds no padding: alignment rests on chunk having padded each part
// already.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes list(std::string_view type, const Bytes& content) {
    // The size covers the four type bytes and the content, but not the identifier and the size
    // field. Three frames of 32 bytes in a movi list give 4 + 96 = 100, and the whole list takes
    // 108 bytes.
    return ByteBuilder()
        .text("LIST")
        .le32(static_cast<std::uint32_t>(4 + content.size()))
        .text(type)
        .bytes(content)
        .build();
}

Bytes riffPart(std::string_view form, const Bytes& content) {
    // Laid out like a list, with the form in place of the type. Bytes appended after the returned
    // part lie outside its declared size, which richAVI uses for its trailing frames.
    return ByteBuilder()
        .text("RIFF")
        .le32(static_cast<std::uint32_t>(4 + content.size()))
        .text(form)
        .bytes(content)
        .build();
}

Bytes headerList() {
    // The bodies are all zeros, so nothing here declares a frame count or a stream format. The
    // counter has to work from the chunk chain alone.
    const Bytes avih = chunk("avih", 56, 0);
    const Bytes strl = list("strl", concat({chunk("strh", 56, 0), chunk("strf", 40, 0)}));
    return list("hdrl", concat({avih, strl}));
}

/// `count` video frames of 24 bytes each.
Bytes videoFrames(int count) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
        // Each frame takes 8 + 24 = 32 bytes, a length the split test relies on to compute
        // offsets. The fill differs from frame to frame.
        const Bytes frame = chunk("00dc", 24, static_cast<std::uint8_t>(i));
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

/// An AVI with everything the counter must step over or into. It holds 9 counted frames:
///   header list (skipped whole), an information list that holds a video-looking chunk (skipped whole),
///   JUNK, then in movi: 00dc, 01wb, 00db of odd size, 00dc of size 0, 01wb of size 0, 00dc,
///   a "rec " list with 00dc and 01wb, 00dc, 01dc, a run of chunks of 0 to 3 bytes holding three
///   frames; then idx1 and video-looking chunks after it.
Bytes richAVI() {
    // The 13-byte chunk is padded to 22 bytes and the second takes 28, so the list size is 4 + 22
    // + 28 = 54. Stepping into this list instead of over it would add one frame to the count.
    const Bytes info = list("INFO", concat({chunk("ISFT", 13), chunk("00dc", 20)}));
    const Bytes movi = list("movi", concat({
                                        chunk("00dc", 100),  // 1
                                        chunk("01wb", 50),
                                        chunk("00db", 33),  // 2, odd: followed by a pad byte
                                        chunk("00dc", 0),   // empty: a dropped frame
                                        chunk("01wb", 0),
                                        chunk("00dc", 7),                                            // 3
                                        list("rec ", concat({chunk("00dc", 5), chunk("01wb", 3)})),  // 4
                                        chunk("00dc", 64),                                           // 5
                                        chunk("01dc", 9),  // 6: a second video stream
                                        // Chunks shorter than a 12-byte header: the next header starts
                                        // inside the bytes read for this one.
                                        chunk("JUNK", 0),
                                        chunk("00dc", 1),  // 7
                                        chunk("00dc", 2),  // 8
                                        chunk("00db", 3),  // 9
                                        ByteBuilder().text("LIST").le32(0).build(),
                                        chunk("JUNK", 0),
                                        chunk("JUNK", 2),
                                    }));
    const Bytes content = concat({headerList(), info, chunk("JUNK", 30, 0), movi, chunk("idx1", 64, 0)});
    // What follows the index is not counted.
    return concat({riffPart("AVI ", content), videoFrames(4)});
}
// Eight frames directly in movi and one in the "rec " list. Counting the empty 00dc or the chunk
// in the information list would give 10, and reading on past idx1 would give 13.
constexpr std::int64_t kRichFrames = 9;

std::int64_t countWhole(const Bytes& bytes) {
    AVIFrameCounter counter;
    counter.feed(bytes.data(), static_cast<std::int64_t>(bytes.size()), 0);
    return counter.frames();
}

/// Feeds `bytes` in buffers that end at `cuts` (ascending positions inside the bytes).
AVIFrameCounter countInPieces(const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    // The cuts must ascend and stay within the bytes, because cut - from is unsigned. Equal cuts,
    // or cuts at either end, are allowed and produce empty buffers.
    AVIFrameCounter counter;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        counter.feed(bytes.data() + from, static_cast<std::int64_t>(cut - from), static_cast<std::int64_t>(from));
        from = cut;
    }
    // The rest after the last cut goes in here, so an empty list of cuts feeds everything at once.
    // The counter itself is returned so that callers can also check finished().
    counter.feed(bytes.data() + from, static_cast<std::int64_t>(bytes.size() - from), static_cast<std::int64_t>(from));
    return counter;
}

// ---------------------------------------------------------------------------------------------
// Counting

TEST(AVIFrameCounter, CountsVideoChunksAndStopsAtTheIndex) {
    const Bytes bytes = richAVI();
    AVIFrameCounter counter;
    EXPECT_EQ(counter.frames(), 0);
    EXPECT_FALSE(counter.finished());
    counter.feed(bytes.data(), static_cast<std::int64_t>(bytes.size()), 0);
    EXPECT_EQ(counter.frames(), kRichFrames);
    EXPECT_TRUE(counter.finished());
}

TEST(AVIFrameCounter, WhichChunksAreFrames) {
    struct Case {
        const char* id;
        std::size_t size;
        bool frame;
    };
    // A frame has two decimal digits, then lowercase "dc" or "db", and a size above zero. The
    // other rows each break one part of that: a letter among the digits, another suffix, capitals,
    // swapped letters or an empty body.
    const Case cases[] = {
        {"00dc", 10, true},  {"00db", 10, true},  {"99dc", 1, true},   {"12db", 3, true},   {"00dc", 0, false},
        {"00db", 0, false},  {"01wb", 10, false}, {"00pc", 10, false}, {"0adc", 10, false}, {"a0dc", 10, false},
        {"00dx", 10, false}, {"00DC", 10, false}, {"00cd", 10, false}, {"ix00", 10, false}, {"JUNK", 10, false},
    };
    for (const Case& c : cases) {
        // The chunk sits between two frames, so the count also shows that it was stepped over.
        const Bytes bytes =
            riffPart("AVI ", list("movi", concat({videoFrames(1), chunk(c.id, c.size), videoFrames(1)})));
        EXPECT_EQ(countWhole(bytes), c.frame ? 3 : 2) << c.id << " of size " << c.size;
    }
}

TEST(AVIFrameCounter, ListsOtherThanMoviAndRecAreSkippedWhole) {
    struct Case {
        const char* type;
        std::int64_t frames;
    };
    // Each list holds two frames; the frame after it is always counted.
    const Case cases[] = {{"movi", 3}, {"rec ", 3}, {"hdrl", 1}, {"INFO", 1}, {"odml", 1}, {"MOVI", 1}};
    for (const Case& c : cases) {
        // Entering the list gives 2 + 1 = 3, and skipping it gives 1. A result of 2 would mean
        // that the walk stopped at the end of the list. The type is case-sensitive, as "MOVI"
        // shows.
        const Bytes bytes = riffPart("AVI ", concat({list(c.type, videoFrames(2)), videoFrames(1)}));
        EXPECT_EQ(countWhole(bytes), c.frames) << c.type;
    }
}

TEST(AVIFrameCounter, ContinuesIntoAVIXParts) {
    const Bytes first = riffPart("AVI ", concat({headerList(), list("movi", videoFrames(3))}));
    // Each further part is a RIFF chunk of its own, placed right after the previous one. The total
    // is 3 + 4 + 2 = 9, so stopping at the end of the first part would give 3.
    const Bytes second = riffPart("AVIX", list("movi", videoFrames(4)));
    const Bytes third = riffPart("AVIX", concat({list("movi", videoFrames(2)), chunk("ix00", 40)}));
    EXPECT_EQ(countWhole(concat({first, second, third})), 9);
}

TEST(AVIFrameCounter, StopsAtTheFirstGap) {
    struct Case {
        const char* name;
        Bytes gap;
    };
    // In the last row the size and the body agree, so only the control byte in the identifier can
    // end the chain. Resuming after the gap would give 10 frames instead of 5.
    const Case cases[] = {
        {"zero-filled sectors", Bytes(512, 0)},
        {"overwritten bytes", Bytes(512, 0xFF)},
        {"identifier with a control byte", ByteBuilder().text("00d").u8(0x01).le32(8).fill(8, 0).build()},
    };
    for (const Case& c : cases) {
        const Bytes bytes = riffPart("AVI ", list("movi", concat({videoFrames(5), c.gap, videoFrames(5)})));
        AVIFrameCounter counter;
        counter.feed(bytes.data(), static_cast<std::int64_t>(bytes.size()), 0);
        EXPECT_EQ(counter.frames(), 5) << c.name;
        EXPECT_TRUE(counter.finished()) << c.name;
    }
}

TEST(AVIFrameCounter, NothingIsCountedAfterItFinishes) {
    const Bytes head = riffPart("AVI ", list("movi", concat({videoFrames(2), Bytes(16, 0)})));
    AVIFrameCounter counter;
    counter.feed(head.data(), static_cast<std::int64_t>(head.size()), 0);
    ASSERT_TRUE(counter.finished());
    ASSERT_EQ(counter.frames(), 2);
    // More valid chunks at the offset where the chain would continue change nothing.
    const Bytes more = videoFrames(3);
    // The offset follows on directly from the head, so a jump in position cannot be the reason
    // these frames are ignored. Counting them would give 5.
    counter.feed(more.data(), static_cast<std::int64_t>(more.size()), static_cast<std::int64_t>(head.size()));
    EXPECT_EQ(counter.frames(), 2);
    EXPECT_TRUE(counter.finished());
}

TEST(AVIFrameCounter, NonAVIDataCountsNothing) {
    // The empty vector also covers a feed of length 0 as the very first call, where data() may be
    // null.
    for (const Bytes& bytes : {Bytes(4096, 0), Bytes(4096, 0xFF), Bytes{}}) {
        AVIFrameCounter counter;
        counter.feed(bytes.data(), static_cast<std::int64_t>(bytes.size()), 0);
        EXPECT_EQ(counter.frames(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Buffer boundaries

TEST(AVIFrameCounter, HeaderSplitFiveAndSevenBytesIsCountedOnce) {
    const Bytes bytes = riffPart("AVI ", list("movi", videoFrames(3)));
    // RIFF header (12), LIST movi header (12), first frame (32): the second frame's header starts at 56.
    const std::size_t header = 12 + 12 + 32;
    ASSERT_EQ(std::string(bytes.begin() + header, bytes.begin() + header + 4), "00dc");
    // The buffers end at 61 and 68. The first holds five bytes of the header, the identifier and
    // one size byte, and the second brings the seven that complete the 12 bytes. Losing the
    // partial header would miss the frame, and handling it twice would give 4.
    const auto counter = countInPieces(bytes, {header + 5, header + 12});
    EXPECT_EQ(counter.frames(), 3);
}

TEST(AVIFrameCounter, EveryTwoAndThreeWaySplitGivesTheWholeCount) {
    const Bytes bytes = richAVI();
    ASSERT_EQ(countWhole(bytes), kRichFrames);
    for (std::size_t a = 0; a <= bytes.size(); ++a) {
        ASSERT_EQ(countInPieces(bytes, {a}).frames(), kRichFrames) << "split at " << a;
        // Starting at b = a makes the middle buffer empty, and a = 0 makes the first one empty.
        // The step of 7 limits the number of runs, while a still visits every offset.
        for (std::size_t b = a; b <= bytes.size(); b += 7)
            ASSERT_EQ(countInPieces(bytes, {a, b}).frames(), kRichFrames) << "split at " << a << " and " << b;
    }
}

TEST(AVIFrameCounter, ByteByByteGivesTheWholeCount) {
    const Bytes bytes = richAVI();
    std::vector<std::size_t> cuts;
    // The cuts stop at size - 1, and countInPieces feeds the last byte itself. No header ever
    // arrives whole, so each one must be gathered over many calls.
    for (std::size_t i = 1; i < bytes.size(); ++i) cuts.push_back(i);
    const auto counter = countInPieces(bytes, cuts);
    EXPECT_EQ(counter.frames(), kRichFrames);
    EXPECT_TRUE(counter.finished());
}

TEST(AVIFrameCounter, EmptyBuffersChangeNothing) {
    const Bytes bytes = richAVI();
    AVIFrameCounter counter;
    const std::size_t half = bytes.size() / 2 + 3;
    counter.feed(bytes.data(), static_cast<std::int64_t>(half), 0);
    // Both empty calls, one with a valid pointer and one with null, give the offset where the next
    // real buffer starts. They must leave the position and any partly gathered header as they
    // were.
    counter.feed(bytes.data() + half, 0, static_cast<std::int64_t>(half));
    counter.feed(nullptr, 0, static_cast<std::int64_t>(half));
    counter.feed(bytes.data() + half, static_cast<std::int64_t>(bytes.size() - half), static_cast<std::int64_t>(half));
    EXPECT_EQ(counter.frames(), kRichFrames);
}

TEST(AVIFrameCounter, LargeFramesSkippedAcrossManyBuffers) {
    // Frames far larger than the buffers: the counter's next header lies several buffers ahead.
    Bytes movi;
    for (int i = 0; i < 6; ++i) {
        // Sizes run from 20001 to 20006, so padded and unpadded frames alternate. The first takes
        // 8 + 20001 + 1 = 20010 bytes, about 39 buffers of 512.
        const Bytes frame = chunk("00dc", 20'001 + static_cast<std::size_t>(i), 0x33);
        movi.insert(movi.end(), frame.begin(), frame.end());
    }
    const Bytes bytes = riffPart("AVI ", list("movi", movi));
    for (const std::size_t buffer : {std::size_t{512}, std::size_t{4093}, std::size_t{65536}}) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = buffer; at < bytes.size(); at += buffer) cuts.push_back(at);
        EXPECT_EQ(countInPieces(bytes, cuts).frames(), 6) << "buffers of " << buffer;
    }
}

// ---------------------------------------------------------------------------------------------
// A file made by a real tool

TEST(AVIFrameCounter, CountsEveryFrameOfAnFFmpegAVI) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const testing::TempDir dir("avi-counter");
    const fs::path path = dir / "clip.avi";
    // Two seconds at 25 frames per second give the 50 frames expected below. The quotes keep a
    // path with spaces in one piece for the shell.
    const std::string command =
        "/usr/bin/ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mjpeg '" + path.string() +
        "' > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    const Bytes bytes = testing::readFile(path);
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(bytes.empty());

    EXPECT_EQ(countWhole(bytes), 50);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 4096; at < bytes.size(); at += 4096) cuts.push_back(at);
    EXPECT_EQ(countInPieces(bytes, cuts).frames(), 50);
}

// ---------------------------------------------------------------------------------------------
// Verdict

TEST(AVIFrameVerdict, Texts) {
    struct Case {
        std::int64_t frames, declared;
        const char* english;
        const char* italian;
    };
    // Zero frames has its own text whatever was declared. Otherwise the count is verified when
    // twice the frames reach the declared number: 2 x 124 = 248 falls short of 250, and 2 x 125
    // meets it. The row with 1 of 3 shows that half is not rounded down, since 3 / 2 cut to 1
    // would pass.
    const Case cases[] = {
        {0, 0, "no readable frames: check it", "nessun fotogramma leggibile: da controllare"},
        {0, 250, "no readable frames: check it", "nessun fotogramma leggibile: da controllare"},
        {100, 250, "only 100 consecutive frames: short recording or damaged data",
         "solo 100 fotogrammi in sequenza: registrazione breve o dati danneggiati"},
        {124, 250, "only 124 consecutive frames: short recording or damaged data",
         "solo 124 fotogrammi in sequenza: registrazione breve o dati danneggiati"},
        {125, 250, "125 frames verified", "125 fotogrammi verificati"},  // exactly half is enough
        {250, 250, "250 frames verified", "250 fotogrammi verificati"},
        {300, 250, "300 frames verified", "300 fotogrammi verificati"},
        {7, 0, "7 frames verified", "7 fotogrammi verificati"},  // nothing declared to compare with
        {1, 2, "1 frame verified", "1 fotogramma verificato"},
        {1, 3, "only 1 consecutive frame: short recording or damaged data",
         "solo 1 fotogramma in sequenza: registrazione breve o dati danneggiati"},
    };
    for (const Case& c : cases) {
        // False selects English and true Italian. The choice outlasts the call, so it is set
        // before each check.
        L10n::overrideLanguage(false);
        EXPECT_EQ(aviFrameVerdict(c.frames, c.declared), c.english) << c.frames << " of " << c.declared;
        L10n::overrideLanguage(true);
        EXPECT_EQ(aviFrameVerdict(c.frames, c.declared), c.italian) << c.frames << " of " << c.declared;
    }
    // Leaves English selected for whatever runs next. The checks above are EXPECT, which do not
    // return on failure, so this line is still reached.
    L10n::overrideLanguage(false);
}

}  // namespace
}  // namespace tessora
