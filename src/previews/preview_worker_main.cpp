// tessora-preview-worker
//
// Makes previews of found files for the program that started it, which it talks to on its standard input
// (a Unix socket): the files' bytes come from there, the pictures go back there. It never opens the media
// and needs nothing else of the system, so it runs confined: no more address space and CPU time than a
// preview needs, no network, no new privileges, no core files. Started by hand it has nothing to talk to
// and ends at once.
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/units.h"
#include "previews/preview_worker.h"

namespace {

/// Room for the decoders, their threads' arenas and one large picture (a photo's preview peaks near
/// 0.8 GiB of address space, most of it reserved, not used); what a crafted file asks beyond it fails as
/// an allocation.
constexpr rlim_t kAddressSpace = 1536 * tessora::MiB;
/// CPU seconds, over every thread, for the whole life of one worker: a backstop behind the other side's
/// deadline for each preview, which restarts a worker that dies of it.
constexpr rlim_t kCPUSeconds = 600;

bool limit(int resource, rlim_t value) {
    const rlimit wanted{value, value};
    return ::setrlimit(resource, &wanted) == 0;
}

/// Refuses every socket but a local one: the decoders' network protocols cannot reach anything.
bool denyNetwork() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    bool done = true;
    for (const int family : {AF_INET, AF_INET6, AF_NETLINK, AF_PACKET})
        done = done && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                        SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))) == 0;
    done = done && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return done;
}

}  // namespace

int main() {
    struct stat input {};
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISSOCK(input.st_mode)) {
        std::fputs("tessora-preview-worker: started by Tessora only\n", stderr);
        return 2;
    }
    // A worker lives no longer than the program it works for, even when a decoder keeps it from noticing
    // that its socket closed (and when that program ended before this line).
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) return 3;
    // Confined before any file is read; a worker that cannot be confined makes no preview.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !limit(RLIMIT_CORE, 0) || !limit(RLIMIT_CPU, kCPUSeconds) ||
        !denyNetwork())
        return 3;
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer's shadow memory alone is terabytes of address space.)
    if (!limit(RLIMIT_AS, kAddressSpace)) return 3;
#endif
    return tessora::runPreviewWorker(STDIN_FILENO);
}
