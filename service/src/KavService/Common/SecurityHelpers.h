// Security, account and session helpers: access entries on files and keys, process privileges,
// group membership, logon-session lookups, terminal-session facts and the caller's user name.
#pragma once

#include "kavplatform.h"
#include "Common/CallSwitches.h"

// Object types of AddACEs (the system's values).
constexpr DWORD ACE_OBJECT_FILE = SE_FILE_OBJECT;
constexpr DWORD ACE_OBJECT_REGISTRY_KEY = SE_REGISTRY_KEY;

DWORD AddACEs(CString sPath, DWORD nObjectType, const CStringArray* pTrustees, BOOL bTrusteesAreSids,
              DWORD nAccessMode, DWORD nPermissions, DWORD nInheritance, BOOL bReplaceDacl, BOOL bProtectDacl,
              BOOL bLogFailure, BOOL bLogSuccess);
DWORD SetPrivilege(LPCWSTR pszPrivilege, BOOL bEnable, BOOL bLogFailure, BOOL bLogSuccess);
DWORD UserIsMemberOfGroup(HANDLE hToken, const CString& sGroup, BOOL bAtLogon, BOOL bLogFailure,
                          BOOL bLogResult, BOOL* pbIsMember);
BOOL IsTokenMemberOfAdministrators(HANDLE hToken);
DWORD GetSidFromSessions(CString sUser, CString sDomain, CString* psSid);
DWORD GetUserInfoFromSessionId(DWORD nSessionId, CString* psSid, CString* psUser, CString* psDomain);
void GetSessionProcessNames(DWORD nSessionId, CStringArray& names);
BOOL IsRunningInTerminalServerSession(DWORD nSessionId);
DWORD GetUserNameExAPIWrapper(EXTENDED_NAME_FORMAT nFormat, CString* psName, BOOL bLogFailure);
