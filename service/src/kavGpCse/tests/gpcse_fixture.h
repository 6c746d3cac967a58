// A domain machine with the folder-redirection extension installed as the machine tool installs
// it, two shares (the redirection share and the home share of the directory), and jdoe logged on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "Features/GroupPolicyBridge.h"
#include "core/faultplan.h"
#include "eventlog/eventlog.h"
#include "files/faults.h"
#include "logon/logon.h"
#include "policy/policy.h"
#include "testing/domaintest.h"

namespace kav::gpcse_test {

// Sets up a simulated domain machine for end-to-end tests of the extension and gives them the
// tools to drive and inspect it. SetUp registers the plug-in, makes the home folder, logs jdoe on
// and remembers how long the event log already is. A test then stores values with Policy, calls
// Apply for one policy run, and checks the outcome through NewEvents, History, HistoryMode and
// Location. The helpers share the session id, the profile path and the event log position, which
// hold useful values once SetUp has finished.
const char16_t kGpCseId[] = u"{1E6F7175-113D-4BCE-8470-D44E9702F8CF}";
const char16_t kInstalled[] = u"C:\\Program Files\\Varnel\\KavService\\kavgpcse.dll";
const char16_t kRedirShare[] = u"\\\\fs1\\redir";
const char16_t kJdoeSid[] = u"S-1-5-21-1000-2000-3000-1105";

struct Event {
    DWORD id;
    std::vector<std::u16string> strings;
};

class GpCseTest : public kav::testing::KavDomainTest {
protected:
    // The two directories are made before the text that maps the shares to them is returned.
    // ExtraConfig comes last, right behind the home share, so lines it adds without a section
    // header of their own continue [shares].
    std::string MachineConfigText() override {
        for (const char* share : {"redir", "home"}) std::filesystem::create_directories(TempDir() / share);
        return KavDomainTest::MachineConfigText() + "[shares]\n\\\\fs1\\redir=" + (TempDir() / "redir").string() +
               "\n\\\\fs1\\home=" + (TempDir() / "home").string() + "\n" + ExtraConfig();
    }
    virtual std::string ExtraConfig() { return ""; }

    void SetUp() override {
        KavDomainTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the setup would go on with a half-built machine.
        if (HasFatalFailure()) return;
        Install();
        // jdoe's home folder as an administrator makes it: jdoe's own.
        PSECURITY_DESCRIPTOR sd = nullptr;
        // The string reads as owner BA (Administrators), then a protected DACL: full control for
        // SYSTEM, Administrators and jdoe, inherited by files and subfolders. The P keeps the
        // share's own inheritable entries out.
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            (std::u16string(u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + kJdoeSid + u")").c_str(),
            SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        EXPECT_TRUE(CreateDirectoryW(u"\\\\fs1\\home\\jdoe", &sa));
        // The conversion allocated the descriptor and sa only points to it, so it may be freed no
        // earlier than after CreateDirectoryW.
        LocalFree(sd);
        logon::LogonRequest request;
        request.user = u"jdoe";
        request.domain = u"CORP";
        request.password = u"jdoe-pw";
        ASSERT_EQ(logon::Logon(Machine(), request, &m_session), ERROR_SUCCESS);
        m_profile = ProfilePath();
        ASSERT_FALSE(m_profile.empty());
        // Events logged during the setup and the logon count as seen, so the first NewEvents call
        // reports just what the test caused.
        m_seen = EventCount();
    }
    void TearDown() override {
        // A test may end while still impersonating; the logoff and the base teardown must run as
        // the process itself.
        RevertToSelf();
        if (m_session) logon::Logoff(Machine(), m_session);
        KavDomainTest::TearDown();
    }

    // The plug-in's descriptor and its registration, as `kavservice setup` writes them.
    void Install() {
        // CreateDirectoryW makes one level at a time, so the parent comes first. The results are
        // ignored because an existing folder is fine.
        CreateDirectoryW(u"C:\\Program Files\\Varnel", nullptr);
        CreateDirectoryW(u"C:\\Program Files\\Varnel\\KavService", nullptr);
        WriteText(kInstalled, std::string("KAVMODULE 1\n[Module]\nImage=") + KAV_GPCSE_IMAGE + "\n");
        const std::u16string key =
            std::u16string(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\") + kGpCseId;
        SetText(HKEY_LOCAL_MACHINE, key, u"DllName", kInstalled);
        // With NoMachinePolicy at 1, Group Policy leaves the extension out of computer policy
        // processing; it takes part in user policy alone.
        SetDword(HKEY_LOCAL_MACHINE, key, u"NoMachinePolicy", 1);
    }

    // Returns an empty string when the value can't be read, which SetUp turns into a fatal
    // failure. The size passed in is in bytes, not characters.
    std::u16string ProfilePath() {
        WCHAR buffer[MAX_PATH];
        DWORD size = sizeof(buffer);
        std::u16string key = std::u16string(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + kJdoeSid;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ProfileImagePath", RRF_RT_REG_SZ,
                         nullptr, buffer, &size) != ERROR_SUCCESS)
            return u"";
        return buffer;
    }

    static std::u16string UserPolicyKey() { return std::u16string(kJdoeSid) + u"\\Software\\Policies\\Varnel\\KavService"; }
    static std::u16string HistoryKey() {
        return std::u16string(kJdoeSid) + u"\\Software\\Varnel\\KavService\\FolderRedirection\\History";
    }
    // For session 1 this is Software\Policies\Varnel\1\User\KavServiceZRB. It depends on
    // m_session, so it names the right key only after the logon.
    std::u16string SessionPolicyKey() const {
        return u"Software\\Policies\\Varnel\\" + kav::testing::Wide(std::to_string(m_session)) + u"\\User\\KavServiceZRB";
    }

    // The argument's type picks the registry type: a number is stored as REG_DWORD, a text as
    // REG_SZ.
    void Policy(const char16_t* name, DWORD value) { SetDword(HKEY_USERS, UserPolicyKey(), name, value); }
    void Policy(const char16_t* name, const std::u16string& value) { SetText(HKEY_USERS, UserPolicyKey(), name, value); }

    // The byte count includes the terminating null: "ab" is stored as (2 + 1) * 2 = 6 bytes. A
    // failed ASSERT ends this helper, not the test that called it.
    static void SetText(HKEY root, const std::u16string& key, const char16_t* name, const std::u16string& value,
                        DWORD type = REG_SZ) {
        ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), name, type, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
    }
    static void SetDword(HKEY root, const std::u16string& key, const char16_t* name, DWORD value) {
        ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), name, REG_DWORD, &value, sizeof(value)), ERROR_SUCCESS);
    }
    static std::u16string History(const char16_t* name) {
        WCHAR buffer[1024];
        DWORD size = sizeof(buffer);
        if (RegGetValueW(HKEY_USERS, HistoryKey().c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
            return u"<none>";
        return buffer;
    }
    // 99 is none of the KAV_FR_ modes, so it can't be mistaken for a recorded one, 0 included.
    static DWORD HistoryMode(const char16_t* name) {
        DWORD value = 99, size = sizeof(value);
        if (RegGetValueW(HKEY_USERS, HistoryKey().c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
            ERROR_SUCCESS)
            return 99;
        return value;
    }

    // One logon's policy run: the service's logon writes the history entry, the engine runs
    // every extension it lists. The extension's result.
    DWORD Apply() {
        EXPECT_EQ(UpdateKavGpCseHistory(CString(kJdoeSid)), ERROR_SUCCESS);
        std::vector<policy::ExtensionRun> runs;
        // ERROR_SUCCESS here speaks for the engine; the extension's own failure shows up in
        // run.result.
        EXPECT_EQ(policy::ApplyPolicy(Machine(), false, kJdoeSid, &runs), ERROR_SUCCESS);
        for (const auto& run : runs)
            if (run.id == kGpCseId) return run.result;
        ADD_FAILURE() << "the extension did not run";
        return ERROR_GEN_FAILURE;
    }

    // Counts the records of every source, because m_seen is an index into the whole log.
    size_t EventCount() {
        std::vector<eventlog::EventRecord> records;
        eventlog::ReadEventLog(Machine(), u"Application", records);
        return records.size();
    }
    // The extension's events since the last call.
    std::vector<Event> NewEvents() {
        std::vector<eventlog::EventRecord> records;
        eventlog::ReadEventLog(Machine(), u"Application", records);
        std::vector<Event> out;
        // With m_seen at 4 and 7 records in the log, records 4, 5 and 6 are looked at and m_seen
        // becomes 7. Records of other sources are skipped but still counted as seen.
        for (size_t i = m_seen; i < records.size(); ++i)
            if (records[i].source == u"Varnel Kavelin") out.push_back({records[i].eventId, records[i].strings});
        m_seen = records.size();
        return out;
    }
    static std::string Describe(const std::vector<Event>& events) {
        std::string out;
        for (const auto& e : events) {
            out += std::to_string(e.id);
            for (const auto& s : e.strings) out += " <" + kav::testing::Narrow(s) + ">";
            out += "\n";
        }
        return out;
    }
    static std::vector<DWORD> Ids(const std::vector<Event>& events) {
        std::vector<DWORD> ids;
        for (const auto& e : events) ids.push_back(e.id);
        return ids;
    }

    bool WriteText(const std::u16string& path, const std::string& text) {
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return false;
        DWORD n = 0;
        BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
        CloseHandle(f);
        return ok != FALSE;
    }
    // True for files and directories alike; false whenever the attributes can't be read, whatever
    // the reason.
    static bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
    // Creates each missing level in turn. For C:\a\b the prefixes are "C:", "C:\a" and "C:\a\b";
    // the first is too short and is skipped. For \\fs1\redir\x the prefix "\\fs1" has no backslash
    // after the leading two and is skipped as well. Errors are ignored, since upper levels usually
    // exist.
    void MakeFolder(const std::u16string& path) {
        std::u16string partial;
        for (size_t pos = 0; pos != std::u16string::npos;) {
            pos = path.find(u'\\', pos + 1);
            partial = path.substr(0, pos);
            if (partial.size() > 3 && partial.find(u'\\', 2) != std::u16string::npos) CreateDirectoryW(partial.c_str(), nullptr);
        }
    }
    // Where the shell puts a known folder for jdoe now.
    std::u16string Location(const KNOWNFOLDERID& id) {
        HANDLE token = nullptr;
        EXPECT_TRUE(LogonUserW(u"jdoe", u"CORP", u"jdoe-pw", LOGON32_LOGON_INTERACTIVE, 0, &token));
        PWSTR path = nullptr;
        // KF_FLAG_DONT_VERIFY returns the path even when the folder doesn't exist, so a test can
        // see where a redirection points without the target being there.
        HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, token, &path);
        CloseHandle(token);
        if (FAILED(hr)) return u"<failed>";
        std::u16string out = path;
        CoTaskMemFree(path);
        return out;
    }

    DWORD m_session = 0;
    std::u16string m_profile;
    // Number of Application log records already accounted for, by SetUp or by the last NewEvents
    // call.
    size_t m_seen = 0;
};

}  // namespace kav::gpcse_test
