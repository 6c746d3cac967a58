// The library's private declarations: the process-wide connection state, the folder context,
// and the message helpers every operation sends and receives through. Included only by the
// library's own sources and tests.
#pragma once

#include <cstring>
#include <string_view>

#include "kavdriver.h"
#include "kavplatform.h"
#include "inc/KavJitProtocol.h"

// Contexts of both kinds begin with their kind, so that an export handed the wrong kind can
// tell and refuse it.
enum KavJitContextKind : DWORD {
    KAVJIT_KIND_FOLDER = 0,
    KAVJIT_KIND_REQUEST = 1,
};

struct KavJitContext {
    DWORD kind;         // KAVJIT_KIND_FOLDER
    ULONG sessionId;    // the driver's session of the folder; 0 until a folder session starts
    HCRYPTKEY hmacKey;  // RC4-128 derived from the MD5 of the name's key material
    // An HMAC under that key with nothing hashed yet: each signature hashes into a copy of it,
    // as keying costs more than hashing a path and a logon signs one path per stub.
    HCRYPTHASH hmacStart;
};

// The kind of either context (its first field); the caller has checked the pointer.
inline DWORD KavJitContextKindOf(const void* pContext) {
    return *static_cast<const DWORD*>(pContext);
}

namespace kavlib {

constexpr int kDriveCount = 26;
constexpr DWORD kDeviceChars = 1040;  // QueryDosDeviceW's buffer for one drive or folder
constexpr DWORD kHmacBytes = 64;      // HMAC-SHA512

struct DriveEntry {
    WCHAR drive[8];         // "X:"
    LPWSTR devicePath;      // "\Device\HarddiskVolumeN\", from the library's heap
    DWORD devicePathChars;  // including the trailing backslash
};

// One per process. Connect and disconnect write it with nothing else running; between them
// it is only read (see the contract of KAVJIT_InitOnStart).
struct LibraryState {
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE heap = nullptr;
    DWORD version = kavjit::kProtocolVersion;
    BYTE owner = 0;  // 0 not initialised, kavjit::kOwnerProfile or kavjit::kOwnerSharing
    HCRYPTPROV provider = 0;
    DriveEntry drives[kDriveCount] = {};
    int driveCount = 0;
};

LibraryState& State();

// Zeroed memory from the library's heap; null with the last error set when there is none.
void* Allocate(SIZE_T bytes);
void Free(void* pMemory);
// Zeroes memory that held key material; the stores are not optimised away.
void Wipe(void* pMemory, SIZE_T bytes);

// Diagnostics: the library's trace (module "KAV_Driver"); it writes no text log.
void Trace(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Traces pszWhat with the system text of dwCode.
void DisplayError(const char* pszWhat, DWORD dwCode);

}  // namespace kavlib

// Fills the header's length, validation constant, negotiated version, code and session id.
void KAVJIT_InitMessageHeader(kavjit::MessageHeader* pHeader, DWORD cbLength, DWORD dwCode, ULONG sessionId);
// 0 when pReply exists and carries the validation constant and the negotiated version; else 87.
DWORD KAVJITLIB_ValidateMessageCommon(const kavjit::MessageHeader* pReply);
// Sends pMessage with the same buffer as input and output: 0, 87 without a message, or the
// failing HRESULT as it came. *pcbReturned (optional) is what the driver wrote back.
DWORD SendMessageToDriverEx(void* pMessage, DWORD cbMessage, DWORD* pcbReturned = nullptr);
// Sends the header-only query dwCode for the session and takes the driver's answer whole. The
// answer starts in a buffer of cbInitial bytes; one that needs more (a fetch request told by its
// length, a change log told by its pending bytes) is asked again in a buffer of that size, up to
// a fixed limit. On 0, *ppAnswer (free with kavlib::Free) holds *pcbAnswer bytes as answered.
DWORD KAVJITLIB_QueryDriver(DWORD dwCode, ULONG sessionId, DWORD cbInitial, kavjit::MessageHeader** ppAnswer,
                            DWORD* pcbAnswer);
// The context key of 512 bytes of key material: RC4-128 from their MD5, as every stub's HMAC
// has been keyed, so that stubs made on one machine verify on another. A Win32 code.
DWORD KAVJITLIB_DeriveKey(const BYTE* pMaterial, HCRYPTKEY* phKey);
// Keys the context's hmacStart with its hmacKey. A Win32 code; hmacStart is 0 on failure.
DWORD KAVJITLIB_PrepareHmac(KavJitContext* pContext);
// The HMAC-SHA512 of pszText's UTF-16 bytes (no terminator) under the context's key; *pcbHmac
// is the output's capacity in and the HMAC's length (64) out. A Win32 code.
DWORD KAVJIT_GetHmac(KavJitContext* pContext, BYTE* pHmac, DWORD* pcbHmac, LPCWSTR pszText);
// The same HMAC of the text (its length known, no terminator needed) into kHmacBytes at pHmac.
DWORD KAVJITLIB_Hmac(KavJitContext* pContext, std::u16string_view text, BYTE* pHmac);
// The owner code written into stubs' reparse data; 0 when not initialised.
BYTE KAVJITLIB_OwnerCode();
