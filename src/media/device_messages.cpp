#include "media/device_messages.h"

#include <sys/socket.h>

#include <cstring>

#include "core/l10n.h"
#include "core/text.h"

namespace tessora::DiskAccess {

std::optional<int> descriptorFromControl(std::span<const std::uint8_t> control) {
    // The header and one descriptor must both lie inside what was received; the bytes may sit at any
    // alignment, so the header is copied out rather than cast.
    if (control.size() < CMSG_LEN(sizeof(int))) return std::nullopt;
    cmsghdr header{};
    std::memcpy(&header, control.data(), sizeof header);
    if (header.cmsg_level != SOL_SOCKET || header.cmsg_type != SCM_RIGHTS) return std::nullopt;
    if (header.cmsg_len < CMSG_LEN(sizeof(int))) return std::nullopt;
    int descriptor = -1;
    // CMSG_LEN(0) is the header with its padding. On 64-bit Linux that is 16, so the descriptor
    // lies in bytes 16 to 19.
    std::memcpy(&descriptor, control.data() + CMSG_LEN(0), sizeof descriptor);
    return descriptor;
}

std::string decodedUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        // The smallest value that needs this many bytes. C3 A9 gives 0xE9, above 0x80, and passes;
        // C0 80 gives 0 and is refused.
        std::uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07, least = 0x10000;
        } else {
            return {};
        }
        // Tested before the loop below, which would otherwise read past the end of a truncated
        // sequence.
        if (bytes.size() - i < length) return {};
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return {};
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
        i += length;
    }
    return std::string(bytes);
}

std::string authorizationFailureMessage(std::string_view devicePath, std::string_view errorText, int exitStatus) {
    const std::string lower = asciiLower(errorText);
    const std::string reason(trimmed(errorText));
    // The system's own reason for a refused open, with what lets a user read the disk here.
    if (lower.find("not permitted") != std::string::npos || lower.find("permission denied") != std::string::npos)
        return t("Impossibile aprire " + std::string(devicePath) + ": " + reason +
                     " (leggere un disco richiede il consenso di un amministratore, tramite polkit, o root)",
                 "Cannot open " + std::string(devicePath) + ": " + reason +
                     " (reading a disk needs an administrator's consent, through polkit, or root)");
    if (lower.find("cancel") != std::string::npos || (exitStatus != 0 && errorText.empty()))
        return t("Autorizzazione annullata o negata.", "Authorization cancelled or denied.");
    return t("Impossibile aprire ", "Cannot open ") + std::string(devicePath) + ": " + reason;
}

}  // namespace tessora::DiskAccess
