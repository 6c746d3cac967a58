// The tests' stand-in for the usage-report sender: "sender REPORT". It records its start and
// command line under HKLM\SOFTWARE\KavTest\CeipSender, then as that key's values ask: waits up to
// a minute of machine time for the service's hand-over event ("WaitForHandOver" 1, the result in
// "HandOver"), copies the report to C:\Sent\report.bin, waits for the named event
// "KavTest_CeipSenderRelease" ("Hang" 1), and ends with "ExitCode".
#include "kavplatform.h"

namespace {

const WCHAR kKey[] = u"SOFTWARE\\KavTest\\CeipSender";

DWORD Setting(LPCWSTR name) {
    DWORD value = 0, size = sizeof value;
    RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
}

void Record(LPCWSTR name, DWORD value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, REG_DWORD, &value, sizeof value);
}

DWORD WaitForNamedEvent(LPCWSTR name, DWORD ms) {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!h) return GetLastError();
    const DWORD result = WaitForSingleObject(h, ms);
    CloseHandle(h);
    return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int wmain(int argc, WCHAR** argv) {
    Record(u"Started", Setting(u"Started") + 1);
    LPCWSTR line = GetCommandLineW();
    DWORD n = 0;
    while (line[n]) ++n;
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, u"CommandLine", REG_SZ, line, (n + 1) * sizeof(WCHAR));
    if (Setting(u"WaitForHandOver"))
        Record(u"HandOver", WaitForNamedEvent(u"KAV_CEIP_Sender_ed941f2a-d411-4d97-9e3a-6060c59595df", 60000));
    if (argc > 1) {
        CreateDirectoryW(u"C:\\Sent", nullptr);
        Record(u"Copied", CopyFileW(argv[1], u"C:\\Sent\\report.bin", FALSE) ? 1 : 0);
    }
    if (Setting(u"Hang")) WaitForNamedEvent(u"KavTest_CeipSenderRelease", INFINITE);
    return static_cast<int>(Setting(u"ExitCode"));
}
