// Saved file security: which entries are recorded and for which paths, the file as the user's
// session may leave it (hand-edited, hostile, non-ANSI names), and grants that must stay inside
// the profile.
#include "Common/tests/common_fixture.h"

#include "Common/DirectoryOps.h"
#include "Common/SecurityHelpers.h"
#include "UserStore/ACLController.h"

namespace {

const CString kProfile = TEXT("C:\\Users\\alice");
const CString kAliceSid = TEXT("S-1-5-21-1-2-3-1001");
const CString kBobSid = TEXT("S-1-5-21-1-2-3-1002");
const CString kCarolSid = TEXT("S-1-5-21-1-2-3-1003");
const CString kSystemSid = TEXT("S-1-5-18");
const CString kAdminsSid = TEXT("S-1-5-32-544");

class ACLControllerTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users"), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateDirectoryW(kProfile, nullptr));
        ASSERT_TRUE(CreateDirectoryW(kProfile + TEXT("\\Documents"), nullptr));
    }

    static void Grant(const CString& sPath, const CString& sSid, DWORD nMask, DWORD nInheritance = 0,
                      BOOL bProtect = FALSE) {
        CStringArray trustees;
        trustees.Add(sSid);
        ASSERT_EQ(AddACEs(sPath, ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS, nMask, nInheritance,
                          kMergeDacl, bProtect, kLogFailure, kQuietSuccess),
                  0u);
    }

    // The access mask of the path's explicit grant to the SID, or 0.
    static DWORD ExplicitGrant(const CString& sPath, const CString& sSid) {
        PACL pDacl = nullptr;
        PSECURITY_DESCRIPTOR pSd = nullptr;
        if (GetNamedSecurityInfoW(sPath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                                  nullptr, &pSd) != ERROR_SUCCESS)
            return 0;
        ULONG n = 0;
        PEXPLICIT_ACCESS_W pEntries = nullptr;
        DWORD nMask = 0;
        if (GetExplicitEntriesFromAclW(pDacl, &n, &pEntries) == ERROR_SUCCESS) {
            for (ULONG i = 0; i < n; ++i) {
                LPWSTR pszSid = nullptr;
                if (pEntries[i].Trustee.TrusteeForm != TRUSTEE_IS_SID || pEntries[i].grfAccessMode != GRANT_ACCESS ||
                    !ConvertSidToStringSidW(reinterpret_cast<PSID>(pEntries[i].Trustee.ptstrName), &pszSid))
                    continue;
                if (sSid.CompareNoCase(pszSid) == 0) nMask |= pEntries[i].grfAccessPermissions;
                LocalFree(pszSid);
            }
            LocalFree(pEntries);
        }
        LocalFree(pSd);
        return nMask;
    }

    static void WriteUtf16(const CString& sPath, const std::u16string& text) {
        HANDLE h = CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const std::u16string bytes = u"\xFEFF" + text;
        DWORD n = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size() * 2), &n, nullptr);
        CloseHandle(h);
    }
};

TEST_F(ACLControllerTest, RecordsOnlyOtherAccountsOfPathsBelowTheProfile) {
    const CString sShared = kProfile + TEXT("\\Documents\\shared.txt");
    const CString sOwn = kProfile + TEXT("\\Documents\\own.txt");
    WriteTestFile(sShared, "x");
    WriteTestFile(sOwn, "x");
    for (const CString& sSid : {kSystemSid, kAdminsSid, kAliceSid}) {
        Grant(sShared, sSid, GENERIC_ALL);
        Grant(sOwn, sSid, GENERIC_ALL);
    }
    Grant(sShared, kBobSid, FILE_GENERIC_READ);
    // A sibling folder whose name begins with the profile's name lies outside it.
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\alice2"), nullptr));
    WriteTestFile(TEXT("C:\\Users\\alice2\\x.txt"), "x");
    Grant(TEXT("C:\\Users\\alice2\\x.txt"), kBobSid, FILE_GENERIC_READ);

    // What the files inherit (C:\Users gives Users and Everyone) is not theirs: not recorded.
    ACLController controller(TEXT("alice"), kAliceSid, kProfile);
    EXPECT_EQ(controller.CollectExplicitACEs(TEXT("\\\\?\\C:\\Users\\alice\\Documents\\own.txt")), 0u);
    EXPECT_EQ(controller.CollectExplicitACEs(TEXT("\\\\?\\C:\\Users\\alice2\\x.txt")), 0u);
    EXPECT_EQ(controller.Count(), 0u);
    // The wrappers may spell the profile folder in another case.
    EXPECT_EQ(controller.CollectExplicitACEs(TEXT("\\\\?\\c:\\USERS\\Alice\\Documents\\shared.txt")), 0u);
    ASSERT_EQ(controller.Count(), 1u);
    const ACLController::SavedSecurityEntry& entry = controller.Entries()[0];
    EXPECT_EQ(entry.sPath, CString(TEXT("Documents\\shared.txt")));
    ASSERT_EQ(entry.entries.size(), 1u);
    EXPECT_EQ(entry.entries[0].sTrustee, kBobSid);
    EXPECT_EQ(entry.entries[0].nTrusteeForm, DWORD{TRUSTEE_IS_SID});
    EXPECT_EQ(entry.entries[0].nMode, DWORD{GRANT_ACCESS});

    // Recording is not merging: the path recorded again is a second entry.
    EXPECT_EQ(controller.CollectExplicitACEs(sShared), 0u);
    EXPECT_EQ(controller.Count(), 2u);
    EXPECT_EQ(controller.CollectExplicitACEs(kProfile + TEXT("\\missing.txt")), DWORD{ERROR_FILE_NOT_FOUND});
}

TEST_F(ACLControllerTest, GrantsComeBackOnAnotherMachineThroughTheFile) {
    // A non-ANSI folder name must survive the file.
    const CString sFolder = kProfile + TEXT("\\Documents\\\x0414\x043E\x043A\x0443\x043C\x0435\x043D\x0442\x044B");
    const CString sFile = sFolder + TEXT("\\plan.txt");
    ASSERT_TRUE(CreateDirectoryW(sFolder, nullptr));
    WriteTestFile(sFile, "x");
    Grant(sFolder, kCarolSid, FILE_GENERIC_READ, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, TRUE);
    Grant(sFile, kBobSid, FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    Grant(sFile, kAliceSid, GENERIC_ALL);
    const CString sIni = TEXT("C:\\securityAttributes.ini");
    {
        ACLController controller(TEXT("alice"), kAliceSid, kProfile);
        ASSERT_EQ(controller.CollectExplicitACEs(sFolder), 0u);
        ASSERT_EQ(controller.CollectExplicitACEs(sFile), 0u);
        ASSERT_EQ(controller.WriteSecurityAttributeFile(sIni), 0u);
    }
    std::vector<BYTE> bytes = ReadWholeFile(sIni);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    const std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    EXPECT_EQ(text.find(kAliceSid.GetString()), std::u16string::npos);
    EXPECT_NE(text.find(u"permisson000=S-1-5-21-1-2-3-1002#0#"), std::u16string::npos);

    // The other machine's copy of the profile has none of the grants yet.
    ASSERT_EQ(DeleteDirectory(kProfile + TEXT("\\Documents"), kMissingIsSuccess, kWholeFolder, kLogFailure,
                              kQuietSuccess, kLiveHiveToo),
              0u);
    ASSERT_TRUE(CreateDirectoryW(kProfile + TEXT("\\Documents"), nullptr));
    ASSERT_TRUE(CreateDirectoryW(sFolder, nullptr));
    WriteTestFile(sFile, "x");
    ASSERT_EQ(ExplicitGrant(sFile, kBobSid), 0u);

    ACLController reader(TEXT("alice"), kAliceSid, kProfile);
    ASSERT_EQ(reader.ReadSecurityAttributeFile(sIni), 0u);
    ASSERT_EQ(reader.Count(), 2u);
    EXPECT_TRUE(reader.Entries()[0].bProtected);
    EXPECT_EQ(reader.ApplyACLs(), 0u);
    EXPECT_EQ(ExplicitGrant(sFile, kBobSid) & FILE_GENERIC_WRITE, DWORD{FILE_GENERIC_WRITE});
    EXPECT_NE(ExplicitGrant(sFolder, kCarolSid), 0u);
}

TEST_F(ACLControllerTest, EditedValuesAreCheckedFieldByField) {
    const CString sIni = TEXT("C:\\edited.ini");
    struct Case {
        const char16_t* pszValue;
        DWORD nRead;
        DWORD nForm;
        DWORD nMode;
    } cases[] = {
        {u"S-1-5-21-1-2-3-1002#0#1179785#1#0#0", 0, 0, 1},
        {u"S-1-5-21-1-2-3-1002#7#1179785#9#0#0", 0, 0, 1},   // unknown form and mode fall back
        {u"S-1-5-21-1-2-3-1002#0#1179785#3#0#0", 0, 0, 3},   // deny stays deny
        {u"S-1-5-21-1-2-3-1002#0#1179785#1#0", 11, 0, 0},    // four separators
        {u"S-1-5-21-1-2-3-1002#0#1179785#1#0#0#0", 11, 0, 0},
        {u"S-1-5-21-1-2-3-1002#0#12ab#1#0#0", 11, 0, 0},
        {u"S-1-5-21-1-2-3-1002#0#99999999999#1#0#0", 11, 0, 0},
        {u"#0#1#1#0#0", 11, 0, 0},
    };
    for (const Case& c : cases) {
        WriteUtf16(sIni, u"[Documents\\a.txt]\r\npermisson000=" + std::u16string(c.pszValue) + u"\r\n");
        ACLController controller(TEXT("alice"), kAliceSid, kProfile);
        ASSERT_EQ(controller.ReadSecurityAttributeFile(sIni), c.nRead) << "case " << (&c - cases);
        if (c.nRead != 0) continue;
        ASSERT_EQ(controller.Count(), 1u);
        ASSERT_EQ(controller.Entries()[0].entries.size(), 1u);
        EXPECT_EQ(controller.Entries()[0].entries[0].nTrusteeForm, c.nForm);
        EXPECT_EQ(controller.Entries()[0].entries[0].nMode, c.nMode);
    }
    // A section without key 0 is an entry with nothing to grant, which is not written again.
    WriteUtf16(sIni, u"[Documents\\a.txt]\r\npermisson001=S-1-5-21-1-2-3-1002#0#1#1#0#0\r\n");
    ACLController controller(TEXT("alice"), kAliceSid, kProfile);
    ASSERT_EQ(controller.ReadSecurityAttributeFile(sIni), 0u);
    ASSERT_EQ(controller.Count(), 1u);
    EXPECT_TRUE(controller.Entries()[0].entries.empty());
    EXPECT_EQ(controller.WriteSecurityAttributeFile(sIni), 0u);
    EXPECT_EQ(GetFileAttributesW(sIni), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(controller.ReadSecurityAttributeFile(sIni), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_EQ(controller.Count(), 1u);
}

TEST_F(ACLControllerTest, SectionsNamingPathsOutsideTheProfileChangeNothing) {
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\bob"), nullptr));
    const CString sVictim = TEXT("C:\\Users\\bob\\secret.txt");
    WriteTestFile(sVictim, "x");
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Outside"), nullptr));
    WriteTestFile(TEXT("C:\\Outside\\secret.txt"), "x");
    ASSERT_EQ(CreateJunctionPoint(kProfile + TEXT("\\Link"), TEXT("C:\\Outside"), kLogFailure, kQuietSuccess,
                                  kCreateFolder),
              0u);
    const char16_t* sections[] = {
        u"..\\bob\\secret.txt",        u"Documents\\..\\..\\bob\\secret.txt", u"C:\\Users\\bob\\secret.txt",
        u"\\Users\\bob\\secret.txt",   u"...\\bob\\secret.txt",               u"Documents/../../bob/secret.txt",
        u"Link\\secret.txt",           u". .\\bob\\secret.txt",
    };
    std::u16string text;
    for (const char16_t* psz : sections)
        text += u"[" + std::u16string(psz) + u"]\r\npermisson000=S-1-5-21-1-2-3-1003#0#2032127#1#0#0\r\n";
    text += u"[Documents]\r\npermisson000=S-1-5-21-1-2-3-1003#0#1179785#1#0#0\r\n";
    const CString sIni = TEXT("C:\\hostile.ini");
    WriteUtf16(sIni, text);

    ACLController controller(TEXT("alice"), kAliceSid, kProfile);
    ASSERT_EQ(controller.ReadSecurityAttributeFile(sIni), 0u);
    EXPECT_EQ(controller.ApplyACLs(), 0u);
    EXPECT_EQ(ExplicitGrant(sVictim, kCarolSid), 0u);
    EXPECT_EQ(ExplicitGrant(TEXT("C:\\Outside\\secret.txt"), kCarolSid), 0u);
    EXPECT_EQ(ExplicitGrant(TEXT("C:\\Outside"), kCarolSid), 0u);
    // The one section inside the profile is granted.
    EXPECT_NE(ExplicitGrant(kProfile + TEXT("\\Documents"), kCarolSid), 0u);
}

TEST_F(ACLControllerTest, RemovingAFolderForgetsWhatLiesBelowItOnly) {
    const CString sIni = TEXT("C:\\entries.ini");
    std::u16string text;
    for (const char16_t* psz : {u"Documents", u"Documents\\a.txt", u"Documents\\Sub\\b.txt", u"Documents2\\c.txt",
                                u"DocumentsX"})
        text += u"[" + std::u16string(psz) + u"]\r\npermisson000=S-1-5-21-1-2-3-1002#0#1#1#0#0\r\n";
    WriteUtf16(sIni, text);
    ACLController controller(TEXT("alice"), kAliceSid, kProfile);
    ASSERT_EQ(controller.ReadSecurityAttributeFile(sIni), 0u);
    ASSERT_EQ(controller.Count(), 5u);
    EXPECT_EQ(controller.RemoveEntry(TEXT("documents\\")), 0u);
    ASSERT_EQ(controller.Count(), 2u);
    EXPECT_EQ(controller.Entries()[0].sPath, CString(TEXT("Documents2\\c.txt")));
    EXPECT_EQ(controller.Entries()[1].sPath, CString(TEXT("DocumentsX")));
    EXPECT_EQ(controller.RemoveEntry(TEXT("Documents")), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_EQ(controller.RemoveEntry(kProfile + TEXT("\\DOCUMENTSX")), 0u);
    EXPECT_EQ(controller.Count(), 1u);

    controller.SetEnabled(FALSE);
    EXPECT_EQ(controller.RemoveEntry(TEXT("Documents2")), 1u);
    EXPECT_EQ(controller.CollectExplicitACEs(kProfile), 1u);
    EXPECT_EQ(controller.ApplyACLs(), 1u);
    EXPECT_EQ(controller.WriteSecurityAttributeFile(sIni), 1u);
    EXPECT_EQ(controller.ReadSecurityAttributeFile(sIni), 1u);
    EXPECT_EQ(controller.Count(), 1u);
}

}  // namespace
