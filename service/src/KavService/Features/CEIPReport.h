// The usage report: its values gathered from the settings, the streaming state and the program's
// version, the JSON document in its fixed layout, and the report file with its restricted
// security that the usage-report thread hands to the sender.
#pragma once

#include <vector>

#include "kavplatform.h"

// The streaming values the report carries. Streaming is a peer layer: the service installs the
// source at start; without one the values are 0.
struct CeipStreamingFacts {
    LONG nJitEnabled = 0;  // streaming available and PSEnabled on
    LONG nAlwaysCache = 0;
    LONG nAlwaysCacheSize = 0;
    LONG nMidSessionWriteBack = 0;
    LONG nMidSessionWriteBackReg = 0;
    LONG nPendingLockTimeout = 0;
};
typedef void (*PFN_CEIP_STREAMING_FACTS)(CeipStreamingFacts* pFacts);
void SetCeipStreamingFactsSource(PFN_CEIP_STREAMING_FACTS pfnSource);

// One member of the document: a text value, or an object of members.
struct CeipJsonMember {
    CString sKey;
    CString sValue;
    bool bObject = false;
    std::vector<CeipJsonMember> members;
};

// The text of a JSON string's content: quotes, backslashes and control characters escaped.
CString JsonEscape(const CString& sText);
// The document: the root member "KavTelemetry" holding `members`, one member a line, CR LF and 27
// blanks before each line end, the last line "}}" without one.
CString FormatCeipDocument(const std::vector<CeipJsonMember>& members);
// The report's members from the current settings (false when the large-file list's lock cannot
// be taken); nNow is the upload time in seconds since 1970.
bool GatherCeipReport(LONGLONG nNow, std::vector<CeipJsonMember>* pMembers);
// The report folder (installation directory + "\CEIP\DATA", no trailing backslash) and the
// report file "KAV_CEIP.log" in it.
CString CeipReportFolder();
CString CeipReportFile();
// Writes the report file (UTF-16LE, no byte-order mark) into a fresh report folder, both owned by
// Administrators and readable only by LocalSystem (read, write) and Administrators (read). On
// failure nothing is left and the result is FALSE.
BOOL SerializeConfigAsJSON();
// Deletes the report file and then the folder, logging each as the usage-report thread does.
void DeleteCeipReport();
