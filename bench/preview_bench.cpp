// Preview benchmark: times PreviewMaker::make on a file taken as a found file at offset 0 of a media
// that is the file itself.
//
//   preview_bench FILE EXT [RUNS [PNG]]   prints the median, fastest and slowest time of RUNS previews
//                                         (default 7), wall clock and processor time of all threads, and
//                                         the picture's size, and writes the picture to PNG when named;
//                                         exits 1 when there is none. On a loaded machine the processor
//                                         time is the figure to compare.

#include <time.h>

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
        std::fprintf(stderr, "usage: %s FILE EXT [RUNS [PNG]]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    const std::shared_ptr<const tessora::BlockReader> reader = tessora::BlockReader::openImage(argv[1]);
    tessora::CarvedFile file;
    file.offset = 0;
    file.size = reader->size();
    file.ext = argv[2];

    auto cpuMillis = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
    };
    std::vector<double> millis, cpu;
    QImage last;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuMillis();
        const auto image = tessora::PreviewMaker::make(file, reader);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(cpuMillis() - cpuStart);
        if (!image) {
            std::fprintf(stderr, "%s: no preview\n", argv[1]);
            return 1;
        }
        last = *image;
    }
    if (argc > 4 && !last.save(argv[4], "PNG")) {
        std::fprintf(stderr, "%s: cannot be written\n", argv[4]);
        return 1;
    }
    const QSize size = last.size();
    std::sort(millis.begin(), millis.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%s: %dx%d, median %.1f ms wall (fastest %.1f), %.1f ms processor (fastest %.1f), %d runs\n", argv[1],
                size.width(), size.height(), millis[millis.size() / 2], millis.front(), cpu[cpu.size() / 2],
                cpu.front(), runs);
    return 0;
}
