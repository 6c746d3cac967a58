// JitThread: the one thread per streamed local profile folder that serves the driver. It opens
// the folder's driver session, fills stubs the driver asks for, hands change logs to the change
// lists, starts and watches the background fill and the mid-session write-back, and at its end
// drains what the driver still holds before closing the session.
#pragma once

#include "kavplatform.h"

// Thread procedure; pProfileDirKey is the address of the state's profile-folder key, which lives
// as long as the state the session registry holds for it. 0 normally, 14 when the thread's user
// context cannot be made, 1 when the key is not registered (or has no streaming state).
DWORD WINAPI JitThread(LPVOID pProfileDirKey);

class CJitThreadInfo;
class CTlsUserData;

// Takes requests from the driver for the state's folder context until the driver answers that it
// holds none (its request semaphore may count fewer: releases beyond its maximum are lost). Change
// logs go to the change lists. Serving (bDraining FALSE), a fetch is filled from the state's store,
// or failed with 4350 when the store cannot be reached, and the pass stops early when the state is
// told to terminate. Draining, every fetch is failed with 4350 without filling, so the file stays
// a stub. Returns the number of requests taken. Only the folder's streaming thread calls it.
// pFilled, when given, receives the path of each file the pass filled. Fills count toward pTls's
// session, else (null) the state's.
DWORD JitServeDriverRequests(CJitThreadInfo* pState, const CTlsUserData* pTls, BOOL bDraining,
                             CStringArray* pFilled = nullptr);
