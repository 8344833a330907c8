// Preview benchmark: times PreviewMaker::make on a file taken as a found file at offset 0 of a media
// that is the file itself.
//
//   preview_bench FILE EXT [RUNS]   prints the median, fastest and slowest time of RUNS previews
//                                   (default 7) and the picture's size; exits 1 when there is none

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/block_reader.h"
#include "previews/preview_maker.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE EXT [RUNS]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    const std::shared_ptr<const tessora::BlockReader> reader = tessora::BlockReader::openImage(argv[1]);
    tessora::CarvedFile file;
    file.offset = 0;
    file.size = reader->size();
    file.ext = argv[2];

    std::vector<double> millis;
    QSize size;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto image = tessora::PreviewMaker::make(file, reader);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!image) {
            std::fprintf(stderr, "%s: no preview\n", argv[1]);
            return 1;
        }
        size = image->size();
    }
    std::sort(millis.begin(), millis.end());
    std::printf("%s: %dx%d, median %.1f ms (fastest %.1f, slowest %.1f, %d runs)\n", argv[1], size.width(),
                size.height(), millis[millis.size() / 2], millis.front(), millis.back(), runs);
    return 0;
}
