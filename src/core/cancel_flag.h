#pragma once

#include <mutex>

namespace tessora {

/// Cancellation shared by the thread that cancels and the worker that polls. One flag per operation.
class CancelFlag {
public:
    /// Requests cancellation; there is no reset.
    void cancel() {
        std::lock_guard guard(lock_);
        value_ = true;
    }
    /// True once cancel() was called.
    bool isCancelled() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

}  // namespace tessora
