/*
 * Runs posted tasks in order on one worker thread that the constructor starts and the destructor
 * joins. post() and run() share tasks_ and stopping_ under lock_, and wake_ tells the worker that
 * either has changed.
 */
#include "app/serial_queue.h"

#include <pthread.h>

#include <utility>

namespace tessora {

namespace {
/// Longest thread name Linux keeps, without its terminating zero.
constexpr std::size_t kThreadNameLength = 15;
}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
    ::pthread_setname_np(worker_.native_handle(), label_.substr(0, kThreadNameLength).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_one();
    worker_.join();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard guard(lock_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
            // Checked before taking a task, so stopping wins over anything still queued.
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with lock_ released, so a task may itself call post().
        task();
    }
}

}  // namespace tessora
