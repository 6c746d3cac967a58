// The file and folder handlers on a test machine: mirror and merge of folders in both directions
// with store-only, local-only, newer and excluded entries; a file restored under this platform's
// name; several stored files; deletions of the session; failed local copies at export; links.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Common/CallSwitches.h"
#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/tests/common_fixture.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsFileHandlers.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/tests/cps_handler_user_double.h"
#include "core/faultplan.h"

namespace {

const CString kProfile = TEXT("C:\\Users\\alice");
const CString kStore = TEXT("C:\\CPS");
const CString kGroupGUID = TEXT("{0C1D2E3F-0000-4000-8000-0000000000B1}");
const CString kObjectGUID = TEXT("{0C1D2E3F-0000-4000-8000-0000000000B2}");
const CString kGroupFolder = kStore + TEXT("\\") + kGroupGUID;
const CString kObjectFolder = kGroupFolder + TEXT("\\") + kObjectGUID;

constexpr ULONGLONG kSecond = 10000000ull;
constexpr ULONGLONG kEpoch = 133000000000000000ull;

// A tree as "relative path@seconds:text" lines, sorted, folders as "relative path\".
void ListInto(const CString& sFolder, const CString& sPrefix, std::vector<std::string>* pOut) {
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(sFolder + TEXT("\\*"), &data);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const CString sName(data.cFileName);
        if (sName == TEXT(".") || sName == TEXT("..")) continue;
        const CString sRel = sPrefix.IsEmpty() ? sName : sPrefix + TEXT("\\") + sName;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            pOut->push_back(kav::testing::Narrow(sRel.GetString()) + "\\");
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                ListInto(sFolder + TEXT("\\") + sName, sRel, pOut);
            continue;
        }
        const ULONGLONG t = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                            data.ftLastWriteTime.dwLowDateTime;
        pOut->push_back(kav::testing::Narrow(sRel.GetString()) + "@" +
                        std::to_string((t - kEpoch) / kSecond));
    } while (FindNextFileW(h, &data));
    FindClose(h);
}

std::string Tree(const CString& sFolder) {
    std::vector<std::string> lines;
    ListInto(sFolder, CString(), &lines);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : " ") + l;
    return out;
}

// Files named "rel@seconds"; a trailing backslash makes a folder.
void MakeTree(const CString& sFolder, const std::vector<std::string>& entries) {
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(sFolder, CString(), TRUE, FALSE, nullptr), 0u);
    for (const std::string& e : entries) {
        if (!e.empty() && e.back() == '\\') {
            const CString sDir =
                sFolder + TEXT("\\") + CString(kav::testing::Wide(e.substr(0, e.size() - 1)).c_str());
            ASSERT_EQ(CreateDirectoryTreeWithAttributes(sDir, CString(), TRUE, FALSE, nullptr), 0u);
            continue;
        }
        const size_t at = e.find('@');
        const CString sPath = sFolder + TEXT("\\") + CString(kav::testing::Wide(e.substr(0, at)).c_str());
        const int n = sPath.ReverseFind(L'\\');
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(sPath.Left(n), CString(), TRUE, FALSE, nullptr), 0u);
        HANDLE h =
            CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << e;
        DWORD nWritten = 0;
        ASSERT_TRUE(WriteFile(h, e.data(), static_cast<DWORD>(e.size()), &nWritten, nullptr));
        const ULONGLONG t = kEpoch + std::stoull(e.substr(at + 1)) * kSecond;
        FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
        CloseHandle(h);
    }
}

std::string Text(const CString& sPath) {
    HANDLE h = CreateFileW(sPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char buffer[256];
    DWORD n = 0;
    ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    CloseHandle(h);
    return std::string(buffer, n);
}

class CpsFilesTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        m_tls.m_sUser = TEXT("alice");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sSID = TEXT("S-1-5-21-1-2-3-1001");
        m_tls.m_sProfilePath = kProfile;
        g_pTlsUserData = &m_tls;
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(kProfile, CString(), TRUE, FALSE, nullptr), 0u);
        // A group that already holds data: the export is not a first migration.
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(kObjectFolder, CString(), TRUE, FALSE, nullptr), 0u);
        m_pObject = new CCPSObject(TEXT("Tool settings"), kObjectGUID, &m_group);
        ASSERT_EQ(m_group.AddCPSObject(m_pObject), 0u);
    }
    void TearDown() override {
        g_pTlsUserData = nullptr;
        CommonTest::TearDown();
    }
    CCPSFolderProperties* Folder(const char16_t* pszPath, DWORD nRecurse, DWORD nMerge, DWORD nDelete = 0) {
        auto* p = new CCPSFolderProperties(CPS_TYPE_FOLDER, m_pObject, pszPath, CString(), nRecurse, nMerge,
                                           nDelete);
        AddCurrentPlatformProperties(m_pObject, p);
        return p;
    }
    CCPSFileProperties* File(const char16_t* pszPath, const char16_t* pszName) {
        auto* p = new CCPSFileProperties(CPS_TYPE_FILE, m_pObject, pszPath, pszName, CString(), CString(), 0);
        AddCurrentPlatformProperties(m_pObject, p);
        return p;
    }

    CTlsUserData m_tls;
    CCPSCompartment m_group{TEXT("Tools"), kGroupGUID, TEXT("C:\\Defs\\tools.xml")};
    CCPSObject* m_pObject = nullptr;  // owned by the group
    CTestCpsUser m_user{kProfile, kStore};
};

const CString kLocalTool = kProfile + TEXT("\\appdata\\roaming\\tool");
const CString kStoredTool = kObjectFolder + TEXT("\\tool");

// ---- Mirror and merge of folders -----------------------------------------------------------------

struct FolderCase {
    const char* name;
    bool logon;  // import, else export
    DWORD merge;
    std::vector<std::string> local;
    std::vector<std::string> stored;
    const char* expected;  // the side written to
};

class FolderTransferTest : public CpsFilesTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderTransferTest, Table) {
    const FolderCase& c = GetParam();
    // Excluded: the file skip.log of the folder itself and the subfolder cache, each as a
    // definition names them.
    m_user.m_fileExclusions.AddTail(TEXT("AppData\\Roaming\\Tool\\skip.log"));
    m_user.m_folderExclusions.AddTail(TEXT("AppData\\Roaming\\Tool\\cache"));
    MakeTree(kLocalTool, c.local);
    MakeTree(kStoredTool, c.stored);
    CCPSFolderProperties* p = Folder(u"AppData\\Roaming\\Tool", 1, c.merge);
    ASSERT_EQ(c.logon ? p->DoLogon(m_user) : p->DoLogOff(m_user), 0u);
    EXPECT_EQ(Tree(c.logon ? kLocalTool : kStoredTool), c.expected);
    EXPECT_EQ(m_user.m_nDataWritten, 1u);
    // Nothing is left beside the object folder by the swap.
    EXPECT_EQ(Tree(kGroupFolder).find(".new"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderTransferTest,
    ::testing::Values(
        // Mirror export: store-only entries go, the excluded ones stay; an older local copy still
        // replaces the stored one.
        FolderCase{"ExportMirror",
                   false,
                   0,
                   {"a@20", "b@5", "sub\\c@5", "skip.log@9", "cache\\x@9"},
                   {"a@10", "b@7", "gone@1", "sub\\gone@1", "skip.log@1", "cache\\y@1"},
                   "a@20 b@5 cache\\ cache\\y@1 skip.log@1 sub\\ sub\\c@5"},
        // Merge export: store-only entries stay; a newer stored copy is not replaced.
        FolderCase{"ExportMerge",
                   false,
                   1,
                   {"a@20", "b@5", "new@3"},
                   {"a@10", "b@7", "only@1"},
                   "a@20 b@7 new@3 only@1"},
        // Mirror import: local-only entries go, excluded local entries are spared.
        FolderCase{"ImportMirror",
                   true,
                   0,
                   {"a@20", "mine@1", "skip.log@9", "cache\\x@9", "sub\\old@1"},
                   {"a@10", "sub\\c@5"},
                   "a@10 cache\\ cache\\x@9 skip.log@9 sub\\ sub\\c@5"},
        // Merge import: a newer local file stays; a newer stored file and a missing one arrive.
        FolderCase{"ImportMerge",
                   true,
                   1,
                   {"a@20", "b@5", "mine@1"},
                   {"a@10", "b@8", "c@3"},
                   "a@20 b@8 c@3 mine@1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpsFilesTest, FolderLinksArePassedOver) {
    MakeTree(kLocalTool, {"a@1"});
    MakeTree(kProfile + TEXT("\\elsewhere"), {"secret@1"});
    ASSERT_EQ(CreateJunctionPoint(kLocalTool + TEXT("\\link"), kProfile + TEXT("\\elsewhere"), kLogFailure,
                                  kQuietSuccess, kCreateFolder),
              0u);
    MakeTree(kStoredTool, {"link\\old@1"});
    ASSERT_EQ(Folder(u"AppData\\Roaming\\Tool", 1, 0)->DoLogOff(m_user), 0u);
    EXPECT_EQ(Tree(kStoredTool), "a@1");
}

// ---- Deletions ----------------------------------------------------------------------------------

struct MissingCase {
    const char* name;
    bool folder;
    const char16_t* recorded;  // the session's deletion, or null
    BOOL recordedIsDirectory;
    bool storeEmptied;
};

class MissingLocalTest : public CpsFilesTest, public ::testing::WithParamInterface<MissingCase> {};

// A local item that is gone empties its store copy only when the session recorded its deletion,
// or that of a folder above it; a sibling whose name merely begins with it does not count.
TEST_P(MissingLocalTest, Table) {
    const MissingCase& c = GetParam();
    if (c.recorded) m_user.RecordDeletion(c.recorded, c.recordedIsDirectory);
    CCPSPlatform* p;
    if (c.folder) {
        MakeTree(kStoredTool, {"a@1"});
        p = Folder(u"AppData\\Roaming\\Tool", 1, 0);
    } else {
        MakeTree(kObjectFolder, {"tool.cfg@1"});
        p = File(u"AppData\\Roaming\\Tool", u"tool.cfg");
    }
    const std::string before = Tree(kObjectFolder);
    ASSERT_EQ(c.folder ? static_cast<CCPSFolderProperties*>(p)->DoLogOff(m_user)
                       : static_cast<CCPSFileProperties*>(p)->DoLogOff(m_user),
              0u);
    EXPECT_EQ(Tree(kObjectFolder), c.storeEmptied ? "" : before);
    EXPECT_EQ(m_user.m_nDataWritten, c.storeEmptied ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Deletions, MissingLocalTest,
    ::testing::Values(MissingCase{"FolderNotRecorded", true, nullptr, FALSE, false},
                      MissingCase{"FolderRecorded", true, u"AppData\\Roaming\\Tool", TRUE, true},
                      MissingCase{"FolderParentRecorded", true, u"AppData\\Roaming", TRUE, true},
                      MissingCase{"FolderSiblingRecorded", true, u"AppData\\Roaming\\Tool2", TRUE, false},
                      MissingCase{"FileNotRecorded", false, nullptr, FALSE, false},
                      MissingCase{"FileRecorded", false, u"AppData\\Roaming\\Tool\\tool.cfg", FALSE, true},
                      MissingCase{"FileAbsoluteRecorded", false,
                                  u"C:\\Users\\alice\\AppData\\Roaming\\Tool\\Tool.cfg", FALSE, true},
                      MissingCase{"FileFolderRecorded", false, u"AppData\\Roaming\\Tool", TRUE, true},
                      MissingCase{"FileOtherRecorded", false, u"AppData\\Roaming\\Tool\\tool.cfg.bak", FALSE,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A first export of an item that does not exist locally leaves no object folder behind: an empty
// one would tell the other machines to delete their copies.
TEST_F(CpsFilesTest, MissingLocalItemMakesNoObjectFolder) {
    MakeTree(kGroupFolder, {"Data.xml@1"});
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        DeleteDirectory(kObjectFolder, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                        kLiveHiveToo);
        const DWORD rc = folder ? Folder(u"AppData\\Roaming\\Tool", 1, 1)->DoLogOff(m_user)
                                : File(u"AppData\\Roaming\\Tool", u"tool.cfg")->DoLogOff(m_user);
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(Tree(kGroupFolder), "Data.xml@1");
    }
}

// A merged export takes the session's deletions out of the stored folder and nothing else; an
// item deleted and made again in the session stays.
TEST_F(CpsFilesTest, MergeExportRemovesTheSessionsDeletions) {
    MakeTree(kLocalTool, {"a@5", "back@9"});
    MakeTree(kStoredTool, {"a@5", "deleted@1", "sub\\x@1", "kept@1", "tool2x@1"});
    // Deleted and made again in the session: kept.
    m_user.RecordDeletion(TEXT("AppData\\Roaming\\Tool\\back"), FALSE);
    m_user.RecordDeletion(TEXT("AppData\\Roaming\\Tool\\deleted"), FALSE);
    m_user.RecordDeletion(TEXT("AppData\\Roaming\\Tool\\sub"), TRUE);
    m_user.RecordDeletion(TEXT("AppData\\Roaming\\Tool2\\tool2x"), FALSE);
    ASSERT_EQ(Folder(u"AppData\\Roaming\\Tool", 1, 1)->DoLogOff(m_user), 0u);
    EXPECT_EQ(Tree(kStoredTool), "a@5 back@9 kept@1 tool2x@1");
}

// A merged export after another machine exported the group during the session brings the merged
// stored folder into the user's profile in the user store; otherwise the user store is left alone.
// The store's LastWrite time (100) is the exporter's clock: where the user's applied LastWrite
// time is known only equality says no other export came; where not, the LastApply time decides.
TEST_F(CpsFilesTest, MergeExportAfterAnotherExportReachesTheUserStore) {
    const CString sUserStore = TEXT("C:\\Store\\alice\\KAV_Profile");
    m_user.m_sUserStore = sUserStore;
    const struct {
        ULONGLONG applied, appliedLastWrite;  // seconds; 0 not known
        bool mirrored;
    } cases[] = {{50, 0, true}, {200, 0, false}, {200, 100, false}, {50, 100, false}, {200, 90, true}};
    const auto time = [](ULONGLONG n) {
        const ULONGLONG t = n ? kEpoch + n * kSecond : 0;
        return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.applied << " " << c.appliedLastWrite);
        DeleteDirectory(sUserStore, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                        kLiveHiveToo);
        MakeTree(kLocalTool, {"a@5"});
        MakeTree(kStoredTool, {"other@7"});
        ASSERT_EQ(SetTimeStampFile(kGroupFolder, TEXT("LastWrite.Timestamp"), time(100)), 0u);
        m_user.m_lastApply = time(c.applied);
        m_user.m_appliedLastWrite = time(c.appliedLastWrite);
        ASSERT_EQ(Folder(u"AppData\\Roaming\\Tool", 1, 1)->DoLogOff(m_user), 0u);
        EXPECT_EQ(Tree(sUserStore + TEXT("\\appdata\\roaming\\tool")), c.mirrored ? "a@5 other@7" : "");
    }
}

// ---- Failed local copies -----------------------------------------------------------------------

TEST_F(CpsFilesTest, FailedLocalCopyLeavesTheStoreWhole) {
    struct {
        const char* name;
        bool folder;
    } cases[] = {{"folder", true}, {"file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteDirectory(kObjectFolder, kMissingIsSuccess, kContentsOnly, kLogFailure, kQuietSuccess,
                        kLiveHiveToo);
        DWORD rc;
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        if (c.folder) {
            MakeTree(kLocalTool, {"a@20", "b@20", "c@20"});
            MakeTree(kStoredTool, {"a@1", "b@1", "c@1", "only@1"});
            plan->FailAt(kav::core::HostOp::Open, (kLocalTool + TEXT("\\b")).GetString(), EACCES, false, 0);
            Machine().InstallFaults(plan);
            rc = Folder(u"AppData\\Roaming\\Tool", 1, 0)->DoLogOff(m_user);
        } else {
            MakeTree(kLocalTool, {"tool.cfg@20"});
            MakeTree(kObjectFolder, {"tool.cfg@1"});
            plan->FailAt(kav::core::HostOp::Open, (kLocalTool + TEXT("\\tool.cfg")).GetString(), EACCES,
                         false, 0);
            Machine().InstallFaults(plan);
            rc = File(u"AppData\\Roaming\\Tool", u"tool.cfg")->DoLogOff(m_user);
        }
        Machine().InstallFaults(nullptr);
        EXPECT_NE(rc, 0u);
        EXPECT_EQ(Tree(kObjectFolder),
                  c.folder ? "tool\\ tool\\a@1 tool\\b@1 tool\\c@1 tool\\only@1" : "tool.cfg@1");
        EXPECT_EQ(Tree(kGroupFolder).find(".new"), std::string::npos);
        EXPECT_EQ(m_user.m_nDataWritten, 0u);
    }
}

// ---- Kills -------------------------------------------------------------------------------------

// A folder missing at the destination (the store at a merged export, the profile at an import) is
// built under its sibling name and renamed into place once: killed at any one of its disk changes,
// the transfer leaves the folder missing or whole, and at most the sibling, which the next run
// removes before building again.
TEST_F(CpsFilesTest, KilledTransferOfANewFolderLeavesNoneOrAllOfIt) {
    const std::vector<std::string> tree = {"a@1", "sub\\b@2", "sub\\deep\\c@3"};
    const std::string whole =
        "tool\\ tool\\a@1 tool\\sub\\ tool\\sub\\b@2 tool\\sub\\deep\\ tool\\sub\\deep\\c@3";
    const struct {
        const char* what;
        CString sSource, sDestination;  // the destination's parent is looked at
        bool bExport;
    } cases[] = {{"export", kLocalTool, kStoredTool, true}, {"import", kStoredTool, kLocalTool, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeTree(c.sSource, tree);
        const CString sParent = c.sDestination.Left(c.sDestination.ReverseFind(L'\\'));
        CCPSFolderProperties* pFolder = Folder(u"AppData\\Roaming\\Tool", 1, c.bExport ? 1 : 0);
        const auto transfer = [&] { return c.bExport ? pFolder->DoLogOff(m_user) : pFolder->DoLogon(m_user); };
        const auto counts = KillAtEachChange(
            [&] { transfer(); },
            [&] {
                ASSERT_EQ(DeleteDirectory(c.sDestination, kMissingIsSuccess, kWholeFolder, kLogFailure,
                                          kQuietSuccess, kLiveHiveToo),
                          0u);
            },
            [&] {
                std::string left = Tree(sParent);
                if (left.rfind("tool.kav.new\\", 0) == 0) {
                    const size_t nEnd = left.find(" tool\\");
                    left = nEnd == std::string::npos ? std::string() : left.substr(nEnd + 1);
                }
                EXPECT_TRUE(left.empty() || left == whole) << Tree(sParent);
                EXPECT_EQ(transfer(), 0u);
                EXPECT_EQ(Tree(sParent), whole);
            });
        EXPECT_EQ(counts->Count(kav::core::HostOp::Rename), 1u);  // the folder's, none for its files
        for (const CString& sFolder : {c.sSource, c.sDestination})
            ASSERT_EQ(DeleteDirectory(sFolder, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                                      kLiveHiveToo),
                      0u);
    }
}

// What a killed copy or folder build left is never data: an import passes over the store's
// leftovers, and a mirror removes the local ones.
TEST_F(CpsFilesTest, LeftoversOfKilledCopiesAreNeitherCopiedNorKept) {
    MakeTree(kStoredTool, {"a@1", "a.kav.new@2", "half.kav.new\\b@2"});
    MakeTree(kLocalTool, {"old.kav.new@1", "cut.kav.new\\c@1"});
    ASSERT_EQ(Folder(u"AppData\\Roaming\\Tool", 1, 0)->DoLogon(m_user), 0u);
    EXPECT_EQ(Tree(kLocalTool), "a@1");
}

// A swap stopped between its renames is completed from the old folder before the next export.
TEST_F(CpsFilesTest, InterruptedSwapIsRecovered) {
    MakeTree(kObjectFolder + TEXT(".old"), {"tool\\a@1", "tool\\only@1"});
    DeleteDirectory(kObjectFolder, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess, kLiveHiveToo);
    MakeTree(kLocalTool, {"a@2"});
    ASSERT_EQ(Folder(u"AppData\\Roaming\\Tool", 1, 1)->DoLogOff(m_user), 0u);
    EXPECT_EQ(Tree(kStoredTool), "a@2 only@1");
}

// ---- Files --------------------------------------------------------------------------------------

TEST_F(CpsFilesTest, FileIsRestoredUnderItsFileNameAndExportedUnderIt) {
    MakeTree(kObjectFolder, {"a.cfg@5", "Thumbs.db@1"});
    CCPSFileProperties* p = File(u"AppData\\Roaming\\Tool", u"\\b.cfg\\");
    EXPECT_EQ(p->GetFileName(), CString(TEXT("b.cfg")));
    ASSERT_EQ(p->DoLogon(m_user), 0u);
    EXPECT_EQ(Text(kLocalTool + TEXT("\\b.cfg")), "a.cfg@5");
    EXPECT_EQ(m_user.m_nDataWritten, 1u);
    ASSERT_EQ(p->DoLogOff(m_user), 0u);
    EXPECT_EQ(Tree(kObjectFolder), "b.cfg@5");
}

struct StoredFilesCase {
    const char16_t* fileName;
    DWORD expected;
    const char* local;  // the local file's text afterwards
};

class StoredFilesTest : public CpsFilesTest, public ::testing::WithParamInterface<StoredFilesCase> {};

// Several stored files: the one named as this platform names it is taken; with none so named the
// import fails with 13 and the local file stays as it was.
TEST_P(StoredFilesTest, Table) {
    const StoredFilesCase& c = GetParam();
    MakeTree(kObjectFolder, {"a.cfg@5", "c.cfg@6"});
    const CString sLocal = kLocalTool + TEXT("\\") + CString(c.fileName);
    MakeTree(kLocalTool, {kav::testing::Narrow(c.fileName) + "@1"});
    EXPECT_EQ(File(u"AppData\\Roaming\\Tool", c.fileName)->DoLogon(m_user), c.expected);
    EXPECT_EQ(Text(sLocal), c.local);
    EXPECT_EQ(m_user.m_nDataWritten, c.expected ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, StoredFilesTest,
                         ::testing::Values(StoredFilesCase{u"c.cfg", 0, "c.cfg@6"},
                                           StoredFilesCase{u"b.cfg", ERROR_INVALID_DATA, "b.cfg@1"}));

TEST_F(CpsFilesTest, DefinitionPathsKeepTheUNCPrefix) {
    const struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {{u"\\\\server\\share\\dir\\", u"\\\\server\\share\\dir"},
                 {u"\\AppData\\Tool\\\\", u"AppData\\Tool"},
                 {u"\\\\\\odd", u"odd"},
                 {u"\\\\", u""},
                 {u"", u""}};
    for (const auto& c : cases)
        EXPECT_EQ(CPSTrimDefinitionPath(c.in), CString(c.out)) << kav::testing::Narrow(c.in);
    CCPSFileProperties* p = File(u"\\\\server\\share\\dir", u"f.cfg");
    CList<CCPSMonitoredObject> list;
    ASSERT_EQ(p->GetMonitoredObjects(list), 0u);
    EXPECT_EQ(list.GetHead().m_sPath, CString(TEXT("\\\\server\\share\\dir")));
}

}  // namespace
