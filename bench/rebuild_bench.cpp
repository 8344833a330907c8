// Rebuild benchmark: a fragmented video of 1 GiB found whole at its start.
//
//   rebuild_bench IMAGE [BYTES]   writes IMAGE when it is missing or of another size: 1 MiB of other data,
//                                 then a synthetic H.264-like video of BYTES (default 1 GiB) stored in 4
//                                 pieces cut at 256 MiB boundaries, with foreign data between them (4 MiB
//                                 and 32 MiB of pseudo-random bytes, then a 200 MiB hole that reads as
//                                 zeros); then times MP4Rebuilder::rebuild open-ended over it 3 times and
//                                 prints each time, the median, the segments found and the peak resident
//                                 size. Exits 1 unless the segments are exactly where the pieces lie.
//
// The frames are length-prefixed NAL units (4-byte lengths) with plausible headers and payloads that never
// hold 00 00 0x, as real ones; their sample table is made again from the same fixed seed for every run.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/units.h"
#include "video/mp4_rebuilder.h"

namespace {

using tessora::GiB;
using tessora::MiB;
using tessora::MP4Rebuilder;
using tessora::MP4Sample;

constexpr std::int64_t kLead = 1 * MiB;          // other data in front of the video
constexpr std::int64_t kIndexBytes = 64 * 1024;  // stands for the header and index before the frames
constexpr std::int64_t kCutUnit = 256 * MiB;     // pieces end at multiples of this
const std::int64_t kGaps[] = {4 * MiB, 32 * MiB, 200 * MiB};
constexpr int kRuns = 3;
constexpr std::int64_t kChunk = 16 * MiB;  // bytes written at a time

// xorshift64*: fast, and the same bytes on every run.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
};

/// One NAL unit of the video: where its length field starts, the length, its header byte.
struct Unit {
    std::int64_t at;
    std::int64_t length;
    std::uint8_t header;
};

/// The sample table: frames of two or three NAL units, 4 KiB to 36 KiB each, until `bytes` is reached.
std::vector<MP4Sample> sampleTable(std::int64_t bytes, std::vector<Unit>& units) {
    Random random{0x5EED};
    std::vector<MP4Sample> samples;
    std::int64_t offset = kIndexBytes;
    while (true) {
        const int count = 2 + int(random.next() % 2);
        std::vector<Unit> frame;
        std::int64_t at = offset;
        for (int u = 0; u < count; ++u) {
            const std::int64_t payload = u == 0 ? 20 + std::int64_t(random.next() % 40)
                                                : 4096 + std::int64_t(random.next() % (32 * 1024));
            const std::uint8_t header = u == 0 ? 0x06 : (samples.size() % 30 == 0 ? 0x65 : 0x41);  // SEI, IDR, slice
            frame.push_back({at, 1 + payload, header});
            at += 4 + 1 + payload;
        }
        if (at > bytes) break;
        samples.push_back({offset, std::int32_t(at - offset), MP4Sample::Codec::avc, 4});
        units.insert(units.end(), frame.begin(), frame.end());
        offset = at;
    }
    return samples;
}

/// The video's bytes [from, from + chunk.size()): payload bytes of at least 3 (so no 00 00 0x can
/// appear), with the length fields and headers of the units written over them.
void fillVideo(const std::vector<Unit>& units, std::int64_t from, std::vector<std::uint8_t>& chunk) {
    Random random{0xF00D ^ std::uint64_t(from)};
    const auto to = from + std::int64_t(chunk.size());
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        const std::uint64_t word = random.next() | 0x0303030303030303ULL;
        std::memcpy(chunk.data() + i, &word, 8);
    }
    for (std::size_t i = chunk.size() / 8 * 8; i < chunk.size(); ++i) chunk[i] = 0x55;
    auto unit = std::lower_bound(units.begin(), units.end(), from - 5,
                                 [](const Unit& u, std::int64_t at) { return u.at < at; });
    for (; unit != units.end() && unit->at < to; ++unit) {
        const std::uint8_t field[5] = {std::uint8_t(unit->length >> 24), std::uint8_t(unit->length >> 16),
                                       std::uint8_t(unit->length >> 8), std::uint8_t(unit->length), unit->header};
        for (int k = 0; k < 5; ++k) {
            const std::int64_t at = unit->at + k;
            if (at >= from && at < to) chunk[std::size_t(at - from)] = field[k];
        }
    }
}

void writeAll(int fd, const std::uint8_t* data, std::int64_t count, std::int64_t offset) {
    while (count > 0) {
        const ssize_t wrote = ::pwrite(fd, data, std::size_t(std::min<std::int64_t>(count, 64 * MiB)), offset);
        if (wrote <= 0) {
            std::perror("pwrite");
            std::exit(2);
        }
        data += wrote;
        count -= wrote;
        offset += wrote;
    }
}

std::vector<MP4Rebuilder::Segment> truth(std::int64_t videoBytes) {
    std::vector<MP4Rebuilder::Segment> segments{{0, 0}};
    std::int64_t delta = 0;
    for (std::size_t i = 0; i < std::size(kGaps); ++i) {
        delta += kGaps[i];
        const std::int64_t cut = kCutUnit * std::int64_t(i + 1);
        if (cut < videoBytes) segments.push_back({cut, delta});
    }
    return segments;
}

std::int64_t imageSize(std::int64_t videoBytes) {
    std::int64_t gaps = 0;
    for (const std::int64_t gap : kGaps) gaps += gap;
    return kLead + videoBytes + gaps + 1 * MiB;
}

void makeImage(const std::string& path, std::int64_t videoBytes, const std::vector<Unit>& units) {
    std::printf("making %s\n", path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, imageSize(videoBytes)) != 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
    Random random{0xBAD};
    std::vector<std::uint8_t> chunk;
    const auto foreign = [&](std::int64_t count, std::int64_t at) {
        for (std::int64_t done = 0; done < count; done += kChunk) {
            chunk.resize(std::size_t(std::min(kChunk, count - done)));
            for (auto& byte : chunk) byte = std::uint8_t(random.next() >> 56);
            writeAll(fd, chunk.data(), std::int64_t(chunk.size()), at + done);
        }
    };
    foreign(kLead, 0);
    std::int64_t media = kLead;
    const auto segments = truth(videoBytes);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::int64_t from = segments[i].fileOffset;
        const std::int64_t to = i + 1 < segments.size() ? segments[i + 1].fileOffset : videoBytes;
        for (std::int64_t at = from; at < to; at += kChunk) {
            chunk.resize(std::size_t(std::min(kChunk, to - at)));
            fillVideo(units, at, chunk);
            writeAll(fd, chunk.data(), std::int64_t(chunk.size()), media + (at - from));
        }
        media += to - from;
        if (i + 1 == segments.size()) break;
        const std::int64_t gap = kGaps[i];
        if (i + 1 < std::size(kGaps)) foreign(gap, media);  // the last gap stays a hole
        media += gap;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: rebuild_bench IMAGE [BYTES]\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::int64_t videoBytes = argc > 2 ? std::atoll(argv[2]) : 1 * GiB;
    std::vector<Unit> units;
    const std::vector<MP4Sample> samples = sampleTable(videoBytes, units);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_size != imageSize(videoBytes)) {
        makeImage(path, videoBytes, units);
    }

    std::vector<double> seconds;
    std::vector<double> checkSeconds;  // the check of the whole result the video pass runs after
    std::vector<MP4Rebuilder::Segment> found;
    int damaged = 0;
    std::size_t broken = 0;
    for (int run = 0; run < kRuns; ++run) {
        const auto reader = tessora::BlockReader::openImage(path);
        tessora::CancelFlag cancel;
        MP4Rebuilder rebuilder(*reader, kLead, samples, cancel);
        const auto t0 = std::chrono::steady_clock::now();
        const auto outcome = rebuilder.rebuild(videoBytes, 0, true, std::min(reader->size() - kLead, 4 * GiB), 0);
        const auto t1 = std::chrono::steady_clock::now();
        seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
        found = outcome ? outcome->segments : std::vector<MP4Rebuilder::Segment>{};
        damaged = outcome ? outcome->damaged : -1;
        broken = rebuilder.brokenSamples(found).size();
        checkSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
    }
    std::sort(checkSeconds.begin(), checkSeconds.end());
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);

    std::printf("video          %lld bytes, %zu frames, 4 pieces\n", static_cast<long long>(videoBytes),
                samples.size());
    std::printf("rebuild runs   ");
    for (const double s : seconds) std::printf("%.3f ", s);
    std::printf("\nrebuild median %.3f s\n", sorted[sorted.size() / 2]);
    std::printf("segments       ");
    for (const auto& s : found)
        std::printf("(%lld, %lld) ", static_cast<long long>(s.fileOffset), static_cast<long long>(s.delta));
    std::printf("\ndamaged        %d\n", damaged);
    std::printf("check median   %.3f s (%zu frames broken)\n", checkSeconds[checkSeconds.size() / 2], broken);
    std::printf("peak RSS       %ld KiB (the sample table included)\n", usage.ru_maxrss);
    if (found != truth(videoBytes) || damaged != 0 || broken != 0) {
        std::printf("FAIL: the segments are not where the pieces lie\n");
        return 1;
    }
    return 0;
}
