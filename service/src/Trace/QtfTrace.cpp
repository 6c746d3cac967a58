// The trace client: registration with the facility's device, record building with inline or
// gathered arguments, and the function scope tracer.
#include "Trace/QtfTrace.h"

#include <atomic>
#include <cstdarg>

namespace {

// Holds the 64-byte header plus eight 16-byte descriptors (64 + 8 * 16 = 192), so
// QTF_MAX_INLINE_ARGUMENTS must not exceed 8.
constexpr int RECORD_BYTES = 192;
constexpr int HEADER_BYTES = 64;
constexpr int DESCRIPTOR_BYTES = 16;
constexpr DWORD RECORD_FLAGS = 0x001A0000;  // data by pointer, GUID by pointer, traced-GUID record
constexpr BYTE FUNCTION_TRACE_LEVEL = 12;

HANDLE DefaultOpen() {
    return CreateFileW(TEXT("\\\\.\\Global\\QVRQTF"), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}
// The call is synchronous, and DeviceIoControl needs somewhere to put the byte count when no
// OVERLAPPED is given, even though the count is dropped here.
BOOL DefaultControl(HANDLE h, DWORD nCode, LPVOID pIn, DWORD nIn, LPVOID pOut, DWORD nOut) {
    DWORD nReturned = 0;
    return DeviceIoControl(h, nCode, pIn, nIn, pOut, nOut, &nReturned, nullptr);
}
void DefaultClose(HANDLE h) {
    CloseHandle(h);
}

const QtfDeviceIo kDefaultIo = {DefaultOpen, DefaultControl, DefaultClose};
// Only the pointer is kept, so a table given to QtfSetDeviceIo must outlive its use here.
std::atomic<const QtfDeviceIo*> s_pIo{&kDefaultIo};
HANDLE s_hDevice = INVALID_HANDLE_VALUE;
// Goes from 0 to 1 on the first registration attempt and stays there even if that attempt fails or
// the module unregisters; only QtfSetDeviceIo puts it back to 0.
LONG volatile s_nRegistered = 0;

// The common utility source file's message GUID.
const GUID kFunctionTraceGuid = {
    0x6ae0b92f, 0x1c73, 0x4f00, {0xb8, 0x3b, 0x1c, 0x26, 0x35, 0xfe, 0x45, 0x01}};

// memcpy because a byte buffer promises no alignment for wider integers.
void Put16(BYTE* p, USHORT v) {
    __builtin_memcpy(p, &v, 2);
}
void Put32(BYTE* p, ULONG v) {
    __builtin_memcpy(p, &v, 4);
}
void Put64(BYTE* p, ULONGLONG v) {
    __builtin_memcpy(p, &v, 8);
}
// Stores the address, not the data: whatever it points to must stay alive until the device call
// returns.
void PutDescriptor(BYTE* p, const void* address, ULONG length) {
    Put64(p, static_cast<ULONGLONG>(reinterpret_cast<UINT_PTR>(address)));
    Put32(p + 8, length);
    Put32(p + 12, 0);
}

}  // namespace

QtfControlBlock* volatile g_pQtfControlBlock = nullptr;

const GUID g_KavServiceTraceGuid = {
    0x5ea8d76d, 0xae24, 0x48da, {0xab, 0x46, 0xb5, 0x3f, 0x41, 0x0a, 0x5d, 0x52}};
const QtfRegistration g_KavServiceTraceRegistration = {&g_KavServiceTraceGuid, TEXT("KAV_Service")};

void QtfRegisterModule(const QtfRegistration* pRegistration) {
    if (InterlockedCompareExchange(&s_nRegistered, 1, 0) != 0) return;
    const QtfDeviceIo* pIo = s_pIo.load();
    s_hDevice = pIo->Open();
    if (s_hDevice == INVALID_HANDLE_VALUE || s_hDevice == nullptr) {
        s_hDevice = INVALID_HANDLE_VALUE;
        return;
    }
    // Addresses travel widened to 64 bits, so the layout does not depend on the pointer size.
    struct {
        ULONGLONG guid;
        ULONGLONG name;
    } in = {reinterpret_cast<UINT_PTR>(pRegistration->ControlGuid),
            reinterpret_cast<UINT_PTR>(pRegistration->ModuleName)};
    QtfControlBlock* pBlock = nullptr;
    if (!pIo->Control(s_hDevice, QTF_IOCTL_REGISTER, &in, sizeof(in), &pBlock, sizeof(pBlock)))
        pBlock = nullptr;
    // A call that succeeds but hands back no block counts as a failure too, and the device is
    // closed again.
    if (!pBlock) {
        pIo->Close(s_hDevice);
        s_hDevice = INVALID_HANDLE_VALUE;
        return;
    }
    // Published last, once the device handle is in place.
    g_pQtfControlBlock = pBlock;
}

void QtfUnregisterModule() {
    g_pQtfControlBlock = nullptr;
    if (s_hDevice != INVALID_HANDLE_VALUE) s_pIo.load()->Close(s_hDevice);
    s_hDevice = INVALID_HANDLE_VALUE;
}

void QtfSetDeviceIo(const QtfDeviceIo* pIo) {
    // Must run before the swap, so that the handle is closed by the same table that opened it. A
    // null argument then restores the default table; the caller has to register again.
    QtfUnregisterModule();
    s_pIo.store(pIo ? pIo : &kDefaultIo);
    InterlockedExchange(&s_nRegistered, 0);
}

// The variable arguments are pairs of address (const void*) and length in bytes (ULONG), ended by
// a null pointer. A null address therefore ends the list early, and whatever follows it is not
// read.
NTSTATUS QtfTraceMessage(ULONGLONG nLogger, ULONG nMessageFlags, const GUID* pMessageGuid,
                         USHORT nMessageNumber, ...) {
    if (s_hDevice == INVALID_HANDLE_VALUE) return QTF_STATUS_UNSUCCESSFUL;
    BYTE record[RECORD_BYTES] = {0};
    record[4] = 0xFF;
    Put64(record + 8, nLogger);
    Put64(record + 24, static_cast<ULONGLONG>(reinterpret_cast<UINT_PTR>(pMessageGuid)));
    Put32(record + 44, RECORD_FLAGS);
    PutDescriptor(record + 48, &nMessageNumber, sizeof(nMessageNumber));

    va_list args;
    va_start(args, nMessageNumber);
    va_list again;
    // The first pass uses up the list while counting; gathering needs a second walk from the
    // start.
    va_copy(again, args);
    int nCount = 0;
    ULONGLONG nTotal = 0;
    for (;;) {
        const void* pAddress = va_arg(args, const void*);
        if (!pAddress) break;
        ULONG nLength = va_arg(args, ULONG);
        if (nCount < QTF_MAX_INLINE_ARGUMENTS)
            PutDescriptor(record + HEADER_BYTES + DESCRIPTOR_BYTES * nCount, pAddress, nLength);
        ++nCount;
        nTotal += nLength;
    }
    va_end(args);
    // Checked before the total is narrowed to ULONG or allocated; it limits inline records as
    // well.
    if (nTotal > QTF_MAX_ARGUMENT_BYTES) {
        va_end(again);
        return QTF_STATUS_UNSUCCESSFUL;
    }
    BYTE* pGathered = nullptr;
    USHORT nSize;
    if (nCount <= QTF_MAX_INLINE_ARGUMENTS) {
        // The 4 stands for the header, 64 / 16: two arguments give 16 * 6 = 96 bytes.
        nSize = static_cast<USHORT>(DESCRIPTOR_BYTES * (nCount + 4));
    } else {
        pGathered = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(nTotal)));
        if (!pGathered) {
            va_end(again);
            return QTF_STATUS_NO_MEMORY;
        }
        BYTE* p = pGathered;
        for (int i = 0; i < nCount; ++i) {
            const void* pAddress = va_arg(again, const void*);
            ULONG nLength = va_arg(again, ULONG);
            __builtin_memcpy(p, pAddress, nLength);
            p += nLength;
        }
        PutDescriptor(record + HEADER_BYTES, pGathered, static_cast<ULONG>(nTotal));
        // Wipes the descriptors the first pass left behind the single gathered one; the record
        // sent is then 64 + 16 = 80 bytes.
        ZeroMemory(record + HEADER_BYTES + DESCRIPTOR_BYTES, RECORD_BYTES - HEADER_BYTES - DESCRIPTOR_BYTES);
        nSize = HEADER_BYTES + DESCRIPTOR_BYTES;
    }
    va_end(again);
    Put16(record, nSize);
    s_pIo.load()->Control(s_hDevice, QTF_IOCTL_TRACE, record, nSize, nullptr, 0);
    // Freed only now, since the record points into this buffer during the call.
    if (pGathered) LocalFree(pGathered);
    return 0;
}

CFunctionTrace::CFunctionTrace(const char* pszFunction) : m_sName(pszFunction) {
    Send(75);
}

CFunctionTrace::CFunctionTrace(const WCHAR* pszFunction) : m_sName(pszFunction) {
    Send(74);
}

CFunctionTrace::CFunctionTrace(const WCHAR* pszFunction, const WCHAR* pszTag) {
    m_sName.Format(TEXT("[%s] %s"), pszTag, pszFunction);
    Send(76);
}

// Each Send tests the level afresh, so tracing switched on inside a scope yields an exit message
// without its entry.
CFunctionTrace::~CFunctionTrace() {
    Send(77);
}

void CFunctionTrace::Send(USHORT nMessage) const {
    if (!QtfEnabled(QTF_ENTRYEXIT, FUNCTION_TRACE_LEVEL)) return;
    const WCHAR* pszName = QtfWideArgText(m_sName.GetString());
    QtfTraceMessage(g_pQtfControlBlock->LoggerHandle, QTF_MESSAGE_FLAGS, &kFunctionTraceGuid, nMessage,
                    pszName, QtfWideArgBytes(m_sName.GetString()), static_cast<const void*>(nullptr));
}
