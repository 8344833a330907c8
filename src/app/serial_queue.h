#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessora {

/// A worker thread that runs the tasks given to it one at a time, in the order they were given.
class SerialQueue {
public:
    /// Starts the worker; `label` names the thread.
    explicit SerialQueue(std::string label);
    /// Drops the tasks not yet started and waits for the running one to end.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// Queues `task` behind those already given.
    void post(std::function<void()> task);
    const std::string& label() const { return label_; }

private:
    void run();

    std::string label_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tessora
