// Change lists and change-log answers. Until they are built the lists stay empty.
#include "ChangeLog.h"

#include "KavJitSession.h"
#include "KavJitTrace.h"

NTSTATUS KAVRequest_GetChangeBuffer(UCHAR, PVOID, ULONG, PVOID, ULONG, PULONG Returned) {
    if (Returned) *Returned = 0;
    KavTraceError(KAV_TRACE_REQUEST, 40, "change-log code sent by a client", STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
}

VOID KAVRequest_ClearChangeList(PKAV_SESSION Session, KAV_CHANGE_LIST Which) {
    EX_PUSH_LOCK* lock = Which == KAV_FILE_CHANGES ? &Session->FileChangeLock : &Session->RegChangeLock;
    PLIST_ENTRY* head = Which == KAV_FILE_CHANGES ? &Session->FileChangeList : &Session->RegChangeList;
    FltAcquirePushLockExclusive(lock);
    KavFree(*head, Which == KAV_FILE_CHANGES ? KAV_TAG_FILE_CHANGE : KAV_TAG_REG_CHANGE);
    *head = nullptr;
    if (Which == KAV_FILE_CHANGES) {
        Session->FileChangeCount = 0;
        Session->FilePendingBytes = 0;
    } else {
        Session->RegChangeCount = 0;
        Session->RegPendingBytes = 0;
    }
    FltReleasePushLock(lock);
}
