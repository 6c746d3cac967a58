// The driver's trace client: records go to the system's trace facility device when it is present;
// without it every trace site does nothing. No trace site carries behaviour.
#pragma once

#include "KavJit.h"

// The trace device's control block, owned by the device; the driver only reads it.
typedef struct _QTF_CONTROL_BLOCK {
    ULONG64 Logger;  // 0 = not logging
    UCHAR Flags;     // enable-flag bits
    UCHAR Level;
} QTF_CONTROL_BLOCK, *PQTF_CONTROL_BLOCK;

// Flag bits, in the order of the module's flag names.
enum : UCHAR { QTF_ERROR = 0x1, QTF_INFO = 0x2, QTF_PRIVATE = 0x4, QTF_ENTRYEXIT = 0x8 };
constexpr UCHAR QTF_LEVEL_ERROR = 8, QTF_LEVEL_INFO = 8, QTF_LEVEL_DETAIL = 11, QTF_LEVEL_ENTRYEXIT = 11;

// Each source area traces under a message GUID of its own.
enum KAV_TRACE_AREA { KAV_TRACE_REQUEST, KAV_TRACE_INSTANCE, KAV_TRACE_MONITOR };

// Once, from the driver entry: opens the trace device and asks it for the control block.
VOID KavTraceRegister();
// The control block, or null while tracing is off (no device).
const QTF_CONTROL_BLOCK* KavTraceControl();
BOOLEAN KavTraceEnabled(UCHAR Flag, UCHAR Threshold);
// One record: pairs of (argument address, byte length) ending with a null address.
// STATUS_UNSUCCESSFUL when the arguments reach 65537 bytes.
NTSTATUS QtfTraceMessage(ULONG64 Logger, ULONG MessageFlags, const GUID* MessageGuid, ULONG MessageNumber, ...);

// The trace sites of the driver: a text and a status.
VOID KavTraceError(KAV_TRACE_AREA Area, USHORT Number, const char* Text, NTSTATUS Status);
VOID KavTraceInfo(KAV_TRACE_AREA Area, USHORT Number, const char* Text, NTSTATUS Status);
