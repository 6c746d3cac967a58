// The synchronise-or-exclude question for file-system paths (folder and file lists of the
// configuration, their expanded copies) and for registry key paths (registry lists), and the
// small path tests the copy code uses on its own lists. Every comparison ignores case.
#pragma once

#include "kavplatform.h"

class CTlsUserData;

// 0 with *pbExcluded (1 excluded, 0 synchronised), 87, 167 (a list lock), or a junction-test error.
DWORD IsFSPathExcluded(LPCWSTR pszPath, int bIsDirectory, DWORD nAttributes, int* pbExcluded, int* pbReparse,
                       CString* psProfileFolder, unsigned* pnRelativeOffset, int bLogFailure,
                       int bLogDecisions);
DWORD ExtractProfileInformationFromFSPath(LPCWSTR pszPath, CString* psProfileFolder,
                                          unsigned* pnRelativeOffset, int bLogFailure, int bLogInformation);
// Needs the user context (its local profile folder); 87 without one.
DWORD IsFSPathExcludedForLogon(const CTlsUserData* pTls, LPCWSTR pszPath, DWORD nAttributes, int* pbExcluded,
                               int bLogFailure, int bLogDecisions);
BOOL MatchesPathPattern(const CString& sPath, const CString& sPattern);
BOOL IsPathInList(const CString& sPath, const CStringArray& list);

BOOL IsRegistryInclusionListEmpty();
// 1 listed, 0 not listed, 121 when the list's lock cannot be taken (callers treat it as excluded).
DWORD IsInRegistryExclusionList(const CString& sKeyPath);
BOOL IsInRegistryInclusionList(const CString& sKeyPath);
