// The seam through which the service calls the driver client library's stub operations. The
// streaming support binds the library's exports here once it has loaded it; while nothing is
// bound each call does nothing and answers ERROR_MOD_NOT_FOUND, so no caller takes a missing
// library for a stub made or a file filled.
#pragma once

#include "kavplatform.h"
#include "MiniFilter/lib/kavdriver.h"

struct KavDriverClientCalls {
    PFN_KAVJIT_CreateReparseTaggedFile pCreateReparseTaggedFile = nullptr;
    PFN_KAVJIT_CopyFileByContext pCopyFileByContext = nullptr;
};

// Binds the calls (null unbinds them all); a null member leaves that call unavailable. The
// caller keeps the table alive until it unbinds; calls may run on any thread meanwhile.
void BindKavDriverClient(const KavDriverClientCalls* pCalls);

DWORD CallCreateReparseTaggedFile(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData, KavJitContext* pContext);
DWORD CallCopyFileByContext(KavJitRequestContext* pRequest, LPCWSTR pszSource);
