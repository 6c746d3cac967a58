// The setting readers: one name looked up in the policy key, the second policy key and the
// defaults INI file, first hit wins, else the caller's default; one log line per outcome so the
// configuration log shows where each value came from. Also the general INI readers.
#pragma once

#include "kavplatform.h"

// Default-row modes of the list reader.
enum : int {
    LIST_ORDINARY = 0,
    LIST_DEFAULT_FOLDER_ROWS = 1,
    LIST_DEFAULT_REGISTRY_ROWS = 2,
};

extern const WCHAR g_szPolicyKey[];     // HKLM "Software\Policies\Varnel\KavService"
extern const WCHAR g_szPolicyKeyZRB[];  // HKLM "Software\Policies\Varnel\KavServiceZRB"

DWORD ReadPolicy(LONG* pnValue, const CString& sName, LONG nDefault);
DWORD ReadPolicy(CString* psValue, const CString& sName, const CString& sDefault, BOOL bStripBackslashes);
// Holds the list's lock for the whole read; the array is emptied first.
DWORD ReadPolicySetting_List(CStringArray* pArray, const CString& sName, CCriticalSection* pLock,
                             BOOL bStripBackslashes, BOOL bRelativeOnly, int nDefaultRowMode);

// 0, 2 (file missing), 1168 (key missing or empty), 14, 87 (no result).
DWORD ReadINIValue(const CString& sFile, const CString& sSection, const CString& sKey, CString* psResult,
                   BOOL bLogMissingFile, BOOL bLogValue);
// Key names of a section in file order. 0, 2, 1168 (section missing or empty), 14, 87, 121.
DWORD ReadINIKeys(const CString& sFile, const CString& sSection, CStringArray* pArray,
                  CCriticalSection* pLock, BOOL bLogMissingFile, BOOL bLogCount);
