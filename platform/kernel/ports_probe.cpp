// The caller's memory as a kernel routine sees it while a port message is served, and the
// probes drivers guard their accesses with.
#include "kernel/ports_probe.h"

#include <cstdint>

#include "core/winerror.h"

namespace kav::kernel {
namespace {

thread_local CUserBuffers* t_buffers = nullptr;

bool Within(const std::byte* begin, size_t size, uintptr_t address, size_t length) {
    if (!begin) return false;
    uintptr_t start = reinterpret_cast<uintptr_t>(begin);
    // Written so that no sum can wrap: a length near SIZE_MAX is outside every buffer.
    return address >= start && address - start <= size && length <= size - (address - start);
}

}  // namespace

void RaiseStatus(NTSTATUS status) {
    throw CRaisedStatus{status};
}

CUserBuffers::CUserBuffers(const void* in, size_t inSize, void* out, size_t outSize)
    : m_in(static_cast<const std::byte*>(in)),
      m_inSize(in ? inSize : 0),
      m_out(static_cast<const std::byte*>(out)),
      m_outSize(out ? outSize : 0),
      m_previous(t_buffers) {
    t_buffers = this;
}

CUserBuffers::~CUserBuffers() {
    t_buffers = m_previous;
}

bool CUserBuffers::Admits(const void* address, size_t length, bool write) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (Within(m_out, m_outSize, a, length)) return true;
    return !write && Within(m_in, m_inSize, a, length);
}

const CUserBuffers* CUserBuffers::Current() {
    return t_buffers;
}

}  // namespace kav::kernel

namespace {

void Probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write) {
    using kav::kernel::CUserBuffers;
    if (length == 0) return;
    const void* a = const_cast<const void*>(address);
    // The documented alignments are powers of two; anything else checks none.
    if (alignment > 1 && (alignment & (alignment - 1)) == 0 && (reinterpret_cast<uintptr_t>(a) & (alignment - 1)))
        kav::kernel::RaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    const CUserBuffers* buffers = CUserBuffers::Current();
    if (!buffers || !buffers->Admits(a, length, write)) kav::kernel::RaiseStatus(STATUS_ACCESS_VIOLATION);
}

}  // namespace

VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, false);
}

VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, true);
}

VOID ExRaiseStatus(NTSTATUS Status) {
    kav::kernel::RaiseStatus(Status);
}
