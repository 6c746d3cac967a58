// The copy engine against small trees: what is copied, kept, deleted and skipped, the times and
// attributes copies keep, retries on the virtual clock, links, stubs and the walk's result.
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/tests/common_fixture.h"
#include "Common/AclCollector.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "CopyEngine/CopyEngine.h"
#include "CopyEngine/KavDriverClient.h"
#include "core/faultplan.h"
#include "files/filterhook.h"

namespace {

using kav::testing::Narrow;

constexpr ULONGLONG kOld = 133000000000000001ull;  // odd: a copy must keep the last 100 ns
constexpr ULONGLONG kNew = kOld + 10000000ull;     // one second later
constexpr ULONGLONG kNewer = kOld + 20000000ull;
// The logon's copy into a profile it had: mirrored, exclusions checked, everything logged.
const ProfileCopyOptions kMirroredLogged{
    .bMirror = TRUE, .bMirrorExclusionCheck = TRUE, .bLogErrors = TRUE, .bLogInfo = TRUE};

const CString kProfile = TEXT("C:\\Users\\alice");
const CString kStore = TEXT("C:\\Store\\alice");
const CString kMirror = TEXT("C:\\Store\\alice\\KAV_Profile");

struct FileState {
    std::string text;
    ULONGLONG nWrite;
    DWORD nAttributes;
};
using Tree = std::map<std::u16string, FileState>;  // relative path ("" folders end in "\\") -> state

ULONGLONG Quad(const FILETIME& t) {
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::string ReadText(const CString& sPath) {
    std::vector<BYTE> bytes = ReadWholeFile(sPath);
    return std::string(bytes.begin(), bytes.end());
}

// The tree below sRoot as the enumeration sees it, links listed but never entered.
void Snapshot(const CString& sRoot, const std::u16string& relative, Tree& tree) {
    WIN32_FIND_DATAW data{};
    CString sFolder = relative.empty() ? sRoot : sRoot + TEXT("\\") + CString(relative.c_str());
    HANDLE h = FindFirstFileW(sFolder + TEXT("\\*"), &data);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
        if (name == u"." || name == u"..") continue;
        std::u16string path = relative.empty() ? name : relative + u"\\" + name;
        DWORD a = data.dwFileAttributes & ~FILE_ATTRIBUTE_ARCHIVE;
        if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            tree[path + u"\\"] = {"", 0, a};
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) Snapshot(sRoot, path, tree);
        } else {
            tree[path] = {ReadText(sFolder + TEXT("\\") + data.cFileName), Quad(data.ftLastWriteTime), a};
        }
    } while (FindNextFileW(h, &data));
    FindClose(h);
}

Tree Snapshot(const CString& sRoot) {
    Tree tree;
    Snapshot(sRoot, u"", tree);
    return tree;
}

std::string Describe(const Tree& tree) {
    std::string s;
    for (const auto& [path, state] : tree)
        s += Narrow(path) + " '" + state.text + "' " + std::to_string(state.nWrite) + " " +
             std::to_string(state.nAttributes) + "\n";
    return s;
}

std::u16string Narrow16(int n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// Makes the file a stub as the driver leaves one, a reparse point of a tag no link has, last
// written at nWrite.
void MakeStub(const CString& sPath, ULONGLONG nWrite) {
    constexpr DWORD kStubTag = 0x00004712;
    HANDLE h = CreateFileW(sPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<BYTE> buffer(REPARSE_GUID_DATA_BUFFER_HEADER_SIZE + 4, 0);
    auto* pReparse = reinterpret_cast<REPARSE_GUID_DATA_BUFFER*>(buffer.data());
    pReparse->ReparseTag = kStubTag;
    pReparse->ReparseDataLength = 4;
    DWORD nReturned = 0;
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                nullptr, 0, &nReturned, nullptr));
    const FILETIME write{static_cast<DWORD>(nWrite), static_cast<DWORD>(nWrite >> 32)};
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &write));
    CloseHandle(h);
}

struct FileSpec {
    const char16_t* path;
    const char* text;
    ULONGLONG nWrite;
    DWORD nAttributes = 0;
};

class CopyEngineTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        KavConfig& config = KavConfig::GetInstance();
        config.SetProfilesDirectory(TEXT("C:\\Users"));
        config.SetLoadRetries(3);
        config.SetLoggingEnabled(1);
        config.SetLogLevelFileSystemActions(1);
        for (LPCWSTR p : {TEXT("C:\\Users"), TEXT("C:\\Store"), (LPCWSTR)kProfile, (LPCWSTR)kStore})
            CreateDirectoryW(p, nullptr);
        m_tls.m_sUser = TEXT("alice");
        m_tls.m_sProfilePath = kProfile;
        m_tls.m_sUserStoreDir = kStore;
        g_pTlsUserData = &m_tls;
    }
    void TearDown() override {
        BindKavDriverClient(nullptr);
        CommonTest::TearDown();
    }
    static void Make(const CString& sRoot, const std::vector<FileSpec>& files) {
        for (const FileSpec& f : files) {
            CString sPath = sRoot + TEXT("\\") + CString(f.path);
            if (sPath.Right(1) == TEXT("\\")) {
                ASSERT_EQ(CreateDirectoryTreeWithAttributes(sPath, CString(), TRUE, FALSE, nullptr), 0u);
                if (f.nAttributes) {
                    ASSERT_EQ(SetFileAttributesAPIWrapper(sPath, f.nAttributes, TRUE, FALSE), 0u);
                }
                continue;
            }
            ASSERT_EQ(CreateDirectoryTreeWithAttributes(GetParent(sPath), CString(), TRUE, FALSE, nullptr), 0u);
            WriteTestFile(sPath, f.text);
            ASSERT_EQ(SetFileTimeAPIWrapper(sPath, 0, 0, f.nWrite, TRUE, FALSE), 0u);
            if (f.nAttributes) {
                ASSERT_EQ(SetFileAttributesAPIWrapper(sPath, f.nAttributes, TRUE, FALSE), 0u);
            }
        }
    }
    static CString GetParent(const CString& sPath) { return sPath.Left(sPath.ReverseFind('\\')); }
    static void SetList(CStringArray KavSettings::*member, std::vector<const char16_t*> entries) {
        KavConfig::GetInstance().Update([&](KavSettings& s) {
            (s.*member).RemoveAll();
            for (const char16_t* e : entries) (s.*member).Add(e);
        });
    }
    CTlsUserData m_tls;
};

// ---- Trees ----

enum class Walk {
    ByTime,
    ByTimeMirror,
    ByTimeMirrorExclusions,
    IgnoringTime,
    IgnoringTimeMirror,
    NonExcluded,
    LogonRefresh,  // the logon's copy of the store onto the profile it left: mirrored, exclusions checked
};

struct TreeCase {
    const char* name;
    Walk walk;
    std::vector<FileSpec> source;
    std::vector<FileSpec> destination;  // present before the copy
    std::vector<FileSpec> expected;     // the whole destination afterwards (folders end in "\\")
    LONG nLogonExclusionCheck = 0;
};

class CopyTreeTest : public CopyEngineTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(CopyTreeTest, DestinationEndsAsExpected) {
    const TreeCase& c = GetParam();
    SetList(&KavSettings::m_aSyncExclusionListFilesExpanded, {u"*.tmp"});
    SetList(&KavSettings::m_aSyncExclusionListDirExpanded, {u"Cache"});
    SetList(&KavSettings::m_aSyncFileListExpanded, {u"Cache\\kept.txt"});
    // The non-excluded copy takes a local profile into the store; the others bring the store down.
    const bool bIntoStore = c.walk == Walk::NonExcluded;
    const CString sFrom = bIntoStore ? kProfile : kMirror, sTo = bIntoStore ? kMirror : kProfile;
    Make(sFrom, c.source);
    Make(sTo, c.destination);
    KavConfig::GetInstance().SetLogonExclusionCheck(c.nLogonExclusionCheck);
    DWORD rc = 0;
    switch (c.walk) {
        case Walk::LogonRefresh:
            rc = CopyProfileFolderLeavingHive(kMirror, kProfile, kMirroredLogged, nullptr, nullptr);
            break;
        case Walk::ByTime:
        case Walk::ByTimeMirror:
        case Walk::ByTimeMirrorExclusions:
            rc = CopyDirectory(kMirror + TEXT("\\"), kProfile, c.walk != Walk::ByTime,
                               c.walk == Walk::ByTimeMirrorExclusions, kKeepDesktopIniOwner, CString(),
                               kLogFailure, kLogInfo, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes,
                               nullptr);
            break;
        case Walk::IgnoringTime:
        case Walk::IgnoringTimeMirror:
            rc = CopyDirectory_IgnoringTimestamp(kMirror, kProfile, c.walk == Walk::IgnoringTimeMirror,
                                                 kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                                                 kLogFailure, kLogInfo);
            break;
        case Walk::NonExcluded:
            rc = CopyNonExcludedFiles(sFrom, sTo, TRUE, TRUE, nullptr);
            break;
    }
    EXPECT_CODE(rc, 0);
    Tree expected;
    for (const FileSpec& f : c.expected) {
        expected[f.path] = f.text ? FileState{f.text, f.nWrite, f.nAttributes ? f.nAttributes : FILE_ATTRIBUTE_NORMAL}
                                  : FileState{"", 0, FILE_ATTRIBUTE_DIRECTORY | f.nAttributes};
    }
    EXPECT_EQ(Describe(Snapshot(sTo)), Describe(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Trees, CopyTreeTest,
    ::testing::Values(
        TreeCase{"FreshCopyKeepsTimesAndAttributes",
                 Walk::ByTime,
                 {{u"a.txt", "a", kOld},
                  {u"Docs\\b.txt", "b", kNew, FILE_ATTRIBUTE_READONLY},
                  {u"Docs\\Deep\\c.txt", "c", kOld, FILE_ATTRIBUTE_HIDDEN},
                  {u"Empty\\", nullptr, 0},
                  {u"Docs\\Hidden\\", nullptr, 0, FILE_ATTRIBUTE_HIDDEN}},
                 {},
                 {{u"a.txt", "a", kOld},
                  {u"Docs\\", nullptr, 0},
                  {u"Docs\\b.txt", "b", kNew, FILE_ATTRIBUTE_READONLY},
                  {u"Docs\\Deep\\", nullptr, 0},
                  {u"Docs\\Deep\\c.txt", "c", kOld, FILE_ATTRIBUTE_HIDDEN},
                  {u"Docs\\Hidden\\", nullptr, 0, FILE_ATTRIBUTE_HIDDEN},
                  {u"Empty\\", nullptr, 0}}},
        // Equal times are current, an older destination is replaced, a newer one is kept.
        TreeCase{"OnlyOlderDestinationsAreReplaced",
                 Walk::ByTime,
                 {{u"same.txt", "src", kNew}, {u"older.txt", "src", kNew}, {u"newer.txt", "src", kNew}},
                 {{u"same.txt", "dst", kNew}, {u"older.txt", "dst", kOld}, {u"newer.txt", "dst", kNewer}},
                 {{u"same.txt", "dst", kNew}, {u"older.txt", "src", kNew}, {u"newer.txt", "dst", kNewer}}},
        TreeCase{"IgnoringTimesReplacesNewerDestinations",
                 Walk::IgnoringTime,
                 {{u"newer.txt", "src", kOld}, {u"Sub\\x.txt", "src", kOld}},
                 {{u"newer.txt", "dst", kNewer}, {u"extra.txt", "dst", kOld}},
                 {{u"newer.txt", "src", kOld},
                  {u"extra.txt", "dst", kOld},
                  {u"Sub\\", nullptr, 0},
                  {u"Sub\\x.txt", "src", kOld}}},
        // Names that differ only in case are the same entry: updated, never deleted as extra.
        TreeCase{
            "MirrorDeletesOnlyWhatTheSourceLacks",
            Walk::ByTimeMirror,
            {{u"Keep.TXT", "src", kNew}, {u"Docs\\Note.txt", "src", kOld}, {u"Docs\\Inner\\", nullptr, 0}},
            {{u"keep.txt", "dst", kOld},
             {u"gone.txt", "dst", kOld},
             {u"DOCS\\note.TXT", "dst", kOld},
             {u"DOCS\\stale.txt", "dst", kOld},
             {u"DOCS\\Stale Folder\\x.txt", "dst", kOld},
             {u"Old Folder\\y.txt", "dst", kOld}},
            {{u"keep.txt", "src", kNew},
             {u"DOCS\\", nullptr, 0},
             {u"DOCS\\note.TXT", "dst", kOld},
             {u"DOCS\\Inner\\", nullptr, 0}}},
        TreeCase{"MirrorSparesExcludedEntries",
                 Walk::ByTimeMirrorExclusions,
                 {{u"a.txt", "src", kOld}},
                 {{u"gone.txt", "dst", kOld}, {u"work.tmp", "dst", kOld}, {u"Cache\\c.bin", "dst", kOld}},
                 {{u"a.txt", "src", kOld},
                  {u"work.tmp", "dst", kOld},
                  {u"Cache\\", nullptr, 0},
                  {u"Cache\\c.bin", "dst", kOld}}},
        TreeCase{"IgnoringTimesMirrors",
                 Walk::IgnoringTimeMirror,
                 {{u"a.txt", "src", kOld}},
                 {{u"a.txt", "dst", kNewer}, {u"gone\\g.txt", "dst", kOld}},
                 {{u"a.txt", "src", kOld}}},
        // Excluded files are not copied; below an excluded folder what the inclusions name still is.
        TreeCase{"NonExcludedFilesOnly",
                 Walk::NonExcluded,
                 {{u"a.txt", "a", kOld},
                  {u"work.tmp", "t", kOld},
                  {u"Cache\\kept.txt", "k", kOld},
                  {u"Cache\\skip.tmp", "s", kOld},
                  {u"Docs\\d.txt", "d", kNew}},
                 {},
                 {{u"a.txt", "a", kOld},
                  {u"Cache\\", nullptr, 0},
                  {u"Cache\\kept.txt", "k", kOld},
                  {u"Docs\\", nullptr, 0},
                  {u"Docs\\d.txt", "d", kNew}}},
        // A refresh decides each file from the two folders' listings, at the top and below: only
        // a store file later than the profile's is copied; one as old or older is left, whatever
        // its bytes, and names are matched as the file system compares them.
        TreeCase{"RefreshCopiesOnlyWhatChanged",
                 Walk::LogonRefresh,
                 {{u"changed.txt", "store", kNew},
                  {u"same.txt", "store", kNew},
                  {u"Docs\\Deep\\Changed.TXT", "store", kNewer},
                  {u"Docs\\Deep\\same.txt", "store", kOld},
                  {u"Docs\\Deep\\local-newer.txt", "store", kOld},
                  {u"Docs\\Deep\\new.txt", "store", kOld},
                  {u"Docs\\New Folder\\n.txt", "store", kOld}},
                 {{u"changed.txt", "local", kOld},
                  {u"same.txt", "local", kNew},
                  {u"DOCS\\deep\\changed.txt", "local", kNew},
                  {u"DOCS\\deep\\SAME.txt", "local", kOld},
                  {u"DOCS\\deep\\local-newer.txt", "local", kNew}},
                 {{u"changed.txt", "store", kNew},
                  {u"same.txt", "local", kNew},
                  {u"DOCS\\", nullptr, 0},
                  {u"DOCS\\deep\\", nullptr, 0},
                  {u"DOCS\\deep\\changed.txt", "store", kNewer},
                  {u"DOCS\\deep\\SAME.txt", "local", kOld},
                  {u"DOCS\\deep\\local-newer.txt", "local", kNew},
                  {u"DOCS\\deep\\new.txt", "store", kOld},
                  {u"DOCS\\New Folder\\", nullptr, 0},
                  {u"DOCS\\New Folder\\n.txt", "store", kOld}}},
        // What the store no longer has leaves the profile, at every depth; a profile file where
        // the store has a folder gives way to the folder.
        TreeCase{"RefreshMirrorsDeletions",
                 Walk::LogonRefresh,
                 {{u"kept.txt", "store", kOld},
                  {u"Docs\\Deep\\kept.txt", "store", kOld},
                  {u"Was File\\f.txt", "store", kOld}},
                 {{u"kept.txt", "store", kOld},
                  {u"gone.txt", "local", kNew},
                  {u"Gone Folder\\g.txt", "local", kNew},
                  {u"Docs\\Deep\\kept.txt", "store", kOld},
                  {u"Docs\\Deep\\gone.txt", "local", kNew},
                  {u"Docs\\Deep\\Gone Folder\\", nullptr, 0},
                  {u"was file", "local", kNew}},
                 {{u"kept.txt", "store", kOld},
                  {u"Docs\\", nullptr, 0},
                  {u"Docs\\Deep\\", nullptr, 0},
                  {u"Docs\\Deep\\kept.txt", "store", kOld},
                  {u"Was File\\", nullptr, 0},
                  {u"Was File\\f.txt", "store", kOld}}},
        // What the exclusion lists name is neither brought down (a later store copy included)
        // nor mirrored away, at the top and below.
        TreeCase{"RefreshLeavesExcludedEntriesAlone",
                 Walk::LogonRefresh,
                 {{u"a.txt", "store", kNew},
                  {u"work.tmp", "store", kNewer},
                  {u"Docs\\work.tmp", "store", kNewer},
                  {u"Cache\\c.bin", "store", kNewer}},
                 {{u"a.txt", "local", kOld},
                  {u"work.tmp", "local", kOld},
                  {u"local.tmp", "local", kOld},
                  {u"Docs\\work.tmp", "local", kOld},
                  {u"Docs\\local.tmp", "local", kOld},
                  {u"Cache\\c.bin", "local", kOld},
                  {u"Cache\\only-local.bin", "local", kOld}},
                 {{u"a.txt", "store", kNew},
                  {u"work.tmp", "local", kOld},
                  {u"local.tmp", "local", kOld},
                  {u"Docs\\", nullptr, 0},
                  {u"Docs\\work.tmp", "local", kOld},
                  {u"Docs\\local.tmp", "local", kOld},
                  {u"Cache\\", nullptr, 0},
                  {u"Cache\\c.bin", "local", kOld},
                  {u"Cache\\only-local.bin", "local", kOld}},
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The logon's refresh ----

// A refresh decides from one listing of each folder on either side, however many files a folder
// holds: a look-up of each file on its own lists its folder again. Here 3 folders a side, 40 files
// each, one file changed: the folders' listings, those of the one copy, and at most one more a
// folder whose record of its entries' metadata is written (it keeps only the files listed there).
TEST_F(CopyEngineTest, RefreshListsEachFolderOnce) {
    std::vector<FileSpec> tree;
    std::vector<std::u16string> names;
    for (const char16_t* folder : {u"", u"Docs\\", u"Docs\\Deep\\"})
        for (int i = 0; i < 40; ++i) names.push_back(std::u16string(folder) + u"f" + Narrow16(i) + u".txt");
    for (const auto& name : names) tree.push_back({name.c_str(), "same", kOld});
    Make(kMirror, tree);
    Make(kProfile, tree);
    Make(kMirror, {{u"Docs\\Deep\\f7.txt", "changed", kNew}});
    auto counter = std::make_shared<kav::core::CFaultPlan>();
    Machine().InstallFaults(counter);
    EXPECT_CODE(CopyProfileFolderLeavingHive(kMirror, kProfile, kMirroredLogged, nullptr, nullptr), 0);
    Machine().InstallFaults(nullptr);
    EXPECT_LE(counter->Count(kav::core::HostOp::List), 8u + 6u);
    EXPECT_EQ(ReadText(kProfile + TEXT("\\Docs\\Deep\\f7.txt")), "changed");
    EXPECT_EQ(LogLinesWith(u"CopyFileWithRetries: Copied a file from: <"), 1);
}

// A profile stub whose store file is an ordinary one is replaced where the logon asks for it,
// however old the store file; without the switch the times decide.
TEST_F(CopyEngineTest, RefreshReplacesStubsOfOrdinaryFiles) {
    const CString sStub = kProfile + TEXT("\\Docs\\s.txt");
    for (BOOL bReplace : {TRUE, FALSE}) {
        SCOPED_TRACE(bReplace ? "replacing stubs" : "keeping stubs");
        Make(kMirror, {{u"Docs\\s.txt", "store", kOld}});
        Make(kProfile, {{u"Docs\\s.txt", "", kNew}});
        MakeStub(sStub, kNew);
        ProfileCopyOptions copy = kMirroredLogged;
        copy.bReplaceStubs = bReplace;
        EXPECT_CODE(CopyProfileFolderLeavingHive(kMirror, kProfile, copy, nullptr, nullptr), 0);
        DWORD nAttributes = 0;
        ASSERT_EQ(GetFileAttributesAPIWrapper(sStub, &nAttributes, TRUE), 0u);
        EXPECT_EQ((nAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, !bReplace);
        if (bReplace) {
            EXPECT_EQ(ReadText(sStub), "store");
        }
    }
}

// ---- Links ----

// A local profile holds a junction loop below its local application data, a directory symbolic
// link and a file symbolic link: no walk enters the folders, the file link is copied as a file.
TEST_F(CopyEngineTest, WalksNeverEnterJunctionsOrFolderLinks) {
    Make(kProfile, {{u"AppData\\Local\\data.txt", "d", kOld}, {u"Target\\t.txt", "t", kOld}});
    ASSERT_EQ(
        CreateJunctionPoint(kProfile + TEXT("\\AppData\\Local\\Application Data"),
                            kProfile + TEXT("\\AppData\\Local"), kLogFailure, kQuietSuccess, kCreateFolder),
        0u);
    ASSERT_TRUE(CreateSymbolicLinkW(kProfile + TEXT("\\FolderLink"), kProfile + TEXT("\\Target"),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_TRUE(CreateSymbolicLinkW(kProfile + TEXT("\\file-link.txt"), kProfile + TEXT("\\Target\\t.txt"), 0));
    const CString kCopies[] = {kMirror, TEXT("C:\\Copy2"), TEXT("C:\\Copy3")};
    EXPECT_CODE(CopyDirectory(kProfile, kCopies[0], kMakeMirror, kNoMirrorExclusionCheck,
                              kKeepDesktopIniOwner, CString(), kLogFailure, kLogInfo, nullptr, kKeepStubs,
                              kCopyFiles, kKeepFileTimes, nullptr),
                0);
    EXPECT_CODE(CopyDirectory_IgnoringTimestamp(kProfile, kCopies[1], kNoMirror, kNoMirrorExclusionCheck,
                                                kKeepDesktopIniOwner, CString(), kLogFailure, kLogInfo),
                0);
    EXPECT_CODE(CopyNonExcludedFiles(kProfile, kCopies[2], TRUE, TRUE, nullptr), 0);
    for (const CString& sCopy : kCopies) {
        Tree tree = Snapshot(sCopy);
        EXPECT_EQ(tree.count(u"AppData\\Local\\data.txt"), 1u) << Describe(tree);
        EXPECT_EQ(tree.count(u"AppData\\Local\\Application Data\\"), 0u) << Describe(tree);
        EXPECT_EQ(tree.count(u"FolderLink\\"), 0u) << Describe(tree);
        EXPECT_EQ(tree[u"file-link.txt"].text, "t") << Describe(tree);
    }
    EXPECT_EQ(LogLinesWith(u"CopyDirectory: Source file <C:\\Users\\alice\\AppData\\Local\\Application Data> is "
                           u"a mount point. Ignoring..."),
              1);
    EXPECT_EQ(LogLinesWith(u"CopyDirectory: Source file <C:\\Users\\alice\\FolderLink> is a symbolic link. "
                           u"Ignoring..."),
              1);
    EXPECT_EQ(LogLinesWith(u"CopyDirectory_IgnoringTimestamp: Source file <"), 2);
}

// A junction planted in the destination (the store is the user's to write) is never copied
// into: nothing lands where it points, the call fails, and the rest of the tree is copied.
TEST_F(CopyEngineTest, JunctionsInTheDestinationAreNotCopiedInto) {
    Make(kProfile, {{u"Documents\\a.txt", "a", kOld}, {u"Music\\m.txt", "m", kOld}});
    Make(TEXT("C:\\Outside"), {{u"keep.txt", "k", kOld}});
    const CString kCopies[] = {kMirror, TEXT("C:\\Copy2"), TEXT("C:\\Copy3")};
    for (const CString& sCopy : kCopies) {
        Make(sCopy, {{u"Music\\", "", kOld}});
        ASSERT_EQ(CreateJunctionPoint(sCopy + TEXT("\\Documents"), TEXT("C:\\Outside"), kLogFailure,
                                      kQuietSuccess, kCreateFolder),
                  0u);
    }
    EXPECT_CODE(CopyDirectory(kProfile, kCopies[0], kMakeMirror, kNoMirrorExclusionCheck,
                              kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo, nullptr, kKeepStubs,
                              kCopyFiles, kKeepFileTimes, nullptr),
                ERROR_CANT_ACCESS_FILE);
    EXPECT_CODE(CopyDirectory_IgnoringTimestamp(kProfile, kCopies[1], kMakeMirror, kNoMirrorExclusionCheck,
                                                kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo),
                ERROR_CANT_ACCESS_FILE);
    EXPECT_CODE(CopyNonExcludedFiles(kProfile, kCopies[2], TRUE, FALSE, nullptr), ERROR_CANT_ACCESS_FILE);
    Tree outside = Snapshot(TEXT("C:\\Outside"));
    EXPECT_EQ(outside.size(), 1u) << Describe(outside);
    EXPECT_EQ(outside[u"keep.txt"].text, "k");
    for (const CString& sCopy : kCopies) {
        Tree tree = Snapshot(sCopy);
        EXPECT_EQ(tree[u"Music\\m.txt"].text, "m") << Describe(tree);
    }
}

// A junction planted between the walk's look at a destination folder and its create of it (the
// look found nothing) is never copied into: a folder made in place finds the name taken and gets
// the checks of a folder found there; a folder built under its sibling name cannot take the
// name, and the build goes. Nothing lands where the junction points, nothing there is mirrored
// away, and the rest of the tree arrives.
TEST_F(CopyEngineTest, JunctionPlantedBetweenTheLookAndTheCreateIsNotCopiedInto) {
    struct Case {
        const char* name;
        bool bInPlace;  // the destination lies in a profile being made: its folders are made in place
        LPCWSTR pszCreated;  // the create during which the junction is planted
        DWORD rc;
    };
    const Case cases[] = {
        {"made in place", true, TEXT("\\Documents"), ERROR_CANT_ACCESS_FILE},
        {"built", false, TEXT("\\Documents.kav.new"), ERROR_ALREADY_EXISTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(DeleteDirectory(kMirror, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                                  kLiveHiveToo),
                  0u);
        Make(kProfile, {{u"Documents\\a.txt", "a", kOld}, {u"Music\\m.txt", "m", kOld}});
        Make(TEXT("C:\\Outside"), {{u"keep.txt", "k", kOld}});
        Make(kMirror, {{u"Music\\", "", kOld}});
        // Plants the junction under the final name as the walk's create begins.
        struct Planter : kav::files::IFileOperationHook {
            std::u16string created, junction;
            bool planted = false;
            DWORD PreOperation(kav::files::FileOperationRequest& request, void**) override {
                if (planted || request.operation != kav::files::FileOperation::CreateFolder ||
                    CompareStringOrdinal(request.path.c_str(), -1, created.c_str(), -1, TRUE) != CSTR_EQUAL)
                    return ERROR_SUCCESS;
                planted = true;
                return CreateJunctionPoint(CString(junction.c_str()), TEXT("C:\\Outside"), kLogFailure,
                                           kQuietSuccess, kCreateFolder);
            }
            void PostOperation(kav::files::FileOperationRequest&, DWORD, void*) override {}
        } planter;
        planter.created = std::u16string(kMirror) + c.pszCreated;
        planter.junction = std::u16string(kMirror) + u"\\Documents";
        m_tls.m_sProfilePath = kMirror;
        m_tls.m_bProfileBeingMade = c.bInPlace ? 1 : 0;
        kav::files::SetFileOperationHook(*m_machine, &planter);
        const DWORD rc = CopyDirectory(kProfile, kMirror, kMakeMirror, kNoMirrorExclusionCheck,
                                       kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo, nullptr,
                                       kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr);
        kav::files::SetFileOperationHook(*m_machine, nullptr);
        m_tls.m_bProfileBeingMade = 0;
        ASSERT_TRUE(planter.planted);
        EXPECT_CODE(rc, c.rc);
        Tree outside = Snapshot(TEXT("C:\\Outside"));
        EXPECT_EQ(outside.size(), 1u) << Describe(outside);
        EXPECT_EQ(outside[u"keep.txt"].text, "k") << Describe(outside);  // a mirror would have removed it
        Tree tree = Snapshot(kMirror);
        EXPECT_EQ(tree[u"Music\\m.txt"].text, "m") << Describe(tree);
        EXPECT_EQ(tree.count(u"Documents.kav.new\\"), 0u) << Describe(tree);
        ASSERT_TRUE(RemoveDirectoryW(kMirror + TEXT("\\Documents")));
    }
}

// A folder the walk makes inside one it has just made is made without a look first. A create
// that finds the name taken (made meanwhile) gets the checks of a folder found there; the tree
// still arrives whole, attributes included. So in place (a profile being made) and inside a
// folder built under its sibling name.
TEST_F(CopyEngineTest, NameTakenInAFreshFolderIsCheckedAsFound) {
    Make(kMirror,
         {{u"Docs\\Inner\\a.txt", "a", kOld}, {u"Docs\\Inner\\", nullptr, 0, FILE_ATTRIBUTE_HIDDEN}});
    struct Case {
        const char* name;
        bool bInPlace;
        LPCWSTR pszFresh;
        const char16_t* pszRefused;
    };
    const Case cases[] = {
        {"made in place", true, TEXT("C:\\Fresh"), u"C:\\Fresh\\Docs\\Inner"},
        {"built", false, TEXT("C:\\Built"), u"C:\\Built.kav.new\\Docs\\Inner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_tls.m_sProfilePath = c.pszFresh;
        m_tls.m_bProfileBeingMade = c.bInPlace ? 1 : 0;
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        plan->FailAt(kav::core::HostOp::MakeDir, c.pszRefused, EEXIST, false, 1);
        m_machine->InstallFaults(plan);
        const DWORD rc = CopyDirectory(kMirror, c.pszFresh, kNoMirror, kNoMirrorExclusionCheck,
                                       kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo, nullptr,
                                       kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr);
        m_machine->InstallFaults(nullptr);
        m_tls.m_bProfileBeingMade = 0;
        EXPECT_CODE(rc, 0);
        EXPECT_EQ(plan->Count(kav::core::HostOp::MakeDir), 4u);  // top, Docs, Inner refused, Inner
        Tree tree = Snapshot(c.pszFresh);
        EXPECT_EQ(tree[u"Docs\\Inner\\a.txt"].text, "a") << Describe(tree);
        EXPECT_EQ(tree[u"Docs\\Inner\\"].nAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN)
            << Describe(tree);
    }
}

// ---- The walk's result ----

// A failing folder in the middle of the walk fails the whole call even though later folders
// copy fine, and those later folders are still copied.
TEST_F(CopyEngineTest, FirstFailureOfTheWalkIsTheResult) {
    Make(kProfile, {{u"A\\a.txt", "a", kOld}, {u"M\\Inner\\m.txt", "m", kOld}, {u"Z\\z.txt", "z", kOld}});
    // A file where the copy needs the folder M\Inner: that level cannot be entered.
    Make(kMirror, {{u"M\\Inner", "blocker", kOld}});
    EXPECT_NE(
        CopyDirectory(kProfile, kMirror, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                      kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr),
        0u);
    EXPECT_NE(CopyDirectory_IgnoringTimestamp(kProfile, kMirror, kNoMirror, kNoMirrorExclusionCheck,
                                              kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo),
              0u);
    EXPECT_NE(CopyNonExcludedFiles(kProfile, kMirror, TRUE, FALSE, nullptr), 0u);
    Tree tree = Snapshot(kMirror);
    EXPECT_EQ(tree.count(u"A\\a.txt"), 1u) << Describe(tree);
    EXPECT_EQ(tree.count(u"Z\\z.txt"), 1u) << Describe(tree);
    EXPECT_EQ(tree[u"M\\Inner"].text, "blocker");
}

TEST_F(CopyEngineTest, MissingSourceFailsAndEmptyPathsAreRefused) {
    EXPECT_CODE(CopyDirectory(TEXT("C:\\Nothing"), kProfile, kNoMirror, kNoMirrorExclusionCheck,
                              kKeepDesktopIniOwner, CString(), kQuietFailure, kQuietInfo, nullptr, kKeepStubs,
                              kCopyFiles, kKeepFileTimes, nullptr),
                ERROR_PATH_NOT_FOUND);
    EXPECT_CODE(CopyDirectory(CString(), kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                              CString(), kQuietFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles,
                              kKeepFileTimes, nullptr),
                ERROR_INVALID_PARAMETER);
    EXPECT_CODE(CopyNonExcludedFiles(TEXT("C:\\Nothing"), kProfile, FALSE, FALSE, nullptr), ERROR_FILE_NOT_FOUND);
}

// ---- One file ----

// A source held open without sharing: every try meets a sharing violation and is followed by a
// one-second pause on the virtual clock; released during a pause, the next try copies. (Copies
// of browser index files log each retry.)
TEST_F(CopyEngineTest, SharingViolationsAreRetriedOnceASecond) {
    Make(kMirror, {{u"index.dat", "busy", kOld}});
    const CString sFrom = kMirror + TEXT("\\index.dat"), sTo = kProfile + TEXT("\\index.dat");
    for (bool bRelease : {false, true}) {
        HANDLE h = CreateFileW(sFrom, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const int nRetriesBefore = LogLinesWith(u"and sleeping for 1 second");
        const LONGLONG nStart = Clock().Now();
        std::atomic<bool> done{false};
        DWORD rc = 0;
        auto thread = kav::core::StartSystemThread(m_process, [&] {
            g_pTlsUserData = &m_tls;
            rc = CopyFileWithRetries(sFrom, sTo, kLogFailure, kLogInfo, kForceCopy, kCopyFiles, nullptr,
                                     nullptr);
            done = true;
            return DWORD{0};
        });
        while (!done) {
            // The handle goes once the copy has announced its first pause.
            if (bRelease && h != INVALID_HANDLE_VALUE && LogLinesWith(u"and sleeping for 1 second") > nRetriesBefore) {
                CloseHandle(h);
                h = INVALID_HANDLE_VALUE;
            }
            if (Clock().WaitForTimedWaiters(1, 10)) Clock().AdvanceMs(100);
        }
        kav::core::WaitObjects({thread}, false, INFINITE);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        const int nRetries = LogLinesWith(u"and sleeping for 1 second") - nRetriesBefore;
        EXPECT_GE(Clock().Now() - nStart, LONGLONG{nRetries} * 10000000);
        if (bRelease) {
            EXPECT_CODE(rc, 0);
            EXPECT_EQ(nRetries, 1);
            EXPECT_EQ(ReadText(sTo), "busy");
        } else {
            EXPECT_CODE(rc, ERROR_SHARING_VIOLATION);
            EXPECT_EQ(LogLinesWith(u"Retry No:2  and sleeping for 1 second"), 1);
            EXPECT_EQ(LogLinesWith(u"Retry No:1  and sleeping for 1 second"), 1);
            EXPECT_EQ(nRetries, 2);  // three tries, two pauses
            EXPECT_EQ(LogLinesWith(u"All retries consumed."), 1);
            EXPECT_FALSE(IsFileExistent(sTo, nullptr));
        }
    }
}

// A walk's progress line per copied file follows the file-actions log switch: written with the
// class on, never with it off, and the copy is made either way.
TEST_F(CopyEngineTest, CopiedFileLinesFollowTheLogSwitch) {
    Make(kMirror, {{u"a.txt", "a", kOld}, {u"Sub\\b.txt", "b", kOld}});
    for (int nSwitch : {1, 0}) {
        KavConfig::GetInstance().SetLogLevelFileSystemActions(nSwitch);
        const int nBefore = LogLinesWith(u"CopyFileWithRetries: Copied a file from: <");
        ASSERT_EQ(DeleteDirectory(kProfile, kMissingIsSuccess, kContentsOnly, kLogFailure, kQuietSuccess,
                                  kLiveHiveToo),
                  0u);
        EXPECT_CODE(CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                                  CString(), kLogFailure, kLogInfo, nullptr, kKeepStubs, kCopyFiles,
                                  kKeepFileTimes, nullptr),
                    0);
        EXPECT_EQ(ReadText(kProfile + TEXT("\\Sub\\b.txt")), "b") << nSwitch;
        EXPECT_EQ(LogLinesWith(u"CopyFileWithRetries: Copied a file from: <") - nBefore, nSwitch ? 2 : 0);
    }
}

// A read-only or hidden destination is overwritten once those attributes are cleared; one that
// denies access for another reason (here a folder of that name) fails with 5 at once.
TEST_F(CopyEngineTest, ReadOnlyAndHiddenDestinationsAreOverwritten) {
    const struct {
        DWORD nAttributes;
        bool bFolder;
        DWORD rc;
    } cases[] = {
        {FILE_ATTRIBUTE_READONLY, false, 0},
        {FILE_ATTRIBUTE_HIDDEN, false, 0},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, false, 0},
        {0, true, ERROR_ACCESS_DENIED},
    };
    Make(kMirror, {{u"new.txt", "new", kNew}});
    int n = 0;
    for (const auto& c : cases) {
        CString sTo;
        sTo.Format(TEXT("%s\\dest%d.txt"), (LPCWSTR)kProfile, ++n);
        if (c.bFolder) {
            ASSERT_TRUE(CreateDirectoryW(sTo, nullptr));
        } else {
            WriteTestFile(sTo, "old");
            ASSERT_EQ(SetFileAttributesAPIWrapper(sTo, c.nAttributes, TRUE, FALSE), 0u);
        }
        EXPECT_CODE(CopyFileWithRetries(kMirror + TEXT("\\new.txt"), sTo, kLogFailure, kQuietInfo, kForceCopy,
                                        kCopyFiles, nullptr, nullptr),
                    c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ReadText(sTo), "new") << n;
            EXPECT_EQ(GetFileAttributesW(sTo) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u) << n;
        }
    }
}

TEST_F(CopyEngineTest, CopyOrMoveOneFile) {
    Make(kMirror, {{u"a.txt", "a", kNew}, {u"m.txt", "m", kNew}});
    const CString sTo = TEXT("C:\\Deep\\New\\Folder\\a.txt");
    // Not forced: a current destination is left alone; the missing folders are created.
    EXPECT_CODE(CopyFileWithRetries(kMirror + TEXT("\\a.txt"), sTo, kLogFailure, kQuietInfo, kCopyIfOutOfSync,
                                    kCopyFiles, nullptr, nullptr),
                0);
    EXPECT_EQ(ReadText(sTo), "a");
    WriteTestFile(sTo, "local");
    ASSERT_EQ(SetFileTimeAPIWrapper(sTo, 0, 0, kNewer, TRUE, FALSE), 0u);
    EXPECT_CODE(CopyFileWithRetries(kMirror + TEXT("\\a.txt"), sTo, kLogFailure, kQuietInfo, kCopyIfOutOfSync,
                                    kCopyFiles, nullptr, nullptr),
                0);
    EXPECT_EQ(ReadText(sTo), "local");
    EXPECT_CODE(CopyFileWithRetries(kMirror + TEXT("\\a.txt"), sTo, kLogFailure, kQuietInfo, kForceCopy,
                                    kCopyFiles, nullptr, nullptr),
                0);
    EXPECT_EQ(ReadText(sTo), "a");
    // A move replaces the destination and leaves no source.
    EXPECT_CODE(CopyFileWithRetries(kMirror + TEXT("\\m.txt"), sTo, kLogFailure, kQuietInfo, kForceCopy,
                                    kMoveFiles, nullptr, nullptr),
                0);
    EXPECT_EQ(ReadText(sTo), "m");
    EXPECT_FALSE(IsFileExistent(kMirror + TEXT("\\m.txt"), nullptr));
    EXPECT_CODE(CopyFileWithRetries(kMirror + TEXT("\\none.txt"), sTo, kLogFailure, kQuietInfo, kForceCopy,
                                    kCopyFiles, nullptr, nullptr),
                ERROR_FILE_NOT_FOUND);
    EXPECT_CODE(CopyFileWithRetries(CString(), sTo, kLogFailure, kQuietInfo, kForceCopy, kCopyFiles, nullptr,
                                    nullptr),
                ERROR_INVALID_PARAMETER);
}

// A single copy over a file looks at the destination once: the comparison's look shows the
// file, so its folder is there; nothing lists the destination's folder. Queries counted as the
// file system's filters see them, by the folder or file they name.
TEST_F(CopyEngineTest, SingleCopyLooksAtTheDestinationOnce) {
    struct Queries : kav::files::IFileOperationHook {
        std::u16string folder;
        int nDestination = 0;
        DWORD PreOperation(kav::files::FileOperationRequest& request, void**) override {
            const bool bQuery = request.operation == kav::files::FileOperation::QueryAttributes ||
                                request.operation == kav::files::FileOperation::QueryDirectory;
            if (bQuery && CompareStringOrdinal(request.path.c_str(), static_cast<int>(folder.size()),
                                               folder.c_str(), -1, TRUE) == CSTR_EQUAL)
                ++nDestination;
            return ERROR_SUCCESS;
        }
        void PostOperation(kav::files::FileOperationRequest&, DWORD, void*) override {}
    } queries;
    queries.folder = std::u16string(kProfile) + u"\\Docs";
    Make(kMirror, {{u"a.txt", "new", kNew}});
    Make(kProfile, {{u"Docs\\a.txt", "old", kOld}});
    kav::files::SetFileOperationHook(*m_machine, &queries);
    const DWORD rc =
        CopyFileWithRetries(kMirror + TEXT("\\a.txt"), kProfile + TEXT("\\Docs\\a.txt"), kLogFailure,
                            kQuietInfo, kCopyIfOutOfSync, kCopyFiles, nullptr, nullptr);
    kav::files::SetFileOperationHook(*m_machine, nullptr);
    EXPECT_CODE(rc, 0);
    EXPECT_EQ(queries.nDestination, 1);
    EXPECT_EQ(ReadText(kProfile + TEXT("\\Docs\\a.txt")), "new");
}

TEST_F(CopyEngineTest, ProceedingIgnoresTimes) {
    Make(kMirror, {{u"a.txt", "a", kOld}});
    Make(kProfile, {{u"newer.txt", "n", kNewer}});
    const CString sSource = kMirror + TEXT("\\a.txt");
    const struct {
        CString sSource, sDestination;
        DWORD rc;
        BOOL bProceed;
    } cases[] = {
        {sSource, kProfile + TEXT("\\missing.txt"), 0, TRUE},
        {sSource, kProfile + TEXT("\\newer.txt"), 0, TRUE},
        {kMirror + TEXT("\\none.txt"), kProfile + TEXT("\\newer.txt"), ERROR_FILE_NOT_FOUND, FALSE},
        {CString(), kProfile + TEXT("\\newer.txt"), ERROR_INVALID_PARAMETER, FALSE},
    };
    for (const auto& c : cases) {
        BOOL bProceed = -1;
        EXPECT_CODE(ShouldWeProceedWithCopying(c.sSource, c.sDestination, &bProceed, TRUE, TRUE), c.rc);
        if (c.rc != ERROR_INVALID_PARAMETER) {
            EXPECT_EQ(bProceed, c.bProceed);
        }
    }
    EXPECT_CODE(ShouldWeProceedWithCopying(sSource, kProfile, nullptr, TRUE, TRUE), ERROR_INVALID_PARAMETER);
}

// Where security is asked for, the collector is handed every source the copy takes: the files
// copied and the folders created (the store folder too, made from the profile), nothing left out.
TEST_F(CopyEngineTest, CollectorSeesWhatIsCopied) {
    struct : IAclCollector {
        std::vector<std::u16string> paths;
        DWORD CollectExplicitACEs(const CString& sPath) override {
            std::u16string p(sPath.GetString());
            if (p.rfind(u"\\\\?\\", 0) == 0) p = p.substr(4);
            paths.push_back(p);
            return ERROR_SUCCESS;
        }
    } collector;
    SetList(&KavSettings::m_aSyncExclusionListFilesExpanded, {u"*.tmp"});
    Make(kProfile, {{u"Docs\\a.txt", "a", kOld}, {u"Docs\\skip.tmp", "t", kOld}});
    EXPECT_CODE(CopyNonExcludedFiles(kProfile, kMirror, TRUE, FALSE, &collector), 0);
    std::sort(collector.paths.begin(), collector.paths.end());
    EXPECT_EQ(collector.paths,
              (std::vector<std::u16string>{u"C:\\Users\\alice", u"C:\\Users\\alice\\Docs",
                                           u"C:\\Users\\alice\\Docs\\a.txt"}));
    EXPECT_FALSE(IsFileExistent(kMirror + TEXT("\\Docs\\skip.tmp"), nullptr));
}

// ---- Options of the time-stamp walk ----

TEST_F(CopyEngineTest, CountersAndTopLevelTimes) {
    Make(kMirror, {{u"a.txt", "12345", kOld}, {u"Sub\\b.txt", "123", kOld}, {u"Sub\\Deeper\\", nullptr, 0}});
    const ULONGLONG nCreated = kOld - 50000000ull;
    ASSERT_EQ(SetFileTimeAPIWrapper(kMirror + TEXT("\\a.txt"), nCreated, 0, 0, TRUE, FALSE), 0u);
    ASSERT_EQ(SetFileTimeAPIWrapper(kMirror + TEXT("\\Sub\\b.txt"), nCreated, 0, 0, TRUE, FALSE), 0u);
    m_tls.m_nFlags |= TLS_FLAG_COUNT_COPIES;
    EXPECT_CODE(
        CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                      kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles, kSetFileTimes, nullptr),
        0);
    EXPECT_EQ(m_tls.m_nFoldersCopied, 2u);
    EXPECT_EQ(m_tls.m_nFilesCopied, 2u);
    EXPECT_EQ(m_tls.m_nBytesCopied, 8u);
    WIN32_FILE_ATTRIBUTE_DATA top{}, below{};
    ASSERT_TRUE(GetFileAttributesExW(kProfile + TEXT("\\a.txt"), GetFileExInfoStandard, &top));
    ASSERT_TRUE(GetFileAttributesExW(kProfile + TEXT("\\Sub\\b.txt"), GetFileExInfoStandard, &below));
    EXPECT_EQ(Quad(top.ftCreationTime), nCreated);
    EXPECT_NE(Quad(below.ftCreationTime), nCreated);
    EXPECT_EQ(Quad(below.ftLastWriteTime), kOld);
}

// LogonExclusionCheck 1 skips an excluded item, 2 also deletes its store copy; 0 copies it.
TEST_F(CopyEngineTest, LogonExclusionCheckSkipsOrDeletesTheStoreCopy) {
    KavConfig& config = KavConfig::GetInstance();
    SetList(&KavSettings::m_aSyncExclusionListDirExpanded, {u"Cache"});
    SetList(&KavSettings::m_aSyncExclusionListFilesExpanded, {u"*.tmp"});
    for (LONG nCheck : {0, 1, 2}) {
        Make(kMirror, {{u"a.txt", "a", kOld}, {u"w.tmp", "w", kOld}, {u"Cache\\c.bin", "c", kOld}});
        ASSERT_EQ(DeleteDirectory(kProfile, kMissingIsSuccess, kContentsOnly, kLogFailure, kQuietSuccess,
                                  kLiveHiveToo),
                  0u);
        config.SetLogonExclusionCheck(nCheck);
        EXPECT_CODE(CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                                  CString(), kLogFailure, kLogInfo, nullptr, kKeepStubs, kCopyFiles,
                                  kKeepFileTimes, nullptr),
                    0);
        Tree local = Snapshot(kProfile), store = Snapshot(kMirror);
        EXPECT_EQ(local.count(u"a.txt"), 1u) << nCheck;
        EXPECT_EQ(local.count(u"w.tmp"), nCheck == 0 ? 1u : 0u) << nCheck;
        EXPECT_EQ(local.count(u"Cache\\c.bin"), nCheck == 0 ? 1u : 0u) << nCheck;
        EXPECT_EQ(store.count(u"w.tmp"), nCheck == 2 ? 0u : 1u) << nCheck;
        EXPECT_EQ(store.count(u"Cache\\"), nCheck == 2 ? 0u : 1u) << nCheck;
    }
}

TEST_F(CopyEngineTest, DesktopIniOwnerIsRewrittenOnlyWhereSet) {
    const char* kWithOwner = "[DeleteOnCopy]\r\nOwner=bob\r\n";
    const char* kWithout = "[.ShellClassInfo]\r\nIconIndex=3\r\n";
    Make(kMirror, {{u"desktop.ini", kWithOwner, kOld}, {u"Docs\\Desktop.INI", kWithout, kOld}});
    EXPECT_CODE(CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kRewriteDesktopIniOwner,
                              TEXT("alice"), kLogFailure, kLogInfo, nullptr, kKeepStubs, kCopyFiles,
                              kKeepFileTimes, nullptr),
                0);
    WCHAR owner[32] = {};
    GetPrivateProfileStringW(TEXT("DeleteOnCopy"), TEXT("Owner"), TEXT(""), owner, 32,
                             kProfile + TEXT("\\desktop.ini"));
    EXPECT_EQ(CString(owner), TEXT("alice"));
    EXPECT_EQ(ReadText(kProfile + TEXT("\\Docs\\Desktop.INI")), kWithout);
}

// Files named by LargeFileHandlingList become links to the store copy (only with the caller's
// impersonation given); the logoff removes the links and nothing else.
TEST_F(CopyEngineTest, LargeFilesAreLinkedToTheStoreAndUnlinkedAtLogoff) {
    SetList(&KavSettings::m_aLargeFileHandlingListExpanded, {u"Disks\\*.vhd"});
    Make(kMirror, {{u"Disks\\big.vhd", "big", kOld}, {u"Disks\\small.txt", "s", kOld}});
    Make(kProfile, {{u"Disks\\copied.vhd", "full copy", kOld}});
    HANDLE hProcessToken = nullptr, hToken = nullptr;
    ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hProcessToken));
    ASSERT_WIN32_OK(DuplicateTokenEx(hProcessToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                     TokenImpersonation, &hToken));
    CloseHandle(hProcessToken);
    {
        CImpersonator impersonator(hToken, TRUE, FALSE);
        ASSERT_EQ(impersonator.ImpersonateClientStart(), 0u);
        EXPECT_CODE(CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                                  CString(), kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles,
                                  kKeepFileTimes, &impersonator),
                    0);
        EXPECT_EQ(impersonator.ImpersonateClientStop(), 0u);
    }
    CloseHandle(hToken);
    const CString sLink = kProfile + TEXT("\\Disks\\big.vhd");
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(sLink, &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(data.dwReserved0, static_cast<DWORD>(IO_REPARSE_TAG_SYMLINK));
    EXPECT_EQ(ReadText(sLink), "big");
    EXPECT_EQ(ReadText(kProfile + TEXT("\\Disks\\small.txt")), "s");
    EXPECT_CODE(DeleteSymbolLinkForLargeFile(&m_tls), 0);
    EXPECT_FALSE(IsFileExistent(sLink, nullptr));
    EXPECT_EQ(ReadText(kProfile + TEXT("\\Disks\\copied.vhd")), "full copy");
    EXPECT_EQ(ReadText(kMirror + TEXT("\\Disks\\big.vhd")), "big");
    // Without the impersonation the file is copied in full.
    EXPECT_CODE(
        CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                      kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr),
        0);
    h = FindFirstFileW(sLink, &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The link is made with the service's own rights, so a folder on its way that the user turns
// into a junction once the walk has looked at it (from another session) must not lead it out
// of the profile: nothing there is deleted or linked, the file is not brought, the walk says so.
TEST_F(CopyEngineTest, LargeFileLinkIsNotMadeThroughAJunctionPlantedDuringTheWalk) {
    SetList(&KavSettings::m_aLargeFileHandlingListExpanded, {u"Disks\\*.vhd"});
    Make(kMirror, {{u"Disks\\big.vhd", "big", kNew}});
    Make(kProfile, {{u"Disks\\", "", kOld}});
    Make(TEXT("C:\\Outside"), {{u"big.vhd", "not the user's", kOld}});
    // Swaps the profile's Disks for a junction to C:\Outside once the walk has listed it.
    struct Planter : kav::files::IFileOperationHook {
        bool planted = false;
        DWORD PreOperation(kav::files::FileOperationRequest&, void**) override { return ERROR_SUCCESS; }
        void PostOperation(kav::files::FileOperationRequest& request, DWORD, void*) override {
            const std::u16string disks = std::u16string(kProfile) + u"\\Disks";
            if (planted || request.operation != kav::files::FileOperation::QueryDirectory ||
                CompareStringOrdinal(request.path.c_str(), -1, disks.c_str(), -1, TRUE) != CSTR_EQUAL)
                return;
            planted = true;
            MoveFileW(kProfile + TEXT("\\Disks"), kProfile + TEXT("\\Disks.old"));
            CreateJunctionPoint(kProfile + TEXT("\\Disks"), TEXT("C:\\Outside"), kLogFailure, kQuietSuccess,
                                kCreateFolder);
        }
    } planter;
    HANDLE hProcessToken = nullptr, hToken = nullptr;
    ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hProcessToken));
    ASSERT_WIN32_OK(DuplicateTokenEx(hProcessToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                     TokenImpersonation, &hToken));
    CloseHandle(hProcessToken);
    DWORD rc = ERROR_SUCCESS;
    {
        CImpersonator impersonator(hToken, TRUE, FALSE);
        ASSERT_EQ(impersonator.ImpersonateClientStart(), 0u);
        kav::files::SetFileOperationHook(*m_machine, &planter);
        rc = CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner,
                           CString(), kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles,
                           kKeepFileTimes, &impersonator);
        kav::files::SetFileOperationHook(*m_machine, nullptr);
        EXPECT_EQ(impersonator.ImpersonateClientStop(), 0u);
    }
    CloseHandle(hToken);
    ASSERT_TRUE(planter.planted);
    EXPECT_CODE(rc, ERROR_CANT_ACCESS_FILE);
    Tree outside = Snapshot(TEXT("C:\\Outside"));
    EXPECT_EQ(outside.size(), 1u) << Describe(outside);
    EXPECT_EQ(outside[u"big.vhd"].text, "not the user's") << Describe(outside);
    EXPECT_FALSE(outside[u"big.vhd"].nAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(LogLinesWith(u"CreateSymbolicLinkForLargeFile: <C:\\Users\\alice\\Disks\\big.vhd> lies past a "
                           u"junction or link below the profile; no link is made."),
              1);
}

// The logoff removes the links with the service's own rights too: a folder of the profile made
// a junction leads it to no link outside the profile.
TEST_F(CopyEngineTest, LargeFileLinksAreNotRemovedThroughAJunction) {
    SetList(&KavSettings::m_aLargeFileHandlingListExpanded, {u"Disks\\*.vhd"});
    Make(TEXT("C:\\Outside"), {{u"real.vhd", "r", kOld}});
    ASSERT_TRUE(CreateSymbolicLinkW(TEXT("C:\\Outside\\other.vhd"), TEXT("C:\\Outside\\real.vhd"), 0));
    ASSERT_EQ(CreateJunctionPoint(kProfile + TEXT("\\Disks"), TEXT("C:\\Outside"), kLogFailure, kQuietSuccess,
                                  kCreateFolder),
              0u);
    EXPECT_CODE(DeleteSymbolLinkForLargeFile(&m_tls), ERROR_CANT_ACCESS_FILE);
    const DWORD nAttributes = GetFileAttributesW(TEXT("C:\\Outside\\other.vhd"));
    EXPECT_NE(nAttributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(nAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// ---- Streamed users ----

struct FakeDriverClient {
    static inline std::vector<std::u16string> stubs;
    static inline DWORD nResult = 0;
    static DWORD CreateStub(LPCWSTR pszPath, const WIN32_FIND_DATAW* pData, KavJitContext*) {
        stubs.emplace_back(reinterpret_cast<const char16_t*>(pszPath));
        if (nResult) return nResult;
        HANDLE h = CreateFileW(pszPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, pData->dwFileAttributes, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        SetFileTime(h, &pData->ftCreationTime, &pData->ftLastAccessTime, &pData->ftLastWriteTime);
        CloseHandle(h);
        return 0;
    }
};

// Files of the store's profile mirror become stubs, except below a StreamingExclusionList prefix
// (also a longer folder name sharing it), which are copied in full. Unbound, the library is
// reported missing: no stub, and the walk's result says so.
TEST_F(CopyEngineTest, StreamedUserGetsStubsThroughTheDriverClient) {
    SetList(&KavSettings::m_aStreamingExclusionListExpanded, {u"AppData\\Local"});
    Make(kMirror, {{u"Docs\\a.txt", "a", kOld},
                   {u"AppData\\Local\\l.txt", "l", kOld},
                   {u"AppData\\LocalLow\\ll.txt", "ll", kOld}});
    auto* pContext = reinterpret_cast<KavJitContext*>(&m_tls);  // opaque to the service
    EXPECT_CODE(
        CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                      kLogFailure, kLogInfo, pContext, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr),
        ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(IsFileExistent(kProfile + TEXT("\\Docs\\a.txt"), nullptr));

    KavDriverClientCalls calls;
    calls.pCreateReparseTaggedFile = &FakeDriverClient::CreateStub;
    BindKavDriverClient(&calls);
    FakeDriverClient::stubs.clear();
    EXPECT_CODE(
        CopyDirectory(kMirror, kProfile, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                      kLogFailure, kLogInfo, pContext, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr),
        0);
    EXPECT_EQ(FakeDriverClient::stubs, std::vector<std::u16string>{u"C:\\Users\\alice\\Docs\\a.txt"});
    EXPECT_EQ(ReadText(kProfile + TEXT("\\AppData\\Local\\l.txt")), "l");
    EXPECT_EQ(ReadText(kProfile + TEXT("\\AppData\\LocalLow\\ll.txt")), "ll");
    EXPECT_EQ(LogLinesWith(u"> will coping without streaming."), 2);
    // A source outside the store's mirror is copied, never stubbed.
    Make(TEXT("C:\\Template"), {{u"t.txt", "t", kOld}});
    EXPECT_CODE(CopyDirectory(TEXT("C:\\Template"), kProfile, kNoMirror, kNoMirrorExclusionCheck,
                              kKeepDesktopIniOwner, CString(), kLogFailure, kLogInfo, pContext, kKeepStubs,
                              kCopyFiles, kKeepFileTimes, nullptr),
                0);
    EXPECT_EQ(ReadText(kProfile + TEXT("\\t.txt")), "t");
    EXPECT_EQ(FakeDriverClient::stubs.size(), 1u);
}

TEST_F(CopyEngineTest, FillByRequestNeedsTheDriverClient) {
    Make(kMirror, {{u"a.txt", "a", kOld}});
    auto* pRequest = reinterpret_cast<KavJitRequestContext*>(&m_tls);
    EXPECT_CODE(CopyFileWithRetries(kMirror + TEXT("\\a.txt"), kProfile + TEXT("\\a.txt"), kLogFailure,
                                    kQuietInfo, kForceCopy, kCopyFiles, pRequest, nullptr),
                ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(IsFileExistent(kProfile + TEXT("\\a.txt"), nullptr));
}

// ---- Kills ----

// The access list the kill tests give a destination: an administrator's, protected.
const CString kPrivateSddl = TEXT("D:P(A;;FA;;;SY)(A;;FA;;;BA)");

CString DaclOf(const CString& sPath) {
    PSECURITY_DESCRIPTOR pSd = nullptr;
    PACL pDacl = nullptr;
    if (GetNamedSecurityInfoW(sPath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                              nullptr, &pSd) != ERROR_SUCCESS)
        return TEXT("<unreadable>");
    LPWSTR pszText = nullptr;
    CString sText = TEXT("<none>");
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(pSd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &pszText, nullptr)) {
        sText = pszText;
        LocalFree(pszText);
    }
    LocalFree(pSd);
    return sText;
}

void SetDacl(const CString& sPath, const CString& sSddl) {
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sSddl, SDDL_REVISION_1, &pSd, nullptr));
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pDacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(pSd, &bPresent, &pDacl, &bDefaulted));
    CString sTarget = sPath;
    EXPECT_EQ(SetNamedSecurityInfoW(sTarget.GetBuffer(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, pDacl, nullptr),
              0u);
    LocalFree(pSd);
}

ULONGLONG CreationOf(const CString& sPath) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return GetFileAttributesExW(sPath, GetFileExInfoStandard, &data) ? Quad(data.ftCreationTime) : 0;
}

// The names in a folder (a folder's with its backslash), its subfolders' contents not listed.
std::vector<std::u16string> NamesIn(const CString& sFolder) {
    std::vector<std::u16string> names;
    for (const auto& [path, state] : Snapshot(sFolder)) {
        const size_t nSlash = path.find(u'\\');
        if (nSlash == std::u16string::npos || nSlash + 1 == path.size()) names.push_back(path);
    }
    return names;
}

// What a single file's whole replacement spends beyond its copy to the sibling and its rename,
// over a file whose descriptor is the one its folder passes on (as nearly every profile file's
// is): the comparison that decides the copy, the replaced file's open for its descriptor and
// creation time, and one open of the sibling that sets its times, reads its descriptor and gives it
// the name (the rename by name opened it again: one open and three looks more). Over a file with an
// access list of its own the list is then carried by name, and the sibling renamed by name. Both
// keep what an overwrite keeps. Counted against the same copy and rename made by hand on twin
// files, so the file layer's own per-call figures do not enter.
TEST_F(CopyEngineTest, ReplacementLandsItsSiblingThroughOneOpen) {
    using kav::core::HostOp;
    const ULONGLONG nCreated = kOld - 70000000ull;
    const struct {
        const char* name;
        bool bOwnList;
        uint64_t nOpens, nLooks;  // opens; stats and metadata reads
    } cases[] = {{"the folder's descriptor", false, 2, 15}, {"an access list of its own", true, 3, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(DeleteDirectory(kProfile + TEXT("\\Docs"), kMissingIsSuccess, kWholeFolder, kLogFailure,
                                  kQuietSuccess, kLiveHiveToo),
                  0u);
        Make(kMirror, {{u"a.txt", "new a", kNew}, {u"b.txt", "new b", kNew}, {u"c.txt", "new c", kNew}});
        Make(kProfile,
             {{u"Docs\\a.txt", "old", kOld}, {u"Docs\\b.txt", "old", kOld}, {u"Docs\\c.txt", "old", kOld}});
        for (LPCWSTR pszName : {TEXT("\\Docs\\a.txt"), TEXT("\\Docs\\b.txt"), TEXT("\\Docs\\c.txt")}) {
            ASSERT_EQ(SetFileTimeAPIWrapper(kProfile + pszName, nCreated, 0, 0, TRUE, FALSE), 0u);
            if (c.bOwnList) SetDacl(kProfile + pszName, kPrivateSddl);
        }
        const CString sList = DaclOf(kProfile + TEXT("\\Docs\\a.txt"));
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        Machine().InstallFaults(plan);
        auto counts = [&plan] {
            return std::pair<uint64_t, uint64_t>{plan->Count(HostOp::Open),
                                                 plan->Count(HostOp::Stat) + plan->Count(HostOp::GetXattr)};
        };
        // The same by hand, once to fill the file layer's caches of the two folders, once counted.
        auto byHand = [this](LPCWSTR pszName) {
            const CString sTo = kProfile + TEXT("\\Docs\\") + pszName;
            ASSERT_TRUE(CopyFileW(kMirror + TEXT("\\") + pszName, sTo + TEXT(".kav.new"), FALSE));
            ASSERT_TRUE(MoveFileExW(sTo + TEXT(".kav.new"), sTo, MOVEFILE_REPLACE_EXISTING));
        };
        byHand(TEXT("c.txt"));
        const auto start = counts();
        byHand(TEXT("b.txt"));
        const auto byHandDone = counts();
        EXPECT_CODE(CopyFileWithRetries(kMirror + TEXT("\\a.txt"), kProfile + TEXT("\\Docs\\a.txt"),
                                        kLogFailure, kQuietInfo, kForceCopy, kCopyFiles, nullptr, nullptr),
                    0);
        const auto replaced = counts();
        Machine().InstallFaults(nullptr);
        const uint64_t nOpens = (replaced.first - byHandDone.first) - (byHandDone.first - start.first);
        const uint64_t nLooks = (replaced.second - byHandDone.second) - (byHandDone.second - start.second);
        EXPECT_EQ(nOpens, c.nOpens);
        EXPECT_EQ(nLooks, c.nLooks);
        EXPECT_EQ(ReadText(kProfile + TEXT("\\Docs\\a.txt")), "new a");
        EXPECT_EQ(CreationOf(kProfile + TEXT("\\Docs\\a.txt")), nCreated);
        EXPECT_EQ(DaclOf(kProfile + TEXT("\\Docs\\a.txt")), sList);
        EXPECT_EQ(NamesIn(kProfile + TEXT("\\Docs")),
                  (std::vector<std::u16string>{u"a.txt", u"b.txt", u"c.txt"}));
    }
}

// A copy or a move killed at any one of its disk changes (the fault plan's crash: that change and
// every later one fail, as when the process ends there) leaves the old file or the new one under
// the destination's name, never an empty or cut one. The next run, faults gone, lands the new
// file; a copy keeps what an overwrite keeps (the replaced file's creation time and access list)
// and no sibling of a killed copy is left in the folder.
TEST_F(CopyEngineTest, KilledCopyLeavesTheOldFileOrTheNewOne) {
    const std::string sNewText = "the new text, longer than the old one";
    const CString sFrom = kMirror + TEXT("\\doc.txt"), sTo = kProfile + TEXT("\\Docs\\doc.txt");
    const ULONGLONG nCreated = kOld - 70000000ull;
    for (BOOL bMove : {FALSE, TRUE}) {
        auto reset = [&] {
            ASSERT_EQ(DeleteDirectory(kProfile + TEXT("\\Docs"), kMissingIsSuccess, kWholeFolder, kLogFailure,
                                      kQuietSuccess, kLiveHiveToo),
                      0u);
            Make(kMirror, {{u"doc.txt", sNewText.c_str(), kNew}});
            Make(kProfile, {{u"Docs\\doc.txt", "old", kOld}});
            ASSERT_EQ(SetFileTimeAPIWrapper(sTo, nCreated, 0, 0, TRUE, FALSE), 0u);
            SetDacl(sTo, kPrivateSddl);
        };
        auto copy = [&] {
            return CopyFileWithRetries(sFrom, sTo, kLogFailure, kQuietInfo, kForceCopy, bMove, nullptr,
                                       nullptr);
        };
        reset();
        const CString sPrivate = DaclOf(sTo);
        auto counter = std::make_shared<kav::core::CFaultPlan>();
        Machine().InstallFaults(counter);
        ASSERT_EQ(copy(), 0u);
        Machine().InstallFaults(nullptr);
        const uint64_t nChanges = counter->Count(kav::core::HostOp::AnyMutation);
        ASSERT_GE(nChanges, 1u);
        for (uint64_t nKill = 1; nKill <= nChanges; ++nKill) {
            SCOPED_TRACE((bMove ? "move killed at change " : "copy killed at change ") +
                         std::to_string(nKill));
            reset();
            auto plan = std::make_shared<kav::core::CFaultPlan>();
            plan->CrashAt(kav::core::HostOp::AnyMutation, nKill);
            Machine().InstallFaults(plan);
            copy();
            Machine().InstallFaults(nullptr);
            const std::string sText = ReadText(sTo);
            EXPECT_TRUE(sText == "old" || sText == sNewText) << "'" << sText << "'";
            if (!bMove || IsFileExistent(sFrom, nullptr)) {
                EXPECT_CODE(copy(), 0);
            }
            EXPECT_EQ(ReadText(sTo), sNewText);
            EXPECT_EQ(NamesIn(kProfile + TEXT("\\Docs")), std::vector<std::u16string>{u"doc.txt"});
            if (!bMove) {
                EXPECT_EQ(DaclOf(sTo), sPrivate);
                EXPECT_EQ(CreationOf(sTo), nCreated);
            }
        }
    }
}

// A profile being made is marked unfinished, and a killed logon leaves it to the next one to make
// again: the folders the walk makes there take their copies straight, without a sibling and its
// rename. A folder that was there before has its files replaced whole; a new folder elsewhere is
// built under its sibling name and renamed into place once.
TEST_F(CopyEngineTest, NewFoldersOfAProfileBeingMadeTakeCopiesStraight) {
    Make(kMirror, {{u"top.txt", "t", kOld}, {u"Docs\\a.txt", "a", kOld}, {u"Docs\\Deep\\b.txt", "b", kNew}});
    const Tree expected{{u"top.txt", {"t", kOld, FILE_ATTRIBUTE_NORMAL}},
                        {u"Docs\\", {"", 0, FILE_ATTRIBUTE_DIRECTORY}},
                        {u"Docs\\a.txt", {"a", kOld, FILE_ATTRIBUTE_NORMAL}},
                        {u"Docs\\Deep\\", {"", 0, FILE_ATTRIBUTE_DIRECTORY}},
                        {u"Docs\\Deep\\b.txt", {"b", kNew, FILE_ATTRIBUTE_NORMAL}}};
    struct Case {
        const char* name;
        bool bBeingMade;
        LPCWSTR pszProfile;
        LPCWSTR pszDestination;
        uint64_t nRenames;  // one per file replaced whole, one per folder built
    };
    const Case cases[] = {
        {"profile not being made", false, TEXT("C:\\Users\\p1"), TEXT("C:\\Users\\p1"), 2},
        {"profile being made", true, TEXT("C:\\Users\\p2"), TEXT("C:\\Users\\p2"), 1},
        {"another folder while a profile is made", true, TEXT("C:\\Users\\p3"), TEXT("C:\\Users\\p30"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CreateDirectoryW(c.pszDestination, nullptr));
        m_tls.m_sProfilePath = c.pszProfile;
        m_tls.m_bProfileBeingMade = c.bBeingMade ? 1 : 0;
        auto counter = std::make_shared<kav::core::CFaultPlan>();
        Machine().InstallFaults(counter);
        EXPECT_CODE(
            CopyProfileFolderLeavingHive(kMirror, c.pszDestination, kMirroredLogged, nullptr, nullptr), 0);
        Machine().InstallFaults(nullptr);
        m_tls.m_bProfileBeingMade = 0;
        EXPECT_EQ(counter->Count(kav::core::HostOp::Rename), c.nRenames);
        EXPECT_EQ(Describe(Snapshot(c.pszDestination)), Describe(expected));
    }
}

// A new folder copied by a walk killed at any one of its disk changes is missing under its name
// or there whole: it is built under its sibling name and renamed into place once. What the kill
// leaves is at most that sibling, which the next run removes before building the folder again.
TEST_F(CopyEngineTest, KilledCopyOfANewFolderLeavesNoneOrAllOfIt) {
    Make(kMirror, {{u"Docs\\a.txt", "a", kOld}, {u"Docs\\Deep\\b.txt", "b", kNew}, {u"Docs\\c.txt", "c", kNewer}});
    const CString sParent = TEXT("C:\\Dest"), sFolder = sParent + TEXT("\\Docs");
    ASSERT_TRUE(CreateDirectoryW(sParent, nullptr));
    const std::string whole = Describe(Snapshot(kMirror + TEXT("\\Docs")));
    auto copy = [&] {
        return CopyDirectory(kMirror + TEXT("\\Docs"), sFolder, kNoMirror, kNoMirrorExclusionCheck,
                             kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo, nullptr, kKeepStubs,
                             kCopyFiles, kKeepFileTimes, nullptr);
    };
    const auto counts = KillAtEachChange(
        [&] { copy(); },
        [&] {
            ASSERT_EQ(DeleteDirectory(sFolder, kMissingIsSuccess, kWholeFolder, kLogFailure, kQuietSuccess,
                                      kLiveHiveToo),
                      0u);
        },
        [&] {
            for (const std::u16string& name : NamesIn(sParent))
                EXPECT_TRUE(name == u"Docs\\" || name == u"Docs.kav.new\\") << Narrow(name);
            if (IsDirectoryExistent(sFolder, nullptr)) {
                EXPECT_EQ(Describe(Snapshot(sFolder)), whole);
            }
            EXPECT_CODE(copy(), 0);
            EXPECT_EQ(Describe(Snapshot(sFolder)), whole);
            EXPECT_EQ(NamesIn(sParent), std::vector<std::u16string>{u"Docs\\"});
        });
    EXPECT_EQ(counts->Count(kav::core::HostOp::Rename), 1u);  // the folder's, none for its files
}

// What a killed copy or folder build leaves beside its destination is never copied as profile
// data: the logon's walk of the store passes over it and deletes it there, a mirrored destination
// loses it, and the other walks pass over it.
TEST_F(CopyEngineTest, LeftoversOfKilledCopiesAreNeverCopied) {
    Make(kMirror, {{u"a.txt", "a", kOld},
                   {u"a.txt.kav.new", "a, cut", kNew},
                   {u"Docs\\b.txt", "b", kOld},
                   {u"Docs\\b.txt.KAV.NEW", "", kNew, FILE_ATTRIBUTE_READONLY},
                   {u"Built.kav.new\\half.txt", "h", kNew}});
    Make(kProfile, {{u"c.txt.kav.new", "c, cut", kOld},
                    {u"Docs\\d.txt.kav.new", "d, cut", kOld},
                    {u"Docs\\Half.kav.new\\e.txt", "e", kOld}});
    EXPECT_CODE(CopyProfileFolderLeavingHive(kMirror, kProfile, kMirroredLogged, nullptr, nullptr), 0);
    const Tree expected{{u"a.txt", {"a", kOld, FILE_ATTRIBUTE_NORMAL}},
                        {u"Docs\\", {"", 0, FILE_ATTRIBUTE_DIRECTORY}},
                        {u"Docs\\b.txt", {"b", kOld, FILE_ATTRIBUTE_NORMAL}}};
    EXPECT_EQ(Describe(Snapshot(kProfile)), Describe(expected));
    EXPECT_EQ(Describe(Snapshot(kMirror)), Describe(expected));

    Make(kProfile, {{u"Docs\\e.txt.kav.new", "e, cut", kOld}, {u"Docs\\F.kav.new\\f.txt", "f", kOld}});
    const CString sOther = TEXT("C:\\Other");
    EXPECT_CODE(
        CopyDirectory(kProfile, sOther, kNoMirror, kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                      kLogFailure, kQuietInfo, nullptr, kKeepStubs, kCopyFiles, kKeepFileTimes, nullptr),
        0);
    EXPECT_CODE(CopyNonExcludedFiles(kProfile, sOther + TEXT("2"), TRUE, FALSE, nullptr), 0);
    EXPECT_CODE(
        CopyDirectory_IgnoringTimestamp(kProfile, sOther + TEXT("3"), kNoMirror, kNoMirrorExclusionCheck,
                                        kKeepDesktopIniOwner, CString(), kLogFailure, kQuietInfo),
        0);
    for (const CString& sCopy : {sOther, sOther + TEXT("2"), sOther + TEXT("3")})
        EXPECT_EQ(Describe(Snapshot(sCopy)), Describe(expected)) << Narrow(sCopy.GetString());
    EXPECT_TRUE(IsFileExistent(kProfile + TEXT("\\Docs\\e.txt.kav.new"), nullptr));
    EXPECT_TRUE(IsDirectoryExistent(kProfile + TEXT("\\Docs\\F.kav.new"), nullptr));
}

}  // namespace
