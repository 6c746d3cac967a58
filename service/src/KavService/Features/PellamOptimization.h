// The application-server optimisation: sessions that only run published applications get a
// profile made from the template plus the items its definition lists, copied from the store.
// Only the decision is built; the copies are not, and the logon is told so.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CTlsUserData;

// Whether the optimisation applies to the session (switched on, and a remote session); *pbAlert
// is set when it is switched on without a definition file to work from.
BOOL PellamOptCheckSettings(DWORD nSessionId, BOOL* pbAlert);
// Puts the alert about wrong optimisation settings into the user's RunOnce entries.
void PellamOptimizationAlertDialog(const CString& sSID);
// Copies the listed items from the store into the session's profile and registers the session.
DWORD PellamOptProcessLogon(CTlsUserData* pTls, CImpersonator* pImpersonator);
