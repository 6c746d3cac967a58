// Stub opens: creates that meet a stub are held in the stub instance's queue while the stub's
// owner fills the file, one fetch per file shared by all its openers.
#pragma once

#include "kernel/fltkernel.h"

// One file being fetched in a session. It lives while it is in the session's list or a held
// create waits on it (References); the reply, the session's end or the last waiter giving up
// takes it out of the list.
struct KAV_CACHE_NODE {
    LIST_ENTRY Links;
    UNICODE_STRING Name;       // normalized NT path of the stub
    KEVENT Filled;             // set once the node leaves the list (the reply, or the session ended)
    volatile LONG References;  // one for the list, one per waiting create
    LONG Waiters;              // creates waiting; changed under the session's cache lock
    NTSTATUS ServiceStatus;
    ULONG Id;
    ULONG SessionId;
    BOOLEAN Linked;            // in the session's list; under the cache lock
    HANDLE StubHandle;         // the stub as opened for the client (kernel handle and reference)
    PVOID StubObject;
    PUCHAR Request;            // the fetch request until handed out
    ULONG RequestLength;
};

// A held create: its queue context, the node it waits on and its own cancel signal.
struct KAV_PENDED_CREATE {
    FLT_CALLBACK_DATA_QUEUE_IO_CONTEXT Io;
    KAV_CACHE_NODE* Node;
    PVOID InstanceContext;    // referenced
    PFLT_GENERIC_WORKITEM WorkItem;
    KEVENT Cancelled;
    BOOLEAN StartWorkItem;
};
