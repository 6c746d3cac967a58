// The record of the store's state and the refresh it guides: two local profiles of alice's store
// on PC1, one refreshed with its record and one with the full compare (its record removed each
// time), must end alike after every change the system makes to the store, the pending area or
// the local side; a missing, damaged, foreign or stale record means the full compare; a sync that
// fails writes none; a kill while it is written leaves the old or the new one.
#include "store_fixture.h"

#include <cstring>

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "UserStore/StoreStateRecord.h"
#include "core/faultplan.h"
#include "files/filterhook.h"

namespace {

using kav::core::CFaultPlan;
using kav::core::HostOp;

const CString kStoreProfile = kAliceStore + TEXT("\\KAV_Profile");
const CString kPendingProfile = kAliceStore + TEXT("\\Pending\\KAV_Profile");
const CString kGuided = TEXT("C:\\Users\\alice");
const CString kFull = TEXT("C:\\Users\\alice.full");

ULONGLONG At(int nSeconds) {
    return 133000000000000000ULL + static_cast<ULONGLONG>(nSeconds) * 10000000ULL;
}

class StoreStateTest : public UserStoreTest {
protected:
    void SetUp() override {
        UserStoreTest::SetUp();
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
    }
    static void WriteAt(const CString& sPath, DWORD nDisposition, const std::string& text, int nTime) {
        HANDLE h = CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, nDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr));
        const ULONGLONG nAt = At(nTime);
        FILETIME ft{static_cast<DWORD>(nAt), static_cast<DWORD>(nAt >> 32)};
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
        CloseHandle(h);
    }
    // A file written whole as the system writes one: a new file, renamed over the name.
    static void Replace(const CString& sPath, const std::string& text, int nTime) {
        const CString sFolder = sPath.Left(sPath.ReverseFind(TEXT('\\')));
        ASSERT_EQ(CreateDirectoryTreeWithAttributes(sFolder, CString(), TRUE, FALSE, nullptr), ERROR_SUCCESS);
        const CString sNew = sPath + TEXT(".kav.new");
        WriteAt(sNew, CREATE_ALWAYS, text, nTime);
        ASSERT_TRUE(MoveFileExW(sNew, sPath, MOVEFILE_REPLACE_EXISTING));
    }
    // A file rewritten in place, as another tool may: its folder's stamp does not move.
    static void RewriteInPlace(const CString& sPath, const std::string& text, int nTime) {
        WriteAt(sPath, TRUNCATE_EXISTING, text, nTime);
    }
    // The logon's refresh of one local profile; bFull removes its record first.
    static DWORD Refresh(const CString& sLocal, bool bFull) {
        if (bFull) CStoreStateRecord(kStoreProfile, sLocal).Remove();
        CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice"), sLocal));
        return store->UpdateLocalProfile(kNotUsedOffline, kHiveCopyIfNewer,
                                         IsDirectoryExistent(sLocal, nullptr) ? kExistingLocalProfile
                                                                              : kNewLocalProfile,
                                         nullptr, CStringArray(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr);
    }
    // The profile as the user sees it: the record is the machine's.
    std::map<std::string, std::string> Local(const CString& sLocal) {
        auto tree = Snapshot(HostPath(std::u16string(sLocal.GetString())));
        tree.erase("NTUSER.DAT.KAVrefresh");
        return tree;
    }
    static bool Guided(const CString& sLocal) {
        CStoreStateRecord record(kStoreProfile, sLocal);
        return record.Read();
    }
    static std::string RecordBytes(const CString& sLocal) {
        const CString sFile = CStoreStateRecord::PathFor(sLocal);
        if (!IsFileExistent(sFile, nullptr)) return "<none>";
        std::vector<BYTE> bytes = ReadWholeFile(sFile);
        return std::string(bytes.begin(), bytes.end());
    }
    // The record's text before its digest line edited, and a digest for the result: what anyone
    // who may write the record can do.
    static void Reforge(const CString& sLocal, const std::function<void(std::u16string&)>& edit) {
        const std::string bytes = RecordBytes(sLocal);
        ASSERT_NE(bytes, "<none>");
        std::u16string text(bytes.size() / 2, u'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
        const size_t nEnd = text.rfind(u"\nend ");
        ASSERT_NE(nEnd, std::u16string::npos);
        text.resize(nEnd + 1);
        edit(text);
        const CString sEnd = Formatted(TEXT("end %016llx\n"),
                                       static_cast<unsigned long long>(CStoreStateRecord::Digest(text)));
        text.append(sEnd.GetString(), static_cast<size_t>(sEnd.GetLength()));
        HANDLE h = CreateFileW(CStoreStateRecord::PathFor(sLocal), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size() * 2), &n, nullptr));
        CloseHandle(h);
    }
    // Both profiles made by a first logon of the same store.
    void StartBoth() {
        Replace(kStoreProfile + TEXT("\\NTUSER.DAT"), "hive", 1);
        for (LPCWSTR pszFile : {TEXT("top.txt"), TEXT("Docs\\a.txt"), TEXT("Docs\\b.txt"), TEXT("Docs\\Deep\\c.txt"),
                                TEXT("Docs\\Deep\\Deeper\\d.txt"), TEXT("AppData\\Roaming\\e.txt"),
                                TEXT("Gone\\g.txt"), TEXT("Gone\\Inner\\h.txt"), TEXT("Top\\t.txt"),
                                TEXT("Top\\u.txt")})
            Replace(kStoreProfile + TEXT("\\") + pszFile, "v1", 10);
        ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
        ASSERT_EQ(Refresh(kFull, true), ERROR_SUCCESS);
        ASSERT_TRUE(Guided(kGuided));
        ASSERT_EQ(Local(kGuided), Local(kFull));
    }
};

struct ChangeStep {
    const char* name;
    std::function<void(StoreStateTest&)> change;
    const char* file;  // a path below the local profile that must then hold `text` ("<none>": gone)
    const char* text;
};

// Changes as the system makes them: stored files replaced whole, added, deleted, folders made
// and removed at any depth, files waiting in the pending area and migrated from it, and the
// local side's own additions and deletions. After each, the guided refresh ends as the full one.
TEST_F(StoreStateTest, GuidedRefreshEndsAsTheFullCompareAfterEachChange) {
    const CString s = kStoreProfile + TEXT("\\");
    const ChangeStep steps[] = {
        {"a stored file replaced deep down",
         [s](StoreStateTest&) { Replace(s + TEXT("Docs\\Deep\\Deeper\\d.txt"), "v2", 20); }, "Docs/Deep/Deeper/d.txt",
         "v2"},
        {"a stored file added", [s](StoreStateTest&) { Replace(s + TEXT("Docs\\Deep\\new.txt"), "n", 21); },
         "Docs/Deep/new.txt", "n"},
        {"a stored file deleted", [s](StoreStateTest&) { ASSERT_TRUE(DeleteFileW(s + TEXT("Docs\\b.txt"))); },
         "Docs/b.txt", "<none>"},
        {"a folder tree added",
         [s](StoreStateTest&) {
             Replace(s + TEXT("New\\Sub\\x.txt"), "x", 22);
             Replace(s + TEXT("New\\y.txt"), "y", 22);
         },
         "New/Sub/x.txt", "x"},
        {"a folder tree removed",
         [s](StoreStateTest&) {
             ASSERT_EQ(DeleteDirectory(s + TEXT("Gone"), kMissingIsError, kWholeFolder, kLogFailure, kQuietSuccess,
                                       kLiveHiveToo),
                       ERROR_SUCCESS);
         },
         "Gone/Inner/h.txt", "<none>"},
        {"a file waiting in the pending area",
         [](StoreStateTest&) { Replace(kPendingProfile + TEXT("\\Docs\\Deep\\p.txt"), "p", 23); },
         "Docs/Deep/p.txt", "p"},
        {"the pending area migrated into the store",
         [](StoreStateTest&) {
             CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice")));
             ASSERT_EQ(store->Lock(TEXT("ProcessLogoff"), TRUE, 0), ERROR_SUCCESS);
             ASSERT_EQ(store->MigrateToUserStore(CStringArray()), ERROR_SUCCESS);
             store->Unlock(TEXT("ProcessLogoff"));
             ASSERT_TRUE(IsFileExistent(kStoreProfile + TEXT("\\Docs\\Deep\\p.txt"), nullptr));
         },
         "Docs/Deep/p.txt", "p"},
        {"a local file deleted",
         [](StoreStateTest&) {
             for (const CString& sLocal : {kGuided, kFull}) ASSERT_TRUE(DeleteFileW(sLocal + TEXT("\\Docs\\a.txt")));
         },
         "Docs/a.txt", "v1"},
        {"a local file the store lacks",
         [](StoreStateTest&) {
             for (const CString& sLocal : {kGuided, kFull}) Replace(sLocal + TEXT("\\Docs\\Deep\\stray.txt"), "s", 24);
         },
         "Docs/Deep/stray.txt", "<none>"},
        {"a local folder deleted",
         [](StoreStateTest&) {
             for (const CString& sLocal : {kGuided, kFull})
                 ASSERT_EQ(DeleteDirectory(sLocal + TEXT("\\AppData"), kMissingIsError, kWholeFolder, kLogFailure,
                                           kQuietSuccess, kLiveHiveToo),
                           ERROR_SUCCESS);
         },
         "AppData/Roaming/e.txt", "v1"},
        // The record's entries stand for a local folder whose stamp did not move; a file in it
        // rewritten in place is not what they say, and must not be replaced by an older one.
        {"a local file rewritten in place, then an older change to it stored",
         [s](StoreStateTest&) {
             for (const CString& sLocal : {kGuided, kFull})
                 RewriteInPlace(sLocal + TEXT("\\Docs\\Deep\\c.txt"), "l", 40);
             Replace(s + TEXT("Docs\\Deep\\c.txt"), "v3", 35);
         },
         "Docs/Deep/c.txt", "l"},
        {"a local file rewritten in place older, then a newer change to it stored",
         [s](StoreStateTest&) {
             for (const CString& sLocal : {kGuided, kFull}) RewriteInPlace(sLocal + TEXT("\\Top\\t.txt"), "l", 5);
             Replace(s + TEXT("Top\\t.txt"), "v2", 30);
         },
         "Top/t.txt", "v2"},
        // Only the last-write time decides: a size of its own is no change, a time of its own is.
        {"a stored file changed in size only",
         [s](StoreStateTest&) { Replace(s + TEXT("Docs\\Deep\\Deeper\\d.txt"), "v2 and more", 20); },
         "Docs/Deep/Deeper/d.txt", "v2"},
        {"the same file changed in time only",
         [s](StoreStateTest&) { Replace(s + TEXT("Docs\\Deep\\Deeper\\d.txt"), "v2 and more", 25); },
         "Docs/Deep/Deeper/d.txt", "v2 and more"},
        {"a stored file beside a local one gone since",
         [s](StoreStateTest&) {
             for (const CString& sLocal : {kGuided, kFull}) ASSERT_TRUE(DeleteFileW(sLocal + TEXT("\\Top\\u.txt")));
             Replace(s + TEXT("Top\\t.txt"), "v3", 45);
         },
         "Top/u.txt", "v1"},
        // What the mirror removed is gone from the record too.
        {"another local file the store lacks",
         [](StoreStateTest&) {
             for (const CString& sLocal : {kGuided, kFull}) Replace(sLocal + TEXT("\\Docs\\stray.txt"), "s", 50);
         },
         "Docs/stray.txt", "<none>"},
        {"a stored file, older, under the name the mirror removed",
         [s](StoreStateTest&) { Replace(s + TEXT("Docs\\stray.txt"), "s2", 12); }, "Docs/stray.txt", "s2"},
    };
    StartBoth();
    DWORD nRefreshes = 0;
    for (const ChangeStep& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(*this);
        // Every tenth logon compares in full whatever the record says.
        EXPECT_EQ(Guided(kGuided), ++nRefreshes % CStoreStateRecord::kFullCompareEvery != 0);
        ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
        ASSERT_EQ(Refresh(kFull, true), ERROR_SUCCESS);
        const auto guided = Local(kGuided);
        EXPECT_EQ(guided, Local(kFull));
        const auto found = guided.find(step.file);
        EXPECT_EQ(found == guided.end() ? std::string("<none>") : found->second, step.text);
    }
}

// What the record cannot be trusted for: the full compare runs, and a file the guided walk could
// not have seen (rewritten in place, its folder's stamp unmoved) arrives.
TEST_F(StoreStateTest, UnusableRecordMeansTheFullCompare) {
    const CString sRecord = CStoreStateRecord::PathFor(kGuided);
    int nTime = 60;
    auto rewriteInPlace = [&nTime] { RewriteInPlace(kStoreProfile + TEXT("\\Docs\\a.txt"), "v9", ++nTime); };
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"missing", [&] { ASSERT_TRUE(DeleteFileW(sRecord)); }},
        {"damaged",
         [&] {
             HANDLE h = CreateFileW(sRecord, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             ASSERT_NE(h, INVALID_HANDLE_VALUE);
             SetFilePointer(h, 40, nullptr, FILE_BEGIN);
             DWORD n = 0;
             ASSERT_TRUE(WriteFile(h, "x\0", 2, &n, nullptr));
             CloseHandle(h);
         }},
        {"an entry's line damaged",
         [&] {
             const std::string bytes = RecordBytes(kGuided);
             const size_t nAt = bytes.find(std::string("\t\0", 2));
             ASSERT_NE(nAt, std::string::npos);
             HANDLE h = CreateFileW(sRecord, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             ASSERT_NE(h, INVALID_HANDLE_VALUE);
             SetFilePointer(h, static_cast<LONG>(nAt + 2), nullptr, FILE_BEGIN);
             DWORD n = 0;
             ASSERT_TRUE(WriteFile(h, "z\0", 2, &n, nullptr));
             CloseHandle(h);
         }},
        {"cut short",
         [&] {
             HANDLE h = CreateFileW(sRecord, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             ASSERT_NE(h, INVALID_HANDLE_VALUE);
             SetFilePointer(h, 60, nullptr, FILE_BEGIN);
             SetEndOfFile(h);
             CloseHandle(h);
         }},
        {"another profile's",
         [&] { ASSERT_TRUE(CopyFileW(CStoreStateRecord::PathFor(kFull), sRecord, FALSE)); }},
        // Its folders keyed by last-write times, which a caller may set back.
        {"of the earlier format",
         [] {
             Reforge(kGuided, [](std::u16string& text) {
                 const size_t nAt = text.find(u"KAV store state 3\n");
                 ASSERT_EQ(nAt, 0u);
                 text[16] = u'2';
             });
         }},
        {"made for other exclusions",
         [] {
             KavConfig::GetInstance().Update([](KavSettings& settings) {
                 settings.m_aSyncExclusionListDirExpanded.Add(TEXT("Nothing\\Here"));
             });
         }},
        {"a full compare due by count",
         [&] {
             // The case's first refresh was the first after a full compare.
             for (DWORD i = 0; i + 2 < CStoreStateRecord::kFullCompareEvery; ++i) {
                 ASSERT_TRUE(Guided(kGuided)) << i;
                 ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
             }
         }},
        {"a full compare due by age", [&] { Machine().Clock().AdvanceMs(8ULL * 24 * 3600 * 1000); }},
    };
    StartBoth();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);  // a fresh record after a full compare
        ASSERT_TRUE(Guided(kGuided));
        rewriteInPlace();
        c.spoil();
        EXPECT_FALSE(Guided(kGuided));
        ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
        EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\alice\\Docs\\a.txt")), "v9");
        Replace(kStoreProfile + TEXT("\\Docs\\a.txt"), "v1", ++nTime);  // back to a whole file for the next case
        ASSERT_EQ(Refresh(kGuided, true), ERROR_SUCCESS);
    }
}

// The record lies in the user's own profile folder, where the user may write anything, digest
// included: a folder's path that leaves the profile makes the record untrusted, and the walk
// never copies into, or cleans up, anything outside the profile.
TEST_F(StoreStateTest, ForgedRecordNeverLeadsTheWalkOutOfTheProfile) {
    auto forge = [](const std::function<void(std::u16string&)>& edit) { Reforge(kGuided, edit); };
    // A folder's line: the stamps the two paths have now (anyone may read them), so that the walk
    // takes its recorded subfolders; or stamps no folder has, so that it lists and compares it.
    auto stamp = [](const CString& sPath, bool bStore) {
        FILE_STAT_BASIC_INFORMATION info{};
        EXPECT_TRUE(GetFileInformationByName(sPath, FileStatBasicByNameInfo, &info, sizeof info));
        return Formatted(
            TEXT("%016llx"),
            static_cast<unsigned long long>(bStore ? info.ChangeTime.QuadPart : info.LastWriteTime.QuadPart));
    };
    auto folderLine = [&](const CString& sRelative, bool bUnchanged) {
        const CString sStamps = bUnchanged ? stamp(kStoreProfile + TEXT("\\") + sRelative, true) + TEXT(" ") +
                                                 stamp(kGuided + TEXT("\\") + sRelative, false)
                                           : CString(TEXT("0000000000000001 0000000000000001"));
        const CString sLine = sStamps + TEXT(" - 00000000 ") + sRelative + TEXT("\n");
        return std::u16string(sLine.GetString(), static_cast<size_t>(sLine.GetLength()));
    };
    // Top is as the sync left it: the walk takes its recorded subfolders as they are named.
    const struct {
        const char* name;
        std::function<void(std::u16string&)> edit;
    } cases[] = {
        {"the profile's parent as a subfolder",
         [&](std::u16string& t) {
             t += folderLine(TEXT("Top\\.."), true);
             t += folderLine(TEXT("Top\\..\\.."), false);
         }},
        {"the profile's parent as a subfolder further down",
         [&](std::u16string& t) {
             t += folderLine(TEXT("Top\\.."), true);
             t += folderLine(TEXT("Top\\..\\Top"), true);
             t += folderLine(TEXT("Top\\..\\Top\\.."), true);
             t += folderLine(TEXT("Top\\..\\Top\\..\\.."), false);
         }},
    };
    StartBoth();
    Replace(TEXT("C:\\Users\\bob\\keep.txt"), "bob's", 10);
    const auto bob = Snapshot(HostPath(u"C:\\Users\\bob"));
    int nTime = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
        forge(c.edit);
        ++nTime;
        Replace(kStoreProfile + TEXT("\\Docs\\a.txt"), "v" + std::to_string(nTime), nTime);
        EXPECT_FALSE(Guided(kGuided));
        EXPECT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
        ASSERT_EQ(Refresh(kFull, true), ERROR_SUCCESS);
        EXPECT_EQ(Local(kGuided), Local(kFull));
        EXPECT_EQ(Snapshot(HostPath(u"C:\\Users\\bob")), bob);
    }
}

// A store folder's last-write time set back to what it was at the last sync, after a file was
// added to it (a tool keeping times, a caller with write-attributes): its change time moved on,
// so the refresh compares it and the file arrives.
TEST_F(StoreStateTest, AStoreFolderWhoseTimeWasSetBackIsStillCompared) {
    StartBoth();
    const CString sFolder = kStoreProfile + TEXT("\\Docs\\Deep");
    WIN32_FILE_ATTRIBUTE_DATA before{};
    ASSERT_TRUE(GetFileAttributesExW(sFolder, GetFileExInfoStandard, &before));
    Replace(sFolder + TEXT("\\added.txt"), "added", 30);
    HANDLE h = CreateFileW(sFolder, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &before.ftLastWriteTime));
    CloseHandle(h);
    Machine().Clock().AdvanceMs(60'000);
    ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\alice\\Docs\\Deep\\added.txt")), "added");
}

// A folder the store changed below one that neither side changed: the record's look at its local
// side, which found a plain folder, is the walk's, so it is looked at twice, before the walk and
// for the stamp it is left with, and never again to find whether it is there or a link. A junction
// planted there, its parent's time set back so that the parent reads as unchanged, is no plain
// folder to that look: the walk refuses to copy into it.
TEST_F(StoreStateTest, AFolderBelowAnUnchangedOneIsNotLookedAtAgainAndALinkThereIsRefused) {
    struct Looks : kav::files::IFileOperationHook {
        std::u16string folder;
        int n = 0;
        DWORD PreOperation(kav::files::FileOperationRequest& request, void**) override {
            const bool bLook = request.operation == kav::files::FileOperation::QueryAttributes ||
                               request.operation == kav::files::FileOperation::QueryDirectory;
            if (bLook &&
                CompareStringOrdinal(request.path.c_str(), -1, folder.c_str(), -1, TRUE) == CSTR_EQUAL)
                ++n;
            return ERROR_SUCCESS;
        }
        void PostOperation(kav::files::FileOperationRequest&, DWORD, void*) override {}
    } looks;
    StartBoth();
    Replace(kStoreProfile + TEXT("\\Docs\\Deep\\c.txt"), "v2", 20);
    looks.folder = std::u16string(kGuided) + u"\\Docs\\Deep";
    kav::files::SetFileOperationHook(*m_machine, &looks);
    const DWORD rc = Refresh(kGuided, false);
    kav::files::SetFileOperationHook(*m_machine, nullptr);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\alice\\Docs\\Deep\\c.txt")), "v2");
    EXPECT_EQ(looks.n, 2);

    WIN32_FILE_ATTRIBUTE_DATA docs{};
    ASSERT_TRUE(GetFileAttributesExW(kGuided + TEXT("\\Docs"), GetFileExInfoStandard, &docs));
    ASSERT_EQ(DeleteDirectory(kGuided + TEXT("\\Docs\\Deep"), kMissingIsError, kWholeFolder, kLogFailure,
                              kQuietSuccess, kLiveHiveToo),
              ERROR_SUCCESS);
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Outside"), nullptr));
    ASSERT_EQ(CreateJunctionPoint(kGuided + TEXT("\\Docs\\Deep"), TEXT("C:\\Outside"), kLogFailure,
                                  kQuietSuccess, kCreateFolder),
              0u);
    HANDLE h = CreateFileW(kGuided + TEXT("\\Docs"), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &docs.ftLastWriteTime));
    CloseHandle(h);
    Replace(kStoreProfile + TEXT("\\Docs\\Deep\\c.txt"), "v3", 30);
    ASSERT_TRUE(Guided(kGuided));
    EXPECT_NE(Refresh(kGuided, false), 0u);
    EXPECT_FALSE(IsFileExistent(TEXT("C:\\Outside\\c.txt"), nullptr));
}

// A file changed in the store, in a folder whose local side the record stands for, is looked at
// once before it is replaced (a local change since the last sync must win): through the open its
// replacement reads the replaced file's descriptor from, not by name besides, and the replacement
// opens it no more. The closes seen under its name: that look, the rename's open of the file it
// replaces, and the sibling's open, renamed into the name before it closes.
TEST_F(StoreStateTest, AFileReplacedFromTheRecordsSideIsLookedAtOnceThroughTheReplacementsOpen) {
    struct Looks : kav::files::IFileOperationHook {
        std::u16string file;
        int nByName = 0, nClosed = 0;
        DWORD PreOperation(kav::files::FileOperationRequest& request, void**) override {
            if (CompareStringOrdinal(request.path.c_str(), -1, file.c_str(), -1, TRUE) != CSTR_EQUAL)
                return ERROR_SUCCESS;
            if (request.operation == kav::files::FileOperation::QueryAttributes) ++nByName;
            if (request.operation == kav::files::FileOperation::Cleanup) ++nClosed;
            return ERROR_SUCCESS;
        }
        void PostOperation(kav::files::FileOperationRequest&, DWORD, void*) override {}
    } looks;
    StartBoth();
    Replace(kStoreProfile + TEXT("\\Docs\\Deep\\c.txt"), "v2", 20);
    looks.file = std::u16string(kGuided) + u"\\Docs\\Deep\\c.txt";
    kav::files::SetFileOperationHook(*m_machine, &looks);
    const DWORD rc = Refresh(kGuided, false);
    kav::files::SetFileOperationHook(*m_machine, nullptr);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\alice\\Docs\\Deep\\c.txt")), "v2");
    EXPECT_EQ(looks.nByName, 0);
    EXPECT_EQ(looks.nClosed, 3);
    ASSERT_EQ(Refresh(kFull, true), ERROR_SUCCESS);
    EXPECT_EQ(Local(kGuided), Local(kFull));
}

// A sync that fails keeps no record of what it did not finish: none where there was none, the
// old one untouched where there was one.
TEST_F(StoreStateTest, FailedSyncWritesNoRecord) {
    Replace(kStoreProfile + TEXT("\\NTUSER.DAT"), "hive", 1);
    Replace(kStoreProfile + TEXT("\\A\\a.txt"), "a", 10);
    Replace(kStoreProfile + TEXT("\\M\\Inner\\m.txt"), "m", 10);
    // A file where the first logon's copy needs the folder M\Inner: that level cannot be entered.
    Replace(kGuided + TEXT("\\M\\Inner"), "blocker", 10);
    CPtr<KavUserStore> store(new KavUserStore(kAliceStore, TEXT("alice"), kGuided));
    EXPECT_NE(store->UpdateLocalProfile(kNotUsedOffline, kHiveCopyIfNewer, kNewLocalProfile, nullptr, CStringArray(),
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(RecordBytes(kGuided), "<none>");

    ASSERT_TRUE(DeleteFileW(kGuided + TEXT("\\M\\Inner")));
    ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
    const std::string written = RecordBytes(kGuided);
    ASSERT_NE(written, "<none>");
    // A junction planted where the store has a folder: the refresh refuses to copy into it.
    Replace(kStoreProfile + TEXT("\\A\\b.txt"), "b", 11);
    ASSERT_EQ(DeleteDirectory(kGuided + TEXT("\\M"), kMissingIsError, kWholeFolder, kLogFailure, kQuietSuccess,
                              kLiveHiveToo),
              ERROR_SUCCESS);
    ASSERT_EQ(CreateJunctionPoint(kGuided + TEXT("\\M"), kGuided + TEXT("\\A"), kLogFailure, kQuietSuccess,
                                  kCreateFolder),
              0u);
    EXPECT_NE(Refresh(kGuided, false), 0u);
    EXPECT_EQ(RecordBytes(kGuided), written);
}

// The record is replaced whole: killed at any disk change of its writing, what is left under its
// name is the old record or the new one, and the next refresh trusts it or compares in full.
TEST_F(StoreStateTest, KillWhileTheRecordIsWrittenLeavesTheOldOrTheNew) {
    StartBoth();
    const std::string before = RecordBytes(kGuided);
    Replace(kStoreProfile + TEXT("\\Docs\\Deep\\k.txt"), "k", 30);
    // The record a refresh would write next, and the disk changes its writing makes.
    CStoreStateRecord reader(kStoreProfile, kGuided);
    ASSERT_TRUE(reader.Read());
    uint64_t nChanges = 0;
    {
        auto plan = std::make_shared<CFaultPlan>();
        Machine().InstallFaults(plan);
        ASSERT_EQ(reader.Write(), ERROR_SUCCESS);
        nChanges = plan->Count(HostOp::AnyMutation);
        Machine().InstallFaults(nullptr);
    }
    const std::string after = RecordBytes(kGuided);
    ASSERT_GT(nChanges, 1u);
    for (uint64_t crash = 1; crash <= nChanges; ++crash) {
        SCOPED_TRACE("killed at disk change " + std::to_string(crash));
        {
            // The old record back under its name, then a writer killed partway.
            HANDLE h = CreateFileW(CStoreStateRecord::PathFor(kGuided), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            DWORD n = 0;
            ASSERT_TRUE(WriteFile(h, before.data(), static_cast<DWORD>(before.size()), &n, nullptr));
            CloseHandle(h);
        }
        auto plan = std::make_shared<CFaultPlan>();
        plan->CrashAt(HostOp::AnyMutation, crash);
        Machine().InstallFaults(plan);
        reader.Write();
        Machine().InstallFaults(nullptr);
        const std::string left = RecordBytes(kGuided);
        EXPECT_TRUE(left == before || left == after);
        // Either way the next refresh brings the new file.
        ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
        EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\alice\\Docs\\Deep\\k.txt")), "k");
    }
}

// Another machine's logoff right after this machine's sync, in the same folders, again and again:
// its stamp always moves, and the next refresh always brings its change.
TEST_F(StoreStateTest, AnotherMachinesChangeBetweenTwoLogonsIsAlwaysPickedUp) {
    StartBoth();
    auto pc2 = BootPC2();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string text = "pc2-" + std::to_string(round);
        const CString sFile = kStoreProfile + (round % 2 ? TEXT("\\Docs\\a.txt") : TEXT("\\Docs\\Deep\\c.txt"));
        ASSERT_EQ(On(*pc2, [&] {
                      Replace(sFile, text, 100 + round);
                      return DWORD{ERROR_SUCCESS};
                  }),
                  ERROR_SUCCESS);
        EXPECT_EQ(Guided(kGuided), (round + 1) % CStoreStateRecord::kFullCompareEvery != 0);
        ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
        EXPECT_EQ(ReadHostFile(HostPath(round % 2 ? u"C:\\Users\\alice\\Docs\\a.txt"
                                                  : u"C:\\Users\\alice\\Docs\\Deep\\c.txt")),
                  text);
    }
}

// The host calls of a refresh with a stored file changed follow the folders, not the files:
// whether the folders beside the changed one hold 2 files each or 60, the refresh opens, locks
// and copies alike; where the changed folder holds them itself, only its store side is read
// entry by entry (the record stands for the local side). Listings, stats and metadata reads may
// differ by a few: the file layer's caches trust what they hold by the host clock's tick. The
// first size runs twice, its first run warming them. A folder's record of its entries' metadata,
// made or read where a walk is under way, sits in the folder's attribute when small and in a file
// of the volume's store when large: opens, closes, renames and writes may differ by a read and a
// write of that file for each of the eight large folders (four on each side), never by the files.
TEST_F(StoreStateTest, RefreshHostCallsDoNotGrowWithTheFiles) {
    const HostOp kExact[] = {HostOp::Lock, HostOp::CopyData};
    const HostOp kByFolder[] = {HostOp::Open, HostOp::Close, HostOp::Rename, HostOp::Write};
    constexpr uint64_t kLargeFolders = 8, kRecordCalls = 2 * kLargeFolders;
    std::vector<std::map<int, uint64_t>> runs;
    for (int nFiles : {2, 2, 60}) {
        SCOPED_TRACE(std::to_string(nFiles) + " files a folder");
        ASSERT_EQ(DeleteDirectory(kStoreProfile, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                                  kLiveHiveToo),
                  ERROR_SUCCESS);
        ASSERT_EQ(DeleteDirectory(kGuided, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess, kLiveHiveToo),
                  ERROR_SUCCESS);
        Replace(kStoreProfile + TEXT("\\NTUSER.DAT"), "hive", 1);
        for (LPCWSTR pszFolder : {TEXT("A"), TEXT("A\\B"), TEXT("C"), TEXT("C\\D")})
            for (int i = 0; i < nFiles; ++i)
                Replace(kStoreProfile + TEXT("\\") + pszFolder + Formatted(TEXT("\\f%d.txt"), i), "v1", 10);
        for (int i = 0; i < 3; ++i) Replace(kStoreProfile + Formatted(TEXT("\\C\\D\\E\\f%d.txt"), i), "v1", 10);
        {
            // The files as settled as a stored profile's, so that the first sync's walks leave
            // the folders' records whatever the host's pace.
            auto settled = std::make_shared<CFaultPlan>();
            settled->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
            Machine().InstallFaults(settled);
            ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
            ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);  // the profile's own stamps settled
            Machine().InstallFaults(nullptr);
        }
        Replace(kStoreProfile + TEXT("\\C\\D\\E\\f1.txt"), "v2", 20);
        Replace(kStoreProfile + TEXT("\\A\\B\\f1.txt"), "v2", 20);
        auto plan = std::make_shared<CFaultPlan>();
        plan->AdvanceHostClock(3600 * kav::core::k100nsPerSecond);
        Machine().InstallFaults(plan);
        ASSERT_TRUE(Guided(kGuided));
        ASSERT_EQ(Refresh(kGuided, false), ERROR_SUCCESS);
        std::map<int, uint64_t> counts;
        for (int op = 0; op < static_cast<int>(HostOp::Count); ++op) counts[op] = plan->Count(HostOp(op));
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\alice\\C\\D\\E\\f1.txt")), "v2");
        EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Users\\alice\\A\\B\\f1.txt")), "v2");
        runs.push_back(counts);
    }
    const auto& few = runs[1];
    const auto& many = runs[2];
    for (HostOp op : kExact) EXPECT_EQ(few.at(int(op)), many.at(int(op))) << "host call kind " << int(op);
    for (HostOp op : kByFolder) {
        EXPECT_LE(many.at(int(op)), few.at(int(op)) + kRecordCalls) << "host call kind " << int(op);
        EXPECT_LE(few.at(int(op)), many.at(int(op)) + kRecordCalls) << "host call kind " << int(op);
    }
    auto stats = [](const std::map<int, uint64_t>& counts) {
        return counts.at(int(HostOp::List)) + counts.at(int(HostOp::Stat));
    };
    auto looks = [&stats](const std::map<int, uint64_t>& counts) {
        return stats(counts) + counts.at(int(HostOp::GetXattr));
    };
    // 232 files more, 58 of them in A\B, whose store side is read entry by entry: a stat each, and
    // a metadata read each where the folder's record does not serve them. A walk that looked at
    // each file would make hundreds more; one that read A\B's local side too, another 58 stats.
    EXPECT_LE(stats(many), stats(few) + 58 + 16 + kRecordCalls);
    EXPECT_LE(looks(many), looks(few) + 2 * 58 + 16);
    EXPECT_LE(looks(few), looks(many) + 16);
}

}  // namespace
