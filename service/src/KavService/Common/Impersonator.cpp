// The impersonation guard.
#include "Common/Impersonator.h"

#include "Common/CommonSettings.h"
#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/TlsUserData.h"

namespace {

constexpr DWORD EVENT_REVERT_FAILED = 24;

}  // namespace

CImpersonator::CImpersonator(HANDLE hToken, BOOL bLogFailure, BOOL bLogSuccess)
    : m_bLogFailure(bLogFailure), m_bLogSuccess(bLogSuccess), m_hToken(hToken) {}

CImpersonator::~CImpersonator() {
    if (m_bActive) ImpersonateClientStop();
}

void CImpersonator::SetToken(HANDLE hToken, BOOL bLogFailure, BOOL bLogSuccess) {
    m_hToken = hToken;
    m_bLogFailure = bLogFailure;
    m_bLogSuccess = bLogSuccess;
}

DWORD CImpersonator::ImpersonateClientStart() {
    DWORD rc;
    if (m_hToken)
        rc = SetThreadToken(nullptr, m_hToken) ? ERROR_SUCCESS : GetLastError();
    else
        rc = static_cast<DWORD>(RpcImpersonateClient(nullptr));
    if (rc == ERROR_SUCCESS) {
        if (g_pTlsUserData) g_pTlsUserData->m_bImpersonating = 1;
        if (m_bLogSuccess)
            LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                       TEXT("ImpersonateClientStart: Successfully impersonated a client."));
        m_bActive = 1;
    } else if (m_bLogFailure) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   CString(TEXT("ImpersonateClientStart: Impersonating a client failed with: ")) +
                       GetErrorMessageText(rc));
    }
    return rc;
}

DWORD CImpersonator::ImpersonateClientStop() {
    if (!m_bActive) return ERROR_SUCCESS;
    m_bActive = 0;
    BOOL bReverted = m_hToken ? SetThreadToken(nullptr, nullptr) : RevertToSelf();
    if (bReverted) {
        if (g_pTlsUserData) g_pTlsUserData->m_bImpersonating = 0;
        if (m_bLogSuccess)
            LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
                       TEXT("ImpersonateClientStop: Successfully stopped client impersonation."));
        return ERROR_SUCCESS;
    }
    DWORD rc = GetLastError();
    CString sLine;
    sLine.Format(TEXT("%s: Revert to self failed with error code: %d, no recovery possible. Application exit "
                      "Initiated."),
                 TEXT("CImpersonator::ImpersonateClientStop"), rc);
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sLine);
    CString sCode;
    sCode.Format(TEXT("%d"), rc);
    LPCWSTR strings[1] = {sCode.GetString()};
    ReportEventW(CommonSettings().GetEventSource(), EVENTLOG_ERROR_TYPE, 0, EVENT_REVERT_FAILED, nullptr, 1,
                 0, strings, nullptr);
    ExitProcess(rc);
}
