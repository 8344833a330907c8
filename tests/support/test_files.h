#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessora::testing {

/// The bytes of the file at `path`; empty when it cannot be read.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

/// A fresh folder under the system's temporary directory, removed with all it holds when destroyed.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tessora-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

/// Sets the process time zone (a TZ value) for the object's lifetime and puts the previous one back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

/// Whether the program at `path` exists and may be run.
bool toolInstalled(const char* path);

/// `text` in single quotes for the shell.
std::string shellQuoted(const std::string& text);

/// A shell script `name` in `dir` running `body` (under "#!/bin/sh"), executable by its owner.
std::filesystem::path writeScript(const TempDir& dir, const std::string& name, const std::string& body);

/// An input that once made a fuzzer report a fault, kept so that every test run replays it.
struct RecordedInput {
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;
};

/// The non-empty inputs recorded under tests/data/malformed/<target>, in name order; none when the
/// folder does not exist.
std::vector<RecordedInput> recordedMalformedInputs(std::string_view target);

}  // namespace tessora::testing
