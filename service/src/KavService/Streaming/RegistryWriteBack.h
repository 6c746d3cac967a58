// The registry write-back: the session's registry changes merged into a fresh copy of the stored
// hive, which then replaces the store's. For a user whose registry changes are not recorded key by
// key (every user until the registry monitor records them) the three-hive merge finds them.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CJitThreadInfo;
class KavUserStore;

// Paths come from the thread's CTlsUserData (local profile folder). The impersonator impersonates
// the user on entry; on return it no longer does, except after a failed first copy. pState may be
// null (the user does not stream). pRecords gets one line per merged key when
// RecordFileAndRegistryChanges is on. The caller holds the user's dispatch event and the exclusive
// store lock. On failure the store's hive is untouched and NTUSER.DAT.NET must not be used.
DWORD RegistryWriteBack(CImpersonator* pImpersonator, CJitThreadInfo* pState, KavUserStore* pStore,
                        CList<CString>* pRecords);
