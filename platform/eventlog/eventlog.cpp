// Event sources and reports: RegisterEventSourceW, ReportEventW, DeregisterEventSource, the
// reader and message texts. A source writes into the log it is registered under (System for the
// service control manager), else into the Application log, in the machine root.
#include <map>
#include <mutex>

#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "eventlog/internal.h"
#include "registry/registry.h"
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

const char16_t kEventLogKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog";

// The platform's own sources, as a machine registers them at setup: their log and message file.
struct BuiltinSource {
    const char16_t* source;
    const char16_t* log;
    const char16_t* messageFile;
};
constexpr BuiltinSource kBuiltinSources[] = {
    {u"Service Control Manager", u"System", u"%SystemRoot%\\system32\\netevent.dll"},
    {u"User Profile Service", u"Application", u"%SystemRoot%\\system32\\profsvc.dll"},
};

const BuiltinSource* FindBuiltinSource(const std::u16string& source) {
    for (const auto& b : kBuiltinSources)
        if (EqualNoCase(b.source, source)) return &b;
    return nullptr;
}

struct RegKey {
    HKEY h = nullptr;
    ~RegKey() {
        if (h) RegCloseKey(h);
    }
};

bool RegisteredUnder(const std::u16string& log, const std::u16string& source) {
    RegKey key;
    std::u16string path = std::u16string(kEventLogKey) + u"\\" + log + u"\\" + source;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key.h) == ERROR_SUCCESS;
}

// The System log takes the sources registered under it; every other source writes to Application,
// as unregistered sources do on Windows.
std::u16string LogOfSource(const std::u16string& source) {
    if (RegisteredUnder(u"System", source)) return u"System";
    if (RegisteredUnder(u"Application", source)) return u"Application";
    const BuiltinSource* b = FindBuiltinSource(source);
    return b ? b->log : u"Application";
}

std::u16string MessageFileOf(const std::u16string& log, const std::u16string& source) {
    std::u16string path = std::u16string(kEventLogKey) + u"\\" + log + u"\\" + source;
    WCHAR file[1024] = {};
    DWORD cb = sizeof(file) - sizeof(WCHAR), type = 0;
    // REG_EXPAND_SZ may be asked for only with RRF_NOEXPAND: the value is expanded here.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), u"EventMessageFile",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, file, &cb) == ERROR_SUCCESS) {
        if (type != REG_EXPAND_SZ) return file;
        WCHAR expanded[1024];
        DWORD n = ExpandEnvironmentStringsW(file, expanded, 1024);
        return n && n <= 1024 ? std::u16string(expanded) : std::u16string(file);
    }
    const BuiltinSource* b = FindBuiltinSource(source);
    if (!b) return u"";
    WCHAR expanded[MAX_PATH];
    DWORD n = ExpandEnvironmentStringsW(b->messageFile, expanded, MAX_PATH);
    return n && n <= MAX_PATH ? std::u16string(expanded) : std::u16string(b->messageFile);
}

}  // namespace

namespace kav::eventlog {

// How many records each log held when this boot first touched the event log, so "since boot"
// needs no clock (a virtual clock starts at the same time at every boot).
class CBootMarks {
public:
    std::map<std::u16string, DWORD> counts;  // by upper-cased log name
};

const char16_t* const kLogs[] = {u"Application", u"System"};

CBootMarks& BootMarks(CMachine& machine) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    if (auto* marks = machine.Component<CBootMarks>()) return *marks;
    auto marks = std::make_shared<CBootMarks>();
    for (const char16_t* log : kLogs) {
        std::vector<EventRecord> records;
        ReadEventLog(machine, log, records);
        marks->counts[UpperCase(log)] = static_cast<DWORD>(records.size());
    }
    machine.SetComponent(marks);
    return *marks;
}

}  // namespace kav::eventlog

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
    BootMarks(*machine);  // before this boot's first record
    auto object = std::make_shared<KEventSource>();
    object->m_source = source;
    object->m_log = LogOfSource(source);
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

DWORD RecordsBeforeBoot(CMachine& machine, const std::u16string& log) {
    CBootMarks& marks = BootMarks(machine);
    auto it = marks.counts.find(UpperCase(log));
    return it == marks.counts.end() ? 0 : it->second;
}

DWORD FormatEventMessage(const std::u16string& log, const EventRecord& record, std::u16string& text) {
    text.clear();
    std::u16string files = MessageFileOf(log, record.source);
    if (files.empty()) return ERROR_FILE_NOT_FOUND;
    // Inserts the record lacks read as empty strings rather than past the array's end.
    constexpr size_t kMaxInserts = 99;
    std::vector<DWORD_PTR> inserts(kMaxInserts, reinterpret_cast<DWORD_PTR>(u""));
    for (size_t i = 0; i < record.strings.size() && i < kMaxInserts; ++i)
        inserts[i] = reinterpret_cast<DWORD_PTR>(record.strings[i].c_str());
    DWORD last = ERROR_MR_MID_NOT_FOUND;
    // EventMessageFile may list several files, separated by semicolons; the first with the id wins.
    for (size_t start = 0; start <= files.size();) {
        size_t end = files.find(u';', start);
        if (end == std::u16string::npos) end = files.size();
        std::u16string file = files.substr(start, end - start);
        start = end + 1;
        if (file.empty()) continue;
        HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!module) {
            last = GetLastError();
            continue;
        }
        LPWSTR buffer = nullptr;
        DWORD n = FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
            module, record.eventId, 0, reinterpret_cast<LPWSTR>(&buffer), 0,
            reinterpret_cast<va_list*>(inserts.data()));
        DWORD error = n ? ERROR_SUCCESS : GetLastError();
        FreeLibrary(module);
        if (n) {
            text.assign(buffer, n);
            LocalFree(buffer);
            while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' '))
                text.pop_back();
            return ERROR_SUCCESS;
        }
        last = error;
    }
    return last;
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
