// Change nodes and the per-session change lists: what the file and registry monitors record
// for a session until its client takes them in a change-log answer.
#pragma once

#include "kernel/fltkernel.h"

// File change types (the type field of a file change record).
enum : ULONG {
    OP_FILE_CREATE = 1,
    OP_FILE_MODIFY = 2,
    OP_FILE_DELETE = 3,
    OP_FILE_RENAME = 4,
    OP_FILE_ATTR = 5,
    OP_FILE_INFO = 6,
};

// Registry change types.
enum : ULONG {
    OP_REG_CREATE = 1,
    OP_REG_MODIFY = 2,
    OP_REG_DELETE = 3,
    OP_REG_RENAME = 4,
};

// The two lists of a session; the value indexes KAV_SESSION_CHANGES::Lists.
enum KAV_CHANGE_KIND : ULONG { KavFileChanges = 0, KavRegistryChanges = 1 };

// One recorded change, file or registry. The record it becomes is RecordLength bytes long:
// the kind's fixed part (40 or 32 bytes), the name and the new name, each with its zero.
struct KAV_CHANGE_NODE {
    LIST_ENTRY Links;
    ULONG RecordLength;
    ULONG Type;
    ULONGLONG Time;      // 100-ns units since 1601, UTC
    ULONGLONG Id;        // file id, or the low 32 bits of the key's object id
    ULONG Attributes;    // files only
    UNICODE_STRING Name;     // Length excludes the zero; the buffer holds it
    UNICODE_STRING NewName;  // renames only, else empty
};

// One of a session's two change lists. Count, SignalCounter and PendingBytes are read without
// the lock and changed with interlocked operations; the links only under Lock.
struct KAV_CHANGE_LIST {
    EX_PUSH_LOCK Lock;
    LIST_ENTRY Head;
    volatile LONG Count;
    volatile LONG SignalCounter;  // signals sent since the client last found the list empty
    volatile LONG PendingBytes;   // record bytes in the list
    BOOLEAN Ready;                // Head is initialised
};

struct KAV_SESSION_CHANGES {
    KAV_CHANGE_LIST Lists[2];
};

// Builds a change node: Name (and NewName for renames) copied with their zeros. Null when out
// of memory or when a rename has no new name.
KAV_CHANGE_NODE* KavBuildChangeNode(KAV_CHANGE_KIND kind, ULONG type, ULONGLONG time, ULONGLONG id,
                                    ULONG attributes, PCUNICODE_STRING name, PCUNICODE_STRING newName);
VOID KavFreeChangeNode(KAV_CHANGE_NODE* node);

VOID KavInitializeChangeLists(KAV_SESSION_CHANGES* changes);
// Frees every node of both lists; the lists stay usable.
VOID KavClearChangeLists(KAV_SESSION_CHANGES* changes);
