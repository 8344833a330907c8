#pragma once

#include <exception>
#include <string>

namespace tessora {

/// The one error the recovery core raises: a finished, localised sentence, or cancellation.
class RecoveryError : public std::exception {
public:
    enum class Kind { failed, cancelled };

    /// A failure described by `message`, already localised by the raiser.
    static RecoveryError failed(std::string message) { return RecoveryError(Kind::failed, std::move(message)); }
    /// The operation stopped because its cancellation flag was set.
    static RecoveryError cancelled();

    Kind kind() const { return kind_; }
    bool isCancelled() const { return kind_ == Kind::cancelled; }
    /// The localised description shown to the user.
    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    RecoveryError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace tessora
