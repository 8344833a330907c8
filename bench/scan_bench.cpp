// Content-scan benchmark.
//
//   scan_bench make IMAGE BYTES JPEG...   writes IMAGE: BYTES of fixed-seed pseudo-random data with the
//                                         given JPEG files planted at sector-aligned offsets spread over
//                                         it, and IMAGE.planted listing "offset size" of each
//   scan_bench scan IMAGE                 runs a full scan of IMAGE and prints its time, the files found
//                                         and the peak resident size; when IMAGE.planted exists, exits 1
//                                         unless exactly the planted files were found

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "carvers/limits.h"
#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "core/recovery_engine.h"

namespace {

using tessora::kSectorSize;

struct Planted {
    std::int64_t offset;
    std::int64_t size;
};

std::string manifestPath(const std::string& image) { return image + ".planted"; }

std::vector<std::uint8_t> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// xorshift64*: fast, and the same bytes on every run.
struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
};

int makeImage(const std::string& image, std::int64_t bytes, const std::vector<std::string>& jpegPaths) {
    std::vector<std::vector<std::uint8_t>> jpegs;
    for (const auto& path : jpegPaths) jpegs.push_back(readWholeFile(path));

    // Spread the files evenly, each at a sector boundary, none overlapping.
    std::vector<Planted> planted;
    const std::int64_t stride = bytes / static_cast<std::int64_t>(jpegs.size() + 1);
    for (std::size_t i = 0; i < jpegs.size(); ++i) {
        const std::int64_t offset = (stride * static_cast<std::int64_t>(i + 1) + 12345) / kSectorSize * kSectorSize;
        const auto size = static_cast<std::int64_t>(jpegs[i].size());
        if (offset + size > bytes || (i + 1 < jpegs.size() && size > stride - kSectorSize)) {
            std::cerr << "image too small for " << jpegPaths[i] << "\n";
            return 2;
        }
        planted.push_back({offset, size});
    }

    std::FILE* out = std::fopen(image.c_str(), "wb");
    if (!out) {
        std::perror(image.c_str());
        return 2;
    }
    constexpr std::int64_t kChunk = 4 * 1024 * 1024;
    std::vector<std::uint64_t> chunk(kChunk / 8);
    Random random;
    for (std::int64_t at = 0; at < bytes; at += kChunk) {
        for (auto& word : chunk) word = random.next();
        auto* chunkBytes = reinterpret_cast<std::uint8_t*>(chunk.data());
        const std::int64_t length = std::min(kChunk, bytes - at);
        for (std::size_t i = 0; i < planted.size(); ++i) {
            const std::int64_t from = std::max(at, planted[i].offset);
            const std::int64_t to = std::min(at + length, planted[i].offset + planted[i].size);
            if (from < to)
                std::copy(jpegs[i].begin() + (from - planted[i].offset), jpegs[i].begin() + (to - planted[i].offset),
                          chunkBytes + (from - at));
        }
        if (std::fwrite(chunkBytes, 1, static_cast<std::size_t>(length), out) != static_cast<std::size_t>(length)) {
            std::perror(image.c_str());
            std::fclose(out);
            return 2;
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(image.c_str());
        return 2;
    }

    std::ofstream manifest(manifestPath(image));
    for (const Planted& p : planted) {
        manifest << p.offset << ' ' << p.size << '\n';
        std::cout << "planted " << p.size << " bytes at " << p.offset << "\n";
    }
    return manifest ? 0 : 2;
}

int scanImage(const std::string& image) {
    tessora::L10n::overrideLanguage(false);
    std::vector<Planted> planted;
    bool haveManifest = false;
    if (std::ifstream manifest(manifestPath(image)); manifest) {
        haveManifest = true;
        Planted p{};
        while (manifest >> p.offset >> p.size) planted.push_back(p);
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<tessora::CarvedFile> files;
    try {
        auto reader = tessora::BlockReader::openImage(image);
        tessora::RecoveryEngine engine(reader, [](const std::string& line) { std::cout << "log: " << line << "\n"; });
        tessora::CancelFlag cancel;
        files = engine.scan(nullptr, cancel);
    } catch (const tessora::RecoveryError& e) {
        std::cerr << "scan failed: " << e.description() << "\n";
        return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("scan_seconds %.3f\n", seconds);
    std::printf("files_found %zu\n", files.size());
    std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
    if (!haveManifest) return 0;

    std::size_t matched = 0;
    for (const Planted& p : planted) {
        const bool found = std::any_of(files.begin(), files.end(), [&](const tessora::CarvedFile& f) {
            return f.offset == p.offset && f.size == p.size;
        });
        if (found) {
            ++matched;
        } else {
            std::printf("missing planted file: %lld bytes at %lld\n", static_cast<long long>(p.size),
                        static_cast<long long>(p.offset));
        }
    }
    std::printf("planted_found %zu/%zu\n", matched, planted.size());
    for (const auto& f : files) {
        const bool isPlanted = std::any_of(planted.begin(), planted.end(),
                                           [&](const Planted& p) { return f.offset == p.offset && f.size == p.size; });
        if (!isPlanted)
            std::printf("unexpected file: %s, %lld bytes at %lld\n", f.ext.c_str(), static_cast<long long>(f.size),
                        static_cast<long long>(f.offset));
    }
    return matched == planted.size() && files.size() == planted.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 4 && args[0] == "make") {
            return makeImage(args[1], std::stoll(args[2]), std::vector<std::string>(args.begin() + 3, args.end()));
        }
        if (args.size() == 2 && args[0] == "scan") return scanImage(args[1]);
    } catch (const std::exception& e) {
        std::cerr << "scan_bench: " << e.what() << "\n";
        return 2;
    }
    std::cerr << "usage: scan_bench make IMAGE BYTES JPEG... | scan_bench scan IMAGE\n";
    return 2;
}
