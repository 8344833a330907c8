// Benchmark of the reassembly by content: a card without a FAT whose photos lie in pieces.
//
//   reassembly_bench make IMAGE FRAGMENTED PHOTO...   writes the photos into IMAGE (already of its full size,
//                                                     pseudo-random bytes): the first FRAGMENTED cut into 2 to
//                                                     4 pieces at 4 KiB cluster boundaries with pseudo-random
//                                                     clusters, zeros or other whole photos between them, the
//                                                     others whole, spread over the media; IMAGE.layout lists
//                                                     where every piece went
//   reassembly_bench scan MODE IMAGE                  runs the scan of IMAGE, "full" (RecoveryEngine::scan) or
//                                                     "plain" (the same passes without the reassembly), prints
//                                                     its time and the peak resident size, then how many of
//                                                     the photos come back byte for byte
//   reassembly_bench owned IMAGE                      times the queries of the owned ranges the reassembly
//                                                     makes for every cluster it tries, over the files the
//                                                     plain scan of IMAGE finds
//   reassembly_bench walk PHOTO...                    times the JPEG entropy walk over each photo (best of 3)
//                                                     and prints its speed, baseline and progressive apart

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "carvers/jpeg_entropy.h"
#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"

namespace {

constexpr std::int64_t kCluster = 4096;
constexpr std::int64_t kMiB = 1024 * 1024;
// Nothing is written into the media's first and last MiB.
constexpr std::int64_t kMargin = kMiB;
// The first piece holds the headers and some scan data; every other piece a few clusters.
constexpr std::int64_t kMinFirstClusters = 16;
constexpr std::int64_t kMinPieceClusters = 2;

struct Photo {
    std::string path;
    std::int64_t size = 0;
    bool fragmented = false;
    std::vector<tessora::Extent> pieces;  // in the order of the photo's bytes
};

std::string layoutPath(const std::string& image) { return image + ".layout"; }

std::vector<std::uint8_t> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// xorshift64*: fast, and the same layout on every run.
struct Random {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
    // Uniform in [from, to].
    std::int64_t between(std::int64_t from, std::int64_t to) {
        return from + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(to - from + 1));
    }
};

std::int64_t clustersOf(std::int64_t bytes) { return (bytes + kCluster - 1) / kCluster; }

void writeAt(int fd, const std::uint8_t* data, std::int64_t length, std::int64_t offset) {
    while (length > 0) {
        const ssize_t n = pwrite(fd, data, static_cast<std::size_t>(length), offset);
        if (n <= 0) throw std::runtime_error("cannot write the image");
        data += n;
        length -= n;
        offset += n;
    }
}

// The cuts of a photo of `clusters` clusters into `count` pieces: the cluster index where each piece after
// the first starts.
std::vector<std::int64_t> cutsOf(Random& random, std::int64_t clusters, int count) {
    for (;;) {
        std::vector<std::int64_t> cuts;
        for (int i = 1; i < count; ++i) cuts.push_back(random.between(kMinFirstClusters, clusters - kMinPieceClusters));
        std::sort(cuts.begin(), cuts.end());
        bool apart = true;
        for (std::size_t i = 1; i < cuts.size(); ++i) apart = apart && cuts[i] - cuts[i - 1] >= kMinPieceClusters;
        if (apart && std::unique(cuts.begin(), cuts.end()) == cuts.end()) return cuts;
    }
}

int makeImage(const std::string& image, std::size_t fragmentedCount, const std::vector<std::string>& paths) {
    const int fd = open(image.c_str(), O_RDWR);
    if (fd < 0) {
        std::perror(image.c_str());
        return 2;
    }
    const std::int64_t bytes = lseek(fd, 0, SEEK_END);

    std::vector<Photo> photos;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::ifstream in(paths[i], std::ios::binary | std::ios::ate);
        if (!in) throw std::runtime_error("cannot read " + paths[i]);
        photos.push_back({paths[i], static_cast<std::int64_t>(in.tellg()), i < fragmentedCount, {}});
    }
    const std::size_t count = std::min(fragmentedCount, photos.size());
    if (count == 0) throw std::runtime_error("no photo to cut");
    for (std::size_t i = 0; i < count; ++i)
        if (clustersOf(photos[i].size) < kMinFirstClusters + 3 * kMinPieceClusters)
            throw std::runtime_error(photos[i].path + " is too small to cut into 4 pieces");

    Random random;
    // The whole photos: about a third of them between the pieces of others, the rest on their own.
    std::vector<std::size_t> wholeBetween;
    std::vector<std::size_t> wholeAlone;
    for (std::size_t i = count; i < photos.size(); ++i)
        (random.next() % 3 == 0 ? wholeBetween : wholeAlone).push_back(i);

    // What is written where, in media order; `from` is null for a run of zeros.
    struct Write {
        std::int64_t offset;
        std::int64_t length;
        std::size_t photo;
        std::int64_t from;
        bool zeros;
    };
    std::vector<Write> writes;
    std::int64_t cursor = kMargin;

    std::int64_t needed = 0;
    for (const Photo& p : photos) needed += clustersOf(p.size) * kCluster;
    // Room for the gaps between pieces (at most about 6 MiB each, 1 MiB on average), then the rest spread
    // between the photos.
    const std::int64_t gapRoom = static_cast<std::int64_t>(count) * 3 * kMiB;
    const std::int64_t spare = bytes - 2 * kMargin - needed - gapRoom;
    const std::int64_t items = static_cast<std::int64_t>(count + wholeAlone.size()) + 1;
    if (spare < items * kCluster) {
        std::cerr << "image too small for the photos\n";
        return 2;
    }
    const std::int64_t meanFiller = spare / items / kCluster;

    const auto placeWhole = [&](std::size_t index) {
        Photo& p = photos[index];
        p.pieces = {{cursor, p.size}};
        writes.push_back({cursor, p.size, index, 0, false});
        cursor += clustersOf(p.size) * kCluster;
    };
    const auto filler = [&] { cursor += random.between(meanFiller / 2, meanFiller * 3 / 2) * kCluster; };

    // Cut photos and photos alone, interleaved.
    std::size_t nextAlone = 0;
    std::size_t nextBetween = 0;
    std::map<int, int> gapKinds;
    for (std::size_t f = 0; f < count; ++f) {
        filler();
        Photo& p = photos[f];
        const std::uint64_t roll = random.next() % 10;
        const int pieces = roll < 5 ? 2 : roll < 8 ? 3 : 4;
        const std::vector<std::int64_t> cuts = cutsOf(random, clustersOf(p.size), pieces);
        for (int k = 0; k < pieces; ++k) {
            const std::int64_t from = k == 0 ? 0 : cuts[static_cast<std::size_t>(k - 1)] * kCluster;
            const std::int64_t to = k + 1 == pieces ? p.size : cuts[static_cast<std::size_t>(k)] * kCluster;
            p.pieces.push_back({cursor, to - from});
            writes.push_back({cursor, to - from, f, from, false});
            cursor += clustersOf(to - from) * kCluster;
            if (k + 1 == pieces) break;
            // What lies between this piece and the next.
            const std::uint64_t kind = random.next() % 10;
            if (kind < 5) {
                const std::uint64_t spread = random.next() % 20;
                const std::int64_t clusters = spread < 10   ? random.between(1, 64)
                                              : spread < 17 ? random.between(65, 512)
                                                            : random.between(513, 1536);
                cursor += clusters * kCluster;
                ++gapKinds[0];
            } else if (kind < 7) {
                const std::int64_t length = random.between(1, 256) * kCluster;
                writes.push_back({cursor, length, 0, 0, true});
                cursor += length;
                ++gapKinds[1];
            } else {
                const int between = nextBetween < wholeBetween.size() ? static_cast<int>(random.between(1, 2)) : 0;
                for (int w = 0; w < between && nextBetween < wholeBetween.size(); ++w) {
                    cursor += random.between(0, 8) * kCluster;
                    placeWhole(wholeBetween[nextBetween++]);
                }
                cursor += random.between(between == 0 ? 1 : 0, 8) * kCluster;
                ++gapKinds[between == 0 ? 0 : 2];
            }
        }
        // Whole photos on their own, spread evenly between the cut ones.
        const std::size_t aloneDue = (f + 1) * wholeAlone.size() / count;
        while (nextAlone < aloneDue) {
            filler();
            placeWhole(wholeAlone[nextAlone++]);
        }
    }
    // Photos meant for gaps that none took.
    while (nextBetween < wholeBetween.size()) {
        filler();
        placeWhole(wholeBetween[nextBetween++]);
    }
    if (cursor > bytes - kMargin) {
        std::cerr << "image too small for the photos (the layout needs " << cursor << " bytes)\n";
        return 2;
    }

    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(256 * kCluster), 0);
    std::size_t loaded = photos.size();
    std::vector<std::uint8_t> data;
    for (const Write& w : writes) {
        if (w.zeros) {
            writeAt(fd, zeros.data(), w.length, w.offset);
            continue;
        }
        if (loaded != w.photo) {
            data = readWholeFile(photos[w.photo].path);
            loaded = w.photo;
        }
        writeAt(fd, data.data() + w.from, w.length, w.offset);
    }
    if (close(fd) != 0) {
        std::perror(image.c_str());
        return 2;
    }

    std::ofstream layout(layoutPath(image));
    std::map<std::size_t, int> byPieces;
    for (const Photo& p : photos) {
        layout << (p.fragmented ? 'F' : 'W') << ' ' << p.path << ' ' << p.size << ' ' << p.pieces.size();
        for (const tessora::Extent& e : p.pieces) layout << ' ' << e.offset << ' ' << e.length;
        layout << '\n';
        if (p.fragmented) ++byPieces[p.pieces.size()];
    }
    std::cout << "gaps: " << gapKinds[0] << " pseudo-random, " << gapKinds[1] << " zeros, " << gapKinds[2]
              << " with whole photos\n";
    std::cout << "layout: " << count << " photos in pieces (" << byPieces[2] << " in 2, " << byPieces[3] << " in 3, "
              << byPieces[4] << " in 4), " << photos.size() - count << " whole, up to byte " << cursor << "\n";
    return layout ? 0 : 2;
}

std::vector<Photo> readLayout(const std::string& image) {
    std::ifstream in(layoutPath(image));
    if (!in) throw std::runtime_error("no layout next to " + image);
    std::vector<Photo> photos;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        char kind = 0;
        Photo p;
        std::size_t pieces = 0;
        fields >> kind >> p.path >> p.size >> pieces;
        p.fragmented = kind == 'F';
        for (std::size_t i = 0; i < pieces; ++i) {
            tessora::Extent e;
            fields >> e.offset >> e.length;
            p.pieces.push_back(e);
        }
        if (!fields) throw std::runtime_error("bad layout line: " + line);
        photos.push_back(std::move(p));
    }
    return photos;
}

// RecoveryEngine::scan without its reassembly pass: the content scan, the video pass, the directory passes.
std::vector<tessora::CarvedFile> plainScan(tessora::RecoveryEngine& engine, const tessora::CancelFlag& cancel,
                                           std::chrono::steady_clock::time_point& contentEnd) {
    std::vector<tessora::CarvedFile> files;
    engine.scanContent(engine.reader().size(), files, nullptr, cancel);
    contentEnd = std::chrono::steady_clock::now();
    engine.verifyVideos(files, nullptr, cancel);
    tessora::sortByOffset(files);
    engine.directoryPass(files, std::exchange(engine.fatDirectory.dirEntries, {}), "FAT");
    engine.directoryPass(files, engine.exfatEntries(), "exFAT");
    tessora::sortByOffset(files);
    tessora::assignOutputNames(files);
    for (tessora::CarvedFile& file : files) engine.noteUnreadable(file);
    return files;
}

int scanImage(const std::string& mode, const std::string& image) {
    if (mode != "full" && mode != "plain") throw std::runtime_error("mode is full or plain");
    tessora::L10n::overrideLanguage(false);
    const std::vector<Photo> photos = readLayout(image);

    const auto start = std::chrono::steady_clock::now();
    auto contentEnd = start;
    std::vector<tessora::CarvedFile> files;
    std::shared_ptr<tessora::BlockReader> reader;
    try {
        reader = tessora::BlockReader::openImage(image);
        tessora::RecoveryEngine engine(reader, [&](const std::string& line) {
            if (line.rfind("Scan complete:", 0) == 0) contentEnd = std::chrono::steady_clock::now();
            std::cout << "log: " << line << "\n";
        });
        tessora::CancelFlag cancel;
        files = mode == "full" ? engine.scan(nullptr, cancel) : plainScan(engine, cancel, contentEnd);
    } catch (const tessora::RecoveryError& e) {
        std::cerr << "scan failed: " << e.description() << "\n";
        return 2;
    }
    const auto end = std::chrono::steady_clock::now();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("scan_seconds %.3f\n", std::chrono::duration<double>(end - start).count());
    std::printf("content_seconds %.3f\n", std::chrono::duration<double>(contentEnd - start).count());
    std::printf("passes_seconds %.3f\n", std::chrono::duration<double>(end - contentEnd).count());
    std::printf("files_found %zu\n", files.size());
    std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
    // What the scan gave, field by field (FNV-1a), to tell two builds' results apart at a glance.
    std::uint64_t digest = 14695981039346656037ull;
    const auto mix = [&](const std::string& text) {
        for (const char c : text) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        digest = (digest ^ 0xFFu) * 1099511628211ull;
    };
    for (const tessora::CarvedFile& f : files) {
        mix(std::to_string(f.offset) + " " + std::to_string(f.size) + " " + f.ext + " " + f.detail + " " +
            std::to_string(f.sizeEstimated) + std::to_string(f.truncated) + " " + std::to_string(f.knownPrefix));
        for (const tessora::Extent& piece : f.pieces())
            mix(std::to_string(piece.offset) + "+" + std::to_string(piece.length));
    }
    std::printf("files_digest %016llx\n", static_cast<unsigned long long>(digest));

    // Every photo against the record found at its start, its bytes read piece by piece.
    std::map<std::int64_t, const tessora::CarvedFile*> byOffset;
    for (const tessora::CarvedFile& f : files) byOffset.emplace(f.offset, &f);
    std::size_t fragmented = 0, identical = 0, wrong = 0, wholeCount = 0, wholeIdentical = 0;
    std::map<std::size_t, std::pair<int, int>> byPieces;  // pieces -> (rebuilt, of)
    for (const Photo& p : photos) {
        (p.fragmented ? fragmented : wholeCount) += 1;
        if (p.fragmented) ++byPieces[p.pieces.size()].second;
        const auto found = byOffset.find(p.pieces.front().offset);
        if (found == byOffset.end()) {
            if (p.fragmented) {
                std::printf("not rebuilt: %s in %zu pieces, no record\n", p.path.c_str(), p.pieces.size());
            } else {
                std::printf("whole photo not found: %s\n", p.path.c_str());
            }
            continue;
        }
        const tessora::CarvedFile& f = *found->second;
        bool same = f.size == p.size;
        if (same) {
            const std::vector<std::uint8_t> want = readWholeFile(p.path);
            std::vector<std::uint8_t> have;
            for (const tessora::Extent& e : f.pieces()) {
                const auto bytes = reader->read(e.offset, e.length);
                have.insert(have.end(), bytes.begin(), bytes.end());
            }
            same = have == want;
        }
        if (!p.fragmented) {
            if (same) {
                ++wholeIdentical;
            } else {
                std::printf("whole photo damaged: %s (%lld bytes carved)\n", p.path.c_str(),
                            static_cast<long long>(f.size));
            }
        } else if (same) {
            ++identical;
            ++byPieces[p.pieces.size()].first;
        } else if (f.extents) {
            ++wrong;
            std::printf("wrong reassembly: %s in %zu pieces, given %zu\n", p.path.c_str(), p.pieces.size(),
                        f.extents->size());
        } else {
            // A carve the reassembly does not look at again unless it is marked truncated.
            std::printf("not rebuilt: %s in %zu pieces, carved %lld bytes%s\n", p.path.c_str(), p.pieces.size(),
                        static_cast<long long>(f.size), f.truncated ? " (truncated)" : "");
        }
    }
    std::string split;
    for (const auto& [pieces, counts] : byPieces)
        split += (split.empty() ? "" : ",") + std::to_string(counts.first) + "/" + std::to_string(counts.second) +
                 "_in_" + std::to_string(pieces);
    std::printf("rebuilt_identical %zu\n", identical);
    std::printf("rebuilt_by_pieces %s\n", split.c_str());
    std::printf("rebuilt_wrong %zu\n", wrong);
    std::printf("whole_identical %zu\n", wholeIdentical);
    std::printf("fragmented %zu whole %zu\n", fragmented, wholeCount);
    return 0;
}

int timeOwnedRanges(const std::string& image) {
    tessora::L10n::overrideLanguage(false);
    auto reader = tessora::BlockReader::openImage(image);
    tessora::RecoveryEngine engine(reader, nullptr);
    tessora::CancelFlag cancel;
    auto contentEnd = std::chrono::steady_clock::now();
    const std::vector<tessora::CarvedFile> files = plainScan(engine, cancel, contentEnd);
    tessora::OwnedRanges owned;
    for (const tessora::CarvedFile& f : files) owned.addFile(f);

    // One query per cluster of the media, as the gap loop makes them, then the same for a nextFree walk.
    constexpr int kRounds = 3;
    const std::int64_t clusters = reader->size() / kCluster;
    double best = 1e9;
    std::int64_t held = 0;
    for (int round = 0; round < kRounds; ++round) {
        held = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t c = 0; c < clusters; ++c) held += owned.overlaps(c * kCluster, (c + 1) * kCluster) ? 1 : 0;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("owned_files %zu\n", files.size());
    std::printf("owned_queries %lld in %.4f s (%.1f ns each), %lld clusters held\n", static_cast<long long>(clusters),
                best, best * 1e9 / static_cast<double>(clusters), static_cast<long long>(held));
    return 0;
}

// How fast the walker of the reassembly decodes whole photos, the rate at which it checks a candidate.
int walkPhotos(const std::vector<std::string>& paths) {
    struct Rate {
        double seconds = 0;
        std::int64_t bytes = 0;
        int photos = 0;
    };
    std::map<std::string, Rate> rates;
    for (const std::string& path : paths) {
        const std::vector<std::uint8_t> bytes = readWholeFile(path);
        double best = 1e9;
        tessora::Carvers::JPEGEntropyVerdict verdict;
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            verdict = tessora::Carvers::validateJPEGEntropy(bytes);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        if (verdict.kind != tessora::Carvers::JPEGEntropyVerdict::Kind::complete) {
            std::printf("not whole: %s\n", path.c_str());
            continue;
        }
        // SOF2 (FF C2) names a progressive photo.
        bool progressive = false;
        for (std::size_t i = 0; i + 1 < bytes.size() && !progressive; ++i)
            progressive = bytes[i] == 0xFF && bytes[i + 1] == 0xC2;
        for (const std::string& kind : {std::string("all"), std::string(progressive ? "progressive" : "baseline")}) {
            Rate& rate = rates[kind];
            rate.seconds += best;
            rate.bytes += static_cast<std::int64_t>(bytes.size());
            ++rate.photos;
        }
    }
    for (const auto& [kind, rate] : rates)
        std::printf("walk_%s %d photos, %.1f MB, %.3f s, %.1f MB/s\n", kind.c_str(), rate.photos, rate.bytes / 1e6,
                    rate.seconds, rate.bytes / 1e6 / rate.seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 4 && args[0] == "make")
            return makeImage(args[1], std::stoul(args[2]), std::vector<std::string>(args.begin() + 3, args.end()));
        if (args.size() == 3 && args[0] == "scan") return scanImage(args[1], args[2]);
        if (args.size() == 2 && args[0] == "owned") return timeOwnedRanges(args[1]);
        if (args.size() >= 2 && args[0] == "walk")
            return walkPhotos(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
        std::cerr << "reassembly_bench: " << e.what() << "\n";
        return 2;
    }
    std::cerr << "usage: reassembly_bench make IMAGE FRAGMENTED PHOTO... | reassembly_bench scan full|plain IMAGE | "
                 "reassembly_bench owned IMAGE | reassembly_bench walk PHOTO...\n";
    return 2;
}
