#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"
#include "engine/callbacks.h"
#include "engine/writer.h"

namespace tessora::cli {

/// SHA-256 (FIPS 180-4) of bytes fed in pieces, through OpenSSL's EVP interface.
class Sha256 {
public:
    /// Raises std::runtime_error when OpenSSL cannot provide the digest.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    /// Drops what was added: a new digest starts.
    void restart();
    /// Adds `bytes` to the digest.
    void update(std::span<const std::uint8_t> bytes);
    /// The digest of everything added since the start, as 64 lower-case hexadecimal digits; the next
    /// update starts a new digest.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

/// The writer's observer that gives every written file the SHA-256 of the bytes written into it, as
/// they are written: digests()[i] belongs to the i-th record of the writer's written list.
class Sha256Observer final : public WriteObserver {
public:
    void fileBegins(const CarvedFile& file) override;
    void fileBytes(std::span<const std::uint8_t> bytes) override;
    void fileWritten(const CarvedFile& written) override;

    /// One digest per completed file, in the order of the written list (a file the run stopped under
    /// has none).
    const std::vector<std::string>& digests() const { return digests_; }

private:
    Sha256 current_;
    std::vector<std::string> digests_;
};

/// What hashing a whole media gave.
struct MediaDigest {
    std::string sha256;                ///< 64 lower-case hexadecimal digits
    std::int64_t unreadableBytes = 0;  ///< bytes of the media that could not be read: zeros in the digest
};

/// The SHA-256 of the media's `reader.size()` bytes, read in large chunks; unreadable areas count as
/// the zeros the reader gives for them. Reports progress like the other long steps and stops between
/// chunks (and between the failing reads of a chunk) once `cancel` is set. Raises
/// RecoveryError::cancelled, or RecoveryError::failed when the media ends before its size.
MediaDigest hashMedia(BlockReader& reader, const ProgressCallback& progress, const CancelFlag& cancel);

/// The OpenSSL version the program runs with ("OpenSSL 3.0.19 27 Jan 2026"), for the DFXML report.
std::string openSSLVersion();

}  // namespace tessora::cli
