// CpsUserData: the per-user state of the cross-platform settings engine, held by the user's
// streaming state. The engine's import and export are not built: a user for whom
// cross-platform processing applies is told so by ERROR_CALL_NOT_IMPLEMENTED, never by a success.
#pragma once

#include "kavplatform.h"
#include "CpsEngine/CpsStoreDataObj.h"
#include "SessionState/JitThreadInfo.h"

class KavUserStore;

constexpr DWORD CPS_FLAG_INITIALISED = 0x1;
constexpr DWORD CPS_FLAG_ACTIVE = 0x2;

class CpsUserData : public ICpsUserState {
public:
    // The state of pJit, made on first use; null only without pJit or memory.
    static CpsUserData* For(CJitThreadInfo* pJit);

    BOOL IsInitialised() const { return (m_nFlags & CPS_FLAG_INITIALISED) != 0; }
    BOOL IsActive() const { return (m_nFlags & CPS_FLAG_ACTIVE) != 0; }
    const CString& GetFolder() const { return m_sFolder; }
    // The open data file of the group being processed; the handlers' entries are read and
    // written through it.
    CPSStoreDataObj* GetStoreDataObj() { return &m_oStoreDataObj; }

    // An empty folder (no cross-platform store for the user) initialises an inactive state.
    DWORD Init(CJitThreadInfo* pJit, const CString& sCpsFolder);
    // Imports the user's settings at logon; 0 at once when processing does not apply.
    DWORD Logon(CJitThreadInfo* pJit);
    // Exports the session's changes; the caller holds the store lock exclusively.
    DWORD ProcessChangedFiles(CJitThreadInfo* pJit, KavUserStore* pStore, BOOL bFlag, HKEY hUserHive);

private:
    DWORD NotBuilt(LPCSTR pszOperation) const;

    DWORD m_nFlags = 0;
    CString m_sFolder;
    CPSStoreDataObj m_oStoreDataObj;
};
