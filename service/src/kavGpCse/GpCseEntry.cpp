// The extension's two entry points: DllMain registers the trace client once per process, and
// ProcessGroupPolicyEx runs one user's folder redirection for the group-policy engine.
#include "GpCseUtil.h"
#include "KavEventLog.h"
#include "KavShell.h"
#include "KavUserConfig.h"
#include "SessionData.h"
#include "Trace/QtfTrace.h"

namespace {

const GUID kGpCseControlGuid = {0x2146d64a, 0xad15, 0x42a1, {0xa4, 0xe8, 0x64, 0x59, 0x35, 0x65, 0x3e, 0xb1}};
// Holds bare pointers to the GUID and the literal. Both have static storage, so they stay good for
// as long as the module is loaded.
const QtfRegistration kGpCseTraceRegistration = {&kGpCseControlGuid, TEXT("KAV_DLL_GPCSE")};
LONG volatile g_nTraceRegistered = 0;

// Walks the list through pNext, so an empty (null) list traces nothing. The objects are only
// traced here: which folders move is decided from KavUserConfig, not from these lists.
void TraceObjects(LPCWSTR pszList, PGROUP_POLICY_OBJECTW pObject, const BOOL* pbAbort) {
    for (; pObject; pObject = pObject->pNext) {
        // The engine may ask an extension to stop between objects; the run still applies policy.
        if (pbAbort && *pbAbort) break;
        // An object without a display name is still listed: in the deleted list it reads
        // "ProcessGroupPolicyEx: deleted <>".
        GpTraceInfo(CString(TEXT("ProcessGroupPolicyEx: ")) + pszList + TEXT(" <") +
                        (pObject->lpDisplayName ? pObject->lpDisplayName : TEXT("")) + TEXT(">"),
                    kGpTraceDetailLevel);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE, DWORD nReason, LPVOID) {
    // Registration comes before the trace below, because QtfEnabled is false while there is no
    // control block. The exchange yields 0 to one caller only, so a repeated attach does not
    // register again.
    if (nReason == DLL_PROCESS_ATTACH && InterlockedCompareExchange(&g_nTraceRegistered, 1, 0) == 0)
        QtfRegisterModule(&kGpCseTraceRegistration);
    CString s;
    s.Format(TEXT("DllMain: reason %u"), nReason);
    GpTraceInfo(s, kGpTraceFailureLevel);
    return TRUE;
}

// Returns an error only when the user or the local profile cannot be determined, and each of these
// is logged first. Everything after that point ends in ERROR_SUCCESS.
extern "C" __attribute__((visibility("default"))) DWORD WINAPI ProcessGroupPolicyEx(
    DWORD dwFlags, HANDLE hToken, HKEY, PGROUP_POLICY_OBJECTW pDeletedGPOList, PGROUP_POLICY_OBJECTW pChangedGPOList,
    ASYNCCOMPLETIONHANDLE, BOOL* pbAbort, PFNSTATUSMESSAGECALLBACK, IWbemServices*, HRESULT*) {
    CString s;
    s.Format(TEXT("ProcessGroupPolicyEx: flags 0x%x"), dwFlags);
    GpTraceInfo(s, kGpTraceFailureLevel);

    KavEventLog eventLog;
    // A failure here does not end the run: LogEvent then returns ERROR_INVALID_HANDLE for each
    // event and the folders are still handled.
    DWORD rc = eventLog.RegEventSource();
    if (rc != ERROR_SUCCESS) GpTraceError(TEXT("ProcessGroupPolicyEx: RegisterEventSource failed with: ") + CodeText(rc));
    SessionData session;
    rc = GetSessionDataFromToken(hToken, &session);
    if (rc != ERROR_SUCCESS) {
        eventLog.LogEvent(EVENTLOG_ERROR_TYPE, KAV_EVENT_GPCSE_NO_USER, {CodeText(rc), GetErrorMessageText(rc)});
        return rc;
    }
    eventLog.LogEvent(EVENTLOG_INFORMATION_TYPE, KAV_EVENT_GPCSE_START, {session.m_sDomain, session.m_sUser});
    TraceObjects(TEXT("deleted"), pDeletedGPOList, pbAbort);
    TraceObjects(TEXT("changed"), pChangedGPOList, pbAbort);

    CString sProfile;
    rc = GetLocalProfilePath(session.m_sSID, &sProfile);
    if (rc != ERROR_SUCCESS) {
        eventLog.LogEvent(EVENTLOG_ERROR_TYPE, KAV_EVENT_GPCSE_NO_PROFILE,
                          {session.m_sDomain, session.m_sUser, CodeText(rc), GetErrorMessageText(rc)});
        return rc;
    }
    KavUserConfig config(session.m_sSID);
    // Has to run before RedirectFolders, which takes each folder's mode, path and read error from
    // config.
    config.ReadUserPolicy(session.m_nSessionId);
    {
        // The block ends the shell's life before the closing events; config and eventLog are
        // declared outside it and outlive it.
        KavShell shell(hToken, session.m_sSID, session.m_sUser, session.m_sDomain, sProfile, config, eventLog);
        rc = shell.RedirectFolders();
    }
    // The engine learns of a failed redirection from the events only.
    if (rc != ERROR_SUCCESS)
        eventLog.LogEvent(EVENTLOG_ERROR_TYPE, KAV_EVENT_GPCSE_REDIRECTION_FAILED,
                          {session.m_sDomain, session.m_sUser, CodeText(rc), GetErrorMessageText(rc)});
    eventLog.LogEvent(EVENTLOG_INFORMATION_TYPE, KAV_EVENT_GPCSE_END, {session.m_sDomain, session.m_sUser});
    return ERROR_SUCCESS;
}
