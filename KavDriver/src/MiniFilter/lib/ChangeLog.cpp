// Change logs: the direct fetch of a folder's file or registry change log, the walk over the
// records of a change-log context and the reading of each. A buffer is walked only after all its
// records passed their check against the bytes the driver really copied; a malformed one yields
// no record.
#include <cstring>

#include "RequestContext.h"

namespace {

// A probe offers no room for records; the driver answers with the bytes pending.
constexpr DWORD kProbeBytes = 56;
constexpr DWORD kFetchExtraBytes = 56;
constexpr DWORD kOfferedRoomSlack = 12;

#ifndef STATUS_NO_MORE_ENTRIES
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NTSTATUS(0x8000001AL);
#endif

bool IsFolderContext(const KavJitContext* pContext) {
    return pContext && KavJitContextKindOf(pContext) == KAVJIT_KIND_FOLDER;
}

uint32_t Field(const BYTE* pMessage, size_t offset) {
    uint32_t v;
    std::memcpy(&v, pMessage + offset, sizeof v);
    return v;
}

// One change-log message (a probe when pMessage is null). *pcbSize: in, the message's size;
// out, the copied bytes (0), the pending bytes (STATUS_BUFFER_TOO_SMALL) or 0 (an empty log).
// *pcbReturned: what the driver wrote back. The result is the send's failure or the status.
DWORD SendChangeLogRequest(KavJitContext* pContext, BYTE* pMessage, DWORD* pcbSize, DWORD* pcbReturned,
                           bool registry) {
    BYTE* pOwned = nullptr;
    if (!pMessage) {
        pMessage = pOwned = static_cast<BYTE*>(kavlib::Allocate(kProbeBytes));
        if (!pMessage) return ERROR_NOT_ENOUGH_MEMORY;
        *pcbSize = kProbeBytes;
    }
    KAVJIT_InitMessageHeader(reinterpret_cast<kavjit::MessageHeader*>(pMessage), *pcbSize,
                             registry ? kavjit::kCodeRegChangeLog : kavjit::kCodeFileChangeLog,
                             pContext->sessionId);
    *pcbReturned = 0;
    DWORD result = DWORD(SendMessageToDriverEx(pMessage, *pcbSize, pcbReturned));
    if (result == ERROR_SUCCESS) {
        result = Field(pMessage, offsetof(kavjit::MessageHeader, status));
        if (result == ERROR_SUCCESS)
            *pcbSize = Field(pMessage, offsetof(kavjit::ChangeLogAnswer, copiedBytes));
        else if (NTSTATUS(result) == STATUS_BUFFER_TOO_SMALL)
            *pcbSize = Field(pMessage, offsetof(kavjit::ChangeLogAnswer, pendingBytes));
        else if (NTSTATUS(result) == STATUS_NO_MORE_ENTRIES)
            *pcbSize = 0;
    }
    if (pOwned) kavlib::Free(pOwned);
    return result;
}

KavJitRequestContext* RequestChangeLogEx(KavJitContext* pContext, bool registry) {
    if (!IsFolderContext(pContext)) {
        kavlib::Trace("KAVJIT_RequestChangeLog: not a folder context");
        return nullptr;
    }
    DWORD cbProbed = 0, cbReturned = 0;
    DWORD result = SendChangeLogRequest(pContext, nullptr, &cbProbed, &cbReturned, registry);
    if (result != ERROR_SUCCESS && NTSTATUS(result) != STATUS_BUFFER_TOO_SMALL) {
        kavlib::DisplayError("Returned status: ", result);
        return nullptr;
    }
    if (cbProbed > MAXDWORD - kFetchExtraBytes) return nullptr;
    DWORD cbMessage = cbProbed + kFetchExtraBytes;
    auto* pMessage = static_cast<BYTE*>(kavlib::Allocate(cbMessage));
    if (!pMessage) {
        kavlib::DisplayError("Returned status: ", DWORD(STATUS_NO_MEMORY));
        return nullptr;
    }
    const uint32_t offered = cbProbed + kOfferedRoomSlack;
    std::memcpy(pMessage + offsetof(kavjit::ChangeLogAnswer, copiedBytes), &offered, sizeof offered);
    DWORD cbSize = cbMessage;
    result = SendChangeLogRequest(pContext, pMessage, &cbSize, &cbReturned, registry);
    if (NTSTATUS(result) < 0) {
        kavlib::DisplayError("Returned status: ", result);
        kavlib::Free(pMessage);
        return nullptr;
    }
    return kavlib::NewAnswerContext(pContext, reinterpret_cast<kavjit::MessageHeader*>(pMessage), cbReturned);
}

// Steps 1 to 5 of a walk, for the code the walker serves.
const void* GetChangeContextBufferEx(KavJitRequestContext* pLog, const void* pPrevious, DWORD* pcbLength,
                                     DWORD code) {
    if (!kavlib::IsRequestContext(pLog) || pLog->code != code || !pLog->pAnswer) {
        kavlib::Trace("change-log walk: not a change-log context of code %u", code);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD status = pLog->pAnswer->status;
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return nullptr;
    }
    if (pLog->recordsError) {
        SetLastError(pLog->recordsError);
        return nullptr;
    }
    const kavlib::ChangeArea& area = pLog->records;
    if (!pPrevious) {
        if (pcbLength) *pcbLength = area.bytes;
        pLog->lastRecord = 0;
        return area.records;
    }
    const auto* previous = static_cast<const BYTE*>(pPrevious);
    if (previous < area.records || previous >= area.records + area.bytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD next = 0;
    if (kavlib::NextChangeRecord(area, DWORD(previous - area.records), &next, pLog->lastRecord)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (next >= area.bytes) {
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    pLog->lastRecord = next;
    return area.records + next;
}

// Where pRecord lies in pLog's record area, when it is the start of a record the walk can hand
// out; false for anything else (no change-log context, an unusable answer, another pointer).
bool ChangeRecordOffset(const KavJitRequestContext* pLog, const void* pRecord, DWORD* pOffset) {
    if (!kavlib::IsRequestContext(pLog) || !pLog->pAnswer || pLog->pAnswer->status != ERROR_SUCCESS ||
        pLog->recordsError ||
        (pLog->code != kavjit::kCodeFileChangeLog && pLog->code != kavjit::kCodeRegChangeLog))
        return false;
    const kavlib::ChangeArea& area = pLog->records;
    const auto* record = static_cast<const BYTE*>(pRecord);
    if (record < area.records || record >= area.records + area.bytes) return false;
    // The walk's last record is where the check starts, so reading the record just handed out
    // costs no step.
    DWORD next = 0;
    *pOffset = DWORD(record - area.records);
    return kavlib::NextChangeRecord(area, *pOffset, &next, pLog->lastRecord) == ERROR_SUCCESS;
}

}  // namespace

extern "C" {

KavJitRequestContext* KAVJIT_RequestChangeLog(KavJitContext* pContext) {
    return RequestChangeLogEx(pContext, false);
}

KavJitRequestContext* KAVJIT_RequestRegChangeLog(KavJitContext* pContext) {
    return RequestChangeLogEx(pContext, true);
}

const void* KAVJIT_GetChangeContextBuffer(KavJitRequestContext* pLog, const void* pPrevious,
                                          DWORD* pcbLength) {
    return GetChangeContextBufferEx(pLog, pPrevious, pcbLength, kavjit::kCodeFileChangeLog);
}

const void* KAVJIT_GetRegChangeContextBuffer(KavJitRequestContext* pLog, const void* pPrevious,
                                             DWORD* pcbLength) {
    const void* pRecord = GetChangeContextBufferEx(pLog, pPrevious, pcbLength, kavjit::kCodeRegChangeLog);
    if (!pPrevious && pRecord)
        kavlib::Trace("KAVJIT_GetRegChangeContextBuffer: buffer %p, %u bytes", pRecord, pLog->records.bytes);
    return pRecord;
}

DWORD KAVJIT_ReadChangeRecord(KavJitRequestContext* pLog, const void* pRecord, KavJitChangeRecord* pOut) {
    if (!pOut) return ERROR_INVALID_PARAMETER;
    *pOut = KavJitChangeRecord{};
    DWORD offset = 0;
    if (!ChangeRecordOffset(pLog, pRecord, &offset)) {
        kavlib::Trace("KAVJIT_ReadChangeRecord: not a record of a change-log context");
        return ERROR_INVALID_PARAMETER;
    }
    const auto kind =
        pLog->code == kavjit::kCodeFileChangeLog ? kavlib::ChangeKind::File : kavlib::ChangeKind::Registry;
    return kavlib::ReadChangeRecord(pLog->records, offset, kind, pOut) == ERROR_SUCCESS
               ? DWORD{ERROR_SUCCESS}
               : DWORD{ERROR_INVALID_PARAMETER};
}

DWORD KAVJIT_ChangeLogBytesRemaining(KavJitRequestContext* pLog, DWORD* pcbRemaining) {
    if (!kavlib::IsRequestContext(pLog) || pLog->code != kavjit::kCodeFileChangeLog || !pLog->pAnswer ||
        !pcbRemaining || pLog->cbAnswer < sizeof(kavjit::ChangeLogAnswer)) {
        kavlib::Trace("KAVJIT_ChangeLogBytesRemaining: not a file change-log context");
        return ERROR_INVALID_PARAMETER;
    }
    *pcbRemaining =
        Field(reinterpret_cast<const BYTE*>(pLog->pAnswer), offsetof(kavjit::ChangeLogAnswer, pendingBytes));
    return ERROR_SUCCESS;
}

}  // extern "C"
