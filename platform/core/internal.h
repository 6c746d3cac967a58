// Core-private declarations shared by the core's own sources; never included outside
// platform/core (what other areas need is in core/strings.h and core/kernel.h).
#pragma once

#include <string>

#include "core/clock.h"
#include "core/kernel.h"
#include "core/strings.h"

namespace kav::core {

// One blocked thread's registration on the objects it waits for.
struct WaitBlock {
    std::condition_variable* cv = nullptr;
    std::vector<KWaitable*> objects;
    int satisfied = -1;  // set by PulseEvent: the index handed the signal directly
    LONGLONG due = 0;    // machine time the wait ends by itself, while a timed waiter
    DWORD thread = 0;    // the waiting machine thread's id; 0 for a thread outside the machine
    CClock* clock = nullptr;  // the waiting thread's machine clock
    bool woken = false;       // a signal came since this wait began: the thread is about to run
};

// Wakes the thread of `wb` for a signal the calling thread gave (DispatcherLock held).
void WakeWaitBlockLocked(WaitBlock* wb);

// Thrown by ExitThread/ExitProcess to unwind an emulated thread to its entry trampoline.
struct ThreadExitUnwind {
    DWORD code;
};

// The real path of an existing host file or folder, every link followed; 0 or an errno.
// `type` gets 'f', 'd' or another HostStat type letter.
int HostRealPath(const std::string& path, std::string* real, char* type);

// The message text a module's descriptor carries in its [Messages] section ("id=text", the id in
// decimal), as a message table resource; false when the module or the id has none.
bool DescriptorMessage(HMODULE module, DWORD id, std::u16string& text);

// Real wall-clock time as FILETIME.
LONGLONG RealFileTime();

// Runs a thread body with the exit-unwind convention; marks the thread exited.
void RunThreadBody(const std::shared_ptr<KThread>& thread, const std::function<DWORD()>& body);

// The two halves of a process's end before it is signaled. BeginProcessEnd claims the end with
// its exit code (false when another end claimed it first); CloseProcessHandles then closes its
// handle table, as Windows does at termination, in the process's own context.
bool BeginProcessEnd(KProcess& process, DWORD code);
void CloseProcessHandles(KProcess& process);

}  // namespace kav::core
