// The application-server optimisation: the decision from the session's initial program and the
// definitions folder, the RunOnce alert, and the logon and logoff runs over the definition files.
#include "Features/PellamOptimization.h"

#include "Common/CallSwitches.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Features/PellamOptCopies.h"
#include "Features/PellamOptDefinitions.h"
#include "SessionState/JitThreadInfo.h"
#include "SessionState/UserDataList.h"
#include "Streaming/JitSupport.h"
#include "UserStore/KavUserStore.h"

namespace {

const WCHAR kRunOnceKey[] = TEXT("\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
// The launcher some published-application sessions start first; the application follows it.
const WCHAR kLauncher[] = TEXT("zeqrun.exe");

void Essential(UINT nSeverity, const CString& sText) {
    LogMessage(LOG_CLASS_ESSENTIAL, nSeverity, sText);
}

// Every segment between double quotes, empty ones included.
void SplitAtQuotes(const CString& sText, CStringArray& segments) {
    int nStart = 0;
    for (int i = 0; i < sText.GetLength(); ++i) {
        if (sText[i] != TEXT('"')) continue;
        segments.Add(sText.Mid(nStart, i - nStart));
        nStart = i + 1;
    }
    segments.Add(sText.Mid(nStart));
}

// The session's initial program; empty when the session has none or cannot be asked.
CString InitialProgram(DWORD nSessionId) {
    LPWSTR pszText = nullptr;
    DWORD nBytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, nSessionId, WTSInitialProgram, &pszText,
                                     &nBytes))
        return CString();
    CString sText = pszText ? CString(pszText) : CString();
    WTSFreeMemory(pszText);
    return sText;
}

// Each definition file in list order through the handler.
void ProcessDefinitions(const CStringArray& files, CTlsUserData* pTls, CImpersonator* pImpersonator,
                        KavJitContext* pContext, PFN_PELLAM_ITEM_HANDLER pfnHandler) {
    for (INT_PTR i = 0; i < files.GetSize(); ++i)
        PellamOptProcessDefinitionFile(files[i], pTls, pImpersonator, pContext, pfnHandler);
}

}  // namespace

CString PellamOptApplicationName(const CString& sInitialProgram) {
    CStringArray segments;
    SplitAtQuotes(sInitialProgram, segments);
    CString sName;
    for (INT_PTR i = 0; i < segments.GetSize() && sName.IsEmpty(); ++i) {
        CString sText = segments[i];
        sText.TrimRight();
        sText.TrimLeft();
        if (sText.IsEmpty()) continue;
        sText = sText.Mid(sText.ReverseFind(TEXT('\\')) + 1);
        // Case-sensitive: a launcher written in another case is taken for the application.
        if (segments.GetSize() > 1 && sText == kLauncher) continue;
        sName = sText;
    }
    if (sName.IsEmpty()) sName = sInitialProgram;
    const int nDot = sName.ReverseFind(TEXT('.'));
    return nDot >= 0 ? sName.Left(nDot) : sName;
}

BOOL PellamOptCheckSettings(BOOL* pbApplies, DWORD nSessionId, CString* psApplication, BOOL* pbAlert) {
    KavConfig& config = KavConfig::GetInstance();
    const CString sPath = config.GetPellamOptimizationDefinitionPath();
    Essential(LOG_SEVERITY_INFORMATION,
              Formatted(TEXT("Pellam Optimization, enabled: %lu, definition path: %s"),
                        config.GetPellamOptimizationEnabled(), (LPCWSTR)sPath));
    if (!pbApplies || !pbAlert) return FALSE;
    *pbApplies = FALSE;
    *pbAlert = FALSE;
    if (!config.GetPellamOptimizationEnabled() || config.GetTemplateProfileIsMandatory()) return TRUE;
    // A session not started for a published application has no initial program: never optimised.
    const CString sProgram = InitialProgram(nSessionId);
    if (sProgram.IsEmpty()) {
        Essential(LOG_SEVERITY_ERROR, TEXT("Wrong WTSQuerySessionInformation"));
        return TRUE;
    }
    const CString sApplication = PellamOptApplicationName(sProgram);
    if (psApplication) *psApplication = sApplication;
    Essential(LOG_SEVERITY_INFORMATION,
              Formatted(TEXT("The application name is: %s"), (LPCWSTR)sApplication));
    *pbApplies = TRUE;
    if (sPath.IsEmpty() || !IsDirectoryExistent(sPath, nullptr)) {
        Essential(LOG_SEVERITY_INFORMATION, TEXT("The definition path is unavailable."));
        *pbAlert = TRUE;
        return TRUE;
    }
    CStringArray files;
    PellamOptListDefinitionFiles(sPath, &files, kLogValidation);
    if (files.IsEmpty()) {
        Essential(LOG_SEVERITY_INFORMATION, TEXT("The definition files are not validated."));
        *pbAlert = TRUE;
    }
    return TRUE;
}

void PellamOptimizationAlertDialog(const CString& sSID) {
    Essential(LOG_SEVERITY_INFORMATION, TEXT("Reay to give an alert dialog"));
    // The program path is quoted: the installation folder holds blanks, and an unquoted path would
    // have the shell start whatever program its first word names.
    const CString sCommand = Formatted(TEXT("\"%s\\KavUserMsg.exe\" PELLAMOPTIMIZATION"),
                                       (LPCWSTR)KavConfig::GetInstance().GetInstallationDirectory());
    DWORD rc = SetRegStringData(HKEY_USERS, sSID + kRunOnceKey, TEXT("KavUserMessage"), sCommand,
                                kQuietFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS)
        Essential(LOG_SEVERITY_ERROR,
                  Formatted(TEXT("%S: Failed to write message to the Run-Once. Error: 0x%x. %s"),
                            "PellamOptimizationAlertDialog", rc, (LPCWSTR)GetErrorMessageText(rc)));
}

void PellamOptProcessLogon(CTlsUserData* pTls, CImpersonator* pImpersonator) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, TEXT("PellamOptProcessLogon"));
    if (!pTls || !pImpersonator) return;
    CStringArray files;
    PellamOptListDefinitionFiles(KavConfig::GetInstance().GetPellamOptimizationDefinitionPath(), &files,
                                 kQuietValidation);
    if (pImpersonator->ImpersonateClientStart() != ERROR_SUCCESS) return;
    CPtr<KavUserStore> pStore = new (std::nothrow) KavUserStore(pTls->m_sUserStoreDir, pTls->m_sUser);
    if (pStore) pStore->SetLocalProfilePath(pTls->m_sProfilePath);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    CPtr<CProfileDirData> pProfileDir;
    const DWORD nSessionKey = GetUserDataList().AddSessionData(
        pTls->m_sDomain, pTls->m_sUser, pTls->m_sSID, pTls->m_nSessionID, pTls->m_sProfilePath,
        pTls->m_sUserStoreDir, pTls->m_sCPSPath, now, pTls->m_bTSSession ? 0xFFFFFFFF : 0, &pProfileDir);
    CPtr<CJitThreadInfo> pJit;
    BOOL bStreaming = FALSE;
    if (nSessionKey != 0 && pProfileDir) {
        CJitSupport& jit = CJitSupport::GetInstance();
        DWORD rc = jit.AddJitThread(pProfileDir->m_nKey, pTls->m_sUser, pTls->m_sDomain, pTls->m_sSID,
                                    &pStore, &pJit, pTls->m_nSessionID);
        if (rc == ERROR_SUCCESS && pJit) {
            pJit->SetState(JIT_STATE_LOGON_PROCESSED | JIT_STATE_WRITE_BACK_ALLOWED);
            pJit->ReleaseSession(0xFFFFFFFF);
            // Stubs only where streaming is switched on for the user and a driver context serves
            // the folder: a stub nobody fills would lose the file for the session.
            bStreaming =
                jit.PSEnabled && jit.JitAvailable() && jit.UserCanUseJit() && pJit->GetDriverContext();
        }
    } else {
        LogError(TEXT("PellamOptProcessLogon: AddSessionData failed."));
    }
    Essential(LOG_SEVERITY_INFORMATION, Formatted(TEXT("Using jit: %d"), bStreaming ? 1 : 0));
    if (pImpersonator->ImpersonateClientStop() != ERROR_SUCCESS) return;
    ProcessDefinitions(files, pTls, pImpersonator, bStreaming ? pJit->GetDriverContext() : nullptr,
                       PellamOptLogonItemCallback);
}

void PellamOptProcessLogoff(CTlsUserData* pTls, CImpersonator* pImpersonator) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, TEXT("PellamOptProcessLogoff"));
    if (!pTls || !pImpersonator) return;
    CStringArray files;
    PellamOptListDefinitionFiles(KavConfig::GetInstance().GetPellamOptimizationDefinitionPath(), &files,
                                 kQuietValidation);
    ProcessDefinitions(files, pTls, pImpersonator, nullptr, PellamOptLogoffItemCallback);
}
