// The registry monitor: one registry callback for the whole machine, registered at a session's
// first "on" message, that records the successful changes under \REGISTRY\USER\<SID>\ of the
// sessions whose client asked for that SID, made by any process but the profile client.
#include "provisional.h"

namespace {

constexpr ULONG PoolTag(const char (&t)[5]) {
    return static_cast<ULONG>(t[0]) | static_cast<ULONG>(t[1]) << 8 | static_cast<ULONG>(t[2]) << 16 |
           static_cast<ULONG>(t[3]) << 24;
}
constexpr ULONG kRootTag = PoolTag("KAVp");
constexpr ULONG kNameCopyTag = PoolTag("RFlt");
constexpr ULONG kAnswerBytes = 36;
constexpr ULONG kRootAt = 32;

const UNICODE_STRING kUserRoot = RTL_CONSTANT_STRING(u"\\REGISTRY\\USER\\");
const UNICODE_STRING kAltitude = RTL_CONSTANT_STRING(u"360000");

FAST_MUTEX g_registerLock;  // serialises registering the callback
bool g_registerLockReady = false;
bool g_registered = false;
LARGE_INTEGER g_cookie{};

// A key's old full name, kept from the notification before its rename to the one after it:
// both come on the renaming thread, and only a rename that succeeded is recorded.
struct PendingRename {
    ULONG_PTR keyId;
    UNICODE_STRING oldName;
};
thread_local PendingRename t_rename{};

void ForgetRename() {
    if (t_rename.oldName.Buffer) ExFreePoolWithTag(t_rename.oldName.Buffer, kNameCopyTag);
    t_rename = {};
}

bool CopyString(UNICODE_STRING* to, PCUNICODE_STRING from, ULONG tag) {
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, from->Length + sizeof(WCHAR), tag));
    if (!buffer) return false;
    RtlCopyMemory(buffer, from->Buffer, from->Length);
    *to = UNICODE_STRING{from->Length, static_cast<USHORT>(from->Length + sizeof(WCHAR)), buffer};
    return true;
}

// Splits "\REGISTRY\USER\<sid>\<path>" into its SID and path; false for other names and for
// the user's root key itself.
bool SplitUserKey(const UNICODE_STRING& full, UNICODE_STRING* sid, UNICODE_STRING* path) {
    if (!RtlPrefixUnicodeString(&kUserRoot, &full, TRUE) || full.Length <= kUserRoot.Length) return false;
    const USHORT start = kUserRoot.Length / sizeof(WCHAR), end = full.Length / sizeof(WCHAR);
    USHORT slash = start;
    while (slash < end && full.Buffer[slash] != u'\\') ++slash;
    if (slash == start || slash + 1 >= end) return false;
    *sid = UNICODE_STRING{static_cast<USHORT>((slash - start) * sizeof(WCHAR)),
                          static_cast<USHORT>((slash - start) * sizeof(WCHAR)), full.Buffer + start};
    *path = UNICODE_STRING{static_cast<USHORT>((end - slash - 1) * sizeof(WCHAR)),
                           static_cast<USHORT>((end - slash - 1) * sizeof(WCHAR)), full.Buffer + slash + 1};
    return true;
}

// Hands one change to the profile session whose root is the key's SID.
void RecordChange(ULONG type, ULONG_PTR keyId, const UNICODE_STRING& fullName, PCUNICODE_STRING newName) {
    if (!KavAnyOwnerAtLeast5()) return;
    UNICODE_STRING sid, path;
    if (!SplitUserKey(fullName, &sid, &path)) return;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    FltAcquirePushLockShared(&g_Kav.SessionTableLock);
    FltAcquirePushLockShared(&g_Kav.SessionListLock);
    if (KAV_SESSION_NODE* session = KAVRequest_FindSessionByRegistryRoot(KAV_OWNER_PROFILE, &sid)) {
        KAV_CHANGE_NODE* node = KavBuildChangeNode(KavRegistryChanges, type, static_cast<ULONGLONG>(now.QuadPart),
                                                   static_cast<ULONG>(keyId), 0, &path, newName);
        if (node) KavAppendChange(session, KavRegistryChanges, node);
    }
    FltReleasePushLock(&g_Kav.SessionListLock);
    FltReleasePushLock(&g_Kav.SessionTableLock);
}

// The key a notification is about, with its id and full name (valid while the routine runs).
bool KeyOf(PVOID object, ULONG_PTR* id, PCUNICODE_STRING* name) {
    *id = 0;
    *name = nullptr;
    if (!object || !NT_SUCCESS(CmCallbackGetKeyObjectID(&g_cookie, object, id, name))) return false;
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

}  // namespace

// Runs on the changing thread under the registry's lock: it takes only the driver's own locks,
// which no holder keeps while it waits for the registry. Never stops the change.
NTSTATUS KAVRequest_RegistryCallback(PVOID, PVOID argument1, PVOID argument2) {
    const auto cls = static_cast<REG_NOTIFY_CLASS>(reinterpret_cast<ULONG_PTR>(argument1));
    if (KavIsOwnerProcess(KAV_OWNER_PROFILE, PsGetCurrentProcess())) return STATUS_SUCCESS;
    if (cls == RegNtPreRenameKey) {
        ForgetRename();
        auto* info = static_cast<PREG_RENAME_KEY_INFORMATION>(argument2);
        ULONG_PTR id;
        PCUNICODE_STRING name;
        if (info && KeyOf(info->Object, &id, &name) && CopyString(&t_rename.oldName, name, kNameCopyTag))
            t_rename.keyId = id;
        return STATUS_SUCCESS;
    }
    const ULONG type = TypeOfPostClass(cls);
    if (!type) return STATUS_SUCCESS;
    auto* post = static_cast<PREG_POST_OPERATION_INFORMATION>(argument2);
    const bool succeeded = post && NT_SUCCESS(post->Status);
    ULONG_PTR id = 0;
    PCUNICODE_STRING name = nullptr;
    if (!succeeded || !KeyOf(post->Object, &id, &name)) {
        if (cls == RegNtPostRenameKey) ForgetRename();
        return STATUS_SUCCESS;
    }
    switch (cls) {
        case RegNtPostCreateKeyEx: {
            // A create that opened an existing key changed nothing.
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

// Registers the callback once; later calls succeed at once. Never called under the session
// locks: registering takes the registry's lock, under which the callback takes those.
NTSTATUS KavRegisterRegistryCallback() {
    ExAcquireFastMutex(&g_registerLock);
    NTSTATUS st = STATUS_SUCCESS;
    if (!g_registered) {
        st = CmRegisterCallbackEx(KAVRequest_RegistryCallback, &kAltitude, g_Kav.DriverObject, nullptr, &g_cookie,
                                  nullptr);
        g_registered = NT_SUCCESS(st);
    }
    ExReleaseFastMutex(&g_registerLock);
    return st;
}

VOID KavRegistryMonitorInitialize() {
    if (!g_registerLockReady) ExInitializeFastMutex(&g_registerLock);
    g_registerLockReady = true;
}

VOID KavRegistryMonitorUnload() {
    if (g_registered) CmUnRegisterCallback(g_cookie);
    g_registered = false;
}

// Code 12: the registry root of a session, on or off. The root must lie inside the message:
// an even byte count that ends within it and holds the root's zero.
NTSTATUS KAVRequest_EnableRegFilter(PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                                    PULONG returned, UCHAR owner) {
    if (returned) *returned = 0;
    if (!output || outputLength < kAnswerBytes || !returned) return STATUS_SUCCESS;
    if (!input || inputLength < kRootAt) return STATUS_INVALID_PARAMETER;
    auto* in = static_cast<const UCHAR*>(input);
    ProbeForRead(in, inputLength, 1);
    ULONG sessionId, rootBytes;
    RtlCopyMemory(&sessionId, in + 16, 4);
    RtlCopyMemory(&rootBytes, in + 28, 4);
    const bool on = in[24] != 0;
    UNICODE_STRING root{};
    if (on) {
        if (rootBytes < 2 * sizeof(WCHAR) || (rootBytes & 1) || rootBytes > inputLength - kRootAt)
            return STATUS_INVALID_PARAMETER;
        ULONG chars = 0;
        const ULONG most = rootBytes / sizeof(WCHAR);
        WCHAR c = 1;
        for (; chars < most; ++chars) {
            RtlCopyMemory(&c, in + kRootAt + chars * sizeof(WCHAR), sizeof c);
            if (c == 0) break;
        }
        if (c != 0 || chars == 0) return STATUS_INVALID_PARAMETER;
        root.Length = root.MaximumLength = static_cast<USHORT>(chars * sizeof(WCHAR));
        root.Buffer = reinterpret_cast<PWSTR>(const_cast<UCHAR*>(in + kRootAt));
    }
    ProbeForWrite(output, outputLength, 1);
    UNICODE_STRING copy{};
    if (on && !CopyString(&copy, &root, kRootTag)) return STATUS_NO_MEMORY;
    NTSTATUS status = STATUS_SUCCESS;
    bool found = false;
    FltAcquirePushLockExclusive(&g_Kav.SessionListLock);
    if (KAV_SESSION_NODE* session = KAVRequest_FindSessionById(sessionId)) {
        found = true;
        if (session->RegistryRoot) ExFreePoolWithTag(session->RegistryRoot, kRootTag);
        session->RegistryRoot = copy.Buffer;
        copy.Buffer = nullptr;
    }
    FltReleasePushLock(&g_Kav.SessionListLock);
    if (copy.Buffer) ExFreePoolWithTag(copy.Buffer, kRootTag);
    // The root stays set when registering fails; the next "on" tries again.
    if (found && on) status = KavRegisterRegistryCallback();
    RtlZeroMemory(output, outputLength);
    KAVRequest_InitMessageHeader(output, sessionId, 12, kAnswerBytes, owner);
    RtlCopyMemory(static_cast<PUCHAR>(output) + 20, &status, 4);
    *returned = kAnswerBytes;
    return STATUS_SUCCESS;
}
