// The per-profile state file: a logoff's folder entry, session and changes round-trip through
// the file to the next logon; a file that names other folders or paths changes nothing outside
// the user's profile and is moved aside; an existing file is never overwritten; a save that
// cannot be written whole leaves no file at all.
#include "SessionState/tests/session_fixture.h"

#include <algorithm>
#include <cstring>

#include "Common/FileWrappers.h"
#include "Configuration/KavConfig.h"
#include "SessionState/ServiceStateFile.h"
#include "files/faults.h"

namespace {

const WCHAR kSid[] = TEXT("S-1-5-21-1-2-3-1001");

class StateFileTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        m_profile = MakeProfile(kSid, TEXT("alice"));
        m_file = m_profile + TEXT("\\NTUSER.DAT.KAVcache");
    }
    CPtr<CJitThreadInfo> AttachStreaming(DWORD nKey) {
        CPtr<CJitThreadInfo> jit(new CJitThreadInfo);
        EXPECT_EQ(GetUserDataList().SetJitDataForProfileKey(nKey, jit), ERROR_SUCCESS);
        return jit;
    }
    static CPtr<CFSChange> Change(const CString& sNew, const CString& sOld, DWORD nChange) {
        CPtr<CFSChange> c(new CFSChange);
        c->m_sNewPath = sNew;
        c->m_sOldPath = sOld;
        c->m_nChange = nChange;
        c->m_nFRN = 0x1122334455667788ull;
        c->m_time = {7, 8};
        return c;
    }
    // A file of raw bytes: header, version, then the records the test builds.
    void WriteRaw(const std::vector<BYTE>& bytes) {
        HANDLE h =
            CreateFileW(m_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
        CloseHandle(h);
    }
    static void Put32(std::vector<BYTE>& b, DWORD v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    static void PutString(std::vector<BYTE>& b, const char16_t* s) {
        for (; *s; ++s) b.push_back(static_cast<BYTE>(*s)), b.push_back(static_cast<BYTE>(*s >> 8));
        b.push_back(0), b.push_back(0);
    }
    static std::vector<BYTE> Header() {
        std::vector<BYTE> b;
        for (char c : std::string("KavServiceStateRec")) b.push_back(static_cast<BYTE>(c));
        b.push_back(3);
        return b;
    }
    static void PutFolder(std::vector<BYTE>& b, const char16_t* folder) {
        b.push_back(4);
        Put32(b, 42);
        PutString(b, folder);
        PutString(b, u"\\\\store\\x");
        Put32(b, 0);
    }
    static void PutChange(std::vector<BYTE>& b, const char16_t* path) {
        b.push_back(2);
        for (int i = 0; i < 3; ++i) Put32(b, 0);
        Put32(b, 1), Put32(b, 0);  // file reference number
        Put32(b, 0);               // key
        Put32(b, 0), Put32(b, 0);  // time
        PutString(b, path);
        PutString(b, u"");
    }

    CString m_profile, m_file;
};

TEST_F(StateFileTest, LogoffStateRoundTripsToTheNextLogon) {
    CUserDataList& registry = GetUserDataList();
    CPtr<CProfileDirData> dir;
    ASSERT_NE(Register(TEXT("alice"), 4, m_profile, &dir), 0u);
    CPtr<CJitThreadInfo> jit = AttachStreaming(dir->m_nKey);
    jit->m_oFSChanges.AddTail(Change(m_profile + TEXT("\\Documents\\a.txt"), TEXT(""), 2));
    jit->m_oFSChanges.AddTail(Change(m_profile + TEXT("\\b.txt"), m_profile + TEXT("\\c.txt"), 4));

    ASSERT_EQ(InternalDataSaveOfflineChanges(4), ERROR_SUCCESS);
    EXPECT_TRUE(IsFileExistent(m_file, nullptr));
    EXPECT_EQ(GetFileAttributesW(m_file) & 0x2006, 0x2006u);
    EXPECT_TRUE(jit->m_oFSChanges.IsEmpty());
    CPtr<CProfileDirData> gone;
    EXPECT_EQ(registry.GetProfileDirData(TEXT("alice"), TEXT(""), FALSE, &gone), ERROR_NOT_FOUND);
    // The file of an earlier logoff that no logon has read is kept as it is.
    std::vector<BYTE> before = ReadWholeFile(m_file);
    ASSERT_EQ(InternalDataSaveOfflineChanges(4), ERROR_SUCCESS);
    EXPECT_EQ(ReadWholeFile(m_file), before);
    registry.RemoveSessionData(registry.GetSessionKey(TEXT("CORP"), TEXT("alice"), 4), TRUE, TRUE);

    // The next logon: a new folder entry with a streaming state receives the changes.
    CPtr<CProfileDirData> again;
    ASSERT_NE(Register(TEXT("alice"), 5, m_profile, &again), 0u);
    CPtr<CJitThreadInfo> next = AttachStreaming(again->m_nKey);
    ASSERT_EQ(InternalDataRestoreAll(kSid, 5), ERROR_SUCCESS);
    ASSERT_EQ(next->m_oFSChanges.GetCount(), 2);
    CPtr<CFSChange> first = next->m_oFSChanges.GetHead(), second = next->m_oFSChanges.GetTail();
    EXPECT_EQ(first->m_sNewPath, m_profile + TEXT("\\Documents\\a.txt"));
    EXPECT_EQ(first->m_nFRN, 0x1122334455667788ull);
    EXPECT_EQ(first->m_time.dwHighDateTime, 8u);
    EXPECT_EQ(second->m_sOldPath, m_profile + TEXT("\\c.txt"));
    EXPECT_EQ(second->m_nChange, 4u);
    EXPECT_FALSE(IsFileExistent(m_file, nullptr));
}

// The change list keeps paths relative to the profile and a new path only after a rename: such
// entries come back as they were; one that climbs out of the profile does not.
TEST_F(StateFileTest, RelativeEntriesOfTheChangeListRoundTrip) {
    CPtr<CProfileDirData> dir;
    ASSERT_NE(Register(TEXT("alice"), 4, m_profile, &dir), 0u);
    CPtr<CJitThreadInfo> jit = AttachStreaming(dir->m_nKey);
    jit->m_oFSChanges.AddTail(Change(TEXT(""), TEXT("Documents\\a.txt"), 2));
    jit->m_oFSChanges.AddTail(Change(TEXT("Papers"), TEXT("Docs"), 4));
    jit->m_oFSChanges.AddTail(Change(TEXT(""), TEXT("..\\bob\\x.txt"), 2));
    jit->m_oFSChanges.AddTail(Change(TEXT(""), TEXT(""), 2));
    ASSERT_EQ(InternalDataSaveOfflineChanges(4), ERROR_SUCCESS);
    GetUserDataList().RemoveSessionData(GetUserDataList().GetSessionKey(TEXT("CORP"), TEXT("alice"), 4), TRUE, TRUE);

    CPtr<CProfileDirData> again;
    ASSERT_NE(Register(TEXT("alice"), 5, m_profile, &again), 0u);
    CPtr<CJitThreadInfo> next = AttachStreaming(again->m_nKey);
    InternalDataRestoreAll(kSid, 5);
    ASSERT_EQ(next->m_oFSChanges.GetCount(), 2);
    EXPECT_EQ(next->m_oFSChanges.GetHead()->m_sOldPath, CString(TEXT("Documents\\a.txt")));
    EXPECT_TRUE(next->m_oFSChanges.GetHead()->m_sNewPath.IsEmpty());
    EXPECT_EQ(next->m_oFSChanges.GetTail()->m_sNewPath, CString(TEXT("Papers")));
}

TEST_F(StateFileTest, KeptEarlierFileIsLoggedByDefault) {
    WriteRaw(Header());
    ASSERT_NE(Register(TEXT("alice"), 4, m_profile), 0u);
    ASSERT_EQ(InternalDataSaveOfflineChanges(4), ERROR_SUCCESS);
    EXPECT_EQ(LogLinesWith(u"InternalDataSaveAll: Ignore session. The state file <"), 1);
    EXPECT_EQ(ReadWholeFile(m_file), Header());
}

// Only the user, the system and the administrators may open the file; nothing is inherited.
TEST_F(StateFileTest, FileIsPrivateToItsUser) {
    ASSERT_NE(Register(TEXT("alice"), 4, m_profile), 0u);
    ASSERT_EQ(InternalDataSaveOfflineChanges(4), ERROR_SUCCESS);
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSD = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(m_file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &pDacl, nullptr, &pSD),
              ERROR_SUCCESS);
    ASSERT_NE(pDacl, nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_WIN32_OK(GetSecurityDescriptorControl(pSD, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    std::vector<std::u16string> trustees;
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* pAce = nullptr;
        ASSERT_WIN32_OK(GetAce(pDacl, i, reinterpret_cast<LPVOID*>(&pAce)));
        EXPECT_EQ(pAce->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        LPWSTR pszSid = nullptr;
        ASSERT_WIN32_OK(ConvertSidToStringSidW(&pAce->SidStart, &pszSid));
        trustees.push_back(pszSid);
        LocalFree(pszSid);
    }
    LocalFree(pSD);
    std::sort(trustees.begin(), trustees.end());
    EXPECT_EQ(trustees, (std::vector<std::u16string>{u"S-1-5-18", u"S-1-5-21-1-2-3-1001", u"S-1-5-32-544"}));
}

// Past the cap a writer drops the rest and says so; a reader applies no more than the cap.
TEST_F(StateFileTest, FileChangesAreCapped) {
    CPtr<CProfileDirData> dir;
    ASSERT_NE(Register(TEXT("alice"), 4, m_profile, &dir), 0u);
    CPtr<CJitThreadInfo> jit = AttachStreaming(dir->m_nKey);
    for (DWORD i = 0; i < KAV_STATE_MAX_FS_CHANGES + 2; ++i)
        jit->m_oFSChanges.AddTail(Change(m_profile + TEXT("\\a.txt"), TEXT(""), 2));
    ASSERT_EQ(InternalDataSaveOfflineChanges(4), ERROR_SUCCESS);
    EXPECT_TRUE(jit->m_oFSChanges.IsEmpty());
    EXPECT_EQ(LogLinesWith(u"2 later changes are dropped"), 1);
    GetUserDataList().RemoveSessionData(GetUserDataList().GetSessionKey(TEXT("CORP"), TEXT("alice"), 4), TRUE,
                                        TRUE);
    CPtr<CProfileDirData> again;
    ASSERT_NE(Register(TEXT("alice"), 5, m_profile, &again), 0u);
    CPtr<CJitThreadInfo> next = AttachStreaming(again->m_nKey);
    ASSERT_EQ(InternalDataRestoreAll(kSid, 5), ERROR_SUCCESS);
    EXPECT_EQ(next->m_oFSChanges.GetCount(), static_cast<INT_PTR>(KAV_STATE_MAX_FS_CHANGES));
    ASSERT_FALSE(IsFileExistent(m_file, nullptr));

    // A hostile file with more changes than any writer makes.
    next->m_oFSChanges.RemoveAll();
    std::vector<BYTE> bytes = Header();
    PutFolder(bytes, u"alice");
    const std::u16string path = std::u16string(m_profile.GetString()) + u"\\b.txt";
    for (DWORD i = 0; i < KAV_STATE_MAX_FS_CHANGES + 3; ++i) PutChange(bytes, path.c_str());
    WriteRaw(bytes);
    ASSERT_EQ(InternalDataRestoreAll(kSid, 5), ERROR_SUCCESS);
    EXPECT_EQ(next->m_oFSChanges.GetCount(), static_cast<INT_PTR>(KAV_STATE_MAX_FS_CHANGES));
    EXPECT_EQ(LogLinesWith(u"3 were dropped"), 1);
}

TEST_F(StateFileTest, SaveIsPublishedWholeOrNotAtAll) {
    // What a crash in the middle of a save leaves: a hidden temporary file with part of the data.
    const CString sTemp = m_file + KAV_STATE_FILE_TEMP_SUFFIX;
    WriteTestFile(sTemp, "KavServ");
    ASSERT_WIN32_OK(SetFileAttributesW(sTemp, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    CPtr<CProfileDirData> dir;
    ASSERT_NE(Register(TEXT("alice"), 4, m_profile, &dir), 0u);
    AttachStreaming(dir->m_nKey)->m_oFSChanges.AddTail(Change(m_profile + TEXT("\\a.txt"), TEXT(""), 2));

    auto* faults = kav::files::FileFaults(Machine());
    faults->SetFull(u"C:", true);
    EXPECT_EQ(InternalDataSaveOfflineChanges(4), static_cast<DWORD>(ERROR_DISK_FULL));  // the cause, not 1
    faults->SetFull(u"C:", false);
    EXPECT_FALSE(IsFileExistent(m_file, nullptr));
    EXPECT_FALSE(IsFileExistent(sTemp, nullptr));

    ASSERT_EQ(InternalDataSaveOfflineChanges(4), ERROR_SUCCESS);
    EXPECT_FALSE(IsFileExistent(sTemp, nullptr));
    std::vector<BYTE> bytes = ReadWholeFile(m_file);
    std::vector<BYTE> header = Header();
    ASSERT_GE(bytes.size(), header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    EXPECT_EQ(GetFileAttributesW(m_file) & 0x2006, 0x2006u);
}

TEST_F(StateFileTest, RecordsNamingOtherFoldersOrPathsAreRejectedAndTheFileMovedAside) {
    CUserDataList& registry = GetUserDataList();
    MakeProfile(TEXT("S-1-5-21-1-2-3-1002"), TEXT("carol"));
    CPtr<CProfileDirData> carol;
    ASSERT_NE(Register(TEXT("carol"), 9, TEXT("C:\\Users\\carol"), &carol, TEXT("S-1-5-21-1-2-3-1002")), 0u);
    CPtr<CJitThreadInfo> carolJit = AttachStreaming(carol->m_nKey);
    CPtr<CProfileDirData> alice;
    ASSERT_NE(Register(TEXT("alice"), 4, m_profile, &alice), 0u);
    CPtr<CJitThreadInfo> aliceJit = AttachStreaming(alice->m_nKey);

    std::vector<BYTE> bytes = Header();
    PutFolder(bytes, u"carol");  // another user's folder: its changes must not reach carol
    PutChange(bytes, u"C:\\Users\\carol\\evil.txt");
    PutFolder(bytes, u"alice");
    PutChange(bytes, u"C:\\Users\\alice\\..\\carol\\evil.txt");  // climbs out of the profile
    PutChange(bytes, u"C:\\Windows\\System32\\evil.dll");
    PutChange(bytes, u"C:\\Users\\alice\\good.txt");
    WriteRaw(bytes);

    ASSERT_EQ(InternalDataRestoreAll(kSid, 4), ERROR_SUCCESS);
    EXPECT_TRUE(carolJit->m_oFSChanges.IsEmpty());
    ASSERT_EQ(aliceJit->m_oFSChanges.GetCount(), 1);
    EXPECT_EQ(aliceJit->m_oFSChanges.GetHead()->m_sNewPath, CString(TEXT("C:\\Users\\alice\\good.txt")));
    // The bad file is moved aside so the next logoff can write a new one.
    EXPECT_FALSE(IsFileExistent(m_file, nullptr));
    EXPECT_TRUE(IsFileExistent(m_file + TEXT(".bad"), nullptr));
    EXPECT_EQ(registry.SessionList().GetCount(), 2);
}

TEST_F(StateFileTest, DamagedOrTruncatedFilesNeverCrashAndLeaveNoFileBehind) {
    const struct {
        const char* name;
        std::vector<BYTE> bytes;
        bool movedAside;
    } cases[] = {
        {"empty", {}, false},
        {"header only", Header(), false},
        // A wrong 18th header byte: read from offset 0, where 'K' is no record type.
        {"bad header",
         [] {
             auto b = Header();
             b[17] = 'X';
             return b;
         }(),
         true},
        {"truncated change",
         [] {
             auto b = Header();
             b.push_back(2);
             b.push_back(1);
             return b;
         }(),
         false},
        {"string without terminator",
         [] {
             auto b = Header();
             PutFolder(b, u"alice");
             b.push_back(2);
             for (int i = 0; i < 32; ++i) b.push_back(0);
             b.push_back('a');
             b.push_back(0);
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        WriteRaw(c.bytes);
        EXPECT_EQ(InternalDataRestoreAll(kSid, 4), ERROR_SUCCESS) << c.name;
        EXPECT_FALSE(IsFileExistent(m_file, nullptr)) << c.name;
        EXPECT_EQ(IsFileExistent(m_file + TEXT(".bad"), nullptr) != FALSE, c.movedAside) << c.name;
        DeleteFileW(m_file + TEXT(".bad"));
    }
}

TEST_F(StateFileTest, MissingProfileOrFileIsNotAnError) {
    EXPECT_EQ(InternalDataRestoreAll(TEXT("S-1-5-21-404"), 1), ERROR_SUCCESS);
    EXPECT_EQ(InternalDataRestoreAll(kSid, 1), ERROR_SUCCESS);
    EXPECT_EQ(InternalDataSaveOfflineChanges(99), ERROR_NOT_FOUND);
}

}  // namespace
