// Texts of Win32, network-management and directory-service error codes for the log lines,
// the version string of a module, and the last-write time of a file.
#pragma once

#include "kavplatform.h"

// The text of a code (0: the thread's last error); empty when the code has none. Never fails.
CString GetErrorMessageText(DWORD nCode);
// The symbolic name of a directory-service HRESULT, empty when it is not in the table.
CString GetAdsErrorName(DWORD nCode);
// One string of a module's version resource (null: the program), empty on failure (logged).
CString GetMyVersionInfo(HMODULE hModule, const CString& sKey);
// 0 with the time; 2 and a zero time for a missing file with bQuietIfMissing; 87 without pTime.
DWORD GetFileLastWriteTime(const CString& sPath, ULONGLONG* pTime, BOOL bQuietIfMissing);
