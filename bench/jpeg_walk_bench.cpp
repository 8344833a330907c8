// Times the JPEG entropy walk over whole photos, the check the reassembly makes of every photo carved in
// one piece: megabytes per second of each file, best of five walks.
//
//   jpeg_walk_bench PHOTO...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "carvers/jpeg_entropy.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PHOTO...\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        double best = 1e9;
        tessora::Carvers::JPEGEntropyVerdict verdict;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            verdict = tessora::Carvers::validateJPEGEntropy(bytes);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        const bool whole = verdict.kind == tessora::Carvers::JPEGEntropyVerdict::Kind::complete &&
                           verdict.offset == bytes.size();
        if (!whole) status = 1;
        std::printf("%s: %zu bytes, %zux%zu, %s, %.1f MB/s\n", argv[i], bytes.size(), verdict.width, verdict.height,
                    whole ? "whole" : "NOT WHOLE", static_cast<double>(bytes.size()) / best / 1e6);
    }
    return status;
}
