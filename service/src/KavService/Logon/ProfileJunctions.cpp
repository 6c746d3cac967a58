// The profile junction set.
#include "Logon/ProfileJunctions.h"

DWORD CreateV2ProfileJunctions(HMODULE, const CString&, const CString&, BOOL, BOOL, CImpersonator*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD CreateV2ProfileTargetAndJunction(const CString&, const CString&, const CString&, const CStringArray&,
                                       const CStringArray&) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD CreateV2ProfileTargetAndJunction(const CString&, const CString&, const CString&) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD CreateV2ProfileJunction(const CString&, const CString&, BOOL, BOOL) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD WasFSDirExcluded(const CString&, const CStringArray&, const CStringArray&, BOOL*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
