// The machine's kernel component: created at boot, it owns the filter manager's state and the
// loaded drivers; shutdown unloads what is still loaded.
#include "kernel/boot.h"
#include "kernel/internal.h"
#include "kernel/ports.h"


namespace kav::kernel {

class CKernel {
public:
    explicit CKernel(kav::core::CMachine& machine) : m_machine(machine) {}
    kav::core::CMachine& Machine() { return m_machine; }

private:
    kav::core::CMachine& m_machine;
};

CKernel* KernelOf(kav::core::CMachine& machine) { return machine.Component<CKernel>(); }

CKernel* CurrentKernel() {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    return m ? KernelOf(*m) : nullptr;
}

DWORD TimeoutToMs(kav::core::CMachine& machine, const LARGE_INTEGER* timeout) {
    if (!timeout) return INFINITE;
    LONGLONG units = timeout->QuadPart;
    if (units > 0) units = kav::core::NowFileTime() - units;  // absolute: time left, negated
    if (units >= 0) return 0;
    // Round up: a wait never ends before its time.
    ULONGLONG ms = (static_cast<ULONGLONG>(-units) + 9999) / 10000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

DWORD OnBoot(kav::core::CMachine& machine) {
    machine.SetComponent<CKernel>(std::make_shared<CKernel>(machine));
    return ERROR_SUCCESS;
}

DWORD OnShutdown(kav::core::CMachine& machine) {
    ports::OnShutdown(machine);
    return ERROR_SUCCESS;
}

}  // namespace kav::kernel
