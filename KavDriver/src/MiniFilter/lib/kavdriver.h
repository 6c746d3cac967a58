// The driver client library's exports that the service binds by ordinal. The library builds
// stub files and fills them for a held open; its contexts are opaque here, allocated and freed
// only by the library. Every call returns 0, a positive Win32 code or a negative NTSTATUS or
// HRESULT from the failing step; callers treat any non-zero value as failure.
#pragma once

#include "kavplatform.h"

struct KavJitContext;         // one user's folder context: key material and driver session
struct KavJitRequestContext;  // one fetch request or one change-log answer

// Ordinal 7: a stub at sStubPath taking size, times and attributes from pData, with reparse data
// that names its source and is trusted through the folder context's key.
DWORD KAVJIT_CreateReparseTaggedFile(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                     KavJitContext* pContext);
// Ordinal 30: fills the file the request holds open from pszSource.
DWORD KAVJIT_CopyFileByContext(KavJitRequestContext* pRequest, LPCWSTR pszSource);

enum : WORD {
    KAVJIT_ORDINAL_CREATE_REPARSE_TAGGED_FILE = 7,
    KAVJIT_ORDINAL_COPY_FILE_BY_CONTEXT = 30,
};

using PFN_KAVJIT_CreateReparseTaggedFile = decltype(&KAVJIT_CreateReparseTaggedFile);
using PFN_KAVJIT_CopyFileByContext = decltype(&KAVJIT_CopyFileByContext);
