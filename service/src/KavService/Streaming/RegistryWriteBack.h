// The registry write-back: the session's registry changes merged into a fresh copy of the stored
// hive, which then replaces the store's. With the user's registry change list (a streamed user
// whose registry monitor runs, with mid-session registry write-back on) only the listed keys are
// written; otherwise the three-hive merge finds the changes.
#pragma once

#include "kavplatform.h"

class CImpersonator;
class CJitThreadInfo;
class CTlsUserData;
class KavUserStore;

// Paths come from pTls, the thread's context (local profile folder). The impersonator impersonates
// the user on entry; on return it no longer does, except after a failed first copy. pState may be
// null (the user does not stream). pRecords gets one line per merged key when
// RecordFileAndRegistryChanges is on (three-hive merge only). The caller holds the user's dispatch
// event and the exclusive store lock. When the store's hive cannot be locked against other
// machines nothing is merged and the error is returned. On failure the store's hive is untouched,
// NTUSER.DAT.NET must not be used, and the change list keeps every entry for the next write-back.
DWORD RegistryWriteBack(CImpersonator* pImpersonator, CTlsUserData* pTls, CJitThreadInfo* pState,
                        KavUserStore* pStore, CList<CString>* pRecords);
