// Stub-open interception and fetch: holding creates of stubs in the stub instance's queue, cache
// nodes shared by the openers of one file, fetch requests handed to the client and its reply.
#pragma once

#include "KavJit.h"

// Cache nodes live in the session's cache list (tag KAVl), guarded by its cache lock.
// One file being fetched in a session. It lives while it is in the session's list or a held
// create waits on it (References); the reply, the session's end or the last waiter giving up
// takes it out of the list.
typedef struct _KAV_CACHE_NODE {
    LIST_ENTRY Links;
    UNICODE_STRING Name;       // normalized NT path of the stub
    KEVENT Filled;             // set once the node leaves the list (the reply, or the session ended)
    volatile LONG References;  // one for the list, one per waiting create
    LONG Waiters;              // creates waiting; changed under the session's cache lock
    NTSTATUS ServiceStatus;
    ULONG Id;
    ULONG SessionId;
    BOOLEAN Linked;     // in the session's list; under the cache lock
    BOOLEAN GaveUp;     // a waiter gave up on the reply; under the cache lock
    kavjit::MessageHeader* Request;  // the fetch request until handed out, tag KAVr
    ULONG RequestLength;
} KAV_CACHE_NODE, *PKAV_CACHE_NODE;

// Every create seen by either instance (non-IRP and draining ones already dropped).
FLT_POSTOP_CALLBACK_STATUS kavdriver_PostCreateCb(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                  ULONG RequestorProcessId);

// The stub instance's callback-data queue (its context's QueueHead under QueueLock).
NTSTATUS kavdriver_CsqInsertIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Data, PVOID InsertContext);
VOID kavdriver_CsqRemoveIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Data);
PFLT_CALLBACK_DATA kavdriver_CsqPeekNextIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Data,
                                           PVOID PeekContext);
VOID kavdriver_CsqAcquire(PFLT_CALLBACK_DATA_QUEUE Cbdq, PKIRQL Irql);
VOID kavdriver_CsqRelease(PFLT_CALLBACK_DATA_QUEUE Cbdq, KIRQL Irql);
VOID kavdriver_CsqCompleteCancelledIo(PFLT_CALLBACK_DATA_QUEUE Cbdq, PFLT_CALLBACK_DATA Data);
// Teardown: completes every create still queued, each with the status it holds.
VOID kavdriver_CsqDrain(PKAV_INSTANCE_CONTEXT Context);

// Codes 5 and 10 (Give; 10 also Open) and 6 (neither).
NTSTATUS KAVRequest_CacheFill(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                              PULONG Returned, BOOLEAN Give, BOOLEAN Open);

// Session deletion: under the session's cache lock deletes every cache node (waking the creates
// waiting on it), frees the list head (Session->CacheList becomes null) and sets nodes made to 0.
VOID KAVRequest_ClearCacheList(PKAV_SESSION Session);
