// The per-session change lists and the change-log answers built from them: what the file and
// registry monitors record for a session until its client takes it.
#pragma once

#include "KavJit.h"

// Codes 9 and 11 are the driver's answers; a client that sends one is refused.
KAV_MESSAGE_HANDLER KAVRequest_GetChangeBuffer;

enum KAV_CHANGE_LIST { KAV_FILE_CHANGES, KAV_REG_CHANGES };

// File change types (the type field of a file change record).
enum : ULONG {
    OP_FILE_CREATE = 1,
    OP_FILE_MODIFY = 2,
    OP_FILE_DELETE = 3,
    OP_FILE_RENAME = 4,
    OP_FILE_ATTR = 5,
    OP_FILE_INFO = 6
};
// Registry change types.
enum : ULONG { OP_REG_CREATE = 1, OP_REG_MODIFY = 2, OP_REG_DELETE = 3, OP_REG_RENAME = 4 };

// One recorded change, file or registry (tag KAnc or Kncr, names tag KAVp). The record it
// becomes is RecordLength bytes: the list's fixed part (40 or 32), then the name and the new
// name, each with its zero.
typedef struct _KAV_CHANGE_NODE {
    LIST_ENTRY Links;
    ULONG RecordLength;
    ULONG Type;
    ULONG64 Time;            // 100-ns units since 1601, UTC
    ULONG64 Id;              // file id, or the low 32 bits of the key's object id
    ULONG Attributes;        // files only
    UNICODE_STRING Name;     // Length excludes the zero, which the buffer holds
    UNICODE_STRING NewName;  // renames only, else empty
} KAV_CHANGE_NODE, *PKAV_CHANGE_NODE;

// Builds a node (names copied); null when out of memory, when a rename has no new name, or when
// a name is too long for a record's 16-bit byte count (it could never be delivered).
PKAV_CHANGE_NODE KavBuildChangeNode(KAV_CHANGE_LIST Which, ULONG Type, ULONG64 Time, ULONG64 Id,
                                    ULONG Attributes, PCUNICODE_STRING Name, PCUNICODE_STRING NewName);
VOID KavFreeChangeNode(PKAV_CHANGE_NODE Node);

// Appends Node (taken over) to the session's list and wakes the client. The caller holds the
// session-list lock shared, so the session stays.
NTSTATUS KavAppendChange(PKAV_SESSION Session, KAV_CHANGE_LIST Which, PKAV_CHANGE_NODE Node);

// Drops the file records of file Id not handed out yet when one of them is its creation: a file
// created and deleted between two answers leaves nothing. True when the creation was found.
BOOLEAN KavForgetCreatedFile(PKAV_SESSION Session, ULONG64 Id);

// The change-log answer of a get request when no fetch is pending: file records first, registry
// records once the file list is empty, else an empty answer (returned length 0). Out was probed.
NTSTATUS KAVRequest_DumpLogToService(PKAV_SESSION Session, PVOID Out, ULONG OutLength, PULONG Returned,
                                     UCHAR Owner);

// Session deletion: frees every node of the list, then its head (the session's pointer becomes
// null); counts and pending bytes go to 0.
VOID KAVRequest_ClearChangeList(PKAV_SESSION Session, KAV_CHANGE_LIST Which);
