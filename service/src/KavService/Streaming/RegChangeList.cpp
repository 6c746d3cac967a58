// The registry change list of a streamed user: records of the driver's registry monitor merged
// per key, and the key-by-key write-back of the listed keys into the store's hive copy.
#include "Common/Log.h"
#include "SessionState/JitThreadInfo.h"

namespace {

DWORD NotBuilt(const char* pszName) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, Formatted(TEXT("%S: not implemented."), pszName));
    return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

void CJitThreadInfo::AddRegChange(DWORD, DWORD, const CString&, const CString&) {
    NotBuilt("CJitThreadInfo::AddRegChange");
}

void CJitThreadInfo::RenameRegSubObjects(DWORD, const CString&, const CString&, CList<CPtr<CRegChange>>&) {
    NotBuilt("CJitThreadInfo::RenameRegSubObjects");
}

DWORD CJitThreadInfo::AddRegObjectsRecursivly(const CString&) {
    return NotBuilt("CJitThreadInfo::AddRegObjectsRecursivly");
}

void CJitThreadInfo::UpdateRenameTargetObject(const CString&) {
    NotBuilt("CJitThreadInfo::UpdateRenameTargetObject");
}

DWORD CJitThreadInfo::SaveChangedRegistryKeys(BOOL, CImpersonator*) {
    return NotBuilt("CJitThreadInfo::SaveChangedRegistryKeys");
}

DWORD CJitThreadInfo::ApplyRegChanges(BOOL, CImpersonator*) {
    return NotBuilt("CJitThreadInfo::ApplyRegChanges");
}

void CJitThreadInfo::CompleteRegWriteBack(BOOL) {}
