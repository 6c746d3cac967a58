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

// Pool frees drop the dispatcher objects (events, semaphores) a driver initialised inside the
// freed block, so the waitables behind them do not outlive their storage.
void ForgetDispatcherObjects(const void* start, SIZE_T bytes);

// Kernel handles live in the System process's table; these bits tell them from user handles.
HANDLE MakeKernelHandle(HANDLE tableHandle);
// A referenced object as a driver holds it (ObDereferenceObject releases it), and back.
PVOID NewObjectReference(std::shared_ptr<kav::core::KObject> object);
std::shared_ptr<kav::core::KObject> ReferencedObject(PVOID object);

}  // namespace kav::kernel

// A registered filter: its registration (copied), the machine it lives in, its instances and
// the work items it has queued, which its unregistration waits for.
struct _FLT_FILTER {
    kav::core::CMachine* machine = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    std::u16string service;  // the driver's service name, where its instances' altitudes are
    FLT_REGISTRATION registration{};
    std::vector<FLT_OPERATION_REGISTRATION> operations;
    std::vector<FLT_CONTEXT_REGISTRATION> contexts;
    PFLT_PRE_OPERATION_CALLBACK pre[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    PFLT_POST_OPERATION_CALLBACK post[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    std::atomic<bool> started{false};
    std::atomic<bool> unloading{false};
    std::mutex lock;  // guards instances
    std::vector<std::unique_ptr<_FLT_INSTANCE>> instances;
    std::atomic<int> pendingWork{0};
    std::atomic<long> inFlight{0};  // operations passing one of its instances
};
