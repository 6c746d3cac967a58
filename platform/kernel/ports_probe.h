// What a kernel routine may touch of a user-mode caller's memory: while a port message is
// served, the caller's input and output buffers and nothing else. ProbeForRead/ProbeForWrite
// check a range against them and raise STATUS_ACCESS_VIOLATION outside them, so a driver that
// guards its accesses with __try/ProbeForRead/__except, as Windows drivers must, refuses a bad
// message instead of reading past it.
#pragma once

#include <cstddef>

#include "core/wintypes.h"

#ifndef STATUS_DATATYPE_MISALIGNMENT
#define STATUS_DATATYPE_MISALIGNMENT ((NTSTATUS)0x80000002L)
#endif

namespace kav::kernel {

// A raised status (ExRaiseStatus, a failed probe). The driver's __except is a catch of it.
struct CRaisedStatus {
    NTSTATUS code;
};
[[noreturn]] void RaiseStatus(NTSTATUS status);

// Makes [in, in + inSize) readable and [out, out + outSize) readable and writable to probes
// on the calling thread for the scope's life. Scopes nest (a routine that sends to another
// port); the innermost one alone is the caller's memory.
class CUserBuffers {
public:
    CUserBuffers(const void* in, size_t inSize, void* out, size_t outSize);
    ~CUserBuffers();
    CUserBuffers(const CUserBuffers&) = delete;
    CUserBuffers& operator=(const CUserBuffers&) = delete;

    // True when [address, address + length) lies inside one buffer (the output one if `write`).
    bool Admits(const void* address, size_t length, bool write) const;
    static const CUserBuffers* Current();

private:
    const std::byte* m_in;
    size_t m_inSize;
    const std::byte* m_out;
    size_t m_outSize;
    CUserBuffers* m_previous;
};

}  // namespace kav::kernel

// Structured exception handling as a driver writes it. The filter expression is not evaluated:
// every raise is handled, as EXCEPTION_EXECUTE_HANDLER does, and GetExceptionCode() in the
// handler gives the raised status.
#ifndef EXCEPTION_EXECUTE_HANDLER
#define EXCEPTION_EXECUTE_HANDLER 1
#endif
#define __try try
#define __except(filter) catch (const ::kav::kernel::CRaisedStatus& kavRaised_)
#define GetExceptionCode() (kavRaised_.code)

// Length 0 checks nothing, as on Windows. A misaligned address raises
// STATUS_DATATYPE_MISALIGNMENT, one outside the caller's buffers STATUS_ACCESS_VIOLATION.
extern "C" {
VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment);
VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment);
[[noreturn]] VOID ExRaiseStatus(NTSTATUS Status);
}
