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

struct KAV_STREAM_CONTEXT;

// A registry change as the registry monitor describes it: the low 32 bits of the key's object
// id, the SID part of the key's name, the key path below it, and a rename's new name. Views into
// the key's name, valid while the change is recorded.
typedef struct _KAV_REG_CHANGE_DESCRIPTION {
    ULONG KeyId;
    UNICODE_STRING Sid;
    UNICODE_STRING Path;
    PCUNICODE_STRING NewName;  // renames only, else null
} KAV_REG_CHANGE_DESCRIPTION, *PKAV_REG_CHANGE_DESCRIPTION;

// Builds a file change node (name copied); STATUS_NO_MEMORY, or STATUS_INVALID_PARAMETER for a
// missing name or one too long for a record's 16-bit byte count (it could never be delivered).
// Nothing is left on failure.
NTSTATUS KAVRequest_LogCommon(PCUNICODE_STRING Name, ULONG64 FileId, ULONG Attributes, ULONG Type,
                              ULONG64 Time, PKAV_CHANGE_NODE* Node);
// Adds the stream's new name to the node of its rename, as LogCommon adds the name. On failure
// the caller frees the node.
NTSTATUS KAVRequest_LogRenameEx(const KAV_STREAM_CONTEXT* Stream, PKAV_CHANGE_NODE Node);
// Builds the node of one change of the stream (the current name; for a rename the old name and
// the new one) and appends it to the session's file change list. The caller holds the stream
// lock and the session-list lock shared. Nothing is recorded on failure.
NTSTATUS KAVRequest_LogCreateEx(const KAV_STREAM_CONTEXT* Stream, ULONG Type, ULONG64 Time,
                                PKAV_SESSION Session);
// The same for the registry: a node of the key path (and a rename's new name), appended to the
// session's registry change list. The caller holds the session-list lock shared.
NTSTATUS KAVRequest_RegLogCommon(const KAV_REG_CHANGE_DESCRIPTION* Description, ULONG Type, ULONG64 Time,
                                 PKAV_CHANGE_NODE* Node);
NTSTATUS KAVRequest_RegLogCreateEx(const KAV_REG_CHANGE_DESCRIPTION* Description, ULONG Type, ULONG64 Time,
                                   PKAV_SESSION Session);
VOID KAVRequest_FreeChangeNode(PKAV_CHANGE_NODE Node);
VOID KAVRequest_FreeRegChangeNode(PKAV_CHANGE_NODE Node);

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
