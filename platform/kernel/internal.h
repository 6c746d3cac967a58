// The kernel area's private state: the per-machine kernel component and the filter manager's
// objects behind the opaque handles a driver holds. Included only inside this area.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "kernel/fltkernel.h"

namespace kav::kernel {

class CKernel;

// The calling thread's machine's kernel, or null before boot or after shutdown.
CKernel* CurrentKernel();
CKernel* KernelOf(kav::core::CMachine& machine);

// Converts a kernel timeout (null: forever; negative: relative; positive: absolute, 100 ns
// units of machine time) to milliseconds for the machine's waits (INFINITE for forever).
DWORD TimeoutToMs(kav::core::CMachine& machine, const LARGE_INTEGER* timeout);

}  // namespace kav::kernel

// A registered filter: its registration (copied), the machine it lives in, and the references
// that keep it from being freed while callbacks or objects still use it.
struct _FLT_FILTER {
    kav::core::CMachine* machine = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    FLT_REGISTRATION registration{};
    std::vector<FLT_OPERATION_REGISTRATION> operations;
    std::vector<FLT_CONTEXT_REGISTRATION> contexts;
    ULONG altitude = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> unloading{false};
};
