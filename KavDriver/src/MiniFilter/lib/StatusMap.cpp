// The fetch reply's status table. A Win32 code must never reach the driver as it is: a positive
// value is a success status there, and the driver would reissue the open on a stub that was not
// filled.
#include "StatusMap.h"

namespace kavlib {

namespace {

struct Mapping {
    DWORD error;
    NTSTATUS status;
};
constexpr Mapping kMap[] = {
    {ERROR_FILE_NOT_FOUND, STATUS_NO_SUCH_FILE},
    {ERROR_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND},
    {54, STATUS_NETWORK_BUSY},              // ERROR_NETWORK_BUSY
    {59, STATUS_UNEXPECTED_NETWORK_ERROR},  // ERROR_UNEXP_NET_ERR
    {65, STATUS_NETWORK_ACCESS_DENIED},     // ERROR_NETWORK_ACCESS_DENIED
    {ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {ERROR_NOACCESS, STATUS_ACCESS_VIOLATION},
    // The store cannot be reached: the file is offline, not missing, and a later open may fill.
    {51, STATUS_FILE_OFFLINE},    // ERROR_REM_NOT_LIST
    {53, STATUS_FILE_OFFLINE},    // ERROR_BAD_NETPATH
    {55, STATUS_FILE_OFFLINE},    // ERROR_DEV_NOT_EXIST
    {64, STATUS_FILE_OFFLINE},    // ERROR_NETNAME_DELETED
    {67, STATUS_FILE_OFFLINE},    // ERROR_BAD_NET_NAME
    {1222, STATUS_FILE_OFFLINE},  // ERROR_NO_NETWORK
    {1231, STATUS_FILE_OFFLINE},  // ERROR_NETWORK_UNREACHABLE
    {1232, STATUS_FILE_OFFLINE},  // ERROR_HOST_UNREACHABLE
    {ERROR_FILE_OFFLINE, STATUS_FILE_OFFLINE},
};

// NTSTATUS_FROM_WIN32: severity error, facility 7, the code in the low word.
constexpr NTSTATUS kWin32Facility = NTSTATUS(0xC0070000L);

}  // namespace

NTSTATUS MapErrorToStatusCode(DWORD result) {
    if (result == ERROR_SUCCESS) return STATUS_SUCCESS;
    for (const Mapping& m : kMap)
        if (m.error == result) return m.status;
    // A caller may hand back a failure status or HRESULT that a library call produced.
    if (NTSTATUS(result) < 0) return NTSTATUS(result);
    if (result <= 0xFFFF) return NTSTATUS(ULONG(kWin32Facility) | result);
    return STATUS_UNSUCCESSFUL;
}

}  // namespace kavlib
