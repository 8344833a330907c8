#include "carvers/jpeg_entropy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

// The decoding rules follow ITU T.81: Annex B for the markers and segments, Annex C and F.2.2 for the
// Huffman tables and codes, F.1.2 for baseline blocks and G.1.2 for the progressive scans.

namespace tessora::Carvers {
namespace {

using Verdict = JPEGEntropyVerdict;

constexpr int kMaxComponents = 4;
constexpr std::uint8_t kNotCoded = 0xFF;  // coefficient not yet sent by any scan
// Codes of up to this many bits are decoded by one table look-up; longer ones bit by bit.
constexpr int kLookupBits = 9;
// The bytes most recently loaded into the bit buffer whose end positions are remembered (a power of two).
constexpr std::size_t kLoadedRing = 16;

struct HuffmanTable {
    bool defined = false;
    std::array<std::int32_t, 17> maxCode{};  // largest code of each length, -1 when none
    std::array<std::int32_t, 17> valuePointer{};
    std::array<std::int32_t, 17> minCode{};
    std::array<std::uint8_t, 256> values{};
    // Indexed by the next kLookupBits bits: the code's length << 8 | its value, 0 for a longer code.
    std::array<std::uint16_t, 1 << kLookupBits> lookup{};
};

struct Component {
    int id = 0;
    int h = 1;
    int v = 1;
    std::size_t blocksWide = 0;  // blocks of the component alone, as a non-interleaved scan walks them
    std::size_t blocksHigh = 0;
    std::array<std::uint8_t, 64> successiveBit{};  // the Al reached by each coefficient, kNotCoded before
    std::vector<std::uint64_t> nonZero;            // progressive: coefficients already non-zero, per block
    bool inBaselineScan = false;
    std::int32_t dcPredictor = 0;  // the last block's DC value in the scan being read
};

// The value of `size` bits `bits` (T.81 F.2.2.1, EXTEND).
std::int32_t extend(std::uint32_t bits, int size) {
    if (size == 0) return 0;
    const auto v = static_cast<std::int32_t>(bits);
    return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
}

}  // namespace

class JPEGEntropyWalker {
public:
    explicit JPEGEntropyWalker(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Verdict run();
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }

    struct MCUStart {
        std::size_t position;
        int scan;
        std::size_t mcu;
    };
    /// Notes where every MCU starts as the walk goes.
    void watch(std::vector<MCUStart>* starts) { starts_ = starts; }
    /// Stops the walk at the start of MCU `mcu` of scan `scan` (counted from 0).
    void pauseAt(int scan, std::size_t mcu) {
        pauseScan_ = scan;
        pauseMCU_ = mcu;
    }
    /// Stops the walk at the first MCU that starts at or after byte `at`, once.
    void pauseFrom(std::size_t at) { pauseByte_ = at; }
    bool paused() const { return paused_; }
    std::size_t position() const { return pos_; }
    /// Moves a paused walk's positions `base` bytes on: its bytes were the file's from `base`.
    void rebase(std::size_t base) {
        pos_ += base;
        emptiedAt_ += base;
        if (loaded_ > 0) ends_[0] += base;
    }
    /// Goes on from the pause over `bytes`, which hold the file's bytes from `base` on.
    Verdict resume(std::span<const std::uint8_t> bytes, std::size_t base);

private:
    Verdict walkMarkers();
    void scanMCUs();

    // The first failure is kept; after it every read yields zero bits and the walk unwinds to run().
    void fail(Verdict::Kind kind, std::size_t offset) {
        if (!stop_) stop_ = Verdict{kind, offset};
    }
    void broken(std::size_t offset) { fail(Verdict::Kind::broken, offset); }
    /// Broken at the byte the last bit taken came from.
    void brokenHere() {
        const std::size_t at = bytePosition();
        broken(at == 0 ? 0 : at - 1);
    }

    std::uint32_t readBE16(std::size_t at) {
        if (at + 2 > bytes_.size()) {
            fail(Verdict::Kind::truncated, bytes_.size());
            return 0;
        }
        return (std::uint32_t{bytes_[at]} << 8) | bytes_[at + 1];
    }

    void readSOF(std::size_t at, std::size_t length, bool progressive);
    void readDHT(std::size_t at, std::size_t length);
    void readDRI(std::size_t at, std::size_t length);
    void readSOS(std::size_t at, std::size_t length);
    void scan();

    int bit() {
        if (accBits_ > 0 && !stop_) {
            --accBits_;
            return static_cast<int>((acc_ >> accBits_) & 1u);
        }
        return slowBit();
    }
    int slowBit();
    std::uint32_t bits(int count);
    int decode(const HuffmanTable& table);
    std::int32_t receive(int size);
    void alignAndCheckPadding();
    void restart(int expected);

    void baselineBlock(Component& c, const HuffmanTable& dc, const HuffmanTable& ac);
    void acFirstBlock(Component& c, std::size_t block, const HuffmanTable& ac);
    void acRefineBlock(Component& c, std::size_t block, const HuffmanTable& ac);

    std::span<const std::uint8_t> bytes_;
    std::optional<Verdict> stop_;
    std::size_t pos_ = 0;  // the next byte to load into the bit buffer
    // The bit buffer: its low accBits_ bits are the next ones, the first at bit accBits_ - 1. Bytes are
    // loaded ahead up to a marker; positions are told by the byte the last bit taken came from.
    std::uint64_t acc_ = 0;
    int accBits_ = 0;
    std::uint64_t loaded_ = 0;                      // bytes loaded since the buffer was last emptied
    std::array<std::size_t, kLoadedRing> ends_{};  // where each of the last loaded bytes ends
    std::size_t emptiedAt_ = 0;                     // pos_ when the buffer was last emptied

    void refill();
    /// The end of the byte the last bit taken came from; where the buffer was emptied when none was taken.
    std::size_t bytePosition() const {
        const std::uint64_t taken = loaded_ * 8 - static_cast<std::uint64_t>(accBits_);
        return taken == 0 ? emptiedAt_ : ends_[((taken - 1) / 8) % kLoadedRing];
    }
    /// Gives back the bytes loaded ahead, keeping the bits left of the byte being read.
    void unload();
    void emptyBuffer(std::size_t at) {
        pos_ = emptiedAt_ = at;
        acc_ = 0;
        accBits_ = 0;
        loaded_ = 0;
    }

    bool frameSeen_ = false;
    bool progressive_ = false;
    int precision_ = 8;
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    int hMax_ = 1;
    int vMax_ = 1;
    std::vector<Component> components_;
    std::array<HuffmanTable, 4> dcTables_{};
    std::array<HuffmanTable, 4> acTables_{};
    std::size_t restartInterval_ = 0;

    // The scan being read.
    std::vector<int> scanComponents_;
    std::array<int, kMaxComponents> dcSelector_{};
    std::array<int, kMaxComponents> acSelector_{};
    int ss_ = 0;
    int se_ = 63;
    int ah_ = 0;
    int al_ = 0;
    std::uint32_t eobRun_ = 0;

    // Where the walk stands in the scan, kept so that it can stop at an MCU and go on later.
    int scanIndex_ = -1;
    bool single_ = false;
    std::size_t mcus_ = 0;
    std::size_t mcu_ = 0;
    int nextRestart_ = 0;
    std::vector<MCUStart>* starts_ = nullptr;

    // The DC values of the first component, one per MCU, to compare the rows above and below a seam.
    void noteDC(std::size_t mcu);
    bool dcInScan_ = false;
    std::size_t mcusWide_ = 0;
    std::vector<std::int32_t> dcRow_;   // the last DC value of each MCU column
    std::vector<std::uint32_t> dcStep_;  // how far it moved from the row above
    std::size_t seamMCU_ = 0;
    std::uint64_t seamBefore_ = 0;
    std::size_t seamColumns_ = 0;
    std::uint64_t seamAfter_ = 0;
    std::size_t seamAfterMCUs_ = 0;
    int seamScan_ = -1;

public:
    void fillSeam(Verdict& verdict) const {
        if (seamScan_ < 0 || seamColumns_ == 0) return;
        verdict.seamColumns = seamColumns_;
        verdict.seamStepBefore = seamBefore_;
        verdict.seamStepAfter = seamAfter_;
        verdict.seamMCUsAfter = seamAfterMCUs_;
    }
    std::size_t firstScan() const { return firstScan_; }

private:
    std::size_t firstScan_ = 0;
    int pauseScan_ = -1;
    std::size_t pauseMCU_ = 0;
    std::size_t pauseByte_ = SIZE_MAX;
    bool paused_ = false;
};

using Walker = JPEGEntropyWalker;

void Walker::refill() {
    // Up to a marker or the bytes' end: what lies there is only read when a code needs it.
    while (accBits_ <= 56 && pos_ < bytes_.size()) {
        const std::uint8_t byte = bytes_[pos_];
        if (byte == 0xFF) {
            if (pos_ + 1 >= bytes_.size() || bytes_[pos_ + 1] != 0x00) return;
            pos_ += 2;
        } else {
            ++pos_;
        }
        acc_ = (acc_ << 8) | byte;
        accBits_ += 8;
        ends_[loaded_++ % kLoadedRing] = pos_;
    }
}

void Walker::unload() {
    const std::size_t at = bytePosition();
    const int partial = static_cast<int>((loaded_ * 8 - static_cast<std::uint64_t>(accBits_)) % 8);
    const int left = partial == 0 ? 0 : 8 - partial;
    const std::uint64_t bits = left == 0 ? 0 : (acc_ >> (accBits_ - left)) & ((std::uint64_t{1} << left) - 1);
    emptyBuffer(at);
    if (left > 0) {
        // The byte being read stays loaded, as its last bits.
        acc_ = bits;
        accBits_ = left;
        loaded_ = 1;
        ends_[0] = at;
    }
}

int Walker::slowBit() {
    if (stop_) return 0;
    if (accBits_ == 0) {
        refill();
        if (accBits_ == 0) {
            // The data ends, or a marker stands inside a block or an interval.
            if (pos_ + 1 >= bytes_.size()) {
                fail(Verdict::Kind::truncated, bytes_.size());
            } else {
                broken(pos_);
            }
            return 0;
        }
    }
    --accBits_;
    return static_cast<int>((acc_ >> accBits_) & 1u);
}

std::uint32_t Walker::bits(int count) {
    if (count == 0) return 0;
    if (accBits_ < count) refill();
    if (accBits_ >= count && !stop_) {
        accBits_ -= count;
        return static_cast<std::uint32_t>((acc_ >> accBits_) & ((std::uint64_t{1} << count) - 1));
    }
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | static_cast<std::uint32_t>(bit());
    return value;
}

int Walker::decode(const HuffmanTable& table) {
    if (stop_) return 0;
    if (accBits_ < 16) refill();
    if (accBits_ >= 16) {
        const auto next = static_cast<std::uint32_t>((acc_ >> (accBits_ - 16)) & 0xFFFF);
        const std::uint16_t entry = table.lookup[next >> (16 - kLookupBits)];
        if (entry != 0) {
            accBits_ -= entry >> 8;
            return entry & 0xFF;
        }
        for (int length = kLookupBits + 1; length <= 16; ++length) {
            const auto code = static_cast<std::int32_t>(next >> (16 - length));
            if (code <= table.maxCode[length] && code >= table.minCode[length]) {
                accBits_ -= length;
                return table.values[static_cast<std::size_t>(table.valuePointer[length] + code -
                                                             table.minCode[length])];
            }
        }
        accBits_ -= 16;
    } else {
        // Near a marker or the bytes' end: bit by bit, so that running out is told where it happens.
        std::int32_t code = 0;
        for (int length = 1; length <= 16 && !stop_; ++length) {
            code = (code << 1) | bit();
            if (code <= table.maxCode[length] && code >= table.minCode[length])
                return table.values[static_cast<std::size_t>(table.valuePointer[length] + code -
                                                             table.minCode[length])];
        }
        if (stop_) return 0;
    }
    const std::size_t at = bytePosition();
    broken(at == 0 ? 0 : at - 1);  // no code of up to 16 bits: the data is not this table's
    return 0;
}

std::int32_t Walker::receive(int size) { return size == 0 ? 0 : static_cast<std::int32_t>(bits(size)); }

void Walker::alignAndCheckPadding() {
    // An interval ends on a byte boundary, its last byte padded with 1-bits (T.81 F.1.2.3).
    const int partial = static_cast<int>((loaded_ * 8 - static_cast<std::uint64_t>(accBits_)) % 8);
    const int left = partial == 0 ? 0 : 8 - partial;
    const std::uint64_t mask = (std::uint64_t{1} << left) - 1;
    const std::size_t at = bytePosition();
    if (left > 0 && ((acc_ >> (accBits_ - left)) & mask) != mask) return broken(at == 0 ? 0 : at - 1);
    emptyBuffer(at);
}

void Walker::restart(int expected) {
    alignAndCheckPadding();
    if (stop_) return;
    std::size_t at = pos_;
    if (at >= bytes_.size()) return fail(Verdict::Kind::truncated, bytes_.size());
    if (bytes_[at] != 0xFF) return broken(at);
    while (at < bytes_.size() && bytes_[at] == 0xFF) ++at;
    if (at >= bytes_.size()) return fail(Verdict::Kind::truncated, bytes_.size());
    if (bytes_[at] != 0xD0 + expected) return broken(at);
    pos_ = at + 1;
    eobRun_ = 0;
    for (Component& c : components_) c.dcPredictor = 0;
}

void Walker::readSOF(std::size_t at, std::size_t length, bool progressive) {
    if (frameSeen_ || length < 6) return broken(at);
    precision_ = bytes_[at];
    height_ = readBE16(at + 1);
    width_ = readBE16(at + 3);
    const int count = bytes_[at + 5];
    if (height_ == 0) return fail(Verdict::Kind::unsupported, at);  // the height comes later in a DNL segment
    if ((precision_ != 8 && precision_ != 12) || width_ == 0 || count < 1 || count > kMaxComponents ||
        length != 6 + 3 * static_cast<std::size_t>(count) || (progressive && count > kMaxComponents))
        broken(at);
    components_.assign(static_cast<std::size_t>(count), Component{});
    hMax_ = vMax_ = 1;
    for (int i = 0; i < count; ++i) {
        Component& c = components_[static_cast<std::size_t>(i)];
        const std::size_t field = at + 6 + 3 * static_cast<std::size_t>(i);
        c.id = bytes_[field];
        c.h = bytes_[field + 1] >> 4;
        c.v = bytes_[field + 1] & 0x0F;
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || bytes_[field + 2] > 3) return broken(field);
        hMax_ = std::max(hMax_, c.h);
        vMax_ = std::max(vMax_, c.v);
        c.successiveBit.fill(kNotCoded);
    }
    for (Component& c : components_) {
        const std::size_t w = (width_ * static_cast<std::size_t>(c.h) + hMax_ - 1) / hMax_;
        const std::size_t h = (height_ * static_cast<std::size_t>(c.v) + vMax_ - 1) / vMax_;
        c.blocksWide = (w + 7) / 8;
        c.blocksHigh = (h + 7) / 8;
        if (progressive) c.nonZero.assign(c.blocksWide * c.blocksHigh, 0);
    }
    frameSeen_ = true;
    progressive_ = progressive;
}

void Walker::readDHT(std::size_t at, std::size_t length) {
    const std::size_t end = at + length;
    while (at < end) {
        if (at + 17 > end) return broken(at);
        const int tableClass = bytes_[at] >> 4;
        const int id = bytes_[at] & 0x0F;
        if (tableClass > 1 || id > 3) return broken(at);
        HuffmanTable table;
        std::array<int, 17> counts{};
        std::size_t total = 0;
        for (int l = 1; l <= 16; ++l) {
            counts[l] = bytes_[at + l];
            total += counts[l];
        }
        if (total > 256 || at + 17 + total > end) return broken(at);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at + 17), total, table.values.begin());
        // Canonical codes, T.81 Annex C: each length's codes follow the last one of the shorter length.
        std::int32_t code = 0;
        std::int32_t k = 0;
        for (int l = 1; l <= 16; ++l) {
            table.valuePointer[l] = k;
            table.minCode[l] = code;
            code += counts[l];
            k += counts[l];
            if (code > (1 << l)) return broken(at);
            table.maxCode[l] = counts[l] ? code - 1 : -1;
            if (!counts[l]) table.minCode[l] = 1;  // so that no code matches
            code <<= 1;
        }
        for (int l = 1; l <= kLookupBits; ++l) {
            for (std::int32_t c = table.minCode[l]; c <= table.maxCode[l]; ++c) {
                const std::uint8_t value = table.values[static_cast<std::size_t>(table.valuePointer[l] + c - table.minCode[l])];
                const auto first = static_cast<std::size_t>(c) << (kLookupBits - l);
                const std::size_t count = std::size_t{1} << (kLookupBits - l);
                std::fill_n(table.lookup.begin() + static_cast<std::ptrdiff_t>(first), count,
                            static_cast<std::uint16_t>((l << 8) | value));
            }
        }
        table.defined = true;
        (tableClass == 0 ? dcTables_ : acTables_)[static_cast<std::size_t>(id)] = table;
        at += 17 + total;
    }
}

void Walker::readDRI(std::size_t at, std::size_t length) {
    if (length != 2) return broken(at);
    restartInterval_ = readBE16(at);
}

void Walker::readSOS(std::size_t at, std::size_t length) {
    if (!frameSeen_ || length < 1) return broken(at);
    const int count = bytes_[at];
    if (count < 1 || count > kMaxComponents || length != 4 + 2 * static_cast<std::size_t>(count)) return broken(at);
    scanComponents_.clear();
    for (int i = 0; i < count; ++i) {
        const std::size_t field = at + 1 + 2 * static_cast<std::size_t>(i);
        const auto found = std::find_if(components_.begin(), components_.end(),
                                        [&](const Component& c) { return c.id == bytes_[field]; });
        if (found == components_.end()) return broken(field);
        const int index = static_cast<int>(found - components_.begin());
        if (std::find(scanComponents_.begin(), scanComponents_.end(), index) != scanComponents_.end())
            return broken(field);
        scanComponents_.push_back(index);
        dcSelector_[static_cast<std::size_t>(i)] = bytes_[field + 1] >> 4;
        acSelector_[static_cast<std::size_t>(i)] = bytes_[field + 1] & 0x0F;
        if (dcSelector_[static_cast<std::size_t>(i)] > 3 || acSelector_[static_cast<std::size_t>(i)] > 3)
            return broken(field);
    }
    const std::size_t tail = at + 1 + 2 * static_cast<std::size_t>(count);
    ss_ = bytes_[tail];
    se_ = bytes_[tail + 1];
    ah_ = bytes_[tail + 2] >> 4;
    al_ = bytes_[tail + 2] & 0x0F;
    if (!progressive_) {
        if (ss_ != 0 || se_ != 63 || ah_ != 0 || al_ != 0) return broken(tail);
    } else {
        // G.1.1.1.1: a DC scan may interleave, an AC scan holds one component and stays within 1..63.
        if (ss_ > se_ || se_ > 63 || (ss_ == 0 && se_ != 0) || (ss_ > 0 && count != 1) || al_ > 13) return broken(tail);
        for (int index : scanComponents_) {
            const Component& c = components_[static_cast<std::size_t>(index)];
            for (int k = ss_; k <= se_; ++k) {
                const std::uint8_t reached = c.successiveBit[static_cast<std::size_t>(k)];
                // A first scan sends a coefficient once; a refinement adds the bit just below the last one.
                if (ah_ == 0 ? reached != kNotCoded : (reached == kNotCoded || reached != ah_ || al_ != ah_ - 1))
                    return broken(tail);
                if (k > 0 && ah_ == 0 && c.successiveBit[0] == kNotCoded) return broken(tail);
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        const bool needsDC = ss_ == 0 && ah_ == 0;
        const bool needsAC = se_ > 0;
        if (needsDC && !dcTables_[static_cast<std::size_t>(dcSelector_[static_cast<std::size_t>(i)])].defined)
            return broken(at);
        if (needsAC && !acTables_[static_cast<std::size_t>(acSelector_[static_cast<std::size_t>(i)])].defined)
            return broken(at);
    }
}

void Walker::baselineBlock(Component& c, const HuffmanTable& dc, const HuffmanTable& ac) {
    const int dcSize = decode(dc);
    if (dcSize > precision_ + 3) return brokenHere();
    c.dcPredictor += extend(static_cast<std::uint32_t>(receive(dcSize)), dcSize);
    for (int k = 1; k < 64;) {
        // Most codes are short and far from a marker: one look-up, without the checks of decode().
        if (accBits_ < 32) refill();
        int rs = 0;
        const std::uint16_t entry =
            accBits_ >= 32 ? ac.lookup[(acc_ >> (accBits_ - kLookupBits)) & ((1u << kLookupBits) - 1)] : 0;
        if (entry != 0 && !stop_) {
            accBits_ -= entry >> 8;
            rs = entry & 0xFF;
        } else {
            rs = decode(ac);
        }
        const int run = rs >> 4;
        const int size = rs & 0x0F;
        if (size == 0) {
            if (run != 15) return;  // end of block
            k += 16;
            if (k > 63) return brokenHere();  // sixteen zeros must be followed by a coefficient
            continue;
        }
        if (size > precision_ + 2) return brokenHere();
        k += run;
        if (k > 63) return brokenHere();
        if (accBits_ >= size && !stop_) {
            accBits_ -= size;  // the coefficient's bits: only their count matters here
        } else {
            receive(size);
        }
        ++k;
    }
}

void Walker::acFirstBlock(Component& c, std::size_t block, const HuffmanTable& ac) {
    if (eobRun_ > 0) {
        --eobRun_;
        return;
    }
    std::uint64_t& nonZero = c.nonZero[block];
    for (int k = ss_; k <= se_; ++k) {
        const int rs = decode(ac);
        const int run = rs >> 4;
        const int size = rs & 0x0F;
        if (size == 0) {
            if (run == 15) {
                k += 15;
                if (k >= se_) return brokenHere();
                continue;
            }
            eobRun_ = (1u << run) + bits(run) - 1u;
            return;
        }
        if (size > precision_ + 2) return brokenHere();
        k += run;
        if (k > se_) return brokenHere();
        receive(size);
        nonZero |= std::uint64_t{1} << k;
    }
}

void Walker::acRefineBlock(Component& c, std::size_t block, const HuffmanTable& ac) {
    std::uint64_t& nonZero = c.nonZero[block];
    int k = ss_;
    if (eobRun_ == 0) {
        for (; k <= se_; ++k) {
            const int rs = decode(ac);
            int run = rs >> 4;
            const int size = rs & 0x0F;
            if (size != 0) {
                if (size != 1) return brokenHere();  // a refinement brings new coefficients of magnitude 1
                bit();
            } else if (run != 15) {
                eobRun_ = (1u << run) + bits(run);
                break;
            }
            // Skip `run` zero coefficients, reading a correction bit for each non-zero one passed.
            bool placed = false;
            for (; k <= se_; ++k) {
                if (nonZero & (std::uint64_t{1} << k)) {
                    bit();
                } else {
                    if (run == 0) {
                        placed = true;
                        break;
                    }
                    --run;
                }
            }
            if (size != 0) {
                if (!placed) return brokenHere();
                nonZero |= std::uint64_t{1} << k;
            }
        }
    }
    if (eobRun_ > 0) {
        // A correction bit for each coefficient of the band already non-zero.
        if (k <= se_) {
            const std::uint64_t band = (se_ == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (se_ + 1)) - 1) &
                                       ~((std::uint64_t{1} << k) - 1);
            for (int n = std::popcount(nonZero & band); n > 0; n -= 16) bits(std::min(n, 16));
        }
        --eobRun_;
    }
}

void Walker::scan() {
    const bool single = scanComponents_.size() == 1;
    single_ = single;
    std::size_t mcusWide = 0;
    std::size_t mcusHigh = 0;
    if (single) {
        const Component& c = components_[static_cast<std::size_t>(scanComponents_[0])];
        mcusWide = c.blocksWide;
        mcusHigh = c.blocksHigh;
    } else {
        mcusWide = (width_ + 8 * static_cast<std::size_t>(hMax_) - 1) / (8 * static_cast<std::size_t>(hMax_));
        mcusHigh = (height_ + 8 * static_cast<std::size_t>(vMax_) - 1) / (8 * static_cast<std::size_t>(vMax_));
    }
    mcus_ = mcusWide * mcusHigh;
    mcu_ = 0;
    for (Component& c : components_) c.dcPredictor = 0;
    // The rows of the first component's DC values, when this scan codes them.
    dcInScan_ = scanComponents_.front() == 0 && ss_ == 0 && ah_ == 0 && mcusWide > 0;
    mcusWide_ = mcusWide;
    dcRow_.assign(dcInScan_ ? mcusWide : 0, 0);
    dcStep_.assign(dcInScan_ ? mcusWide : 0, 0);
    if (scanIndex_ < 0) firstScan_ = pos_;
    nextRestart_ = 0;
    emptyBuffer(pos_);
    eobRun_ = 0;
    ++scanIndex_;
    scanMCUs();
}

void Walker::noteDC(std::size_t mcu) {
    const std::size_t column = mcu % mcusWide_;
    const std::int32_t value = components_[0].dcPredictor;
    if (mcu >= mcusWide_) {
        const auto step = static_cast<std::uint32_t>(std::abs(value - dcRow_[column]));
        dcStep_[column] = step;
        if (seamScan_ == scanIndex_ && mcu >= seamMCU_ && mcu < seamMCU_ + seamColumns_) {
            seamAfter_ += step;
            ++seamAfterMCUs_;
        }
    }
    dcRow_[column] = value;
}

void Walker::scanMCUs() {
    const bool single = single_;
    for (; mcu_ < mcus_ && !stop_; ++mcu_) {
        const std::size_t mcu = mcu_;
        if ((scanIndex_ == pauseScan_ && mcu == pauseMCU_) || (pauseByte_ != SIZE_MAX && bytePosition() >= pauseByte_)) {
            pauseByte_ = SIZE_MAX;
            unload();
            paused_ = true;
            return;
        }
        if (starts_ != nullptr) starts_->push_back({bytePosition(), scanIndex_, mcu});
        if (restartInterval_ != 0 && mcu != 0 && mcu % restartInterval_ == 0) {
            restart(nextRestart_);
            nextRestart_ = (nextRestart_ + 1) % 8;
        }
        for (std::size_t i = 0; i < scanComponents_.size(); ++i) {
            Component& c = components_[static_cast<std::size_t>(scanComponents_[i])];
            const HuffmanTable& dc = dcTables_[static_cast<std::size_t>(dcSelector_[i])];
            const HuffmanTable& ac = acTables_[static_cast<std::size_t>(acSelector_[i])];
            const int blocks = single ? 1 : c.h * c.v;
            for (int b = 0; b < blocks; ++b) {
                if (!progressive_) {
                    baselineBlock(c, dc, ac);
                } else if (ss_ == 0) {
                    if (ah_ == 0) {
                        const int size = decode(dc);
                        if (size > precision_ + 3) return brokenHere();
                        c.dcPredictor += extend(static_cast<std::uint32_t>(receive(size)), size);
                    } else {
                        bit();
                    }
                } else if (ah_ == 0) {
                    acFirstBlock(c, mcu, ac);
                } else {
                    acRefineBlock(c, mcu, ac);
                }
            }
        }
        if (dcInScan_ && !stop_) noteDC(mcu);
    }
    if (stop_) return;
    alignAndCheckPadding();
    if (eobRun_ != 0) return broken(pos_);  // an end-of-band run that reaches past the scan
    for (int index : scanComponents_) {
        Component& c = components_[static_cast<std::size_t>(index)];
        c.inBaselineScan = true;
        for (int k = ss_; k <= se_; ++k) c.successiveBit[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(al_);
    }
}

Verdict Walker::run() {
    if (bytes_.size() < 2) return {Verdict::Kind::truncated, bytes_.size()};
    if (bytes_[0] != 0xFF || bytes_[1] != 0xD8) return {Verdict::Kind::broken, 0};
    pos_ = 2;
    return walkMarkers();
}

Verdict Walker::resume(std::span<const std::uint8_t> bytes, std::size_t base) {
    bytes_ = bytes;
    // The pause left at most the byte being read in the buffer.
    pos_ -= base;
    emptiedAt_ -= base;
    if (loaded_ > 0) ends_[0] -= base;
    paused_ = false;
    if (pauseScan_ == scanIndex_ && pauseMCU_ == mcu_) pauseScan_ = -1;  // not the pause it stands at again
    // The bytes may come from elsewhere from here on: how far the DC values move from the row above, over
    // the row before this MCU and the row after it.
    seamScan_ = -1;
    seamColumns_ = 0;
    seamAfter_ = 0;
    seamAfterMCUs_ = 0;
    if (dcInScan_ && mcu_ >= 2 * mcusWide_) {
        seamScan_ = scanIndex_;
        seamMCU_ = mcu_;
        seamColumns_ = mcusWide_;
        seamBefore_ = 0;
        for (const std::uint32_t step : dcStep_) seamBefore_ += step;
    }
    scanMCUs();
    Verdict verdict = walkMarkers();
    verdict.offset += base;
    return verdict;
}

Verdict Walker::walkMarkers() {
    {  // the marker walk
        while (!stop_ && !paused_) {
            if (pos_ >= bytes_.size()) {
                fail(Verdict::Kind::truncated, bytes_.size());
                break;
            }
            if (bytes_[pos_] != 0xFF) {
                broken(pos_);
                break;
            }
            while (pos_ < bytes_.size() && bytes_[pos_] == 0xFF) ++pos_;  // fill bytes before a marker
            if (pos_ >= bytes_.size()) {
                fail(Verdict::Kind::truncated, bytes_.size());
                break;
            }
            const std::size_t markerAt = pos_ - 1;
            const std::uint8_t marker = bytes_[pos_++];
            if (marker == 0xD9) {
                bool whole = frameSeen_;
                for (const Component& c : components_) {
                    if (progressive_) {
                        for (std::uint8_t reached : c.successiveBit) whole = whole && reached == 0;
                    } else {
                        whole = whole && c.inBaselineScan;
                    }
                }
                if (!whole) {
                    broken(markerAt);
                    break;
                }
                return {Verdict::Kind::complete, pos_};
            }
            if (marker == 0x00 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
                broken(markerAt);
                break;
            }
            if (marker == 0x01) continue;  // TEM stands alone
            const std::size_t length = readBE16(pos_);
            if (stop_) break;
            if (length < 2) {
                broken(pos_);
                break;
            }
            const std::size_t body = pos_ + 2;
            if (body + (length - 2) > bytes_.size()) {
                fail(Verdict::Kind::truncated, bytes_.size());
                break;
            }
            switch (marker) {
                case 0xC0:
                case 0xC1: readSOF(body, length - 2, false); break;
                case 0xC2: readSOF(body, length - 2, true); break;
                case 0xC3:
                case 0xC5:
                case 0xC6:
                case 0xC7:
                case 0xC9:
                case 0xCA:
                case 0xCB:
                case 0xCC:
                case 0xCD:
                case 0xCE:
                case 0xCF:
                case 0xDC:
                case 0xDE:
                case 0xDF: fail(Verdict::Kind::unsupported, markerAt); break;
                case 0xC4: readDHT(body, length - 2); break;
                case 0xDD: readDRI(body, length - 2); break;
                case 0xDA:
                    readSOS(body, length - 2);
                    // A scan whose header did not read (no frame before it, a component it does not have)
                    // has nothing to walk.
                    if (stop_) break;
                    pos_ = body + (length - 2);
                    scan();
                    continue;
                default: break;  // DQT, APPn, COM and the rest are skipped by their length
            }
            pos_ = body + (length - 2);
        }
    }
    if (paused_) return {Verdict::Kind::unsupported, pos_};  // no verdict yet: the walk goes on later
    return *stop_;
}

namespace {

JPEGEntropyVerdict withSize(JPEGEntropyVerdict verdict, const Walker& walker) {
    verdict.width = walker.width();
    verdict.height = walker.height();
    verdict.firstScan = walker.firstScan();
    walker.fillSeam(verdict);
    return verdict;
}

}  // namespace

JPEGEntropyVerdict validateJPEGEntropy(std::span<const std::uint8_t> bytes) {
    Walker walker(bytes);
    const JPEGEntropyVerdict verdict = walker.run();
    return withSize(verdict, walker);
}

std::optional<JPEGEntropyCheckpoint> JPEGEntropyCheckpoint::before(std::span<const std::uint8_t> bytes,
                                                                   std::size_t boundary) {
    const std::size_t boundaries[] = {boundary};
    return std::move(atEach(bytes, boundaries)[0]);
}

std::vector<std::optional<JPEGEntropyCheckpoint>> JPEGEntropyCheckpoint::atEach(
    std::span<const std::uint8_t> bytes, std::span<const std::size_t> boundaries) {
    return walkToEach(nullptr, bytes, 0, boundaries);
}

std::vector<std::optional<JPEGEntropyCheckpoint>> JPEGEntropyCheckpoint::atEachAfter(
    std::span<const std::uint8_t> continuation, std::span<const std::size_t> boundaries) const {
    std::vector<std::uint8_t> bytes = tail_;
    bytes.insert(bytes.end(), continuation.begin(), continuation.end());
    return walkToEach(walker_.get(), bytes, tailStart_, boundaries, kept_);
}

std::vector<std::optional<JPEGEntropyCheckpoint>> JPEGEntropyCheckpoint::walkToEach(
    const JPEGEntropyWalker* from, std::span<const std::uint8_t> bytes, std::size_t base,
    std::span<const std::size_t> boundaries, bool fromItsMCU) {
    std::vector<std::optional<JPEGEntropyCheckpoint>> checkpoints(boundaries.size());
    if (boundaries.empty()) return checkpoints;
    // Nothing after the last boundary is read, so what lies there cannot end the walk first.
    const std::size_t last = *std::max_element(boundaries.begin(), boundaries.end());
    if (last <= base) return checkpoints;
    bytes = bytes.first(std::min(bytes.size(), last - base));
    // From the file's start, or from where `from` paused (its positions are the file's, `bytes` begin at `base`).
    const auto start = [&](Walker& walker) {
        return from == nullptr ? walker.run() : walker.resume(bytes, base);
    };
    // First a walk that notes where each MCU starts, then one that stops at the last MCU before each
    // boundary in turn; a walk that ends the image or breaks before a boundary gives it none.
    std::vector<Walker::MCUStart> starts;
    Walker watching = from == nullptr ? Walker(bytes) : *from;
    watching.watch(&starts);
    JPEGEntropyVerdict verdict = start(watching);
    if (verdict.kind == JPEGEntropyVerdict::Kind::complete || verdict.kind == JPEGEntropyVerdict::Kind::unsupported)
        return checkpoints;
    verdict.offset -= base;
    std::vector<std::size_t> order(boundaries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return boundaries[a] < boundaries[b]; });
    Walker walker = from == nullptr ? Walker(bytes) : *from;
    walker.watch(nullptr);
    bool started = false;
    for (const std::size_t index : order) {
        if (boundaries[index] <= base) continue;
        const std::size_t boundary = boundaries[index] - base;
        if (boundary > bytes.size() || boundary > verdict.offset) continue;
        const auto after = std::upper_bound(starts.begin(), starts.end(), boundary,
                                            [](std::size_t at, const Walker::MCUStart& s) { return at < s.position; });
        if (after == starts.begin()) continue;
        const Walker::MCUStart& target = *(after - 1);
        if (fromItsMCU && after - 1 == starts.begin()) {
            // The walk it goes on from stands at that MCU already, as a walk from the start would stop there.
            JPEGEntropyCheckpoint checkpoint;
            checkpoint.tail_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(target.position),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(boundary));
            checkpoint.tailStart_ = base + target.position;
            checkpoint.walker_ = std::make_shared<const Walker>(*from);
            checkpoints[index] = std::move(checkpoint);
            continue;
        }
        if (!started || !walker.paused() || walker.position() != target.position) {
            walker.pauseAt(target.scan, target.mcu);
            if (!started) {
                start(walker);
            } else {
                walker.resume(bytes, 0);
            }
            started = true;
        }
        if (!walker.paused() || walker.position() > boundary) continue;
        JPEGEntropyCheckpoint checkpoint;
        checkpoint.tail_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(walker.position()),
                                bytes.begin() + static_cast<std::ptrdiff_t>(boundary));
        checkpoint.tailStart_ = base + walker.position();
        Walker kept = walker;
        kept.rebase(base);
        checkpoint.walker_ = std::make_shared<const Walker>(std::move(kept));
        checkpoints[index] = std::move(checkpoint);
    }
    return checkpoints;
}

JPEGEntropyCheckpoint::Kept JPEGEntropyCheckpoint::walkKeeping(std::span<const std::uint8_t> bytes,
                                                                 std::size_t lead) {
    Walker walker(bytes);
    walker.pauseFrom(lead);
    Kept kept;
    JPEGEntropyVerdict verdict = walker.run();
    if (walker.paused()) {
        JPEGEntropyCheckpoint checkpoint;
        checkpoint.tailStart_ = walker.position();
        checkpoint.walker_ = std::make_shared<const Walker>(walker);
        checkpoint.kept_ = true;
        kept.lead = std::move(checkpoint);
        verdict = walker.resume(bytes, 0);
    }
    // The verdict of the walk from the start: no seam, the walk went on where it stopped.
    kept.verdict = withSize(verdict, walker);
    kept.verdict.seamColumns = 0;
    kept.verdict.seamStepBefore = kept.verdict.seamStepAfter = 0;
    kept.verdict.seamMCUsAfter = 0;
    return kept;
}

JPEGEntropyVerdict JPEGEntropyCheckpoint::resume(std::span<const std::uint8_t> continuation) const {
    std::vector<std::uint8_t> bytes = tail_;
    bytes.insert(bytes.end(), continuation.begin(), continuation.end());
    Walker walker = *walker_;
    const JPEGEntropyVerdict verdict = walker.resume(bytes, tailStart_);
    return withSize(verdict, walker);
}

}  // namespace tessora::Carvers
