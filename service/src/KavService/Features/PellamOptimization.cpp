// The application-server optimisation's decision; its profile copies are not part of this version.
#include "Features/PellamOptimization.h"

#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/KavConfig.h"

BOOL PellamOptCheckSettings(DWORD nSessionId, BOOL* pbAlert) {
    if (pbAlert) *pbAlert = FALSE;
    KavConfig& config = KavConfig::GetInstance();
    if (!config.GetPellamOptimizationEnabled() || !IsRunningInTerminalServerSession(nSessionId)) return FALSE;
    if (pbAlert) *pbAlert = config.GetPellamOptimizationDefinitionPath().IsEmpty();
    return TRUE;
}

void PellamOptimizationAlertDialog(const CString& sSID) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
               TEXT("PellamOptimizationAlertDialog: The alert about wrong optimisation settings is not available in "
                    "this version; user <") +
                   sSID + TEXT("> is not told."));
}

DWORD PellamOptProcessLogon(CTlsUserData*, CImpersonator*) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               TEXT("PellamOptProcessLogon: The optimisation's profile items are not available in this version; "
                    "nothing was copied and the session was not registered."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}
