// The event-log writer of the extension.
#include "KavEventLog.h"

#include <vector>

#include "GpCseUtil.h"

namespace {
const WCHAR kEventSource[] = TEXT("Varnel Kavelin");
// The most insertion strings an event of the extension carries.
constexpr size_t kMaxStrings = 5;
}  // namespace

// Runs at the end of the policy run; without a registered source there is nothing to release.
KavEventLog::~KavEventLog() {
    if (m_hEventSource && !DeregisterEventSource(m_hEventSource))
        GpTraceError(TEXT("KavEventLog: DeregisterEventSource failed with: ") + CodeText(GetLastError()));
}

DWORD KavEventLog::RegEventSource() {
    HANDLE h = RegisterEventSourceW(nullptr, kEventSource);
    // The member is set only on success, so LogEvent and the destructor can take null to mean that
    // no source is registered.
    if (!h) return GetLastError();
    m_hEventSource = h;
    return ERROR_SUCCESS;
}

DWORD KavEventLog::LogEvent(WORD nType, DWORD nEventId, std::initializer_list<CString> strings) {
    if (!m_hEventSource) return ERROR_INVALID_HANDLE;
    // Borrows pointers from the caller's strings, which live until this call returns. Strings
    // beyond the fifth are dropped; event 2007 uses all five.
    std::vector<LPCWSTR> texts;
    for (const CString& s : strings)
        if (texts.size() < kMaxStrings) texts.push_back(s.GetString());
    if (ReportEventW(m_hEventSource, nType, 0, nEventId, nullptr, static_cast<WORD>(texts.size()), 0,
                     texts.empty() ? nullptr : texts.data(), nullptr))
        return ERROR_SUCCESS;
    // Taken before the text is formatted, since later calls could replace the thread's last error.
    DWORD rc = GetLastError();
    CString s;
    s.Format(TEXT("KavEventLog::LogEvent: ReportEvent of event %u failed with: "), nEventId);
    GpTraceError(s + CodeText(rc));
    return rc;
}
