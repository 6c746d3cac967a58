// Small helpers shared by the change records, the file change list and the file write-back:
// change bits, path tests and the identity read of an object.
#pragma once

#include "kavplatform.h"
#include "SessionState/JitThreadInfo.h"

// Change bits of change records and file change list entries.
constexpr DWORD FS_CHANGE_CREATED = 0x1;
constexpr DWORD FS_CHANGE_MODIFIED = 0x2;
constexpr DWORD FS_CHANGE_RENAMED = 0x4;
constexpr DWORD FS_CHANGE_DELETED = 0x10;
constexpr DWORD FS_CHANGE_ATTRIBUTES = 0x20;

// The entry's path now: its new path after a rename, else the path it was first seen at.
inline const CString& CurrentPath(const CFSChange& change) {
    return change.m_sNewPath.IsEmpty() ? change.m_sOldPath : change.m_sNewPath;
}

// Whether sPath lies beneath sFolder (sFolder, a backslash, more), without regard to case.
inline BOOL IsBeneathFolder(const CString& sPath, const CString& sFolder) {
    const int n = sFolder.GetLength();
    return n > 0 && sPath.GetLength() > n + 1 && sPath[n] == TEXT('\\') && sPath.Left(n).CompareNoCase(sFolder) == 0;
}

// The local profile folder of the state with one trailing backslash: the base of the list's
// relative paths.
CString FSChangeBase(const CJitThreadInfo& jit);

inline ULONGLONG FileReferenceNumber(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The identity of a file or folder, opened for attributes only and without following a reparse
// point, so a stub is never filled and a link names itself. Win32 code.
DWORD ReadObjectIdentity(const CString& sPath, BY_HANDLE_FILE_INFORMATION* pInfo);
