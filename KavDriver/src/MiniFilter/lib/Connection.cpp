// The library's one connection to the driver: connecting with retries, the attach and its version
// negotiation, the drive table that turns device paths into drive paths, the message header,
// sending and the check of answers, error texts, and the small event and semaphore helpers.
#include <cstdarg>
#include <vector>

#include "ConnectSecurity.h"
#include "KavLib.h"

using kavjit::MessageHeader;

namespace {

kavlib::LibraryState g_state;

// A port that is not there yet (the driver starting) or not open to us yet is tried this many
// times, this far apart; anything else ends the connect at once.
constexpr int kConnectTries = 10;
constexpr DWORD kConnectRetryMs = 10;
// Header and attach fields; the name follows.
constexpr DWORD kAttachFixedBytes = 56;
// A detach and the answers of attach, session and monitor messages fit this.
constexpr DWORD kShortMessageBytes = 56;
// No fetch request (a path of at most 64 KB and its reparse data) or single change record of this
// protocol comes near this; an answer asking for more is refused as corrupt.
constexpr DWORD kMaxAnswerBytes = 1u << 20;
// One asking normally suffices (the answer's length is known after the first); the limit only
// guards against a driver that keeps asking for more.
constexpr int kMaxQueryTries = 4;
constexpr DWORD kErrorTextChars = 256;

constexpr NTSTATUS kStatusAltitudeCollision = static_cast<NTSTATUS>(0xC01C0011L);
constexpr NTSTATUS kStatusNameCollision = static_cast<NTSTATUS>(0xC01C0012L);

struct OwnerInfo {
    BYTE code;
    LPCWSTR port;
    LPCWSTR account;
};
constexpr OwnerInfo kProfileOwner = {kavjit::kOwnerProfile, u"\\KAVJITPort", u"NT SERVICE\\qvrProfile"};
constexpr OwnerInfo kSharingOwner = {kavjit::kOwnerSharing, u"\\KAVJITDropvalePort", u"NT SERVICE\\qvrDropvale"};

bool Retryable(HRESULT hr) {
    return hr == E_ACCESSDENIED || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT ConnectPort(const OwnerInfo& owner, LPSECURITY_ATTRIBUTES pAttributes, HANDLE* phPort) {
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        hr = FilterConnectCommunicationPort(owner.port, 0, nullptr, 0, pAttributes, phPort);
        if (!Retryable(hr)) break;
        Sleep(kConnectRetryMs);
    }
    if (FAILED(hr)) *phPort = INVALID_HANDLE_VALUE;
    return hr;
}

void FreeDriveTable() {
    kavlib::LibraryState& s = g_state;
    for (int i = 0; i < s.driveCount; ++i) kavlib::Free(s.drives[i].devicePath);
    for (auto& d : s.drives) d = kavlib::DriveEntry{};
    s.driveCount = 0;
}

// One entry per letter with a DOS device, in letter order. An allocation failure frees the
// whole table.
DWORD BuildDriveTable() {
    kavlib::LibraryState& s = g_state;
    FreeDriveTable();
    std::vector<WCHAR> device(kavlib::kDeviceChars);
    for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
        const WCHAR drive[3] = {letter, u':', 0};
        if (!QueryDosDeviceW(drive, device.data(), kavlib::kDeviceChars) || device[0] == 0) continue;
        const DWORD chars = static_cast<DWORD>(wcslen(device.data())) + 1;
        auto* copy = static_cast<LPWSTR>(kavlib::Allocate((chars + 1) * sizeof(WCHAR)));
        if (!copy) {
            const DWORD error = GetLastError();
            FreeDriveTable();
            return error ? error : ERROR_NOT_ENOUGH_MEMORY;
        }
        memcpy(copy, device.data(), (chars - 1) * sizeof(WCHAR));
        copy[chars - 1] = u'\\';
        kavlib::DriveEntry& entry = s.drives[s.driveCount++];
        entry.drive[0] = letter;
        entry.drive[1] = u':';
        entry.devicePath = copy;
        entry.devicePathChars = chars;
    }
    return ERROR_SUCCESS;
}

// Back to not initialised after a connect that got as far as the port.
void AbandonConnect() {
    kavlib::LibraryState& s = g_state;
    if (s.port != INVALID_HANDLE_VALUE) CloseHandle(s.port);
    s.port = INVALID_HANDLE_VALUE;
    FreeDriveTable();
    s.heap = nullptr;
    if (s.provider) CryptReleaseContext(s.provider, 0);
    s.provider = 0;
    s.owner = 0;
}

// The attach: the volume name after its byte count. The driver reads the message up to the
// length in its header, so the whole allocation goes out.
DWORD SendAttach(LPCWSTR pszVolume, NTSTATUS* pStatus, DWORD* pVersion, DWORD* pcbReturned) {
    const DWORD nameBytes = static_cast<DWORD>((wcslen(pszVolume) + 1) * sizeof(WCHAR));
    const DWORD bytes = kAttachFixedBytes + nameBytes;
    auto* message = static_cast<BYTE*>(kavlib::Allocate(bytes));
    if (!message) return GetLastError();
    KAVJIT_InitMessageHeader(reinterpret_cast<MessageHeader*>(message), bytes, kavjit::kCodeAttach, 0);
    memcpy(message + offsetof(kavjit::AttachMessage, nameBytes), &nameBytes, sizeof nameBytes);
    memcpy(message + offsetof(kavjit::AttachMessage, name), pszVolume, nameBytes);
    const DWORD result = SendMessageToDriverEx(message, bytes, pcbReturned);
    const auto* answer = reinterpret_cast<const MessageHeader*>(message);
    *pStatus = static_cast<NTSTATUS>(answer->status);
    *pVersion = answer->version;
    kavlib::Free(message);
    return result;
}

// The common connect of both owners. Callers run it alone (see the concurrency contract).
DWORD InitOnStartEx(const OwnerInfo& owner, LPCWSTR pszVolume, DWORD dwVersionWanted, DWORD* pdwVersion) {
    kavlib::LibraryState& s = g_state;
    if (s.owner != 0) return ERROR_INVALID_PARAMETER;
    s.owner = owner.code;
    if (!CryptAcquireContextW(&s.provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        s.provider = 0;
        return GetLastError();
    }
    s.version = dwVersionWanted < kavjit::kProtocolVersion ? dwVersionWanted : kavjit::kProtocolVersion;
    if (!pszVolume) return ERROR_INVALID_PARAMETER;

    kavlib::CConnectSecurity security;
    if (DWORD error = security.Build(owner.account)) return error;
    const HRESULT hr = ConnectPort(owner, security.Attributes(), &s.port);
    if (FAILED(hr)) {
        kavlib::DisplayError("FilterConnectCommunicationPort", static_cast<DWORD>(hr));
        AbandonConnect();
        return HRESULT_CODE(hr);
    }
    s.heap = GetProcessHeap();
    if (!s.heap) {
        const DWORD error = GetLastError();
        AbandonConnect();
        return error;
    }
    if (DWORD error = BuildDriveTable()) {
        AbandonConnect();
        return error;
    }

    NTSTATUS status = STATUS_SUCCESS;
    DWORD answered = 0, returned = 0;
    const DWORD result = SendAttach(pszVolume, &status, &answered, &returned);
    if (pdwVersion) *pdwVersion = s.version;
    // The caller de-initialises after a failed or empty attach; the port stays until then.
    if (result != ERROR_SUCCESS || returned == 0) return result;
    if (answered < s.version) s.version = answered;
    if (pdwVersion) *pdwVersion = s.version;
    if (status == STATUS_SUCCESS) return ERROR_SUCCESS;
    if (status == kStatusAltitudeCollision || status == kStatusNameCollision) {
        kavlib::Trace("KAVJIT_InitOnStart: instance %s collision",
                      status == kStatusAltitudeCollision ? "altitude" : "name");
    } else {
        kavlib::DisplayError("KAVJIT_InitOnStart: attach", static_cast<DWORD>(status));
    }
    // A refused attach leaves nothing connected; an informational status is only passed on.
    if (status < 0) AbandonConnect();
    return static_cast<DWORD>(status);
}

// What a too-small answer asks for: a fetch request puts its length over the header's length and
// fails the send; a change log whose first record did not fit copies nothing and says how much is
// pending. 0 when the answer is complete as it is.
DWORD LengthAsked(const BYTE* answer, DWORD cbBuffer, DWORD result, DWORD cbReturned) {
    DWORD length = 0;
    memcpy(&length, answer, sizeof length);
    if (result != ERROR_SUCCESS) return length > cbBuffer ? length : 0;
    if (cbReturned < sizeof(kavjit::ChangeLogAnswer)) return 0;
    kavjit::ChangeLogAnswer log;
    memcpy(&log, answer, sizeof log);
    const bool isLog = log.header.code == kavjit::kCodeFileChangeLog || log.header.code == kavjit::kCodeRegChangeLog;
    if (!isLog || static_cast<NTSTATUS>(log.header.status) != STATUS_BUFFER_TOO_SMALL || log.copiedBytes != 0)
        return 0;
    // The driver keeps a few bytes of the buffer past the answer's fields unused; a message's
    // allocation margin covers them.
    if (log.pendingBytes > kMaxAnswerBytes - kavjit::kRequestAllocationExtra) return kMaxAnswerBytes;
    return log.pendingBytes + kavjit::kRequestAllocationExtra;
}

}  // namespace

namespace kavlib {

LibraryState& State() { return g_state; }

void* Allocate(SIZE_T bytes) {
    if (!g_state.heap) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* memory = HeapAlloc(g_state.heap, HEAP_ZERO_MEMORY, bytes);
    if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

void Free(void* pMemory) {
    if (pMemory && g_state.heap) HeapFree(g_state.heap, 0, pMemory);
}

void Wipe(void* pMemory, SIZE_T bytes) {
    volatile BYTE* p = static_cast<volatile BYTE*>(pMemory);
    while (bytes--) *p++ = 0;
}

// The trace facility's client is not part of this module; trace sites stay so that connecting
// one needs no change to them.
void Trace(const char*, ...) {}

void DisplayError(const char* pszWhat, DWORD dwCode) {
    WCHAR text[kErrorTextChars] = {};
    DWORD chars = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwCode,
                                 LANG_USER_DEFAULT, text, kErrorTextChars, nullptr);
    if (chars == 0) {
        // Filter manager codes have their texts in its library's message table.
        WCHAR path[MAX_PATH] = {};
        const UINT n = GetSystemDirectoryW(path, MAX_PATH);
        if (n > 0 && n + 12 < MAX_PATH) {
            lstrcatW(path, u"\\fltlib.dll");
            if (HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
                chars = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, dwCode,
                                       LANG_USER_DEFAULT, text, kErrorTextChars, nullptr);
                FreeLibrary(module);
            }
        }
    }
    char narrow[kErrorTextChars * 3] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), narrow, sizeof narrow - 1, nullptr, nullptr);
    Trace("%s: 0x%08X %s", pszWhat, static_cast<unsigned>(dwCode), narrow);
}

}  // namespace kavlib

void KAVJIT_InitMessageHeader(MessageHeader* pHeader, DWORD cbLength, DWORD dwCode, ULONG sessionId) {
    pHeader->length = cbLength;
    pHeader->signature = kavjit::kMessageSignature;
    pHeader->version = g_state.version;
    pHeader->code = dwCode;
    pHeader->sessionId = sessionId;
}

DWORD KAVJITLIB_ValidateMessageCommon(const MessageHeader* pReply) {
    if (pReply && pReply->signature == kavjit::kMessageSignature && pReply->version == g_state.version)
        return ERROR_SUCCESS;
    kavlib::Trace("KAVJITLIB_ValidateMessageCommon: not an answer of this protocol version");
    return ERROR_INVALID_PARAMETER;
}

DWORD SendMessageToDriverEx(void* pMessage, DWORD cbMessage, DWORD* pcbReturned) {
    if (pcbReturned) *pcbReturned = 0;
    if (!pMessage || cbMessage == 0) return ERROR_INVALID_PARAMETER;
    DWORD returned = 0;
    const HRESULT hr = FilterSendMessage(g_state.port, pMessage, cbMessage, pMessage, cbMessage, &returned);
    if (pcbReturned) *pcbReturned = returned;
    if (SUCCEEDED(hr)) return ERROR_SUCCESS;
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) kavlib::DisplayError("Error sending message to driver", HRESULT_CODE(hr));
    return static_cast<DWORD>(hr);
}

DWORD KAVJITLIB_QueryDriver(DWORD dwCode, ULONG sessionId, DWORD cbInitial, MessageHeader** ppAnswer,
                            DWORD* pcbAnswer) {
    if (!ppAnswer || !pcbAnswer || cbInitial < sizeof(MessageHeader) || cbInitial > kMaxAnswerBytes)
        return ERROR_INVALID_PARAMETER;
    *ppAnswer = nullptr;
    *pcbAnswer = 0;
    DWORD size = cbInitial;
    for (int attempt = 1;; ++attempt) {
        auto* message = static_cast<BYTE*>(kavlib::Allocate(size));
        if (!message) return GetLastError();
        KAVJIT_InitMessageHeader(reinterpret_cast<MessageHeader*>(message), size, dwCode, sessionId);
        DWORD returned = 0;
        const DWORD result = SendMessageToDriverEx(message, size, &returned);
        const DWORD asked = LengthAsked(message, size, result, returned);
        if (asked > size && attempt < kMaxQueryTries) {
            kavlib::Free(message);
            if (asked > kMaxAnswerBytes) return ERROR_INVALID_DATA;
            size = asked;
            continue;
        }
        if (result != ERROR_SUCCESS) {
            kavlib::Free(message);
            return result;
        }
        *ppAnswer = reinterpret_cast<MessageHeader*>(message);
        *pcbAnswer = returned;
        return ERROR_SUCCESS;
    }
}

BYTE KAVJITLIB_OwnerCode() { return g_state.owner; }

extern "C" {

DWORD KAVJIT_InitOnStart(LPCWSTR pszVolume, DWORD dwVersionWanted, DWORD* pdwVersion) {
    return InitOnStartEx(kProfileOwner, pszVolume, dwVersionWanted, pdwVersion);
}

DWORD KAVJIT_InitOnDropvaleStart(LPCWSTR pszVolume, DWORD dwVersionWanted, DWORD* pdwVersion) {
    return InitOnStartEx(kSharingOwner, pszVolume, dwVersionWanted, pdwVersion);
}

DWORD KAVJIT_DeInitOnStop() {
    kavlib::LibraryState& s = g_state;
    s.owner = 0;
    DWORD result = ERROR_INVALID_PARAMETER;
    if (s.port != INVALID_HANDLE_VALUE) {
        BYTE detach[kShortMessageBytes] = {};
        KAVJIT_InitMessageHeader(reinterpret_cast<MessageHeader*>(detach), sizeof detach, kavjit::kCodeDetach, 0);
        result = SendMessageToDriverEx(detach, sizeof detach);
        if (!CloseHandle(s.port)) {
            result = GetLastError();
            kavlib::DisplayError("Error closing driver port handle", result);
        }
        s.port = INVALID_HANDLE_VALUE;
    }
    FreeDriveTable();
    s.heap = nullptr;
    if (s.provider) CryptReleaseContext(s.provider, 0);
    s.provider = 0;
    s.version = kavjit::kProtocolVersion;
    return result;
}

DWORD KAVJIT_DevicePathToDrivePath(LPCWSTR pszDevicePath, DWORD cbDevicePath, LPWSTR pszOut, DWORD cchOut) {
    if (!pszOut || !pszDevicePath) return ERROR_INVALID_PARAMETER;
    const DWORD pathChars = cbDevicePath / sizeof(WCHAR);
    const kavlib::LibraryState& s = g_state;
    for (int i = 0; i < s.driveCount; ++i) {
        const kavlib::DriveEntry& entry = s.drives[i];
        if (pathChars < entry.devicePathChars ||
            _wcsnicmp(pszDevicePath, entry.devicePath, entry.devicePathChars) != 0)
            continue;
        // "X:" and the rest from the entry's backslash on.
        const DWORD rest = pathChars - entry.devicePathChars + 1;
        const DWORD chars = 2 + rest;
        if (cchOut < chars + 1) return ERROR_INVALID_PARAMETER;
        pszOut[0] = entry.drive[0];
        pszOut[1] = entry.drive[1];
        memcpy(pszOut + 2, pszDevicePath + entry.devicePathChars - 1, rest * sizeof(WCHAR));
        pszOut[chars] = 0;
        return ERROR_SUCCESS;
    }
    return ERROR_NOT_FOUND;
}

DWORD GetErrorText(DWORD dwCode, LPWSTR* ppszText) {
    if (!ppszText) return 0;
    *ppszText = nullptr;
    constexpr DWORD kMinimumChars = 100;
    return FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                          nullptr, dwCode, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(ppszText), kMinimumChars,
                          nullptr);
}

HANDLE KAVJIT_CreateSemaphore(HANDLE* phSemaphore, HANDLE* phEvent) {
    if (!phSemaphore || !phEvent) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *phSemaphore = nullptr;
    *phEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!*phEvent) return nullptr;
    // Inheritable, so that a helper process started by the caller can wait on it too.
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, TRUE};
    *phSemaphore = CreateSemaphoreW(&attributes, 0, 0x7FFFFFFF, nullptr);
    if (!*phSemaphore) {
        const DWORD error = GetLastError();
        CloseHandle(*phEvent);
        *phEvent = nullptr;
        SetLastError(error);
    }
    return *phSemaphore;
}

DWORD KAVJIT_WaitForSemaphore(HANDLE hEvent, HANDLE hSemaphore) {
    const HANDLE handles[2] = {hEvent, hSemaphore};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

BOOL KAVJIT_Terminate(HANDLE hEvent) { return SetEvent(hEvent); }

BOOL KAVJIT_CloseHandle(HANDLE hHandle) {
    if (!hHandle || hHandle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(hHandle);
}

// Process attach: the library registers with the trace facility once its client is linked in.
BOOL DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"
