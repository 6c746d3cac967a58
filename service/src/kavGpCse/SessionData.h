// Who the run is for: the user behind the engine's token, found in the logon sessions, and the
// user's local profile folder.
#pragma once

#include "kavplatform.h"

struct SessionData {
    DWORD m_nSessionId = 0;
    CString m_sSID;
    CString m_sUser;
    CString m_sDomain;
};

// Impersonates the token for the name lookup and reverts before returning.
DWORD GetSessionDataFromToken(HANDLE hToken, SessionData* pData);
// 1168 when no logon session of the token's session has this user and domain.
DWORD GetSessionDataFromSessions(HANDLE hToken, const CString& sUser, const CString& sDomain, SessionData* pData);
// The same over logon sessions already listed, for the terminal session `nSessionId`; a session
// ended since the list was taken is passed over.
DWORD GetSessionDataFromList(const LUID* pSessions, ULONG nCount, DWORD nSessionId, const CString& sUser,
                             const CString& sDomain, SessionData* pData);
// The folder of ProfileList\<SID> with system variables expanded; 3 when it or its hive is missing.
DWORD GetLocalProfilePath(const CString& sSID, CString* psPath);
