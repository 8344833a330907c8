#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessora::DiskAccess {

/// The descriptor carried by the first control message of a received message, given the control bytes
/// the receive returned: none unless it is long enough for one descriptor and is SOL_SOCKET/SCM_RIGHTS.
std::optional<int> descriptorFromControl(std::span<const std::uint8_t> control);

/// `bytes` when they are valid UTF-8, else empty.
std::string decodedUTF8(std::string_view bytes);

/// The message for an authorised open that gave no descriptor, from the tool's error text and status.
std::string authorizationFailureMessage(std::string_view devicePath, std::string_view errorText, int exitStatus);

}  // namespace tessora::DiskAccess
