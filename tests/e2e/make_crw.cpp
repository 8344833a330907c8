// Writes a Canon CRW photo around a JPEG preview, for the end-to-end scripts: no tool writes CRW files.
// Usage: make_crw PREVIEW.jpg OUT.crw [SENSOR_BYTES [SEED]]

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "support/crw_builder.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: make_crw PREVIEW.jpg OUT.crw [SENSOR_BYTES [SEED]]\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    tessora::testing::CRWContent content;
    content.jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (content.jpeg.empty()) {
        std::cerr << "make_crw: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::size_t sensorBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 400'000;
    const auto seed = static_cast<std::uint32_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1);
    content.raw = tessora::testing::sensorNoise(sensorBytes, seed);
    const std::vector<std::uint8_t> file = tessora::testing::crwFile(content);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return out ? 0 : 1;
}
