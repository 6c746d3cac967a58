// SIDs, ACLs, descriptors and SDDL: text round trips, the binary layout, hostile input, and
// inheritance of new objects' descriptors.
#include <gtest/gtest.h>

#include <cstring>

#include "security/internal.h"
#include "security/security.h"
#include "testing/machinetest.h"

using namespace kav::security;
using kav::testing::KavMachineTest;

namespace {

// Renders the requested parts of a descriptor as text for comparison. The converter's buffer is
// copied and released here, so callers own nothing. A failed conversion becomes "<fail>", which
// matches no expected string, so the caller's comparison reports it instead of reading a null
// pointer.
std::u16string ToSddl(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION info) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, info, &text, nullptr))
        return u"<fail>";
    std::u16string s = text;
    LocalFree(text);
    return s;
}

// Asks for all four parts. Parts the descriptor lacks are left out of the text, so "D:P" comes
// back without O:, G: or S:.
constexpr SECURITY_INFORMATION kAll = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

// Each parameter is both the input and the expected output, so a new string must already be in the
// writer's own spelling: aliases where they exist, and flags in the writer's order.
class SddlRoundTrip : public ::testing::TestWithParam<const char16_t*> {};

TEST_P(SddlRoundTrip, TextSurvivesBinaryForm) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    // ASSERT rather than EXPECT: after a failed parse sd is still null and the checks below would
    // use it.
    ASSERT_WIN32_OK(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(GetParam(), SDDL_REVISION_1, &sd, &size));
    EXPECT_TRUE(IsValidSecurityDescriptor(sd));
    // The size reported by the parser must agree with the length worked out from the finished
    // descriptor.
    EXPECT_EQ(GetSecurityDescriptorLength(sd), size);
    EXPECT_EQ(kav::testing::Narrow(ToSddl(sd, kAll)), kav::testing::Narrow(GetParam()));
    LocalFree(sd);
}

// The forms include two that are easily confused: "D:NO_ACCESS_CONTROL" is a present but null
// DACL, which grants everyone access, while "D:P" is a protected DACL with no entries, which
// grants nobody access. Rights with no matching names, such as 0x1200a9, must stay hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    Forms, SddlRoundTrip,
    ::testing::Values(u"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)",
                      u"O:SYG:SYD:(D;;FW;;;BU)(A;OICIID;FR;;;BU)(A;CI;KA;;;S-1-5-21-1-2-3-1001)",
                      u"D:AI(A;ID;0x1200a9;;;WD)(A;NP;CCDCLCSW;;;LS)(A;;RCWDWO;;;NS)",
                      u"O:S-1-5-21-7-8-9-500D:(A;;GRGX;;;AU)S:(ML;OICI;NW;;;LW)", u"D:NO_ACCESS_CONTROL",
                      u"D:P", u"S:(AU;SAFA;FA;;;WD)(ML;;NWNR;;;HI)",
                      u"D:(A;;FA;;;AC)(A;;FA;;;RC)(A;;FR;;;MU)(A;;FR;;;LU)(A;;FA;;;S-1-15-3-1024-5)"));

// Nearly every string breaks one rule of the grammar: an unclosed entry, five fields instead of
// six, an unknown type, flag, right or alias, a repeated owner, a bad GUID. The last SID has 16
// subauthorities where 15 is the limit. A bad SID inside SDDL reports ERROR_INVALID_PARAMETER too,
// unlike the direct SID conversion tested below.
TEST(Sddl, MalformedTextFailsCleanly) {
    const char16_t* bad[] = {
        u"D:(A;;FA;;;SY",
        u"D:(A;;FA;;SY)",
        u"D:(Q;;FA;;;SY)",
        u"D:(A;XX;FA;;;SY)",
        u"D:(A;;ZZ;;;SY)",
        u"O:NOTANALIAS",
        u"D:(A;;FA;;;S-1-)",
        u"X:BA",
        u"D:(A;;FA;;;SY))",
        u"O:BAO:SY",
        u"D:(A;;0xZZ;;;SY)",
        u"D:(OA;;FA;1-2;;SY)",
        u"D:(A;;FA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)",
    };
    for (const char16_t* text : bad) {
        SCOPED_TRACE(kav::testing::Narrow(text));
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_WIN32_FAIL(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr),
            ERROR_INVALID_PARAMETER);
    }
}

TEST(Sid, StringFormsAndWellKnown) {
    // Input and output differ where the text is normalised: "SY" becomes S-1-5-18 and a lower-case
    // "s" becomes "S". An authority that does not fit in 32 bits is written in hexadecimal, as
    // 0x1A2B3C4D5E6F is.
    struct Row {
        const char16_t* in;
        const char* out;
    } rows[] = {{u"S-1-1-0", "S-1-1-0"},
                {u"S-1-5-12", "S-1-5-12"},
                {u"SY", "S-1-5-18"},
                {u"S-1-5-32-559", "S-1-5-32-559"},
                {u"s-1-15-2-1", "S-1-15-2-1"},
                {u"S-1-0x1A2B3C4D5E6F-1", "S-1-0x1A2B3C4D5E6F-1"},
                {u"S-1-15-3-1024-1-2", "S-1-15-3-1024-1-2"}};
    for (const auto& r : rows) {
        PSID sid = nullptr;
        ASSERT_WIN32_OK(ConvertStringSidToSidW(r.in, &sid));
        LPWSTR text = nullptr;
        ASSERT_WIN32_OK(ConvertSidToStringSidW(sid, &text));
        EXPECT_EQ(kav::testing::Narrow(text), r.out);
        LocalFree(text);
        LocalFree(sid);
    }
    // These cover absent parts, a wrong revision, trailing characters and an authority too large
    // for its 48-bit field.
    for (const char16_t* bad :
         {u"S-1", u"S-2-5-18", u"S-1-5-", u"S-1-5-18x", u"", u"S-1-99999999999999999"}) {
        SCOPED_TRACE(kav::testing::Narrow(bad));
        PSID sid = nullptr;
        EXPECT_WIN32_FAIL(ConvertStringSidToSidW(bad, &sid), ERROR_INVALID_SID);
    }

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // The count of 2 says how many of the eight subauthority arguments are used. A SID made this
    // way is released with FreeSid, not LocalFree.
    ASSERT_WIN32_OK(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                             0, 0, 0, 0, 0, &admins));
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    // The failing call must still store the size needed, here 8 + 2 * 4 = 16 bytes, because the
    // next call passes that same variable as the buffer's capacity.
    EXPECT_WIN32_FAIL(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, nullptr, &size),
                      ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, GetLengthSid(admins));
    ASSERT_WIN32_OK(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buf, &size));
    EXPECT_TRUE(EqualSid(admins, buf));
    EXPECT_TRUE(IsWellKnownSid(admins, WinBuiltinAdministratorsSid));
    BYTE copy[SECURITY_MAX_SID_SIZE];
    EXPECT_WIN32_FAIL(CopySid(4, copy, admins), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_WIN32_OK(CopySid(sizeof copy, copy, admins));
    EXPECT_TRUE(EqualSid(copy, admins));
    FreeSid(admins);
}

TEST(Acl, EditInPlaceAndRejectCorruption) {
    // An ACL must start on a DWORD boundary, which a plain byte array does not guarantee.
    alignas(4) BYTE buf[256];
    PACL acl = reinterpret_cast<PACL>(buf);
    ASSERT_WIN32_OK(InitializeAcl(acl, sizeof buf, ACL_REVISION));
    Bytes sy = SidOf(u"S-1-5-18"), wd = SidOf(u"S-1-1-0"), bu = SidOf(u"S-1-5-32-545");
    ASSERT_WIN32_OK(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sy.data()));
    ASSERT_WIN32_OK(AddAccessDeniedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                         FILE_GENERIC_WRITE, wd.data()));
    ASSERT_WIN32_OK(AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_ACE, FILE_GENERIC_READ, bu.data()));
    ACL_SIZE_INFORMATION info{};
    ASSERT_WIN32_OK(GetAclInformation(acl, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 3u);
    // The ACL header takes 8 bytes. Each entry is 8 bytes of header and mask plus its SID: 12
    // bytes for the two SIDs with one subauthority, 16 for S-1-5-32-545. That gives 72 bytes in
    // use and 184 free.
    EXPECT_EQ(info.AclBytesInUse, 8u + 20 + 20 + 24);
    EXPECT_EQ(info.AclBytesFree, sizeof buf - info.AclBytesInUse);

    void* ace = nullptr;
    ASSERT_WIN32_OK(GetAce(acl, 1, &ace));
    auto* denied = static_cast<ACCESS_DENIED_ACE*>(ace);
    EXPECT_EQ(denied->Header.AceType, ACCESS_DENIED_ACE_TYPE);
    EXPECT_EQ(denied->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_TRUE(EqualSid(&denied->SidStart, wd.data()));

    // Move the deny entry to the front with AddAce, then delete the original.
    BYTE saved[64];
    // GetAce returned a pointer into buf, and inserting at the front shifts the entries there, so
    // the entry is copied out first.
    std::memcpy(saved, ace, denied->Header.AceSize);
    ASSERT_WIN32_OK(AddAce(acl, ACL_REVISION, 0, saved, reinterpret_cast<ACE_HEADER*>(saved)->AceSize));
    // The insertion at index 0 pushed the original deny entry from index 1 to index 2.
    ASSERT_WIN32_OK(DeleteAce(acl, 2));
    ASSERT_WIN32_OK(GetAce(acl, 0, &ace));
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_DENIED_ACE_TYPE);
    // One entry added and one deleted leaves three, so 2 is the last valid index.
    EXPECT_WIN32_FAIL(GetAce(acl, 3, &ace), ERROR_INVALID_PARAMETER);

    alignas(4) BYTE small[24];
    ASSERT_WIN32_OK(InitializeAcl(reinterpret_cast<PACL>(small), sizeof small, ACL_REVISION));
    // After the 8-byte header 16 bytes remain, and this entry needs 20.
    EXPECT_WIN32_FAIL(AddAccessAllowedAce(reinterpret_cast<PACL>(small), ACL_REVISION, 1, sy.data()),
                      ERROR_ALLOTTED_SPACE_EXCEEDED);

    // A lying ACE size must be rejected, not followed.
    reinterpret_cast<ACE_HEADER*>(buf + 8)->AceSize = 0x400;
    // Offset 8 is the first entry's header. Its claimed 1024 bytes run past the 256-byte ACL, so
    // both the API and the internal parser must check the size against the ACL's end. The buffer
    // is unusable after this.
    EXPECT_FALSE(IsValidAcl(acl));
    Acl parsed;
    EXPECT_EQ(ParseAcl(buf, sizeof buf, parsed), static_cast<DWORD>(ERROR_INVALID_ACL));
}

TEST(Descriptor, AbsoluteAndSelfRelativeConvert) {
    // An absolute descriptor holds pointers to its owner and DACL, so owner and aclBuf must
    // outlive abs.
    Bytes owner = SidOf(u"S-1-5-32-544");
    alignas(4) BYTE aclBuf[64];
    PACL dacl = reinterpret_cast<PACL>(aclBuf);
    ASSERT_WIN32_OK(InitializeAcl(dacl, sizeof aclBuf, ACL_REVISION));
    ASSERT_WIN32_OK(AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_READ, SidOf(u"S-1-1-0").data()));
    SECURITY_DESCRIPTOR abs;
    ASSERT_WIN32_OK(InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_WIN32_OK(SetSecurityDescriptorOwner(&abs, owner.data(), FALSE));
    ASSERT_WIN32_OK(SetSecurityDescriptorDacl(&abs, TRUE, dacl, FALSE));
    // The first flag argument selects the bits to change and the second gives their new values.
    // This bit is the "P" in the expected text.
    ASSERT_WIN32_OK(SetSecurityDescriptorControl(&abs, SE_DACL_PROTECTED, SE_DACL_PROTECTED));

    DWORD len = 0;
    EXPECT_WIN32_FAIL(MakeSelfRelativeSD(&abs, nullptr, &len), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> rel(len);
    ASSERT_WIN32_OK(MakeSelfRelativeSD(&abs, rel.data(), &len));
    EXPECT_EQ(kav::testing::Narrow(ToSddl(rel.data(), kAll)), "O:BAD:P(A;;GR;;;WD)");
    // The setters store pointers, while a self-relative descriptor holds offsets, so they must
    // refuse this one.
    EXPECT_WIN32_FAIL(SetSecurityDescriptorOwner(rel.data(), owner.data(), FALSE),
                      ERROR_INVALID_SECURITY_DESCR);

    SECURITY_DESCRIPTOR back;
    BYTE d[64], s[64], o[64], g[64];
    DWORD absSize = sizeof back, dSize = sizeof d, sSize = sizeof s, oSize = sizeof o, gSize = sizeof g;
    // Each part goes into its own buffer, and back points into them. The sizes are capacities
    // going in and bytes used coming out, so the group that was never set comes back as 0.
    ASSERT_WIN32_OK(MakeAbsoluteSD(rel.data(), &back, &absSize, reinterpret_cast<PACL>(d), &dSize,
                                   reinterpret_cast<PACL>(s), &sSize, o, &oSize, g, &gSize));
    EXPECT_EQ(gSize, 0u);
    EXPECT_EQ(kav::testing::Narrow(ToSddl(&back, kAll)), "O:BAD:P(A;;GR;;;WD)");

    // Offsets pointing outside the buffer are refused.
    reinterpret_cast<SECURITY_DESCRIPTOR_RELATIVE*>(rel.data())->Dacl = 0x7000;
    Sd parsed;
    EXPECT_NE(ParseSdBytes(rel, parsed), static_cast<DWORD>(ERROR_SUCCESS));
}

// Inheritance as Windows applies it to a new file and a new folder under a parent folder.
TEST(Inheritance, ChildrenGetParentEntriesByKind) {
    // The six entries differ in inheritance flags: files and folders, folders only, files only,
    // one level only, inherit-only for the creator, and none at all.
    Sd parent;
    ASSERT_EQ(SddlToSd(u"O:BAG:SYD:(A;OICI;FA;;;SY)(A;CI;0x100004;;;BU)(A;OI;FR;;;AU)(A;OICINP;FA;;;LS)"
                       u"(A;OICIIO;GA;;;CO)(A;;FA;;;WD)",
                       parent),
              static_cast<DWORD>(ERROR_SUCCESS));
    Bytes owner = SidOf(u"S-1-5-21-1-2-3-1001"), group = SidOf(u"S-1-5-21-1-2-3-513");
    auto text = [&](bool container) {
        Sd child;
        child.control = SE_DACL_PRESENT;
        child.owner = owner;
        // The owner takes the place of CO, and the file mapping turns generic rights into file
        // rights, so GA becomes FA.
        child.dacl = InheritAcl(*parent.dacl, container, owner, group, MappingFor(ObjectKind::File));
        std::u16string s;
        SdToSddl(child, DACL_SECURITY_INFORMATION, s);
        return kav::testing::Narrow(s);
    };
    // A file takes the entries marked OI and keeps only the ID flag, since it has no children. The
    // CI-only BU entry and the unflagged WD entry drop out.
    EXPECT_EQ(text(false), "D:(A;ID;FA;;;SY)(A;ID;FR;;;AU)(A;ID;FA;;;LS)(A;ID;FA;;;S-1-5-21-1-2-3-1001)");
    // A folder also keeps what its children will need. The OI-only entry becomes inherit-only
    // (IO), NP strips the flags from the LS entry, and the CO entry splits in two: one effective
    // for the owner with FA, and one inherit-only that still carries CO and GA.
    EXPECT_EQ(text(true),
              "D:(A;OICIID;FA;;;SY)(A;CIID;0x100004;;;BU)(A;OIIOID;FR;;;AU)(A;ID;FA;;;LS)"
              "(A;ID;FA;;;S-1-5-21-1-2-3-1001)(A;OICIIOID;GA;;;CO)");
}

}  // namespace
