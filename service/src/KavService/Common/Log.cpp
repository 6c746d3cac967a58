// The text log: filter, line format, queue, batched writer with rotation, the configuration
// log with its cut-back offset, and console echo for command-line actions.
#include "Common/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "Common/CommonSettings.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/PathHelpers.h"
#include "Common/TlsUserData.h"

thread_local constinit int g_bReadingConfiguration = 0;

namespace {

// A batch is written once the queue holds more than this many lines.
constexpr INT_PTR LOG_BATCH_LINES = 100;
constexpr int SYSTEM_DIRECTORY_CHARS = 1024;

std::atomic<int> s_bFlushImmediately{1};
// Batches reach the files one at a time, in the order they left the queue, under this lock
// alone: callers queue a line under the queue lock, which no file write holds, and a line
// queued while a batch is written goes with the next one. Lines are numbered as queued (under
// the queue lock); a flush whose line a batch already wrote returns at once, so many threads
// logging together share one write and one flush.
std::mutex s_writeLock;
std::atomic<uint64_t> s_nQueued{0};   // moved under the queue lock
std::atomic<uint64_t> s_nWritten{0};  // the last line number a batch took
void FlushUpTo(uint64_t nLine);
// Configuration-log state; guarded by the write lock while a batch is written.
DWORD s_nConfigLogStart = 0;
int s_bConfigLogCutBack = 0;
int s_bConfigLogRemember = 0;

// Scoped file handle: null and the invalid value both mean none.
class CScopedHandle {
public:
    explicit CScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~CScopedHandle() { Close(); }
    CScopedHandle(const CScopedHandle&) = delete;
    CScopedHandle& operator=(const CScopedHandle&) = delete;
    bool IsValid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_h; }
    void Attach(HANDLE h) {
        Close();
        m_h = h;
    }
    void Close() {
        if (IsValid()) CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
    }
    HANDLE Detach() {
        HANDLE h = m_h;
        m_h = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE m_h;
};

bool ClassPasses(ICommonSettings& settings, int nClass) {
    if (g_bReadingConfiguration) return true;
    if (!settings.GetLoggingEnabled()) return nClass == LOG_CLASS_ESSENTIAL;
    return settings.GetLogClassSwitch(nClass) != 0;
}

LPCWSTR SeverityWord(UINT nSeverity) {
    if (nSeverity & LOG_SEVERITY_INFORMATION) return TEXT("INFORMATION");
    if (nSeverity & LOG_SEVERITY_WARNING) return TEXT("WARNING");
    if (nSeverity & LOG_SEVERITY_ERROR) return TEXT("ERROR");
    return TEXT("");
}

CString BuildLine(ICommonSettings& config, UINT nSeverity, const CString& sText) {
    CString sLine = FormatLogTimestamp(FALSE);
    sLine += SeverityWord(nSeverity);
    sLine += TEXT(';');
    const CTlsUserData* pTls = g_pTlsUserData;
    if (pTls && config.GetLogLevelUserName()) {
        sLine += pTls->m_sDomain + TEXT(";") + pTls->m_sUser + TEXT(";");
    } else {
        sLine += TEXT(";;");
    }
    if (pTls) sLine.AppendFormat(TEXT("%u"), pTls->m_nSessionID);
    sLine.AppendFormat(TEXT(";%d;"), GetCurrentThreadId());
    sLine += sText;
    return sLine;
}

// Probes the log file: whether it is continued and its size; rotates it above MaxLogSize.
void ProbeLogFile(const CString& sFilePath, bool& bContinued, bool& bSizeKnown, ULONGLONG& nSize) {
    bContinued = false;
    bSizeKnown = false;
    nSize = 0;
    CString sLong = sFilePath;
    AddLongPathPrefix(sLong);
    CScopedHandle probe(CreateFileW(sLong, GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.IsValid()) return;
    bContinued = true;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(probe.Get(), &size)) return;
    probe.Close();
    bSizeKnown = true;
    nSize = static_cast<ULONGLONG>(size.QuadPart);
    DWORD nMax = static_cast<DWORD>(CommonSettings().GetMaxLogSize());
    if (nSize <= nMax) return;
    CString sBackup = sFilePath + TEXT(".bak");
    CNoOwnChangeRecords noRecords;
    DeleteAnyFile(sBackup, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
    if (MoveFileAPIWrapper(sFilePath, sBackup, FALSE, FALSE) == ERROR_SUCCESS) {
        bContinued = false;
        bSizeKnown = false;
        nSize = 0;
    }
}

HANDLE OpenForAppend(const CString& sFilePath) {
    CString sLong = sFilePath;
    AddLongPathPrefix(sLong);
    HANDLE h = CreateFileW(sLong, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    LARGE_INTEGER zero{};
    SetFilePointerEx(h, zero, nullptr, FILE_END);
    return h;
}

void WriteUnits(HANDLE h, const WCHAR* p, int nChars) {
    DWORD written = 0;
    WriteFile(h, p, static_cast<DWORD>(nChars) * sizeof(WCHAR), &written, nullptr);
}

ULONGLONG CurrentOffset(HANDLE h) {
    LARGE_INTEGER zero{}, pos{};
    SetFilePointerEx(h, zero, &pos, FILE_CURRENT);
    return static_cast<ULONGLONG>(pos.QuadPart);
}

}  // namespace

void LogError(const CString& sText) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, sText);
}

void LogError(int nClass, const CString& sText) {
    LogMessage(nClass, LOG_SEVERITY_ERROR, sText);
}

void LogInfo(const CString& sText) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sText);
}

void LogInfo(int nClass, const CString& sText) {
    LogMessage(nClass, LOG_SEVERITY_INFORMATION, sText);
}

void LogWithCodeText(int nClass, UINT nSeverity, const CString& sText, DWORD rc) {
    LogMessage(nClass, nSeverity, sText + GetErrorMessageText(rc));
}

void LogFailedWith(const CString& sOperation, const CString& sObject, DWORD rc) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               sOperation + TEXT(": <") + sObject + TEXT("> failed with: ") + GetErrorMessageText(rc));
}

void LogCodeError(LPCWSTR pszFormat, const char* pszName, DWORD rc) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(pszFormat, pszName, rc, (LPCWSTR)GetErrorMessageText(rc)));
}

void LogCodeError(LPCWSTR pszFormat, LPCWSTR pszName, DWORD rc) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(pszFormat, pszName, rc, (LPCWSTR)GetErrorMessageText(rc)));
}

bool LogClassEnabled(int nClass) {
    return ClassPasses(CommonSettings(), nClass);
}

void LogMessage(int nClass, UINT nSeverity, CString sText) {
    ICommonSettings& config = CommonSettings();
    if (!ClassPasses(config, nClass)) return;
    sText.Replace(TEXT("\\\\?\\UNC\\"), TEXT("\\\\"));
    sText.Replace(TEXT("\\\\?\\"), TEXT(""));
    if (nSeverity & LOG_SEVERITY_PLAIN) nSeverity &= LOG_SEVERITY_INFORMATION;
    CString sLine = BuildLine(config, nSeverity, sText);

    CCriticalSection& lock = config.GetLogQueueLock();
    if (!lock.Lock()) return;
    CList<CLogmessages>& queue = config.GetLogQueue();
    queue.AddTail(CLogmessages(nClass, nSeverity, sLine, g_bReadingConfiguration != 0));
    INT_PTR nQueued = queue.GetCount();
    const uint64_t nLine = ++s_nQueued;
    lock.Unlock();

    bool bImpersonating = g_pTlsUserData && g_pTlsUserData->m_bImpersonating;
    if ((s_bFlushImmediately.load() || nQueued > LOG_BATCH_LINES) && !bImpersonating) FlushUpTo(nLine);
}

void FlushLogQueue() {
    CCriticalSection& lock = CommonSettings().GetLogQueueLock();
    if (!lock.Lock()) return;
    const uint64_t nLine = s_nQueued.load();
    lock.Unlock();
    FlushUpTo(nLine);
}

namespace {

// The files a batch was written to, flushed by the writer once it has let the write lock go: the
// next batch's writer then waits for the writes alone, not for the disk.
struct CWrittenLogs {
    CScopedHandle log, configLog;
    void Flush() {
        if (log.IsValid()) FlushFileBuffers(log.Get());
        if (configLog.IsValid()) FlushFileBuffers(configLog.Get());
    }
};

// The lines of `queue` appended to the file; false (the lines kept) when the directory cannot be
// made or the file not opened. With `pWritten` the files are handed to the caller to flush.
BOOL AppendBatch(const CString& sDirectory, const CString& sFilePath, BOOL bAlsoConfigLog,
                 CList<CLogmessages>& queue, CWrittenLogs* pWritten = nullptr) {
    ICommonSettings& config = CommonSettings();
    if (!IsDirectoryExistent(sDirectory, nullptr)) {
        CNoOwnChangeRecords noRecords;
        if (CreateDirectoryTreeWithAttributes(sDirectory, CString(), FALSE, FALSE, nullptr) != ERROR_SUCCESS)
            return FALSE;
    }
    bool bContinued, bSizeKnown;
    ULONGLONG nSize;
    ProbeLogFile(sFilePath, bContinued, bSizeKnown, nSize);

    CScopedHandle log(OpenForAppend(sFilePath));
    if (!log.IsValid()) return FALSE;
    // The probe ran before the open; an empty file gets its mark whatever the probe saw.
    if (!bContinued || (bSizeKnown && nSize == 0) || CurrentOffset(log.Get()) == 0) {
        static const BYTE bom[2] = {0xFF, 0xFE};
        DWORD written = 0;
        WriteFile(log.Get(), bom, 2, &written, nullptr);
    }

    // Only lines logged while reading the configuration go to its log: other threads' lines
    // queued meanwhile are not part of the read.
    bool bConfigurationLines = false;
    for (POSITION pos = queue.GetHeadPosition(); pos && !bConfigurationLines;)
        bConfigurationLines = queue.GetNext(pos).m_bConfiguration;
    CScopedHandle configLog;
    if (bAlsoConfigLog && bConfigurationLines) {
        configLog.Attach(OpenForAppend(config.GetConfigLogFilePath()));
        if (!configLog.IsValid()) {
            g_bReadingConfiguration = 0;
        } else if (s_bConfigLogCutBack) {
            s_bConfigLogCutBack = 0;
            if (s_nConfigLogStart != 0) {
                // The file may have been deleted or cut since the offset was taken (a command-line
                // run, an operator): never cut past its end, which would pad it with zeros.
                LARGE_INTEGER size{};
                LARGE_INTEGER offset{};
                offset.QuadPart = s_nConfigLogStart;
                if (GetFileSizeEx(configLog.Get(), &size) && size.QuadPart < offset.QuadPart) offset = size;
                SetFilePointerEx(configLog.Get(), offset, nullptr, FILE_BEGIN);
                SetEndOfFile(configLog.Get());
            }
        }
    }

    while (!queue.IsEmpty()) {
        CString sLine = queue.GetHead().m_sMessage;
        sLine.Remove(TEXT('\r'));
        sLine.Remove(TEXT('\n'));
        sLine += TEXT("\r\n");
        if (configLog.IsValid() && queue.GetHead().m_bConfiguration) {
            if (s_bConfigLogRemember) {
                s_bConfigLogRemember = 0;
                LARGE_INTEGER zero{}, end{};
                SetFilePointerEx(configLog.Get(), zero, &end, FILE_END);
                s_nConfigLogStart = static_cast<DWORD>(end.QuadPart);
            }
            WriteUnits(configLog.Get(), sLine.GetString(), sLine.GetLength());
        }
        WriteUnits(log.Get(), sLine.GetString(), sLine.GetLength());
        queue.RemoveHead();
    }
    if (pWritten) {
        pWritten->log.Attach(log.Detach());
        pWritten->configLog.Attach(configLog.Detach());
        return TRUE;
    }
    FlushFileBuffers(log.Get());
    if (configLog.IsValid()) FlushFileBuffers(configLog.Get());
    return TRUE;
}

void WriteBatchToDefaultFile(CList<CLogmessages>& queue) {
    ICommonSettings& config = CommonSettings();
    WCHAR szSystem[SYSTEM_DIRECTORY_CHARS] = {0};
    if (GetSystemDirectoryW(szSystem, SYSTEM_DIRECTORY_CHARS) != 0) {
        CString sDirectory = CString(szSystem) + TEXT("\\Logfiles\\") + TEXT("KavService");
        CString sDomain = config.GetDomainName();
        CString sComputer = config.GetComputerName();
        CString sFile;
        if (!sDomain.IsEmpty() && !sComputer.IsEmpty())
            sFile.Format(TEXT("%s\\%s#%s_kv.log"), sDirectory.GetString(), sDomain.GetString(),
                         sComputer.GetString());
        else
            sFile = sDirectory + TEXT("\\") + TEXT("KavService.log");
        AppendBatch(sDirectory, sFile, FALSE, queue);
    }
    queue.RemoveAll();
}

// Writes every line queued up to line `nLine`, if no batch has yet.
void FlushUpTo(uint64_t nLine) {
    CWrittenLogs written;
    {
        std::lock_guard<std::mutex> write(s_writeLock);
        if (s_nWritten.load() >= nLine) return;
        ICommonSettings& config = CommonSettings();
        CCriticalSection& lock = config.GetLogQueueLock();
        CList<CLogmessages> batch;
        if (!lock.Lock()) return;
        CList<CLogmessages>& queue = config.GetLogQueue();
        while (!queue.IsEmpty()) batch.AddTail(queue.RemoveHead());
        s_nWritten.store(s_nQueued.load());
        lock.Unlock();
        if (batch.IsEmpty()) return;
        if (!AppendBatch(config.GetLogDirectory(), config.GetLogFilePath(), TRUE, batch, &written))
            WriteBatchToDefaultFile(batch);
    }
    written.Flush();
}

}  // namespace

BOOL AppendLogFile(const CString& sDirectory, const CString& sFilePath, BOOL bAlsoConfigLog) {
    return AppendBatch(sDirectory, sFilePath, bAlsoConfigLog, CommonSettings().GetLogQueue());
}

void WriteLogQueueToDefaultFile() {
    WriteBatchToDefaultFile(CommonSettings().GetLogQueue());
}

void MarkConfigLogStart() {
    if (s_nConfigLogStart != 0) {
        s_bConfigLogCutBack = 1;
    } else {
        FlushLogQueue();
        s_bConfigLogRemember = 1;
    }
}

int GetLogFlushImmediately() {
    return s_bFlushImmediately.load();
}

void SetLogFlushImmediately(BOOL bFlush) {
    s_bFlushImmediately.store(bFlush ? 1 : 0);
}

void EchoMessage(CString sText, BOOL bAlsoLog, UINT nSeverity) {
    const char* pszFormat = "INFORMATION: %s\n";
    if (nSeverity & LOG_SEVERITY_INFORMATION)
        pszFormat = "INFORMATION: %s\n";
    else if (nSeverity & LOG_SEVERITY_WARNING)
        pszFormat = "WARNING    : %s\n";
    else if (nSeverity & LOG_SEVERITY_ERROR)
        pszFormat = "ERROR      : %s\n";
    else if (nSeverity & LOG_SEVERITY_PLAIN)
        pszFormat = "%s\n";
    CStringA sNarrow(sText);
    std::printf(pszFormat, sNarrow.GetString());
    std::fflush(stdout);
    if (bAlsoLog) LogMessage(LOG_CLASS_ESSENTIAL, nSeverity, sText);
}

CString Formatted(LPCWSTR pszFormat, ...) {
    CString s;
    va_list args;
    va_start(args, pszFormat);
    s.FormatV(pszFormat, args);
    va_end(args);
    return s;
}
