// Host half of the boot area: SIGINT and SIGTERM as a request for a clean machine shutdown. One
// watcher thread takes the signals synchronously (sigwait), so nothing runs in signal context.
// Also the crash tests' end of the process by SIGKILL.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "boot/boot.h"

namespace kav {

namespace {

std::atomic<int> g_signal{0};

sigset_t ShutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void Watch(sigset_t set, DWORD graceMs, std::function<void()> onSignal) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_signal.store(sig);
    std::fprintf(stderr, "machine: %s received, shutting the machine down\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    FlushRunningMachines();
    if (onSignal) onSignal();
    // The program shuts down at its next boundary and exits; a second signal or the end of the
    // grace time ends the process here, with the hives already written.
    timespec wait{static_cast<time_t>(graceMs / 1000), static_cast<long>(graceMs % 1000) * 1000000L};
    siginfo_t info;
    while (sigtimedwait(&set, &info, &wait) < 0 && errno == EINTR) {
    }
    FlushRunningMachines();
    std::fprintf(stderr, "machine: the machine did not shut down in time; its hives are written\n");
    _exit(128 + sig);
}

}  // namespace

void CatchShutdownSignals(DWORD graceMs, std::function<void()> onSignal) {
    sigset_t set = ShutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Watch, set, graceMs, std::move(onSignal)).detach();
}

int ShutdownRequested() { return g_signal.load(); }

void KillThisProcess() {
    ::kill(::getpid(), SIGKILL);
    _exit(128 + SIGKILL);  // not reached: SIGKILL cannot be held off
}

}  // namespace kav
