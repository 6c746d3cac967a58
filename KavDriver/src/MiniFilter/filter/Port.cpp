// The two communication ports, one connection each: the port-creation thread with each port's
// descriptor for its owner's service account, connect and disconnect, and the message callbacks
// that hand every message to the dispatcher with the port's owner.
#include "KavJit.h"
#include "KavJitSession.h"
#include "KavJitTrace.h"

namespace {

struct PortDefinition {
    const char16_t* portName;
    const char16_t* account;
    PFLT_CONNECT_NOTIFY connect;
    PFLT_DISCONNECT_NOTIFY disconnect;
    PFLT_MESSAGE_NOTIFY message;
};

constexpr USHORT kDomainBufferBytes = 256;

// One port's descriptor: the account's SID alone is granted everything and owns the port.
struct PortSecurity {
    PSID sid = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    BOOLEAN filterManagerDefault = FALSE;

    ~PortSecurity() {
        if (filterManagerDefault) {
            FltFreeSecurityDescriptor(descriptor);
        } else {
            KavFree(descriptor, KAV_TAG_REQUEST);
        }
        KavFree(acl, KAV_TAG_REQUEST);
        KavFree(sid, KAV_TAG_REQUEST);
    }
};

NTSTATUS LookUpAccountSid(const char16_t* account, PSID* sid) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, account);
    ULONG sidBytes = 0, domainBytes = 0;
    SID_NAME_USE use;
    NTSTATUS status = SecLookupAccountName(&name, &sidBytes, nullptr, &use, &domainBytes, nullptr);
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_INVALID_SID : status;
    *sid = KavAllocate(sidBytes, KAV_TAG_REQUEST);
    WCHAR domainBuffer[kDomainBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING domain;
    RtlInitEmptyUnicodeString(&domain, domainBuffer, kDomainBufferBytes);
    if (!*sid) return STATUS_NO_MEMORY;
    status = SecLookupAccountName(&name, &sidBytes, *sid, &use, &domainBytes, &domain);
    if (!NT_SUCCESS(status)) return status;
    return RtlValidSid(*sid) ? STATUS_SUCCESS : STATUS_INVALID_SID;
}

NTSTATUS kavdriver_InitializePortSD(const char16_t* account, PortSecurity* security) {
    if (IsVersionXP()) {
        security->filterManagerDefault = TRUE;
        return FltBuildDefaultSecurityDescriptor(&security->descriptor, FLT_PORT_ALL_ACCESS);
    }
    NTSTATUS status = LookUpAccountSid(account, &security->sid);
    if (!NT_SUCCESS(status)) return status;
    ULONG aclBytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG) + RtlLengthSid(security->sid);
    security->acl = static_cast<PACL>(KavAllocate(aclBytes, KAV_TAG_REQUEST));
    security->descriptor = KavAllocate(sizeof(SECURITY_DESCRIPTOR), KAV_TAG_REQUEST);
    if (!security->acl || !security->descriptor) return STATUS_NO_MEMORY;
    status = RtlCreateAcl(security->acl, aclBytes, ACL_REVISION_DS);
    if (NT_SUCCESS(status)) status = RtlAddAccessAllowedAce(security->acl, ACL_REVISION_DS, GENERIC_ALL, security->sid);
    if (NT_SUCCESS(status)) status = RtlCreateSecurityDescriptor(security->descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status)) status = RtlSetDaclSecurityDescriptor(security->descriptor, TRUE, security->acl, FALSE);
    if (NT_SUCCESS(status)) status = RtlSetOwnerSecurityDescriptor(security->descriptor, security->sid, FALSE);
    return status;
}

VOID RecordConnection(ULONG owner, PFLT_PORT client) {
    g_Kav.ClientPort[owner] = client;
    g_Kav.ClientProcess[owner] = PsGetCurrentProcess();
    g_Kav.ClientProcessId[owner] = PsGetCurrentProcessId();
}

NTSTATUS kavdriver_Connect(PFLT_PORT ClientPort, PVOID, PVOID, ULONG, PVOID* ConnectionCookie) {
    RecordConnection(KAV_OWNER_PROFILE, ClientPort);
    *ConnectionCookie = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS kavdriver_DVConnect(PFLT_PORT ClientPort, PVOID, PVOID, ULONG, PVOID* ConnectionCookie) {
    RecordConnection(KAV_OWNER_SHARING, ClientPort);
    *ConnectionCookie = nullptr;
    return STATUS_SUCCESS;
}

// The owner's connection is gone: with the other owner still connected only this owner's
// sessions go; with none left both instances are detached, which deletes every session.
VOID kavdriver_Disconnect(ULONG owner) {
    KavAcquireInstanceLock();
    FltCloseClientPort(g_Kav.Filter, &g_Kav.ClientPort[owner]);
    g_Kav.ClientPort[owner] = nullptr;
    const ULONG other = owner == KAV_OWNER_PROFILE ? KAV_OWNER_SHARING : KAV_OWNER_PROFILE;
    if (g_Kav.ClientPort[other]) {
        KAVRequest_DeleteSessionListByService(KavOwnerCode(owner));
    } else {
        KavDetachAllInstances();
    }
    KavReleaseInstanceLock();
}

VOID kavdriver_DisconnectCb(PVOID) {
    kavdriver_Disconnect(KAV_OWNER_PROFILE);
}

VOID kavdriver_DVDisconnectCb(PVOID) {
    kavdriver_Disconnect(KAV_OWNER_SHARING);
}

NTSTATUS kavdriver_MessageNotifyCb(PVOID, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength, PULONG Returned) {
    return kavdriver_DispatchMessage(kavjit::kOwnerProfile, In, InLength, Out, OutLength, Returned);
}

NTSTATUS kavdriver_DVMessageNotifyCb(PVOID, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength, PULONG Returned) {
    return kavdriver_DispatchMessage(kavjit::kOwnerSharing, In, InLength, Out, OutLength, Returned);
}

const PortDefinition kPorts[KAV_OWNER_COUNT] = {
    {u"\\KAVJITPort", u"NT SERVICE\\qvrProfile", kavdriver_Connect, kavdriver_DisconnectCb,
     kavdriver_MessageNotifyCb},
    {u"\\KAVJITDropvalePort", u"NT SERVICE\\qvrDropvale", kavdriver_DVConnect, kavdriver_DVDisconnectCb,
     kavdriver_DVMessageNotifyCb},
};

VOID CreatePort(ULONG owner) {
    const PortDefinition& definition = kPorts[owner];
    PortSecurity security;
    NTSTATUS status = kavdriver_InitializePortSD(definition.account, &security);
    if (!NT_SUCCESS(status)) {
        KavTraceError(KAV_TRACE_INSTANCE, 10, "port descriptor failed", status);
        return;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, definition.portName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                               security.descriptor);
    status = FltCreateCommunicationPort(g_Kav.Filter, &g_Kav.ServerPort[owner], &attributes, nullptr,
                                        definition.connect, definition.disconnect, definition.message, 1);
    if (!NT_SUCCESS(status)) {
        g_Kav.ServerPort[owner] = nullptr;
        KavTraceError(KAV_TRACE_INSTANCE, 11, "FltCreateCommunicationPort failed", status);
    }
}

}  // namespace

// The port-creation thread: the profile port, then the file-sharing port; a failure of one
// leaves the other.
VOID kavdriver_CreateCommunicationPort(PVOID) {
    CreatePort(KAV_OWNER_PROFILE);
    CreatePort(KAV_OWNER_SHARING);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
