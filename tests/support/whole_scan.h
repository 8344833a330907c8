#pragma once

// Whole scans of a media by the recovery engine, for the engine's tests (they link the engine).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "engine/recovery_engine.h"

namespace tessora::testing {

/// What a whole scan gives and logs.
struct Scanned {
    std::vector<CarvedFile> files;
    std::vector<std::string> log;

    const CarvedFile* at(std::int64_t offset) const {
        const auto it =
            std::find_if(files.begin(), files.end(), [&](const CarvedFile& f) { return f.offset == offset; });
        return it == files.end() ? nullptr : &*it;
    }
    bool logged(std::string_view line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

inline Scanned scanAll(const std::shared_ptr<BlockReader>& reader) {
    Scanned scanned;
    RecoveryEngine engine(reader, [&](const std::string& line) { scanned.log.push_back(line); });
    scanned.files = engine.scan(nullptr, CancelFlag());
    return scanned;
}

/// The bytes of `file` through its pieces.
inline std::vector<std::uint8_t> bytesOf(BlockReader& reader, const CarvedFile& file) {
    std::vector<std::uint8_t> bytes;
    for (const Extent& piece : file.pieces()) {
        const std::vector<std::uint8_t> part = reader.read(piece.offset, piece.length);
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

}  // namespace tessora::testing
