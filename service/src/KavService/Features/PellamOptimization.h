// The application-server optimisation: a session started for a published application gets a
// profile made from the template plus the items its definition files list, copied from the store
// at logon and back at logoff; unusable definitions leave the user an alert instead.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;

// The published application's name from a session's initial program (only the log shows it).
CString PellamOptApplicationName(const CString& sInitialProgram);
// Whether the optimisation applies to the session (switched on, no mandatory template, and an
// initial program) and whether the user is to be alerted (no valid definition file). FALSE, with
// nothing filled, when either flag pointer is missing.
BOOL PellamOptCheckSettings(BOOL* pbApplies, DWORD nSessionId, CString* psApplication, BOOL* pbAlert);
// Puts the alert about wrong optimisation settings into the RunOnce entries of the hive mounted
// as HKU\<SID>. Failures are logged.
void PellamOptimizationAlertDialog(const CString& sSID);
// Registers the session, starts its streaming state and copies the listed items from the store
// side (the store's profile folder, HKU\<SID>_tmp_pellam) to the local side. Both hives are
// mounted by the caller; pImpersonator is not impersonating. Failures are logged, never returned.
void PellamOptProcessLogon(CTlsUserData* pTls, CImpersonator* pImpersonator);
// Copies the listed items from the local side back to the store side, as at logon.
void PellamOptProcessLogoff(CTlsUserData* pTls, CImpersonator* pImpersonator);
