// The file-system wrappers: every file call of the service goes through them. Each adds the
// long-path prefix, calls one Win32 function, returns its error code, logs by the caller's
// switches, and records the service's own copies, moves and deletions as change records when
// the thread's user context asks for it. Calls that bypass them on purpose add the prefix
// themselves: the log writer (its file is never a change and cannot log its own failures), the
// folder walks and time checks of DirectoryOps and FileTimes (lookups, no changes), the change
// record's identity read (it runs inside recording) and the state file's runtime stream.
#pragma once

#include "kavplatform.h"
#include "Common/CallSwitches.h"
#include "Common/FileReplacement.h"

class IAclCollector;

// "\\?\" before a drive path, "\\?\UNC\" for a UNC path; idempotent; changes the string in place.
void AddLongPathPrefix(CString& sPath);
// sPath, which begins with a folder's prefix of nPrefix characters, becomes that prefix followed
// by pszName. Only the name is written, over sPath's own buffer while no copy of it is held: a
// walk that keeps one path per folder builds its entries' paths without an allocation each.
// pszName must not point into sPath.
void SetChildName(CString& sPath, int nPrefix, LPCWSTR pszName);

DWORD CreateFileAPIWrapper(CString sPath, HANDLE* phFile, DWORD nDesiredAccess, DWORD nShareMode,
                           LPSECURITY_ATTRIBUTES pSecurity, DWORD nDisposition, DWORD nFlagsAndAttributes,
                           HANDLE hTemplate, BOOL bMissingIsNoError, BOOL bLogFailure, BOOL bLogMissing);
DWORD FindFirstFileAPIWrapper(CString sPattern, WIN32_FIND_DATAW* pData, HANDLE* phFind,
                              BOOL bMissingIsNoError, BOOL bLogFailure);
DWORD GetFileAttributesAPIWrapper(CString sPath, DWORD* pAttributes, BOOL bLogFailure);
DWORD SetFileAttributesAPIWrapper(CString sPath, DWORD nAttributes, BOOL bLogFailure, BOOL bLogSuccess);
DWORD CreateDirectoryAPIWrapper(CString sPath, BOOL bLogFailure, BOOL bLogSuccess);
// As above, but an existing entry is ERROR_ALREADY_EXISTS (not logged): for a caller that treats
// a folder it makes apart from one it finds.
DWORD CreateNewDirectoryAPIWrapper(CString sPath, BOOL bLogFailure, BOOL bLogSuccess);
// The caller's string receives the prefix.
DWORD RemoveDirectoryAPIWrapper(CString& sPath);
DWORD DeleteFileAPIWrapper(CString& sPath);
// The destination is replaced whole (Common/FileReplacement.h): a killed copy never leaves a part
// of a file under its name.
DWORD CopyFileAPIWrapper(CString& sSource, CString& sDestination, BOOL bFailIfExists, IAclCollector* pAcl);
// The same copy, collection and record, for a caller whose strings stay as they are: the long
// forms are built in buffers the thread keeps, without an allocation per file.
DWORD CopyFileKeepingPaths(const CString& sSource, const CString& sDestination, BOOL bFailIfExists,
                           IAclCollector* pAcl, const CopyLanding& landing = CopyLanding{});
DWORD MoveFileAPIWrapper(CString sSource, CString sDestination, BOOL bLogFailure, BOOL bLogSuccess);
// Moves a file over its destination in one step (a rename; across volumes a whole copy, then the
// source goes), recorded as MoveFileAPIWrapper records: never a moment without either file.
DWORD MoveFileOverAPIWrapper(CString sSource, CString sDestination, BOOL bLogFailure);
// Does not move over a destination whose last-write time is later than the source's (returns 0).
DWORD MoveFileAPIWrapperEx(CString sSource, CString sDestination, DWORD nFlags, BOOL bLogFailure,
                           BOOL bLogSuccess, IAclCollector* pAcl);
// Times are 64-bit file times; 0 leaves that time unchanged.
DWORD SetFileTimeAPIWrapper(const CString& sPath, ULONGLONG nCreation, ULONGLONG nLastAccess,
                            ULONGLONG nLastWrite, BOOL bLogFailure, BOOL bLogSuccess);
BOOL IsFileExistent(CString sPath, DWORD* pError);
BOOL IsDirectoryExistent(CString sPath, DWORD* pError);
