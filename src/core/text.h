#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace tessora {

/// The white space of the C locale: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kASCIIWhiteSpace = " \t\n\v\f\r";

/// `c` with A-Z lowered; every other byte, UTF-8 sequences included, unchanged.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `c` with a-z raised; every other byte unchanged.
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

/// `s` with A-Z lowered.
inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiLower(c);
    return out;
}

/// `s` with a-z raised.
inline std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = asciiUpper(c);
    return out;
}

/// `s` without the leading and trailing bytes that are in `spaces`.
constexpr std::string_view trimmed(std::string_view s, std::string_view spaces = kASCIIWhiteSpace) {
    const auto first = s.find_first_not_of(spaces);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(spaces) - first + 1);
}

/// True when `bytes` begin with the characters of `prefix`.
inline bool startsWith(ByteSpan bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace tessora
