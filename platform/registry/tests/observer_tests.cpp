// What registry observers (the kernel's registry callbacks) are told beyond the change itself:
// the create call's disposition, a rename before it happens with the new name, and a change the
// registry refuses after the handle check, with its error.
#include <gtest/gtest.h>

#include "core/core.h"
#include "registry/callbacks.h"
#include "registry/registry.h"
#include "testing/machinetest.h"

namespace kav::registry {
namespace {

// The observer is added once the machine runs and removed before the base TearDown, since its
// lambda captures this and appends to m_seen. The vector has no lock, so a test that made changes
// from several threads would need one.
class RegistryObserverTest : public kav::testing::KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        m_cookie = AddRegistryObserver(Machine(), [this](const RegChangeInfo& info) { m_seen.push_back(info); });
        // A cookie of 0 counts as a failed registration.
        ASSERT_NE(m_cookie, 0u);
    }
    void TearDown() override {
        RemoveRegistryObserver(Machine(), m_cookie);
        KavMachineTest::TearDown();
    }
    HKEY Create(HKEY base, const char16_t* path, DWORD* disposition) {
        HKEY key = nullptr;
        // A failed create is recorded by EXPECT and the handle comes back null, so the test goes
        // on to its own checks.
        EXPECT_EQ(RegCreateKeyExW(base, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }

    ULONGLONG m_cookie = 0;
    std::vector<RegChangeInfo> m_seen;
};

TEST_F(RegistryObserverTest, CreateCallReportsNewAndExistingKeysWithTheirDisposition) {
    DWORD disposition = 0;
    HKEY created = Create(HKEY_USERS, u".DEFAULT\\Software\\Disp", &disposition);
    ASSERT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    HKEY opened = Create(HKEY_USERS, u".DEFAULT\\Software\\Disp", &disposition);
    ASSERT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(created);
    RegCloseKey(opened);

    // Two creates and two closes leave two entries: a create call that only opens an existing key
    // is reported, a close is not.
    ASSERT_EQ(m_seen.size(), 2u);
    for (const auto& s : m_seen) {
        EXPECT_EQ(s.op, RegChangeOp::CreateKey);
        EXPECT_EQ(s.keyName, u"\\REGISTRY\\USER\\.DEFAULT\\Software\\Disp");
        EXPECT_EQ(s.status, ERROR_SUCCESS);
        // The id belongs to the key, not to the handle, so two handles to one key report the same
        // one.
        EXPECT_EQ(s.keyId, m_seen[0].keyId);
    }
    EXPECT_EQ(m_seen[0].disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(m_seen[1].disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
}

TEST_F(RegistryObserverTest, RenameIsReportedBeforeWithTheOldNameAndAfterWithTheNew) {
    DWORD disposition = 0;
    HKEY parent = Create(HKEY_USERS, u".DEFAULT\\Software\\Ren", &disposition);
    HKEY child = Create(parent, u"Old", &disposition);
    RegCloseKey(child);
    // The two creates above were reported too; without this the rename entries would not start at
    // index 0.
    m_seen.clear();
    ASSERT_EQ(RegRenameKey(parent, u"Old", u"New"), ERROR_SUCCESS);
    RegCloseKey(parent);

    ASSERT_EQ(m_seen.size(), 2u);
    EXPECT_EQ(m_seen[0].op, RegChangeOp::PreRenameKey);
    EXPECT_EQ(m_seen[0].keyName, u"\\REGISTRY\\USER\\.DEFAULT\\Software\\Ren\\Old");
    // newName is the bare name passed to the call, while keyName is a full path that still ends in
    // the old name.
    EXPECT_EQ(m_seen[0].newName, u"New");
    EXPECT_EQ(m_seen[1].op, RegChangeOp::RenameKey);
    EXPECT_EQ(m_seen[1].keyName, u"\\REGISTRY\\USER\\.DEFAULT\\Software\\Ren\\New");
    // The id joins the two reports of one rename, as the names differ.
    EXPECT_EQ(m_seen[1].keyId, m_seen[0].keyId);
}

TEST_F(RegistryObserverTest, ValueRefusedAfterTheHandleCheckIsReportedWithItsError) {
    // HKEY_USERS itself holds only mounted hives: a handle to it may ask for set-value, the
    // store refuses the value.
    ASSERT_EQ(RegSetValueExW(HKEY_USERS, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4),
              ERROR_ACCESS_DENIED);
    // A refused call leaves one entry, carrying in status the same error the caller got.
    ASSERT_EQ(m_seen.size(), 1u);
    EXPECT_EQ(m_seen[0].op, RegChangeOp::SetValue);
    EXPECT_EQ(m_seen[0].status, ERROR_ACCESS_DENIED);
    EXPECT_EQ(m_seen[0].keyName, u"\\REGISTRY\\USER");
    EXPECT_EQ(m_seen[0].valueName, u"v");
}

}  // namespace
}  // namespace kav::registry
