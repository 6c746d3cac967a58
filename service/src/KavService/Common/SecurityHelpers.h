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
// The token user of this process, the account the service runs as, into the buffer (a
// TOKEN_USER); the failing code otherwise.
DWORD ServiceAccountSid(BYTE* pBuffer, DWORD cbBuffer);
// Whether the SID is the service's account, the local system or the administrators: the owners
// an object the service made may have.
BOOL IsServiceAccount(PSID pSid);
// Whether a kernel object's owner is one of those; false when its owner cannot be read.
BOOL IsObjectOwnedByServiceAccount(HANDLE hObject);
// CreateEventW for a name in a namespace where any user may make objects: an event that already
// exists is taken only when the service's account made it; another's is closed and refused with
// ERROR_ACCESS_DENIED, so no user decides when it is set or who waits on it.
HANDLE CreateOwnNamedEvent(SECURITY_ATTRIBUTES* pAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR pszName);
