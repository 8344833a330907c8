#pragma once

#include <cstdint>
#include <vector>

#include "support/byte_builder.h"

namespace tessora::testing {

/// Minimal but structurally valid JPEG pieces (ITU-T T.81), for carver and scan tests.
namespace jpeg {

/// FF D8.
std::vector<std::uint8_t> soi();
/// An APPn segment with `payload` bytes of body (APP1 when n = 1).
std::vector<std::uint8_t> app(int n, const std::vector<std::uint8_t>& payload);
/// A DQT segment with one 8-bit table.
std::vector<std::uint8_t> dqt();
/// A baseline (C0) or other start-of-frame segment with three components.
std::vector<std::uint8_t> sof(std::uint16_t width, std::uint16_t height, std::uint8_t code = 0xC0);
/// A DHT segment (one empty-ish table).
std::vector<std::uint8_t> dht();
/// An SOS header for three components, followed by `scanData`.
std::vector<std::uint8_t> sos(const std::vector<std::uint8_t>& scanData);
/// FF D9.
std::vector<std::uint8_t> eoi();
/// A complete JPEG: SOI, APP0, DQT, SOF0, DHT, SOS with `scanBytes` of entropy-coded data, EOI.
/// The scan data contains stuffed FF 00 bytes and restart markers but never a terminating marker.
std::vector<std::uint8_t> complete(std::uint16_t width, std::uint16_t height, std::size_t scanBytes);

}  // namespace jpeg
}  // namespace tessora::testing
