// Replays every input recorded under tests/data/malformed/<target>/ through the fuzz target of that
// name, built here as a plain function with the target's own invariants. Inputs that once made a
// fuzzer report a fault land there (fuzz/run.sh records them), so each fault stays fixed.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/test_files.h"

#define TESSORA_REPLAY_TARGET(name) extern "C" int replay_##name(const std::uint8_t* data, std::size_t size);
#include "replay_targets.inc"
#undef TESSORA_REPLAY_TARGET

namespace tessora {
namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

const std::map<std::string, Target>& targets() {
    static const std::map<std::string, Target> all = {
#define TESSORA_REPLAY_TARGET(name) {#name, &replay_##name},
#include "replay_targets.inc"
#undef TESSORA_REPLAY_TARGET
    };
    return all;
}

const std::filesystem::path kRecorded = std::filesystem::path(TESSORA_TEST_DATA) / "malformed";

TEST(RecordedInputs, EveryFolderNamesAFuzzTarget) {
    // An input filed under a name no target has would never be replayed.
    std::set<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(kRecorded)) {
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    }
    EXPECT_FALSE(folders.empty());
    for (const std::string& folder : folders) EXPECT_TRUE(targets().contains(folder)) << folder;
}

TEST(RecordedInputs, RunCleanThroughTheirTargets) {
    int replayed = 0;
    for (const auto& [name, target] : targets()) {
        for (const auto& [path, bytes] : testing::recordedMalformedInputs(name)) {
            SCOPED_TRACE(path.string());
            EXPECT_NO_THROW(target(bytes.data(), bytes.size()));
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0) << "nothing recorded under " << kRecorded;
}

}  // namespace
}  // namespace tessora
