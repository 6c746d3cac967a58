// The logoff sequence: a managed user's session written back to the user store, then the local
// profile kept, deleted or queued for deletion.
#pragma once

#include "kavplatform.h"

class CTlsUserData;

// For the user of pTls, the thread's own context (user, domain, SID, session id; for a registered
// session also its folders), called by the dispatcher holding the user's dispatch event, the
// thread not impersonating. 0 success (also for a local profile that is not ours); 1 the logoff
// ended with errors and the local profile was kept; 14 no usable store object; 87 no user or SID;
// 167 a list lock could not be taken. Every road that starts ends in the tail, so the
// logoff-in-progress flag this logoff set goes back to 0 and the session record is removed.
DWORD ProcessLogoff(CTlsUserData* pTls);
