// Usage reports: the due check, the INI file, the machine id and the usage-report thread.
#include "Features/CEIPThread.h"

#include <atomic>
#include <cstdlib>

#include "Common/CallSwitches.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Common/SystemQueries.h"
#include "Common/WmiNamespaceCommon.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PolicyReaders.h"
#include "Features/CEIPReport.h"

namespace {

constexpr LONGLONG kCheckIntervalSeconds = 3600;
constexpr LONGLONG kSecondsPerDay = 86400;
constexpr LONGLONG kDaysBetweenReports = 7;
constexpr LONGLONG kSendIntervalSeconds = 604800;
constexpr LONG kDefaultMaxRetryTimes = 3;
// The sender gets this long to upload; one that runs longer is ended and counts as a failure.
constexpr DWORD kSenderTimeoutMs = 50000;
constexpr DWORD kSenderTimedOutExitCode = 258;
// The command line is cut as the sender's own parser expects it, at MAX_PATH - 1.
constexpr int kMaxCommandLine = 259;
// The UUID's dashes, counted from 0: a text without them holds no UUID.
constexpr int kUuidDashes[] = {8, 13, 18, 23};
constexpr int kUuidChars = 36;

const WCHAR kSection[] = TEXT("Config");
const WCHAR kInstallationTime[] = TEXT("InstallationTime");
const WCHAR kMaxRetryTimes[] = TEXT("MaxRetryTimes");
const WCHAR kContinuousFailureTimes[] = TEXT("ContinuousFailureTimes");

// The check's state runs on the maintenance thread alone; the limit and the failure count are
// shared with the usage-report thread as single 32-bit values.
struct CheckState {
    LONGLONG tLastCheck = 0;
    LONGLONG tLastSend = 0;
    int nRandomOffset = 0;
    bool bRunStarted = false;
};
CheckState g_check;
std::atomic<LONG> g_nMaxRetryTimes{kDefaultMaxRetryTimes};
std::atomic<LONG> g_nContinuousFailures{0};

LONGLONG Now() {
    return static_cast<LONGLONG>(_time64(nullptr));
}

// A whole decimal number as "%lld" writes it; anything else (blanks, trailing text, beyond 64
// bits) is no number.
bool ParseNumber(const CString& sText, LONGLONG* pnValue) {
    const int n = sText.GetLength();
    int i = n > 0 && sText[0] == TEXT('-') ? 1 : 0;
    if (i == n) return false;
    unsigned long long value = 0;
    for (; i < n; ++i) {
        const WCHAR c = sText[i];
        if (c < TEXT('0') || c > TEXT('9')) return false;
        const unsigned digit = static_cast<unsigned>(c - TEXT('0'));
        if (value > (0x7FFFFFFFFFFFFFFFULL - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *pnValue = sText[0] == TEXT('-') ? -static_cast<LONGLONG>(value) : static_cast<LONGLONG>(value);
    return true;
}

bool ParseCount(const CString& sText, LONG* pnValue) {
    LONGLONG n = 0;
    if (!ParseNumber(sText, &n) || n < 0 || n > 0x7FFFFFFF) return false;
    *pnValue = static_cast<LONG>(n);
    return true;
}

CString IniPath() {
    return KavConfig::GetInstance().GetCEIPConfigFilePath();
}

CString IniFolder() {
    const CString sIni = IniPath();
    return sIni.Left(sIni.ReverseFind(TEXT('\\')));
}

// The INI file as a fresh installation has it: written beside it and renamed over it, so a
// damaged file is replaced whole and a reader never sees half of the new one. A damaged file is
// worth a warning; a missing one is a first run.
DWORD RemakeCEIPINI(LONGLONG nNow, bool bDamaged) {
    const CString sIni = IniPath();
    const CString sNew = sIni + TEXT(".new");
    CreateDirectoryW(IniFolder(), nullptr);
    DeleteFileW(sNew);
    DWORD rc = WriteINIValue(sNew, kSection, kInstallationTime, Formatted(TEXT("%lld"), nNow), kLogFailure);
    if (rc == ERROR_SUCCESS) rc = WriteINIValue(sNew, kSection, kMaxRetryTimes, INT{kDefaultMaxRetryTimes}, kLogFailure);
    if (rc == ERROR_SUCCESS && !MoveFileExW(sNew, sIni, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        rc = GetLastError();
    if (rc != ERROR_SUCCESS) DeleteFileW(sNew);
    LogMessage(LOG_CLASS_ESSENTIAL, bDamaged || rc != ERROR_SUCCESS ? LOG_SEVERITY_WARNING : LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("PeriodicCEIPCheck, CEIP config file %s, made again with its defaults: error=0x%x, "
                              "IniPath=%s"),
                         bDamaged ? TEXT("corrupt") : TEXT("missing"), rc, (LPCWSTR)sIni));
    return rc;
}

// The installation time; false when the INI file had to be made again (missing, or the value
// missing or no number), which makes this check not due.
bool ReadInstallationTime(LONGLONG nNow, LONGLONG* pnInstall) {
    CString sValue;
    DWORD rc = ReadINIValue(IniPath(), kSection, kInstallationTime, &sValue, kQuietMissing, FALSE);
    if (rc == ERROR_SUCCESS && ParseNumber(sValue, pnInstall) && *pnInstall >= 0) return true;
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND)
        RemakeCEIPINI(nNow, rc == ERROR_SUCCESS);
    return false;
}

// Once per service run: the retry limit from the INI file and the random offset of the day.
// False when the file had to be made again, which makes this check not due.
bool StartRun(LONGLONG nNow) {
    g_check.bRunStarted = true;
    // The offset spreads the machines' reports over the day; the C library's generator is enough.
    std::srand(static_cast<unsigned>(nNow));
    g_check.nRandomOffset = std::rand() & 0x7FFF;
    CString sValue;
    LONG nLimit = 0;
    if (ReadCEIPINIConfig(kSection, kMaxRetryTimes, &sValue) != ERROR_SUCCESS) return true;
    if (ParseCount(sValue, &nLimit)) {
        g_nMaxRetryTimes = nLimit;
        return true;
    }
    RemakeCEIPINI(nNow, true);
    return false;
}

bool IsDue(LONGLONG nNow, LONGLONG nInstall) {
    const LONGLONG nElapsed = nNow - nInstall;
    if (nElapsed < 0) return false;
    const LONGLONG nDays = nElapsed / kSecondsPerDay;
    const LONGLONG nSecondOfDay = nElapsed - nDays * kSecondsPerDay;
    return nDays % kDaysBetweenReports == 0 && nNow - g_check.tLastSend >= kSendIntervalSeconds &&
           nSecondOfDay >= g_check.nRandomOffset;
}

bool BelowRetryLimit() {
    return static_cast<ULONG>(g_nContinuousFailures.load()) < static_cast<ULONG>(g_nMaxRetryTimes.load());
}

// The event the sender waits on: LocalSystem and Administrators only, and never one a user made
// first under its name, so no user can consume the hand-over or fake it.
HANDLE CreateHandOverEvent() {
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(TEXT("D:P(A;;GA;;;SY)(A;;GA;;;BA)"), SDDL_REVISION_1,
                                                              &pSd, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, pSd, FALSE};
    HANDLE h = CreateOwnNamedEvent(&sa, FALSE, FALSE, g_sCeipHandOverEventName);
    LocalFree(pSd);
    return h;
}

// The counts the thread starts from: the failures of earlier runs and the retry limit.
void ReadThreadCounts() {
    CString sValue;
    LONG n = 0;
    if (ReadINIValue(IniPath(), kSection, kContinuousFailureTimes, &sValue, kQuietMissing, FALSE) == ERROR_SUCCESS &&
        ParseCount(sValue, &n))
        g_nContinuousFailures = n;
    if (ReadINIValue(IniPath(), kSection, kMaxRetryTimes, &sValue, kQuietMissing, FALSE) == ERROR_SUCCESS &&
        ParseCount(sValue, &n))
        g_nMaxRetryTimes = n;
}

enum class SendEnd { Done, Stopped };

// One report: written, handed to a started sender, its outcome counted. Leaves nothing open.
SendEnd SendReport(HANDLE hStop, HANDLE hHandOver, const CString& sSender, const CString& sCommandLine) {
    if (!BelowRetryLimit()) {
        // The check stops signalling at the limit; a signal that still comes sends nothing.
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("CEIPThread, no report sent: dwCEIPContinousFailed=%d reached MaxRetryTimes=%d"),
                             g_nContinuousFailures.load(), g_nMaxRetryTimes.load()));
        return SendEnd::Done;
    }
    if (!SerializeConfigAsJSON()) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING, TEXT("CEIPThread, serialize config as JSON failed."));
        return SendEnd::Done;
    }
    if (hHandOver) ResetEvent(hHandOver);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    CString sLine = sCommandLine;
    // The program is named apart from its arguments, so no part of the line can choose another one.
    if (!CreateProcessW(sSender, sLine.GetBuffer(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        const DWORD rc = GetLastError();
        sLine.ReleaseBuffer();
        ++g_nContinuousFailures;
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   Formatted(TEXT("CEIPThread: Failed to create CEIP Send process: error=0x%x, dwCEIPContinousFailed=%d"),
                             rc, g_nContinuousFailures.load()));
        return SendEnd::Done;  // the report waits for the next due check, which replaces it
    }
    sLine.ReleaseBuffer();
    if (hHandOver) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("CEIPThread, Signal CEIP Send event."));
        SetEvent(hHandOver);
    }
    HANDLE handles[2] = {hStop, pi.hProcess};
    const DWORD nWait = WaitForMultipleObjects(2, handles, FALSE, kSenderTimeoutMs);
    const DWORD nError = GetLastError();
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("CEIPThread, WaitForSingleObject return: error=0x%x, dwWait=0x%x"), nError, nWait));
    SendEnd end = SendEnd::Done;
    DWORD nExitCode = STILL_ACTIVE;
    if (nWait == WAIT_OBJECT_0) {
        end = SendEnd::Stopped;  // the sender is left to finish on its own
    } else if (nWait == WAIT_OBJECT_0 + 1 && GetExitCodeProcess(pi.hProcess, &nExitCode) && nExitCode == 0) {
        g_nContinuousFailures = 0;
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("CEIPThread, upload ceip data success."));
    } else {
        ++g_nContinuousFailures;
        if (nWait == WAIT_TIMEOUT) {
            TerminateProcess(pi.hProcess, kSenderTimedOutExitCode);
            nExitCode = kSenderTimedOutExitCode;
        }
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("CEIPThread, upload ceip data failed: error=0x%x, dwWait=0x%x, dwExitCode=0x%x"),
                             nError, nWait, nExitCode));
    }
    if (end == SendEnd::Done) DeleteCeipReport();
    CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
    return end;
}

}  // namespace

void ResetCEIPState() {
    g_check = CheckState{};
    g_nMaxRetryTimes = kDefaultMaxRetryTimes;
    g_nContinuousFailures = 0;
}

DWORD ReadCEIPINIConfig(const CString& sSection, const CString& sKey, CString* psValue) {
    const CString sIni = IniPath();
    if (!IsFileExistent(sIni, nullptr)) {
        CreateDirectoryW(IniFolder(), nullptr);
        HANDLE h = CreateFileW(sIni, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD rc = GetLastError();
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("ReadCEIPINIConfig failed to create CEIP config file, error=0x%x, IniPath=%s"),
                                 rc, (LPCWSTR)sIni));
            return rc;
        }
        CloseHandle(h);
    }
    DWORD rc = ReadINIValue(sIni, sSection, sKey, psValue, kQuietMissing, FALSE);
    if (rc != ERROR_NOT_FOUND) return rc;
    CString sDefault;
    if (sKey == kInstallationTime)
        sDefault = Formatted(TEXT("%lld"), Now());
    else if (sKey == kMaxRetryTimes)
        sDefault = Formatted(TEXT("%d"), kDefaultMaxRetryTimes);
    rc = WriteINIValue(sIni, sSection, sKey, sDefault, kQuietFailure);
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("ReadCEIPINIConfig failed to CEIP configuration ini, sKey= %s,error=0x%x, IniPath=%s"),
                             (LPCWSTR)sKey, rc, (LPCWSTR)sIni));
        return rc;
    }
    *psValue = sDefault;
    return ERROR_SUCCESS;
}

BOOL GetOSUuidHash(CString* psHash) {
    WmiNamespaceCommon wmi;
    if (!wmi.Initialise(TEXT("ROOT\\CIMV2"), nullptr)) {
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("%S, connecting to WMI for the system UUID failed"), "GetOSUuidHash"));
        return FALSE;
    }
    BSTR bstrLanguage = SysAllocString(TEXT("WQL"));
    BSTR bstrQuery = SysAllocString(TEXT("SELECT UUID FROM Win32_ComputerSystemProduct"));
    IEnumWbemClassObject* pEnum = nullptr;
    HRESULT hr = wmi.m_pServices->ExecQuery(bstrLanguage, bstrQuery,
                                            WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &pEnum);
    SysFreeString(bstrLanguage);
    SysFreeString(bstrQuery);
    if (FAILED(hr)) {
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("%S, WMI query of the system UUID failed with error 0x%x"), "GetOSUuidHash", hr));
        return FALSE;
    }
    CString sUuid;
    for (;;) {
        IWbemClassObject* pObject = nullptr;
        ULONG n = 0;
        pEnum->Next(WBEM_INFINITE, 1, &pObject, &n);
        if (n != 1) break;
        VARIANT v;
        VariantInit(&v);
        CString sText;
        if (SUCCEEDED(pObject->Get(TEXT("UUID"), 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR && v.bstrVal)
            sText = v.bstrVal;
        VariantClear(&v);
        pObject->Release();
        bool bShaped = sText.GetLength() > kUuidDashes[3];
        for (int nDash : kUuidDashes) bShaped = bShaped && sText[nDash] == TEXT('-');
        if (bShaped) {
            sUuid = sText.Left(kUuidChars);
            break;
        }
    }
    pEnum->Release();
    if (sUuid.IsEmpty()) return FALSE;
    // 64-bit FNV-1a over the UUID's characters, folded so the high half reaches the low one.
    unsigned long long h = 0xcbf29ce484222325ULL;
    const CStringA sBytes(sUuid);
    for (int i = 0; i < sBytes.GetLength(); ++i)
        h = (h ^ static_cast<unsigned char>(sBytes[i])) * 0x100000001b3ULL;
    h ^= h >> 32;
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("%S, OS UUID is: %s, UUID hash=%llu"), "GetOSUuidHash", (LPCWSTR)sUuid, h));
    *psHash = Formatted(TEXT("%llu"), h);
    return TRUE;
}

void PeriodicCEIPCheck() {
    KavConfig& config = KavConfig::GetInstance();
    if (!config.GetCEIPEnabled()) return;
    const LONGLONG nNow = Now();
    if (nNow - g_check.tLastCheck <= kCheckIntervalSeconds) return;
    g_check.tLastCheck = nNow;
    if (config.GetCEIPUID().IsEmpty()) {
        CString sUid;
        if (!GetOSUuidHash(&sUid)) {
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                       TEXT("PeriodicCEIPCheck, failed to get hash of OS UUID for KAV CEIP."));
            return;
        }
        config.SetCEIPUID(sUid);
    }
    const bool bIniKept = g_check.bRunStarted || StartRun(nNow);
    LONGLONG nInstall = 0;
    const bool bDue = bIniKept && ReadInstallationTime(nNow, &nInstall) && IsDue(nNow, nInstall);
    if (bDue) g_check.tLastSend = nNow;
    const bool bBelowLimit = BelowRetryLimit();
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("PeriodicCEIPCheck, bSendCeip=%d, bNotExceedMaxFailed=%d, llLastSentTime=%lld"),
                         bDue ? 1 : 0, bBelowLimit ? 1 : 0, g_check.tLastSend));
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("PeriodicCEIPCheck, llInstallationDateInSes=%lld, lCurrentTime=%lld,iRandSeconds=%d"),
                         nInstall, nNow, g_check.nRandomOffset));
    HANDLE hSend = config.GetCEIPSendEvent();
    if (bDue && bBelowLimit && hSend) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("PeriodicCEIPCheck, Signal CEIP Send event."));
        SetEvent(hSend);
    }
}

unsigned WINAPI CEIPThread(void*) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("CEIPThread Function Entered"));
    KavConfig& config = KavConfig::GetInstance();
    const CString sDirectory = config.GetInstallationDirectory();
    const CString sSender = sDirectory + g_sCeipSenderPath;
    CString sCommandLine = TEXT("\"") + sSender + TEXT("\" \"") + CeipReportFile() + TEXT("\"");
    if (sCommandLine.GetLength() > kMaxCommandLine) sCommandLine = sCommandLine.Left(kMaxCommandLine);
    ReadThreadCounts();
    // The send event only wakes this thread; the sender waits on an event of its own, set only
    // once it runs, so a sender that never starts or never waits cannot wake this thread again.
    HANDLE hHandOver = CreateHandOverEvent();
    if (!hHandOver)
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("CEIPThread, creating the sender's event failed: error=0x%x"), GetLastError()));
    HANDLE handles[2] = {config.GetStopEvent(), config.GetCEIPSendEvent()};
    const DWORD nHandles = handles[1] ? 2 : 1;
    unsigned result = 0;
    for (;;) {
        const DWORD rc = WaitForMultipleObjects(nHandles, handles, FALSE, INFINITE);
        if (rc == WAIT_OBJECT_0) break;
        if (rc != WAIT_OBJECT_0 + 1) {
            result = GetLastError();
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       TEXT("CEIPThread: WaitForMultipleObjects failed with: ") + GetErrorMessageText(result));
            break;
        }
        if (SendReport(handles[0], hHandOver, sSender, sCommandLine) == SendEnd::Stopped) break;
    }
    if (hHandOver) CloseHandle(hHandOver);
    DeleteCeipReport();
    CreateDirectoryW(IniFolder(), nullptr);
    WriteINIValue(IniPath(), kSection, kContinuousFailureTimes, INT{g_nContinuousFailures.load()}, kLogFailure);
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION, TEXT("CEIPThread Function Ended"));
    return result;
}
