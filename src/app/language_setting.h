#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessora::LanguageSetting {

/// The stored values, in the order the settings window offers them.
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kItalian = "it";
inline constexpr std::string_view kEnglish = "en";

/// Whether `value` is one of the three stored values.
bool isKnownValue(std::string_view value);

/// The language value stored in `file`: "system", "it" or "en"; a missing file, no language line or any
/// other value reads as "system".
std::string load(const std::filesystem::path& file);

/// `settingsText` with its language line set to `value`: the first language line is replaced, later ones
/// are dropped, every other line stays as it was; without one, a line is added at the end.
std::string withLanguage(std::string_view settingsText, std::string_view value);

/// Stores `value` (one of the known values) in `file`, keeping the file's other lines and creating its
/// folder. The new text is written to a temporary file beside it and renamed over it, so a reader sees
/// either the old or the new file. False when `value` is unknown or writing fails (the file is unchanged).
bool store(const std::filesystem::path& file, std::string_view value);

}  // namespace tessora::LanguageSetting
