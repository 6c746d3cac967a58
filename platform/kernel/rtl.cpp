// Rtl helpers (counted strings, SIDs, ACLs, security descriptors) over the security area,
// account lookup, routine lookup by name, and the absent trace facility.
#include "kernel/internal.h"

#include <cstdarg>
#include <cstring>

#include "core/strings.h"
#include "core/text.h"

namespace kav::kernel {
namespace {

constexpr ULONG kStringTag = 0x72745355;  // "UStr"

std::u16string_view View(PCUNICODE_STRING s) {
    return s && s->Buffer ? std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string_view();
}

NTSTATUS FromWin32(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return STATUS_SUCCESS;
        case ERROR_INSUFFICIENT_BUFFER:
            return STATUS_BUFFER_TOO_SMALL;
        case ERROR_INVALID_SID:
            return STATUS_INVALID_SID;
        case ERROR_INVALID_ACL:
            return STATUS_INVALID_ACL;
        case ERROR_INVALID_SECURITY_DESCR:
            return STATUS_INVALID_SECURITY_DESCR;
        case ERROR_UNKNOWN_REVISION:
            return STATUS_UNKNOWN_REVISION;
        case ERROR_ALLOTTED_SPACE_EXCEEDED:
            return STATUS_ALLOTTED_SPACE_EXCEEDED;
        case ERROR_NONE_MAPPED:
            return STATUS_NONE_MAPPED;
        case ERROR_NOT_ENOUGH_MEMORY:
            return STATUS_NO_MEMORY;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS LastStatus(BOOL ok) {
    return ok ? STATUS_SUCCESS : FromWin32(GetLastError());
}

// Copies text into a counted string, allocating it when asked; the terminator is added when
// it fits, as the kernel's helpers do.
NTSTATUS StoreString(PUNICODE_STRING out, std::u16string_view text, bool allocate) {
    size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes > UNICODE_STRING_MAX_BYTES) return STATUS_INVALID_PARAMETER;
    if (allocate) {
        auto* buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
        if (!buffer) return STATUS_NO_MEMORY;
        out->Buffer = buffer;
        out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > out->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (bytes) std::memcpy(out->Buffer, text.data(), bytes);
    out->Length = static_cast<USHORT>(bytes);
    if (bytes + sizeof(WCHAR) <= out->MaximumLength) out->Buffer[text.size()] = 0;
    return STATUS_SUCCESS;
}

struct NamedRoutine {
    const char* name;
    void* address;
};

}  // namespace
}  // namespace kav::kernel

using namespace kav::kernel;

extern "C" {

// ---- Counted strings -----------------------------------------------------------------------

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    size_t bytes = SourceString ? kav::core::WideLength(SourceString) * sizeof(WCHAR) : 0;
    if (bytes > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) bytes = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = SourceString ? static_cast<USHORT>(bytes + sizeof(WCHAR)) : 0;
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

NTSTATUS NTAPI RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString &&
        kav::core::WideLength(SourceString) * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR))
        return STATUS_NAME_TOO_LONG;
    RtlInitUnicodeString(DestinationString, SourceString);
    return STATUS_SUCCESS;
}

VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!Source || Source->Length == 0) return STATUS_SUCCESS;
    if (Destination->Length + Source->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<BYTE*>(Destination->Buffer) + Destination->Length, Source->Buffer,
                 Source->Length);
    Destination->Length += Source->Length;
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, Source);
    return RtlAppendUnicodeStringToString(Destination, &s);
}

LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                   BOOLEAN CaseInSensitive) {
    std::u16string_view a = View(String1), b = View(String2);
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a[i], y = b[i];
        if (CaseInSensitive) {
            x = kav::ToUpperW(x);
            y = kav::ToUpperW(y);
        }
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(a.size()) - static_cast<LONG>(b.size());
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                     BOOLEAN CaseInSensitive) {
    if (String1->Length > String2->Length) return FALSE;
    UNICODE_STRING head{String1->Length, String1->Length, String2->Buffer};
    return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0 ? TRUE : FALSE;
}

WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    return kav::ToUpperW(SourceCharacter);
}

NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    std::u16string upper(View(SourceString));
    for (auto& c : upper) c = kav::ToUpperW(c);
    return StoreString(DestinationString, upper, AllocateDestinationString != FALSE);
}

NTSTATUS NTAPI RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut) {
    if (!StringIn || !StringOut || Flags > 3) return STATUS_INVALID_PARAMETER;
    if (StringIn->Length == 0 && !(Flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING)) {
        *StringOut = UNICODE_STRING{0, 0, nullptr};
        return STATUS_SUCCESS;
    }
    return StoreString(StringOut, View(StringIn), true);
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
    *UnicodeString = UNICODE_STRING{0, 0, nullptr};
}

NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    std::u16string digits;
    do {
        ULONG d = Value % Base;
        digits.insert(digits.begin(), static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10));
        Value /= Base;
    } while (Value);
    return StoreString(String, digits, false);
}

NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    std::u16string_view s = View(String);
    size_t i = 0;
    while (i < s.size() && s[i] == u' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
    if (Base == 0) {
        Base = 10;
        if (i + 1 < s.size() && s[i] == u'0') {
            WCHAR p = kav::ToUpperW(s[i + 1]);
            if (p == u'X')
                Base = 16;
            else if (p == u'O')
                Base = 8;
            else if (p == u'B')
                Base = 2;
            if (Base != 10) i += 2;
        }
    } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG v = 0;
    for (; i < s.size(); ++i) {
        WCHAR c = kav::ToUpperW(s[i]);
        ULONG d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : 99;
        if (d >= Base) break;
        v = v * Base + d;
    }
    *Value = negative ? 0u - v : v;
    return STATUS_SUCCESS;
}

VOID NTAPI RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
    std::memmove(Destination, Source, Length);
}

SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const BYTE*>(Source1);
    auto* b = static_cast<const BYTE*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

// ---- SIDs, ACLs, security descriptors ------------------------------------------------------

BOOLEAN NTAPI RtlValidSid(PSID Sid) {
    return Sid && IsValidSid(Sid) ? TRUE : FALSE;
}
ULONG NTAPI RtlLengthSid(PSID Sid) {
    return GetLengthSid(Sid);
}
BOOLEAN NTAPI RtlEqualSid(PSID Sid1, PSID Sid2) {
    return EqualSid(Sid1, Sid2) ? TRUE : FALSE;
}
ULONG NTAPI RtlLengthRequiredSid(ULONG SubAuthorityCount) {
    return GetSidLengthRequired(static_cast<UCHAR>(SubAuthorityCount));
}
PULONG NTAPI RtlSubAuthoritySid(PSID Sid, ULONG SubAuthority) {
    return GetSidSubAuthority(Sid, SubAuthority);
}

NTSTATUS NTAPI RtlCopySid(ULONG DestinationSidLength, PSID DestinationSid, PSID SourceSid) {
    return CopySid(DestinationSidLength, DestinationSid, SourceSid) ? STATUS_SUCCESS
                                                                    : STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS NTAPI RtlInitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY IdentifierAuthority,
                                UCHAR SubAuthorityCount) {
    return LastStatus(InitializeSid(Sid, IdentifierAuthority, SubAuthorityCount));
}

NTSTATUS NTAPI RtlConvertSidToUnicodeString(PUNICODE_STRING UnicodeString, PSID Sid,
                                            BOOLEAN AllocateDestinationString) {
    if (!RtlValidSid(Sid)) return STATUS_INVALID_SID;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(Sid, &text)) return STATUS_NO_MEMORY;
    NTSTATUS st = StoreString(UnicodeString, text, AllocateDestinationString != FALSE);
    LocalFree(text);
    return st;
}

NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision) {
    return LastStatus(InitializeAcl(Acl, AclLength, AclRevision));
}
NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid) {
    return LastStatus(AddAccessAllowedAce(Acl, AceRevision, AccessMask, Sid));
}
NTSTATUS NTAPI RtlAddAccessAllowedAceEx(PACL Acl, ULONG AceRevision, ULONG AceFlags, ACCESS_MASK AccessMask,
                                        PSID Sid) {
    return LastStatus(AddAccessAllowedAceEx(Acl, AceRevision, AceFlags, AccessMask, Sid));
}
BOOLEAN NTAPI RtlValidAcl(PACL Acl) {
    return IsValidAcl(Acl) ? TRUE : FALSE;
}

NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision) {
    return LastStatus(InitializeSecurityDescriptor(SecurityDescriptor, Revision));
}
NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, BOOLEAN DaclPresent,
                                            PACL Dacl, BOOLEAN DaclDefaulted) {
    return LastStatus(SetSecurityDescriptorDacl(SecurityDescriptor, DaclPresent, Dacl, DaclDefaulted));
}
NTSTATUS NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PBOOLEAN DaclPresent,
                                            PACL* Dacl, PBOOLEAN DaclDefaulted) {
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(SecurityDescriptor, &present, Dacl, &defaulted)) return LastStatus(FALSE);
    *DaclPresent = present ? TRUE : FALSE;
    if (DaclDefaulted) *DaclDefaulted = defaulted ? TRUE : FALSE;
    return STATUS_SUCCESS;
}
NTSTATUS NTAPI RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, PSID Owner,
                                             BOOLEAN OwnerDefaulted) {
    return LastStatus(SetSecurityDescriptorOwner(SecurityDescriptor, Owner, OwnerDefaulted));
}
BOOLEAN NTAPI RtlValidSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return IsValidSecurityDescriptor(SecurityDescriptor) ? TRUE : FALSE;
}
ULONG NTAPI RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    return GetSecurityDescriptorLength(SecurityDescriptor);
}
NTSTATUS NTAPI RtlAbsoluteToSelfRelativeSD(PSECURITY_DESCRIPTOR AbsoluteSecurityDescriptor,
                                           PSECURITY_DESCRIPTOR SelfRelativeSecurityDescriptor,
                                           PULONG BufferLength) {
    DWORD length = *BufferLength;
    BOOL ok = MakeSelfRelativeSD(AbsoluteSecurityDescriptor, SelfRelativeSecurityDescriptor, &length);
    *BufferLength = length;
    return LastStatus(ok);
}

NTSTATUS NTAPI SecLookupAccountName(PUNICODE_STRING Name, PULONG SidSize, PSID Sid, PSID_NAME_USE NameUse,
                                    PULONG DomainSize, PUNICODE_STRING ReferencedDomain) {
    if (!Name || !SidSize || !NameUse) return STATUS_INVALID_PARAMETER;
    std::u16string account(View(Name));
    DWORD sidBytes = *SidSize;
    WCHAR domain[256];
    DWORD domainChars = 256;
    if (!LookupAccountNameW(nullptr, account.c_str(), sidBytes ? Sid : nullptr, &sidBytes, domain,
                            &domainChars, NameUse)) {
        DWORD e = GetLastError();
        if (e != ERROR_INSUFFICIENT_BUFFER) return e == ERROR_NONE_MAPPED ? STATUS_NONE_MAPPED : FromWin32(e);
        *SidSize = sidBytes;
        if (DomainSize) *DomainSize = domainChars * sizeof(WCHAR);
        return STATUS_BUFFER_TOO_SMALL;
    }
    *SidSize = sidBytes;
    ULONG domainBytes = domainChars * sizeof(WCHAR);
    if (DomainSize) *DomainSize = domainBytes;
    if (ReferencedDomain) {
        if (domainBytes > ReferencedDomain->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
        StoreString(ReferencedDomain, std::u16string_view(domain, domainChars), false);
    }
    return STATUS_SUCCESS;
}

// ---- Routines by name, tracing, debug output -----------------------------------------------

PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    // Only what a driver probes for at run time; transaction routines are absent (no TxF).
    static const NamedRoutine kRoutines[] = {
        {"ExAllocatePool2", reinterpret_cast<void*>(&ExAllocatePool2)},
        {"ExAllocatePoolZero", reinterpret_cast<void*>(&ExAllocatePoolZero)},
        {"RtlGetVersion", reinterpret_cast<void*>(&RtlGetVersion)},
        {"KeQuerySystemTimePrecise", reinterpret_cast<void*>(&KeQuerySystemTimePrecise)},
        {"PsGetProcessId", reinterpret_cast<void*>(&PsGetProcessId)},
    };
    std::string name = kav::core::Utf16To8(std::u16string(View(SystemRoutineName)));
    for (const auto& r : kRoutines)
        if (name == r.name) return r.address;
    return nullptr;
}

PVOID FLTAPI FltGetRoutineAddress(PCSTR FltMgrRoutineName) {
    // FltCreateFileEx2 is present; the transaction-context and enlistment routines are not.
    static const NamedRoutine kRoutines[] = {
        {"FltCreateFileEx2", reinterpret_cast<void*>(&FltCreateFileEx2)},
        {"FltGetFileNameInformationUnsafe", reinterpret_cast<void*>(&FltGetFileNameInformationUnsafe)},
    };
    if (!FltMgrRoutineName) return nullptr;
    for (const auto& r : kRoutines)
        if (std::strcmp(FltMgrRoutineName, r.name) == 0) return r.address;
    return nullptr;
}

NTSTATUS NTAPI IoWMIWriteEvent(PVOID WnodeEventItem) {
    // No logger session exists, so any logger handle in the event is unknown.
    return WnodeEventItem ? STATUS_INVALID_HANDLE : STATUS_INVALID_PARAMETER;
}

ULONG DbgPrint(PCSTR, ...) {
    return STATUS_SUCCESS;
}

}  // extern "C"
