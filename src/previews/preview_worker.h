#pragma once

#include <sys/types.h>

#include <QImage>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"

namespace tessora {

/// Previews made in a worker process (the "tessora-preview-worker" program), so that a decoder that a
/// crafted file sends into a loop, a huge allocation or a crash costs that preview only. The worker
/// never opens the media: it asks this side for the found file's bytes over a socket, and sends the
/// picture back as plain pixels, which are checked before use. The worker runs with an address-space and
/// a CPU-time limit and no network; a preview that takes longer than the deadline, or is cancelled,
/// kills it, and the next preview starts a new one. One worker serves one request at a time.
class PreviewWorker {
public:
    /// How long one preview may take, wherever the time goes.
    static constexpr std::chrono::seconds kDeadline{10};
    /// The most pixels on the longer side of a picture the worker may send.
    static constexpr int kLongestSide = 4096;

    /// A worker started from the program at `executable` when the first preview is asked for.
    explicit PreviewWorker(std::string executable, std::chrono::milliseconds deadline = kDeadline);
    ~PreviewWorker();
    PreviewWorker(const PreviewWorker&) = delete;
    PreviewWorker& operator=(const PreviewWorker&) = delete;

    /// The preview PreviewMaker::make gives for `file`, made in the worker; none when the file has none,
    /// the worker failed, died or ran out of time, or `cancel` was set meanwhile (the worker is then
    /// stopped at once).
    std::optional<QImage> make(const CarvedFile& file, std::shared_ptr<const BlockReader> reader,
                               const CancelFlag* cancel = nullptr);

    /// Stops the worker now (it is started again for the next preview).
    void stop();

    /// The worker program beside the running executable.
    static std::string besideExecutable();

private:
    bool start();

    std::string executable_;
    std::chrono::milliseconds deadline_;
    pid_t pid_ = -1;
    int socket_ = -1;
};

/// The worker's side: answers preview requests arriving on `socket` until it closes; the exit status.
int runPreviewWorker(int socket);

}  // namespace tessora
