/*
 * Gives tests their surroundings: temporary folders and a time zone undone by destructors, plus
 * helpers for files, shell text and scripts.
 */
#include "support/test_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessora::testing {

// A file that cannot be opened gives an empty result, just like an empty file.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // The call replaces the X characters in place, so the string holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // An unset variable and an empty one are different states, so each is restored as it was.
    if (previous_) {
        ::setenv("TZ", previous_->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

bool toolInstalled(const char* path) { return ::access(path, X_OK) == 0; }

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
    // reopens them: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<RecordedInput> recordedMalformedInputs(std::string_view target) {
    const std::filesystem::path folder = std::filesystem::path(TESSORA_TEST_DATA) / "malformed" / target;
    std::vector<RecordedInput> inputs;
    std::error_code error;
    // With the error code, a folder that cannot be opened yields no inputs instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file()) continue;
        auto bytes = readFile(entry.path());
        if (!bytes.empty()) inputs.push_back({entry.path(), std::move(bytes)});
    }
    // Directory order is unspecified; sorting makes runs repeatable.
    std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return inputs;
}

std::filesystem::path writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::filesystem::path path = dir / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it becomes executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace tessora::testing
