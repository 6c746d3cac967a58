// KavResetProfileTask: a profile reset waiting for its user's next logon. Mode 0 resets the
// profile this service keeps in the user store, mode 3 a Windows roaming profile; seven
// standard folders are carried from the backup into the new profile.
#pragma once

#include "kavplatform.h"
#include "Common/Impersonator.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogonDispatcher.h"
#include "Shell/KavTask.h"

enum : DWORD { KAV_RESET_MODE_MANAGED = 0, KAV_RESET_MODE_ROAMING = 3 };

// What a started reset reports: the folders restored and those that failed, as listed.
class KavResetProfileResult : public KavTaskResult {
public:
    CStringArray m_aRestored;
    CStringArray m_aFailed;
};

class KavResetProfileTask : public KavTask {
public:
    KavResetProfileTask(DWORD nMode, CString sSID, CString sBackupName);

    // For the user of pTls (the thread's context), who is logging on.
    DWORD Start(CImpersonator* pImpersonator, CTlsUserData* pTls);
    DWORD GetMode() const { return m_nMode; }
    CString GetSID() const { return m_sSID; }
    CString GetBackupName() const { return m_sBackupName; }
    CString GetUser() const { return m_sUser; }
    CString GetDomain() const { return m_sDomain; }
    CString GetBackupPath() const;
    void SetBackupPath(const CString& sPath);
    KavResetProfileResult* Result() const { return static_cast<KavResetProfileResult*>(GetResult()); }
    // Adds a folder to the restored or failed list under the task lock.
    void RecordFolder(const CString& sFolder, BOOL bRestored);

private:
    DWORD m_nMode;
    CString m_sSID;
    CString m_sBackupName;
    CString m_sUser;
    CString m_sDomain;
    CString m_sBackupPath;
};

// The resets queued for users, as one logon sees them: starts the user's queued reset before the
// session is registered and fails it if it is still running when the logon is over.
class CLogonResetTasks final : public ILogonProfileReset, public ILocalProfileReset {
public:
    void StartQueuedReset(CTlsUserData* pTls) override;
    ILocalProfileReset* RunningReset() override;
    DWORD RestoreResetKavProfileFolders(CImpersonator* pImpersonator, CTlsUserData* pTls) override;
    void EndLogon() override;
    void EndLogonWithoutRestore() override;

private:
    CPtr<KavResetProfileTask> m_pRunning;
};

// A shell folder redirected to a network path: its value name and target.
struct KavFolderRedirection {
    CString sName;
    CString sPath;
};

DWORD ResetProfile(CImpersonator* pImpersonator, CTlsUserData* pTls, CPtr<KavResetProfileTask> pTask);
DWORD RenameRedirectedFolders(CImpersonator* pImpersonator, const CTlsUserData* pTls, CString sHivePath,
                              CString sSuffix, CString* psErrors);
unsigned WINAPI ResetProfileDataRestoreThread(void* pTask);
DWORD RestoreResetKavProfileFolders(CImpersonator* pImpersonator, CTlsUserData* pTls,
                                    CPtr<KavResetProfileTask> pTask);
DWORD EnumerateActiveFolderRedirections(CString sHiveKey, CList<KavFolderRedirection>& redirections);
// Empty until FillResetProfileFolders; then the seven folders a profile reset carries over.
extern CStringArray g_asResetProfileFolders;
// Fills the list exactly once, however many threads call it first; later calls do nothing.
void FillResetProfileFolders();

// The backup suffix of a reset: the caller's name when it is a plain name, else a time stamp.
CString MakeResetBackupSuffix(const CString& sBackupName);
