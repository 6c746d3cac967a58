// Creation of change records for the service's own operations and their per-session queues.
#include "Streaming/DriverChangeRecord.h"

#include <map>
#include <new>
#include <mutex>

#include "Common/Log.h"
#include "Common/TlsUserData.h"

namespace {

// The sink of the file wrappers: the two functions below.
class CDriverChangeSink final : public IChangeRecordSink {
public:
    DriverChangeLogRecord* CreateRecord(UINT nType, const CString& sPath1, const CString& sPath2) override {
        return CreateFakeDriverChangeRecord(nType, sPath1, sPath2);
    }
    void AddRecord(DriverChangeLogRecord* pRecord) override { AddFakeDriverChangeRecord(pRecord); }
};

CDriverChangeSink s_sink;
std::mutex s_queueLock;
std::map<DWORD, std::vector<CPtr<DriverChangeLogRecord>>> s_queues;

void StripLongPathPrefix(CString& sPath) {
    if (sPath.Left(4) == TEXT("\\\\?\\")) sPath = sPath.Mid(4);
}

bool IsBelowProfile(const CString& sPath, const CString& sProfile) {
    CString sPrefix = sProfile + TEXT("\\");
    return sPath.GetLength() >= sPrefix.GetLength() &&
           sPath.Left(sPrefix.GetLength()).CompareNoCase(sPrefix) == 0;
}

// File id and attributes of the examined path; false when it cannot be read.
bool ReadIdentity(const CString& sPath, ULONGLONG& nFileId, DWORD& nAttributes) {
    CString sLong = sPath;
    if (sLong.GetLength() > 2 && sLong[1] == TEXT(':') && sLong[2] == TEXT('\\'))
        sLong = TEXT("\\\\?\\") + sLong;
    HANDLE h = CreateFileW(sLong, FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool bOk = GetFileInformationByHandle(h, &info) != FALSE;
    CloseHandle(h);
    if (!bOk) return false;
    nFileId = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    nAttributes = info.dwFileAttributes;
    return true;
}

}  // namespace

DriverChangeLogRecord* CreateFakeDriverChangeRecord(UINT nType, CString sPath1, CString sPath2) {
    const CTlsUserData* pTls = g_pTlsUserData;
    if (!pTls) {
        CString sLine;
        sLine.Format(TEXT("%s: Called without TLS set up properly!! Unable to create change record."),
                     TEXT("CreateFakeDriverChangeRecord"));
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sLine);
        return nullptr;
    }
    StripLongPathPrefix(sPath1);
    StripLongPathPrefix(sPath2);
    if (pTls->m_nSessionID == 0 || pTls->m_sProfilePath.IsEmpty()) return nullptr;
    const CString* pExamined = nullptr;
    switch (nType) {
        case 1:
        case DRIVER_CHANGE_COPY:
        case DRIVER_CHANGE_DELETE:
            if (IsBelowProfile(sPath1, pTls->m_sProfilePath)) pExamined = &sPath1;
            break;
        case DRIVER_CHANGE_MOVE:
            if (IsBelowProfile(sPath1, pTls->m_sProfilePath) || IsBelowProfile(sPath2, pTls->m_sProfilePath))
                pExamined = &sPath2;
            break;
        default:
            break;
    }
    if (!pExamined) return nullptr;
    ULONGLONG nFileId = 0;
    DWORD nAttributes = 0;
    if (!ReadIdentity(*pExamined, nFileId, nAttributes)) return nullptr;
    DriverChangeLogRecord* pRecord = new (std::nothrow) DriverChangeLogRecord;
    if (!pRecord) {
        CString sLine;
        sLine.Format(TEXT("%s: Failed to create a %d record for session %d. Src: <%s>, tgt: <%s>."),
                     TEXT("CreateFakeDriverChangeRecord"), nType, pTls->m_nSessionID, sPath1.GetString(),
                     sPath2.GetString());
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sLine);
        return nullptr;
    }
    pRecord->m_nFileId = nFileId;
    pRecord->m_nAttributes = nAttributes;
    GetSystemTimeAsFileTime(&pRecord->m_time);
    pRecord->m_nType = nType;
    pRecord->m_sPath1 = sPath1;
    pRecord->m_sPath2 = sPath2;
    return pRecord;
}

void AddFakeDriverChangeRecord(DriverChangeLogRecord* pRecord) {
    if (!pRecord) return;
    DWORD nSession = g_pTlsUserData ? g_pTlsUserData->m_nSessionID : 0;
    {
        std::lock_guard<std::mutex> guard(s_queueLock);
        auto it = s_queues.find(nSession);
        if (it != s_queues.end()) {
            it->second.push_back(CPtr<DriverChangeLogRecord>(pRecord));
            return;
        }
    }
    CString sLine;
    sLine.Format(TEXT("%s: Failed to retrieve JTI structure for session id %d. Error 0x%x."),
                 TEXT("AddFakeDriverChangeRecord"), nSession, ERROR_NOT_FOUND);
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sLine);
}

void OpenSessionChangeQueue(DWORD nSessionId) {
    std::lock_guard<std::mutex> guard(s_queueLock);
    s_queues[nSessionId];
}

void CloseSessionChangeQueue(DWORD nSessionId) {
    std::lock_guard<std::mutex> guard(s_queueLock);
    s_queues.erase(nSessionId);
}

std::vector<CPtr<DriverChangeLogRecord>> TakeSessionChanges(DWORD nSessionId) {
    std::lock_guard<std::mutex> guard(s_queueLock);
    std::vector<CPtr<DriverChangeLogRecord>> taken;
    auto it = s_queues.find(nSessionId);
    if (it != s_queues.end()) taken.swap(it->second);
    return taken;
}

void StartOwnChangeRecording() {
    SetChangeRecordSink(&s_sink);
}

void StopOwnChangeRecording() {
    SetChangeRecordSink(nullptr);
}

namespace {
void NotBuilt(const char* pszFunction) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, Formatted(TEXT("%S: not built yet."), pszFunction));
}
}  // namespace

BOOL ProcessDriverChangeRecordBuffer(CPtr<CJitThreadInfo>, KavJitRequestContext*) {
    NotBuilt("ProcessDriverChangeRecordBuffer");
    return FALSE;
}

BOOL ProcessDriverRegChangeRecordBuffer(CPtr<CJitThreadInfo>, KavJitRequestContext*) {
    NotBuilt("ProcessDriverRegChangeRecordBuffer");
    return FALSE;
}

unsigned WINAPI DriverChangeLogThread(void*) {
    NotBuilt("DriverChangeLogThread");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

unsigned WINAPI DriverRegChangeLogThread(void*) {
    NotBuilt("DriverRegChangeLogThread");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD GetFileFrnAndAttributes(const CString&, BY_HANDLE_FILE_INFORMATION*, BOOL) {
    NotBuilt("GetFileFrnAndAttributes");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void CJitThreadInfo::QueueDriverChangeRecords(CList<CPtr<DriverChangeLogRecord>>&) {
    NotBuilt("CJitThreadInfo::QueueDriverChangeRecords");
}

void CJitThreadInfo::QueueDriverRegChangeRecords(CList<CPtr<DriverRegChangeLogRecord>>&) {
    NotBuilt("CJitThreadInfo::QueueDriverRegChangeRecords");
}

DWORD CJitThreadInfo::StartDriverChangeLogThread() {
    NotBuilt("CJitThreadInfo::StartDriverChangeLogThread");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD CJitThreadInfo::StartDriverRegChangeLogThread() {
    NotBuilt("CJitThreadInfo::StartDriverRegChangeLogThread");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void CJitThreadInfo::StopDriverChangeLogThread() {
    NotBuilt("CJitThreadInfo::StopDriverChangeLogThread");
}

void CJitThreadInfo::StopDriverRegChangeLogThread() {
    NotBuilt("CJitThreadInfo::StopDriverRegChangeLogThread");
}

void CJitThreadInfo::GetNextChangeRecord(CPtr<DriverChangeLogRecord>& record) {
    record.Reset();
}

void CJitThreadInfo::GetNextRegChangeRecord(CPtr<DriverRegChangeLogRecord>& record) {
    record.Reset();
}
