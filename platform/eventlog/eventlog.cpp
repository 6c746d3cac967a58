// Event sources and reports: RegisterEventSourceW, ReportEventW, DeregisterEventSource, and the
// reader. Every source of this machine writes into the Application log in the machine root.
#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "eventlog/internal.h"
#include "security/security.h"

using namespace kav::core;
using namespace kav::eventlog;

namespace {

// ReportEventW refuses insertion strings longer than this, as Windows does.
constexpr size_t kMaxStringChars = 31839;
constexpr DWORD kMaxDataBytes = 0x3FFFF;

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

bool IsLocalServer(CMachine& machine, LPCWSTR server) {
    if (!server || !*server) return true;
    std::u16string name = server;
    while (!name.empty() && name[0] == u'\\') name.erase(0, 1);
    return EqualNoCase(name, machine.Config().ComputerName());
}

bool ValidType(WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_AUDIT_SUCCESS:
        case EVENTLOG_AUDIT_FAILURE:
            return true;
        default:
            return false;
    }
}

std::u16string SidText(PSID sid) {
    if (!sid) return u"";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return u"";
    std::u16string out = text;
    LocalFree(text);
    return out;
}

}  // namespace

HANDLE WINAPI RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
    CMachine* machine = CurrentMachine();
    if (!machine) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!source || !*source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!IsLocalServer(*machine, server)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    auto object = std::make_shared<KEventSource>();
    object->m_source = source;
    object->m_log = u"Application";
    return InsertHandle(object, 0);
}

BOOL WINAPI DeregisterEventSource(HANDLE handle) {
    if (!ReferenceHandle(handle, ObjectType::EventSource)) return FALSE;
    return CloseHandle(handle);
}

BOOL WINAPI ReportEventW(HANDLE handle, WORD type, WORD category, DWORD eventId, PSID userSid,
                         WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
    auto source = ReferenceHandleAs<KEventSource>(handle, ObjectType::EventSource);
    if (!source) return FALSE;
    if (!ValidType(type) || (numStrings && !strings) || (dataSize && !rawData) || dataSize > kMaxDataBytes)
        return Fail(ERROR_INVALID_PARAMETER);
    EventRecord r;
    r.timeWritten = NowFileTime();
    r.type = type;
    r.category = category;
    r.eventId = eventId;
    r.source = source->m_source;
    CMachine* machine = CurrentMachine();
    r.computer = machine->Config().ComputerName();
    r.userSid = SidText(userSid);
    for (WORD i = 0; i < numStrings; ++i) {
        std::u16string s = strings[i] ? strings[i] : u"";
        if (s.size() > kMaxStringChars) return Fail(ERROR_INVALID_PARAMETER);
        r.strings.push_back(s);
    }
    auto* bytes = static_cast<const BYTE*>(rawData);
    r.data.assign(bytes, bytes + dataSize);
    DWORD rc = HostAppendLine(LogFilePath(*machine, source->m_log), FormatRecord(r));
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

namespace kav::eventlog {

DWORD ReadEventLog(CMachine& machine, const std::u16string& log, std::vector<EventRecord>& records,
                   size_t* skipped) {
    records.clear();
    if (skipped) *skipped = 0;
    std::string text;
    DWORD rc = HostReadFile(LogFilePath(machine, log), text);
    if (rc != ERROR_SUCCESS) return rc;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        EventRecord r;
        if (!ParseRecord(line, r)) {
            if (skipped) ++*skipped;
            continue;
        }
        r.recordNumber = static_cast<DWORD>(records.size() + 1);
        records.push_back(std::move(r));
    }
    return ERROR_SUCCESS;
}

const char* EventTypeName(WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
            return "Success";
        case EVENTLOG_ERROR_TYPE:
            return "Error";
        case EVENTLOG_WARNING_TYPE:
            return "Warning";
        case EVENTLOG_INFORMATION_TYPE:
            return "Information";
        case EVENTLOG_AUDIT_SUCCESS:
            return "Audit Success";
        case EVENTLOG_AUDIT_FAILURE:
            return "Audit Failure";
        default:
            return "Unknown";
    }
}

}  // namespace kav::eventlog
