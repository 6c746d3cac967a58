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
// The machine's logon sessions, listed once and read one at a time; frees what it holds on every
// path. A session ended since the list was taken reads as ERROR_NO_SUCH_LOGON_SESSION, unlogged:
// on a machine where users come and go that is no fault, and no one's session any more.
class CLogonSessions {
public:
    CLogonSessions() = default;
    CLogonSessions(const CLogonSessions&) = delete;
    CLogonSessions& operator=(const CLogonSessions&) = delete;
    ~CLogonSessions();
    DWORD Enumerate();
    DWORD Read(ULONG i);
    ULONG Count() const { return m_nCount; }
    const SECURITY_LOGON_SESSION_DATA* Data() const { return m_pData; }

private:
    ULONG m_nCount = 0;
    PLUID m_pList = nullptr;
    PSECURITY_LOGON_SESSION_DATA m_pData = nullptr;
};

DWORD GetSidFromSessions(CString sUser, CString sDomain, CString* psSid);
// The same over sessions already listed.
DWORD GetSidFromSessions(CLogonSessions& sessions, CString sUser, CString sDomain, CString* psSid);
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
