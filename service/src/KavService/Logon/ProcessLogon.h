// The logon sequence: builds or refreshes the local profile of a managed user from the user
// store, or gives the user a temporary profile when the managed one cannot be given.
#pragma once

#include "kavplatform.h"

class CTlsUserData;
class ILogonProfileReset;
struct PerfmonInstanceRecord;

// Runs on the notification thread, holding the user's dispatch event, with pTls filled (user,
// domain, SID, session, store folders) and the thread not impersonating; reverts before it
// returns. 0 when the user got the managed profile; otherwise the code of the step that failed
// or of the cause of a temporary profile (every such road also logs it). Without pReset no
// queued profile reset runs.
DWORD ProcessLogon(CTlsUserData* pTls, PerfmonInstanceRecord* pPerf, ILogonProfileReset* pReset);

// Temporary-profile reasons, in the order the sequence tests them.
enum class TmpProfileReason : DWORD {
    None = 0,
    Incompatible = 1,     // the stored profile uses a feature this version lacks (event 8)
    StoreLostLocal = 2,   // a managed local profile without its stored profile (event 38 or 25)
    StoreUnreachable = 3, // no store and no managed local profile (event 37)
    NotUnderProfiles = 4, // the local folder lies outside the profiles directory (event 27)
    NotPrepared = 5,      // an old local profile could not be deleted (event 36)
    NoDriver = 6,         // streaming needs the driver, which is not connected (event 39)
    StoreDamaged = 7,     // the store holds a profile without a usable hive (event 38)
};
