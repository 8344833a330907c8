// The two pure parts of the authorised open: taking the descriptor out of a received message's control
// bytes, and turning a refusal (error text, exit status) into the user's message.
// Control bytes come from the input as they are, and as a well-formed rights message carrying an
// input-chosen descriptor, whole or cut short: a descriptor is found only in a whole rights message, and
// then it is the one sent. The message is always exactly one of the four kinds, chosen by the documented
// order of tests, and the cannot-open message carries the device path and the trimmed error text.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "core/text.h"
#include "fuzz_check.h"
#include "media/device_messages.h"

namespace {

using tessora::DiskAccess::authorizationFailureMessage;
using tessora::DiskAccess::decodedUTF8;
using tessora::DiskAccess::descriptorFromControl;

constexpr std::size_t kControlBytes = 64;  // what the receiver offers the kernel

void checkControl(FuzzedDataProvider& input) {
    const std::vector<std::uint8_t> raw =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, kControlBytes));
    if (const auto fd = descriptorFromControl(raw)) {
        FUZZ_CHECK(raw.size() >= CMSG_LEN(sizeof(int)));
        cmsghdr header{};
        std::memcpy(&header, raw.data(), sizeof header);
        FUZZ_CHECK(header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS);
    }

    const int sent = input.ConsumeIntegral<int>();
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = input.ConsumeBool() ? SCM_RIGHTS : input.ConsumeIntegral<int>();
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &sent, sizeof sent);
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, sizeof control);
    const auto found = descriptorFromControl(std::span<const std::uint8_t>(control, length));
    const bool whole = length >= CMSG_LEN(sizeof(int)) && header->cmsg_type == SCM_RIGHTS;
    FUZZ_CHECK(found.has_value() == whole);
    if (found) FUZZ_CHECK(*found == sent);
}

void checkMessage(FuzzedDataProvider& input) {
    const std::string device = input.ConsumeRandomLengthString(64);
    const int status = input.ConsumeIntegral<int>();
    const std::string raw = input.ConsumeRemainingBytesAsString();
    const std::string text = decodedUTF8(raw);
    FUZZ_CHECK(text.empty() || text == raw);
    FUZZ_CHECK(decodedUTF8(text) == text);

    const std::string message = authorizationFailureMessage(device, text, status);
    const std::string lower = tessora::asciiLower(text);
    const bool privacy = message.starts_with("macOS blocked reading the media (privacy protection).\n");
    const bool cancelled = message == "Authorization cancelled or denied.";
    FUZZ_CHECK(privacy == (lower.find("not permitted") != std::string::npos));
    if (privacy) return;
    FUZZ_CHECK(cancelled == (lower.find("cancel") != std::string::npos || (status != 0 && text.empty())));
    if (cancelled) return;
    const std::string head = "Cannot open " + device + ": ";
    FUZZ_CHECK(message.starts_with(head));
    const std::string reason = message.substr(head.size());
    FUZZ_CHECK(reason == tessora::trimmed(reason));
    FUZZ_CHECK(text.find(reason) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessora::L10n::overrideLanguage(false);
    FuzzedDataProvider input(data, size);
    checkControl(input);
    checkMessage(input);
    return 0;
}
