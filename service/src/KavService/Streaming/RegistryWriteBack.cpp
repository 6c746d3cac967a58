// The registry write-back at logoff and during the session: copy the stored hive beside the local
// one, hold the store's hive against other machines, merge the session's changes into the copy
// and copy it back.
#include "Streaming/RegistryWriteBack.h"

#include "Common/ErrorText.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "SessionState/JitThreadInfo.h"
#include "Streaming/JitSupport.h"
#include "UserStore/KavUserStore.h"
#include "UserStore/RegistryMerge.h"

namespace {

// Closes the store hive's handle, so other machines may replace it again, however the merge ends.
class CHiveLock {
public:
    ~CHiveLock() { Release(); }
    HANDLE* Receive() { return &m_hFile; }
    void Release() {
        if (m_hFile && m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
        m_hFile = nullptr;
    }

private:
    HANDLE m_hFile = nullptr;
};

// The session's registry changes go key by key from the change list only when the registry
// monitor recorded every one of them; otherwise the three-hive merge finds them.
bool UsesChangeList(CJitThreadInfo* pState) {
    if (!pState || !pState->IsRegistryMonitorRunning()) return false;
    const CJitSupport& jit = CJitSupport::GetInstance();
    return jit.PSMidSessionWriteBack && jit.PSMidSessionWriteBackReg;
}

}  // namespace

DWORD RegistryWriteBack(CImpersonator* pImpersonator, CTlsUserData* pTls, CJitThreadInfo* pState,
                        KavUserStore* pStore, CList<CString>* pRecords) {
    if (!pImpersonator || !pStore || !pTls || pTls->m_sProfilePath.IsEmpty()) return ERROR_INVALID_PARAMETER;
    const CString sHive = pTls->m_sProfilePath + TEXT("\\NTUSER.DAT");
    const CString sStart = sHive + TEXT(".START");
    const CString sNet = sHive + TEXT(".NET");

    LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
               TEXT("RegistryWriteBack: Copying user registry file."));
    BOOL bTakenFromStore = TRUE;
    DWORD rc = pStore->CopyNetworkRegistryFile(sNet, TRUE, &bTakenFromStore, FALSE, FALSE);
    if (rc != ERROR_SUCCESS) {
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("RegistryWriteBack: Copying user registry file failed with: "), rc);
        return rc;
    }
    LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
               TEXT("RegistryWriteBack: Copying user registry file succeeded."));
    pTls->m_nFlags &= ~TLS_FLAG_LOGON_DIRECTION;

    LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
               TEXT("RegistryWriteBack: Locking user registry file."));
    CHiveLock hiveLock;
    rc = pStore->LockNtuserDat(hiveLock.Receive());
    if (rc != ERROR_SUCCESS) {
        // Without the lock another machine may replace the store's hive while this one merges
        // into its copy, and one of the two merges would be lost: the write-back waits for a
        // later turn (the next mid-session write-back or logoff) instead.
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("RegistryWriteBack: Locking NTUSER.DAT in the user store failed with: "), rc);
        pImpersonator->ImpersonateClientStop();
        return rc;
    }

    // The hives are mounted with the service's own rights.
    rc = pImpersonator->ImpersonateClientStop();
    if (rc != ERROR_SUCCESS) return rc;
    const bool bChangeList = UsesChangeList(pState);
    // Entries the key-by-key write-back took stay listed unless the store gets the merged hive.
    auto complete = [&](BOOL bStored) {
        if (bChangeList) pState->CompleteRegWriteBack(bStored);
    };
    if (bChangeList) {
        rc = pState->SaveChangedRegistryKeys(pTls, bTakenFromStore, pImpersonator);
    } else {
        const BOOL bRecord = KavConfig::GetInstance().GetRecordFileAndRegistryChanges() != 0;
        rc = ProcessRegistryLogoff(pTls, sStart, sHive, sNet, bTakenFromStore, pImpersonator,
                                   bRecord ? pRecords : nullptr);
    }
    if (rc != ERROR_SUCCESS) {
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("RegistryWriteBack: The registry merge failed with: "), rc);
        complete(FALSE);
        return rc;
    }
    rc = pImpersonator->ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) {
        complete(FALSE);
        return rc;
    }
    // The copy back opens the store's hive itself: the write lock must be gone first.
    hiveLock.Release();
    LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
               TEXT("Saving Registry changes back to user store..."));
    rc = pStore->CopyNetworkRegistryFile(sNet, FALSE, nullptr, FALSE, TRUE);
    if (rc != ERROR_SUCCESS) {
        LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("RegistryWriteBack: Copying the registry file of a user failed with: "), rc);
        complete(FALSE);
        pImpersonator->ImpersonateClientStop();
        return rc;
    }
    complete(TRUE);
    return pImpersonator->ImpersonateClientStop();
}
