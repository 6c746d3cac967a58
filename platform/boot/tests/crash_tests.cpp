// Kills a machine through its host seam at 100 points of one sequence of INI writes, registry
// flushes (a machine hive and a loaded user hive) and account changes, then boots the root again
// without faults: it must boot, hold every change whose call returned success before the crash,
// and every INI file must hold the old or the new content, never a part.
#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "boot/boot.h"
#include "core/faultplan.h"
#include "core/host.h"
#include "files/files.h"
#include "registry/registry.h"
#include "security/security.h"
#include "testing/machinetest.h"

namespace {

using kav::core::CFaultPlan;
using kav::core::HostOp;
using kav::core::IHost;
using kav::testing::DescribeError;

constexpr int kCrashPoints = 100;
constexpr const char16_t* kIniFiles[] = {u"C:\\KavData\\settings.ini", u"C:\\KavData\\new.ini"};
constexpr const char16_t* kUserHive = u"C:\\Users\\crash\\NTUSER.DAT";

using kav::testing::EnablePrivilege;

// Copies a machine root with the extended attributes that carry Windows metadata, through the
// host seam (a byte copy would lose descriptors and file ids).
void CopyTree(IHost& h, const std::string& from, const std::string& to) {
    static const char* kXattrs[] = {"user.kav.meta", "user.kav.sd", "user.kav.nextid"};
    auto copyXattrs = [&](int fd, const std::string& src) {
        for (const char* name : kXattrs) {
            std::vector<BYTE> value;
            if (h.GetXattr(-1, src, name, value) == 0) h.SetXattr(fd, "", name, value.data(), value.size());
        }
    };
    ASSERT_EQ(kav::core::MakeDirs(h, to), 0);
    std::vector<kav::core::HostDirEntry> entries;
    ASSERT_EQ(h.ListDir(from, entries), 0);
    for (const auto& e : entries) {
        const std::string src = from + "/" + e.name, dst = to + "/" + e.name;
        kav::core::HostStat st;
        ASSERT_EQ(h.Stat(src, false, st), 0);
        if (st.type == 'd') {
            CopyTree(h, src, dst);
        } else if (st.type == 'l') {
            std::string text;
            ASSERT_EQ(h.ReadLink(src, text), 0);
            ASSERT_EQ(h.MakeSymlink(text, dst), 0);
        } else if (st.type == 'f') {
            int in = -1, out = -1;
            ASSERT_EQ(h.Open(src, kav::core::kRead, &in), 0);
            ASSERT_EQ(h.Open(dst, kav::core::kWrite | kav::core::kCreate | kav::core::kExclusive, &out), 0);
            int64_t copied = 0;
            EXPECT_EQ(h.CopyData(in, out, 0, static_cast<int64_t>(st.size), &copied), 0);
            copyXattrs(out, src);
            h.Close(in);
            h.Close(out);
        }
    }
    int fd = -1;
    if (h.Open(to, kav::core::kRead | kav::core::kDirectory, &fd) == 0) {
        copyXattrs(fd, from);
        h.Close(fd);
    }
}

void RemoveTree(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
}

// A booted root whose process has the hive privileges enabled.
struct Running : kav::testing::BootedRoot {
    DWORD Boot(const std::filesystem::path& root) {
        if (DWORD rc = BootedRoot::Boot(root)) return rc;
        return EnablePrivilege(SE_BACKUP_NAME) && EnablePrivilege(SE_RESTORE_NAME) ? ERROR_SUCCESS
                                                                                   : ERROR_PRIVILEGE_NOT_HELD;
    }
};

// What the sequence got acknowledged, and what it may have left behind without acknowledgement.
struct Acknowledged {
    std::array<int, 2> iniKeys{};     // per INI file: keys k0..k(n-1) acknowledged
    std::array<int, 2> iniWritten{};  // per INI file: keys attempted
    std::vector<std::pair<HKEY, std::u16string>> flushed;  // "root|value" names whose flush succeeded
    bool aliceAdded = false, passwordChanged = false, aliceAdmin = false, bobAdded = false;
};

std::u16string Num(int i) {
    return kav::testing::Wide(std::to_string(i));
}

// The sequence: INI writes into an existing and a new file, values flushed to a machine hive
// and to a loaded user hive, local account changes. Stops at the first failure, as a killed
// process would.
void RunSequence(Acknowledged& ack) {
    HKEY machineKey = nullptr, userKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KavCrash", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &machineKey, nullptr) ||
        RegCreateKeyExW(HKEY_USERS, u"CrashUser\\Software\\Kav", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &userKey,
                        nullptr))
        return;
    auto close = [&] {
        RegCloseKey(machineKey);
        RegCloseKey(userKey);
    };
    auto ini = [&](int file) {
        int k = ack.iniWritten[file]++;
        std::u16string key = u"k" + Num(k), value = u"value-" + Num(k) + u"-" + std::u16string(40, u'x');
        if (!WritePrivateProfileStringW(u"kav", key.c_str(), value.c_str(), kIniFiles[file])) return false;
        ack.iniKeys[file] = k + 1;
        return true;
    };
    int serial = 0;
    auto reg = [&](HKEY key, HKEY root) {
        std::u16string name = u"v" + Num(serial++);
        DWORD data = static_cast<DWORD>(serial);
        if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&data), sizeof data) ||
            RegFlushKey(key))
            return false;
        ack.flushed.emplace_back(root, name);
        return true;
    };
    std::vector<USER_INFO_1> users(2);
    users[0].usri1_name = const_cast<LPWSTR>(u"alice");
    users[0].usri1_password = const_cast<LPWSTR>(u"first#1");
    users[0].usri1_priv = USER_PRIV_USER;
    users[1] = users[0];
    users[1].usri1_name = const_cast<LPWSTR>(u"bob");
    LOCALGROUP_MEMBERS_INFO_3 member{const_cast<LPWSTR>(u"alice")};
    const std::vector<std::function<bool()>> steps = {
        [&] { return ini(0); },
        [&] { return reg(machineKey, HKEY_LOCAL_MACHINE); },
        [&] { return ini(1); },
        [&] { return (ack.aliceAdded = NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&users[0]), nullptr) == 0); },
        [&] { return reg(userKey, HKEY_USERS); },
        [&] { return ini(0); },
        [&] {
            return (ack.passwordChanged = NetUserChangePassword(nullptr, u"alice", u"first#1", u"second#2") == 0);
        },
        [&] { return reg(machineKey, HKEY_LOCAL_MACHINE); },
        [&] { return ini(1); },
        [&] {
            return (ack.aliceAdmin = NetLocalGroupAddMembers(nullptr, u"Administrators", 3,
                                                             reinterpret_cast<LPBYTE>(&member), 1) == 0);
        },
        [&] { return reg(userKey, HKEY_USERS); },
        [&] { return ini(0); },
        [&] { return (ack.bobAdded = NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&users[1]), nullptr) == 0); },
        [&] { return reg(machineKey, HKEY_LOCAL_MACHINE); },
        [&] { return ini(1); },
        [&] { return reg(userKey, HKEY_USERS); },
    };
    for (const auto& step : steps)
        if (!step()) break;
    close();
}

std::string ReadHost(const std::string& path) {
    std::string text;
    kav::core::ReadWholeFile(kav::core::DefaultHost(), path, text, 1 << 20);
    return text;
}

class CrashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = kav::testing::MakeTempDir("crash");
        s_base = s_dir / "base";
        kav::core::MakeDirs(kav::core::DefaultHost(), s_base.string());
        // No lazy flush: its real-time timer would add disk changes at unpredictable points.
        std::string config =
            "[machine]\nComputerName=PC1\nClock=virtual\nOsMajor=10\nOsMinor=0\nOsBuild=19045\nProductType=1\n\n"
            "[registry]\nLazyFlushMs=86400000\n";
        kav::core::ReplaceFileDurably(kav::core::DefaultHost(), (s_base / "machine.ini").string(), config);
        Running r;
        ASSERT_EQ(r.Boot(s_base), ERROR_SUCCESS);
        ASSERT_TRUE(CreateDirectoryW(u"C:\\KavData", nullptr));
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Users\\crash", nullptr));
        ASSERT_TRUE(WritePrivateProfileStringW(u"old", u"keep", u"1", kIniFiles[0]));
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"CrashUser", kUserHive), ERROR_SUCCESS);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"CrashUser"), ERROR_SUCCESS);
    }
    static void TearDownTestSuite() { RemoveTree(s_dir); }

    // Boots a copy of the base root, loads the user hive and runs the sequence under `plan`.
    void RunOnCopy(const std::filesystem::path& root, const std::shared_ptr<CFaultPlan>& plan, Acknowledged& ack) {
        CopyTree(kav::core::DefaultHost(), s_base.string(), root.string());
        Running r;
        ASSERT_EQ(r.Boot(root), ERROR_SUCCESS);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"CrashUser", kUserHive), ERROR_SUCCESS);
        r.machine->InstallFaults(plan);
        RunSequence(ack);
        RegUnLoadKeyW(HKEY_USERS, u"CrashUser");
    }

    // Boots the root without faults and checks every acknowledged change is there.
    void CheckSurvivors(const std::filesystem::path& root, const Acknowledged& ack, const std::string& where) {
        SCOPED_TRACE(where);
        Running r;
        ASSERT_EQ(r.Boot(root), ERROR_SUCCESS) << "the machine does not boot after the crash";
        for (int f = 0; f < 2; ++f) {
            // Old or new: the keys present are exactly the first n written, n acknowledged or one more.
            int present = 0;
            WCHAR buf[256];
            for (int k = 0; k < ack.iniWritten[f]; ++k) {
                std::u16string key = u"k" + Num(k);
                if (GetPrivateProfileStringW(u"kav", key.c_str(), u"", buf, 256, kIniFiles[f]) == 0) break;
                EXPECT_EQ(std::u16string(buf), u"value-" + Num(k) + u"-" + std::u16string(40, u'x'));
                ++present;
            }
            EXPECT_GE(present, ack.iniKeys[f]) << "an acknowledged INI write was lost";
            EXPECT_LE(present, ack.iniKeys[f] + 1);
            if (f == 0) {
                EXPECT_EQ(GetPrivateProfileIntW(u"old", u"keep", 0, kIniFiles[f]), 1u) << "torn INI file";
            }
            std::string host;
            DWORD err = 0;
            r.machine->Paths().ToHostPath(kIniFiles[f], host, &err);
            std::string text = ReadHost(host);
            if (!text.empty()) {
                EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "partial INI file";
            }
        }
        HKEY machineKey = nullptr, userKey = nullptr;
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"CrashUser", kUserHive), ERROR_SUCCESS) << "user hive damaged";
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KavCrash", 0, KEY_READ, &machineKey);
        RegOpenKeyExW(HKEY_USERS, u"CrashUser\\Software\\Kav", 0, KEY_READ, &userKey);
        for (const auto& [root, name] : ack.flushed) {
            HKEY key = root == HKEY_LOCAL_MACHINE ? machineKey : userKey;
            DWORD data = 0, size = sizeof data;
            EXPECT_EQ(key ? RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&data),
                                             &size)
                          : ERROR_FILE_NOT_FOUND,
                      ERROR_SUCCESS)
                << "flushed value lost: " << kav::testing::Narrow(name);
        }
        if (machineKey) RegCloseKey(machineKey);
        if (userKey) RegCloseKey(userKey);
        RegUnLoadKeyW(HKEY_USERS, u"CrashUser");
        auto exists = [](const char16_t* name) {
            LPBYTE info = nullptr;
            NET_API_STATUS rc = NetUserGetInfo(nullptr, name, 0, &info);
            if (info) NetApiBufferFree(info);
            return rc == NERR_Success;
        };
        if (ack.aliceAdded) {
            EXPECT_TRUE(exists(u"alice"));
        }
        if (ack.bobAdded) {
            EXPECT_TRUE(exists(u"bob"));
        }
        if (ack.passwordChanged) {
            HANDLE token = nullptr;
            EXPECT_TRUE(LogonUserW(u"alice", u".", u"second#2", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT,
                                   &token))
                << DescribeError(GetLastError());
            if (token) CloseHandle(token);
        }
        if (ack.aliceAdmin) {
            LPBYTE groups = nullptr;
            DWORD read = 0, total = 0;
            ASSERT_EQ(NetUserGetLocalGroups(nullptr, u"alice", 0, 0, &groups, MAX_PREFERRED_LENGTH, &read, &total),
                      NERR_Success);
            bool admin = false;
            for (DWORD i = 0; i < read; ++i)
                admin |= std::u16string(reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(groups)[i].lgrui0_name) ==
                         u"Administrators";
            NetApiBufferFree(groups);
            EXPECT_TRUE(admin) << "acknowledged group membership lost";
        }
    }

    static std::filesystem::path s_dir, s_base;
};

std::filesystem::path CrashTest::s_dir, CrashTest::s_base;

TEST_F(CrashTest, EveryAcknowledgedChangeSurvivesACrashAtAnyOf100Points) {
    // Counting run: how many disk changes the sequence makes, and none renamed unsynced.
    uint64_t mutations = 0;
    {
        auto plan = std::make_shared<CFaultPlan>();
        Acknowledged ack;
        RunOnCopy(s_dir / "count", plan, ack);
        if (HasFatalFailure()) return;
        mutations = plan->Count(HostOp::AnyMutation);
        EXPECT_EQ(plan->DurabilityViolations(), std::vector<std::string>{});
        EXPECT_TRUE(ack.bobAdded) << "the sequence must run to its end without faults";
        CheckSurvivors(s_dir / "count", ack, "no crash");
        RemoveTree(s_dir / "count");
    }
    ASSERT_GE(mutations, static_cast<uint64_t>(kCrashPoints));
    // Points are independent machines on their own roots, so two run at once (CI has two cores).
    std::atomic<int> next{0};
    auto worker = [&] {
        for (int i = next++; i < kCrashPoints && !HasFatalFailure(); i = next++) {
            const uint64_t at = 1 + (mutations - 1) * static_cast<uint64_t>(i) / (kCrashPoints - 1);
            const auto root = s_dir / ("crash" + std::to_string(i));
            auto plan = std::make_shared<CFaultPlan>();
            plan->CrashAt(HostOp::AnyMutation, at);
            Acknowledged ack;
            RunOnCopy(root, plan, ack);
            if (HasFatalFailure()) return;
            EXPECT_TRUE(plan->Crashed());
            EXPECT_EQ(plan->DurabilityViolations(), std::vector<std::string>{});
            CheckSurvivors(root, ack,
                           "crash at disk change " + std::to_string(at) + " of " + std::to_string(mutations));
            RemoveTree(root);
        }
    };
    std::thread second(worker);
    worker();
    second.join();
}

}  // namespace
