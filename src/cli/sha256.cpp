/*
 * Computes SHA-256 digests through one reusable OpenSSL context, for recovered files as they are
 * written and for a whole media. The observer feeds a single digest from the writer's calls, so
 * files must come one after another: begin, bytes, written. Media hashing runs its own digest over
 * chunks read in ascending order, and a cancellation or an early end leaves by an exception,
 * without a digest.
 */
#include "cli/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "core/aligned_buffer.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/units.h"

namespace tessora::cli {
namespace {

/// Bytes read from the media at a time while hashing it.
constexpr std::int64_t kHashChunk = 8 * MiB;

std::runtime_error digestError() { return std::runtime_error("OpenSSL could not compute a SHA-256 digest"); }

}  // namespace

// Allocation may give null, which the Sha256 constructor checks; freeing null does nothing, so the
// destructor holds in that case too.
struct Sha256::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    if (context_->digest == nullptr) throw digestError();
    restart();
}

// Defined here because unique_ptr can delete a Context only where the type is complete.
Sha256::~Sha256() = default;

void Sha256::restart() {
    if (EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1) throw digestError();
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size()) != 1) throw digestError();
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->digest, digest, &length) != 1) throw digestError();
    // A finalised context takes no more updates until it is initialised again.
    restart();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xA7 gives "a", then "7".
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

// Also drops the bytes of a file that was begun but never completed, which would otherwise enter
// this one's digest.
void Sha256Observer::fileBegins(const CarvedFile&) { current_.restart(); }

void Sha256Observer::fileBytes(std::span<const std::uint8_t> bytes) { current_.update(bytes); }

void Sha256Observer::fileWritten(const CarvedFile&) { digests_.push_back(current_.finish()); }

MediaDigest hashMedia(BlockReader& reader, const ProgressCallback& progress, const CancelFlag& cancel) {
    // Failing reads can take seconds each: a stop is looked at between them too.
    const StopReadsWhen stopReads(reader, cancel);

    using Clock = std::chrono::steady_clock;
    const std::int64_t size = reader.size();
    const std::string total = formatBytes(size);
    const auto report = [&](std::int64_t done) {
        const std::string amount = formatBytes(done);
        // An empty media counts as complete, which also avoids dividing by zero.
        progress(
            t("SHA-256 del supporto: " + amount + " di " + total, "SHA-256 of the media: " + amount + " of " + total),
            size > 0 ? static_cast<double>(done) / static_cast<double>(size) : 1.0);
    };

    Sha256 digest;
    AlignedBuffer buffer(static_cast<std::size_t>(kHashChunk));
    std::optional<Clock::time_point> lastReport;
    for (std::int64_t done = 0; done < size;) {
        if (cancel.isCancelled()) throw RecoveryError::cancelled();
        // The last chunk may be shorter: 20 MiB is read as 8, 8 and 4.
        const std::int64_t chunk = std::min(size - done, kHashChunk);
        reader.fill(done, buffer.data(), chunk);
        // Both checks come before the update, so a chunk cut short never reaches the digest.
        if (reader.stoppedShort()) throw RecoveryError::cancelled();
        if (const auto ended = reader.endedAt()) throw RecoveryError::failed(mediaEndedText(*ended, size));
        digest.update({buffer.data(), static_cast<std::size_t>(chunk)});
        done += chunk;
        const auto now = Clock::now();
        if (progress && (!lastReport || std::chrono::duration<double>(now - *lastReport).count() > kProgressInterval)) {
            report(done);
            lastReport = now;
        }
    }
    // The interval may have skipped the last chunk's report, and an empty media has had none.
    if (progress) report(size);
    return MediaDigest{digest.finish(), reader.unreadableWithin(0, size)};
}

std::string openSSLVersion() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace tessora::cli
