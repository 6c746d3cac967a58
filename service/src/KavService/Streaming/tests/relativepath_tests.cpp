// The profile-relative path of a fetch request's file: below the local profile folder or the
// store's KAV_Profile folder, compared without case, never a sibling that shares a prefix and
// never a name that would lead the store path elsewhere.
#include "Common/tests/common_fixture.h"
#include "Streaming/JitFolderSupport.h"
#include "UserStore/KavUserStore.h"

namespace {

struct RelativeCase {
    const char16_t* path;
    DWORD result;
    const char16_t* relative;
};

class RelativePathTest : public CommonTest, public ::testing::WithParamInterface<RelativeCase> {};

TEST_P(RelativePathTest, FindsThePathBelowTheProfileOrTheStore) {
    const RelativeCase& c = GetParam();
    CPtr<KavUserStore> store(
        new KavUserStore(TEXT("D:\\store\\alice\\"), TEXT("alice"), TEXT("C:\\Users\\alice\\")));
    CString sRelative = TEXT("stale");
    EXPECT_EQ(CJitFolderSupport::GetRelativePath(store, c.path, &sRelative), c.result);
    EXPECT_EQ(std::u16string(sRelative.GetString()), std::u16string(c.relative));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RelativePathTest,
    ::testing::Values(RelativeCase{u"C:\\Users\\alice\\Documents\\a.txt", 0, u"Documents\\a.txt"},
                      RelativeCase{u"c:\\USERS\\Alice\\a.txt", 0, u"a.txt"},
                      RelativeCase{u"D:\\store\\alice\\KAV_Profile\\Desktop\\b.txt", 0, u"Desktop\\b.txt"},
                      // The store folder itself holds the pending area and the lock, not the profile.
                      RelativeCase{u"D:\\store\\alice\\Pending\\KAV_Profile\\b.txt", 87, u""},
                      RelativeCase{u"C:\\Users\\alicex\\a.txt", 87, u""},
                      RelativeCase{u"C:\\Users\\alice", 87, u""},
                      RelativeCase{u"C:\\Users\\alice\\", 87, u""},
                      RelativeCase{u"C:\\Users\\bob\\a.txt", 87, u""},
                      RelativeCase{u"C:\\Users\\alice\\..\\bob\\a.txt", 87, u""},
                      RelativeCase{u"C:\\Users\\alice\\a\\\\b.txt", 87, u""},
                      RelativeCase{u"C:\\Users\\alice\\.\\a.txt", 87, u""},
                      RelativeCase{u"", 87, u""}));

class RelativePathArgumentsTest : public CommonTest {};

TEST_F(RelativePathArgumentsTest, WithoutStoreOrOutputIsRefused) {
    CString sRelative;
    EXPECT_EQ(CJitFolderSupport::GetRelativePath(nullptr, TEXT("C:\\Users\\alice\\a.txt"), &sRelative),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CPtr<KavUserStore> store(new KavUserStore(TEXT("D:\\store\\alice"), TEXT("alice"), TEXT("C:\\Users\\alice")));
    EXPECT_EQ(CJitFolderSupport::GetRelativePath(store, TEXT("C:\\Users\\alice\\a.txt"), nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
