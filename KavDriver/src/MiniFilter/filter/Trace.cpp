// The trace client: registration with the trace facility device and the writing of one record
// through the kernel's event-trace write.
#include "KavJitTrace.h"

#include <cstdarg>
#include <cstddef>

namespace {

constexpr ULONG kRegisterIoctl = 0x22200B;
constexpr ULONG kMaxTraceBytes = 65536;
// Up to this many arguments each get an item of their own, with no allocation or copying.
constexpr ULONG kInlineArguments = 8;

// Event-trace header flags: a traced GUID given by pointer, with its data given by pointer.
constexpr ULONG kFlagTracedGuid = 0x00020000;
constexpr ULONG kFlagUseGuidPtr = 0x00080000;
constexpr ULONG kFlagUseMofPtr = 0x00100000;
constexpr UCHAR kClassType = 0xFF;

// One data item of 16 bytes, the step used in the Size sums of QtfTraceMessage.
struct MofField {
    ULONG64 DataPtr;
    ULONG Length;
    ULONG DataType;
};

// The 48-byte event-trace header followed by the data items.
struct TraceEvent {
    USHORT Size;
    USHORT FieldTypeFlags;
    UCHAR ClassType;
    UCHAR ClassLevel;
    USHORT ClassVersion;
    ULONG64 HistoricalContext;  // the logger handle
    LARGE_INTEGER TimeStamp;
    ULONG64 GuidPtr;
    ULONG64 Reserved;
    ULONG ClientContext;
    ULONG Flags;
    MofField Items[1 + kInlineArguments];
};
// The first five fields take 8 bytes, the next four bring that to 40 and the two ULONGs to 48; the
// Size sums rely on it.
static_assert(offsetof(TraceEvent, Items) == 48);

// Fixed values agreed with the trace tool's format data.
const GUID kControlGuid = {0x6c1e2a40, 0x5b7d, 0x4f21, {0x9a, 0x31, 0x0e, 0x52, 0x7c, 0x44, 0x18, 0xd3}};
// TraceText indexes this by area, so the order must match KAV_TRACE_AREA and a new area needs an
// entry here.
const GUID kAreaGuids[] = {
    {0x6c1e2a41, 0x5b7d, 0x4f21, {0x9a, 0x31, 0x0e, 0x52, 0x7c, 0x44, 0x18, 0xd3}},
    {0x6c1e2a42, 0x5b7d, 0x4f21, {0x9a, 0x31, 0x0e, 0x52, 0x7c, 0x44, 0x18, 0xd3}},
    {0x6c1e2a43, 0x5b7d, 0x4f21, {0x9a, 0x31, 0x0e, 0x52, 0x7c, 0x44, 0x18, 0xd3}},
};
const WCHAR kModuleName[] =
    u"KAV_Driver\0 QTF_ERROR QTF_INFO QTF_PRIVATE QTF_ENTRYEXIT QTF_PROFILE QTF_UNITTEST QTF_WARNING QTF_FAILURE "
    u"QTF_STARTEND QTF_LOADUNLOAD QTF_NOISE QTF_METRICS";

// Null until registration succeeds, which keeps tracing off. The block is read afresh at each
// trace, not copied.
PQTF_CONTROL_BLOCK g_control = nullptr;

struct Argument {
    const VOID* address;
    SIZE_T length;
};

VOID TraceText(KAV_TRACE_AREA area, USHORT number, const char* text, NTSTATUS status, UCHAR flag, UCHAR level) {
    // Must come first: it also proves g_control non-null for the Logger read below.
    if (!KavTraceEnabled(flag, level)) return;
    SIZE_T textBytes = 0;
    while (text[textBytes]) ++textBytes;
    // The text travels with its zero. The closing null ends the argument list; without it the
    // callee would read past the arguments.
    QtfTraceMessage(g_control->Logger, 0, &kAreaGuids[area], number, text, textBytes + 1, &status, sizeof(status),
                    nullptr);
}

}  // namespace

VOID KavTraceRegister() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\QVRQTF");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE device = nullptr;
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(ZwCreateFile(&device, 0, &attributes, &io, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE, nullptr, 0)))
        return;  // no device: tracing stays off
    // The device receives the two pointers themselves, not the data behind them, and answers with
    // a pointer to the control block.
    const VOID* input[2] = {&kControlGuid, kModuleName};
    PQTF_CONTROL_BLOCK control = nullptr;
    if (NT_SUCCESS(ZwDeviceIoControlFile(device, nullptr, nullptr, nullptr, &io, kRegisterIoctl,
                                         const_cast<VOID**>(input), sizeof(input), &control, sizeof(control))))
        g_control = control;
    ZwClose(device);
}

const QTF_CONTROL_BLOCK* KavTraceControl() {
    return g_control;
}

// One shared flag bit is enough, but the level must be strictly higher: a threshold of 2 needs a
// level of at least 3.
BOOLEAN KavTraceEnabled(UCHAR Flag, UCHAR Threshold) {
    return g_control && g_control->Logger != 0 && (g_control->Flags & Flag) && g_control->Level > Threshold;
}

// The number travels as a 2-byte item; it is passed as a ULONG because va_start needs a
// parameter that is not promoted.
NTSTATUS QtfTraceMessage(ULONG64 Logger, ULONG, const GUID* MessageGuid, ULONG MessageNumber, ...) {
    Argument arguments[64];
    ULONG count = 0;
    SIZE_T total = 0;
    va_list list;
    va_start(list, MessageNumber);
    // Arguments come as address and length pairs up to a null address. Each length must be passed
    // as SIZE_T, the width read here.
    for (const VOID* address = va_arg(list, const VOID*); address; address = va_arg(list, const VOID*)) {
        SIZE_T length = va_arg(list, SIZE_T);
        // A 65th argument refuses the whole message; nothing is written.
        if (count == sizeof(arguments) / sizeof(arguments[0])) {
            va_end(list);
            return STATUS_UNSUCCESSFUL;
        }
        // Only the address is kept, so the caller's data must stay valid until this function
        // returns.
        arguments[count++] = {address, length};
        total += length;
    }
    va_end(list);
    if (total > kMaxTraceBytes) return STATUS_UNSUCCESSFUL;

    TraceEvent event{};
    event.HistoricalContext = Logger;
    event.ClassType = kClassType;
    event.Flags = kFlagTracedGuid | kFlagUseGuidPtr | kFlagUseMofPtr;
    event.GuidPtr = reinterpret_cast<ULONG64>(MessageGuid);
    // The item needs an address, so the number gets a local that outlives the write; only its low
    // 16 bits are kept.
    const USHORT number = USHORT(MessageNumber);
    event.Items[0] = {reinterpret_cast<ULONG64>(&number), sizeof(number), 0};
    if (count <= kInlineArguments) {
        for (ULONG i = 0; i < count; ++i)
            event.Items[1 + i] = {reinterpret_cast<ULONG64>(arguments[i].address), ULONG(arguments[i].length), 0};
        // 48 header bytes plus 16 for the number's item, then 16 per argument: two arguments give
        // 96.
        event.Size = USHORT(64 + 16 * count);
        return IoWMIWriteEvent(&event);
    }
    // Too many for the header's items: all of them back to back in one buffer.
    auto* packed = static_cast<PUCHAR>(KavAllocate(total ? total : 1, KAV_TAG_TRACE));
    if (!packed) return STATUS_INSUFFICIENT_RESOURCES;
    SIZE_T offset = 0;
    for (ULONG i = 0; i < count; ++i) {
        // No lengths or separators are stored: arguments of 4, 2 and 8 bytes would start at 0, 4
        // and 6.
        RtlCopyMemory(packed + offset, arguments[i].address, arguments[i].length);
        offset += arguments[i].length;
    }
    event.Items[1] = {reinterpret_cast<ULONG64>(packed), ULONG(total), 0};
    // The header plus two items, the number and the packed buffer: 48 + 2 * 16.
    event.Size = 80;
    NTSTATUS status = IoWMIWriteEvent(&event);
    // The event only points at the buffer, so it is freed after the write, whether or not that
    // succeeded.
    KavFree(packed, KAV_TAG_TRACE);
    return status;
}

VOID KavTraceError(KAV_TRACE_AREA Area, USHORT Number, const char* Text, NTSTATUS Status) {
    TraceText(Area, Number, Text, Status, QTF_ERROR, QTF_LEVEL_ERROR);
}

VOID KavTraceInfo(KAV_TRACE_AREA Area, USHORT Number, const char* Text, NTSTATUS Status) {
    TraceText(Area, Number, Text, Status, QTF_INFO, QTF_LEVEL_INFO);
}
