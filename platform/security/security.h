// Public Win32 security API of the platform: SIDs, ACLs, security descriptors, SDDL, the
// access-control helpers of aclapi, access checks, tokens and privileges, logon, accounts,
// LSA logon sessions and policy, user names, domain controllers. Crypto has its own header;
// directory services (ADSI) are the directory area's.
#pragma once

#include "core/core.h"
#include "core/rights.h"
#include "core/wintypes.h"

// Codes of this area that the shared table may not carry yet.
#ifndef ERROR_UNKNOWN_REVISION
#define ERROR_UNKNOWN_REVISION 1305L
#endif
#ifndef ERROR_REVISION_MISMATCH
#define ERROR_REVISION_MISMATCH 1306L
#endif
#ifndef ERROR_DOMAIN_CONTROLLER_NOT_FOUND
#define ERROR_DOMAIN_CONTROLLER_NOT_FOUND 1908L
#endif

// ---- SIDs ----------------------------------------------------------------------------------
typedef PVOID PSID;
// The six bytes hold one big-endian number, so the values below put it in the last byte: { 0, 0,
// 0, 0, 0, 5 } is authority 5, printed as the 5 in S-1-5-... . A byte array also keeps the SID
// header free of padding.
typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;
// Variable-length: an 8-byte header (1 + 1 + 6) followed by SubAuthorityCount DWORDs, of which the
// declaration shows just the first. S-1-5-32-544 has two, so it takes 8 + 2 * 4 = 16 bytes while
// sizeof(SID) is 12. Plain assignment would cut off the rest; copy with CopySid and a length from
// GetLengthSid.
typedef struct _SID {
    BYTE Revision;
    // Determines the length of the whole SID, so a wrong count makes readers run past the buffer.
    // The upper limit is SID_MAX_SUB_AUTHORITIES.
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[ANYSIZE_ARRAY];
} SID, *PISID;
// Holds a pointer to the SID, not the SID itself, so copying this struct leaves both copies
// sharing one SID. In group lists Attributes carries the SE_GROUP_* bits.
typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
// Largest possible SID: 12 - 4 + 15 * 4 = 68 bytes. The subtraction removes the one sub-authority
// already counted in sizeof(SID). A stack buffer of this size fits whatever CreateWellKnownSid or
// CopySid writes.
#define SECURITY_MAX_SID_SIZE (sizeof(SID) - sizeof(DWORD) + (SID_MAX_SUB_AUTHORITIES * sizeof(DWORD)))

// The authority macros are brace lists, not expressions: they can initialize a
// SID_IDENTIFIER_AUTHORITY variable, whose address then goes to AllocateAndInitializeSid or
// InitializeSid, but cannot be passed as an argument directly.
#define SECURITY_NULL_SID_AUTHORITY \
    { 0, 0, 0, 0, 0, 0 }
#define SECURITY_WORLD_SID_AUTHORITY \
    { 0, 0, 0, 0, 0, 1 }
#define SECURITY_LOCAL_SID_AUTHORITY \
    { 0, 0, 0, 0, 0, 2 }
#define SECURITY_CREATOR_SID_AUTHORITY \
    { 0, 0, 0, 0, 0, 3 }
#define SECURITY_NT_AUTHORITY \
    { 0, 0, 0, 0, 0, 5 }
#define SECURITY_APP_PACKAGE_AUTHORITY \
    { 0, 0, 0, 0, 0, 15 }
#define SECURITY_MANDATORY_LABEL_AUTHORITY \
    { 0, 0, 0, 0, 0, 16 }

// A relative identifier has meaning only together with its authority. The value 0 appears four
// times here and names four different SIDs: S-1-0-0, S-1-1-0, S-1-2-0 and S-1-3-0. Comparing
// sub-authorities without the authority would mix them up.
#define SECURITY_NULL_RID 0x00000000L
#define SECURITY_WORLD_RID 0x00000000L
#define SECURITY_LOCAL_RID 0x00000000L
#define SECURITY_CREATOR_OWNER_RID 0x00000000L
#define SECURITY_CREATOR_GROUP_RID 0x00000001L
#define SECURITY_CREATOR_OWNER_RIGHTS_RID 0x00000004L
// From here to SECURITY_SERVICE_ID_BASE_RID the values belong under SECURITY_NT_AUTHORITY, which
// is why 1 can repeat: S-1-5-1 is dial-up, S-1-3-1 is creator group.
#define SECURITY_DIALUP_RID 0x00000001L
#define SECURITY_NETWORK_RID 0x00000002L
#define SECURITY_BATCH_RID 0x00000003L
#define SECURITY_INTERACTIVE_RID 0x00000004L
#define SECURITY_LOGON_IDS_RID 0x00000005L
// Counts sub-authorities, not sessions: a logon SID is S-1-5-5-X-Y, the RID 5 plus two values that
// identify the logon.
#define SECURITY_LOGON_IDS_RID_COUNT 3L
#define SECURITY_SERVICE_RID 0x00000006L
#define SECURITY_ANONYMOUS_LOGON_RID 0x00000007L
#define SECURITY_PRINCIPAL_SELF_RID 0x0000000AL
#define SECURITY_AUTHENTICATED_USER_RID 0x0000000BL
#define SECURITY_RESTRICTED_CODE_RID 0x0000000CL
#define SECURITY_TERMINAL_SERVER_RID 0x0000000DL
#define SECURITY_THIS_ORGANIZATION_RID 0x0000000FL
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012L
#define SECURITY_LOCAL_SERVICE_RID 0x00000013L
#define SECURITY_NETWORK_SERVICE_RID 0x00000014L
// 0x15 is 21, the first sub-authority of machine and domain SIDs. Three more numbers identify the
// machine or domain and the account's RID comes last: S-1-5-21-a-b-c-500.
#define SECURITY_NT_NON_UNIQUE 0x00000015L
// 0x20 is 32. The DOMAIN_ALIAS_RID_* values follow it as second sub-authority, so the local
// Administrators group is S-1-5-32-544 on every machine.
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020L
#define SECURITY_SERVICE_ID_BASE_RID 0x00000050L
// The base RID 80 plus five DWORDs derived from the service name, six sub-authorities in total.
#define SECURITY_SERVICE_ID_RID_COUNT 6L
// This one and the two after it go under SECURITY_APP_PACKAGE_AUTHORITY: S-1-15-2-1 stands for all
// app packages, while capability SIDs start with S-1-15-3.
#define SECURITY_APP_PACKAGE_BASE_RID 0x00000002L
#define SECURITY_BUILTIN_PACKAGE_ANY_PACKAGE 0x00000001L
#define SECURITY_CAPABILITY_BASE_RID 0x00000003L

// 0x1F4 is 500. User and group RIDs are appended to a machine or domain SID, so the built-in
// administrator is recognized by its last sub-authority even after the account is renamed.
#define DOMAIN_USER_RID_ADMIN 0x000001F4L
#define DOMAIN_USER_RID_GUEST 0x000001F5L
#define DOMAIN_USER_RID_DEFAULT_ACCOUNT 0x000001F7L
#define DOMAIN_GROUP_RID_ADMINS 0x00000200L
#define DOMAIN_GROUP_RID_USERS 0x00000201L
#define DOMAIN_GROUP_RID_GUESTS 0x00000202L
#define DOMAIN_GROUP_RID_COMPUTERS 0x00000203L
#define DOMAIN_GROUP_RID_CONTROLLERS 0x00000204L
// 0x220 is 544. The alias RIDs sit under the fixed S-1-5-32 prefix, unlike the DOMAIN_GROUP_RID_*
// values, which need the SID of a particular domain.
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220L
#define DOMAIN_ALIAS_RID_USERS 0x00000221L
#define DOMAIN_ALIAS_RID_GUESTS 0x00000222L
#define DOMAIN_ALIAS_RID_POWER_USERS 0x00000223L
#define DOMAIN_ALIAS_RID_BACKUP_OPS 0x00000227L
#define DOMAIN_ALIAS_RID_REMOTE_DESKTOP_USERS 0x0000022BL
#define DOMAIN_ALIAS_RID_MONITORING_USERS 0x0000022EL
#define DOMAIN_ALIAS_RID_LOGGING_USERS 0x0000022FL

// Integrity levels are the last sub-authority of S-1-16-x, and larger means more privileged.
// Compare them with >= or <, not for equality, because values between the named steps exist:
// medium plus is 0x2000 + 0x100 = 0x2100, which is above medium yet below high (0x3000).
#define SECURITY_MANDATORY_UNTRUSTED_RID 0x00000000L
#define SECURITY_MANDATORY_LOW_RID 0x00001000L
#define SECURITY_MANDATORY_MEDIUM_RID 0x00002000L
#define SECURITY_MANDATORY_MEDIUM_PLUS_RID (SECURITY_MANDATORY_MEDIUM_RID + 0x100)
#define SECURITY_MANDATORY_HIGH_RID 0x00003000L
#define SECURITY_MANDATORY_SYSTEM_RID 0x00004000L

// These numbers are selectors for CreateWellKnownSid and IsWellKnownSid, not RIDs: 26 selects the
// Administrators alias, whose RID is 544. The values are written out because the list has gaps,
// for example from 45 to 55; an entry added without its own value would take the next number and
// could select another SID.
typedef enum {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinCreatorGroupSid = 4,
    WinCreatorOwnerServerSid = 5,
    WinCreatorGroupServerSid = 6,
    WinNtAuthoritySid = 7,
    WinDialupSid = 8,
    WinNetworkSid = 9,
    WinBatchSid = 10,
    WinInteractiveSid = 11,
    WinServiceSid = 12,
    WinAnonymousSid = 13,
    WinProxySid = 14,
    WinEnterpriseControllersSid = 15,
    WinSelfSid = 16,
    WinAuthenticatedUserSid = 17,
    WinRestrictedCodeSid = 18,
    WinTerminalServerSid = 19,
    WinRemoteLogonIdSid = 20,
    WinLogonIdsSid = 21,
    WinLocalSystemSid = 22,
    WinLocalServiceSid = 23,
    WinNetworkServiceSid = 24,
    WinBuiltinDomainSid = 25,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinBuiltinGuestsSid = 28,
    WinBuiltinPowerUsersSid = 29,
    WinBuiltinAccountOperatorsSid = 30,
    WinBuiltinSystemOperatorsSid = 31,
    WinBuiltinPrintOperatorsSid = 32,
    WinBuiltinBackupOperatorsSid = 33,
    WinBuiltinReplicatorSid = 34,
    WinBuiltinPreWindows2000CompatibleAccessSid = 35,
    WinBuiltinRemoteDesktopUsersSid = 36,
    WinBuiltinNetworkConfigurationOperatorsSid = 37,
    // The WinAccount* kinds are relative to a domain or machine, so CreateWellKnownSid needs its
    // DomainSid argument for them; the built-in and NT-authority kinds have a fixed SID.
    WinAccountAdministratorSid = 38,
    WinAccountGuestSid = 39,
    WinAccountKrbtgtSid = 40,
    WinAccountDomainAdminsSid = 41,
    WinAccountDomainUsersSid = 42,
    WinAccountDomainGuestsSid = 43,
    WinAccountComputersSid = 44,
    WinAccountControllersSid = 45,
    WinBuiltinPerfMonitoringUsersSid = 55,
    WinBuiltinPerfLoggingUsersSid = 56,
    WinThisOrganizationSid = 60,
    WinLowLabelSid = 66,
    WinMediumLabelSid = 67,
    WinHighLabelSid = 68,
    WinSystemLabelSid = 69,
    WinCreatorOwnerRightsSid = 71,
    WinBuiltinAnyPackageSid = 84,
} WELL_KNOWN_SID_TYPE;

// Numbering starts at 1 and runs on implicitly to 11 for SidTypeLogonSession, so 0 is no valid
// result and an entry inserted in the middle would shift the later ones. The account lookups
// report it through peUse.
typedef enum _SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
    SidTypeLogonSession
} SID_NAME_USE,
    *PSID_NAME_USE;

// Takes at most eight sub-authorities; nSubAuthorityCount tells how many of the eight arguments
// count, and the others are passed as 0. For S-1-5-32-544 pass the NT authority, count 2, then 32,
// 544 and six zeros. Release the result with FreeSid, not LocalFree.
BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid);
// By the Win32 contract it returns null on success, the reverse of the usual pointer convention.
// It is the partner of AllocateAndInitializeSid; SIDs from the string conversions go to LocalFree
// instead.
PVOID WINAPI FreeSid(PSID pSid);
// Writes the header but leaves the sub-authorities unset. The caller provides a buffer of
// GetSidLengthRequired bytes and then stores each sub-authority through GetSidSubAuthority; until
// that is done the SID must not be used.
BOOL WINAPI InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount);
BOOL WINAPI IsValidSid(PSID pSid);
BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
// Compares everything except the last sub-authority, so S-1-5-32-544 and S-1-5-32-545 match here
// but not under EqualSid. With account SIDs this tells whether two accounts share a domain.
BOOL WINAPI EqualPrefixSid(PSID pSid1, PSID pSid2);
// Relies on the count inside the SID, so the result means nothing for an invalid one; check data
// from outside with IsValidSid first.
DWORD WINAPI GetLengthSid(PSID pSid);
// Works from the count alone, 8 + 4 * n: 12 bytes for one sub-authority, 16 for two, 68 for
// fifteen.
DWORD WINAPI GetSidLengthRequired(UCHAR nSubAuthorityCount);
BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
// Returns a pointer into the SID, so writing through it changes the SID and the pointer dies with
// it. The index must be below *GetSidSubAuthorityCount; the integrity level or RID sits at count -
// 1.
PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
PUCHAR WINAPI GetSidSubAuthorityCount(PSID pSid);
PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID pSid);
// cbSid is in and out: the buffer's size in bytes before the call, the needed or used size after
// it. It must be set before the call, and again before the variable is reused for another SID.
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID DomainSid, PSID pSid, DWORD* cbSid);
BOOL WINAPI IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE WellKnownSidType);
// The string forms are allocated with LocalAlloc; the caller frees them with LocalFree.
BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
// By the Win32 contract the SID returned here also comes from LocalAlloc and goes to LocalFree,
// not FreeSid.
BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);

// ---- ACLs and ACEs ---------------------------------------------------------------------------
typedef struct _ACL {
    // The header is 8 bytes and the ACEs follow it directly, packed one after another. There is no
    // offset table: the next ACE is found by adding the current one's AceSize.
    BYTE AclRevision;
    BYTE Sbz1;
    // Size of the whole buffer including free room after the last ACE, not just the bytes used.
    // Being a WORD it caps an ACL at 64 KB less one byte; GetAclInformation separates used from
    // free bytes.
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
// Common start of every ACE. Read AceType through this struct first and cast to the full type
// afterwards. AceSize covers the header, the mask and the trailing SID, and is the step to the
// next entry.
typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;
// The SID is stored inline and SidStart is merely its first DWORD, so the SID's address is
// &SidStart; its value is not a pointer. The size is sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) +
// GetLengthSid(sid): for S-1-5-32-544 that is 12 - 4 + 16 = 24 bytes, and an ACL with just this
// entry needs 8 + 24 = 32.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;
// Laid out exactly like the allowed ACE; only Header.AceType tells them apart. Access checks walk
// the ACL in order and stop once the outcome is settled, so a deny entry placed after a matching
// allow may have no effect.
typedef struct _ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;
// Belongs in a SACL. It grants and denies nothing; the two audit bits in Header.AceFlags choose
// whether successes, failures or both are recorded.
typedef struct _SYSTEM_AUDIT_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} SYSTEM_AUDIT_ACE, *PSYSTEM_AUDIT_ACE;
// Also lives in the SACL, but Mask holds SYSTEM_MANDATORY_LABEL_* policy bits instead of access
// rights, and the inline SID is an integrity level (S-1-16-x) rather than an account.
typedef struct _SYSTEM_MANDATORY_LABEL_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} SYSTEM_MANDATORY_LABEL_ACE, *PSYSTEM_MANDATORY_LABEL_ACE;

#define ACL_REVISION 2
// Needed for ACLs that hold object ACEs; plain allow, deny and audit entries work with revision 2.
#define ACL_REVISION_DS 4
#define MIN_ACL_REVISION ACL_REVISION
#define MAX_ACL_REVISION ACL_REVISION_DS

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define SYSTEM_ALARM_ACE_TYPE 0x3
#define ACCESS_ALLOWED_COMPOUND_ACE_TYPE 0x4
// Object ACEs carry a flags field and up to two optional GUIDs between the mask and the SID.
// Reading one as ACCESS_ALLOWED_ACE and taking &SidStart would therefore interpret those flags as
// a SID; check the type before casting.
#define ACCESS_ALLOWED_OBJECT_ACE_TYPE 0x5
#define ACCESS_DENIED_OBJECT_ACE_TYPE 0x6
#define SYSTEM_AUDIT_OBJECT_ACE_TYPE 0x7
#define SYSTEM_ALARM_OBJECT_ACE_TYPE 0x8
// Callback ACEs may hold application data after the SID, so their AceSize can be larger than the
// mask and SID account for.
#define ACCESS_ALLOWED_CALLBACK_ACE_TYPE 0x9
#define ACCESS_DENIED_CALLBACK_ACE_TYPE 0xA
#define SYSTEM_MANDATORY_LABEL_ACE_TYPE 0x11

// The low five bits of AceFlags steer inheritance. Object and container bits combined (0x3) pass
// an entry on to files and subfolders; adding INHERIT_ONLY_ACE (0xB) keeps it from applying to the
// folder itself. INHERITED_ACE marks entries that came from a parent.
#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
#define INHERIT_ONLY_ACE 0x8
#define INHERITED_ACE 0x10
// 0x1 | 0x2 | 0x4 | 0x8 | 0x10. The audit bits 0x40 and 0x80 lie outside it, so masking with this
// value strips them.
#define VALID_INHERIT_FLAGS 0x1F
#define SUCCESSFUL_ACCESS_ACE_FLAG 0x40
#define FAILED_ACCESS_ACE_FLAG 0x80

#define SYSTEM_MANDATORY_LABEL_NO_WRITE_UP 0x1
#define SYSTEM_MANDATORY_LABEL_NO_READ_UP 0x2
#define SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP 0x4
#define SYSTEM_MANDATORY_LABEL_VALID_MASK 0x7

#define MAXDWORD 0xffffffff

// The class must match the buffer type given to GetAclInformation: 1 fills
// ACL_REVISION_INFORMATION, 2 fills ACL_SIZE_INFORMATION.
typedef enum _ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation } ACL_INFORMATION_CLASS;
typedef struct _ACL_REVISION_INFORMATION {
    DWORD AclRevision;
} ACL_REVISION_INFORMATION;
// Used plus free bytes add up to AclSize. To enlarge an ACL, allocate AclBytesInUse plus the size
// of the new ACEs, initialize that buffer and copy the old entries: one 24-byte ACE in a 64-byte
// ACL gives 32 in use and 32 free.
typedef struct _ACL_SIZE_INFORMATION {
    DWORD AceCount;
    DWORD AclBytesInUse;
    DWORD AclBytesFree;
} ACL_SIZE_INFORMATION;

// Must come before any Add* call, since it writes the header that they read. nAclLength is the
// full buffer size, header included, and it has to fit the WORD AclSize. The adds do not grow the
// buffer, so compute the total for all entries beforehand.
BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
BOOL WINAPI IsValidAcl(PACL pAcl);
// Appends at the end and does not sort, so the caller is responsible for the order: explicit
// denies first, then explicit allows. The entry carries no inheritance flags; use the Ex form for
// those.
BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask,
                                  PSID pSid);
BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
BOOL WINAPI AddAccessDeniedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid);
// The two BOOLs are turned into SUCCESSFUL_ACCESS_ACE_FLAG and FAILED_ACCESS_ACE_FLAG and combined
// with AceFlags.
BOOL WINAPI AddAuditAccessAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD dwAccessMask, PSID pSid,
                                BOOL bAuditSuccess, BOOL bAuditFailure);
// MandatoryPolicy ends up in the ACE's Mask and pLabelSid must be an integrity SID, such as
// S-1-16-4096 for low (0x1000).
BOOL WINAPI AddMandatoryAce(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD MandatoryPolicy,
                            PSID pLabelSid);
// dwStartingAceIndex MAXDWORD appends.
BOOL WINAPI AddAce(PACL pAcl, DWORD dwAceRevision, DWORD dwStartingAceIndex, LPVOID pAceList,
                   DWORD nAceListLength);
// Hands out a pointer into the ACL, not a copy. It must not be freed, writing through it edits the
// ACL, and adding or deleting entries can leave it pointing at other data.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce);
// Later entries move down by one, so a loop that deletes while it counts upward skips the entry
// after each deletion. Count downward from AceCount - 1, or do not advance after a deletion.
BOOL WINAPI DeleteAce(PACL pAcl, DWORD dwAceIndex);
BOOL WINAPI GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                              ACL_INFORMATION_CLASS dwAclInformationClass);

// ---- Security descriptors ------------------------------------------------------------------------
typedef PVOID PSECURITY_DESCRIPTOR;
typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;
// Absolute form: the four parts are pointers to memory owned by the caller, which must stay valid
// as long as the descriptor is used. Copying the struct copies none of the SIDs or ACLs. Use the
// Get and Set functions rather than the fields, because a PSECURITY_DESCRIPTOR may equally be in
// the self-relative form.
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;
// Self-relative form: one contiguous block that can be stored or copied as bytes. The four DWORDs
// are offsets from the start of the descriptor, with 0 for a missing part. On 64-bit builds this
// header is 20 bytes against 40 for the absolute one, so reading one form through the other struct
// gives garbage.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

#define SECURITY_DESCRIPTOR_REVISION 1
// Covers the fixed absolute struct alone. A self-relative descriptor also contains its SIDs and
// ACLs; ask GetSecurityDescriptorLength for its size.
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
// Three states must be kept apart. With this bit clear, or set with a null DACL, there is no
// restriction and access is granted to everyone; with a DACL that has zero ACEs nobody is granted
// anything.
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERIT_REQ 0x0100
#define SE_SACL_AUTO_INHERIT_REQ 0x0200
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
// A protected DACL does not take over inheritable ACEs from its parent. The SACL bit that follows
// does the same for audit entries.
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_RM_CONTROL_VALID 0x4000
// Tells the two layouts apart: set means the offsets of SECURITY_DESCRIPTOR_RELATIVE, clear means
// the pointers of SECURITY_DESCRIPTOR.
#define SE_SELF_RELATIVE 0x8000

// These bits select which parts a get returns or a set writes, and they combine with OR: owner,
// group and DACL together are 0x7. In a set, a part whose bit is missing stays unchanged even if a
// pointer for it is passed.
#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
// Reading or writing the SACL requires SE_SECURITY_NAME enabled in the token. The integrity label
// has its own bit, although its ACE is stored in the SACL, so it can be read without that
// privilege.
#define SACL_SECURITY_INFORMATION 0x00000008L
#define LABEL_SECURITY_INFORMATION 0x00000010L
#define ATTRIBUTE_SECURITY_INFORMATION 0x00000020L
#define SCOPE_SECURITY_INFORMATION 0x00000040L
#define BACKUP_SECURITY_INFORMATION 0x00010000L
// The four high bits modify a set that also writes the matching ACL: 0x80000004 stores a DACL and
// cuts it off from inheritance. Protected and unprotected for the same ACL contradict each other.
#define PROTECTED_DACL_SECURITY_INFORMATION 0x80000000L
#define PROTECTED_SACL_SECURITY_INFORMATION 0x40000000L
#define UNPROTECTED_DACL_SECURITY_INFORMATION 0x20000000L
#define UNPROTECTED_SACL_SECURITY_INFORMATION 0x10000000L

// Produces an empty absolute descriptor with no owner, group, DACL or SACL, and must run before
// the Set functions. With no DACL present it restricts nothing until SetSecurityDescriptorDacl is
// called.
BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);
DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor);
BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision);
// The first mask says which bits to change and the second gives their new values; passing
// SE_DACL_PROTECTED and 0 clears protection and leaves the other bits alone.
BOOL WINAPI SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         SECURITY_DESCRIPTOR_CONTROL ControlBitsOfInterest,
                                         SECURITY_DESCRIPTOR_CONTROL ControlBitsToSet);
// Look at *lpbDaclPresent first: when it is FALSE, *pDacl is not set. TRUE with a null pointer is
// a null DACL, which allows everyone. The ACL pointer refers into the descriptor and is not freed
// separately.
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent,
                                      PACL* pDacl, LPBOOL lpbDaclDefaulted);
// Stores the pointer without copying the ACL, so the ACL must outlive the descriptor, and works on
// the absolute form only. TRUE with a null pDacl opens the object to everyone; to refuse everyone
// pass an initialized ACL without entries.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted);
BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbSaclPresent,
                                      PACL* pSacl, LPBOOL lpbSaclDefaulted);
BOOL WINAPI SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bSaclPresent, PACL pSacl,
                                      BOOL bSaclDefaulted);
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner,
                                       LPBOOL lpbOwnerDefaulted);
BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner,
                                       BOOL bOwnerDefaulted);
BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup,
                                       LPBOOL lpbGroupDefaulted);
BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup,
                                       BOOL bGroupDefaulted);
// Called twice: first with a zero length, which fails with ERROR_INSUFFICIENT_BUFFER and reports
// the size, then with a buffer of that size. The result no longer depends on the absolute
// descriptor's SIDs and ACLs.
BOOL WINAPI MakeSelfRelativeSD(PSECURITY_DESCRIPTOR pAbsoluteSecurityDescriptor,
                               PSECURITY_DESCRIPTOR pSelfRelativeSecurityDescriptor,
                               LPDWORD lpdwBufferLength);
// Splits one block into five caller buffers, with a size variable for each. The first call with
// zero sizes reports all of them; after the second the descriptor points into the other four
// buffers, so they have to be kept as long as it is.
BOOL WINAPI MakeAbsoluteSD(PSECURITY_DESCRIPTOR pSelfRelativeSecurityDescriptor,
                           PSECURITY_DESCRIPTOR pAbsoluteSecurityDescriptor,
                           LPDWORD lpdwAbsoluteSecurityDescriptorSize, PACL pDacl, LPDWORD lpdwDaclSize,
                           PACL pSacl, LPDWORD lpdwSaclSize, PSID pOwner, LPDWORD lpdwOwnerSize,
                           PSID pPrimaryGroup, LPDWORD lpdwPrimaryGroupSize);

// ---- SDDL ----------------------------------------------------------------------------------------
#define SDDL_REVISION_1 1
#define SDDL_REVISION SDDL_REVISION_1
// Results are allocated with LocalAlloc.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);
// SecurityInformation decides which parts appear in the text, so a bit left out silently drops
// that part, and a round trip through the string would lose it.
BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                                 DWORD RequestedStringSDRevision,
                                                                 SECURITY_INFORMATION SecurityInformation,
                                                                 LPWSTR* StringSecurityDescriptor,
                                                                 PULONG StringSecurityDescriptorLen);

// ---- Generic mapping and access checks -----------------------------------------------------------
typedef struct _GENERIC_MAPPING {
    // An object type fills these four with its own specific and standard rights; MapGenericMask
    // then replaces a generic bit in a request with the matching field. GENERIC_READ means
    // different rights for a file and a registry key, hence one mapping per type.
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;
typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;
// Variable-length like a SID: 8 bytes plus 12 per privilege (an 8-byte LUID and a DWORD), so 20
// bytes for one and 32 for two. sizeof covers one entry.
typedef struct _PRIVILEGE_SET {
    DWORD PrivilegeCount;
    // With PRIVILEGE_SET_ALL_NECESSARY, PrivilegeCheck demands every listed privilege; with 0 one
    // of them is enough.
    DWORD Control;
    LUID_AND_ATTRIBUTES Privilege[ANYSIZE_ARRAY];
} PRIVILEGE_SET, *PPRIVILEGE_SET;

// Rewrites the mask in place. Run it on the desired access before AccessCheck, which works with
// specific and standard rights and rejects a mask that still has generic bits.
void WINAPI MapGenericMask(PDWORD AccessMask, PGENERIC_MAPPING GenericMapping);
// ClientToken must be an impersonation token (1309 otherwise), as on Windows.
BOOL WINAPI AccessCheck(PSECURITY_DESCRIPTOR pSecurityDescriptor, HANDLE ClientToken, DWORD DesiredAccess,
                        PGENERIC_MAPPING GenericMapping, PPRIVILEGE_SET PrivilegeSet,
                        LPDWORD PrivilegeSetLength, LPDWORD GrantedAccess, LPBOOL AccessStatus);

// ---- Tokens --------------------------------------------------------------------------------------
#define TOKEN_ASSIGN_PRIMARY 0x0001
// Must be on the source handle for DuplicateToken, DuplicateTokenEx and ImpersonateLoggedOnUser
// with a primary token. TOKEN_READ does not include it, so a handle opened for reading alone
// cannot be duplicated.
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_QUERY_SOURCE 0x0010
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_ADJUST_GROUPS 0x0040
#define TOKEN_ADJUST_DEFAULT 0x0080
#define TOKEN_ADJUST_SESSIONID 0x0100
// 0x01FF is the OR of the nine token rights above, 0x0001 to 0x0100.
#define TOKEN_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x01FF)
#define TOKEN_READ (STANDARD_RIGHTS_READ | TOKEN_QUERY)
#define TOKEN_WRITE \
    (STANDARD_RIGHTS_WRITE | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT)
#define TOKEN_EXECUTE (STANDARD_RIGHTS_EXECUTE)

#define SE_GROUP_MANDATORY 0x00000001L
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002L
#define SE_GROUP_ENABLED 0x00000004L
#define SE_GROUP_OWNER 0x00000008L
// The group still matches deny ACEs but no longer allow ACEs. Administrators has this attribute in
// the filtered token of an unelevated administrator, so finding the SID in the group list does not
// prove the right; use CheckTokenMembership.
#define SE_GROUP_USE_FOR_DENY_ONLY 0x00000010L
#define SE_GROUP_INTEGRITY 0x00000020L
#define SE_GROUP_INTEGRITY_ENABLED 0x00000040L
#define SE_GROUP_RESOURCE 0x20000000L
// Two bits, so test with (a & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID; a nonzero test would accept
// either bit alone.
#define SE_GROUP_LOGON_ID 0xC0000000L

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001L
// Holding a privilege and having it enabled are different things: a listed privilege without this
// bit is not in effect until AdjustTokenPrivileges turns it on.
#define SE_PRIVILEGE_ENABLED 0x00000002L
// Takes the privilege out of the token for good; it cannot be enabled again in that token. To
// switch it off temporarily pass 0 as Attributes.
#define SE_PRIVILEGE_REMOVED 0x00000004L
#define SE_PRIVILEGE_USED_FOR_ACCESS 0x80000000L
#define PRIVILEGE_SET_ALL_NECESSARY 1

// Tokens store LUIDs, not these names, so a name first goes through LookupPrivilegeValueW. That
// function takes wide strings, so the constants fit it only where TEXT yields a wide literal.
#define SE_CREATE_TOKEN_NAME TEXT("SeCreateTokenPrivilege")
#define SE_ASSIGNPRIMARYTOKEN_NAME TEXT("SeAssignPrimaryTokenPrivilege")
#define SE_LOCK_MEMORY_NAME TEXT("SeLockMemoryPrivilege")
#define SE_INCREASE_QUOTA_NAME TEXT("SeIncreaseQuotaPrivilege")
#define SE_MACHINE_ACCOUNT_NAME TEXT("SeMachineAccountPrivilege")
#define SE_TCB_NAME TEXT("SeTcbPrivilege")
#define SE_SECURITY_NAME TEXT("SeSecurityPrivilege")
#define SE_TAKE_OWNERSHIP_NAME TEXT("SeTakeOwnershipPrivilege")
#define SE_LOAD_DRIVER_NAME TEXT("SeLoadDriverPrivilege")
#define SE_SYSTEM_PROFILE_NAME TEXT("SeSystemProfilePrivilege")
#define SE_SYSTEMTIME_NAME TEXT("SeSystemtimePrivilege")
#define SE_PROF_SINGLE_PROCESS_NAME TEXT("SeProfileSingleProcessPrivilege")
#define SE_INC_BASE_PRIORITY_NAME TEXT("SeIncreaseBasePriorityPrivilege")
#define SE_CREATE_PAGEFILE_NAME TEXT("SeCreatePagefilePrivilege")
#define SE_CREATE_PERMANENT_NAME TEXT("SeCreatePermanentPrivilege")
#define SE_BACKUP_NAME TEXT("SeBackupPrivilege")
#define SE_RESTORE_NAME TEXT("SeRestorePrivilege")
#define SE_SHUTDOWN_NAME TEXT("SeShutdownPrivilege")
#define SE_DEBUG_NAME TEXT("SeDebugPrivilege")
#define SE_AUDIT_NAME TEXT("SeAuditPrivilege")
#define SE_SYSTEM_ENVIRONMENT_NAME TEXT("SeSystemEnvironmentPrivilege")
#define SE_CHANGE_NOTIFY_NAME TEXT("SeChangeNotifyPrivilege")
#define SE_REMOTE_SHUTDOWN_NAME TEXT("SeRemoteShutdownPrivilege")
#define SE_UNDOCK_NAME TEXT("SeUndockPrivilege")
#define SE_SYNC_AGENT_NAME TEXT("SeSyncAgentPrivilege")
#define SE_ENABLE_DELEGATION_NAME TEXT("SeEnableDelegationPrivilege")
#define SE_MANAGE_VOLUME_NAME TEXT("SeManageVolumePrivilege")
#define SE_IMPERSONATE_NAME TEXT("SeImpersonatePrivilege")
#define SE_CREATE_GLOBAL_NAME TEXT("SeCreateGlobalPrivilege")
#define SE_TRUSTED_CREDMAN_ACCESS_NAME TEXT("SeTrustedCredManAccessPrivilege")
#define SE_RELABEL_NAME TEXT("SeRelabelPrivilege")
#define SE_INC_WORKING_SET_NAME TEXT("SeIncreaseWorkingSetPrivilege")
#define SE_TIME_ZONE_NAME TEXT("SeTimeZonePrivilege")
#define SE_CREATE_SYMBOLIC_LINK_NAME TEXT("SeCreateSymbolicLinkPrivilege")
#define SE_DELEGATE_SESSION_USER_IMPERSONATE_NAME TEXT("SeDelegateSessionUserImpersonatePrivilege")

typedef enum _TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation } TOKEN_TYPE, *PTOKEN_TYPE;
// Ordered from 0 to 3 by increasing power, so levels can be compared. At identification the server
// can query the client's token and run access checks but cannot open objects as the client; that
// starts at impersonation.
typedef enum _SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL,
    *PSECURITY_IMPERSONATION_LEVEL;
// Full and limited are the two halves of a split administrator token, reachable from each other
// through TokenLinkedToken. Default means there is no such pair, which says nothing about whether
// the user is an administrator.
typedef enum _TOKEN_ELEVATION_TYPE {
    TokenElevationTypeDefault = 1,
    TokenElevationTypeFull,
    TokenElevationTypeLimited
} TOKEN_ELEVATION_TYPE,
    *PTOKEN_ELEVATION_TYPE;
// Selects what GetTokenInformation writes, and the buffer must be read as the matching struct:
// TokenUser as TOKEN_USER, TokenIntegrityLevel as TOKEN_MANDATORY_LABEL. Numbers follow from
// position (TokenElevation is 20, TokenIntegrityLevel 25), so new entries may not be inserted in
// the middle.
typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
    TokenPrimaryGroup,
    TokenDefaultDacl,
    TokenSource,
    TokenType,
    TokenImpersonationLevel,
    TokenStatistics,
    TokenRestrictedSids,
    TokenSessionId,
    TokenGroupsAndPrivileges,
    TokenSessionReference,
    TokenSandBoxInert,
    TokenAuditPolicy,
    TokenOrigin,
    TokenElevationType,
    TokenLinkedToken,
    TokenElevation,
    TokenHasRestrictions,
    TokenAccessInformation,
    TokenVirtualizationAllowed,
    TokenVirtualizationEnabled,
    TokenIntegrityLevel,
    TokenUIAccess,
    TokenMandatoryPolicy,
    TokenLogonSid,
    TokenIsAppContainer,
    TokenCapabilities,
    TokenAppContainerSid,
    TokenAppContainerNumber,
    MaxTokenInfoClass
} TOKEN_INFORMATION_CLASS,
    *PTOKEN_INFORMATION_CLASS;

// The SID lies in the same buffer behind the struct, so sizeof(TOKEN_USER) is too small and the
// pointer becomes invalid when the buffer is freed. Copy the SID with CopySid to keep it.
typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;
// GroupCount entries follow, and their SIDs lie further on in the same buffer. The attributes
// matter as much as the SID: an entry may be disabled or for deny only.
typedef struct _TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[ANYSIZE_ARRAY];
} TOKEN_GROUPS, *PTOKEN_GROUPS;
// One privilege fits the struct as declared, 4 + 12 = 16 bytes; two need 28, so allocate for more
// than one. Used both for reading the list and as NewState for AdjustTokenPrivileges.
typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;
typedef struct _TOKEN_OWNER {
    PSID Owner;
} TOKEN_OWNER, *PTOKEN_OWNER;
typedef struct _TOKEN_PRIMARY_GROUP {
    PSID PrimaryGroup;
} TOKEN_PRIMARY_GROUP, *PTOKEN_PRIMARY_GROUP;
typedef struct _TOKEN_DEFAULT_DACL {
    PACL DefaultDacl;
} TOKEN_DEFAULT_DACL, *PTOKEN_DEFAULT_DACL;
typedef struct _TOKEN_ELEVATION {
    DWORD TokenIsElevated;
} TOKEN_ELEVATION, *PTOKEN_ELEVATION;
// The query opens a new handle, which the caller has to close.
typedef struct _TOKEN_LINKED_TOKEN {
    HANDLE LinkedToken;
} TOKEN_LINKED_TOKEN, *PTOKEN_LINKED_TOKEN;
// The level is the last sub-authority of Label.Sid: read it at index count - 1 and compare it with
// SECURITY_MANDATORY_*_RID.
typedef struct _TOKEN_MANDATORY_LABEL {
    SID_AND_ATTRIBUTES Label;
} TOKEN_MANDATORY_LABEL, *PTOKEN_MANDATORY_LABEL;
typedef struct _TOKEN_ORIGIN {
    LUID OriginatingLogonSession;
} TOKEN_ORIGIN, *PTOKEN_ORIGIN;
typedef struct _TOKEN_STATISTICS {
    LUID TokenId;
    // Identifies the logon session, so tokens of the same logon share it; it can be passed to
    // LsaGetLogonSessionData. TokenId by contrast belongs to this one token.
    LUID AuthenticationId;
    LARGE_INTEGER ExpirationTime;
    TOKEN_TYPE TokenType;
    // Meaningful only when TokenType is TokenImpersonation.
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    DWORD DynamicCharged;
    DWORD DynamicAvailable;
    DWORD GroupCount;
    DWORD PrivilegeCount;
    // Changes whenever the token is modified, so a stored copy shows whether cached groups or
    // privileges are out of date.
    LUID ModifiedId;
} TOKEN_STATISTICS, *PTOKEN_STATISTICS;

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// Fails with ERROR_NO_TOKEN when the thread is not impersonating, in which case callers fall back
// to OpenProcessToken. OpenAsSelf TRUE makes the open check use the process identity, needed when
// the impersonated client may not open its own token.
BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle);
// Yields an impersonation token, the kind AccessCheck requires. For a primary token, or for chosen
// access rights, use DuplicateTokenEx.
BOOL WINAPI DuplicateToken(HANDLE ExistingTokenHandle, SECURITY_IMPERSONATION_LEVEL ImpersonationLevel,
                           PHANDLE DuplicateTokenHandle);
BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD dwDesiredAccess,
                             LPSECURITY_ATTRIBUTES lpTokenAttributes,
                             SECURITY_IMPERSONATION_LEVEL ImpersonationLevel, TOKEN_TYPE TokenType,
                             PHANDLE phNewToken);
// Thread null: the calling thread. Token null: stop impersonating.
BOOL WINAPI SetThreadToken(PHANDLE Thread, HANDLE Token);
// Changes the calling thread until RevertToSelf. Check the result: after a failure the thread goes
// on with its former identity, usually the more powerful one.
BOOL WINAPI ImpersonateLoggedOnUser(HANDLE hToken);
BOOL WINAPI ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL ImpersonationLevel);
// Must be reached on every path after a successful impersonation, and its result checked, or later
// work on this thread runs as the client.
BOOL WINAPI RevertToSelf();
// Variable-size classes are read in two calls: a null buffer of length 0 fails with
// ERROR_INSUFFICIENT_BUFFER and sets *ReturnLength, and the second call passes a buffer of that
// size.
BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);
BOOL WINAPI SetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength);
// TokenHandle null: the caller's effective token (impersonation token required when impersonating).
BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember);
// The LUID is valid on the machine concerned until it restarts, so look it up by name rather than
// storing it.
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
BOOL WINAPI LookupPrivilegeNameW(LPCWSTR lpSystemName, PLUID lpLuid, LPWSTR lpName, LPDWORD cchName);
// Succeeds with last error ERROR_NOT_ALL_ASSIGNED (1300) when the token lacks a named privilege.
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
// The answer is in *pfResult; the return value only tells whether the check could be carried out.
BOOL WINAPI PrivilegeCheck(HANDLE ClientToken, PPRIVILEGE_SET RequiredPrivileges, LPBOOL pfResult);
BOOL WINAPI AllocateLocallyUniqueId(PLUID Luid);

// ---- Logon ---------------------------------------------------------------------------------------
#define LOGON32_LOGON_INTERACTIVE 2
// In Win32 a network logon returns an impersonation token, which must go through DuplicateTokenEx
// as TokenPrimary before a process can be started with it.
#define LOGON32_LOGON_NETWORK 3
#define LOGON32_LOGON_BATCH 4
#define LOGON32_LOGON_SERVICE 5
#define LOGON32_LOGON_UNLOCK 7
#define LOGON32_LOGON_NETWORK_CLEARTEXT 8
// The new token keeps the caller's local identity and uses the given credentials just for outgoing
// network connections, so success does not show that the password is right.
#define LOGON32_LOGON_NEW_CREDENTIALS 9
#define LOGON32_PROVIDER_DEFAULT 0
#define LOGON32_PROVIDER_WINNT50 3
BOOL WINAPI LogonUserW(LPCWSTR lpszUsername, LPCWSTR lpszDomain, LPCWSTR lpszPassword, DWORD dwLogonType,
                       DWORD dwLogonProvider, PHANDLE phToken);

// RPC server-side client impersonation. Binding null: the call being served on this thread.
typedef LONG RPC_STATUS;
typedef void* RPC_BINDING_HANDLE;
// The RPC calls return a status, 0 for success, unlike the BOOL functions around them; testing the
// result as a BOOL would invert it.
RPC_STATUS WINAPI RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle);
RPC_STATUS WINAPI RpcRevertToSelf();
RPC_STATUS WINAPI RpcRevertToSelfEx(RPC_BINDING_HANDLE BindingHandle);

// ---- Accounts ------------------------------------------------------------------------------------
BOOL WINAPI LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                               LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                               PSID_NAME_USE peUse);
// Two buffers with two separate lengths, both counted in characters. One too small makes the call
// fail and reports the needed sizes, so both variables must be set again before a retry.
BOOL WINAPI LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName,
                              LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName,
                              PSID_NAME_USE peUse);

// These limits leave out the terminating null: buffers need UNLEN + 1 = 257 and DNLEN + 1 = 16
// characters.
#define UNLEN 256
#define GNLEN 256
#define DNLEN 15
// pcbBuffer counts characters despite its prefix; passing a size in bytes would claim twice the
// room there is. On success it includes the terminating null.
BOOL WINAPI GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
typedef enum {
    NameUnknown = 0,
    NameFullyQualifiedDN = 1,
    NameSamCompatible = 2,
    NameDisplay = 3,
    NameUniqueId = 6,
    NameCanonical = 7,
    NameUserPrincipal = 8,
    NameCanonicalEx = 9,
    NameServicePrincipal = 10,
    NameDnsDomain = 12,
    NameGivenName = 13,
    NameSurname = 14
} EXTENDED_NAME_FORMAT,
    *PEXTENDED_NAME_FORMAT;
// 1355 when the domain's directory cannot be reached for forms that need it.
BOOLEAN WINAPI GetUserNameExW(EXTENDED_NAME_FORMAT NameFormat, LPWSTR lpNameBuffer, PULONG nSize);

// NetUser*: buffers come from NetApiBufferAllocate and go back through NetApiBufferFree.
typedef DWORD NET_API_STATUS;
// All bits set, 0xFFFFFFFF: as prefmaxlen it asks for the complete list in one buffer, so no
// resume loop is needed.
#define MAX_PREFERRED_LENGTH ((DWORD)-1)
#define USER_PRIV_GUEST 0
#define USER_PRIV_USER 1
#define USER_PRIV_ADMIN 2
// Flags of usri1_flags and usri4_flags, tested bit by bit. An ordinary account with a logon script
// reads 0x0200 | 0x0001 = 0x0201, so comparing with UF_NORMAL_ACCOUNT for equality would miss it.
#define UF_SCRIPT 0x0001
#define UF_ACCOUNTDISABLE 0x0002
#define UF_LOCKOUT 0x0010
#define UF_PASSWD_NOTREQD 0x0020
#define UF_NORMAL_ACCOUNT 0x0200
#define UF_DONT_EXPIRE_PASSWD 0x10000
// The number in a struct's name is the level to pass. The functions return an untyped LPBYTE, so a
// level and a cast that do not agree compile without complaint and read wrong fields.
typedef struct _USER_INFO_0 {
    LPWSTR usri0_name;
} USER_INFO_0, *PUSER_INFO_0, *LPUSER_INFO_0;
// The strings lie in the same allocation as the struct, so one NetApiBufferFree releases
// everything and no string may be used afterwards.
typedef struct _USER_INFO_1 {
    LPWSTR usri1_name;
    LPWSTR usri1_password;
    DWORD usri1_password_age;
    DWORD usri1_priv;
    LPWSTR usri1_home_dir;
    LPWSTR usri1_comment;
    DWORD usri1_flags;
    LPWSTR usri1_script_path;
} USER_INFO_1, *PUSER_INFO_1, *LPUSER_INFO_1;
typedef struct _USER_INFO_10 {
    LPWSTR usri10_name;
    LPWSTR usri10_comment;
    LPWSTR usri10_usr_comment;
    LPWSTR usri10_full_name;
} USER_INFO_10, *PUSER_INFO_10, *LPUSER_INFO_10;
typedef struct _USER_INFO_4 {
    LPWSTR usri4_name;
    LPWSTR usri4_password;
    DWORD usri4_password_age;
    DWORD usri4_priv;
    LPWSTR usri4_home_dir;
    LPWSTR usri4_comment;
    DWORD usri4_flags;
    LPWSTR usri4_script_path;
    DWORD usri4_auth_flags;
    LPWSTR usri4_full_name;
    LPWSTR usri4_usr_comment;
    LPWSTR usri4_parms;
    LPWSTR usri4_workstations;
    DWORD usri4_last_logon;
    DWORD usri4_last_logoff;
    DWORD usri4_acct_expires;
    DWORD usri4_max_storage;
    DWORD usri4_units_per_week;
    // Bitmap with one bit per hour of the week: 7 * 24 = 168 bits, 21 bytes. It is binary data,
    // not a string.
    PBYTE usri4_logon_hours;
    DWORD usri4_bad_pw_count;
    DWORD usri4_num_logons;
    LPWSTR usri4_logon_server;
    DWORD usri4_country_code;
    DWORD usri4_code_page;
    PSID usri4_user_sid;
    DWORD usri4_primary_group_id;
    LPWSTR usri4_profile;
    LPWSTR usri4_home_dir_drive;
    DWORD usri4_password_expired;
} USER_INFO_4, *PUSER_INFO_4, *LPUSER_INFO_4;
typedef struct _LOCALGROUP_USERS_INFO_0 {
    LPWSTR lgrui0_name;
} LOCALGROUP_USERS_INFO_0, *PLOCALGROUP_USERS_INFO_0;
// Adds local groups the user belongs to through a global group; without it just direct memberships
// are listed.
#define LG_INCLUDE_INDIRECT 0x0001
// servername null or the machine's own name: the machine's accounts; a domain controller's name: the
// directory.
NET_API_STATUS WINAPI NetUserGetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE* bufptr);
NET_API_STATUS WINAPI NetUserGetLocalGroups(LPCWSTR servername, LPCWSTR username, DWORD level, DWORD flags,
                                            LPBYTE* bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                            LPDWORD totalentries);
// Local accounts of this machine (servername null or its own name). NetUserAdd takes level 1;
// NetLocalGroupAddMembers level 3 ("DOMAIN\name" or "name" per member).
NET_API_STATUS WINAPI NetUserAdd(LPCWSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err);
// Proves knowledge of the old password, unlike NetUserSetInfo at level 1003, which replaces it
// without one.
NET_API_STATUS WINAPI NetUserChangePassword(LPCWSTR domainname, LPCWSTR username, LPCWSTR oldpassword,
                                            LPCWSTR newpassword);
typedef struct _LOCALGROUP_MEMBERS_INFO_3 {
    LPWSTR lgrmi3_domainandname;
} LOCALGROUP_MEMBERS_INFO_3, *PLOCALGROUP_MEMBERS_INFO_3;
// For this call totalentries is an input: the number of LOCALGROUP_MEMBERS_INFO_3 elements in buf.
NET_API_STATUS WINAPI NetLocalGroupAddMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries);
NET_API_STATUS WINAPI NetLocalGroupDelMembers(LPCWSTR servername, LPCWSTR groupname, DWORD level, LPBYTE buf,
                                              DWORD totalentries);
#define FILTER_NORMAL_ACCOUNT 0x0002
typedef struct _USER_INFO_1003 {
    LPWSTR usri1003_password;
} USER_INFO_1003, *PUSER_INFO_1003, *LPUSER_INFO_1003;
// Levels 0 and 1; every local user in one buffer (passwords are never returned).
NET_API_STATUS WINAPI NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE* bufptr,
                                  DWORD prefmaxlen, LPDWORD entriesread, LPDWORD totalentries,
                                  PDWORD resume_handle);
// Administrators only. The built-in accounts cannot be deleted (ERROR_SPECIAL_ACCOUNT).
NET_API_STATUS WINAPI NetUserDel(LPCWSTR servername, LPCWSTR username);
// Level 1003 (a new password, set without the old one): administrators only.
NET_API_STATUS WINAPI NetUserSetInfo(LPCWSTR servername, LPCWSTR username, DWORD level, LPBYTE buf,
                                     LPDWORD parm_err);
NET_API_STATUS WINAPI NetApiBufferAllocate(DWORD ByteCount, LPVOID* Buffer);
NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer);

// ---- LSA -----------------------------------------------------------------------------------------
typedef UNICODE_STRING LSA_UNICODE_STRING, *PLSA_UNICODE_STRING;
// Closed with LsaClose, not CloseHandle.
typedef PVOID LSA_HANDLE, *PLSA_HANDLE;
typedef struct _LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} LSA_OBJECT_ATTRIBUTES, *PLSA_OBJECT_ATTRIBUTES;

// 0xC000005F exceeds the positive range of a 32-bit signed integer; the cast makes it negative, as
// error statuses are, so it compares equal to a returned NTSTATUS.
#define STATUS_NO_SUCH_LOGON_SESSION ((NTSTATUS)0xC000005FL)

#define POLICY_VIEW_LOCAL_INFORMATION 0x00000001L
#define POLICY_LOOKUP_NAMES 0x00000800L
#define POLICY_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x00000FFFL)
// The class decides the type behind *Buffer: 3 gives POLICY_PRIMARY_DOMAIN_INFO, 5
// POLICY_ACCOUNT_DOMAIN_INFO and 12 POLICY_DNS_DOMAIN_INFO. The values follow from position.
typedef enum _POLICY_INFORMATION_CLASS {
    PolicyAuditLogInformation = 1,
    PolicyAuditEventsInformation,
    PolicyPrimaryDomainInformation,
    PolicyPdAccountInformation,
    PolicyAccountDomainInformation,
    PolicyLsaServerRoleInformation,
    PolicyReplicaSourceInformation,
    PolicyDefaultQuotaInformation,
    PolicyModificationInformation,
    PolicyAuditFullSetInformation,
    PolicyAuditFullQueryInformation,
    PolicyDnsDomainInformation,
    PolicyDnsDomainInformationInt,
    PolicyLocalAccountDomainInformation,
    PolicyMachineAccountInformation,
    PolicyLastEntry
} POLICY_INFORMATION_CLASS,
    *PPOLICY_INFORMATION_CLASS;
// Sid is null on a machine that is not joined to a domain; Name then holds the workgroup. LSA
// strings give Length in bytes and need not end with a null.
typedef struct _POLICY_PRIMARY_DOMAIN_INFO {
    LSA_UNICODE_STRING Name;
    PSID Sid;
} POLICY_PRIMARY_DOMAIN_INFO, *PPOLICY_PRIMARY_DOMAIN_INFO;
// On a workstation or member server this is the machine's own account database, not the domain it
// has joined; its SID is the prefix of local account SIDs.
typedef struct _POLICY_ACCOUNT_DOMAIN_INFO {
    LSA_UNICODE_STRING DomainName;
    PSID DomainSid;
} POLICY_ACCOUNT_DOMAIN_INFO, *PPOLICY_ACCOUNT_DOMAIN_INFO;
typedef struct _POLICY_DNS_DOMAIN_INFO {
    LSA_UNICODE_STRING Name;
    LSA_UNICODE_STRING DnsDomainName;
    LSA_UNICODE_STRING DnsForestName;
    GUID DomainGuid;
    PSID Sid;
} POLICY_DNS_DOMAIN_INFO, *PPOLICY_DNS_DOMAIN_INFO;

// Jumps from 0 to 2 and then counts on to 13 for CachedUnlock. The values agree with the
// LOGON32_LOGON_* constants, for example 9 for new credentials.
typedef enum _SECURITY_LOGON_TYPE {
    UndefinedLogonType = 0,
    Interactive = 2,
    Network,
    Batch,
    Service,
    Proxy,
    Unlock,
    NetworkCleartext,
    NewCredentials,
    RemoteInteractive,
    CachedInteractive,
    CachedRemoteInteractive,
    CachedUnlock
} SECURITY_LOGON_TYPE,
    *PSECURITY_LOGON_TYPE;
typedef struct _LSA_LAST_INTER_LOGON_INFO {
    LARGE_INTEGER LastSuccessfulLogon;
    LARGE_INTEGER LastFailedLogon;
    ULONG FailedAttemptCountSinceLastSuccessfulLogon;
} LSA_LAST_INTER_LOGON_INFO, *PLSA_LAST_INTER_LOGON_INFO;
// One allocation: the strings and Sid point into it and go away with LsaFreeReturnBuffer. Sid can
// be null for sessions without a user, so check it before use.
typedef struct _SECURITY_LOGON_SESSION_DATA {
    ULONG Size;
    LUID LogonId;
    LSA_UNICODE_STRING UserName;
    LSA_UNICODE_STRING LogonDomain;
    LSA_UNICODE_STRING AuthenticationPackage;
    ULONG LogonType;
    ULONG Session;
    PSID Sid;
    LARGE_INTEGER LogonTime;
    LSA_UNICODE_STRING LogonServer;
    LSA_UNICODE_STRING DnsDomainName;
    LSA_UNICODE_STRING Upn;
    ULONG UserFlags;
    LSA_LAST_INTER_LOGON_INFO LastLogonInfo;
    LSA_UNICODE_STRING LogonScript;
    LSA_UNICODE_STRING ProfilePath;
    LSA_UNICODE_STRING HomeDirectory;
    LSA_UNICODE_STRING HomeDirectoryDrive;
    LARGE_INTEGER LogoffTime;
    LARGE_INTEGER KickOffTime;
    LARGE_INTEGER PasswordLastSet;
    LARGE_INTEGER PasswordCanChange;
    LARGE_INTEGER PasswordMustChange;
} SECURITY_LOGON_SESSION_DATA, *PSECURITY_LOGON_SESSION_DATA;

NTSTATUS WINAPI LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes,
                              ACCESS_MASK DesiredAccess, PLSA_HANDLE PolicyHandle);
// Release the result with LsaFreeMemory; the logon-session functions below pair with
// LsaFreeReturnBuffer instead, and the two must not be swapped.
NTSTATUS WINAPI LsaQueryInformationPolicy(LSA_HANDLE PolicyHandle, POLICY_INFORMATION_CLASS InformationClass,
                                          PVOID* Buffer);
NTSTATUS WINAPI LsaClose(LSA_HANDLE ObjectHandle);
NTSTATUS WINAPI LsaFreeMemory(PVOID Buffer);
// Returns an array of LogonSessionCount LUIDs. A session may end before LsaGetLogonSessionData
// asks for it, so a failure for one entry should not end the loop.
NTSTATUS WINAPI LsaEnumerateLogonSessions(PULONG LogonSessionCount, PLUID* LogonSessionList);
NTSTATUS WINAPI LsaGetLogonSessionData(PLUID LogonId, PSECURITY_LOGON_SESSION_DATA* ppLogonSessionData);
NTSTATUS WINAPI LsaFreeReturnBuffer(PVOID Buffer);
// The Lsa functions report through their return value, not the last error; convert here before
// mixing it with Win32 codes.
ULONG WINAPI LsaNtStatusToWinError(NTSTATUS Status);

// ---- aclapi: entries, trustees, object security --------------------------------------------------
typedef enum _SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT,
    SE_SERVICE,
    SE_PRINTER,
    SE_REGISTRY_KEY,
    SE_LMSHARE,
    SE_KERNEL_OBJECT,
    SE_WINDOW_OBJECT,
    SE_DS_OBJECT,
    SE_DS_OBJECT_ALL,
    SE_PROVIDER_DEFINED_OBJECT,
    SE_WMIGUID_OBJECT,
    SE_REGISTRY_WOW64_32KEY,
    SE_REGISTRY_WOW64_64KEY
} SE_OBJECT_TYPE;
typedef enum _ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS,
    // GRANT_ACCESS adds to the rights the trustee already has, whereas this replaces the trustee's
    // existing entries. REVOKE_ACCESS removes them and adds nothing.
    SET_ACCESS,
    DENY_ACCESS,
    REVOKE_ACCESS,
    SET_AUDIT_SUCCESS,
    SET_AUDIT_FAILURE
} ACCESS_MODE;
typedef enum _MULTIPLE_TRUSTEE_OPERATION {
    NO_MULTIPLE_TRUSTEE,
    TRUSTEE_IS_IMPERSONATE
} MULTIPLE_TRUSTEE_OPERATION;
// Decides how ptstrName is read. TRUSTEE_IS_SID is 0, so a zero-filled TRUSTEE_W holding a name
// would have the text treated as a SID unless the form is set.
typedef enum _TRUSTEE_FORM {
    TRUSTEE_IS_SID,
    TRUSTEE_IS_NAME,
    TRUSTEE_BAD_FORM,
    TRUSTEE_IS_OBJECTS_AND_SID,
    TRUSTEE_IS_OBJECTS_AND_NAME
} TRUSTEE_FORM;
typedef enum _TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN,
    TRUSTEE_IS_USER,
    TRUSTEE_IS_GROUP,
    TRUSTEE_IS_DOMAIN,
    TRUSTEE_IS_ALIAS,
    TRUSTEE_IS_WELL_KNOWN_GROUP,
    TRUSTEE_IS_DELETED,
    TRUSTEE_IS_INVALID,
    TRUSTEE_IS_COMPUTER
} TRUSTEE_TYPE;
typedef struct _TRUSTEE_W {
    struct _TRUSTEE_W* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName;  // a name, or a PSID when TrusteeForm is TRUSTEE_IS_SID
} TRUSTEE_W, *PTRUSTEE_W, TRUSTEEW, *PTRUSTEEW;
typedef struct _EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
} EXPLICIT_ACCESS_W, *PEXPLICIT_ACCESS_W, EXPLICIT_ACCESSW, *PEXPLICIT_ACCESSW;

// Same bits as the ACE inheritance flags: 0x3 equals OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE
// and 0x10 equals INHERITED_ACE.
#define NO_INHERITANCE 0x0
#define SUB_OBJECTS_ONLY_INHERIT 0x1
#define SUB_CONTAINERS_ONLY_INHERIT 0x2
#define SUB_CONTAINERS_AND_OBJECTS_INHERIT 0x3
#define INHERIT_NO_PROPAGATE 0x4
#define INHERIT_ONLY 0x8
#define INHERITED_ACCESS_ENTRY 0x10

// Keeps the SID's address in ptstrName without copying it, so the SID must remain valid until the
// trustee has been used.
void WINAPI BuildTrusteeWithSidW(PTRUSTEE_W pTrustee, PSID pSid);
void WINAPI BuildTrusteeWithNameW(PTRUSTEE_W pTrustee, LPWSTR pName);
void WINAPI BuildExplicitAccessWithNameW(PEXPLICIT_ACCESS_W pExplicitAccess, LPWSTR pTrusteeName,
                                         DWORD AccessPermissions, ACCESS_MODE AccessMode, DWORD Inheritance);
// Returns a Win32 code; *NewAcl is allocated with LocalAlloc.
DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries,
                              PACL OldAcl, PACL* NewAcl);
DWORD WINAPI GetExplicitEntriesFromAclW(PACL pacl, PULONG pcCountOfExplicitEntries,
                                        PEXPLICIT_ACCESS_W* pListOfExplicitEntries);
DWORD WINAPI GetEffectiveRightsFromAclW(PACL pacl, PTRUSTEE_W pTrustee, PACCESS_MASK pAccessRights);

// The returned pointers point into *ppSecurityDescriptor (LocalAlloc, self-relative).
DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup,
                                   PACL* ppDacl, PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
// SecurityInfo decides which of the four pointers are used. Replacing a DACL is a read, merge and
// write: GetNamedSecurityInfoW, SetEntriesInAclW on the old DACL, then this call; starting from a
// null old ACL would drop the existing entries. The result is a Win32 code, 0 for success.
DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                   SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                                   PACL pDacl, PACL pSacl);
// Free just the descriptor: the owner, group and ACL pointers lie inside it. Keep it until they
// are no longer needed.
DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                             PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                             PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl);
// Uses a caller buffer and a BOOL result, unlike GetSecurityInfo, which allocates and returns a
// code. Ask for the size first through lpnLengthNeeded.
BOOL WINAPI GetKernelObjectSecurity(HANDLE Handle, SECURITY_INFORMATION RequestedInformation,
                                    PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD nLength,
                                    LPDWORD lpnLengthNeeded);
BOOL WINAPI SetKernelObjectSecurity(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                    PSECURITY_DESCRIPTOR SecurityDescriptor);

// ---- Domain controllers and connectivity ----------------------------------------------------------
typedef struct _DOMAIN_CONTROLLER_INFOW {
    LPWSTR DomainControllerName;
    LPWSTR DomainControllerAddress;
    ULONG DomainControllerAddressType;
    GUID DomainGuid;
    LPWSTR DomainName;
    LPWSTR DnsForestName;
    // Holds the DS_*_FLAG bits that describe the controller found, not the request bits. The two
    // sets overlap in value: 0x40 asks for a global catalog in a request but reports a time server
    // here.
    ULONG Flags;
    LPWSTR DcSiteName;
    LPWSTR ClientSiteName;
} DOMAIN_CONTROLLER_INFOW, *PDOMAIN_CONTROLLER_INFOW;
#define DS_INET_ADDRESS 1
#define DS_NETBIOS_ADDRESS 2
#define DS_FORCE_REDISCOVERY 0x00000001
#define DS_DIRECTORY_SERVICE_REQUIRED 0x00000010
#define DS_DIRECTORY_SERVICE_PREFERRED 0x00000020
#define DS_GC_SERVER_REQUIRED 0x00000040
#define DS_PDC_REQUIRED 0x00000080
#define DS_BACKGROUND_ONLY 0x00000100
#define DS_IP_REQUIRED 0x00000200
#define DS_KDC_REQUIRED 0x00000400
#define DS_WRITABLE_REQUIRED 0x00001000
// Asks for names in DNS form; the flag after it asks for the flat form, and the two exclude each
// other.
#define DS_RETURN_DNS_NAME 0x40000000
#define DS_RETURN_FLAT_NAME 0x80000000
#define DS_PDC_FLAG 0x00000001
#define DS_GC_FLAG 0x00000004
#define DS_LDAP_FLAG 0x00000008
#define DS_DS_FLAG 0x00000010
#define DS_KDC_FLAG 0x00000020
#define DS_TIMESERV_FLAG 0x00000040
#define DS_WRITABLE_FLAG 0x00000100
#define DS_DNS_CONTROLLER_FLAG 0x20000000
#define DS_DNS_DOMAIN_FLAG 0x40000000
#define DS_DNS_FOREST_FLAG 0x80000000
// Returns a Win32 code (1355 when no controller of the domain can be reached); free with NetApiBufferFree.
DWORD WINAPI DsGetDcNameW(LPCWSTR ComputerName, LPCWSTR DomainName, GUID* DomainGuid, LPCWSTR SiteName,
                          ULONG Flags, PDOMAIN_CONTROLLER_INFOW* DomainControllerInfo);

#define NETWORK_ALIVE_LAN 0x00000001
#define NETWORK_ALIVE_WAN 0x00000002
#define NETWORK_ALIVE_AOL 0x00000004
#define NETWORK_ALIVE_INTERNET 0x00000008
BOOL WINAPI IsNetworkAlive(LPDWORD lpdwFlags);

// ---- Private namespaces ------------------------------------------------------------------------
// A namespace is named by its boundary (a name and SIDs); only a member of every SID may create
// it, and its descriptor decides who may open it. "<prefix>\\X" then names X in it for the process
// that created or opened it under that prefix. Create of an existing one fails with 183; open of
// a missing one with 3. After the last handle closes, objects made in it live on; unlike Windows,
// a namespace stays open-able while any handle to it remains, not only the creator's.
#define PRIVATE_NAMESPACE_FLAG_DESTROY 0x00000001
// Order of use: create the boundary, add its SIDs, create or open the namespace with it, then
// delete the boundary.
HANDLE WINAPI CreateBoundaryDescriptorW(LPCWSTR Name, ULONG Flags);
// Takes the address of the handle, so the call can replace its value; go on with the variable and
// not with an earlier copy.
BOOL WINAPI AddSIDToBoundaryDescriptor(HANDLE* BoundaryDescriptor, PSID RequiredSid);
VOID WINAPI DeleteBoundaryDescriptor(HANDLE BoundaryDescriptor);
HANDLE WINAPI CreatePrivateNamespaceW(LPSECURITY_ATTRIBUTES lpPrivateNamespaceAttributes, LPVOID lpBoundaryDescriptor,
                                      LPCWSTR lpAliasPrefix);
// The boundary must be built with the same name and the same SIDs as the creator's, otherwise it
// names a different namespace.
HANDLE WINAPI OpenPrivateNamespaceW(LPVOID lpBoundaryDescriptor, LPCWSTR lpAliasPrefix);
BOOLEAN WINAPI ClosePrivateNamespace(HANDLE Handle, ULONG Flags);

// ---- Crypto ---------------------------------------------------------------------------------------
#include "security/wincrypt.h"
