// The registry change list of a streamed user and the registry write-back over real hive files:
// the monitor's records merged per key, the listed keys written into the store's hive, and every
// entry kept until a write-back that held it has reached the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Common/Impersonator.h"
#include "Configuration/KavConfig.h"
#include "SessionState/JitThreadInfo.h"
#include "Streaming/JitSupport.h"
#include "Streaming/RegistryWriteBack.h"
#include "UserStore/KavUserStore.h"
#include "UserStore/tests/registry_fixture.h"

namespace {

const CString kLocal = TEXT("C:\\Users\\alice");
const CString kLocalHive = kLocal + TEXT("\\NTUSER.DAT");
const CString kStore = TEXT("\\\\store\\profiles$\\alice");
const CString kStoreHive = kStore + TEXT("\\KAV_Profile\\NTUSER.DAT");

struct Record {
    DWORD bits;
    const char16_t* path;
    const char16_t* newPath = u"";
};

// One list entry as the tests compare it: path, new path, change bits.
using Entry = std::tuple<std::u16string, std::u16string, DWORD>;

std::u16string Text(const CString& s) {
    return std::u16string(s.GetString(), static_cast<size_t>(s.GetLength()));
}

class RegChangeListTest : public RegistryTest {
protected:
    std::string MachineConfigText() override {
        m_storeRoot = kav::testing::MakeTempDir("store");
        std::filesystem::create_directories(m_storeRoot / "alice" / "KAV_Profile");
        return "[shares]\n\\\\store\\profiles$=" + m_storeRoot.string() + "\n";
    }
    void SetUp() override {
        RegistryTest::SetUp();
        m_tls.m_sUserStoreDir = kStore;
        m_state = new CJitThreadInfo(1, TEXT("alice"), TEXT("DOM"), kAliceSid, 1, kLocal, nullptr, nullptr);
        CJitSupport& jit = CJitSupport::GetInstance();
        jit.PSMidSessionWriteBack = 1;
        jit.PSMidSessionWriteBackReg = 1;
    }
    void TearDown() override {
        if (m_bLiveLoaded) RegUnLoadKeyW(HKEY_USERS, kAliceSid);
        m_state.Reset();
        CJitSupport& jit = CJitSupport::GetInstance();
        jit.PSMidSessionWriteBack = 0;
        jit.PSMidSessionWriteBackReg = 0;
        RegistryTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(m_storeRoot, ec);
    }

    void Add(const std::vector<Record>& records) {
        DWORD nId = 100;
        for (const Record& r : records)
            m_state->AddRegChange(++nId, r.bits, CString(r.path), CString(r.newPath));
    }

    static std::vector<Entry> Entries(const CList<CPtr<CRegChange>>& list) {
        std::vector<Entry> out;
        for (POSITION pos = list.GetHeadPosition(); pos;) {
            const CRegChange* p = list.GetNext(pos);
            out.emplace_back(Text(p->m_sOldPath), Text(p->m_sNewPath), p->m_nChange);
        }
        return out;
    }
    static std::set<std::u16string> Paths(const CList<CString>& list) {
        std::set<std::u16string> out;
        for (POSITION pos = list.GetHeadPosition(); pos;) out.insert(Lower(Text(list.GetNext(pos))));
        return out;
    }

    // The user's hive as the system holds it while the user is logged on.
    void LoadLiveHive() {
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kAliceSid, kLocalHive), ERROR_SUCCESS);
        m_bLiveLoaded = true;
    }
    void UnloadLiveHive() {
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, kAliceSid), ERROR_SUCCESS);
        m_bLiveLoaded = false;
    }
    HKEY Live() {
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, kAliceSid, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
        return h;
    }

    // The hive at logon: the store's, the local one and the logon copy are the same file.
    void MakeSessionFiles() {
        const CString sBase = TEXT("C:\\Users\\base.dat");
        WithHive(sBase, [](HKEY h) {
            SetDword(h, TEXT("Software\\A"), TEXT("v"), 1);
            SetDword(h, TEXT("Software\\B"), TEXT("w"), 1);
            SetDword(h, TEXT("Software\\D\\Sub"), TEXT("s"), 1);
            SetDword(h, TEXT("Software\\Old\\Inner"), TEXT("i"), 1);
            SetDword(h, TEXT("Software\\Skip"), TEXT("k"), 1);
            SetDword(h, TEXT("Software\\Back"), TEXT("b"), 1);
        });
        for (const CString& s : {kLocalHive, kLocalHive + TEXT(".START"), kStoreHive})
            ASSERT_WIN32_OK(CopyFileW(sBase, s, FALSE));
        Clock().AdvanceMs(60 * 1000);  // the session's writes come after the logon copy
    }

    // The session on the live hive, and the records the registry monitor makes of it; the change
    // of Software\B is not recorded.
    void RunSession() {
        LoadLiveHive();
        HKEY h = Live();
        SetDword(h, TEXT("Software\\A"), TEXT("v"), 2);
        SetDword(h, TEXT("Software\\B"), TEXT("w"), 5);
        ASSERT_EQ(RegDeleteTreeW(h, TEXT("Software\\D")), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteTreeW(h, TEXT("Software\\Old")), ERROR_SUCCESS);
        SetDword(h, TEXT("Software\\New\\Inner"), TEXT("i"), 1);
        SetDword(h, TEXT("Software\\New"), TEXT("n"), 3);
        SetDword(h, TEXT("Software\\Skip"), TEXT("k"), 9);
        SetDword(h, TEXT("Software\\Back"), TEXT("b"), 4);
        RegCloseKey(h);
        Add({{REG_CHANGE_CHANGED, u"Software\\A"},
             {REG_CHANGE_DELETED, u"Software\\D\\Sub"},
             {REG_CHANGE_DELETED, u"Software\\D"},
             {REG_CHANGE_RENAMED, u"Software\\Old", u"Software\\New"},
             {REG_CHANGE_CHANGED, u"Software\\New"},
             {REG_CHANGE_CHANGED, u"Software\\Skip"},
             // Renamed away and back: the key is there at the end.
             {REG_CHANGE_RENAMED, u"Software\\Back", u"Software\\There"},
             {REG_CHANGE_RENAMED, u"Software\\There", u"Software\\Back"},
             {REG_CHANGE_CHANGED, u"Software\\Back"}});
    }

    DWORD WriteBack() {
        CImpersonator impersonator(m_hToken, TRUE, FALSE);
        EXPECT_EQ(impersonator.ImpersonateClientStart(), ERROR_SUCCESS);
        CPtr<KavUserStore> store(new KavUserStore(kStore, TEXT("alice"), kLocal));
        return RegistryWriteBack(&impersonator, &m_tls, m_state.Get(), store.Get(), nullptr);
    }

    void MakeToken() {
        HANDLE hProcess = nullptr;
        ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hProcess));
        ASSERT_WIN32_OK(DuplicateTokenEx(hProcess, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                         TokenImpersonation, &m_hToken));
        CloseHandle(hProcess);
    }

    void ExcludeSkip() {
        KavConfig::GetInstance().Update([](KavSettings& s) { s.m_aExclusionListRegistry.Add(TEXT("Software\\Skip")); });
    }

    std::filesystem::path m_storeRoot;
    CPtr<CJitThreadInfo> m_state;
    HANDLE m_hToken = nullptr;
    bool m_bLiveLoaded = false;
};

// ---- Merging records ----------------------------------------------------------------------------

struct MergeCase {
    const char* name;
    std::vector<Record> records;
    std::vector<Entry> changes;
};

TEST_F(RegChangeListTest, RecordsMergeIntoOneEntryPerKey) {
    const DWORD C = REG_CHANGE_CREATED, M = REG_CHANGE_CHANGED, R = REG_CHANGE_RENAMED,
                D = REG_CHANGE_DELETED;
    const MergeCase cases[] = {
        {"made and deleted in the session leaves nothing", {{C, u"Software\\N"}, {D, u"software\\n"}}, {}},
        {"deleted and made again is a change",
         {{D, u"Software\\A"}, {C, u"Software\\A"}},
         {{u"Software\\A", u"", M}}},
        {"changes of one key in any letter case are one entry",
         {{M, u"Software\\A"}, {M, u"SOFTWARE\\a"}, {M, u"Software\\A"}},
         {{u"Software\\A", u"", M}}},
        {"made then changed", {{C, u"Software\\N"}, {M, u"Software\\N"}}, {{u"Software\\N", u"", C | M}}},
        {"a changed key deleted is a delete only",
         {{M, u"Software\\A"}, {D, u"Software\\A"}},
         {{u"Software\\A", u"", D}}},
        {"a record that makes and deletes a key records nothing", {{C | D, u"Software\\N"}}, {}},
        {"a rename without target records nothing", {{R, u"Software\\A"}}, {}},
        {"a delete recorded for the target before the rename is dropped",
         {{D, u"Software\\B"}, {R, u"Software\\A", u"Software\\B"}},
         {{u"Software\\A", u"Software\\B", R}}},
        {"entries below a renamed key follow it, the key's own entry keeps its name",
         {{M, u"Software\\A\\x"},
          {M, u"Software\\A\\x\\y"},
          {M, u"Software\\AB"},
          {M, u"Software\\A"},
          {R, u"Software\\A", u"Software\\B"}},
         {{u"Software\\B\\x", u"", M},
          {u"Software\\B\\x\\y", u"", M},
          {u"Software\\AB", u"", M},
          {u"Software\\A", u"Software\\B", M | R}}},
        {"the old name made again after a rename is a key of its own",
         {{R, u"Software\\A", u"Software\\B"}, {C, u"Software\\A"}},
         {{u"Software\\B", u"Software\\B", C}, {u"Software\\A", u"Software\\A", C}}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_state = new CJitThreadInfo(1, TEXT("alice"), TEXT("DOM"), kAliceSid, 1, kLocal, nullptr, nullptr);
        Add(c.records);
        EXPECT_EQ(Entries(m_state->m_oRegChanges), c.changes);
        EXPECT_TRUE(m_state->m_oRegSubKeys.IsEmpty());
    }
    EXPECT_EQ(LogLinesWith(u"Invalid rename operation: target is empty! src = Software\\A"), 1);
}

// A rename whose target the record does not name leaves the list unable to say where the key went:
// the write-back compares whole hives from then on.
TEST_F(RegChangeListTest, ARenameWithoutTargetEndsTheKeyByKeyWriteBack) {
    m_state->SetRegistryMonitorRunning(TRUE);
    Add({{REG_CHANGE_CHANGED, u"Software\\A"}});
    EXPECT_TRUE(m_state->IsRegistryMonitorRunning());
    for (const char16_t* pszKey : {u"Software\\B", u"Software\\A"}) {  // without and with an entry
        m_state->SetRegistryMonitorRunning(TRUE);
        Add({{REG_CHANGE_RENAMED, pszKey}});
        EXPECT_FALSE(m_state->IsRegistryMonitorRunning());
    }
    EXPECT_EQ(Entries(m_state->m_oRegChanges),
              (std::vector<Entry>{{u"Software\\A", u"", REG_CHANGE_CHANGED}}));
}

// A rename's target is walked in the live hive: every key below it is written as changed, and a
// later record for one of them takes over its entry.
TEST_F(RegChangeListTest, KeysBelowARenameTargetAreEnteredFromTheLiveHive) {
    WithHive(kLocalHive, [](HKEY h) {
        SetDword(h, TEXT("Software\\B\\x\\y"), TEXT("v"), 1);
        SetDword(h, TEXT("Software\\B\\z"), TEXT("v"), 1);
    });
    LoadLiveHive();
    Add({{REG_CHANGE_CHANGED, u"Software\\A\\x"}, {REG_CHANGE_RENAMED, u"Software\\A", u"Software\\B"}});
    std::vector<Entry> subkeys = Entries(m_state->m_oRegSubKeys);
    std::sort(subkeys.begin(), subkeys.end());
    EXPECT_EQ(subkeys, (std::vector<Entry>{{u"Software\\B\\x", u"Software\\B\\x", REG_CHANGE_CREATED},
                                           {u"Software\\B\\x\\y", u"Software\\B\\x\\y", REG_CHANGE_CREATED},
                                           {u"Software\\B\\z", u"Software\\B\\z", REG_CHANGE_CREATED}}));

    // Deleting a key that only exists below the target since the rename leaves nothing to delete.
    Add({{REG_CHANGE_DELETED, u"Software\\B\\z"}});
    EXPECT_EQ(m_state->m_oRegSubKeys.GetCount(), 2);
    EXPECT_EQ(m_state->m_oRegChanges.GetCount(), 2);

    ExcludeSkip();
    Add({{REG_CHANGE_CHANGED, u"Software\\Skip"}});
    // No files to merge into: only the work lists matter here.
    EXPECT_NE(m_state->SaveChangedRegistryKeys(&m_tls, TRUE, nullptr), ERROR_SUCCESS);
    m_state->CompleteRegWriteBack(FALSE);
    EXPECT_EQ(Paths(m_state->m_oChangedKeys),
              (std::set<std::u16string>{u"software\\b", u"software\\b\\x", u"software\\b\\x\\y"}));
    EXPECT_EQ(Paths(m_state->m_oDeletedKeys), (std::set<std::u16string>{u"software\\a"}));
    EXPECT_EQ(m_state->m_oRegChanges.GetCount(), 3) << "a failed write-back keeps every entry";
}

// ---- Writing back ----------------------------------------------------------------------------

// With the registry monitor running only the listed keys reach the store; without it (its start
// failed, or the logon writes back changes made offline) the whole hive is compared with the
// logon copy, so an unrecorded change is not lost.
TEST_F(RegChangeListTest, WriteBackTakesTheListOnlyWhileTheMonitorRuns) {
    for (bool bMonitor : {true, false}) {
        SCOPED_TRACE(bMonitor ? "monitor running" : "monitor not running");
        m_state = new CJitThreadInfo(1, TEXT("alice"), TEXT("DOM"), kAliceSid, 1, kLocal, nullptr, nullptr);
        m_state->SetRegistryMonitorRunning(bMonitor);
        MakeToken();
        ExcludeSkip();
        MakeSessionFiles();
        RunSession();
        ASSERT_EQ(WriteBack(), ERROR_SUCCESS);
        UnloadLiveHive();
        const HiveDump store = DumpHive(kStoreHive);
        EXPECT_EQ(Value(store, u"Software\\A", u"v"), 2u);
        EXPECT_EQ(Value(store, u"Software\\B", u"w"), bMonitor ? 1u : 5u);
        EXPECT_FALSE(store.count(u"software\\d"));
        EXPECT_FALSE(store.count(u"software\\d\\sub"));
        EXPECT_FALSE(store.count(u"software\\old"));
        EXPECT_EQ(Value(store, u"Software\\New", u"n"), 3u);
        EXPECT_EQ(Value(store, u"Software\\New\\Inner", u"i"), 1u);
        EXPECT_EQ(Value(store, u"Software\\Skip", u"k"), 1u);
        EXPECT_EQ(Value(store, u"Software\\Back", u"b"), 4u);
        EXPECT_FALSE(store.count(u"software\\there"));
        if (bMonitor) {
            EXPECT_TRUE(m_state->m_oRegChanges.IsEmpty());
            EXPECT_TRUE(m_state->m_oRegSubKeys.IsEmpty());
        }
        CloseHandle(m_hToken);
        m_hToken = nullptr;
    }
}

// After the logoff the hive is not loaded: the local file is mounted as the source.
TEST_F(RegChangeListTest, WriteBackAfterTheHiveIsUnloadedReadsTheLocalFile) {
    m_state->SetRegistryMonitorRunning(TRUE);
    MakeToken();
    MakeSessionFiles();
    RunSession();
    UnloadLiveHive();
    ASSERT_EQ(WriteBack(), ERROR_SUCCESS);
    const HiveDump store = DumpHive(kStoreHive);
    EXPECT_EQ(Value(store, u"Software\\A", u"v"), 2u);
    EXPECT_EQ(Value(store, u"Software\\New", u"n"), 3u);
    EXPECT_FALSE(store.count(u"software\\old"));
    CloseHandle(m_hToken);
}

enum class Fault { StoreHiveHeld, LocalHiveMissing };

// A write-back that cannot finish leaves the store's hive as it was and keeps every entry; the
// next one writes them.
TEST_F(RegChangeListTest, AFailedWriteBackKeepsItsEntriesForTheNext) {
    for (Fault fault : {Fault::StoreHiveHeld, Fault::LocalHiveMissing}) {
        SCOPED_TRACE(fault == Fault::StoreHiveHeld ? "store hive held" : "local hive missing");
        m_state = new CJitThreadInfo(1, TEXT("alice"), TEXT("DOM"), kAliceSid, 1, kLocal, nullptr, nullptr);
        m_state->SetRegistryMonitorRunning(TRUE);
        MakeToken();
        MakeSessionFiles();
        RunSession();
        UnloadLiveHive();
        const std::vector<BYTE> before = ReadWholeFile(kStoreHive);
        const std::vector<Entry> listed = Entries(m_state->m_oRegChanges);

        const int nMergesBefore = LogLinesWith(u"ApplyRegChanges: Finished applying registry changes.");
        HANDLE hHeld = INVALID_HANDLE_VALUE;
        if (fault == Fault::StoreHiveHeld) {
            // Another machine reads the store's hive: it cannot be locked for writing.
            hHeld = CreateFileW(kStoreHive, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
            EXPECT_EQ(WriteBack(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            CloseHandle(hHeld);
        } else {
            ASSERT_WIN32_OK(MoveFileW(kLocalHive, kLocalHive + TEXT(".away")));
            EXPECT_EQ(WriteBack(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            ASSERT_WIN32_OK(MoveFileW(kLocalHive + TEXT(".away"), kLocalHive));
        }
        EXPECT_EQ(LogLinesWith(u"ApplyRegChanges: Finished applying registry changes."), nMergesBefore)
            << "nothing is merged into a hive that is not locked";
        EXPECT_EQ(ReadWholeFile(kStoreHive), before);
        EXPECT_EQ(Entries(m_state->m_oRegChanges), listed);

        ASSERT_EQ(WriteBack(), ERROR_SUCCESS);
        const HiveDump store = DumpHive(kStoreHive);
        EXPECT_EQ(Value(store, u"Software\\A", u"v"), 2u);
        EXPECT_FALSE(store.count(u"software\\d"));
        EXPECT_TRUE(m_state->m_oRegChanges.IsEmpty());
        CloseHandle(m_hToken);
        m_hToken = nullptr;
    }
    EXPECT_EQ(LogLinesWith(u"RegistryWriteBack: Locking NTUSER.DAT in the user store failed with: "), 1);
}

// Records that arrive while a write-back holds their entry: the write-back may have read the key
// before the change, so the entry stays for the next one, and a key that write-back may have
// stored is no longer one "made in this session" whose deletion can be forgotten.
TEST_F(RegChangeListTest, ARecordDuringAWriteBackKeepsItsEntry) {
    const DWORD C = REG_CHANGE_CREATED, M = REG_CHANGE_CHANGED, D = REG_CHANGE_DELETED;
    Add({{M, u"Software\\A"}, {C, u"Software\\N"}, {M, u"Software\\Quiet"}, {C, u"Software\\P"}});
    m_state->SaveChangedRegistryKeys(&m_tls, TRUE, nullptr);  // no files: fails, only the hold matters
    Add({{M, u"Software\\A"}, {D, u"Software\\N"}, {M, u"Software\\P"}});
    m_state->CompleteRegWriteBack(TRUE);
    EXPECT_EQ(
        Entries(m_state->m_oRegChanges),
        (std::vector<Entry>{{u"Software\\A", u"", M}, {u"Software\\N", u"", D}, {u"Software\\P", u"", M}}));

    // A write-back that did not reach the store drops nothing, however quiet the entries were.
    m_state->SaveChangedRegistryKeys(&m_tls, TRUE, nullptr);
    m_state->CompleteRegWriteBack(FALSE);
    EXPECT_EQ(m_state->m_oRegChanges.GetCount(), 3);
    m_state->SaveChangedRegistryKeys(&m_tls, TRUE, nullptr);
    m_state->CompleteRegWriteBack(TRUE);
    EXPECT_TRUE(m_state->m_oRegChanges.IsEmpty());
}

}  // namespace
