#include "carvers/mpeg_ts.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "carvers/limits.h"
#include "carvers/mpeg_video.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/units.h"

namespace tessora::Carvers {
namespace {

// Transport packet (ISO/IEC 13818-1, 2.4.3.2): sync byte 0x47, then TEI, payload unit start, priority
// and a 13-bit PID, then scrambling control, adaptation field control and the continuity counter.
constexpr std::int64_t kPacketSize = 188;
constexpr std::uint8_t kSyncByte = 0x47;
// BDAV (Blu-ray, AVCHD) puts a 4-byte TP_extra_header before every packet: two copy-permission bits and
// a 30-bit arrival time stamp.
constexpr std::int64_t kTimeCodeSize = 4;
constexpr std::int64_t kTimedPacketSize = kPacketSize + kTimeCodeSize;

// Fewer packets than this are not taken for a stream.
constexpr std::int64_t kMinPackets = 32;
// The PAT and the PMT of every program it lists come within this many packets (100 ms of a 30 Mbit/s
// stream); after them only the PIDs the tables seen by then announce may follow, and without a PAT and
// one of its PMTs by then the run is no stream.
constexpr std::int64_t kTablesWithin = 2048;
// Within one scan, the packets walked by all candidates before their tables are complete may not pass
// 4 MiB plus an eighth of the bytes scanned: a media full of PAT packets whose PMTs never come then costs
// a bounded multiple of its size, while a real stream (its PMT a packet or a few after its PAT) never
// comes near it.
constexpr std::int64_t kSpeculativeBudgetBase = 4 * MiB;
constexpr std::int64_t kSpeculativeBudgetDivisor = 8;

constexpr std::uint16_t kPATPID = 0x0000;
constexpr std::uint16_t kCATPID = 0x0001;
constexpr std::uint16_t kSDTPID = 0x0011;
// PAT, CAT, TSDT, NIT, SDT, EIT and the other tables the standard and DVB give fixed PIDs.
constexpr std::uint16_t kLastFixedPID = 0x001F;
constexpr std::uint16_t kNullPID = 0x1FFF;
constexpr std::size_t kPIDCount = 8192;
constexpr std::uint8_t kNoCounter = 0xFF;

constexpr std::uint8_t kPATTableID = 0x00;
constexpr std::uint8_t kCATTableID = 0x01;
constexpr std::uint8_t kPMTTableID = 0x02;
// A conditional access descriptor: system ID, then the PID of the stream's ECMs (in a PMT) or EMMs (in
// the CAT), whose packets belong to the stream as well.
constexpr std::uint8_t kCADescriptorTag = 0x09;
// section_length is at most 1021 for these tables: a section is at most 1024 bytes.
constexpr std::size_t kMaxSection = 1024;
// A long-form section's header before its body: table ID, length, ID, version, section numbers.
constexpr std::size_t kSectionHeader = 8;
constexpr std::size_t kCRCSize = 4;
constexpr std::size_t kMaxPrograms = 64;

// The PCR counts a 27 MHz clock: a 33-bit base of 90 kHz ticks and a 9-bit extension below it.
constexpr std::int64_t kPCRHz = 27'000'000;
constexpr std::uint64_t kPCRWrap = (std::uint64_t{1} << 33) * 300;
// Consecutive PCRs are at most 100 ms apart; a longer step is a discontinuity, not playing time.
constexpr std::uint64_t kLongestPCRStep = 10 * kPCRHz;

// CRC-32 of the PSI sections (ISO/IEC 13818-1 annex A): initial value all ones; a section with its CRC
// appended checks to zero.
std::uint32_t sectionCRC(ByteSpan bytes) { return crc32MSBFirst(bytes, 0xFFFFFFFFu); }

/// The codec name of a PMT stream type that carries video; empty for other streams.
std::string_view videoCodec(std::uint8_t streamType) {
    switch (streamType) {
        case 0x01: return "MPEG-1";
        case 0x02: return "MPEG-2";
        case 0x10: return "MPEG-4";
        case 0x1B: return "H.264";
        case 0x24: return "HEVC";
        case 0xEA: return "VC-1";
        default: return {};
    }
}

/// The video streams whose sequence headers give the picture size.
std::optional<VideoCoding> codingOf(std::uint8_t streamType) {
    switch (streamType) {
        case 0x01:
        case 0x02: return VideoCoding::mpeg12;
        case 0x1B: return VideoCoding::h264;
        case 0x24: return VideoCoding::hevc;
        default: return std::nullopt;
    }
}

// The first bytes of the video stream, from its first PES packet, in which its sequence header is
// looked for: encoders put it at the start of the first picture.
constexpr std::size_t kPictureProbe = 16 * 1024;

/// One table section being put together from the payloads of its PID's packets.
struct SectionBuffer {
    std::uint16_t pid = 0;
    std::vector<std::uint8_t> bytes;
    bool open = false;
};

/// What a walk of the packets has learnt: the programs' tables, the PIDs they announce, every PID's
/// continuity counter, and the playing time the PCRs count.
class StreamWalk {
public:
    StreamWalk() { counters_.fill(kNoCounter); }

    /// Takes the packet whose sync byte is at `b` (kPacketSize bytes); false when it cannot belong to
    /// the stream of the packets before it, which then ends before this one.
    bool take(const std::uint8_t* b) {
        if (b[0] != kSyncByte || (b[1] & 0x80)) return false;  // no sync, or the transport error flag
        const bool unitStart = b[1] & 0x40;
        const auto pid = static_cast<std::uint16_t>(((b[1] & 0x1F) << 8) | b[2]);
        const std::uint8_t control = (b[3] >> 4) & 0x03;
        const std::uint8_t counter = b[3] & 0x0F;
        if (control == 0) return false;  // reserved

        std::int64_t payloadAt = 4;
        bool discontinuity = false;
        if (control & 0x02) {
            const std::int64_t fieldLength = b[4];
            if (control == 0x02 ? fieldLength != kPacketSize - 5 : fieldLength > kPacketSize - 6) return false;
            if (fieldLength > 0) {
                const std::uint8_t flags = b[5];
                discontinuity = flags & 0x80;
                if ((flags & 0x10) && fieldLength >= 7 && pid == pcrPID_) clock(b + 6, discontinuity);
            }
            payloadAt = 5 + fieldLength;
        }

        if (pid != kNullPID) {
            if (tablesComplete_ && !known_[pid]) return false;
            // The counter steps with every packet that carries payload and stays put on one that does
            // not. The standard lets a packet come twice; recorders do not repeat packets, and a counter
            // taken as a repeat would let the next recording's first packets through.
            const std::uint8_t last = counters_[pid];
            const std::uint8_t want = (control & 0x01) ? (last + 1) & 0x0F : last;
            if (last != kNoCounter && !discontinuity && counter != want) return false;
            counters_[pid] = counter;
        }

        if ((control & 0x01) && pid == videoPID_ && videoBytes_.size() < kPictureProbe &&
            (unitStart || !videoBytes_.empty())) {
            const std::size_t count =
                std::min<std::size_t>(kPictureProbe - videoBytes_.size(), kPacketSize - payloadAt);
            videoBytes_.insert(videoBytes_.end(), b + payloadAt, b + payloadAt + count);
        }
        if ((control & 0x01) && (pid == kPATPID || pid == kCATPID || isPMT(pid)))
            section(pid, unitStart, std::span(b + payloadAt, static_cast<std::size_t>(kPacketSize - payloadAt)));
        return true;
    }

    bool tablesComplete() const { return tablesComplete_; }
    /// The tables seen so far are all the stream has, when they describe one program at least: a
    /// recorder that keeps a broadcast's PAT lists programs whose PMTs it did not record.
    bool settle() {
        if (patSeen_ && std::find(pmtSeen_.begin(), pmtSeen_.end(), true) != pmtSeen_.end()) settled_ = true;
        updateComplete();
        return tablesComplete_;
    }
    std::string_view codec() const { return codec_; }
    /// The picture size from the video stream's first bytes; none without a header that gives it.
    std::optional<VideoPicture> picture() const {
        if (!coding_ || videoBytes_.empty()) return std::nullopt;
        return firstPicture(videoBytes_, *coding_);
    }
    /// Playing time counted by the PCRs, in ticks of kPCRHz.
    std::uint64_t clockTicks() const { return ticks_; }

private:
    bool isPMT(std::uint16_t pid) const { return std::find(pmtPIDs_.begin(), pmtPIDs_.end(), pid) != pmtPIDs_.end(); }

    void clock(const std::uint8_t* f, bool discontinuity) {
        const std::uint64_t base = (std::uint64_t(f[0]) << 25) | (std::uint64_t(f[1]) << 17) |
                                   (std::uint64_t(f[2]) << 9) | (std::uint64_t(f[3]) << 1) | (f[4] >> 7);
        const std::uint64_t pcr = base * 300 + (((f[4] & 0x01) << 8) | f[5]);
        if (havePCR_ && !discontinuity) {
            const std::uint64_t step = (pcr + kPCRWrap - lastPCR_) % kPCRWrap;
            if (step <= kLongestPCRStep) ticks_ += step;
        }
        lastPCR_ = pcr;
        havePCR_ = true;
    }

    // Payload of a packet of a table's PID: a unit start opens a section after the pointer field, later
    // packets continue it; a whole section is read once its length is there.
    void section(std::uint16_t pid, bool unitStart, ByteSpan payload) {
        SectionBuffer* buffer = nullptr;
        for (SectionBuffer& b : sections_)
            if (b.pid == pid) buffer = &b;
        if (buffer == nullptr) {
            if (sections_.size() > kMaxPrograms) return;
            buffer = &sections_.emplace_back();
            buffer->pid = pid;
        }
        if (unitStart) {
            if (payload.empty() || payload[0] + 1u > payload.size()) return;
            payload = payload.subspan(payload[0] + 1u);
            buffer->bytes.clear();
            buffer->open = true;
        }
        if (!buffer->open) return;
        const std::size_t room = kMaxSection - buffer->bytes.size();
        buffer->bytes.insert(buffer->bytes.end(), payload.begin(), payload.begin() + std::min(room, payload.size()));
        if (buffer->bytes.size() < 3) return;
        const std::size_t total = 3 + (readBE16(buffer->bytes, 1) & 0x0FFF);
        if (total > kMaxSection) {
            buffer->open = false;
        } else if (buffer->bytes.size() >= total) {
            buffer->open = false;
            const ByteSpan whole = ByteSpan(buffer->bytes).first(total);
            if (total >= kSectionHeader + kCRCSize && (whole[1] & 0x80) && (whole[5] & 0x01) &&
                sectionCRC(whole) == 0) {
                if (pid == kPATPID && whole[0] == kPATTableID)
                    programs(whole);
                else if (pid == kCATPID && whole[0] == kCATTableID)
                    descriptors(whole.subspan(kSectionHeader, total - kSectionHeader - kCRCSize));
                else if (isPMT(pid) && whole[0] == kPMTTableID)
                    program(pid, whole);
            }
        }
    }

    // PAT: program number and PMT PID pairs; program 0 names the NIT's PID.
    void programs(ByteSpan s) {
        for (std::size_t i = kSectionHeader; i + 4 <= s.size() - kCRCSize; i += 4) {
            const std::uint16_t number = readBE16(s, i);
            const auto pid = static_cast<std::uint16_t>(readBE16(s, i + 2) & 0x1FFF);
            known_[pid] = true;
            if (number != 0 && !isPMT(pid) && pmtPIDs_.size() < kMaxPrograms) {
                pmtPIDs_.push_back(pid);
                pmtSeen_.push_back(false);
            }
        }
        patSeen_ = true;
        updateComplete();
    }

    // PMT: the PCR's PID, program descriptors, then per stream its type, PID and descriptors.
    void program(std::uint16_t pid, ByteSpan s) {
        const auto at = static_cast<std::size_t>(std::find(pmtPIDs_.begin(), pmtPIDs_.end(), pid) - pmtPIDs_.begin());
        if (at >= pmtSeen_.size()) return;
        pcrPID_ = static_cast<std::uint16_t>(readBE16(s, 8) & 0x1FFF);
        known_[pcrPID_] = true;
        const std::size_t end = s.size() - kCRCSize;
        const std::size_t programInfo = readBE16(s, 10) & 0x0FFF;
        if (12 + programInfo > end) return;
        descriptors(s.subspan(12, programInfo));
        for (std::size_t i = 12 + programInfo; i + 5 <= end; i += 5 + (readBE16(s, i + 3) & 0x0FFF)) {
            const auto stream = static_cast<std::uint16_t>(readBE16(s, i + 1) & 0x1FFF);
            known_[stream] = true;
            if (codec_.empty() && !videoCodec(s[i]).empty()) {
                codec_ = videoCodec(s[i]);
                coding_ = codingOf(s[i]);
                videoPID_ = stream;
            }
            const std::size_t info = readBE16(s, i + 3) & 0x0FFF;
            if (i + 5 + info <= end) descriptors(s.subspan(i + 5, info));
        }
        pmtSeen_[at] = true;
        updateComplete();
    }

    // A descriptor loop (tag, length, body): the PIDs its CA descriptors name become known.
    void descriptors(ByteSpan loop) {
        for (std::size_t i = 0; i + 2 <= loop.size(); i += 2 + loop[i + 1]) {
            if (loop[i] == kCADescriptorTag && loop[i + 1] >= 4 && i + 6 <= loop.size())
                known_[readBE16(loop, i + 4) & 0x1FFF] = true;
        }
    }

    void updateComplete() {
        tablesComplete_ = settled_ || (patSeen_ && !pmtPIDs_.empty() &&
                                       std::all_of(pmtSeen_.begin(), pmtSeen_.end(), [](bool s) { return s; }));
        if (tablesComplete_)
            for (std::uint16_t pid = 0; pid <= kLastFixedPID; ++pid) known_[pid] = true;
    }

    std::array<std::uint8_t, kPIDCount> counters_{};
    std::bitset<kPIDCount> known_;
    std::vector<std::uint16_t> pmtPIDs_;
    std::vector<bool> pmtSeen_;
    std::vector<SectionBuffer> sections_;
    bool patSeen_ = false;
    bool tablesComplete_ = false;
    bool settled_ = false;
    std::uint16_t pcrPID_ = kNullPID;
    std::string_view codec_;
    std::optional<VideoCoding> coding_;
    std::uint16_t videoPID_ = kNullPID;
    std::vector<std::uint8_t> videoBytes_;
    bool havePCR_ = false;
    std::uint64_t lastPCR_ = 0;
    std::uint64_t ticks_ = 0;
};

}  // namespace

std::optional<CarvedFile> mpegTS(BlockReader& reader, std::int64_t offset, ScanMemo* memo) {
    const std::int64_t mediaSize = reader.size();
    if (offset < 0 || offset >= mediaSize) return std::nullopt;
    const auto head = reader.view(offset, kTimedPacketSize);
    if (static_cast<std::int64_t>(head.size()) < kTimedPacketSize) return std::nullopt;
    // The first packet is a table's start: the PAT, or the SDT that some muxers put before it.
    const auto opensStream = [](const std::uint8_t* b) {
        const std::uint16_t pid = ((b[1] & 0x1F) << 8) | b[2];
        return b[0] == kSyncByte && (b[1] & 0xC0) == 0x40 && (pid == kPATPID || pid == kSDTPID);
    };
    std::int64_t syncAt = 0;
    if (opensStream(head.data())) {
        syncAt = 0;
    } else if (opensStream(head.data() + kTimeCodeSize)) {
        syncAt = kTimeCodeSize;
    } else {
        return std::nullopt;
    }
    const std::int64_t packetSize = kPacketSize + syncAt;
    const std::uint8_t copyPermission = syncAt ? head[0] >> 6 : 0;

    const std::int64_t limit = mediaSize - offset > kTSScanLimit ? offset + kTSScanLimit : mediaSize;
    StreamWalk walk;
    std::int64_t packets = 0;
    std::int64_t p = offset;
    std::span<const std::uint8_t> window;
    std::int64_t windowAt = 0;
    while (rangeInside(p, packetSize, limit)) {
        if (p < windowAt || p - windowAt > static_cast<std::int64_t>(window.size()) - packetSize) {
            window = reader.view(p, packetSize);
            windowAt = p;
            if (static_cast<std::int64_t>(window.size()) < packetSize) break;
        }
        const std::uint8_t* packet = window.data() + (p - windowAt);
        // Every packet of one recording carries the same copy permission.
        if (syncAt && (packet[0] >> 6) != copyPermission) break;
        if (!walk.tablesComplete() && memo) {
            if (memo->tsBytesBeforeTables + packetSize > kSpeculativeBudgetBase + offset / kSpeculativeBudgetDivisor)
                return std::nullopt;
            memo->tsBytesBeforeTables += packetSize;
        }
        if (!walk.take(packet + syncAt)) break;
        ++packets;
        p += packetSize;
        if (packets == kTablesWithin && !walk.tablesComplete() && !walk.settle()) return std::nullopt;
    }
    if (packets < kMinPackets || !walk.tablesComplete()) return std::nullopt;
    // The media ends inside a packet that starts as the stream's do: the recording went on.
    bool truncated = false;
    if (limit == mediaSize && p < mediaSize && mediaSize - p < packetSize) {
        const std::vector<std::uint8_t> rest = reader.read(p, mediaSize - p);
        truncated = static_cast<std::int64_t>(rest.size()) > syncAt && rest[syncAt] == kSyncByte &&
                    (!syncAt || (rest[0] >> 6) == copyPermission);
        if (truncated) p = mediaSize;
    }

    std::string detail;
    if (const auto picture = walk.picture()) appendRemark(detail, dimensionsText(picture->width, picture->height));
    if (!walk.codec().empty()) appendRemark(detail, walk.codec());
    const std::int64_t seconds = static_cast<std::int64_t>((walk.clockTicks() + kPCRHz / 2) / kPCRHz);
    if (seconds >= 1) appendRemark(detail, durationText(seconds));
    if (truncated) appendRemark(detail, t("troncato", "truncated"));
    CarvedFile file = fileOfKind(offset, p - offset, syncAt ? "mts" : "ts", std::move(detail));
    file.truncated = truncated;
    return file;
}

}  // namespace tessora::Carvers
