#pragma once

#include <cstdint>

#include "core/units.h"

namespace tessora {

// How far a carver walks from a file's start to find its end, before it gives up.
inline constexpr std::int64_t kJPEGScanLimit = 128 * MiB;
inline constexpr std::int64_t kGIFScanLimit = 512 * MiB;
inline constexpr std::int64_t kPNGScanLimit = 1 * GiB;
inline constexpr std::int64_t kPDFScanLimit = 1 * GiB;
inline constexpr std::int64_t kPDFFirstEOFLimit = 64 * MiB;
inline constexpr std::int64_t kMP3ScanLimit = 2 * GiB;
inline constexpr std::int64_t kZIPScanLimit = 4 * GiB;
// A Matroska Segment of unknown size is walked as far as the scan lets an open-ended file grow.
inline constexpr std::int64_t kMatroskaOpenWalkLimit = 8 * GiB;
// The record table that ends a Canon CRW lies within the largest files cameras wrote (about 15 MiB).
inline constexpr std::int64_t kCRWScanLimit = 128 * MiB;
inline constexpr std::int64_t kFLACScanLimit = 4 * GiB;
inline constexpr std::int64_t kOggScanLimit = 4 * GiB;
inline constexpr std::int64_t kADTSScanLimit = 2 * GiB;
inline constexpr std::int64_t kAMRScanLimit = 1 * GiB;
// Camcorders split their recordings well below this (AVCHD at 2 or 4 GiB, DVD VOBs at 1 GiB).
inline constexpr std::int64_t kTSScanLimit = 16 * GiB;
inline constexpr std::int64_t kPSScanLimit = 16 * GiB;

// How many structures a carver walks at most.
inline constexpr std::int64_t kPNGMaxChunks = 2'000'000;
inline constexpr std::int64_t kGIFMaxBlocks = 5'000'000;
inline constexpr std::int64_t kZIPMaxRecords = 2'000'000;
inline constexpr std::int64_t kISOMaxTopLevelBoxes = 100'000;
inline constexpr std::int64_t kTIFFMaxDirectories = 64;
inline constexpr std::int64_t kTIFFMaxEntries = 1'000;
inline constexpr std::int64_t kMatroskaMaxElements = 10'000'000;
inline constexpr std::int64_t kFLACMaxMetadataBlocks = 128;

}  // namespace tessora
