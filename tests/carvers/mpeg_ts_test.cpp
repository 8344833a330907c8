#include "carvers/mpeg_ts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "carvers/dispatch.h"
#include "carvers/scan_memo.h"
#include "core/l10n.h"
#include "support/fixture_tool.h"
#include "support/memory_media.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kLead = 512;  // the sector of other bytes before every stream
constexpr std::size_t kPacket = 188;
constexpr std::size_t kTimedPacket = 192;

// Bytes that are no stream: the same on every run.
Bytes noise(std::size_t n, unsigned seed = 7) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::optional<CarvedFile> carveAt(const Bytes& media, std::int64_t offset = kLead) {
    return Carvers::mpegTS(*testing::readerOver(media), offset);
}

std::int64_t sizeOf(const Bytes& b) { return static_cast<std::int64_t>(b.size()); }

// Where packet `i`'s sync byte lies in a stream of `packet`-byte packets.
std::size_t syncOf(std::size_t i, std::size_t packet) { return i * packet + (packet - kPacket); }

std::uint16_t pidOf(const Bytes& stream, std::size_t at) { return ((stream[at + 1] & 0x1F) << 8) | stream[at + 2]; }

// The PMT's PID, from the first program of the stream's first PAT (packet header, pointer field, 8 bytes
// of section header, the program number).
std::uint16_t pmtPIDOf(const Bytes& stream, std::size_t packet) {
    for (std::size_t i = 0; (i + 1) * packet <= stream.size(); ++i)
        if (pidOf(stream, syncOf(i, packet)) == 0) return pidOf(stream, syncOf(i, packet) + 4 + 1 + 8 + 2 - 1);
    return 0;
}

// Recordings of 640×480 test pictures with a 440 Hz tone, three seconds, as FFmpeg's muxer writes them.
class MPEGTransportStream : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ffmpeg_.installed()) GTEST_SKIP() << "ffmpeg is not installed";
        L10n::overrideLanguage(false);
    }

    Bytes make(const std::string& options, const std::string& name) { return ffmpeg_.make(options, name); }
    Bytes h264() { return make("-c:v libx264 -preset veryfast -c:a aac -f mpegts", "h264.ts"); }
    Bytes timed() { return make("-c:v libx264 -preset veryfast -c:a ac3 -f mpegts -mpegts_m2ts_mode 1", "h264.mts"); }

    testing::FixtureTool ffmpeg_{
        "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3",
        "mpeg-ts-test"};
};

// Each stream, between a sector of other bytes and random bytes, is carved whole with its codec and
// playing time; the row of its first sector selects this carver.
TEST_F(MPEGTransportStream, StreamsWrittenByFFmpeg) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* ext;
        const char* label;
        const char* detail;
    };
    const Case cases[] = {
        {"h264_aac.ts", "-c:v libx264 -preset veryfast -c:a aac -f mpegts", "ts", "Video TS",
         "640\u00D7480 \u00B7 H.264 \u00B7 3 s"},
        {"mpeg2_mp2.ts", "-c:v mpeg2video -c:a mp2 -f mpegts", "ts", "Video TS",
         "640\u00D7480 \u00B7 MPEG-2 \u00B7 3 s"},
        {"hevc_ac3.ts", "-c:v libx265 -preset ultrafast -x265-params log-level=none -c:a ac3 -f mpegts", "ts",
         "Video TS", "640\u00D7480 \u00B7 HEVC \u00B7 3 s"},
        {"h264_ac3.mts", "-c:v libx264 -preset veryfast -c:a ac3 -f mpegts -mpegts_m2ts_mode 1", "mts", "Video MTS",
         "640\u00D7480 \u00B7 H.264 \u00B7 3 s"},
        {"mpeg2_aac.mts", "-c:v mpeg2video -c:a aac -f mpegts -mpegts_m2ts_mode 1", "mts", "Video MTS",
         "640\u00D7480 \u00B7 MPEG-2 \u00B7 3 s"},
    };
    testing::makeEach(ffmpeg_, std::span<const Case>(cases), [](const Case& c, const Bytes& file) {
        ASSERT_GT(file.size(), 40'000u);
        const Bytes media = concat({Bytes(kLead, 0x20), file, noise(8192)});
        EXPECT_EQ(dispatchSector(media.data() + kLead), CarverKind::mpegTS);
        const auto found = carveAt(media);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->offset, kLead);
        EXPECT_EQ(found->size, sizeOf(file));
        EXPECT_EQ(found->ext, c.ext);
        EXPECT_EQ(found->typeLabel, c.label);
        EXPECT_EQ(found->detail, c.detail);
        EXPECT_FALSE(found->sizeEstimated);
    });
}

// Where the stream stops being one: the media's end inside a packet, a broken sync byte, a counter that
// skips, a PID the tables never announced, the copy permission of a BDAV stream changing, or the start
// of another recording right behind. The file ends at the last whole packet before; a packet the media's
// end cuts short belongs to it, marked truncated.
TEST_F(MPEGTransportStream, EndsAtTheLastPacketOfTheRun) {
    const Bytes plain = h264();
    const Bytes bdav = timed();
    struct Case {
        const char* name;
        const Bytes* stream;
        std::size_t packet;
        std::function<Bytes(Bytes)> change;  // the stream as it lies on the media
        std::int64_t want;                   // bytes carved
        bool mediaEnds = false;              // whether the media ends with the changed stream
        bool truncated = false;              // and the file is marked cut short by it
    };
    const auto at100 = [](std::size_t packet) { return static_cast<std::int64_t>(100 * packet); };
    const Case cases[] = {
        {"the media ends inside packet 100", &plain, kPacket,
         [](Bytes s) {
             s.resize(100 * kPacket + 90);
             return s;
         },
         at100(kPacket) + 90, true, true},
        {"the media ends with the stream", &plain, kPacket, [](Bytes s) { return s; }, sizeOf(plain), true},
        {"the media ends 90 bytes behind the stream", &plain, kPacket,
         [](Bytes s) {
             return concat({s, Bytes(90, 0x20)});
         },
         sizeOf(plain), true},
        {"the media ends inside packet 100 (192-byte)", &bdav, kTimedPacket,
         [](Bytes s) {
             s.resize(100 * kTimedPacket + 190);
             return s;
         },
         at100(kTimedPacket) + 190, true, true},
        {"packet 100 has no sync byte", &plain, kPacket,
         [](Bytes s) {
             s[syncOf(100, kPacket)] = 0x48;
             return s;
         },
         at100(kPacket)},
        {"packet 100's counter skips one", &plain, kPacket,
         [](Bytes s) {
             std::uint8_t& b3 = s[syncOf(100, kPacket) + 3];
             b3 = (b3 & 0xF0) | ((b3 + 1) & 0x0F);
             return s;
         },
         at100(kPacket)},
        {"packet 100's counter skips one (192-byte)", &bdav, kTimedPacket,
         [](Bytes s) {
             std::uint8_t& b3 = s[syncOf(100, kTimedPacket) + 3];
             b3 = (b3 & 0xF0) | ((b3 + 1) & 0x0F);
             return s;
         },
         at100(kTimedPacket)},
        {"packet 100 has a PID no table names", &plain, kPacket,
         [](Bytes s) {
             s[syncOf(100, kPacket) + 1] = (s[syncOf(100, kPacket) + 1] & 0xE0) | 0x07;
             s[syncOf(100, kPacket) + 2] = 0x77;
             return s;
         },
         at100(kPacket)},
        {"packet 100 has the transport error flag", &plain, kPacket,
         [](Bytes s) {
             s[syncOf(100, kPacket) + 1] |= 0x80;
             return s;
         },
         at100(kPacket)},
        {"packet 100's copy permission differs", &bdav, kTimedPacket,
         [](Bytes s) {
             s[100 * kTimedPacket] ^= 0xC0;
             return s;
         },
         at100(kTimedPacket)},
        {"another recording right behind", &bdav, kTimedPacket,
         [](Bytes s) {
             return concat({s, s});
         },
         sizeOf(bdav)},
        {"another recording right behind (188-byte)", &plain, kPacket,
         [](Bytes s) {
             return concat({s, s});
         },
         sizeOf(plain)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.stream->size(), 200 * c.packet);
        const Bytes media =
            concat({Bytes(kLead, 0x20), c.change(*c.stream), c.mediaEnds ? Bytes() : Bytes(4096, 0x20)});
        const auto found = carveAt(media);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, c.want);
        EXPECT_EQ(found->truncated, c.truncated);
        EXPECT_EQ(found->detail.ends_with("truncated"), c.truncated) << found->detail;
    }
}

// Runs that are no stream: too short, tables whose CRC is wrong or which never come, random bytes behind
// a PAT packet's first bytes, a start that is not a table's first packet.
TEST_F(MPEGTransportStream, RunsThatAreNoStream) {
    const Bytes plain = h264();
    const Bytes bdav = timed();
    ASSERT_EQ(pidOf(plain, 0), 0x11);  // FFmpeg opens with the SDT, then the PAT and the PMT
    ASSERT_EQ(pidOf(plain, kPacket), 0x00);
    ASSERT_EQ(pidOf(plain, 2 * kPacket), pmtPIDOf(plain, kPacket));
    // Every packet of `pid` in a stream of `packet`-byte packets gets one bit of its table section (the
    // low byte of the stream's or program's ID: packet header, pointer field, 4 bytes into the section)
    // changed, so that the section's CRC no longer checks.
    const auto breakTables = [](Bytes s, std::size_t packet, std::uint16_t pid) {
        for (std::size_t i = 0; (i + 1) * packet <= s.size(); ++i)
            if (pidOf(s, syncOf(i, packet)) == pid) s[syncOf(i, packet) + 4 + 1 + 4] ^= 0x01;
        return s;
    };
    struct Case {
        const char* name;
        Bytes stream;
    };
    Bytes headOnly = plain;
    headOnly.resize(31 * kPacket);
    Bytes patThenNoise = Bytes(plain.begin() + kPacket, plain.begin() + 2 * kPacket);
    patThenNoise = concat({patThenNoise, noise(64 * kPacket)});
    Bytes syncedNoise = noise(300 * kPacket);
    for (std::size_t i = 0; i < 300; ++i) syncedNoise[i * kPacket] = 0x47;
    std::copy(plain.begin() + kPacket, plain.begin() + 2 * kPacket, syncedNoise.begin());
    const Case cases[] = {
        {"31 packets", headOnly},
        {"every PAT's CRC wrong", breakTables(plain, kPacket, 0x00)},
        {"every PMT's CRC wrong", breakTables(plain, kPacket, pmtPIDOf(plain, kPacket))},
        {"every PMT's CRC wrong (192-byte)", breakTables(bdav, kTimedPacket, pmtPIDOf(bdav, kTimedPacket))},
        {"a PAT packet, then random bytes", patThenNoise},
        {"random packets behind a PAT packet", syncedNoise},
        {"the stream from its third packet (the PMT)", Bytes(plain.begin() + 2 * kPacket, plain.end())},
        {"the first packet on the NIT's PID 0x10",
         [&] {
             Bytes s(plain.begin() + kPacket, plain.end());
             s[2] = 0x10;
             return s;
         }()},
        {"the stream from its 192-byte packet's sync byte", Bytes(bdav.begin() + 4, bdav.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes media = concat({Bytes(kLead, 0x20), c.stream, Bytes(4096, 0x20)});
        EXPECT_FALSE(carveAt(media));
    }
    // Unbroken, the same streams are carved: the cases above fail for what they change.
    EXPECT_TRUE(carveAt(concat({Bytes(kLead, 0x20), plain})));
    EXPECT_TRUE(carveAt(concat({Bytes(kLead, 0x20), bdav})));
}

// A stream that opens with the PAT, as camcorders write it, is carved as one that opens with the SDT.
TEST_F(MPEGTransportStream, StreamOpeningWithThePAT) {
    const Bytes plain = h264();
    const Bytes fromPAT(plain.begin() + kPacket, plain.end());
    const Bytes media = concat({Bytes(kLead, 0x20), fromPAT, noise(1000)});
    EXPECT_EQ(dispatchSector(media.data() + kLead), CarverKind::mpegTS);
    const auto found = carveAt(media);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(fromPAT));
    EXPECT_EQ(found->detail, "640\u00D7480 \u00B7 H.264 \u00B7 3 s");
}

// CRC-32/MPEG-2 of the PSI sections, bit by bit.
std::uint32_t crc32(const Bytes& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) {
        crc ^= std::uint32_t(b) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(MPEGTransportStreamCRC, CheckValue) {
    EXPECT_EQ(crc32(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x0376E6E7u);
}

// A section with its CRC appended.
Bytes withCRC(Bytes section) {
    const std::uint32_t crc = crc32(section);
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));
    return section;
}

// A 188-byte packet of `pid` with the payload unit start flag, payload only, stuffed with 0xFF.
Bytes packet(std::uint16_t pid, std::uint8_t counter, const Bytes& payload, bool unitStart) {
    Bytes p = {0x47, static_cast<std::uint8_t>((unitStart ? 0x40 : 0x00) | (pid >> 8)), static_cast<std::uint8_t>(pid),
               static_cast<std::uint8_t>(0x10 | (counter & 0x0F))};
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(kPacket, 0xFF);
    return p;
}

// A broadcast recording of one scrambled program: PAT (program 1 at PID 0x100), then a PMT whose program
// descriptors hold a CA descriptor naming the ECM PID 0x500, with one video stream at 0x200 (H.264),
// then video packets with ECM packets among them. The ECMs belong to the stream; a PID no table names
// ends it.
TEST(MPEGTransportStreamTables, ConditionalAccessStreamsBelongToTheStream) {
    const Bytes pat = withCRC({0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,    // table ID, length 13, TS ID 1
                               0x00, 0x01, 0xE1, 0x00});                        // program 1: PMT PID 0x100
    const Bytes pmt = withCRC({0x02, 0xB0, 24,   0x00, 0x01, 0xC1, 0x00, 0x00,  // table ID, length 24, program 1
                               0xE2, 0x00,                                      // PCR PID 0x200
                               0xF0, 0x06,                                      // program info: 6 bytes
                               0x09, 0x04, 0x0B, 0x00, 0xE5, 0x00,              // CA system 0x0B00, ECM PID 0x500
                               0x1B, 0xE2, 0x00, 0xF0, 0x00});                  // H.264 at 0x200, no descriptors
    const auto stream = [&](std::uint16_t lastPID) {
        Bytes s;
        const auto add = [&s](const Bytes& p) { s.insert(s.end(), p.begin(), p.end()); };
        add(packet(0x0000, 0, concat({Bytes{0x00}, pat}), true));
        add(packet(0x0100, 0, concat({Bytes{0x00}, pmt}), true));
        std::uint8_t video = 0, ecm = 0;
        for (int i = 0; i < 40; ++i)
            add(i % 8 == 0 ? packet(0x0500, ecm++, {0x80}, true) : packet(0x0200, video++, {}, i == 1));
        add(packet(lastPID, lastPID == 0x0500 ? ecm : 0, {}, false));
        return s;
    };
    struct Case {
        const char* name;
        std::uint16_t lastPID;
        std::int64_t wantPackets;
    };
    const Case cases[] = {
        {"an ECM packet last", 0x0500, 43},
        {"a packet of a PID no table names last", 0x0600, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes media = concat({Bytes(kLead, 0x20), stream(c.lastPID), Bytes(1024, 0x20)});
        const auto found = carveAt(media);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, c.wantPackets * static_cast<std::int64_t>(kPacket));
        EXPECT_EQ(found->ext, "ts");
        EXPECT_EQ(found->detail, "H.264");
    }
}

// Only a PMT's PID carries the PMT: a section with the PMT's table ID on the PAT's or the CAT's PID
// (here naming an HEVC stream) is not taken for one; the stream's own PMT (H.264) describes it.
TEST(MPEGTransportStreamTables, APMTSectionOnAnotherTablesPID) {
    const Bytes pat = withCRC({0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00});
    const auto pmtOf = [](std::uint8_t streamType) {
        return withCRC({0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE2, 0x00, 0xF0, 0x00,  // program 1, PCR 0x200
                        streamType, 0xE2, 0x00, 0xF0, 0x00});                                  // its video at 0x200
    };
    for (const std::uint16_t carrier : {std::uint16_t{0x0000}, std::uint16_t{0x0001}}) {
        SCOPED_TRACE(carrier);
        Bytes s;
        const auto add = [&s](const Bytes& p) { s.insert(s.end(), p.begin(), p.end()); };
        add(packet(0x0000, 0, concat({Bytes{0x00}, pat}), true));
        add(packet(carrier, carrier == 0 ? 1 : 0, concat({Bytes{0x00}, pmtOf(0x24)}), true));
        add(packet(0x0100, 0, concat({Bytes{0x00}, pmtOf(0x1B)}), true));
        for (int i = 0; i < 40; ++i) add(packet(0x0200, static_cast<std::uint8_t>(i), {}, i == 0));
        const auto found = carveAt(concat({Bytes(kLead, 0x20), s, Bytes(1024, 0x20)}));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size, 43 * static_cast<std::int64_t>(kPacket));
        EXPECT_EQ(found->detail, "H.264");
    }
}

// A recorder that keeps a broadcast's PAT: it lists programs 1 and 2, but only program 1's PMT and
// streams were recorded. Once 2048 packets have passed without program 2's PMT, the tables seen are
// taken for all there are: the stream goes on to its end, and a PID they do not name still ends it.
TEST(MPEGTransportStreamTables, ProgramsWhosePMTWasNotRecorded) {
    const Bytes pat = withCRC({0x00, 0xB0, 17, 0x00, 0x01, 0xC1, 0x00, 0x00,  // table ID, length 17, TS ID 1
                               0x00, 0x01, 0xE1, 0x00,                        // program 1: PMT PID 0x100
                               0x00, 0x02, 0xE1, 0x01});                      // program 2: PMT PID 0x101
    const Bytes pmt = withCRC({0x02, 0xB0, 18, 0x00, 0x01, 0xC1, 0x00, 0x00,  // program 1
                               0xE2, 0x00, 0xF0, 0x00,                        // PCR PID 0x200, no descriptors
                               0x02, 0xE2, 0x00, 0xF0, 0x00});                // MPEG-2 video at 0x200
    const auto stream = [&](int videoPackets, std::optional<std::uint16_t> last) {
        Bytes s;
        const auto add = [&s](const Bytes& p) { s.insert(s.end(), p.begin(), p.end()); };
        add(packet(0x0000, 0, concat({Bytes{0x00}, pat}), true));
        add(packet(0x0100, 0, concat({Bytes{0x00}, pmt}), true));
        for (int i = 0; i < videoPackets; ++i) add(packet(0x0200, static_cast<std::uint8_t>(i), {}, i == 0));
        if (last) add(packet(*last, 0, {}, false));
        return s;
    };
    struct Case {
        const char* name;
        int videoPackets;
        std::optional<std::uint16_t> last;
        std::optional<std::int64_t> wantPackets;
    };
    const Case cases[] = {
        {"2100 packets", 2100, std::nullopt, 2102},
        {"2100 packets, then one of a PID no table names", 2100, 0x0600, 2102},
        {"2100 packets, then one of program 2's PMT", 2100, 0x0101, 2103},
        {"2000 packets: too few to do without program 2", 2000, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes media = concat({Bytes(kLead, 0x20), stream(c.videoPackets, c.last), Bytes(1024, 0x20)});
        const auto found = carveAt(media);
        ASSERT_EQ(found.has_value(), c.wantPackets.has_value());
        if (found) {
            EXPECT_EQ(found->size, *c.wantPackets * static_cast<std::int64_t>(kPacket));
        }
    }
}

// A media full of PAT packets whose PMT never comes: every sector where a packet starts is a candidate
// that walks up to 2048 packets. Within one scan the packets walked before the tables are complete stay
// within 4 MiB plus an eighth of the bytes scanned, and the budget is spent (so it is what bounds them);
// every answer is the one given without the scan's memo; a real stream after the region is carved whole.
TEST_F(MPEGTransportStream, WalksBeforeTheTablesAreBoundedWithinAScan) {
    const Bytes pat = withCRC({0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00});
    constexpr std::size_t kRegion = 3 * 1024 * 1024;
    Bytes media;
    for (std::uint8_t counter = 0; media.size() + kPacket <= kRegion; ++counter) {
        const Bytes p = packet(0x0000, counter, concat({Bytes{0x00}, pat}), true);
        media.insert(media.end(), p.begin(), p.end());
    }
    media.resize(kRegion + 4096, 0x20);
    const Bytes real = h264();
    const std::int64_t realAt = sizeOf(media);
    media = concat({media, real, Bytes(4096, 0x20)});
    const auto reader = testing::readerOver(media);

    Carvers::ScanMemo memo;
    constexpr std::int64_t kGrid = 47 * 512;  // every 128th packet starts a sector
    for (std::int64_t at = 0; at + kGrid <= static_cast<std::int64_t>(kRegion); at += kGrid) {
        ASSERT_EQ(dispatchSector(media.data() + at), CarverKind::mpegTS);
        EXPECT_FALSE(Carvers::mpegTS(*reader, at, &memo)) << at;
        if (at % (16 * kGrid) == 0) {
            EXPECT_FALSE(Carvers::mpegTS(*reader, at, nullptr)) << at;
        }
    }
    const std::int64_t budget = 4 * 1024 * 1024 + static_cast<std::int64_t>(kRegion) / 8;
    EXPECT_LE(memo.tsBytesBeforeTables, budget);
    EXPECT_GT(memo.tsBytesBeforeTables, budget - 2048 * static_cast<std::int64_t>(kPacket));

    const auto found = Carvers::mpegTS(*reader, realAt, &memo);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, sizeOf(real));
}

// The carver reads through the reader only: an offset outside the media, or too near its end, is no stream.
TEST(MPEGTransportStreamBounds, OffsetsOutsideTheMedia) {
    const Bytes media(1024, 0x47);
    const auto reader = testing::readerOver(media);
    EXPECT_FALSE(Carvers::mpegTS(*reader, -1));
    EXPECT_FALSE(Carvers::mpegTS(*reader, 1024));
    EXPECT_FALSE(Carvers::mpegTS(*reader, 1000));
}

}  // namespace
}  // namespace tessora
