// Folder contexts: their HMAC keys, derived from key material that only the driver keeps (one
// set per key name, made here once), the folder sessions that tie a context to the driver, and
// the switch of the driver's registry monitor for a session.
#include <vector>

#include "KavLib.h"

using kavjit::MessageHeader;

namespace {

constexpr DWORD kKeyFixedBytes = 544;        // header, material, name count; the name follows
constexpr DWORD kSessionFixedBytes = 56;     // header and fields of a session create; the path follows
constexpr DWORD kShortMessageBytes = 56;     // a session delete
constexpr DWORD kRegMonitorFixedBytes = 56;  // header and fields; the root follows
constexpr DWORD kHmacKeyBits = 128;

// A refusal fails the send, but the answer the driver wrote over the message still says why.
DWORD FailureOf(DWORD sendResult, const MessageHeader* answer) {
    if (answer->signature == kavjit::kMessageSignature && static_cast<NTSTATUS>(answer->status) < 0)
        return answer->status;
    return sendResult;
}

bool IsFolderContext(const KavJitContext* pContext) {
    return pContext && KavJitContextKindOf(pContext) == KAVJIT_KIND_FOLDER;
}

DWORD TextBytes(LPCWSTR pszText) {
    return static_cast<DWORD>((wcslen(pszText) + 1) * sizeof(WCHAR));
}

// A key message of `code` for the name, with the material (store) or zeroes (get).
BYTE* BuildKeyMessage(DWORD code, LPCWSTR pszName, const BYTE* pMaterial, DWORD* pcbMessage) {
    const DWORD nameBytes = TextBytes(pszName);
    const DWORD bytes = kKeyFixedBytes + nameBytes;
    auto* message = static_cast<BYTE*>(kavlib::Allocate(bytes));
    if (!message) return nullptr;
    KAVJIT_InitMessageHeader(reinterpret_cast<MessageHeader*>(message), bytes, code, 0);
    if (pMaterial) memcpy(message + offsetof(kavjit::KeyMessage, key), pMaterial, kavjit::kKeyMaterialBytes);
    memcpy(message + offsetof(kavjit::KeyMessage, nameBytes), &nameBytes, sizeof nameBytes);
    memcpy(message + offsetof(kavjit::KeyMessage, name), pszName, nameBytes);
    *pcbMessage = bytes;
    return message;
}

void FreeKeyMessage(BYTE* message, DWORD bytes) {
    kavlib::Wipe(message, bytes);
    kavlib::Free(message);
}

// The material kept under the name: 0 with it copied out, STATUS_NOT_FOUND (as a code) when the
// driver has none, else the failure.
DWORD KAVJIT_RetrieveKeyData(LPCWSTR pszName, BYTE* pMaterial) {
    if (!pszName) return ERROR_INVALID_PARAMETER;
    DWORD bytes = 0;
    BYTE* message = BuildKeyMessage(kavjit::kCodeGetKey, pszName, nullptr, &bytes);
    if (!message) return GetLastError();
    DWORD result = SendMessageToDriverEx(message, bytes);
    const auto* answer = reinterpret_cast<const MessageHeader*>(message);
    // Only a checked answer can say that the driver has no material.
    if (result == ERROR_SUCCESS) result = KAVJITLIB_ValidateMessageCommon(answer);
    if (result == ERROR_SUCCESS) {
        if (static_cast<NTSTATUS>(answer->status) < 0) {
            result = answer->status;
        } else {
            memcpy(pMaterial, message + offsetof(kavjit::KeyMessage, key), kavjit::kKeyMaterialBytes);
        }
    }
    FreeKeyMessage(message, bytes);
    return result;
}

DWORD KAVJIT_StoreKeyData(LPCWSTR pszName, const BYTE* pMaterial) {
    if (!pszName) return ERROR_INVALID_PARAMETER;
    DWORD bytes = 0;
    BYTE* message = BuildKeyMessage(kavjit::kCodeStoreKey, pszName, pMaterial, &bytes);
    if (!message) return GetLastError();
    DWORD result = SendMessageToDriverEx(message, bytes);
    if (result == ERROR_SUCCESS) result = reinterpret_cast<const MessageHeader*>(message)->status;
    FreeKeyMessage(message, bytes);
    return result;
}

// The name's material as the driver holds it. New material is made only when the driver says it
// has none; it is then read back, so that two clients storing at once both use the one the
// driver kept (the driver keeps the first store of a name).
DWORD GetKeyMaterial(LPCWSTR pszName, BYTE* pMaterial) {
    DWORD result = KAVJIT_RetrieveKeyData(pszName, pMaterial);
    if (result != static_cast<DWORD>(STATUS_NOT_FOUND)) {
        if (result != ERROR_SUCCESS)
            kavlib::Trace("KAVJIT_CreateContext: key material not read: 0x%08X", result);
        return result;
    }
    kavlib::Trace("KAVJIT_CreateContext: no key material stored yet");
    if (!CryptGenRandom(kavlib::State().provider, kavjit::kKeyMaterialBytes, pMaterial))
        return GetLastError();
    result = KAVJIT_StoreKeyData(pszName, pMaterial);
    kavlib::Wipe(pMaterial, kavjit::kKeyMaterialBytes);
    if (result != ERROR_SUCCESS) return result;
    return KAVJIT_RetrieveKeyData(pszName, pMaterial);
}

}  // namespace

DWORD KAVJITLIB_DeriveKey(const BYTE* pMaterial, HCRYPTKEY* phKey) {
    HCRYPTHASH hash = 0;
    HCRYPTPROV provider = kavlib::State().provider;
    DWORD result = ERROR_SUCCESS;
    if (!CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) ||
        !CryptHashData(hash, pMaterial, kavjit::kKeyMaterialBytes, 0) ||
        !CryptDeriveKey(provider, CALG_RC4, hash, kHmacKeyBits << 16, phKey)) {
        result = GetLastError();
        *phKey = 0;
    }
    if (hash) CryptDestroyHash(hash);
    return result;
}

DWORD KAVJITLIB_PrepareHmac(KavJitContext* pContext) {
    HMAC_INFO info = {};
    info.HashAlgid = CALG_SHA_512;
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(kavlib::State().provider, CALG_HMAC, pContext->hmacKey, 0, &hash) ||
        !CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0)) {
        const DWORD result = GetLastError();
        if (hash) CryptDestroyHash(hash);
        pContext->hmacStart = 0;
        return result ? result : ERROR_INVALID_PARAMETER;
    }
    pContext->hmacStart = hash;
    return ERROR_SUCCESS;
}

namespace {

DWORD CreateContext(LPCWSTR pszKeyName, KavJitContext** ppContext) {
    auto* context = static_cast<KavJitContext*>(kavlib::Allocate(sizeof(KavJitContext)));
    if (!context) return GetLastError();
    context->kind = KAVJIT_KIND_FOLDER;
    BYTE material[kavjit::kKeyMaterialBytes];
    DWORD result = GetKeyMaterial(pszKeyName, material);
    if (result == ERROR_SUCCESS) result = KAVJITLIB_DeriveKey(material, &context->hmacKey);
    kavlib::Wipe(material, sizeof material);
    if (result == ERROR_SUCCESS) result = KAVJITLIB_PrepareHmac(context);
    if (result != ERROR_SUCCESS) {
        if (context->hmacKey) CryptDestroyKey(context->hmacKey);
        kavlib::Free(context);
        return result;
    }
    *ppContext = context;
    return ERROR_SUCCESS;
}

// The folder's NT device path ending in a backslash, from its drive's DOS device.
DWORD DeviceFolder(LPCWSTR pszFolder, std::vector<WCHAR>& device) {
    const size_t folderChars = wcslen(pszFolder);
    if (folderChars < 2 || pszFolder[1] != u':') return ERROR_INVALID_PARAMETER;
    const WCHAR drive[3] = {pszFolder[0], u':', 0};
    device.assign(kavlib::kDeviceChars, 0);
    if (!QueryDosDeviceW(drive, device.data(), kavlib::kDeviceChars)) return GetLastError();
    const size_t deviceChars = wcslen(device.data());
    const bool slash = folderChars > 2 && pszFolder[folderChars - 1] == u'\\';
    // The path, its backslash and its terminator must fit the device buffer.
    if (deviceChars + (folderChars - 2) + (slash ? 0 : 1) + 1 > kavlib::kDeviceChars)
        return ERROR_FILENAME_EXCED_RANGE;
    device.resize(deviceChars);
    device.insert(device.end(), pszFolder + 2, pszFolder + folderChars);
    if (device.back() != u'\\') device.push_back(u'\\');
    device.push_back(0);
    return ERROR_SUCCESS;
}

// Code 3 in the layout of the negotiated version; the answer's session id on success.
DWORD KAVJIT_SendSessionCreate(const std::vector<WCHAR>& device, HANDLE hRequest, HANDLE hChange,
                               ULONG* pSessionId) {
    const DWORD pathBytes = static_cast<DWORD>(device.size() * sizeof(WCHAR));
    const DWORD bytes = kSessionFixedBytes + pathBytes;
    auto* message = static_cast<BYTE*>(kavlib::Allocate(bytes));
    if (!message) return GetLastError();
    KAVJIT_InitMessageHeader(reinterpret_cast<MessageHeader*>(message), bytes, kavjit::kCodeSessionCreate, 0);
    const uint64_t request = reinterpret_cast<uintptr_t>(hRequest),
                   change = reinterpret_cast<uintptr_t>(hChange);
    memcpy(message + offsetof(kavjit::SessionCreateMessage, requestSemaphore), &request, sizeof request);
    if (kavlib::State().version >= kavjit::kChangeSemaphoreVersion) {
        memcpy(message + offsetof(kavjit::SessionCreateMessage, changeSemaphore), &change, sizeof change);
        memcpy(message + offsetof(kavjit::SessionCreateMessage, pathBytes), &pathBytes, sizeof pathBytes);
        memcpy(message + offsetof(kavjit::SessionCreateMessage, path), device.data(), pathBytes);
    } else {
        memcpy(message + offsetof(kavjit::SessionCreateMessageV4, pathBytes), &pathBytes, sizeof pathBytes);
        memcpy(message + offsetof(kavjit::SessionCreateMessageV4, path), device.data(), pathBytes);
    }
    DWORD result = SendMessageToDriverEx(message, bytes);
    const auto* answer = reinterpret_cast<const MessageHeader*>(message);
    if (result != ERROR_SUCCESS) {
        result = FailureOf(result, answer);
        kavlib::Trace("KAVJIT_FolderStartEx: driver call failed with: %d", static_cast<int>(result));
    } else if ((result = KAVJITLIB_ValidateMessageCommon(answer)) == ERROR_SUCCESS) {
        if (static_cast<NTSTATUS>(answer->status) < 0) {
            result = answer->status;
        } else {
            *pSessionId = answer->sessionId;
        }
    }
    kavlib::Free(message);
    return result;
}

// A short message (session delete, registry monitor) whose answer carries a status: the send's
// failure, 87 for an answer that fails the check, the answer's failing status, or 0.
DWORD SendShort(BYTE* message, DWORD bytes, const char* pszWhat) {
    DWORD result = SendMessageToDriverEx(message, bytes);
    const auto* answer = reinterpret_cast<const MessageHeader*>(message);
    if (result != ERROR_SUCCESS) {
        result = FailureOf(result, answer);
        kavlib::Trace("%s: driver call failed with: %d", pszWhat, static_cast<int>(result));
        return result;
    }
    if ((result = KAVJITLIB_ValidateMessageCommon(answer)) != ERROR_SUCCESS) return result;
    if (static_cast<NTSTATUS>(answer->status) < 0) {
        kavlib::Trace("%s: driver answered 0x%08X", pszWhat, answer->status);
        return answer->status;
    }
    return ERROR_SUCCESS;
}

DWORD KAVJIT_SendRegFilterEnable(KavJitContext* pContext, LPCWSTR pszRoot, BYTE enable) {
    if (!IsFolderContext(pContext) || !pszRoot) return ERROR_INVALID_PARAMETER;
    // A context without a session has nothing to monitor; the driver is not asked.
    if (pContext->sessionId == 0) return ERROR_INVALID_PARAMETER;
    const DWORD rootBytes = TextBytes(pszRoot);
    const DWORD bytes = kRegMonitorFixedBytes + rootBytes;
    auto* message = static_cast<BYTE*>(kavlib::Allocate(bytes));
    if (!message) return GetLastError();
    KAVJIT_InitMessageHeader(reinterpret_cast<MessageHeader*>(message), bytes, kavjit::kCodeRegMonitor,
                             pContext->sessionId);
    message[offsetof(kavjit::RegMonitorMessage, enable)] = enable;
    memcpy(message + offsetof(kavjit::RegMonitorMessage, rootBytes), &rootBytes, sizeof rootBytes);
    memcpy(message + offsetof(kavjit::RegMonitorMessage, root), pszRoot, rootBytes);
    const DWORD result = SendShort(message, bytes, enable ? "KAVJIT_RegStart" : "KAVJIT_RegStop");
    kavlib::Free(message);
    return result;
}

}  // namespace

namespace {

// The HMAC of the text's bytes in a copy of the context's keyed HMAC. The public call asks the
// HMAC's size first and takes it as the capacity; the library's own callers give a buffer of the
// HMAC's length and ask the value at once, which fails rather than overruns one too small.
DWORD SignText(KavJitContext* pContext, const WCHAR* pText, size_t cchText, BYTE* pHmac, DWORD* pcbHmac,
               bool askSize) {
    HCRYPTHASH hash = 0;
    DWORD sizeBytes = sizeof(DWORD);
    DWORD result = ERROR_SUCCESS;
    if (!CryptDuplicateHash(pContext->hmacStart, nullptr, 0, &hash) ||
        !CryptHashData(hash, reinterpret_cast<const BYTE*>(pText),
                       static_cast<DWORD>(cchText * sizeof(WCHAR)), 0) ||
        (askSize && !CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(pcbHmac), &sizeBytes, 0)) ||
        !CryptGetHashParam(hash, HP_HASHVAL, pHmac, pcbHmac, 0)) {
        result = GetLastError();
        kavlib::DisplayError("KAVJIT_GetHmac", result);
    }
    if (hash) CryptDestroyHash(hash);
    return result;
}

}  // namespace

DWORD KAVJIT_GetHmac(KavJitContext* pContext, BYTE* pHmac, DWORD* pcbHmac, LPCWSTR pszText) {
    if (!IsFolderContext(pContext) || !pHmac || !pcbHmac || !pszText) return ERROR_INVALID_PARAMETER;
    return SignText(pContext, pszText, wcslen(pszText), pHmac, pcbHmac, true);
}

DWORD KAVJITLIB_Hmac(KavJitContext* pContext, std::u16string_view text, BYTE* pHmac) {
    if (!IsFolderContext(pContext) || !pHmac) return ERROR_INVALID_PARAMETER;
    DWORD cbHmac = kavlib::kHmacBytes;
    return SignText(pContext, text.data(), text.size(), pHmac, &cbHmac, false);
}

extern "C" {

DWORD KAVJIT_CreateContext(KavJitContext** ppContext, LPCWSTR pszKeyName) {
    if (!ppContext) return ERROR_INVALID_PARAMETER;
    *ppContext = nullptr;
    if (!kavlib::State().heap || !kavlib::State().provider || !pszKeyName) return ERROR_INVALID_PARAMETER;
    return CreateContext(pszKeyName, ppContext);
}

void KAVJIT_FreeContext(KavJitContext* pContext) {
    if (!IsFolderContext(pContext)) {
        kavlib::Trace("KAVJIT_FreeContext: not a folder context");
        return;
    }
    if (pContext->hmacStart) CryptDestroyHash(pContext->hmacStart);
    if (pContext->hmacKey) CryptDestroyKey(pContext->hmacKey);
    kavlib::Wipe(pContext, sizeof *pContext);
    kavlib::Free(pContext);
}

DWORD KAVJIT_FolderStart(LPCWSTR pszFolder, HANDLE hRequestSemaphore, KavJitContext* pContext) {
    return KAVJIT_FolderStartEx(pszFolder, hRequestSemaphore, nullptr, pContext);
}

DWORD KAVJIT_FolderStartEx(LPCWSTR pszFolder, HANDLE hRequestSemaphore, HANDLE hChangeSemaphore,
                           KavJitContext* pContext) {
    if (!IsFolderContext(pContext) || !pszFolder) {
        kavlib::Trace("KAVJIT_FolderStartEx: invalid argument");
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<WCHAR> device;
    if (DWORD error = DeviceFolder(pszFolder, device)) return error;
    ULONG sessionId = 0;
    if (DWORD error = KAVJIT_SendSessionCreate(device, hRequestSemaphore, hChangeSemaphore, &sessionId))
        return error;
    pContext->sessionId = sessionId;
    return ERROR_SUCCESS;
}

DWORD KAVJIT_FolderStop(KavJitContext* pContext) {
    if (!IsFolderContext(pContext)) {
        kavlib::Trace("KAVJIT_FolderStop: not a folder context");
        return ERROR_INVALID_PARAMETER;
    }
    BYTE message[kShortMessageBytes] = {};
    KAVJIT_InitMessageHeader(reinterpret_cast<MessageHeader*>(message), sizeof message,
                             kavjit::kCodeSessionDelete, pContext->sessionId);
    return SendShort(message, sizeof message, "KAVJIT_FolderStop");
}

DWORD KAVJIT_RegStart(KavJitContext* pContext, LPCWSTR pszRoot) {
    return KAVJIT_SendRegFilterEnable(pContext, pszRoot, 1);
}

DWORD KAVJIT_RegStop(KavJitContext* pContext, LPCWSTR pszRoot) {
    return KAVJIT_SendRegFilterEnable(pContext, pszRoot, 0);
}

}  // extern "C"
