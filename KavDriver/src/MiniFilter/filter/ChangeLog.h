// The per-session change lists and the change-log answers built from them.
#pragma once

#include "KavJit.h"

// Codes 9 and 11 are the driver's answers; a client that sends one is refused.
KAV_MESSAGE_HANDLER KAVRequest_GetChangeBuffer;

enum KAV_CHANGE_LIST { KAV_FILE_CHANGES, KAV_REG_CHANGES };
// Session deletion: frees every node of the list, then its head (the session's pointer becomes
// null); counts and pending bytes go to 0.
VOID KAVRequest_ClearChangeList(PKAV_SESSION Session, KAV_CHANGE_LIST Which);
