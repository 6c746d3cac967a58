// Request contexts: taking fetch requests and change logs from the driver, the check of a fetch
// request's HMAC, the accessors, the fill and tag removal through the request, and the reply
// with its status. A stub keeps its tag unless it was filled whole, and every fill result that
// is not 0 reaches the driver as a failure status, so a held open never proceeds on a stub.
#include <cstring>
#include <string>

#include "ReparseFile.h"
#include "RequestContext.h"
#include "StatusMap.h"

namespace {

// What a request query offers at first; a longer request or change log is asked again with
// the length the driver answers.
constexpr DWORD kQueryBytes = 3672;
constexpr DWORD kFillChunk = 0x100000;  // 1 MB

const char* AnswerName(DWORD code) {
    switch (code) {
        case kavjit::kCodeNone:
            return "KAV_NOP";
        case kavjit::kCodeFileChangeLog:
            return "KAV_CHANGE_BUFFER";
        case kavjit::kCodeRegChangeLog:
            return "KAV_REG_CHANGEBUFFER";
        default:
            return "unknown";
    }
}

bool IsFolderContext(const KavJitContext* pContext) {
    return pContext && KavJitContextKindOf(pContext) == KAVJIT_KIND_FOLDER;
}

bool HasOpenStub(const KavJitRequestContext* pRequest) {
    return pRequest->hStub && pRequest->hStub != INVALID_HANDLE_VALUE && !pRequest->stubClosed;
}

void CloseStub(KavJitRequestContext* pRequest) {
    if (HasOpenStub(pRequest)) CloseHandle(pRequest->hStub);
    pRequest->stubClosed = true;
}

bool SameFile(HANDLE hOne, HANDLE hOther) {
    FILE_ID_INFO one{}, other{};
    return GetFileInformationByHandleEx(hOne, FileIdInfo, &one, sizeof one) &&
           GetFileInformationByHandleEx(hOther, FileIdInfo, &other, sizeof other) &&
           one.VolumeSerialNumber == other.VolumeSerialNumber &&
           std::memcmp(&one.FileId, &other.FileId, sizeof one.FileId) == 0;
}

// Takes the stub's tag off and closes its handle, in the order that keeps every opener served:
// the write handle goes first, while the file is still a stub whose opens the driver holds for
// this fetch; the tag goes last, through an open for attributes alone, which takes no part in
// share access. The other order leaves an instant in which the file is ordinary but still open
// for writing, and an opener that shares only reading meets it and fails with 32. The attribute
// open is made before the write handle closes, and must be the same file, so that no other file
// of that name loses a tag; when it cannot be made, the tag goes through the write handle.
DWORD UntagAndClose(KavJitRequestContext* pRequest) {
    HANDLE hTag = CreateFileW(pRequest->drivePath, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hTag != INVALID_HANDLE_VALUE && !SameFile(hTag, pRequest->hStub)) {
        CloseHandle(hTag);
        hTag = INVALID_HANDLE_VALUE;
    }
    if (hTag == INVALID_HANDLE_VALUE) {
        kavlib::Trace("the stub's tag goes through its write handle: no attribute open of it (%u)",
                      unsigned(GetLastError()));
        const DWORD e = KAVJIT_DeleteReparseTag(pRequest->hStub);
        CloseStub(pRequest);
        return e;
    }
    CloseStub(pRequest);
    const DWORD e = KAVJIT_DeleteReparseTag(hTag);
    CloseHandle(hTag);
    return e;
}

// UTF-16 bytes into a terminated buffer of kMaxRequestPathChars + 1; false when they do not fit.
bool CopyPath(const BYTE* pText, DWORD cbText, WCHAR* pOut) {
    const DWORD chars = cbText / sizeof(WCHAR);
    if (chars > kavlib::kMaxRequestPathChars) return false;
    std::memcpy(pOut, pText, chars * sizeof(WCHAR));
    pOut[chars] = 0;
    return true;
}

// The fetch reply (code 6): the request's status and node id, and its drive path, which the
// driver does not read but the layout carries.
DWORD SendReplyToDriver(const KavJitRequestContext* pRequest) {
    const DWORD chars = DWORD(std::char_traits<WCHAR>::length(pRequest->drivePath));
    const DWORD cbMessage = 38 + 2 * chars;
    auto* pReply = static_cast<BYTE*>(kavlib::Allocate(cbMessage));
    if (!pReply) return ERROR_INVALID_PARAMETER;
    auto* pHeader = reinterpret_cast<kavjit::MessageHeader*>(pReply);
    KAVJIT_InitMessageHeader(pHeader, cbMessage, kavjit::kCodeFetchReply, pRequest->pOwner->sessionId);
    pHeader->status = uint32_t(pRequest->status);
    const uint32_t nodeId = pRequest->nodeId, nameBytes = (chars + 1) * sizeof(WCHAR);
    std::memcpy(pReply + offsetof(kavjit::FetchReply, nodeId), &nodeId, sizeof nodeId);
    std::memcpy(pReply + offsetof(kavjit::FetchReply, nameBytes), &nameBytes, sizeof nameBytes);
    std::memcpy(pReply + offsetof(kavjit::FetchReply, name), pRequest->drivePath, nameBytes);
    const HRESULT hr = SendMessageToDriverEx(pReply, cbMessage);
    kavlib::Free(pReply);
    return DWORD(hr);
}

// The fields of an accepted fetch: its paths, and its HMAC checked with the owner's key. A
// Win32 code on failure.
DWORD CheckFetch(KavJitRequestContext* pRequest, DWORD parsed, const kavlib::FetchRequestView& view) {
    if (parsed) {
        kavlib::Trace("KAVJIT_CacheFileExtract: malformed fetch request for node %u", view.nodeId);
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string device(reinterpret_cast<const char16_t*>(view.devicePath),
                          view.devicePathBytes / sizeof(WCHAR));
    if (DWORD e = KAVJIT_DevicePathToDrivePath(device.c_str(), view.devicePathBytes, pRequest->drivePath,
                                               kavlib::kMaxRequestPathChars + 1))
        return e;
    // A source too long for the context could never verify; it is refused as such.
    if (!CopyPath(view.stub.path, view.stub.pathBytes, pRequest->sourcePath)) return ERROR_INVALID_PARAMETER;
    BYTE hmac[kavlib::kHmacBytes];
    DWORD cbHmac = sizeof hmac;
    if (DWORD e = KAVJIT_GetHmac(pRequest->pOwner, hmac, &cbHmac, pRequest->sourcePath)) return e;
    if (view.stub.hmacBytes != cbHmac || std::memcmp(view.stub.hmac, hmac, cbHmac) != 0) {
        kavlib::Trace("KAVJIT_CacheFileExtract: the stub's HMAC does not verify (node %u)", view.nodeId);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// A fetch request: accepted, or answered at once with the failure and given to nobody.
KavJitRequestContext* CacheFileExtract(KavJitContext* pOwner, DWORD code, const BYTE* pAnswer,
                                       DWORD cbAnswer) {
    kavlib::FetchRequestView view;
    const DWORD parsed =
        kavlib::ParseFetchRequest(pAnswer, cbAnswer, code == kavjit::kCodeGetRequestWithHandle, &view);
    const HANDLE hStub = view.stubHandle == ~uint64_t(0)
                             ? nullptr
                             : reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(view.stubHandle));
    if (parsed == ERROR_INVALID_DATA) {
        kavlib::Trace("KAVJIT_CacheFileExtract: fetch request of %u bytes cannot be read", cbAnswer);
        return nullptr;
    }
    auto* pRequest = static_cast<KavJitRequestContext*>(kavlib::Allocate(sizeof(KavJitRequestContext)));
    if (!pRequest) {
        // No reply can be built: the driver's wait for it runs out.
        if (hStub) CloseHandle(hStub);
        return nullptr;
    }
    pRequest->pOwner = pOwner;
    pRequest->code = code;
    pRequest->nodeId = view.nodeId;
    pRequest->hStub = hStub;
    const DWORD e = CheckFetch(pRequest, parsed, view);
    if (e == ERROR_SUCCESS) {
        pRequest->kind = KAVJIT_KIND_REQUEST;
        return pRequest;
    }
    pRequest->status = kavlib::MapErrorToStatusCode(e);
    if (HRESULT hr = HRESULT(SendReplyToDriver(pRequest)))
        kavlib::Trace("KAVJIT_CacheFileExtract: refusing node %u failed: 0x%08x", view.nodeId, unsigned(hr));
    CloseStub(pRequest);
    kavlib::Free(pRequest);
    return nullptr;
}

KavJitRequestContext* GetRequestContextEx(KavJitContext* pContext, DWORD code) {
    if (!IsFolderContext(pContext)) {
        kavlib::Trace("KAVJIT_GetRequestContext: not a folder context");
        return nullptr;
    }
    kavjit::MessageHeader* pAnswer = nullptr;
    DWORD cbAnswer = 0;
    if (DWORD e = KAVJITLIB_QueryDriver(code, pContext->sessionId, kQueryBytes, &pAnswer, &cbAnswer)) {
        kavlib::Trace("KAVJIT_GetRequestContext: query failed: 0x%08x", unsigned(e));
        return nullptr;
    }
    if (KAVJITLIB_ValidateMessageCommon(pAnswer)) {
        kavlib::Free(pAnswer);
        return nullptr;
    }
    const DWORD answerCode = pAnswer->code;
    switch (answerCode) {
        case kavjit::kCodeNone:
        case kavjit::kCodeFileChangeLog:
        case kavjit::kCodeRegChangeLog:
            kavlib::Trace("KAVJIT_GetRequestContext: %s", AnswerName(answerCode));
            return kavlib::NewAnswerContext(pContext, pAnswer, cbAnswer);
        case kavjit::kCodeGetRequest: {
            KavJitRequestContext* pRequest =
                CacheFileExtract(pContext, code, reinterpret_cast<const BYTE*>(pAnswer), cbAnswer);
            kavlib::Free(pAnswer);
            return pRequest;
        }
        default:
            kavlib::Trace("KAVJIT_GetRequestContext: unknown answer code %u", answerCode);
            kavlib::Free(pAnswer);
            return nullptr;
    }
}

}  // namespace

namespace kavlib {

KavJitRequestContext* NewAnswerContext(KavJitContext* pOwner, kavjit::MessageHeader* pAnswer,
                                       DWORD cbAnswer) {
    auto* pRequest = static_cast<KavJitRequestContext*>(Allocate(sizeof(KavJitRequestContext)));
    if (!pRequest) {
        Free(pAnswer);
        return nullptr;
    }
    pRequest->kind = KAVJIT_KIND_REQUEST;
    pRequest->pOwner = pOwner;
    pRequest->code = pAnswer->code;
    pRequest->pAnswer = pAnswer;
    pRequest->cbAnswer = cbAnswer;
    if (pRequest->code == kavjit::kCodeFileChangeLog || pRequest->code == kavjit::kCodeRegChangeLog) {
        const ChangeKind kind =
            pRequest->code == kavjit::kCodeFileChangeLog ? ChangeKind::File : ChangeKind::Registry;
        pRequest->recordsError =
            LocateChangeRecords(reinterpret_cast<const BYTE*>(pAnswer), cbAnswer, &pRequest->records);
        if (!pRequest->recordsError) pRequest->recordsError = CheckChangeRecords(pRequest->records, kind);
        if (pRequest->recordsError)
            Trace("change log of %u bytes refused: its records are malformed", cbAnswer);
    }
    return pRequest;
}

void FreeRequestContext(KavJitRequestContext* pRequest) {
    if (pRequest->pAnswer) Free(pRequest->pAnswer);
    Free(pRequest);
}

}  // namespace kavlib

extern "C" {

KavJitRequestContext* KAVJIT_GetRequestContext(KavJitContext* pContext) {
    return GetRequestContextEx(pContext, kavjit::kCodeGetRequest);
}

KavJitRequestContext* KAVJIT_GetRequestContextWithHandle(KavJitContext* pContext) {
    return GetRequestContextEx(pContext, kavjit::kCodeGetRequestWithHandle);
}

DWORD KAVJIT_GetRequestCode(KavJitRequestContext* pRequest) {
    if (!kavlib::IsRequestContext(pRequest)) {
        kavlib::Trace("KAVJIT_GetRequestCode: not a request context");
        return 4;
    }
    switch (pRequest->code) {
        case kavjit::kCodeNone:
            return 0;
        case kavjit::kCodeGetRequest:
        case kavjit::kCodeGetRequestWithHandle:
            return 1;
        case kavjit::kCodeFileChangeLog:
            return 2;
        case kavjit::kCodeRegChangeLog:
            return 3;
        default:
            return 4;
    }
}

LPCWSTR KAVJIT_GetRequestFileName(KavJitRequestContext* pRequest) {
    if (!kavlib::IsRequestContext(pRequest)) {
        kavlib::Trace("KAVJIT_GetRequestFileName: not a request context");
        return nullptr;
    }
    return pRequest->drivePath;
}

LPCWSTR KAVJIT_GetRequestOrigName(KavJitRequestContext* pRequest) {
    if (!kavlib::IsRequestContext(pRequest)) {
        kavlib::Trace("KAVJIT_GetRequestOrigName: not a request context");
        return nullptr;
    }
    return pRequest->sourcePath;
}

HANDLE KAVJIT_GetRequestFileHandle(KavJitRequestContext* pRequest) {
    if (!kavlib::IsRequestContext(pRequest)) {
        kavlib::Trace("KAVJIT_GetRequestFileHandle: not a request context");
        return nullptr;
    }
    return HasOpenStub(pRequest) ? pRequest->hStub : nullptr;
}

BOOL KAVJIT_IsRequestFolder(KavJitRequestContext* pRequest) {
    if (!kavlib::IsRequestContext(pRequest) || !HasOpenStub(pRequest)) return FALSE;
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(pRequest->hStub, FileStandardInfo, &standard, sizeof standard))
        return FALSE;
    return standard.Directory ? TRUE : FALSE;
}

// The stub's tag goes only after the whole source is in it with its end of file set; a failed
// fill leaves a stub, so the next open fetches again instead of reading what was not filled.
DWORD KAVJIT_CopyFileByContext(KavJitRequestContext* pRequest, LPCWSTR pszSource) {
    if (!kavlib::IsRequestContext(pRequest) || !pRequest->hStub || pRequest->hStub == INVALID_HANDLE_VALUE) {
        kavlib::Trace("KAVJIT_CopyFileByContext: no request context with a stub handle");
        return ERROR_INVALID_PARAMETER;
    }
    if (pRequest->stubClosed) return ERROR_INVALID_HANDLE;
    DWORD e = kavlib::CopyIntoStub(pRequest->hStub, pszSource, kFillChunk);
    if (e == ERROR_SUCCESS) {
        kavlib::ClearSparse(pRequest->hStub);
        e = UntagAndClose(pRequest);
    }
    if (e) kavlib::DisplayError("KAVJIT_CopyFileByContext: the fill failed; the file stays a stub: ", e);
    CloseStub(pRequest);
    return e;
}

DWORD KAVJIT_DeleteReparseTagByContext(KavJitRequestContext* pRequest) {
    if (!kavlib::IsRequestContext(pRequest) || !pRequest->hStub || pRequest->hStub == INVALID_HANDLE_VALUE) {
        kavlib::Trace("KAVJIT_DeleteReparseTagByContext: no request context with a stub handle");
        return ERROR_INVALID_PARAMETER;
    }
    if (pRequest->stubClosed) return ERROR_INVALID_HANDLE;
    return UntagAndClose(pRequest);
}

DWORD KAVJIT_ReleaseRequestContext(KavJitRequestContext* pRequest, DWORD dwResult) {
    if (!kavlib::IsRequestContext(pRequest)) {
        kavlib::Trace("KAVJIT_ReleaseRequestContext: not a request context");
        return ERROR_INVALID_PARAMETER;
    }
    pRequest->status = kavlib::MapErrorToStatusCode(dwResult);
    if (dwResult) kavlib::DisplayError("KAVJIT_ReleaseRequestContext: request failed: ", dwResult);
    // A fetch answered without a fill still holds the stub open for writing, which would refuse
    // the reissued open and every later one: it goes before the reply.
    CloseStub(pRequest);
    DWORD result = ERROR_SUCCESS;
    if (pRequest->code == kavjit::kCodeGetRequest || pRequest->code == kavjit::kCodeGetRequestWithHandle)
        result = SendReplyToDriver(pRequest);
    kavlib::FreeRequestContext(pRequest);
    return result;
}

}  // extern "C"
