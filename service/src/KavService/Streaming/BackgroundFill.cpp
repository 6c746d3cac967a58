// Background fill of a streamed profile's stubs and the stub walk.
#include "Streaming/BackgroundFill.h"

#include "Common/Log.h"
#include "SessionState/JitThreadInfo.h"

namespace {

void NotBuilt(LPCSTR pszFunction) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("%S: background fill is not available in this version; nothing was done."),
                         pszFunction));
}

}  // namespace

void EnumerateStubFiles(const CString&, DWORD, KavJitContext*, CList<CString>*, CList<CString>*,
                        CList<CString>*, CList<CString>*) {
    NotBuilt("EnumerateStubFiles");
}

DWORD BackgroundFillThreadInfo::Create(const CString&, const CString&, HANDLE,
                                       CPtr<BackgroundFillThreadInfo>*) {
    NotBuilt("BackgroundFillThreadInfo::Create");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

BackgroundFillThreadInfo::~BackgroundFillThreadInfo() {}

void BackgroundFillThreadInfo::Stop(HANDLE*) {
    NotBuilt("BackgroundFillThreadInfo::Stop");
}

LONG BackgroundFillThreadInfo::SetFlags(LONG) {
    return m_nFlags;
}

LONG BackgroundFillThreadInfo::ClearFlags(LONG) {
    return m_nFlags;
}

unsigned WINAPI BackgroundFillThread(void*) {
    NotBuilt("BackgroundFillThread");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL StartBackgroundFill(BackgroundFillSlot*, CJitThreadInfo*, BOOL, BOOL, BOOL, BOOL) {
    NotBuilt("StartBackgroundFill");
    return FALSE;
}

BOOL PaceBackgroundFill(const BackgroundFillSlot&, CJitThreadInfo*, BOOL) {
    return FALSE;
}

void RequestBackgroundFill(BackgroundFillSlot*, BOOL, BOOL) {}

void SetBackgroundFillOffline(BackgroundFillSlot*) {}

void EndBackgroundFill(BackgroundFillSlot*, CJitThreadInfo*, BOOL*, BOOL*) {
    NotBuilt("EndBackgroundFill");
}

void StopBackgroundFill(BackgroundFillSlot*) {}
