#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessora::Carvers {

/// How far a JPEG's bytes decode, found by walking its Huffman-coded blocks without producing pixels.
struct JPEGEntropyVerdict {
    enum class Kind {
        complete,     // every scan decodes and the image is whole at its end-of-image marker
        broken,       // decoding fails at `offset`: a bad code, a misplaced marker, a restart out of turn
        truncated,    // the bytes end at `offset` while the image still needs data
        unsupported,  // a coding this walker does not follow (lossless, arithmetic, hierarchical, DNL)
    };
    Kind kind = Kind::unsupported;
    /// The byte where decoding failed or the bytes ran out; for a complete image, the end of its EOI.
    std::size_t offset = 0;
    /// The frame's size, 0 until its SOF segment was read.
    std::size_t width = 0;
    std::size_t height = 0;
};

/// Walks the JPEG in `bytes` (starting with its SOI) through its headers (SOF0/1/2, DHT, DQT, DRI, SOS)
/// and the entropy-coded data of every scan, baseline and progressive, checking codes, coefficient
/// positions, restart markers and byte padding; stops at the first error or at the end of the image.
JPEGEntropyVerdict validateJPEGEntropy(std::span<const std::uint8_t> bytes);

}  // namespace tessora::Carvers
