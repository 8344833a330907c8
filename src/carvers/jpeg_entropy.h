#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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
    /// Where the first scan's coded data begins, 0 until its SOS segment was read.
    std::size_t firstScan = 0;
    /// For a checkpoint's resume inside a scan that codes the first component's DC values, from its third
    /// MCU row on: how far those values moved from the row above, summed over the `seamColumns` MCUs
    /// before the boundary's MCU and over the `seamMCUsAfter` (at most as many) from it. 0 columns otherwise.
    std::size_t seamColumns = 0;
    std::uint64_t seamStepBefore = 0;
    std::uint64_t seamStepAfter = 0;
    std::size_t seamMCUsAfter = 0;
};

/// Walks the JPEG in `bytes` (starting with its SOI) through its headers (SOF0/1/2, DHT, DQT, DRI, SOS)
/// and the entropy-coded data of every scan, baseline and progressive, checking codes, coefficient
/// positions, restart markers and byte padding; stops at the first error or at the end of the image.
JPEGEntropyVerdict validateJPEGEntropy(std::span<const std::uint8_t> bytes);

class JPEGEntropyWalker;

/// The walk of a JPEG's first bytes stopped at the last MCU that starts before a boundary, so that the
/// bytes after the boundary can be tried one candidate after another without decoding the first ones again.
class JPEGEntropyCheckpoint {
public:
    /// The walk of `bytes` up to `boundary`; none when its bytes break before the boundary, end the image
    /// or hold no scan data before it.
    static std::optional<JPEGEntropyCheckpoint> before(std::span<const std::uint8_t> bytes, std::size_t boundary);
    /// before() for each of `boundaries`, from two walks of `bytes` in all.
    static std::vector<std::optional<JPEGEntropyCheckpoint>> atEach(std::span<const std::uint8_t> bytes,
                                                                    std::span<const std::size_t> boundaries);
    struct Kept;
    /// validateJPEGEntropy(bytes), keeping the walk as it stood at the first MCU that starts at or after
    /// byte `lead` (a checkpoint with no bytes after its walk): checkpoints after it can be taken from there
    /// with atEachAfter(), the same as from the start.
    static Kept walkKeeping(std::span<const std::uint8_t> bytes, std::size_t lead);
    /// The verdict validateJPEGEntropy gives the bytes up to the boundary followed by `continuation`.
    JPEGEntropyVerdict resume(std::span<const std::uint8_t> continuation) const;
    /// atEach() for the file made of the bytes up to this boundary and then `continuation`: `boundaries`
    /// are offsets in that file, after this boundary; only `continuation` is decoded.
    std::vector<std::optional<JPEGEntropyCheckpoint>> atEachAfter(std::span<const std::uint8_t> continuation,
                                                                  std::span<const std::size_t> boundaries) const;
    /// Where the file's bytes go on: the offset the first byte of a continuation has in it.
    std::size_t boundary() const { return tailStart_ + tail_.size(); }

private:
    static std::vector<std::optional<JPEGEntropyCheckpoint>> walkToEach(const JPEGEntropyWalker* from,
                                                                        std::span<const std::uint8_t> bytes,
                                                                        std::size_t base,
                                                                        std::span<const std::size_t> boundaries,
                                                                        bool fromItsMCU = false);

    std::shared_ptr<const JPEGEntropyWalker> walker_;
    std::vector<std::uint8_t> tail_;  // the bytes from where the walk stopped to the boundary
    std::size_t tailStart_ = 0;
    bool kept_ = false;  // made by walkKeeping(): its own MCU may be the one a boundary needs
};

/// What JPEGEntropyCheckpoint::walkKeeping() gives: the walk's verdict, and the walk where it was kept when
/// an MCU started there.
struct JPEGEntropyCheckpoint::Kept {
    JPEGEntropyVerdict verdict;
    std::optional<JPEGEntropyCheckpoint> lead;
};

}  // namespace tessora::Carvers
