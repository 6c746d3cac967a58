// The text log and the configuration log: LogMessage filters, formats and queues a line; the
// queue (held by the settings object, reached through ICommonSettings) is written in batches as
// UTF-16LE with a byte-order mark, rotated to ".bak" above MaxLogSize. No operation here reports
// a failure to its caller.
#pragma once

#include "kavplatform.h"

// Log classes (first argument of LogMessage).
enum : int {
    LOG_CLASS_ESSENTIAL = 0,
    LOG_CLASS_GENERAL = 1,
    LOG_CLASS_WARNING = 2,
    LOG_CLASS_INFORMATION = 3,
    LOG_CLASS_FS_NOTIFICATION = 4,
    LOG_CLASS_FS_ACTIONS = 5,
    LOG_CLASS_REGISTRY_ACTIONS = 6,
    LOG_CLASS_AD_ACTIONS = 7,
    LOG_CLASS_LOGON = 8,
    LOG_CLASS_LOGOFF = 9,
    LOG_CLASS_POLICY = 10,
    LOG_CLASS_REGISTRY_DIFFERENCE = 11,
};

// Severity bits (second argument).
enum : UINT {
    LOG_SEVERITY_INFORMATION = 1,
    LOG_SEVERITY_WARNING = 2,
    LOG_SEVERITY_ERROR = 4,
    LOG_SEVERITY_PLAIN = 8,  // keeps only the information bit
    LOG_SEVERITY_BANNER = 16,
};

// One queued line.
class CLogmessages {
public:
    CLogmessages() = default;
    CLogmessages(int nClass, UINT nSeverity, const CString& sMessage, bool bConfiguration = false)
        : m_nClass(nClass), m_nSeverity(nSeverity), m_sMessage(sMessage), m_bConfiguration(bConfiguration) {}

    int m_nClass;
    UINT m_nSeverity;
    CString m_sMessage;  // the complete line, without line end
    // Logged while its thread read the configuration: it also belongs in the configuration log,
    // whichever thread writes the batch.
    bool m_bConfiguration = false;
};

// Set while the thread reads the configuration (and on the service main thread during start-up):
// every line of the thread passes the filter and also goes to the configuration log.
extern thread_local constinit int g_bReadingConfiguration;  // constinit: see g_pTlsUserData

void LogMessage(int nClass, UINT nSeverity, CString sText);
// The usual lines, defined once for the whole service: an error is essential (always written)
// unless a class is given; information goes to the information class unless a class is given.
void LogError(const CString& sText);
void LogError(int nClass, const CString& sText);
void LogInfo(const CString& sText);
void LogInfo(int nClass, const CString& sText);
// Failure lines that end in the system's text for rc (GetErrorMessageText):
// sText, then the code's text.
void LogWithCodeText(int nClass, UINT nSeverity, const CString& sText, DWORD rc);
// "<sOperation>: <sObject> failed with: " and the code's text; essential, error.
void LogFailedWith(const CString& sOperation, const CString& sObject, DWORD rc);
// A format that takes the caller's name, the code and the code's text, in this order
// ("%S: RegOpenKeyEx failed with error: 0x%x, %s"); essential, error.
void LogCodeError(LPCWSTR pszFormat, const char* pszName, DWORD rc);
void LogCodeError(LPCWSTR pszFormat, LPCWSTR pszName, DWORD rc);
// Whether LogMessage would keep a line of the class now: lets a caller that logs per file skip
// building lines that would be dropped.
bool LogClassEnabled(int nClass);
// printf-style text for a log line.
CString Formatted(LPCWSTR pszFormat, ...);
void FlushLogQueue();
// Called with the log-queue lock held. False when the directory cannot be created or the file
// not opened; the queue is then left as it was.
BOOL AppendLogFile(const CString& sDirectory, const CString& sFilePath, BOOL bAlsoConfigLog);
// Called with the log-queue lock held; leaves the queue empty.
void WriteLogQueueToDefaultFile();
void MarkConfigLogStart();
int GetLogFlushImmediately();
void SetLogFlushImmediately(BOOL bFlush);
void EchoMessage(CString sText, BOOL bAlsoLog, UINT nSeverity);
