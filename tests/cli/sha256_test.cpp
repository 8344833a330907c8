/*
 * Checks SHA-256 digests at three levels: the bare digest object, the observer that hashes files
 * while the recovery engine writes them, and the hash of a whole media. Expected values come from
 * published vectors, from the sha256sum program run on the file on disk, or from hashing the
 * expected bytes directly. The media tests replace the reader's positional read, or claim a wrong
 * size, to show how bad areas, a stop and an early end are reported.
 */
#include "cli/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel_flag.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "engine/recovery_engine.h"
#include "support/memory_media.h"
#include "support/records.h"
#include "support/test_files.h"

namespace tessora::cli {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The top byte of the index times a constant, modulo 2^32: index 0 gives 0, 1 gives 158, 2 gives
// 60. The cast to unsigned makes the wrap well defined.
Bytes patternBytes(std::int64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i)
        bytes[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 2654435761u) >> 24);
    return bytes;
}

/// What sha256sum, a program of its own, gives for the file at `path`.
std::string sha256sumOf(const fs::path& path) {
    const std::string command = "sha256sum " + testing::shellQuoted(path.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    // Failures come back as text that can never equal a digest, so the caller's comparison fails
    // and shows the reason.
    if (pipe == nullptr) return "popen failed";
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // The line is the digest's 64 hex digits followed by the file name; only the digits are kept.
    return read ? std::string(line).substr(0, 64) : "no output";
}

std::string digestOf(const Bytes& bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

// ---------------------------------------------------------------------------------------------
// The digest

TEST(Sha256Test, KnownVectorsFedInPieces) {
    // FIPS 180-2, appendix B, and the empty message.
    struct Case {
        Bytes message;
        const char* want;
    };
    const Case cases[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {bytesOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(digestOf(c.message), c.want);
        // The same message in uneven pieces, an empty one among them.
        Sha256 pieces;
        std::size_t at = 0;
        // Steps grow 1, 4, 13, 40 and so on, cut to what is left: the 56-byte message goes in as
        // 1, 4, 13 and 38 bytes. The empty message skips the loop, so finish is called with
        // nothing added.
        for (std::size_t step = 1; at < c.message.size(); step = step * 3 + 1) {
            const std::size_t n = std::min(step, c.message.size() - at);
            pieces.update({c.message.data() + at, n});
            pieces.update({});
            at += n;
        }
        // This call also resets the object, which is why the next finish must give the digest of
        // the empty message, the first case.
        EXPECT_EQ(pieces.finish(), c.want);
        // finish starts a new digest, and restart drops what was added.
        EXPECT_EQ(pieces.finish(), cases[0].want);
        pieces.update(bytesOf("dropped"));
        pieces.restart();
        pieces.update(c.message);
        EXPECT_EQ(pieces.finish(), c.want);
    }
}

// ---------------------------------------------------------------------------------------------
// The writer's observer

class Sha256ObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::overrideLanguage(false);
        media_ = patternBytes(12 * MiB);
        // The engine is built from the media as it is now; a test that edits media_ has to build a
        // new one.
        engine_ = std::make_unique<RecoveryEngine>(testing::readerOver(media_), [](const std::string&) {});
    }

    static CarvedFile record(std::int64_t offset, std::int64_t size, std::string name) {
        CarvedFile file = testing::carvedFile(offset, size);
        file.outputName = std::move(name);
        return file;
    }

    Bytes media_;
    std::unique_ptr<RecoveryEngine> engine_;
    CancelFlag cancel_;
    const testing::TempDir temp_{"sha256-test"};
    // Built from temp_, so it must stay declared after it: members are initialized in declaration
    // order.
    const fs::path dest_ = temp_.path() / "out";
};

TEST_F(Sha256ObserverTest, EachWrittenFileGetsTheDigestOfItsBytes) {
    // The two extents add up to the record's 5 MiB: 4 MiB + 100 and 1 MiB - 100.
    CarvedFile fragmented = record(1000, 5 * MiB, "clip.mov");
    // Out of media order, one piece across a copy chunk's end.
    fragmented.extents = std::vector<Extent>{{6 * MiB + 3, 4 * MiB + 100}, {1000, MiB - 100}};
    CarvedFile empty = record(4096, 1234, "empty.bin");
    // An extent list that is present but empty means a file of no bytes, whatever the record's
    // size of 1234 says.
    empty.extents = std::vector<Extent>{};
    CarvedFile abc = record(0, 0, "abc.txt");
    // The opposite case: the size is 0, yet the extent's three bytes are what gets written and
    // hashed.
    abc.extents = std::vector<Extent>{{2 * MiB, 3}};
    media_[2 * MiB] = 'a';
    media_[2 * MiB + 1] = 'b';
    media_[2 * MiB + 2] = 'c';
    engine_ = std::make_unique<RecoveryEngine>(testing::readerOver(media_), [](const std::string&) {});

    Sha256Observer observer;
    const auto written = engine_->recover({fragmented, empty, abc}, dest_.string(), {}, cancel_, &observer);

    ASSERT_EQ(written.size(), 3u);
    ASSERT_EQ(observer.digests().size(), 3u);
    // The expected bytes in extent order, not media order: first 6 MiB + 3 to 10 MiB + 103, then
    // 1000 to 1 MiB + 900.
    Bytes joined(media_.begin() + 6 * MiB + 3, media_.begin() + 10 * MiB + 103);
    joined.insert(joined.end(), media_.begin() + 1000, media_.begin() + MiB + 900);
    EXPECT_EQ(observer.digests()[0], digestOf(joined));
    EXPECT_EQ(observer.digests()[1], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(observer.digests()[2], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (std::size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(observer.digests()[i], sha256sumOf(dest_ / written[i].outputName)) << written[i].outputName;
}

TEST_F(Sha256ObserverTest, DigestsFollowTheWrittenListWhenFilesAreSkippedOrRenamed) {
    fs::create_directories(dest_ / "taken.bin");  // a folder holds the second file's name: it gets a variant
    // A regular file already has the name of the folder the first record needs, so that record
    // cannot be written.
    std::ofstream(dest_ / "blocked") << "a file where a folder should be";
    CarvedFile skipped = record(512, 1000, "x.bin");
    skipped.folder = "blocked";
    Sha256Observer observer;
    const auto written = engine_->recover({skipped, record(8192, 700, "taken.bin"), record(0, 300, "last.bin")},
                                          dest_.string(), {}, cancel_, &observer);
    ASSERT_EQ(written.size(), 2u);
    // The skipped record must leave no digest behind, or index 0 would no longer belong to
    // written[0].
    ASSERT_EQ(observer.digests().size(), 2u);
    EXPECT_EQ(written[0].outputName, "taken_2.bin");
    EXPECT_EQ(observer.digests()[0], sha256sumOf(dest_ / "taken_2.bin"));
    EXPECT_EQ(observer.digests()[1], sha256sumOf(dest_ / "last.bin"));
    EXPECT_NE(observer.digests()[0], observer.digests()[1]);
}

// ---------------------------------------------------------------------------------------------
// The whole media

TEST(HashMediaTest, TheDigestOfEveryByteOfTheMedia) {
    // Two chunks and a size that is no multiple of a sector.
    const Bytes media = patternBytes(8 * MiB + 1000);
    const testing::TempDir temp{"hash-media-test"};
    const fs::path copy = temp / "media.img";
    // The temporary stream closes at the end of this statement, so the copy is complete before
    // sha256sum opens it.
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char*>(media.data()), static_cast<std::streamsize>(media.size()));
    const auto reader = testing::readerOver(media);
    std::vector<double> fractions;
    std::string lastText;
    const CancelFlag never;
    const MediaDigest digest = hashMedia(
        *reader,
        [&](const std::string& text, double fraction) {
            lastText = text;
            fractions.push_back(fraction);
        },
        never);
    EXPECT_EQ(digest.sha256, sha256sumOf(copy));
    EXPECT_EQ(digest.unreadableBytes, 0);
    ASSERT_FALSE(fractions.empty());
    // Progress has to end at exactly 1.0 and may repeat a value but never go back.
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // 8 MiB + 1000 bytes is 8,389,608 bytes, shown in decimal units as 8.4 MB.
    EXPECT_EQ(lastText, "SHA-256 of the media: 8.4 MB of 8.4 MB");

    // An empty media has the empty digest.
    const auto none = testing::sparseReaderOver(0, {});
    EXPECT_EQ(hashMedia(*none, {}, never).sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashMediaTest, UnreadableAreasCountAsZerosAndAreReported) {
    Bytes media = patternBytes(2 * MiB);
    const auto reader = testing::readerOver(media);
    const std::int64_t badFrom = MiB, badTo = MiB + 64 * KiB;
    reader->setPositionalRead(
        [badFrom, badTo](int fd, void* buffer, std::size_t count, std::int64_t offset) -> ssize_t {
            // Both ranges are half-open: a request ending exactly at badFrom or starting at badTo
            // succeeds, while one shared byte fails it whole.
            if (offset < badTo && offset + static_cast<std::int64_t>(count) > badFrom) {
                errno = EIO;
                return -1;
            }
            return ::pread(fd, buffer, count, offset);
        });
    // The local copy becomes the expected input: the digest must equal that of the media with
    // these 64 KiB blanked.
    std::fill(media.begin() + badFrom, media.begin() + badTo, 0);
    const MediaDigest digest = hashMedia(*reader, {}, CancelFlag());
    EXPECT_EQ(digest.sha256, digestOf(media));
    EXPECT_EQ(digest.unreadableBytes, badTo - badFrom);
}

TEST(HashMediaTest, AStopIsHonoured) {
    const auto reader = testing::sparseReaderOver(64 * MiB, {});
    CancelFlag cancel;
    int calls = 0;
    try {
        // Stopped from the first progress report on: far fewer than the media's eight chunks are read.
        hashMedia(
            *reader,
            [&](const std::string&, double) {
                ++calls;
                cancel.cancel();
            },
            cancel);
        ADD_FAILURE() << "hashMedia did not stop";
    } catch (const RecoveryError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    // The flag is set inside the first report, so a second report would mean that hashing went on
    // after the stop.
    EXPECT_EQ(calls, 1);
}

TEST(HashMediaTest, AMediaThatEndsBeforeItsSizeFails) {
    // The reader claims 4 MiB of a 1 MiB file: a card pulled out during the hash.
    testing::MemoryFile file(MiB);
    // BlockReader fills the space past the real end with zeros that it does not count as
    // unreadable, so hashMedia has to notice the end itself. The error carries the position
    // reached, 1 MiB, and the claimed size, 4 MiB.
    BlockReader reader(file.release(), 4 * MiB, 512, true);
    try {
        hashMedia(reader, {}, CancelFlag());
        ADD_FAILURE() << "hashMedia did not fail";
    } catch (const RecoveryError& error) {
        EXPECT_FALSE(error.isCancelled());
        EXPECT_EQ(error.description(), mediaEndedText(MiB, 4 * MiB));
    }
}

TEST(HashMediaTest, TheOpenSSLVersionIsNamed) {
    // rfind with position 0 can match only at the start, so this is a "starts with" check.
    EXPECT_EQ(openSSLVersion().rfind("OpenSSL ", 0), 0u) << openSSLVersion();
}

}  // namespace
}  // namespace tessora::cli
