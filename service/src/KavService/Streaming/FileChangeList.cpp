// The file change list of a streamed profile folder: one entry per changed object, kept in an
// order the write-back can replay literally (a folder before its content).
#include "SessionState/JitThreadInfo.h"

#include "Common/Log.h"

namespace {
void NotBuilt(const char* pszFunction) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, Formatted(TEXT("%S: not built yet."), pszFunction));
}
}  // namespace

void CJitThreadInfo::AddFSChange(ULONGLONG, FILETIME, DWORD, BOOL, CString, CString, BOOL, BOOL) {
    NotBuilt("CJitThreadInfo::AddFSChange");
}

DWORD CJitThreadInfo::AddDirectoryObjectsRecursivly(CString, BOOL, BOOL) {
    NotBuilt("CJitThreadInfo::AddDirectoryObjectsRecursivly");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void CJitThreadInfo::AdvanceListPositionIfNecessary(CFSChange*, const CString&, POSITION) {
    NotBuilt("CJitThreadInfo::AdvanceListPositionIfNecessary");
}

void CJitThreadInfo::DeleteFSListEntry(ULONGLONG, BOOL, FILETIME) {
    NotBuilt("CJitThreadInfo::DeleteFSListEntry");
}

void CJitThreadInfo::DeleteFSSubObjects(const CString&, FILETIME) {
    NotBuilt("CJitThreadInfo::DeleteFSSubObjects");
}

void CJitThreadInfo::RenameFSSubObjects(ULONGLONG, const CString&, const CString&) {
    NotBuilt("CJitThreadInfo::RenameFSSubObjects");
}
