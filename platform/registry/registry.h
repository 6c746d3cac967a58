// Public Win32 registry API of the platform: keys, values, enumeration, change notification,
// hive load/unload/save/restore, key security, and the native write-time setter. Keys are
// machine-wide; hives persist as REGF files on the machine's drives.
#pragma once

#include "core/rights.h"
#include "core/wintypes.h"

// ---- Predefined keys -------------------------------------------------------------------
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The cast through LONG makes the constant negative, so widening to ULONG_PTR sign-extends it: on
// 64-bit, 0x80000001 becomes 0xFFFFFFFF80000001. Comparing a handle with the plain 32-bit number
// would miss it there. In security names, CURRENT_USER resolves to the effective user's SID under
// \REGISTRY\USER, or to .DEFAULT when that key isn't found.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
// Neither this root nor HKEY_CURRENT_CONFIG has a text alias in the named-object security
// provider, which knows MACHINE, USERS, CLASSES_ROOT and CURRENT_USER; any other leading name ends
// in ERROR_FILE_NOT_FOUND.
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))

// ---- Value types -------------------------------------------------------------------------
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// The same number as REG_DWORD, so a switch can't have a case for both.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// ---- Options, dispositions, flags ----------------------------------------------------------
#define REG_OPTION_RESERVED 0x00000000L
// Zero, so it can't be tested with &; a key is non-volatile when REG_OPTION_VOLATILE is absent.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_OPTION_CREATE_LINK 0x00000002L
// Access under backup intent comes from enabled privileges, as BackupRestoreAccess works it out:
// backup gives KEY_READ, restore gives KEY_WRITE, DELETE, WRITE_DAC and WRITE_OWNER, and either
// adds ACCESS_SYSTEM_SECURITY. With neither enabled the result is ERROR_ACCESS_DENIED.
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L
#define REG_OPTION_DONT_VIRTUALIZE 0x00000010L
// Dispositions are results handed back through lpdwDisposition. They reuse the numbers of
// REG_OPTION_VOLATILE and REG_OPTION_CREATE_LINK, so the two sets must not be mixed.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define REG_NOTIFY_CHANGE_NAME 0x00000001L
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002L
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004L
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008L
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000L
// Works out to 0x1000000F; a filter with a bit outside this mask is not a legal one.
#define REG_LEGAL_CHANGE_FILTER                                                           \
    (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET | \
     REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_THREAD_AGNOSTIC)

#define REG_WHOLE_HIVE_VOLATILE 0x00000001L
#define REG_REFRESH_HIVE 0x00000002L
#define REG_NO_LAZY_FLUSH 0x00000004L
#define REG_FORCE_RESTORE 0x00000008L
// These go to RegSaveKeyExW, while the four above go to RegRestoreKeyW; the numbers overlap, so a
// flag passed to the wrong call still looks valid.
#define REG_STANDARD_FORMAT 1
#define REG_LATEST_FORMAT 2
#define REG_NO_COMPRESSION 4

// Bit positions follow the REG_ type numbers just from REG_NONE to REG_DWORD: 1 << 4 is 0x10.
// REG_MULTI_SZ is type 7 but bit 5, and REG_QWORD is type 11 but bit 6, so a mask can't be made by
// shifting the type.
#define RRF_RT_REG_NONE 0x00000001
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
// Fills the low 16 bits; the view and behaviour flags start at bit 16, so types and flags can be
// split with this mask.
#define RRF_RT_ANY 0x0000FFFF
#define RRF_SUBKEY_WOW6464KEY 0x00010000
#define RRF_SUBKEY_WOW6432KEY 0x00020000
#define RRF_NOEXPAND 0x10000000
#define RRF_ZEROONFAILURE 0x20000000

#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630L
#endif

// Security types shared with the security area's header (identical redeclarations).
typedef PVOID PSECURITY_DESCRIPTOR;
// C++ accepts a repeated typedef only if it names the same type, so a change here has to be made
// in the security header too.
typedef DWORD SECURITY_INFORMATION, *PSECURITY_INFORMATION;
#ifndef OWNER_SECURITY_INFORMATION
// The guard tests this one name for all four, so they have to stay together. They combine as bits:
// 0x5 makes SelectDescriptorParts copy the owner and DACL with their control bits and leave out
// the group and SACL.
#define OWNER_SECURITY_INFORMATION 0x00000001L
#define GROUP_SECURITY_INFORMATION 0x00000002L
#define DACL_SECURITY_INFORMATION 0x00000004L
#define SACL_SECURITY_INFORMATION 0x00000008L
#endif

typedef ACCESS_MASK REGSAM;

// ---- Keys --------------------------------------------------------------------------------
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                             PHKEY phkResult);
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                               PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS WINAPI RegCloseKey(HKEY hKey);
// The effective (impersonated) user's key, for services acting for a client.
LSTATUS WINAPI RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult);
LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey);
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
// Despite their cb prefix, the subkey, class and value name maxima count characters without the
// terminator; lpcbMaxValueLen counts bytes. A longest subkey name of 8 needs a 9-character buffer
// in RegEnumKeyExW.
LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
LSTATUS WINAPI RegFlushKey(HKEY hKey);
LSTATUS WINAPI RegCopyTreeW(HKEY hKeySrc, LPCWSTR lpSubKey, HKEY hKeyDest);
LSTATUS WINAPI RegRenameKey(HKEY hKey, LPCWSTR lpSubKeyName, LPCWSTR lpNewKeyName);

// ---- Values ------------------------------------------------------------------------------
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData);
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                              const BYTE* lpData, DWORD cbData);
LSTATUS WINAPI RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                               DWORD cbData);
LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData);
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS WINAPI RegDeleteKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName);
LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// ---- Notification ------------------------------------------------------------------------
LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous);

// ---- Hives -------------------------------------------------------------------------------
LSTATUS WINAPI RegLoadKeyW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpFile);
LSTATUS WINAPI RegUnLoadKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegSaveKeyExW(HKEY hKey, LPCWSTR lpFile, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                             DWORD Flags);
LSTATUS WINAPI RegSaveKeyW(HKEY hKey, LPCWSTR lpFile, const LPSECURITY_ATTRIBUTES lpSecurityAttributes);
LSTATUS WINAPI RegRestoreKeyW(HKEY hKey, LPCWSTR lpFile, DWORD dwFlags);

// ---- Security ----------------------------------------------------------------------------
LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor);
// MergeDescriptorParts keeps the parts not selected. A selected owner missing from the update
// gives ERROR_INVALID_OWNER, but a missing group clears the current one. A DACL marked present
// without a list is stored as a NULL DACL, which grants everyone full access.
LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                 PSECURITY_DESCRIPTOR pSecurityDescriptor);

// ---- Native ------------------------------------------------------------------------------
typedef enum _KEY_SET_INFORMATION_CLASS {
    // Callers pass these by number, counted from 0, so the order is part of the interface and a
    // new entry belongs just before MaxKeySetInfoClass.
    KeyWriteTimeInformation,
    KeyWow64FlagsInformation,
    KeyControlFlagsInformation,
    KeySetVirtualizationInformation,
    KeySetDebugInformation,
    KeySetHandleTagsInformation,
    MaxKeySetInfoClass
} KEY_SET_INFORMATION_CLASS;
typedef struct _KEY_WRITE_TIME_INFORMATION {
    // Counts 100-nanosecond units since 1601 in UTC, as FILETIME does, so one second is
    // 10,000,000.
    LARGE_INTEGER LastWriteTime;
} KEY_WRITE_TIME_INFORMATION, *PKEY_WRITE_TIME_INFORMATION;
// Returns an NTSTATUS, whose failures and warnings are negative, rather than the Win32 error codes
// of the Reg functions.
NTSTATUS WINAPI NtSetInformationKey(HANDLE KeyHandle, KEY_SET_INFORMATION_CLASS KeySetInformationClass,
                                    PVOID KeySetInformation, ULONG KeySetInformationLength);

// What NtEnumerateKey tells of a subkey. Lengths are in bytes and names are not terminated;
// a ClassOffset of 0xFFFFFFFF says the key has no class.
typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
    KeyNameInformation,
    KeyCachedInformation,
    KeyFlagsInformation,
    KeyVirtualizationInformation,
    KeyHandleTagsInformation,
    KeyTrustInformation,
    KeyLayerInformation,
    MaxKeyInfoClass
} KEY_INFORMATION_CLASS;
typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    // First character of a name that runs on past the structure. Size a buffer from this field's
    // offset, 16, not from sizeof, which padding makes 24: "Software" has a NameLength of 16 and
    // needs 32 bytes.
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;
typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    // Counted in bytes from the start of the structure, not from Name.
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;
typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    // In bytes, unlike the character counts of RegQueryInfoKeyW: a longest name of 8 characters
    // gives 16.
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    // This form carries the class but not the subkey's own name; a caller that needs the name asks
    // for the basic or node form.
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;
// Subkey Index of the key (a handle from RegOpenKeyEx or RegCreateKeyEx, not a predefined root;
// KEY_ENUMERATE_SUB_KEYS), in RegEnumKeyEx's order. KeyBasicInformation, KeyNodeInformation and
// KeyFullInformation only. A buffer short of the fixed part gets STATUS_BUFFER_TOO_SMALL, one
// short of the names gets the fixed part and STATUS_BUFFER_OVERFLOW; ResultLength is then the
// size needed.
NTSTATUS WINAPI NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                               PVOID KeyInformation, ULONG Length, PULONG ResultLength);
