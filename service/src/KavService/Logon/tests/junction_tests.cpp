// The profile junction set: every row's junction, where it leads, its attributes and its deny
// entry; missing targets made or taken as redirected by the current and the saved lists;
// folders and junctions already in the way; a resource library that lacks a name.
#include <cstring>
#include <fstream>

#include "Common/DirectoryOps.h"
#include "Common/PathHelpers.h"
#include "Common/SecurityHelpers.h"
#include "Common/tests/common_fixture.h"
#include "Configuration/KavConfig.h"
#include "Logon/ProfileJunctions.h"
#include "security/security.h"

namespace {

std::string N(const CString& s) {
    return CStringA(s).GetString();
}

const WCHAR kProfile[] = TEXT("C:\\Users\\jdoe");
const WCHAR kTemplate[] = TEXT("C:\\Users\\Default");

// The legacy names the language library gives the junctions.
const char kNames[] =
    "3=Application Data\n4=Cookies\n5=PrintHood\n6=My Documents\n7=Local Settings\n8=NetHood\n9=Recent\n"
    "10=SendTo\n11=Start Menu\n12=Templates\n13=Temporary Internet Files\n14=History\n15=Programme\n16=My Pictures\n"
    "17=My Music\n18=My Videos\n";

struct Row {
    const char16_t* junction;  // below the profile
    const char16_t* target;    // below the profile
};
const Row kRows[] = {
    {u"My Documents", u"Documents"},
    {u"Documents\\My Pictures", u"Pictures"},
    {u"Documents\\My Music", u"Music"},
    {u"Documents\\My Videos", u"Videos"},
    {u"Application Data", u"AppData\\Roaming"},
    {u"Cookies", u"AppData\\Roaming\\Microsoft\\Windows\\Cookies"},
    {u"PrintHood", u"AppData\\Roaming\\Microsoft\\Windows\\Printer Shortcuts"},
    {u"NetHood", u"AppData\\Roaming\\Microsoft\\Windows\\Network Shortcuts"},
    {u"Recent", u"AppData\\Roaming\\Microsoft\\Windows\\Recent"},
    {u"SendTo", u"AppData\\Roaming\\Microsoft\\Windows\\SendTo"},
    {u"Templates", u"AppData\\Roaming\\Microsoft\\Windows\\Templates"},
    {u"Start Menu", u"AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {u"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programme", u"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {u"Local Settings", u"AppData\\Local"},
    {u"AppData\\Local\\Application Data", u"AppData\\Local"},
    {u"AppData\\Local\\Temporary Internet Files", u"AppData\\Local\\Microsoft\\Windows\\Temporary Internet Files"},
    {u"AppData\\Local\\History", u"AppData\\Local\\Microsoft\\Windows\\History"},
};
constexpr DWORD kJunctionAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_DIRECTORY |
                                      FILE_ATTRIBUTE_REPARSE_POINT;

CString P(const char16_t* relative) {
    return CString(kProfile) + TEXT("\\") + reinterpret_cast<LPCWSTR>(relative);
}

// The target the junction's reparse data names, by its print name.
CString LinkTarget(const CString& sJunction) {
    HANDLE h = CreateFileW(sJunction, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return TEXT("<no handle>");
    std::vector<BYTE> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &n, nullptr);
    CloseHandle(h);
    if (!ok) return TEXT("<not a reparse point>");
    auto* r = reinterpret_cast<REPARSE_DATA_BUFFER*>(buffer.data());
    if (r->ReparseTag != IO_REPARSE_TAG_MOUNT_POINT) return TEXT("<other tag>");
    const auto& m = r->MountPointReparseBuffer;
    return CString(reinterpret_cast<const WCHAR*>(reinterpret_cast<const BYTE*>(m.PathBuffer) + m.PrintNameOffset),
                   m.PrintNameLength / 2);
}

std::string Dacl(const CString& sPath) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(sPath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &sd) != ERROR_SUCCESS)
        return "<error>";
    LPWSTR text = nullptr;
    std::string out = "<error>";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr))
        out = N(text);
    LocalFree(text);
    LocalFree(sd);
    return out;
}

void SetList(CStringArray KavSettings::*member, std::initializer_list<LPCWSTR> entries) {
    KavConfig::GetInstance().Update([&](KavSettings& s) {
        (s.*member).RemoveAll();
        for (LPCWSTR e : entries) (s.*member).Add(e);
    });
}

class JunctionTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        // As in the service: the junction's own deny entry would stop anyone else from writing
        // its reparse data.
        ASSERT_EQ(SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
        ASSERT_EQ(SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);  // the machine may have it
        ASSERT_TRUE(CreateDirectoryW(kProfile, nullptr));
        m_hNames = LoadNames(kNames);
    }
    void TearDown() override {
        if (m_hNames) FreeLibrary(m_hNames);
        CommonTest::TearDown();
    }
    static HMODULE LoadNames(const std::string& names) {
        static int n = 0;
        CString sPath;
        sPath.Format(TEXT("C:\\names%d.dll"), ++n);
        WriteTestFile(sPath, ("KAVMODULE 1\n[Strings]\n" + names).c_str());
        return LoadLibraryExW(sPath, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void MakeAllTargets() {
        for (const Row& row : kRows)
            ASSERT_EQ(CreateDirectoryTreeWithAttributes(P(row.target), CString(), TRUE, FALSE, nullptr), 0u);
    }
    static void ExpectJunction(const Row& row) {
        SCOPED_TRACE(N(CString(reinterpret_cast<LPCWSTR>(row.junction))));
        BOOL bLink = FALSE;
        ASSERT_EQ(
            IsDirectoryJunctionOrSymlink(P(row.junction), &bLink, kMissingIsError, kQuietFailure, kQuietInfo),
            0u);
        EXPECT_TRUE(bLink);
        EXPECT_EQ(N(LinkTarget(P(row.junction))), N(P(row.target)));
        EXPECT_EQ(GetFileAttributesW(P(row.junction)), kJunctionAttributes);
        // Everyone may not list it, explicitly; the inherited entries stay and the list stays open.
        const std::string dacl = Dacl(P(row.junction));
        EXPECT_NE(dacl.find("(D;;CC;;;WD)"), std::string::npos) << dacl;
        EXPECT_EQ(dacl.rfind("D:P", 0), std::string::npos) << dacl;
    }
    HMODULE m_hNames = nullptr;
};

}  // namespace

TEST_F(JunctionTest, EveryRowLeadsToItsTargetAndASecondRunChangesNothing) {
    MakeAllTargets();
    ASSERT_NE(m_hNames, nullptr);
    ASSERT_EQ(CreateV2ProfileJunctions(m_hNames, kProfile, kTemplate, TRUE, TRUE, nullptr, nullptr), 0u);
    for (const Row& row : kRows) ExpectJunction(row);
    const CString sHistory = P(u"AppData\\Local\\Microsoft\\Windows\\History");
    EXPECT_EQ(GetFileAttributesW(sHistory), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM));
    // The targets themselves are left as they were: no deny entry reaches them.
    EXPECT_EQ(Dacl(P(u"Documents")).find("(D;;CC;;;WD)"), std::string::npos);

    const std::string before = Dacl(P(u"My Documents"));
    ASSERT_EQ(CreateV2ProfileJunctions(m_hNames, kProfile, kTemplate, TRUE, TRUE, nullptr, nullptr), 0u);
    for (const Row& row : kRows) ExpectJunction(row);
    EXPECT_EQ(Dacl(P(u"My Documents")), before);  // one deny entry, not two
}

// A missing target of a checked row is made only when the configuration excludes it now or the
// saved lists excluded it at the previous logon; otherwise it counts as redirected.
TEST_F(JunctionTest, MissingTargetIsMadeOnlyWhenExcludedNowOrBefore) {
    struct Case {
        const char* what;
        std::initializer_list<LPCWSTR> excludedNow, savedExcluded, savedIncluded;
        bool made;
    } cases[] = {
        {"neither", {}, {}, {}, false},
        {"excluded now", {TEXT("AppData\\Roaming\\Microsoft\\Windows\\Recent")}, {}, {}, true},
        {"excluded before", {}, {TEXT("AppData\\Roaming\\Microsoft\\Windows\\Recent")}, {}, true},
        {"below a folder excluded before", {}, {TEXT("AppData\\Roaming")}, {}, true},
        {"excluded before but a deeper folder included",
         {},
         {TEXT("AppData\\Roaming")},
         {TEXT("AppData\\Roaming\\Microsoft")},
         false},
        {"a longer name sharing the prefix", {}, {TEXT("AppData\\Roaming\\Microsoft\\Windows\\Rec")}, {}, false},
    };
    // The template's folder lends its attributes to a made target.
    const CString sTemplateRecent = CString(kTemplate) + TEXT("\\AppData\\Roaming\\Microsoft\\Windows\\Recent");
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(sTemplateRecent, CString(), TRUE, FALSE, nullptr), 0u);
    ASSERT_TRUE(SetFileAttributesW(sTemplateRecent, FILE_ATTRIBUTE_READONLY));
    const CString sTarget = P(u"AppData\\Roaming\\Microsoft\\Windows\\Recent");
    const CString sJunction = P(u"Recent");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetList(&KavSettings::m_aSyncExclusionListDirExpanded, c.excludedNow);
        CStringArray saved, included;
        for (LPCWSTR e : c.savedExcluded) saved.Add(e);
        for (LPCWSTR e : c.savedIncluded) included.Add(e);
        ASSERT_EQ(CreateV2ProfileTargetAndJunction(sJunction, sTarget, sTemplateRecent, saved, included), 0u);
        EXPECT_EQ(GetFileAttributesW(sTarget) != INVALID_FILE_ATTRIBUTES, c.made);
        EXPECT_EQ(GetFileAttributesW(sJunction) != INVALID_FILE_ATTRIBUTES, c.made);
        if (c.made) {
            EXPECT_EQ(GetFileAttributesW(sTarget), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
            EXPECT_EQ(N(LinkTarget(sJunction)), N(sTarget));
        }
        DeleteDirectory(P(u"AppData"), kMissingIsSuccess, kWholeFolder, kQuietFailure, kQuietSuccess,
                        kLiveHiveToo);
        DeleteDirectory(sJunction, kMissingIsSuccess, kWholeFolder, kQuietFailure, kQuietSuccess,
                        kLiveHiveToo);
    }
    // A junction named as its own target leaves the folder as it is.
    ASSERT_EQ(CreateV2ProfileTargetAndJunction(P(u"Programs"), P(u"Programs"), CString()), 0u);
    BOOL bLink = TRUE;
    ASSERT_EQ(
        IsDirectoryJunctionOrSymlink(P(u"Programs"), &bLink, kMissingIsError, kQuietFailure, kQuietInfo), 0u);
    EXPECT_FALSE(bLink);
    EXPECT_EQ(GetFileAttributesW(P(u"Programs")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // The unchecked form always makes its target.
    ASSERT_EQ(CreateV2ProfileTargetAndJunction(P(u"Local Settings"), P(u"AppData\\Local"), CString()), 0u);
    EXPECT_EQ(N(LinkTarget(P(u"Local Settings"))), N(P(u"AppData\\Local")));
}

TEST_F(JunctionTest, SavedListsDecideOnlyInsideTheProfilesDirectory) {
    struct Case {
        LPCWSTR path;
        std::initializer_list<LPCWSTR> excluded, included;
        BOOL expected;
    } cases[] = {
        {TEXT("C:\\Users\\jdoe\\Documents"), {TEXT("documents")}, {}, TRUE},
        {TEXT("C:\\Users\\jdoe\\Documents\\Sub"), {TEXT("Documents")}, {TEXT("Documents\\Sub")}, FALSE},
        {TEXT("C:\\Users\\jdoe\\Documents\\Sub\\Deep"), {TEXT("Documents")}, {TEXT("Documents\\Sub")}, FALSE},
        {TEXT("C:\\Users\\jdoe\\Documents\\Subway"), {TEXT("Documents")}, {TEXT("Documents\\Sub")}, TRUE},
        {TEXT("C:\\Users\\jdoe\\Documents\\Sub"), {TEXT("Documents")}, {TEXT("Doc")}, TRUE},
        {TEXT("C:\\Users\\jdoe\\Documents"), {TEXT("C:\\Users\\jdoe\\Documents")}, {}, FALSE},
        {TEXT("C:\\Other\\jdoe\\Documents"), {TEXT("Documents")}, {}, FALSE},
        {TEXT("C:\\Users\\jdoe"), {TEXT("")}, {}, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(N(c.path));
        CStringArray excluded, included;
        for (LPCWSTR e : c.excluded) excluded.Add(e);
        for (LPCWSTR e : c.included) included.Add(e);
        BOOL bWas = 2;
        ASSERT_EQ(WasFSDirExcluded(c.path, excluded, included, &bWas), 0u);
        EXPECT_EQ(bWas, c.expected);
    }
}

// An empty folder under a junction's name becomes the junction; one holding files stays as it
// is and fails only its own row; an existing junction is kept even when it leads elsewhere.
TEST_F(JunctionTest, FoldersAndJunctionsInTheWay) {
    MakeAllTargets();
    ASSERT_TRUE(CreateDirectoryW(P(u"My Documents"), nullptr));
    ASSERT_TRUE(CreateDirectoryW(P(u"Cookies"), nullptr));
    WriteTestFile(P(u"Cookies\\keep.txt"), "the user's");
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Elsewhere"), nullptr));
    ASSERT_EQ(
        CreateJunctionPoint(P(u"Recent"), TEXT("C:\\Elsewhere"), kLogFailure, kQuietSuccess, kCreateFolder),
        0u);

    EXPECT_NE(CreateV2ProfileTargetAndJunction(P(u"Cookies"), P(u"AppData\\Roaming\\Microsoft\\Windows\\Cookies"),
                                               CString()),
              0u);
    ASSERT_EQ(CreateV2ProfileJunctions(m_hNames, kProfile, kTemplate, TRUE, TRUE, nullptr, nullptr), 0u);
    ExpectJunction(kRows[0]);
    ExpectJunction(kRows[4]);
    EXPECT_EQ(N(LinkTarget(P(u"Recent"))), "C:\\Elsewhere");
    EXPECT_EQ(ReadWholeFile(P(u"Cookies\\keep.txt")).size(), 10u);
    BOOL bLink = TRUE;
    ASSERT_EQ(IsDirectoryJunctionOrSymlink(P(u"Cookies"), &bLink, kMissingIsError, kQuietFailure, kQuietInfo),
              0u);
    EXPECT_FALSE(bLink);
}

// Without its name a row is skipped; without the History name the History folder keeps its
// attributes. A missing Documents folder is taken as redirected and the other rows go on (those
// inside it make it anew as their parent).
TEST_F(JunctionTest, MissingNamesAndRedirectedDocumentsEndOnlyTheirRows) {
    MakeAllTargets();
    ASSERT_TRUE(RemoveDirectoryW(P(u"Documents")));
    std::string names = kNames;
    names.erase(names.find("14=History\n"), 11);
    HMODULE hFewer = LoadNames(names);
    ASSERT_NE(hFewer, nullptr);
    EXPECT_EQ(CreateV2ProfileJunctions(hFewer, kProfile, kTemplate, TRUE, TRUE, nullptr, nullptr), 0u);
    FreeLibrary(hFewer);
    EXPECT_EQ(GetFileAttributesW(P(u"My Documents")), INVALID_FILE_ATTRIBUTES);
    for (size_t i = 1; i < std::size(kRows) - 1; ++i) ExpectJunction(kRows[i]);
    EXPECT_EQ(GetFileAttributesW(P(u"AppData\\Local\\History")), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(P(u"AppData\\Local\\Microsoft\\Windows\\History")),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

// The profile is the user's to write, and the junction set runs with the service's rights: a
// junction or link the user put where a row's junction folder or target lies below the profile
// would have the service make folders, junctions, deny entries and attributes wherever it leads.
// Each such row is refused with its line and makes nothing outside the profile; the other rows
// are made.
TEST_F(JunctionTest, LinksTheUserPutInTheProfileLeadNothingOutside) {
    const struct {
        const char* what;
        const char16_t* link;  // below the profile, made a junction or link to C:\Outside
        bool bSymbolic;
        const Row* pSpared;  // a row still made
    } cases[] = {
        {"a junction as the parent of junction folders", u"Documents", false, &kRows[4]},
        {"a junction on the way to targets", u"AppData\\Local\\Microsoft", false, &kRows[0]},
        {"a link as the parent of a junction folder", u"AppData\\Local", true, &kRows[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(
            DeleteDirectory(kProfile, kMissingIsSuccess, kWholeFolder, kQuietFailure, kQuietSuccess, FALSE),
            0u);
        ASSERT_TRUE(CreateDirectoryW(kProfile, nullptr));
        ASSERT_EQ(DeleteDirectory(TEXT("C:\\Outside"), kMissingIsSuccess, kWholeFolder, kQuietFailure,
                                  kQuietSuccess, FALSE),
                  0u);
        ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Outside"), nullptr));
        ASSERT_EQ(
            CreateDirectoryTreeWithAttributes(GetParentDirectory(P(c.link)), CString(), TRUE, FALSE, nullptr),
            0u);
        if (c.bSymbolic)
            ASSERT_TRUE(CreateSymbolicLinkW(P(c.link), TEXT("C:\\Outside"), SYMBOLIC_LINK_FLAG_DIRECTORY));
        else
            ASSERT_EQ(CreateJunctionPoint(P(c.link), TEXT("C:\\Outside"), kLogFailure, kQuietSuccess,
                                          kCreateFolder),
                      0u);
        // Made as the user would have them; what went through the link is emptied again.
        for (const Row& row : kRows)
            CreateDirectoryTreeWithAttributes(P(row.target), CString(), FALSE, FALSE, nullptr);
        ASSERT_EQ(DeleteDirectory(TEXT("C:\\Outside"), kMissingIsSuccess, kContentsOnly, kQuietFailure,
                                  kQuietSuccess, FALSE),
                  0u);
        const int nBefore = LogLinesWith(u"is a junction or link; the junction is not made");
        CreateV2ProfileJunctions(m_hNames, kProfile, kTemplate, TRUE, TRUE, nullptr, nullptr);
        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW(TEXT("C:\\Outside\\*"), &data);
        ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
        std::vector<std::string> names;
        do {
            if (const CString sName(data.cFileName); sName != TEXT(".") && sName != TEXT(".."))
                names.push_back(N(sName));
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
        EXPECT_TRUE(names.empty()) << names.front();
        EXPECT_EQ(Dacl(TEXT("C:\\Outside")).find("(D;;CC;;;WD)"), std::string::npos);
        EXPECT_GT(LogLinesWith(u"is a junction or link; the junction is not made"), nBefore);
        ExpectJunction(*c.pSpared);
    }
}
