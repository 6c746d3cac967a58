// Private declarations of the event-log area: the source object, the record's line form and
// the host file seam.
#pragma once

#include <string>

#include "core/kernel.h"
#include "eventlog/eventlog.h"

namespace kav::eventlog {

class KEventSource : public core::KObject {
public:
    KEventSource() : KObject(core::ObjectType::EventSource) {}
    std::u16string m_source;
    std::u16string m_log;
};

// One record per line, fields separated by tabs, with tabs, line breaks and backslashes escaped.
std::string FormatRecord(const EventRecord& record);
// False on a malformed line (record left unspecified).
bool ParseRecord(const std::string& line, EventRecord& record);

// Host half. Appends one line with a single write so that concurrent writers (other Linux
// processes of the machine) never interleave inside a line.
DWORD HostAppendLine(const std::string& path, const std::string& line);
DWORD HostReadFile(const std::string& path, std::string& text);  // missing: empty, success
std::string LogFilePath(core::CMachine& machine, const std::u16string& log);

}  // namespace kav::eventlog
