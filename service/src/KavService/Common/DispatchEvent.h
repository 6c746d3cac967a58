// The user's dispatch event, which serialises within the service all processing of one user: the
// logon and logoff sequences, the mid-session write-back and the deferred profile deletion.
#pragma once

#include "kavplatform.h"

// Serialises the open-or-create of dispatch events.
extern CCriticalSection g_csDispatchEvents;

// The user's dispatch event "KavDispatchEvent#<domain>#<user>" in the service's private namespace
// (auto-reset, signalled while nobody processes the user), opened or created; the caller closes it. Null on failure (last error set).
// Whoever waits it down owns the user's processing and must set it again; nobody else may.
HANDLE GetDispatchBlockingNamedEvent(const CString& sDomain, const CString& sUser);
