// The logoff merge end to end over real hive files: the session's hive, the copy taken at logon
// and a store copy that another machine may have changed meanwhile.
#include <gtest/gtest.h>

#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "UserStore/RegistryMerge.h"
#include "UserStore/tests/registry_fixture.h"
#include "registry/callbacks.h"

namespace {

const CString kLocal = TEXT("C:\\Users\\alice\\NTUSER.DAT");
const CString kStart = kLocal + TEXT(".START");
const CString kNet = kLocal + TEXT(".NET");

class RegistryMergeTest : public RegistryTest {
protected:
    // The hive as it was at logon: the same file locally, as the logon copy and in the store.
    void MakeSessionFiles() {
        const CString sBase = TEXT("C:\\Users\\base.dat");
        WithHive(sBase, [](HKEY h) {
            SetDword(h, TEXT("Software\\A"), TEXT("v"), 1);
            SetDword(h, TEXT("Software\\B"), TEXT("w"), 1);
            SetDword(h, TEXT("Software\\C"), TEXT("x"), 1);
            SetDword(h, TEXT("Software\\C"), TEXT("y"), 1);
            SetDword(h, TEXT("Software\\D"), TEXT("z"), 1);
            SetDword(h, TEXT("Software\\D\\Sub"), TEXT("s"), 1);
            SetDword(h, TEXT("Software\\X"), TEXT("e"), 1);
        });
        for (const CString& s : {kLocal, kStart, kNet}) ASSERT_WIN32_OK(CopyFileW(sBase, s, FALSE));
        Clock().AdvanceMs(60 * 1000);  // the session's writes come after the logon copy
    }

    DWORD Merge() { return ProcessRegistryLogoff(&m_tls, kStart, kLocal, kNet, TRUE, nullptr, nullptr); }

    static std::vector<BYTE> Dacl(LPCWSTR pszSddl) {
        PSECURITY_DESCRIPTOR pSd = nullptr;
        EXPECT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(pszSddl, SDDL_REVISION_1, &pSd, nullptr));
        std::vector<BYTE> out(static_cast<BYTE*>(pSd),
                              static_cast<BYTE*>(pSd) + GetSecurityDescriptorLength(pSd));
        LocalFree(pSd);
        return out;
    }
};

struct MergeCase {
    const char* name;
    std::function<void(HKEY)> session;  // on the local hive
    std::function<void(HKEY)> store;    // on the store's copy, by another machine
    std::function<void()> configure;
    std::function<void(const HiveDump&)> check;
};

TEST_F(RegistryMergeTest, ChangedKeysReplaceTheStoresAndUntouchedKeysKeepIt) {
    const std::vector<BYTE> sessionSd = Dacl(TEXT("O:BAD:P(A;CI;KA;;;SY)(A;CI;KR;;;WD)"));
    const MergeCase cases[] = {
        {"value changed on the session's side only",
         [](HKEY h) { SetDword(h, TEXT("Software\\B"), TEXT("w"), 5); }, nullptr, nullptr,
         [](const HiveDump& d) {
             EXPECT_EQ(Value(d, u"Software\\B", u"w"), 5u);
             EXPECT_EQ(Value(d, u"Software\\C", u"x"), 1u);
         }},
        {"value changed in the store only", nullptr,
         [](HKEY h) { SetDword(h, TEXT("Software\\B"), TEXT("w"), 7); }, nullptr,
         [](const HiveDump& d) { EXPECT_EQ(Value(d, u"Software\\B", u"w"), 7u); }},
        {"different keys changed on both sides both survive",
         [](HKEY h) { SetDword(h, TEXT("Software\\A"), TEXT("v"), 2); },
         [](HKEY h) { SetDword(h, TEXT("Software\\B"), TEXT("w"), 2); }, nullptr,
         [](const HiveDump& d) {
             EXPECT_EQ(Value(d, u"Software\\A", u"v"), 2u);
             EXPECT_EQ(Value(d, u"Software\\B", u"w"), 2u);
         }},
        {"the same key changed on both sides keeps the later writer's value set",
         [](HKEY h) { SetDword(h, TEXT("Software\\C"), TEXT("x"), 3); },
         [](HKEY h) {
             SetDword(h, TEXT("Software\\C"), TEXT("x"), 2);
             SetDword(h, TEXT("Software\\C"), TEXT("q"), 2);
         },
         nullptr,
         [](const HiveDump& d) {
             ASSERT_TRUE(d.count(u"software\\c"));
             EXPECT_EQ(d.at(u"software\\c").values, (std::map<std::u16string, DWORD>{{u"x", 3}, {u"y", 1}}));
         }},
        {"a deleted key goes with its subtree, also what the store added below it",
         [](HKEY h) { ASSERT_EQ(RegDeleteTreeW(h, TEXT("Software\\D")), ERROR_SUCCESS); },
         [](HKEY h) { SetDword(h, TEXT("Software\\D\\Other"), TEXT("o"), 1); }, nullptr,
         [](const HiveDump& d) {
             EXPECT_FALSE(d.count(u"software\\d"));
             EXPECT_FALSE(d.count(u"software\\d\\other"));
             EXPECT_TRUE(d.count(u"software\\a"));
         }},
        {"a new subtree arrives whole", [](HKEY h) { SetDword(h, TEXT("Software\\E\\F\\G"), TEXT("g"), 4); },
         nullptr, nullptr,
         [](const HiveDump& d) {
             EXPECT_TRUE(d.count(u"software\\e\\f"));
             EXPECT_EQ(Value(d, u"Software\\E\\F\\G", u"g"), 4u);
         }},
        {"keys with many values arrive whole",
         [](HKEY h) {
             for (DWORD i = 0; i < 200; ++i) {
                 SetDword(h, TEXT("Software\\Many"), Formatted(TEXT("v%u"), i), i);
                 SetDword(h, Formatted(TEXT("Software\\Many\\K%u"), i % 7), Formatted(TEXT("w%u"), i), i);
             }
         },
         nullptr, nullptr,
         [](const HiveDump& d) {
             ASSERT_TRUE(d.count(u"software\\many"));
             EXPECT_EQ(d.at(u"software\\many").values.size(), 200u);
             EXPECT_EQ(Value(d, u"Software\\Many", u"v199"), 199u);
             EXPECT_EQ(Value(d, u"Software\\Many\\K3", u"w199"), 199u);
         }},
        {"a new key's class and a changed key's security arrive",
         [&](HKEY h) {
             HKEY k = nullptr;
             WCHAR cls[] = TEXT("kavclass");
             ASSERT_EQ(
                 RegCreateKeyExW(h, TEXT("Software\\H"), 0, cls, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                 ERROR_SUCCESS);
             RegCloseKey(k);
             SetDword(h, TEXT("Software\\A"), TEXT("v"), 9);
             ASSERT_EQ(RegOpenKeyExW(h, TEXT("Software\\A"), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
             ASSERT_EQ(RegSetKeySecurity(k, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         const_cast<BYTE*>(sessionSd.data())),
                       ERROR_SUCCESS);
             RegCloseKey(k);
         },
         nullptr, nullptr,
         [&](const HiveDump& d) {
             ASSERT_TRUE(d.count(u"software\\h"));
             EXPECT_EQ(d.at(u"software\\h").className, u"kavclass");
             ASSERT_TRUE(d.count(u"software\\a"));
             EXPECT_EQ(d.at(u"software\\a").security, sessionSd);
             EXPECT_NE(d.at(u"software\\b").security, sessionSd);
         }},
        {"an excluded tree is not merged, whatever the letter case of the entry",
         [](HKEY h) {
             SetDword(h, TEXT("Software\\X"), TEXT("e"), 9);
             SetDword(h, TEXT("Software\\X\\Deep"), TEXT("d"), 9);
             SetDword(h, TEXT("Software\\A"), TEXT("v"), 2);
         },
         nullptr, [] { 
             KavConfig::GetInstance().Update([](KavSettings& s) { s.m_aExclusionListRegistry.Add(TEXT("SOFTWARE\\x*")); });
         },
         [](const HiveDump& d) {
             EXPECT_EQ(Value(d, u"Software\\X", u"e"), 1u);
             EXPECT_FALSE(d.count(u"software\\x\\deep"));
             EXPECT_EQ(Value(d, u"Software\\A", u"v"), 2u);
         }},
        {"an inclusion list limits the merge to its trees",
         [](HKEY h) {
             SetDword(h, TEXT("Software\\A"), TEXT("v"), 2);
             SetDword(h, TEXT("Software\\B"), TEXT("w"), 2);
         },
         nullptr, [] { 
             KavConfig::GetInstance().Update([](KavSettings& s) { s.m_aInclusionListRegistry.Add(TEXT("Software\\A")); });
         },
         [](const HiveDump& d) {
             EXPECT_EQ(Value(d, u"Software\\A", u"v"), 2u);
             EXPECT_EQ(Value(d, u"Software\\B", u"w"), 1u);
         }},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        KavConfig::GetInstance().Update([](KavSettings& s) {
            s.m_aExclusionListRegistry.RemoveAll();
            s.m_aInclusionListRegistry.RemoveAll();
        });
        MakeSessionFiles();
        if (c.store) WithHive(kNet, c.store);
        if (c.session) WithHive(kLocal, c.session);
        if (c.configure) c.configure();
        const HiveDump local = DumpHive(kLocal);
        ASSERT_EQ(Merge(), ERROR_SUCCESS);
        c.check(DumpHive(kNet));
        // The session's hive is read, never written, and nothing stays mounted.
        EXPECT_EQ(DumpHive(kLocal), local);
        for (LPCWSTR suffix : {TEXT("_logon"), TEXT("_logoff"), TEXT("_network")}) {
            HKEY h = nullptr;
            EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, CString(TEXT("kav_")) + kAliceSid + suffix, 0, KEY_READ, &h),
                      ERROR_FILE_NOT_FOUND);
        }
    }
}

// The shell checks a file-association choice against its key's last-write time: a merged choice
// keeps the session's time, other merged keys get the merge's. Both hive files end with one time.
TEST_F(RegistryMergeTest, AssociationChoicesKeepTheirWriteTimeAndBothHivesEndWithOneFileTime) {
    MakeSessionFiles();
    const CString sChoice =
        TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.txt\\UserChoice");
    const CString sNotChoice =
        TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.txt\\UserChoiceX");
    WithHive(kLocal, [&](HKEY h) {
        SetDword(h, sChoice, TEXT("Hash"), 1);
        SetDword(h, sNotChoice, TEXT("Hash"), 1);
    });
    auto writeTimes = [&](const CString& sFile) {
        std::vector<ULONGLONG> times;
        WithHive(sFile, [&](HKEY h) {
            for (const CString& sKey : {sChoice, sNotChoice}) {
                HKEY k = nullptr;
                FILETIME ft{};
                EXPECT_EQ(RegOpenKeyExW(h, sKey, 0, KEY_READ, &k), ERROR_SUCCESS);
                EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, &ft),
                          ERROR_SUCCESS);
                RegCloseKey(k);
                times.push_back((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
            }
        });
        return times;
    };
    const std::vector<ULONGLONG> session = writeTimes(kLocal);
    Clock().AdvanceMs(60 * 1000);
    ASSERT_EQ(Merge(), ERROR_SUCCESS);
    const std::vector<ULONGLONG> merged = writeTimes(kNet);
    EXPECT_EQ(merged[0], session[0]);
    EXPECT_GT(merged[1], session[1]);
    WIN32_FIND_DATAW local{}, net{};
    HANDLE h = FindFirstFileW(kLocal, &local);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    h = FindFirstFileW(kNet, &net);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_EQ(local.ftLastWriteTime.dwLowDateTime, net.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(local.ftLastWriteTime.dwHighDateTime, net.ftLastWriteTime.dwHighDateTime);
}

// With LastKnownGoodRegistry on, a store copy that does not load is replaced by the store's last
// good copy, and the session's changes are merged into that.
TEST_F(RegistryMergeTest, DamagedStoreCopyIsReplacedByTheLastGoodOneWhenAsked) {
    m_tls.m_sUserStoreDir = TEXT("C:\\Store\\alice");
    ASSERT_WIN32_OK(CreateDirectoryW(TEXT("C:\\Store"), nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(TEXT("C:\\Store\\alice"), nullptr));
    ASSERT_WIN32_OK(CreateDirectoryW(TEXT("C:\\Store\\alice\\KAV_Profile"), nullptr));
    MakeSessionFiles();
    const CString sLastGood = TEXT("C:\\Store\\alice\\KAV_Profile\\NTUSER.DAT.LASTGOODLOAD");
    ASSERT_WIN32_OK(CopyFileW(kNet, sLastGood, FALSE));
    WithHive(kLocal, [](HKEY h) { SetDword(h, TEXT("Software\\A"), TEXT("v"), 2); });
    HANDLE hFile =
        CreateFileW(kNet, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_WIN32_OK(WriteFile(hFile, "damaged", 7, &n, nullptr));
    CloseHandle(hFile);

    HANDLE hProcess = nullptr, hToken = nullptr;
    ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hProcess));
    ASSERT_WIN32_OK(DuplicateTokenEx(hProcess, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                     TokenImpersonation, &hToken));
    CloseHandle(hProcess);
    CImpersonator impersonator(hToken, TRUE, FALSE);
    for (const BOOL bLastGood : {FALSE, TRUE}) {
        SCOPED_TRACE(bLastGood ? "last good copy used" : "setting off");
        KavConfig::GetInstance().SetLastKnownGoodRegistry(bLastGood);
        const DWORD rc = ProcessRegistryLogoff(&m_tls, kStart, kLocal, kNet, TRUE, &impersonator, nullptr);
        if (!bLastGood) {
            EXPECT_NE(rc, ERROR_SUCCESS);
            continue;
        }
        EXPECT_EQ(rc, ERROR_SUCCESS);
        const HiveDump net = DumpHive(kNet);
        EXPECT_EQ(Value(net, u"Software\\A", u"v"), 2u);
        EXPECT_EQ(Value(net, u"Software\\B", u"w"), 1u);
    }
    CloseHandle(hToken);
}

// A key the store's copy cannot take ends the merge half-way: the failure is returned and the
// store copy's file is what it was (bytes and attributes), not a hive with some keys
// merged. A store copy no other machine wrote since the logon is the logon copy's bytes and is
// loaded once; one written meanwhile is loaded beside the logon copy.
TEST_F(RegistryMergeTest, FailureHalfWayIsReportedAndLeavesTheStoreCopyUnchanged) {
    KavConfig& config = KavConfig::GetInstance();
    config.SetLoggingEnabled(1);  // the logoff's own lines tell which hives it loaded
    for (const bool bStoreChanged : {false, true}) {
        SCOPED_TRACE(bStoreChanged ? "store copy written since the logon" : "store copy as at logon");
        MakeSessionFiles();
        WithHive(kLocal, [](HKEY h) {
            SetDword(h, TEXT("Software\\A"), TEXT("v"), 2);
            SetDword(h, TEXT("Software\\D\\Sub"), TEXT("s"), 2);
        });
        if (bStoreChanged) WithHive(kNet, [](HKEY h) { SetDword(h, TEXT("Software\\X"), TEXT("e"), 5); });
        // Attributes of its own, which only a put-back from its own copy keeps (its time is the
        // merge's end either way).
        ASSERT_WIN32_OK(SetFileAttributesW(kNet, FILE_ATTRIBUTE_HIDDEN));
        WIN32_FILE_ATTRIBUTE_DATA infoBefore{};
        ASSERT_WIN32_OK(GetFileAttributesExW(kNet, GetFileExInfoStandard, &infoBefore));
        const std::vector<BYTE> before = ReadWholeFile(kNet);
        // Once Software\A is written in the store's copy, its Software\D turns volatile there: the
        // non-volatile Software\D\Sub can then not be created below it.
        const std::u16string netA =
            u"\\REGISTRY\\USER\\kav_" + std::u16string(kAliceSid) + u"_network\\Software\\A";
        bool bTurned = false;
        ULONGLONG cookie =
            kav::registry::AddRegistryObserver(Machine(), [&](const kav::registry::RegChangeInfo& info) {
                if (bTurned || info.op != kav::registry::RegChangeOp::SetValue ||
                    Lower(info.keyName) != Lower(netA))
                    return;
                bTurned = true;
                const CString sD = CString(TEXT("kav_")) + kAliceSid + TEXT("_network\\Software\\D");
                EXPECT_EQ(SHDeleteKeyW(HKEY_USERS, sD), ERROR_SUCCESS);
                HKEY h = nullptr;
                EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, sD, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                          nullptr, &h, nullptr),
                          ERROR_SUCCESS);
                RegCloseKey(h);
            });
        const int nFailedBefore = LogLinesWith(u"ApplyRegistryChanges failed with: ");
        const int nOnceBefore = LogLinesWith(u"it is loaded once for both");
        const DWORD rc = Merge();
        kav::registry::RemoveRegistryObserver(Machine(), cookie);
        EXPECT_TRUE(bTurned);
        EXPECT_EQ(rc, static_cast<DWORD>(ERROR_CHILD_MUST_BE_VOLATILE));
        EXPECT_EQ(ReadWholeFile(kNet), before);
        WIN32_FILE_ATTRIBUTE_DATA infoAfter{};
        ASSERT_WIN32_OK(GetFileAttributesExW(kNet, GetFileExInfoStandard, &infoAfter));
        EXPECT_EQ(infoAfter.dwFileAttributes & ~FILE_ATTRIBUTE_ARCHIVE,
                  infoBefore.dwFileAttributes & ~FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_FALSE(IsFileExistent(kNet + TEXT(".PREMERGE"), nullptr));
        EXPECT_EQ(LogLinesWith(u"ApplyRegistryChanges failed with: "), nFailedBefore + 1);
        EXPECT_EQ(LogLinesWith(u"it is loaded once for both"), nOnceBefore + (bStoreChanged ? 0 : 1));
        ASSERT_WIN32_OK(SetFileAttributesW(kNet, FILE_ATTRIBUTE_NORMAL));
    }
    config.SetLoggingEnabled(0);
}

// Keys that share a parent are merged below it; a parent replaced in the store's copy while the
// merge runs (here by an observer, after the first of its keys) takes the keys that follow.
TEST_F(RegistryMergeTest, ParentReplacedDuringTheMergeStillTakesTheKeysThatFollow) {
    MakeSessionFiles();
    WithHive(kLocal, [](HKEY h) {
        SetDword(h, TEXT("Software\\D\\New"), TEXT("n"), 3);
        SetDword(h, TEXT("Software\\D\\Sub"), TEXT("s"), 2);
    });
    const std::u16string netNew =
        u"\\REGISTRY\\USER\\kav_" + std::u16string(kAliceSid) + u"_network\\Software\\D\\New";
    bool bReplaced = false;
    ULONGLONG cookie =
        kav::registry::AddRegistryObserver(Machine(), [&](const kav::registry::RegChangeInfo& info) {
            // A key's security is the last of it the merge writes.
            if (bReplaced || info.op != kav::registry::RegChangeOp::SetSecurity ||
                Lower(info.keyName) != Lower(netNew))
                return;
            bReplaced = true;
            const CString sD = CString(TEXT("kav_")) + kAliceSid + TEXT("_network\\Software\\D");
            EXPECT_EQ(SHDeleteKeyW(HKEY_USERS, sD), ERROR_SUCCESS);
            HKEY h = nullptr;
            EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, sD, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(h);
        });
    const DWORD rc = Merge();
    kav::registry::RemoveRegistryObserver(Machine(), cookie);
    EXPECT_TRUE(bReplaced);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    const HiveDump net = DumpHive(kNet);
    EXPECT_EQ(Value(net, u"Software\\D\\Sub", u"s"), 2u);
    EXPECT_FALSE(net.count(u"software\\d\\new")) << "deleted with its replaced parent";
}

// The merge writes the store copy only after a copy of it was kept to put back; when that copy
// cannot be made (here a folder holds its name) a merge with changes fails before writing, and
// one with nothing to merge needs no copy and succeeds. Either way the store copy is unchanged.
TEST_F(RegistryMergeTest, StoreCopyIsWrittenOnlyWithACopyKeptToPutBack) {
    struct Case {
        const char* name;
        std::function<void(HKEY)> session;
        DWORD result;
    } const cases[] = {
        {"a value changed", [](HKEY h) { SetDword(h, TEXT("Software\\A"), TEXT("v"), 2); },
         static_cast<DWORD>(ERROR_ACCESS_DENIED)},
        {"nothing changed", [](HKEY) {}, static_cast<DWORD>(ERROR_SUCCESS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSessionFiles();
        WithHive(kLocal, c.session);
        const CString sKeep = kNet + TEXT(".PREMERGE");
        ASSERT_WIN32_OK(CreateDirectoryW(sKeep, nullptr));
        const std::vector<BYTE> before = ReadWholeFile(kNet);
        EXPECT_EQ(Merge(), c.result);
        EXPECT_EQ(ReadWholeFile(kNet), before);
        ASSERT_WIN32_OK(RemoveDirectoryW(sKeep));
    }
}

// Hives that do not load end the merge with the loader's error and a line that says which hive;
// nothing is left mounted and the store copy is not touched.
TEST_F(RegistryMergeTest, HiveThatDoesNotLoadGivesAClearError) {
    struct Case {
        const char* name;
        CString file;
        bool missing;
        const char16_t* line;
    } const cases[] = {
        {"session hive damaged", kLocal, false, u"Loading the logoff registry hive failed. Aborting!"},
        {"logon copy damaged", kStart, false, u"Loading the logon registry hive failed. Aborting!"},
        {"logon copy missing", kStart, true, u"Loading the logon registry hive failed. Aborting!"},
        {"store copy damaged", kNet, false, u"Loading the network registry hive failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSessionFiles();
        WithHive(kLocal, [](HKEY h) { SetDword(h, TEXT("Software\\A"), TEXT("v"), 2); });
        if (c.missing) {
            ASSERT_WIN32_OK(DeleteFileW(c.file));
        } else {
            HANDLE h =
                CreateFileW(c.file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            const char junk[] = "this is no registry hive, only some text that a loader must refuse";
            DWORD n = 0;
            ASSERT_WIN32_OK(WriteFile(h, junk, sizeof junk, &n, nullptr));
            CloseHandle(h);
        }
        const std::vector<BYTE> net = ReadWholeFile(kNet);
        const int before = LogLinesWith(c.line);
        const DWORD rc = Merge();
        EXPECT_TRUE(rc == ERROR_BADDB || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_REGISTRY_CORRUPT) << rc;
        EXPECT_EQ(LogLinesWith(c.line), before + 1);
        EXPECT_EQ(ReadWholeFile(kNet), net);
        for (LPCWSTR suffix : {TEXT("_logon"), TEXT("_logoff"), TEXT("_network")}) {
            HKEY h = nullptr;
            EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, CString(TEXT("kav_")) + kAliceSid + suffix, 0, KEY_READ, &h),
                      ERROR_FILE_NOT_FOUND);
        }
    }
}

}  // namespace
