// The request context: one fetch request taken from the driver, or one answer of the driver
// kept whole (nothing pending, or a change log with its records). Shared by the request and
// change-log sources; the service sees it only as an opaque pointer.
#pragma once

#include "ChangeRecords.h"
#include "KavLib.h"
#include "ReparseData.h"

struct KavJitRequestContext {
    DWORD kind;                      // KAVJIT_KIND_REQUEST
    KavJitContext* pOwner;           // the folder context it was taken for
    DWORD code;                      // fetches: the query's code (5, 10); answers: theirs (0, 9, 11)
    NTSTATUS status;                 // what the fetch reply carries
    ULONG nodeId;                    // fetches: the driver's id of the pending file
    kavjit::MessageHeader* pAnswer;  // answers: the driver's message, owned
    DWORD cbAnswer;                  // the bytes the driver returned into it
    kavlib::ChangeArea records;      // change logs: the record area, checked once
    DWORD recordsError;              // ERROR_INVALID_DATA when the area failed its check
    DWORD lastRecord;                // the offset of the record handed out last
    HANDLE hStub;                    // code 10: the stub as the driver opened it for us; null when none
    bool stubClosed;                 // the fill or the tag removal closed hStub
    WCHAR drivePath[kavlib::kMaxRequestPathChars + 1];
    WCHAR sourcePath[kavlib::kMaxRequestPathChars + 1];
};

namespace kavlib {

inline bool IsRequestContext(const KavJitRequestContext* pRequest) {
    return pRequest && KavJitContextKindOf(pRequest) == KAVJIT_KIND_REQUEST;
}

// Wraps a whole answer (code 0, 9 or 11) of cbAnswer returned bytes; a change log's records
// are checked here. Takes pAnswer over, also on failure (null, last error set).
KavJitRequestContext* NewAnswerContext(KavJitContext* pOwner, kavjit::MessageHeader* pAnswer, DWORD cbAnswer);

// Frees the context and the answer it owns. The stub handle is the caller's to end.
void FreeRequestContext(KavJitRequestContext* pRequest);

}  // namespace kavlib
