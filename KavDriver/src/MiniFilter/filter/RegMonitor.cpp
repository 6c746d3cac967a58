// The registry monitor: one registry callback for the whole machine, registered at a session's
// first "on" message, records the successful changes under \REGISTRY\USER\<SID>\ made by any
// process but the profile client, for the profile session whose registry root is that SID.
#include "RegMonitor.h"

#include "ChangeLog.h"
#include "KavJitSession.h"
#include "KavJitTrace.h"

namespace {

// A SID's text is far shorter; a root near this is not one.
constexpr ULONG kMaxRootBytes = 1024;

const UNICODE_STRING kUserRoot = RTL_CONSTANT_STRING(u"\\REGISTRY\\USER\\");
const UNICODE_STRING kAltitude = RTL_CONSTANT_STRING(u"360000");

EX_PUSH_LOCK g_registerLock{};  // serialises registering the callback (a zero push lock is free)

// A key's old full name, kept from the notification before its rename for the one after it:
// both come on the renaming thread, and only a rename that succeeded is recorded.
struct PendingRename {
    ULONG_PTR keyId;
    UNICODE_STRING oldName;
};
thread_local PendingRename t_rename{};

void ForgetRename() {
    KavFree(t_rename.oldName.Buffer, KAV_TAG_REG_NAME);
    t_rename = {};
}

BOOLEAN CopyString(UNICODE_STRING* to, PCUNICODE_STRING from, ULONG tag) {
    auto* buffer = static_cast<PWSTR>(KavAllocatePaged(from->Length + sizeof(WCHAR), tag));
    if (!buffer) return FALSE;
    RtlCopyMemory(buffer, from->Buffer, from->Length);
    *to = UNICODE_STRING{from->Length, USHORT(from->Length + sizeof(WCHAR)), buffer};
    return TRUE;
}

// Splits "\REGISTRY\USER\<sid>\<path>" into its SID and path; false for other names and for the
// user's root key itself.
BOOLEAN SplitUserKey(const UNICODE_STRING& full, UNICODE_STRING* sid, UNICODE_STRING* path) {
    if (full.Length <= kUserRoot.Length || !RtlPrefixUnicodeString(&kUserRoot, &full, TRUE)) return FALSE;
    const USHORT start = kUserRoot.Length / sizeof(WCHAR), end = full.Length / sizeof(WCHAR);
    USHORT slash = start;
    while (slash < end && full.Buffer[slash] != u'\\') ++slash;
    if (slash == start || slash + 1 >= end) return FALSE;
    const USHORT sidBytes = USHORT((slash - start) * sizeof(WCHAR)),
                 pathBytes = USHORT((end - slash - 1) * sizeof(WCHAR));
    *sid = UNICODE_STRING{sidBytes, sidBytes, full.Buffer + start};
    *path = UNICODE_STRING{pathBytes, pathBytes, full.Buffer + slash + 1};
    return TRUE;
}

BOOLEAN AnyOwnerServed() {
    for (ULONG owner = 0; owner < KAV_OWNER_COUNT; ++owner)
        if (ULONG(g_Kav.Version[owner]) >= kavjit::kChangeSemaphoreVersion) return TRUE;
    return FALSE;
}

// Hands one change to the profile session whose root is the key's SID; nothing when no owner
// takes change logs or no session has that root.
NTSTATUS KAVRequest_RegLogCreate(const KAV_REG_CHANGE_DESCRIPTION* description, ULONG type, ULONG64 time) {
    if (!AnyOwnerServed()) return STATUS_SUCCESS;
    KavPushLockShared table(g_Kav.SessionTableLock);
    KavPushLockShared sessions(g_Kav.SessionListLock);
    PKAV_SESSION session = KAVRequest_GetSessionNodeFromRegRoot(kavjit::kOwnerProfile, &description->Sid);
    return session ? KAVRequest_RegLogCreateEx(description, type, time, session) : STATUS_NOT_FOUND;
}

// Describes a change of the key `fullName` and records it; names outside a user's key, and the
// user's root key itself, are not recorded.
void RecordChange(ULONG type, ULONG_PTR keyId, const UNICODE_STRING& fullName, PCUNICODE_STRING newName) {
    KAV_REG_CHANGE_DESCRIPTION description{ULONG(keyId), {}, {}, newName};
    if (!SplitUserKey(fullName, &description.Sid, &description.Path)) return;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    KAVRequest_RegLogCreate(&description, type, ULONG64(now.QuadPart));
}

// The key a notification is about, with its id and full name (valid while the routine runs).
BOOLEAN KeyOf(PVOID object, ULONG_PTR* id, PCUNICODE_STRING* name) {
    *id = 0;
    *name = nullptr;
    if (!object || !NT_SUCCESS(CmCallbackGetKeyObjectID(&g_Kav.RegistryCookie, object, id, name)))
        return FALSE;
    return *id != 0 && *name && (*name)->Length != 0;
}

// The change type of a notification after a change; 0 for classes that are not recorded.
ULONG TypeOfPostClass(REG_NOTIFY_CLASS cls) {
    struct Map {
        REG_NOTIFY_CLASS cls;
        ULONG type;
    };
    static const Map kMap[] = {
        {RegNtPostCreateKeyEx, OP_REG_CREATE},       {RegNtPostDeleteKey, OP_REG_DELETE},
        {RegNtPostSetValueKey, OP_REG_MODIFY},       {RegNtPostDeleteValueKey, OP_REG_MODIFY},
        {RegNtPostSetInformationKey, OP_REG_MODIFY}, {RegNtPostSetKeySecurity, OP_REG_MODIFY},
        {RegNtPostRenameKey, OP_REG_RENAME},
    };
    for (const Map& m : kMap)
        if (m.cls == cls) return m.type;
    return 0;
}

BOOLEAN IsProfileClient(PEPROCESS process) {
    HANDLE id = PsGetProcessId(process);
    return id && g_Kav.ClientProcess[KAV_OWNER_PROFILE] == process &&
           g_Kav.ClientProcessId[KAV_OWNER_PROFILE] == id;
}

// Registers the callback once; later calls succeed at once. Never called under the session
// locks: registering takes the registry's lock, under which the callback takes them.
NTSTATUS RegisterCallback() {
    KavPushLockExclusive hold(g_registerLock);
    if (g_Kav.RegistryCallbackRegistered) return STATUS_SUCCESS;
    NTSTATUS status = CmRegisterCallbackEx(KAVRequest_RegistryCallback, &kAltitude, g_Kav.DriverObject,
                                           nullptr, &g_Kav.RegistryCookie, nullptr);
    g_Kav.RegistryCallbackRegistered = NT_SUCCESS(status);
    if (!NT_SUCCESS(status)) KavTraceError(KAV_TRACE_MONITOR, 70, "CmRegisterCallbackEx failed", status);
    return status;
}

}  // namespace

// Runs on the changing thread under the registry's lock: it takes only the driver's own locks,
// whose holders never wait for the registry. Never stops the change.
NTSTATUS KAVRequest_RegistryCallback(PVOID, PVOID Argument1, PVOID Argument2) {
    const auto cls = static_cast<REG_NOTIFY_CLASS>(reinterpret_cast<ULONG_PTR>(Argument1));
    if (IsProfileClient(PsGetCurrentProcess())) return STATUS_SUCCESS;
    if (cls == RegNtPreRenameKey) {
        ForgetRename();
        auto* info = static_cast<PREG_RENAME_KEY_INFORMATION>(Argument2);
        ULONG_PTR id;
        PCUNICODE_STRING name;
        if (info && KeyOf(info->Object, &id, &name) && CopyString(&t_rename.oldName, name, KAV_TAG_REG_NAME))
            t_rename.keyId = id;
        return STATUS_SUCCESS;
    }
    const ULONG type = TypeOfPostClass(cls);
    if (!type) return STATUS_SUCCESS;
    auto* post = static_cast<PREG_POST_OPERATION_INFORMATION>(Argument2);
    ULONG_PTR id = 0;
    PCUNICODE_STRING name = nullptr;
    if (!post || !NT_SUCCESS(post->Status) || !KeyOf(post->Object, &id, &name)) {
        if (cls == RegNtPostRenameKey) ForgetRename();
        return STATUS_SUCCESS;
    }
    switch (cls) {
        case RegNtPostCreateKeyEx: {
            // A create that opened an existing key made nothing.
            auto* create = static_cast<PREG_CREATE_KEY_INFORMATION_V1>(post->PreInformation);
            if (create && create->Disposition && *create->Disposition == REG_CREATED_NEW_KEY)
                RecordChange(type, id, *name, nullptr);
            break;
        }
        case RegNtPostRenameKey: {
            auto* rename = static_cast<PREG_RENAME_KEY_INFORMATION>(post->PreInformation);
            if (t_rename.oldName.Buffer && t_rename.keyId == id && rename && rename->NewName)
                RecordChange(type, id, t_rename.oldName, rename->NewName);
            ForgetRename();
            break;
        }
        default:
            RecordChange(type, id, *name, nullptr);
            break;
    }
    return STATUS_SUCCESS;
}

// Code 12: the registry root of a session, on or off. The root is bounded by the message: an
// even byte count inside it that holds the root's zero, as every counted string of the protocol.
// Only the session's own owner switches it: ids are shared by both ports, and another client
// switching the profile service's monitor off would lose the user's registry changes. A session
// of another owner answers as one that does not exist (STATUS_NOT_FOUND), so that neither port
// learns which of the other's ids are live.
NTSTATUS KAVRequest_EnableRegFilter(UCHAR Owner, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                    PULONG Returned) {
    if (Returned) *Returned = 0;
    if (!Out || OutLength < kavjit::kShortAnswerLength || !Returned) return STATUS_SUCCESS;
    const ULONG sessionId = KavReadU32(In, offsetof(kavjit::MessageHeader, sessionId));
    const BOOLEAN on = *(static_cast<const UCHAR*>(In) + offsetof(kavjit::RegMonitorMessage, enable)) != 0;
    UNICODE_STRING root{};
    if (on) {
        NTSTATUS status = KavCaptureCountedString(
            In, InLength, offsetof(kavjit::RegMonitorMessage, rootBytes),
            offsetof(kavjit::RegMonitorMessage, root), kMaxRootBytes, KAV_TAG_STRING, &root);
        if (NT_SUCCESS(status) && root.Length == 0) {
            KavFree(root.Buffer, KAV_TAG_STRING);
            status = STATUS_INVALID_PARAMETER;
        }
        if (!NT_SUCCESS(status)) return status;
    }
    BOOLEAN found = FALSE;
    {
        KavPushLockExclusive sessions(g_Kav.SessionListLock);
        PKAV_SESSION session = KAVRequest_FindSessionById(sessionId);
        if (session && session->Owner == Owner) {
            found = TRUE;
            KavFree(session->RegistryRoot, KAV_TAG_STRING);
            session->RegistryRoot = root.Buffer;
            session->RegistryRootBytes = root.Length;
            root.Buffer = nullptr;
        }
    }
    KavFree(root.Buffer, KAV_TAG_STRING);
    if (!found)
        KavTraceInfo(KAV_TRACE_MONITOR, 71, "registry monitor for no session of the owner", STATUS_NOT_FOUND);
    // The root stays set when registering fails; the next "on" tries again.
    const NTSTATUS status = !found ? STATUS_NOT_FOUND : on ? RegisterCallback() : STATUS_SUCCESS;
    RtlZeroMemory(Out, OutLength);
    KavWriteShortAnswer(Out, OutLength, Returned, kavjit::kCodeRegMonitor, sessionId, status, Owner);
    return STATUS_SUCCESS;
}
