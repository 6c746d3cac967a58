// The trace client compiled into every user-mode deliverable: registers the module with the
// trace facility's device when it is present and sends structured records through device
// control calls. Without the device the client stays inert and every trace site does nothing.
#pragma once

#include "kavplatform.h"

// Flag bits of the control block (flag n is bit n).
enum : ULONG {
    QTF_ERROR = 1,
    QTF_INFO = 2,
    QTF_PRIVATE = 4,
    QTF_ENTRYEXIT = 8,
    QTF_PROFILE = 16,
    QTF_UNITTEST = 32,
    QTF_WARNING = 64,
    QTF_FAILURE = 128,
    QTF_STARTEND = 256,
    QTF_LOADUNLOAD = 512,
    QTF_NOISE = 1024,
    QTF_METRICS = 2048,
};

constexpr DWORD QTF_IOCTL_REGISTER = 0x222007;
constexpr DWORD QTF_IOCTL_TRACE = 0x22200F;
constexpr NTSTATUS QTF_STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS QTF_STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
// Arguments beyond this many bytes in all are dropped: the device takes no larger record.
constexpr ULONG QTF_MAX_ARGUMENT_BYTES = 8192;
// Arguments passed by reference; more are gathered into one buffer.
constexpr int QTF_MAX_INLINE_ARGUMENTS = 8;
constexpr ULONG QTF_MESSAGE_FLAGS = 43;

// Memory the facility owns and rewrites; the client only reads it.
struct QtfControlBlock {
    ULONGLONG LoggerHandle;  // 0: tracing off for this module
    BYTE Flags[7];           // flag n is bit n from the least significant bit of Flags[0]
    BYTE Level;              // byte 15
};

struct QtfRegistration {
    const GUID* ControlGuid;
    const WCHAR* ModuleName;
};

// The device seam: open, control and close. The default reaches "\\.\Global\QVRQTF" through
// the platform; a test installs its own to stand in for the facility.
struct QtfDeviceIo {
    HANDLE (*Open)();
    BOOL (*Control)(HANDLE hDevice, DWORD nCode, LPVOID pIn, DWORD nIn, LPVOID pOut, DWORD nOut);
    void (*Close)(HANDLE hDevice);
};

extern QtfControlBlock* volatile g_pQtfControlBlock;

// Registers once per process; later calls do nothing.
void QtfRegisterModule(const QtfRegistration* pRegistration);
void QtfUnregisterModule();
// Arguments: (const void* address, ULONG length) pairs ended by a null address.
NTSTATUS QtfTraceMessage(ULONGLONG nLogger, ULONG nMessageFlags, const GUID* pMessageGuid,
                         USHORT nMessageNumber, ...);
// Replaces the device access (null: the platform device) and starts a fresh, unregistered client.
void QtfSetDeviceIo(const QtfDeviceIo* pIo);

// A wide-string argument as a site passes it: "NULL" for none, "<NULL>" for an empty one.
inline const WCHAR* QtfWideArgText(const WCHAR* p) {
    return !p ? TEXT("NULL") : (*p ? p : TEXT("<NULL>"));
}
inline ULONG QtfWideArgBytes(const WCHAR* p) {
    return static_cast<ULONG>((wcslen(QtfWideArgText(p)) + 1) * sizeof(WCHAR));
}
inline const char* QtfNarrowArgText(const char* p) {
    return p ? p : "NULL";
}
inline ULONG QtfNarrowArgBytes(const char* p) {
    return static_cast<ULONG>(__builtin_strlen(QtfNarrowArgText(p)) + 1);
}

// Whether a site of this category and threshold level is enabled right now.
inline bool QtfEnabled(ULONG nFlag, BYTE nLevel) {
    const QtfControlBlock* pBlock = g_pQtfControlBlock;
    if (!pBlock || pBlock->LoggerHandle == 0) return false;
    ULONG nBit = 0;
    while (nBit < 32 && !(nFlag & (1u << nBit))) ++nBit;
    return nBit < 56 && (pBlock->Flags[nBit / 8] & (1u << (nBit % 8))) && pBlock->Level >= nLevel;
}

// A trace site: sends the record only while its category and level are enabled, so a disabled
// site costs a pointer test, a byte test and a compare. Arguments are (address, length) pairs.
#define QTF_SITE(flag, level, guid, number, ...)                                                    \
    do {                                                                                            \
        if (QtfEnabled((flag), (level)))                                                            \
            QtfTraceMessage(g_pQtfControlBlock->LoggerHandle, QTF_MESSAGE_FLAGS, &(guid), (number), \
                            ##__VA_ARGS__, static_cast<const void*>(nullptr));                      \
    } while (0)

// Entry and exit of a function as trace records (messages 74-77).
class CFunctionTrace {
public:
    explicit CFunctionTrace(const char* pszFunction);
    explicit CFunctionTrace(const WCHAR* pszFunction);
    CFunctionTrace(const WCHAR* pszFunction, const WCHAR* pszTag);
    ~CFunctionTrace();
    CFunctionTrace(const CFunctionTrace&) = delete;
    CFunctionTrace& operator=(const CFunctionTrace&) = delete;

    const CString& Name() const { return m_sName; }

private:
    void Send(USHORT nMessage) const;
    CString m_sName;
};

// The registration data of KavService.
extern const GUID g_KavServiceTraceGuid;
extern const QtfRegistration g_KavServiceTraceRegistration;
