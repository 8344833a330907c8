// Content-scan benchmark.
//
//   scan_bench make IMAGE BYTES JPEG...   writes IMAGE: BYTES of fixed-seed pseudo-random data with the
//                                         given JPEG files planted at sector-aligned offsets spread over
//                                         it, and IMAGE.planted listing "offset size" of each
//   scan_bench scan IMAGE                 runs a full scan of IMAGE and prints its time, the files found
//                                         and the peak resident size, and how long the content scan and
//                                         the passes after it took; when IMAGE.planted exists, exits 1
//                                         unless exactly the planted files were found
//   scan_bench photos DIR COUNT JPEG      writes DIR/DSC00001.JPG ... : COUNT copies of JPEG, each made a
//                                         size of its own by a comment segment (a camera's photos differ)
//   scan_bench dense PATTERN IMAGE BYTES  writes IMAGE: BYTES of sectors all carrying the same hostile
//                                         structure (pdf, zip-descriptor, gif-chain, png-chain, zip-chain,
//                                         ole, ts-pat, fat-boot, fat-entries), the worst cases of searches that
//                                         never end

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
#include "engine/recovery_engine.h"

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

void putLE16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void putLE32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putBE32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void putText(std::vector<std::uint8_t>& b, std::size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// One 512-byte sector of a dense pattern; `index` numbers the sector in the image.
std::vector<std::uint8_t> denseSector(const std::string& pattern, std::int64_t index) {
    std::vector<std::uint8_t> s(kSectorSize, 'x');
    if (pattern == "pdf") {
        // A header and never an end-of-file marker.
        putText(s, 0, "%PDF-1.4\n");
    } else if (pattern == "zip-descriptor") {
        // A local header whose sizes are in a data descriptor: the end record is searched for.
        putLE32(s, 0, 0x04034B50);
        putLE16(s, 4, 20);
        putLE16(s, 6, 0x0008);
        putLE32(s, 18, 0);
        putLE16(s, 26, 5);
        putLE16(s, 28, 0);
        putText(s, 30, "a.txt");
    } else if (pattern == "zip-chain") {
        // Local headers whose data runs exactly to the next sector's header, to the media's end.
        putLE32(s, 0, 0x04034B50);
        putLE16(s, 4, 20);
        putLE16(s, 6, 0);
        putLE32(s, 18, static_cast<std::uint32_t>(kSectorSize - 30 - 5));
        putLE16(s, 26, 5);
        putLE16(s, 28, 0);
        putText(s, 30, "a.txt");
    } else if (pattern == "gif-chain") {
        // A 1x1 GIF whose first extension's sub-blocks (all 255 bytes long) run to the media's end.
        std::fill(s.begin(), s.end(), 0xFF);
        putText(s, 0, "GIF89a");
        putLE16(s, 6, 1);
        putLE16(s, 8, 1);
        s[10] = 0;
        s[11] = 0;
        s[12] = 0;
        s[13] = 0x21;
        s[14] = 0xF9;
    } else if (pattern == "png-chain") {
        // Signature and IHDR, then a chunk whose length leads to the next sector's IHDR: one chain of
        // chunks through the whole media, never an IEND.
        const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        std::copy(signature, signature + 8, s.begin());
        putBE32(s, 8, 13);
        putText(s, 12, "IHDR");
        putBE32(s, 16, 1);
        putBE32(s, 20, 1);
        putBE32(s, 33, static_cast<std::uint32_t>(kSectorSize + 8 - 33 - 12));
        putText(s, 37, "abcd");
    } else if (pattern == "ole") {
        // A compound file header claiming 100,000 FAT sectors, its DIFAT chain looping on one sector
        // 6 MiB further on.
        const std::uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::fill(s.begin(), s.end(), 0);
        std::copy(signature, signature + 8, s.begin());
        putLE16(s, 28, 0xFFFE);
        putLE16(s, 30, 9);
        putLE32(s, 44, 100'000);
        putLE32(s, 48, 1);
        putLE32(s, 68, 12'000);
        for (std::size_t i = 0; i < 109; ++i) putLE32(s, 76 + 4 * i, 12'000);
    } else if (pattern == "ts-pat") {
        // A BDAV transport stream (192-byte packets) of PAT packets only: the PMT they name never comes,
        // and every third sector starts with a packet.
        constexpr std::int64_t kPacket = 192;
        const std::uint8_t pat[] = {0x47, 0x40, 0x00, 0x10, 0x00,                     // header, pointer
                                    0x00, 0xB0, 13,   0x00, 0x01, 0xC1, 0x00, 0x00,   // PAT, TS ID 1
                                    0x00, 0x01, 0xE1, 0x00, 0xE8, 0xF9, 0x5E, 0x7D};  // PMT PID 0x100, CRC
        for (std::int64_t i = 0; i < kSectorSize; ++i) {
            const std::int64_t at = index * kSectorSize + i;
            const std::int64_t packet = at / kPacket;
            const std::int64_t in = at % kPacket;
            std::uint8_t byte = 0xFF;
            if (in < 4)
                byte = static_cast<std::uint8_t>((packet * 1000) >> (8 * (3 - in)));  // arrival time
            else if (in - 4 < static_cast<std::int64_t>(sizeof pat))
                byte = pat[in - 4];
            if (in == 7) byte = static_cast<std::uint8_t>(0x10 | (packet & 0x0F));  // continuity counter
            s[static_cast<std::size_t>(i)] = byte;
        }
    } else if (pattern == "fat-boot" || pattern == "fat-entries") {
        // A FAT32 boot sector copy every 17 sectors, directory sectors of 16 short-name file entries
        // between them. In "fat-boot" the clusters run on past the media's end, as on a hostile card;
        // in "fat-entries" they all lie in it, so that no entry is dropped for its cluster: the cost of a
        // card that holds millions of names (20 to a cluster, which the entry table thins to one).
        std::fill(s.begin(), s.end(), 0);
        if (index % 17 == 0) {
            s[0] = 0xEB;
            s[1] = 0x58;
            s[2] = 0x90;
            putText(s, 3, "MSDOS5.0");
            putLE16(s, 11, 512);
            s[13] = 8;           // sectors per cluster
            putLE16(s, 14, 32);  // reserved sectors
            s[16] = 2;           // FAT copies
            s[21] = 0xF8;
            putLE32(s, 32, 4'000'000);  // total sectors
            putLE32(s, 36, 4'000);      // sectors per FAT
            putLE32(s, 44, 2);          // root cluster
            s[66] = 0x29;
            putText(s, 82, "FAT32   ");
            s[510] = 0x55;
            s[511] = 0xAA;
        } else {
            for (int e = 0; e < 16; ++e) {
                const std::size_t at = static_cast<std::size_t>(e) * 32;
                putText(s, at, "IMG_" + std::to_string(1000 + e) + "JPG");
                s[at + 11] = 0x20;
                std::int64_t cluster = 3 + index * 16 + e;
                if (pattern == "fat-entries") cluster = 3 + cluster % 100'000;
                putLE16(s, at + 20, static_cast<std::uint16_t>(cluster >> 16));
                putLE16(s, at + 26, static_cast<std::uint16_t>(cluster & 0xFFFF));
                putLE32(s, at + 28, 100'000);
            }
        }
    } else {
        throw std::runtime_error("unknown pattern " + pattern);
    }
    return s;
}

int makeDense(const std::string& pattern, const std::string& image, std::int64_t bytes) {
    std::FILE* out = std::fopen(image.c_str(), "wb");
    if (!out) {
        std::perror(image.c_str());
        return 2;
    }
    bool ok = true;
    for (std::int64_t i = 0; i < bytes / kSectorSize && ok; ++i) {
        const auto sector = denseSector(pattern, i);
        ok = std::fwrite(sector.data(), 1, sector.size(), out) == sector.size();
    }
    if (std::fclose(out) != 0 || !ok) {
        std::perror(image.c_str());
        return 2;
    }
    return 0;
}

int makePhotos(const std::string& folder, int count, const std::string& jpegPath) {
    const std::vector<std::uint8_t> jpeg = readWholeFile(jpegPath);
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        std::cerr << jpegPath << " is no JPEG\n";
        return 2;
    }
    for (int i = 1; i <= count; ++i) {
        // A COM segment right after the start-of-image marker, 2 to 60,000 bytes of text.
        const std::size_t comment = 2 + static_cast<std::size_t>(i) * 7919 % 60'000;
        std::vector<std::uint8_t> photo(jpeg.begin(), jpeg.begin() + 2);
        photo.push_back(0xFF);
        photo.push_back(0xFE);
        photo.push_back(static_cast<std::uint8_t>((comment + 2) >> 8));
        photo.push_back(static_cast<std::uint8_t>(comment + 2));
        photo.insert(photo.end(), comment, 'c');
        photo.insert(photo.end(), jpeg.begin() + 2, jpeg.end());
        char name[32];
        std::snprintf(name, sizeof name, "/DSC%05d.JPG", i);
        std::ofstream out(folder + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(photo.data()), static_cast<std::streamsize>(photo.size()));
        if (!out) {
            std::cerr << "cannot write " << folder + name << "\n";
            return 2;
        }
    }
    return 0;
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
    // The content scan ends with the "Scan complete" line; the passes after it run until scan returns.
    auto contentEnd = start;
    std::vector<tessora::CarvedFile> files;
    try {
        auto reader = tessora::BlockReader::openImage(image);
        tessora::RecoveryEngine engine(reader, [&](const std::string& line) {
            if (line.rfind("Scan complete:", 0) == 0) contentEnd = std::chrono::steady_clock::now();
            std::cout << "log: " << line << "\n";
        });
        tessora::CancelFlag cancel;
        files = engine.scan(nullptr, cancel);
    } catch (const tessora::RecoveryError& e) {
        std::cerr << "scan failed: " << e.description() << "\n";
        return 2;
    }
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double contentSeconds = std::chrono::duration<double>(contentEnd - start).count();
    const double passSeconds = std::chrono::duration<double>(end - contentEnd).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("scan_seconds %.3f\n", seconds);
    std::printf("content_seconds %.3f\n", contentSeconds);
    std::printf("passes_seconds %.3f\n", passSeconds);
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
        if (args.size() == 4 && args[0] == "photos") return makePhotos(args[1], std::stoi(args[2]), args[3]);
        if (args.size() == 4 && args[0] == "dense") return makeDense(args[1], args[2], std::stoll(args[3]));
    } catch (const std::exception& e) {
        std::cerr << "scan_bench: " << e.what() << "\n";
        return 2;
    }
    std::cerr << "usage: scan_bench make IMAGE BYTES JPEG... | scan_bench scan IMAGE | scan_bench photos DIR COUNT "
                 "JPEG | scan_bench dense PATTERN IMAGE BYTES\n";
    return 2;
}
