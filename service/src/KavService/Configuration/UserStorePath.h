// Resolution of the store-path templates (user store, cross-platform store, template profile) for
// a user (the calling thread's context): directory attributes between "#", environment variables
// between "%", the OS variables, a "file:\" prefix, and paths relative to the user's home folder.
#pragma once

#include "kavplatform.h"

class CADUser;
class CTlsUserData;

// 0 and the result; 87, 1168 (unresolvable), 1003 (too deep or repeated), 3 (no home folder),
// 13 (a substituted value tries to leave its place in the path), or a lookup or expansion code.
DWORD GetUserStorePath(const CTlsUserData* pTls, const CString& sConfiguredPath, CString* psResult,
                       const CString& sLabel, int bQuiet);
// The template path resolved, or the setting unchanged when it cannot be resolved.
CString GetTemplateStorePath(const CTlsUserData* pTls);
DWORD ADGetUserAttribute(CADUser& user, const CTlsUserData* pTls, CString& sPath);
void MakeFullPath(CString& sPath);
DWORD DetermineUserDirectory(const CString& sSid, const CString& sPlain, const CString& sQualified,
                             CString* psChosen);
DWORD HasFullAccess(const CString& sSid, const CString& sFolder, BOOL* pbFullAccess);
