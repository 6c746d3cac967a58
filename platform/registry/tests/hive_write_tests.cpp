// Loaded hives written back in place through their transaction logs: the file keeps its
// identity, attributes, times and access list and stays held while loaded; values of every
// big-data size and untouched real-hive values read back exactly in other readers; a dirty hive
// left by Windows loads with its logs replayed; and a writer killed anywhere in a run of
// flushes leaves a hive holding the state of a completed flush or of the one in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "core/core.h"
#include "core/faultplan.h"
#include "files/faults.h"
#include "files/files.h"
#include "registry/hive/hivelog.h"
#include "registry/hive/regf.h"
#include "registry/internal.h"
#include "registry/registry.h"
#include "security/security.h"
#include "test_util.h"
#include "testing/machinetest.h"

namespace kav::registry {
namespace {

using kav::testing::KavMachineTest;
using registry::testing::HaveHivex;
using registry::testing::HaveRegfTools;
using registry::testing::ReadBytes;
using registry::testing::RunCommand;
using registry::testing::WriteBytes;

std::vector<BYTE> Pattern(size_t n, int salt = 0) {
    std::vector<BYTE> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<BYTE>(i * 7 + (i >> 8) + salt);
    return out;
}

class HiveWriteTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_TRUE(kav::testing::EnablePrivilege(SE_BACKUP_NAME));
        ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Hives", nullptr));
    }
    HKEY Open(const std::u16string& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    void Set(HKEY key, const std::u16string& name, DWORD type, const std::vector<BYTE>& data) {
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }
    // Copies a shared fixture (xz-compressed) to a Windows path.
    void PlaceFixture(const std::string& name, const std::u16string& to) {
        auto src = registry::testing::SharedDir() / "fixtures" / "hives" / (name + ".xz");
        RunCommand("xz -dc '" + src.string() + "' > '" + HostPath(to) + "'");
        ASSERT_GT(std::filesystem::file_size(HostPath(to)), 4096u);
    }
};

struct FileFacts {
    DWORD attributes = 0;
    ULONGLONG fileId = 0;
    FILETIME created{};
    std::u16string dacl;
};

FileFacts Facts(const char16_t* file) {
    FileFacts f;
    HANDLE h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    CloseHandle(h);
    f.attributes = info.dwFileAttributes;
    f.fileId = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    f.created = info.ftCreationTime;
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    if (text) f.dacl = text;
    LocalFree(text);
    LocalFree(sd);
    return f;
}

TEST_F(HiveWriteTest, FlushWritesInPlaceKeepingTheFileAndItsHold) {
    const char16_t* file = u"C:\\Hives\\user.dat";
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"U", file), ERROR_SUCCESS);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"U"), ERROR_SUCCESS);
    // What an administrator gave the file: hidden, and an explicit entry for one user.
    ASSERT_TRUE(SetFileAttributesW(file, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_EQ(kav::testing::SetProtectedDacl(file, SE_FILE_OBJECT,
                                             u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-21-1-2-3-1001)"),
              ERROR_SUCCESS);
    const FileFacts before = Facts(file);
    ASSERT_NE(before.dacl.find(u"S-1-5-21-1-2-3-1001"), std::u16string::npos);

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"U", file), ERROR_SUCCESS);
    HKEY key = Open(u"U\\Data");
    for (int round = 0; round < 3; ++round) {
        Set(key, u"n", REG_DWORD, {static_cast<BYTE>(round), 0, 0, 0});
        Set(key, u"big" + kav::testing::Wide(std::to_string(round)), REG_BINARY, Pattern(40000, round));
        ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
        // Held through the flush: no other open gets in, whatever it shares.
        HANDLE other = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
    // A save of the loaded hive is a new, clean file of its own.
    HKEY hiveRoot = Open(u"U");
    ASSERT_EQ(RegSaveKeyW(hiveRoot, u"C:\\Hives\\saved.dat", nullptr), ERROR_SUCCESS);
    RegCloseKey(hiveRoot);
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"U"), ERROR_SUCCESS);

    const FileFacts after = Facts(file);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.fileId, before.fileId);
    EXPECT_EQ(CompareFileTime(&after.created, &before.created), 0);
    EXPECT_EQ(after.dacl, before.dacl);
    // The logs sit beside it; the primary is clean, so they are not needed to read it.
    auto bytes = ReadBytes(HostPath(file));
    EXPECT_FALSE(hive::NeedsRecovery(bytes));
    EXPECT_TRUE(std::filesystem::exists(HostPath(u"C:\\Hives\\user.dat.LOG1")));
    EXPECT_TRUE(std::filesystem::exists(HostPath(u"C:\\Hives\\user.dat.LOG2")));
    EXPECT_FALSE(hive::NeedsRecovery(ReadBytes(HostPath(u"C:\\Hives\\saved.dat"))));
    if (!HaveHivex()) GTEST_SKIP() << "hivex tools not installed";
    for (const char16_t* written : {file, u"C:\\Hives\\saved.dat"})
        EXPECT_EQ(RunCommand("hivexget '" + HostPath(written) + "' '\\Data' n"), "2\n");
}

// A new hive that cannot be written whole leaves nothing behind, so that a later load creates
// it afresh; a loaded hive whose flush fails keeps the file of its last flush.
TEST_F(HiveWriteTest, FailedWritesLeaveTheLastWholeHive) {
    auto* faults = files::FileFaults(Machine());
    ASSERT_NE(faults, nullptr);
    const char16_t* file = u"C:\\Hives\\new.dat";
    // The file is created, then its first write fails.
    auto plan = std::make_shared<core::CFaultPlan>();
    plan->Fail(core::HostOp::Write, 1, EIO);
    Machine().InstallFaults(plan);
    EXPECT_NE(RegLoadKeyW(HKEY_USERS, u"New", file), ERROR_SUCCESS);
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(plan->Count(core::HostOp::Write), 1u);
    EXPECT_FALSE(std::filesystem::exists(HostPath(file)));
    EXPECT_FALSE(std::filesystem::exists(HostPath(file) + ".LOG1"));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"New", file), ERROR_SUCCESS);

    HKEY key = Open(u"New\\Data");
    Set(key, u"v", REG_DWORD, {1, 0, 0, 0});
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    faults->SetFull(u"C:", true);
    Set(key, u"v", REG_DWORD, {2, 0, 0, 0});
    Set(key, u"big", REG_BINARY, Pattern(200000));
    EXPECT_EQ(RegFlushKey(key), ERROR_DISK_FULL);
    auto stored = [&] {
        auto primary = ReadBytes(HostPath(file));
        if (hive::NeedsRecovery(primary) &&
            hive::ReplayLogs(primary, ReadBytes(HostPath(file) + ".LOG1"), ReadBytes(HostPath(file) + ".LOG2")))
            return -1;
        std::shared_ptr<KeyNode> root;
        if (hive::ParseHive(primary.data(), primary.size(), root) != ERROR_SUCCESS) return -1;
        KeyValue* v = root->FindSubkey(u"Data") ? root->FindSubkey(u"Data")->FindValue(u"v") : nullptr;
        return v && v->data.size() == 4 ? static_cast<int>(v->data[0]) : -1;
    };
    EXPECT_EQ(stored(), 1);
    faults->SetFull(u"C:", false);
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    EXPECT_EQ(stored(), 2);
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"New"), ERROR_SUCCESS);
}

// A load that created a hive and was killed before its first write ended leaves an empty file
// (and perhaps a log of that write). That load never returned, so the next one makes the hive
// afresh instead of refusing the file as damaged.
TEST_F(HiveWriteTest, CreationKilledBeforeItsFirstWriteIsMadeAfresh) {
    const char16_t* file = u"C:\\Hives\\cut.dat";
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Cut", file), ERROR_SUCCESS);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Cut"), ERROR_SUCCESS);
    const auto log = ReadBytes(HostPath(file) + ".LOG1");
    std::ofstream(HostPath(file), std::ios::trunc | std::ios::binary).flush();
    std::ofstream(HostPath(file) + ".LOG1", std::ios::trunc | std::ios::binary)
        .write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size() / 2));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Cut", file), ERROR_SUCCESS);
    HKEY key = Open(u"Cut\\Data");
    Set(key, u"v", REG_DWORD, {7, 0, 0, 0});
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Cut"), ERROR_SUCCESS);
    EXPECT_EQ(RunCommand("hivexget '" + HostPath(file) + "' '\\Data' v"), "7\n");
}

const size_t kBigSizes[] = {16343, 16344, 16345, 16348, 2 * 16344 - 1, 2 * 16344, 2 * 16344 + 1,
                            3 * 16344 + 3, 21428, 73315};

TEST_F(HiveWriteTest, BigValuesWeFlushReadExactlyInOtherReaders) {
    const char16_t* file = u"C:\\Hives\\big.dat";
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"B", file), ERROR_SUCCESS);
    HKEY key = Open(u"B\\Big");
    // Written twice over with other sizes first, so the flushes reuse and move segments.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t size : kBigSizes)
            Set(key, u"v" + kav::testing::Wide(std::to_string(size)), REG_BINARY,
                Pattern(pass == 0 ? size / 2 + 7 : size, pass));
        ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    }
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"B"), ERROR_SUCCESS);

    std::string host = HostPath(file);
    if (HaveHivex()) {
        for (size_t size : kBigSizes) {
            SCOPED_TRACE(size);
            std::string out = host + ".value";
            RunCommand("hivexget '" + host + "' '\\Big' v" + std::to_string(size) + " > '" + out + "'");
            EXPECT_EQ(ReadBytes(out), Pattern(size, 1));
        }
    }
    if (HaveRegfTools()) {
        std::string listing = RunCommand("regfexport '" + host + "' 2>/dev/null");
        for (size_t size : kBigSizes) {
            std::string head = "v" + std::to_string(size) + "\nType: binary data (REG_BINARY)\nData size: " +
                               std::to_string(size) + "\n";
            EXPECT_NE(listing.find(head), std::string::npos) << size;
        }
        EXPECT_EQ(listing.find("rror"), std::string::npos) << listing.substr(0, 2000);
    }
}

// Every value of a hive as hivexregedit-style lines "key\tname\ttype\thex", from hivexml.
std::vector<std::string> HivexValues(const std::string& file) {
    std::string xml = RunCommand("hivexml '" + file + "' 2>/dev/null");
    std::vector<std::string> out;
    std::vector<std::string> path;
    for (size_t pos = 0; (pos = xml.find('<', pos)) != std::string::npos; ++pos) {
        size_t end = xml.find('>', pos);
        std::string tag = xml.substr(pos, end - pos + 1);
        if (tag.starts_with("<node ")) {
            size_t q = tag.find("name=\"") + 6;
            path.push_back(tag.substr(q, tag.find('"', q) - q));
            if (tag.ends_with("/>")) path.pop_back();
        } else if (tag == "</node>") {
            path.pop_back();
        } else if (tag.starts_with("<value ")) {
            // The full path (the root keeps the name it was stored under), and the value's
            // element without where its bytes sit in the file.
            std::string joined;
            for (const auto& p : path) joined += "\\" + p;
            std::string element = tag;
            if (!tag.ends_with("/>")) element += xml.substr(end + 1, xml.find("</value>", end) - end - 1);
            if (size_t runs = element.find("<byte_runs>"); runs != std::string::npos)
                element.erase(runs, element.find("</byte_runs>") + 12 - runs);
            out.push_back(joined + "\t" + element);
        }
    }
    return out;
}

// A real hive through load, change, flush and unload: every value we did not touch reads the
// same in hivex, byte for byte; libregf reads the file without complaint.
TEST_F(HiveWriteTest, RealHiveRoundTripKeepsUntouchedValuesIdentical) {
    if (!HaveHivex()) GTEST_SKIP() << "hivex tools not installed";
    const char16_t* file = u"C:\\Hives\\NTUSER.DAT";
    ASSERT_NO_FATAL_FAILURE(PlaceFixture("NTUSER.DAT", file));
    auto before = HivexValues(HostPath(file));
    ASSERT_GT(before.size(), 500u);

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Real", file), ERROR_SUCCESS);
    HKEY key = Open(u"Real\\KavAdded");
    Set(key, u"new", REG_BINARY, Pattern(50000));
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    Set(key, u"later", REG_SZ, {'x', 0, 0, 0});
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Real"), ERROR_SUCCESS);

    auto after = HivexValues(HostPath(file));
    std::vector<std::string> added;
    std::erase_if(after, [&](const std::string& v) {
        bool ours = v.find("\\KavAdded\t") != std::string::npos;
        if (ours) added.push_back(v);
        return ours;
    });
    EXPECT_EQ(added.size(), 2u);
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    std::vector<std::string> lost, gained;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(gained));
    EXPECT_TRUE(lost.empty() && gained.empty())
        << lost.size() << " values changed, first:\n" << (lost.empty() ? "" : lost[0]) << "\nnow\n"
        << (gained.empty() ? "" : gained[0]);
    if (HaveRegfTools()) {
        int status = 0;
        std::string listing = RunCommand("regfexport '" + HostPath(file) + "' 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(listing.find("ProgramsCache\nType: binary data (REG_BINARY)\nData size: 73315"), std::string::npos);
    }
}

// Once a hive is in our layout, a flush logs and writes only the pages its changes touch.
TEST_F(HiveWriteTest, FlushWritesOnlyThePagesItChanges) {
    const char16_t* file = u"C:\\Hives\\NTUSER.DAT";
    ASSERT_NO_FATAL_FAILURE(PlaceFixture("NTUSER.DAT", file));
    const auto size = std::filesystem::file_size(HostPath(file));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Real", file), ERROR_SUCCESS);
    HKEY key = Open(u"Real\\Console");
    Set(key, u"KavMark", REG_DWORD, {1, 0, 0, 0});  // the first flush lays the hive out anew
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    Set(key, u"KavMark", REG_DWORD, {2, 0, 0, 0});
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
    // The second flush went to .LOG2: its base block, entry header and the few pages holding
    // the key, its value and the first bin's header.
    auto log = ReadBytes(HostPath(u"C:\\Hives\\NTUSER.DAT.LOG2"));
    EXPECT_GT(log.size(), 512u + 4096u);
    EXPECT_LE(log.size(), 1024u + 4 * 4096u) << "of a " << size << "-byte hive";
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Real"), ERROR_SUCCESS);
}

// A hive Windows left dirty loads with its logs replayed and is written back clean: the file
// then holds what replay adds, in our reader and in hivex.
// A file longer than its hive (slack a writer left past the bins) is cut to the hive by the first
// flush. The image, a view of the file, then grows by a bin where the file's slack was; or it is
// still loaded when the machine shuts down, which detaches it from the file.
TEST_F(HiveWriteTest, HiveOutlivesTheSlackAFlushCutFromItsFile) {
    const char16_t* slackFile = u"C:\\Hives\\NTUSER.DAT";
    ASSERT_NO_FATAL_FAILURE(PlaceFixture("NTUSER.DAT", slackFile));
    const std::string host = HostPath(slackFile);
    const auto placed = ReadBytes(host);
    DWORD bins = 0;
    memcpy(&bins, placed.data() + 0x28, 4);
    ASSERT_GT(placed.size(), 4096u + bins + 8192u);  // the fixture's slack, which the test needs
    ASSERT_TRUE(CopyFileW(slackFile, u"C:\\Hives\\cut.dat", TRUE));

    for (const char16_t* mount : {u"Slack", u"Cut"}) {
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, mount, mount == std::u16string(u"Slack") ? slackFile : u"C:\\Hives\\cut.dat"),
                  ERROR_SUCCESS);
        HKEY root = Open(mount);
        Set(root, u"small", REG_DWORD, {1, 2, 3, 4});
        ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
        RegCloseKey(root);
    }
    ASSERT_LT(std::filesystem::file_size(host), placed.size());
    // A bin inside the old slack.
    const auto big = Pattern(placed.size() - 4096 - bins - 4096, 3);
    HKEY root = Open(u"Slack");
    Set(root, u"big", REG_BINARY, big);
    ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
    RegCloseKey(root);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Slack"), ERROR_SUCCESS);
    std::shared_ptr<KeyNode> tree;
    const auto written = ReadBytes(host);
    ASSERT_EQ(hive::ParseHive(written.data(), written.size(), tree), ERROR_SUCCESS);
    ASSERT_NE(tree->FindValue(u"big"), nullptr);
    EXPECT_EQ(tree->FindValue(u"big")->data, big);
    // "Cut" stays loaded: the machine's shutdown at the test's end lets go of its file.
}

// ---- Hives left dirty ---------------------------------------------------------------------------

// What a hive's files recover to, as our loader reads them: the logs replayed when dirty.
std::vector<BYTE> Recovered(const std::string& host) {
    auto primary = ReadBytes(host);
    if (hive::NeedsRecovery(primary) &&
        hive::ReplayLogs(primary, ReadBytes(host + ".LOG1"), ReadBytes(host + ".LOG2")) != ERROR_SUCCESS)
        return {};
    return primary;
}

// Every key (its path) and value (key path, name, type and data) in pre-order, as read through
// the API under `key`, or from a decoded tree.
struct Listing {
    std::vector<std::string> keys, values;
    std::vector<std::string> names;  // each key's own name, in the same order
};

std::string ValueLine(const std::string& path, const std::u16string& name, DWORD type, const BYTE* data, size_t size) {
    return path + "|" + kav::testing::Narrow(name) + "|" + std::to_string(type) + "|" +
           std::string(reinterpret_cast<const char*>(data), size);
}

void ListApi(HKEY key, const std::string& path, const std::string& name, Listing& out) {
    out.keys.push_back(path);
    out.names.push_back(name);
    static thread_local std::vector<WCHAR> valueName(16384);
    static thread_local std::vector<BYTE> data(1 << 20);
    for (DWORD i = 0;; ++i) {
        DWORD cch = static_cast<DWORD>(valueName.size()), type = 0, cb = static_cast<DWORD>(data.size());
        if (RegEnumValueW(key, i, valueName.data(), &cch, nullptr, &type, data.data(), &cb) != ERROR_SUCCESS) break;
        out.values.push_back(ValueLine(path, std::u16string(valueName.data(), cch), type, data.data(), cb));
    }
    for (DWORD i = 0;; ++i) {
        WCHAR sub[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, sub, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY child = nullptr;
        const std::string subName = kav::testing::Narrow(std::u16string(sub, cch));
        // Through the backup privilege, as some keys of a real hive refuse other readers.
        ASSERT_EQ(RegOpenKeyExW(key, sub, REG_OPTION_BACKUP_RESTORE, KEY_READ, &child), ERROR_SUCCESS) << subName;
        ListApi(child, path + "\\" + subName, subName, out);
        RegCloseKey(child);
    }
}

void ListTree(const KeyNode& key, const std::string& path, Listing& out) {
    out.keys.push_back(path);
    out.names.push_back(kav::testing::Narrow(key.name));
    for (const auto& v : key.Values()) out.values.push_back(ValueLine(path, v.name, v.type, v.data.data(), v.data.size()));
    for (const auto& [folded, child] : key.Subkeys())
        ListTree(*child, path + "\\" + kav::testing::Narrow(child->name), out);
}

// Each key's name in pre-order and the number of values, as hivexml lists the hive at `host`.
std::pair<std::vector<std::string>, size_t> HivexListing(const std::string& host) {
    std::string xml = RunCommand("hivexml '" + host + "' 2>/dev/null");
    std::vector<std::string> names;
    size_t values = 0;
    for (size_t pos = 0; (pos = xml.find("<node name=\"", pos)) != std::string::npos;) {
        pos += 12;
        std::string name = xml.substr(pos, xml.find('"', pos) - pos);
        for (auto [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                {"&apos;", "'"}, {"&amp;", "&"}})
            for (size_t at; (at = name.find(from)) != std::string::npos;) name.replace(at, from.size(), to);
        names.push_back(name);
    }
    for (size_t pos = 0; (pos = xml.find("<value ", pos)) != std::string::npos; ++pos) ++values;
    return {names, values};
}

size_t PagesThatDiffer(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    size_t n = 0;
    for (size_t at = 4096; at < std::max(a.size(), b.size()); at += 4096)
        n += at + 4096 > a.size() || at + 4096 > b.size() || memcmp(a.data() + at, b.data() + at, 4096) != 0;
    return n;
}

// No lazy flush: its real-time timer would write states between the steps of the sequence.
class HiveDirtyTest : public HiveWriteTest {
protected:
    std::string MachineConfigText() override { return "[registry]\nLazyFlushMs=86400000\n"; }
    // The shared fixture a write cut short left dirty, with its two logs, in `dir`.
    std::u16string PlaceDirtyFixture(const std::u16string& dir) {
        EXPECT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
        const std::u16string file = dir + u"\\NTUSER.DAT";
        PlaceFixture("transactions_NTUSER.DAT", file);
        PlaceFixture("transactions_NTUSER.DAT.LOG1", file + u".LOG1");
        PlaceFixture("transactions_NTUSER.DAT.LOG2", file + u".LOG2");
        return file;
    }
};

// A dirty hive loads with its logs replayed in memory, writing nothing: the files with their logs
// still recover to what it shows. The first flush then writes the pages the replay changed (and
// no others), its log entry behind the entries replayed. A hive whose logs change no page of its
// file is never written on their account at all.
TEST_F(HiveDirtyTest, DirtyHiveLoadWritesOnlyWhatItsReplayChanged) {
    struct Case {
        const char* name;
        bool replayChangesPages;
    };
    for (const Case c : {Case{"the fixture Windows left dirty", true}, Case{"logs the file already holds", false}}) {
        SCOPED_TRACE(c.name);
        const std::u16string dir = c.replayChangesPages ? u"C:\\Hives\\fixture" : u"C:\\Hives\\noop";
        const std::u16string file = PlaceDirtyFixture(dir);
        const std::string host = HostPath(file);
        if (!c.replayChangesPages) {
            // The fixture's own recovery, left dirty by a write whose pages all reached the file
            // before it was cut short: a primary marked in progress over the finished pages, and
            // a log whose entry holds a few of those same pages.
            auto replayed = Recovered(host);
            ASSERT_FALSE(replayed.empty());
            DWORD sequence = 0;
            memcpy(&sequence, replayed.data() + 8, 4);
            auto primary = replayed;
            const auto base = hive::MarkWriteInProgress(replayed, sequence);
            std::copy(base.begin(), base.end(), primary.begin());
            WriteBytes(host, primary);
            WriteBytes(host + ".LOG1", hive::BuildLog(replayed, {{0, 3 * 4096}, {40960, 4096}}, sequence));
            std::filesystem::remove(host + ".LOG2");
        }
        const auto primary = ReadBytes(host), log1 = ReadBytes(host + ".LOG1"), log2 = ReadBytes(host + ".LOG2");
        ASSERT_TRUE(hive::NeedsRecovery(primary));
        const auto replayed = Recovered(host);
        ASSERT_FALSE(replayed.empty());
        const size_t changedPages = PagesThatDiffer(primary, replayed);
        EXPECT_EQ(changedPages > 0, c.replayChangesPages);

        auto counter = std::make_shared<core::CFaultPlan>();
        Machine().InstallFaults(counter);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Dirty", file.c_str()), ERROR_SUCCESS);
        EXPECT_EQ(counter->Count(core::HostOp::AnyMutation), 0u);
        EXPECT_EQ(counter->Count(core::HostOp::Write), 0u);
        EXPECT_EQ(counter->Count(core::HostOp::Sync), 0u);
        Machine().InstallFaults(nullptr);
        EXPECT_EQ(ReadBytes(host), primary);
        EXPECT_EQ(ReadBytes(host + ".LOG1"), log1);
        EXPECT_EQ(ReadBytes(host + ".LOG2"), log2);

        // The loaded hive is the replayed one, key for key and value for value.
        std::shared_ptr<KeyNode> tree;
        ASSERT_EQ(hive::ParseHive(replayed.data(), replayed.size(), tree), ERROR_SUCCESS);
        Listing api, want;
        HKEY root = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Dirty", 0, KEY_READ, &root), ERROR_SUCCESS);
        ListApi(root, "", kav::testing::Narrow(tree->name), api);
        RegCloseKey(root);
        ListTree(*tree, "", want);
        EXPECT_EQ(api.keys, want.keys);
        EXPECT_EQ(api.values, want.values);
        std::shared_ptr<KeyNode> stale;
        ASSERT_EQ(hive::ParseHive(primary.data(), primary.size(), stale), ERROR_SUCCESS);
        Listing staleListing;
        ListTree(*stale, "", staleListing);
        if (c.replayChangesPages) {
            EXPECT_EQ(api.keys.size() - staleListing.keys.size(), registry::testing::kReplayAddsKeys);
            EXPECT_EQ(api.values.size() - staleListing.values.size(), registry::testing::kReplayAddsValues);
        }
        if (HaveHivex()) {
            WriteBytes(host + ".replayed", replayed);
            auto [names, values] = HivexListing(host + ".replayed");
            EXPECT_EQ(names, api.names);
            EXPECT_EQ(values, api.values.size());
        }

        // The unload writes the pages the replay changed, logged first behind the entries
        // replayed, which stay as they were.
        counter = std::make_shared<core::CFaultPlan>();
        Machine().InstallFaults(counter);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Dirty"), ERROR_SUCCESS);
        Machine().InstallFaults(nullptr);
        if (!c.replayChangesPages) {
            EXPECT_EQ(counter->Count(core::HostOp::AnyMutation), 0u);
            EXPECT_EQ(ReadBytes(host), primary);
            continue;
        }
        EXPECT_GT(counter->Count(core::HostOp::Write), 0u);
        const auto after = ReadBytes(host);
        EXPECT_FALSE(hive::NeedsRecovery(after));
        size_t appended = 0;
        for (const auto& [ext, before] : {std::pair<std::string, const std::vector<BYTE>&>{".LOG1", log1}, {".LOG2", log2}}) {
            const auto now = ReadBytes(host + ext);
            ASSERT_GE(now.size(), before.size()) << ext;
            EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin())) << ext;
            appended += now.size() - before.size();
        }
        // One entry: its header and run list, then the changed pages alone, to a sector.
        EXPECT_GT(appended, 0u);
        EXPECT_LE(appended, changedPages * (4096 + 8) + 40 + 512);
        EXPECT_LT(changedPages, (replayed.size() - 4096) / 4096);
        std::shared_ptr<KeyNode> clean;
        ASSERT_EQ(hive::ParseHive(after.data(), after.size(), clean), ERROR_SUCCESS);
        Listing written;
        ListTree(*clean, "", written);
        EXPECT_EQ(written.keys, want.keys);
        EXPECT_EQ(written.values, want.values);
        if (HaveHivex()) {
            auto [names, values] = HivexListing(host);
            EXPECT_EQ(names, want.names);
            EXPECT_EQ(values, want.values.size());
        }
    }
}

// A dirty hive's image reads the pages its replay changed in the logs until it is first written:
// meanwhile nobody may write or delete the logs, and once a flush has written those pages the
// logs are free again. A change made to keys the replay brought (on pages read from the logs)
// reaches the file whether a flush or the unload writes it: the hive reloaded reads as the
// replayed hive with the change, through the API and in hivex.
TEST_F(HiveDirtyTest, DirtyHiveChangedAndWrittenReloadsWithItsReplayAndTheChange) {
    const DWORD mark = 0x00C0FFEE;
    for (bool flushFirst : {true, false}) {
        SCOPED_TRACE(flushFirst ? "flushed, then unloaded" : "unloaded");
        const std::u16string file = PlaceDirtyFixture(flushFirst ? u"C:\\Hives\\flushed" : u"C:\\Hives\\unloaded");
        const std::string host = HostPath(file);
        const auto replayed = Recovered(host), primary = ReadBytes(host);
        std::shared_ptr<KeyNode> tree, stale;
        ASSERT_EQ(hive::ParseHive(replayed.data(), replayed.size(), tree), ERROR_SUCCESS);
        ASSERT_EQ(hive::ParseHive(primary.data(), primary.size(), stale), ERROR_SUCCESS);
        Listing want, staleListing;
        ListTree(*tree, "", want);
        ListTree(*stale, "", staleListing);
        // A key only the replay brings, and the root.
        std::string added;
        for (const auto& key : want.keys)
            if (std::find(staleListing.keys.begin(), staleListing.keys.end(), key) == staleListing.keys.end()) {
                added = key;
                break;
            }
        ASSERT_FALSE(added.empty());

        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Dirty", file.c_str()), ERROR_SUCCESS);
        for (const char16_t* ext : {u".LOG1", u".LOG2"}) {
            HANDLE h = CreateFileW((file + ext).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            EXPECT_FALSE(DeleteFileW((file + ext).c_str()));
        }
        for (const std::string& key : {std::string(), added}) {
            const std::u16string path = u"Dirty" + kav::testing::Wide(key);
            ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, path.c_str(), u"KavMark", REG_DWORD, &mark, 4), ERROR_SUCCESS);
            want.values.push_back(ValueLine(key, u"KavMark", REG_DWORD, reinterpret_cast<const BYTE*>(&mark), 4));
        }
        if (flushFirst) {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Dirty", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
            ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
            RegCloseKey(key);
            HANDLE h = CreateFileW((file + u".LOG2").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the logs are still held after the flush";
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Dirty"), ERROR_SUCCESS);
        EXPECT_FALSE(hive::NeedsRecovery(ReadBytes(host)));

        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Reloaded", file.c_str()), ERROR_SUCCESS);
        HKEY root = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Reloaded", 0, KEY_READ, &root), ERROR_SUCCESS);
        Listing api;
        ListApi(root, "", kav::testing::Narrow(tree->name), api);
        RegCloseKey(root);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Reloaded"), ERROR_SUCCESS);
        EXPECT_EQ(api.keys, want.keys);
        auto sorted = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(api.values), sorted(want.values));
        if (HaveHivex()) {
            auto [names, values] = HivexListing(host);
            EXPECT_EQ(names, want.names);
            EXPECT_EQ(values, want.values.size());
            EXPECT_EQ(RunCommand("hivexget '" + host + "' '" + added + "' KavMark"), std::to_string(mark) + "\n");
        }
    }
}

// The write that brings a dirty hive's file up to its replayed image, killed at each of its disk
// changes: the files left, with their logs, recover to the replayed hive, with or without the
// change the flush carried, and load so through the registry.
TEST_F(HiveDirtyTest, WriteBackKilledAnywhereRecoversTheReplayedHive) {
    const DWORD mark = 0x00C0FFEE;
    auto change = [&](const std::u16string& mount) {
        return RegSetKeyValueW(HKEY_USERS, mount.c_str(), u"KavMark", REG_DWORD, &mark, 4);
    };
    const std::u16string countFile = PlaceDirtyFixture(u"C:\\Hives\\count");
    // The fixture's files as placed, copied for each kill point.
    std::map<std::string, std::vector<BYTE>> placed;
    for (const char* ext : {"", ".LOG1", ".LOG2"}) placed[ext] = ReadBytes(HostPath(countFile) + ext);
    auto placeCopy = [&](const std::u16string& dir) {
        EXPECT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
        for (const auto& [ext, bytes] : placed) WriteBytes(HostPath(dir + u"\\NTUSER.DAT") + ext, bytes);
        return dir + u"\\NTUSER.DAT";
    };
    std::shared_ptr<KeyNode> stale;
    const auto primary = ReadBytes(HostPath(countFile));
    ASSERT_EQ(hive::ParseHive(primary.data(), primary.size(), stale), ERROR_SUCCESS);
    Listing staleListing;
    ListTree(*stale, "", staleListing);
    const size_t replayedKeys = staleListing.keys.size() + registry::testing::kReplayAddsKeys;

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Count", countFile.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(change(u"Count"), ERROR_SUCCESS);
    auto counter = std::make_shared<core::CFaultPlan>();
    Machine().InstallFaults(counter);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Count", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
    Machine().InstallFaults(nullptr);
    const uint64_t mutations = counter->Count(core::HostOp::AnyMutation);
    ASSERT_GE(mutations, 6u);  // the log, then the primary marked, written and marked clean

    for (uint64_t at = 1; at <= mutations; ++at) {
        // Every change of the log's and the base block's, then a third of the page writes, which
        // differ only in how many pages reached the file, and the last few.
        if (at > 8 && at % 3 != 0 && at + 4 <= mutations) continue;
        SCOPED_TRACE("killed at disk change " + std::to_string(at) + " of " + std::to_string(mutations));
        const std::u16string name = u"k" + kav::testing::Wide(std::to_string(at));
        const std::u16string file = placeCopy(u"C:\\Hives\\" + name);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, name.c_str(), file.c_str()), ERROR_SUCCESS);
        ASSERT_EQ(change(name), ERROR_SUCCESS);
        // The flush killed is the one that writes the replay back: the load wrote nothing.
        EXPECT_EQ(ReadBytes(HostPath(file)), placed[""]);
        auto plan = std::make_shared<core::CFaultPlan>();
        plan->CrashAt(core::HostOp::AnyMutation, at);
        Machine().InstallFaults(plan);
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, name.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        EXPECT_NE(RegFlushKey(key), ERROR_SUCCESS);
        RegCloseKey(key);
        Machine().InstallFaults(nullptr);

        // What the files recover to, read by hand and then loaded from a copy of them.
        const std::string host = HostPath(file);
        const auto recovered = Recovered(host);
        std::shared_ptr<KeyNode> tree;
        ASSERT_EQ(hive::ParseHive(recovered.data(), recovered.size(), tree), ERROR_SUCCESS);
        Listing listing;
        ListTree(*tree, "", listing);
        const KeyValue* found = tree->FindValue(u"KavMark");
        EXPECT_EQ(listing.keys.size(), replayedKeys);
        EXPECT_TRUE(!found || (found->data.size() == 4 && memcmp(found->data.data(), &mark, 4) == 0));

        const std::u16string copy = u"C:\\Hives\\" + name + u"copy";
        ASSERT_TRUE(CreateDirectoryW(copy.c_str(), nullptr));
        for (const char* ext : {"", ".LOG1", ".LOG2"})
            if (std::filesystem::exists(host + ext))
                std::filesystem::copy_file(host + ext, HostPath(copy + u"\\NTUSER.DAT") + ext);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, (name + u"copy").c_str(), (copy + u"\\NTUSER.DAT").c_str()), ERROR_SUCCESS);
        DWORD loadedMark = 0, size = 4;
        EXPECT_EQ(RegGetValueW(HKEY_USERS, (name + u"copy").c_str(), u"KavMark", RRF_RT_REG_DWORD, nullptr,
                               &loadedMark, &size) == ERROR_SUCCESS,
                  found != nullptr);
        // Key by key and value by value at every other point.
        if (at % 2 == 1) {
            HKEY root = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (name + u"copy").c_str(), 0, KEY_READ, &root), ERROR_SUCCESS);
            Listing api;
            ListApi(root, "", kav::testing::Narrow(tree->name), api);
            RegCloseKey(root);
            EXPECT_EQ(api.keys, listing.keys);
            EXPECT_EQ(api.values, listing.values);
        }
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, (name + u"copy").c_str()), ERROR_SUCCESS);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, name.c_str()), ERROR_SUCCESS);
    }
}

// ---- Killed writers ----------------------------------------------------------------------------

// No lazy flush: its real-time timer would write states between the steps of the sequence.
class HiveCrashTest : public HiveWriteTest {
protected:
    std::string MachineConfigText() override { return "[registry]\nLazyFlushMs=86400000\n"; }
};

constexpr int kFlushes = 12;

// Flush i sets n = i, adds K<i> with data of a size that wanders across big-data boundaries,
// and every fourth flush deletes K<i-2>, so hives grow, shrink and move pages.
std::vector<BYTE> StepData(int i) {
    return Pattern(static_cast<size_t>(i) * 4999 % 41000 + 1, i);
}

// A state as text: n, then each K key with a digest of its data.
std::string Describe(int n, const std::map<int, std::vector<BYTE>>& keys) {
    std::string out = "n=" + std::to_string(n);
    for (const auto& [i, data] : keys) {
        size_t h = std::hash<std::string>()(std::string(data.begin(), data.end()));
        out += " K" + std::to_string(i) + ":" + std::to_string(h % 100000);
    }
    return out;
}

std::string ExpectedState(int flushes) {
    std::map<int, std::vector<BYTE>> keys;
    for (int i = 1; i <= flushes; ++i) {
        keys[i] = StepData(i);
        if (i % 4 == 0) keys.erase(i - 2);
    }
    return Describe(flushes, keys);
}

std::string StateOf(const KeyNode& root) {
    int n = 0;
    if (const KeyValue* v = const_cast<KeyNode&>(root).FindValue(u"n"); v && v->data.size() == 4) n = v->data[0];
    std::map<int, std::vector<BYTE>> keys;
    for (const auto& [folded, child] : root.Subkeys()) {
        KeyValue* d = child->FindValue(u"d");
        keys[std::stoi(kav::testing::Narrow(child->name).substr(1))] = d ? d->data : std::vector<BYTE>{};
    }
    return Describe(n, keys);
}

// Runs the sequence on the loaded hive at HKEY_USERS\<mount>; returns the flushes that succeeded.
int RunFlushes(const std::u16string& mount) {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_USERS, mount.c_str(), 0, KEY_ALL_ACCESS, &root) != ERROR_SUCCESS) return 0;
    int done = 0;
    for (int i = 1; i <= kFlushes; ++i) {
        DWORD n = static_cast<DWORD>(i);
        HKEY key = nullptr;
        std::u16string name = u"K" + kav::testing::Wide(std::to_string(i));
        auto data = StepData(i);
        if (RegSetValueExW(root, u"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4) ||
            RegCreateKeyExW(root, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
            break;
        bool ok = RegSetValueExW(key, u"d", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())) == 0;
        RegCloseKey(key);
        if (ok && i % 4 == 0) ok = RegDeleteKeyW(root, (u"K" + kav::testing::Wide(std::to_string(i - 2))).c_str()) == 0;
        if (!ok || RegFlushKey(root) != ERROR_SUCCESS) break;
        done = i;
    }
    RegCloseKey(root);
    return done;
}

// The state a hive's files hold, read as our loader reads them (logs replayed when dirty).
std::string StateOnDisk(const std::string& host, std::shared_ptr<KeyNode>& root) {
    auto primary = ReadBytes(host), log1 = ReadBytes(host + ".LOG1"), log2 = ReadBytes(host + ".LOG2");
    if (hive::NeedsRecovery(primary) && hive::ReplayLogs(primary, log1, log2) != ERROR_SUCCESS) return "unrecoverable";
    if (hive::ParseHive(primary.data(), primary.size(), root) != ERROR_SUCCESS) return "unreadable";
    return StateOf(*root);
}

TEST_F(HiveCrashTest, WriterKilledAnywhereLeavesACompletedOrTheInFlightFlush) {
    // How many disk changes the whole sequence makes, to spread the kill points over them.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Count", u"C:\\Hives\\count.dat"), ERROR_SUCCESS);
    auto counter = std::make_shared<core::CFaultPlan>();
    Machine().InstallFaults(counter);
    ASSERT_EQ(RunFlushes(u"Count"), kFlushes);
    Machine().InstallFaults(nullptr);
    const uint64_t mutations = counter->Count(core::HostOp::AnyMutation);
    ASSERT_GT(mutations, 100u);

    std::mt19937 rng(20261214);  // fixed seed: a failure replays
    for (int point = 0; point < 100; ++point) {
        uint64_t at = 1 + rng() % mutations;
        SCOPED_TRACE("point " + std::to_string(point) + ", killed at disk change " + std::to_string(at));
        std::u16string dir = u"C:\\Hives\\c" + kav::testing::Wide(std::to_string(point));
        std::u16string mount = u"C" + kav::testing::Wide(std::to_string(point));
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, mount.c_str(), (dir + u"\\h.dat").c_str()), ERROR_SUCCESS);
        auto plan = std::make_shared<core::CFaultPlan>();
        plan->CrashAt(core::HostOp::AnyMutation, at);
        Machine().InstallFaults(plan);
        int done = RunFlushes(mount);
        Machine().InstallFaults(nullptr);
        ASSERT_TRUE(plan->Crashed());

        std::shared_ptr<KeyNode> tree;
        std::string host = HostPath(dir + u"\\h.dat");
        std::string state = StateOnDisk(host, tree);
        std::string completed = ExpectedState(done), inFlight = ExpectedState(done + 1);
        EXPECT_TRUE(state == completed || (done < kFlushes && state == inFlight))
            << "found    " << state << "\ncompleted " << completed << "\nin flight " << inFlight;

        // Every tenth point: the files load through the registry, and hivex reads the hive we
        // save from the replayed state.
        if (point % 10 != 0 || !tree) continue;
        std::u16string copy = dir + u"copy";
        ASSERT_TRUE(CreateDirectoryW(copy.c_str(), nullptr));
        for (const char* ext : {"", ".LOG1", ".LOG2"})
            if (std::filesystem::exists(host + ext))
                std::filesystem::copy_file(host + ext, HostPath(copy + u"\\h.dat") + ext);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, (mount + u"copy").c_str(), (copy + u"\\h.dat").c_str()), ERROR_SUCCESS);
        DWORD n = 0, size = 4;
        LSTATUS rc = RegGetValueW(HKEY_USERS, (mount + u"copy").c_str(), u"n", RRF_RT_REG_DWORD, nullptr, &n, &size);
        EXPECT_TRUE(rc == ERROR_SUCCESS ? state.starts_with("n=" + std::to_string(n) + " ") || state == "n=" + std::to_string(n)
                                        : state.starts_with("n=0"));
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, (mount + u"copy").c_str()), ERROR_SUCCESS);
        if (!HaveHivex()) continue;
        std::vector<BYTE> saved;
        ASSERT_EQ(hive::SerializeHive(*tree, hive::WriteOptions{}, saved), ERROR_SUCCESS);
        WriteBytes(host + ".saved", saved);
        std::string xml = RunCommand("hivexml '" + host + ".saved' 2>/dev/null");
        size_t nodes = 0;
        for (size_t pos = 0; (pos = xml.find("<node ", pos)) != std::string::npos; ++pos) ++nodes;
        EXPECT_EQ(nodes, 1 + tree->Subkeys().size());
    }
}

// A flush of a few hundred pages has a log larger than the writer gathers at once, so the log
// reaches its file in several writes. Killed anywhere in that flush, the files hold the hive
// before it or, once the whole log is in place, the hive after it.
TEST_F(HiveCrashTest, LargeFlushKilledAnywhereLeavesTheOldOrTheNewHive) {
    constexpr int kValues = 200;
    // Two pages and a bit each; the second round changes every other one in place, so the flush
    // writes the primary in many runs with clean pages between them.
    constexpr size_t kValueBytes = 8188;
    auto data = [](int round, int i) { return Pattern(kValueBytes, (round == 2 && i % 2 == 0 ? 2 : 1) + i); };
    auto fill = [&](HKEY root, int round) {
        for (int i = 0; i < kValues; ++i)
            if (round == 1 || i % 2 == 0) Set(root, u"v" + kav::testing::Wide(std::to_string(i)), REG_BINARY, data(round, i));
    };
    auto roundOnDisk = [&](const std::string& host) {
        auto primary = ReadBytes(host);
        if (hive::NeedsRecovery(primary) &&
            hive::ReplayLogs(primary, ReadBytes(host + ".LOG1"), ReadBytes(host + ".LOG2")) != ERROR_SUCCESS)
            return -1;
        std::shared_ptr<KeyNode> root;
        if (hive::ParseHive(primary.data(), primary.size(), root) != ERROR_SUCCESS) return -1;
        for (int round : {1, 2}) {
            bool all = true;
            for (int i = 0; i < kValues && all; ++i) {
                const KeyValue* v = root->FindValue(u"v" + kav::testing::Wide(std::to_string(i)));
                all = v && v->data == data(round, i);
            }
            if (all) return round;
        }
        return 0;  // a mixture
    };
    // Loads a fresh hive holding round 1 and changes every value to round 2, unflushed.
    auto prepare = [&](const std::u16string& name, HKEY& root) {
        const std::u16string dir = u"C:\\Hives\\" + name;
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, name.c_str(), (dir + u"\\h.dat").c_str()), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, name.c_str(), 0, KEY_ALL_ACCESS, &root), ERROR_SUCCESS);
        fill(root, 1);
        ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
        fill(root, 2);
    };

    HKEY root = nullptr;
    prepare(u"count", root);
    auto counter = std::make_shared<core::CFaultPlan>();
    Machine().InstallFaults(counter);
    ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
    Machine().InstallFaults(nullptr);
    RegCloseKey(root);
    const uint64_t writes = counter->Count(core::HostOp::Write);
    ASSERT_GE(writes, 40u);  // the log's few, then the primary's many runs
    const std::string countHost = HostPath(u"C:\\Hives\\count\\h.dat");
    ASSERT_GT(std::max(std::filesystem::file_size(countHost + ".LOG1"), std::filesystem::file_size(countHost + ".LOG2")),
              3 * 256 * 1024u);
    EXPECT_EQ(roundOnDisk(countHost), 2);

    for (uint64_t at : {uint64_t{1}, uint64_t{2}, uint64_t{4}, writes / 2, writes - 1, writes}) {
        SCOPED_TRACE("killed at write " + std::to_string(at) + " of " + std::to_string(writes));
        const std::u16string name = u"k" + kav::testing::Wide(std::to_string(at));
        prepare(name, root);
        auto plan = std::make_shared<core::CFaultPlan>();
        plan->CrashAt(core::HostOp::Write, at);
        Machine().InstallFaults(plan);
        EXPECT_NE(RegFlushKey(root), ERROR_SUCCESS);
        Machine().InstallFaults(nullptr);
        RegCloseKey(root);
        const int found = roundOnDisk(HostPath(u"C:\\Hives\\" + name + u"\\h.dat"));
        EXPECT_TRUE(found == 1 || found == 2) << "found " << found;
        // The log takes the first writes; killed among the primary's pages, the log finishes them.
        if (at > writes / 2) {
            EXPECT_EQ(found, 2);
        }
    }
}

}  // namespace
}  // namespace kav::registry

namespace kav::registry {
namespace {

// A loaded hive is a view of its file until its first flush writes the file in place: keys never
// read before a flush that moved their cells (a value grown in front of them) read afterwards as
// loaded, and so does the file after an unload. The view is counted by a fault plan, and a load
// whose map fails fails and mounts nothing.
// A reader walking a loaded hive handle by handle enumerates levels from the image and lets each
// key go as its handle closes. What it reads is the decoded tree's, in its order; a key changed
// while its level stays in the image enumerates changed; a key let go by one handle is still the
// key another handle holds.
TEST_F(HiveWriteTest, ApiWalkReadsWhatTheDecodedTreeHolds) {
    const char16_t* file = u"C:\\Hives\\NTUSER.DAT";
    ASSERT_NO_FATAL_FAILURE(PlaceFixture("NTUSER.DAT", file));
    std::shared_ptr<KeyNode> tree;
    const auto bytes = ReadBytes(HostPath(file));
    ASSERT_EQ(hive::ParseHive(bytes.data(), bytes.size(), tree), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Real", file), ERROR_SUCCESS);

    size_t keys = 0, values = 0;
    std::vector<WCHAR> nameBuffer(16384);
    std::vector<BYTE> data(1 << 20);
    std::function<void(HKEY, const KeyNode&, const std::string&)> walk = [&](HKEY key, const KeyNode& want,
                                                                             const std::string& path) {
        SCOPED_TRACE(path);
        ++keys;
        DWORD subkeys = 0, valueCount = 0;
        ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &valueCount,
                                   nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(subkeys, want.Subkeys().size());
        ASSERT_EQ(valueCount, want.Values().size());
        for (DWORD i = 0; i < valueCount; ++i) {
            DWORD cch = static_cast<DWORD>(nameBuffer.size()), type = 0, cb = static_cast<DWORD>(data.size());
            ASSERT_EQ(RegEnumValueW(key, i, nameBuffer.data(), &cch, nullptr, &type, data.data(), &cb),
                      ERROR_SUCCESS);
            const KeyValue& v = want.Values()[i];
            EXPECT_EQ(std::u16string(nameBuffer.data(), cch), v.name);
            EXPECT_EQ(type, v.type);
            EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + cb), v.data);
            ++values;
        }
        DWORD i = 0;
        for (const auto& [folded, child] : want.Subkeys()) {
            WCHAR name[256], cls[256];
            DWORD cch = 256, cchClass = 256;
            FILETIME written{};
            ASSERT_EQ(RegEnumKeyExW(key, i++, name, &cch, nullptr, cls, &cchClass, &written), ERROR_SUCCESS);
            ASSERT_EQ(std::u16string(name, cch), child->name);
            EXPECT_EQ(std::u16string(cls, cchClass), child->className);
            EXPECT_EQ(static_cast<LONGLONG>((static_cast<ULONGLONG>(written.dwHighDateTime) << 32) |
                                            written.dwLowDateTime),
                      child->lastWrite);
            HKEY sub = nullptr;  // through the backup privilege, as some keys of the hive refuse others
            ASSERT_EQ(RegOpenKeyExW(key, name, REG_OPTION_BACKUP_RESTORE, KEY_READ, &sub), ERROR_SUCCESS);
            walk(sub, *child, path + "\\" + kav::testing::Narrow(child->name));
            RegCloseKey(sub);
        }
        WCHAR name[256];
        DWORD cch = 256;
        EXPECT_EQ(RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    };
    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Real", 0, KEY_READ, &root), ERROR_SUCCESS);
    walk(root, *tree, "Real");
    EXPECT_GT(keys, 1000u);
    EXPECT_GT(values, 1000u);

    // Two handles on one key: closing one must not let go of the key the other still holds.
    HKEY first = nullptr, second = nullptr, third = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Real\\Console", 0, KEY_ALL_ACCESS, &first), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Real\\Console", 0, KEY_ALL_ACCESS, &second), ERROR_SUCCESS);
    RegCloseKey(first);
    Set(second, u"KavMark", REG_DWORD, {7, 0, 0, 0});
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Real\\Console", 0, KEY_READ, &third), ERROR_SUCCESS);
    DWORD mark = 0, cb = 4;
    EXPECT_EQ(RegQueryValueExW(third, u"KavMark", nullptr, nullptr, reinterpret_cast<BYTE*>(&mark), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(mark, 7u);
    RegCloseKey(third);

    // The key just changed enumerates with its new last-write time from the handle enumerating
    // its level, which stays in the image.
    FILETIME changed{};
    ASSERT_EQ(RegQueryInfoKeyW(second, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &changed),
              ERROR_SUCCESS);
    const KeyNode* console = tree->FindSubkey(u"Console");
    ASSERT_NE(console, nullptr);
    ASSERT_NE(
        static_cast<LONGLONG>((static_cast<ULONGLONG>(changed.dwHighDateTime) << 32) | changed.dwLowDateTime),
        console->lastWrite);
    DWORD index = 0;
    for (const auto& [folded, child] : tree->Subkeys()) {
        if (child.get() == console) break;
        ++index;
    }
    WCHAR name[256];
    DWORD cch = 256;
    FILETIME written{};
    ASSERT_EQ(RegEnumKeyExW(root, index, name, &cch, nullptr, nullptr, nullptr, &written), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, cch), u"Console");
    EXPECT_EQ(written.dwLowDateTime, changed.dwLowDateTime);
    EXPECT_EQ(written.dwHighDateTime, changed.dwHighDateTime);
    RegCloseKey(second);
    RegCloseKey(root);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Real"), ERROR_SUCCESS);
}

TEST_F(HiveWriteTest, KeysNotReadBeforeAFlushReadAsLoaded) {
    const char16_t* file = u"C:\\Hives\\view.dat";
    auto value = [](int g, int k) { return Pattern(8 + (g * 131 + k) % 300, g * 7 + k); };
    auto path = [](const char16_t* mount, int g, int k) {
        std::string p = "\\G" + std::to_string(g) + "\\K" + std::to_string(k);
        return std::u16string(mount) + std::u16string(p.begin(), p.end());
    };
    constexpr int kGroups = 3, kKeys = 150;
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"View", file), ERROR_SUCCESS);
    for (int g = 0; g < kGroups; ++g)
        for (int k = 0; k < kKeys; ++k) {
            HKEY key = Open(path(u"View", g, k));
            Set(key, u"v", REG_BINARY, value(g, k));
            RegCloseKey(key);
        }
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"View"), ERROR_SUCCESS);

    auto plan = std::make_shared<core::CFaultPlan>();
    plan->Fail(core::HostOp::Map, 1, ENOMEM);
    Machine().InstallFaults(plan);
    EXPECT_EQ(RegLoadKeyW(HKEY_USERS, u"View", file), ERROR_NOT_ENOUGH_MEMORY);
    HKEY none = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"View", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"View", file), ERROR_SUCCESS);
    Machine().InstallFaults(nullptr);
    EXPECT_EQ(plan->Count(core::HostOp::Map), 2u);

    auto check = [&](const char16_t* mount) {
        for (int g = 0; g < kGroups; ++g)
            for (int k = 0; k < kKeys; ++k) {
                std::vector<BYTE> data(1024);
                DWORD type = 0, cb = static_cast<DWORD>(data.size());
                ASSERT_EQ(RegGetValueW(HKEY_USERS, path(mount, g, k).c_str(), u"v", RRF_RT_ANY, &type, data.data(),
                                       &cb),
                          ERROR_SUCCESS)
                    << g << "\\" << k;
                data.resize(cb);
                EXPECT_EQ(data, value(g, k)) << g << "\\" << k;
            }
    };
    // Small changes fit the file's free cells: the image stays a view of the file, the pages
    // the flushes write its own, and keys never read before read as loaded all the same.
    for (int round = 0; round < 2; ++round) {
        HKEY small = Open(path(u"View", 1, 7 + round));
        DWORD d = 0x1234 + round;
        ASSERT_EQ(RegSetValueExW(small, u"d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4), ERROR_SUCCESS);
        ASSERT_EQ(RegFlushKey(small), ERROR_SUCCESS);
        RegCloseKey(small);
        check(u"View");
    }

    // The first group's values grow, which moves every cell written after them.
    HKEY first = Open(u"View\\G0\\K0");
    Set(first, u"grown", REG_BINARY, Pattern(64 * 1024, 3));
    ASSERT_EQ(RegFlushKey(first), ERROR_SUCCESS);
    Set(first, u"grown", REG_BINARY, Pattern(96 * 1024, 4));
    ASSERT_EQ(RegFlushKey(first), ERROR_SUCCESS);
    RegCloseKey(first);
    check(u"View");
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"View"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Again", file), ERROR_SUCCESS);
    check(u"Again");
    for (int round = 0; round < 2; ++round) {
        DWORD d = 0, cb = 4;
        EXPECT_EQ(RegGetValueW(HKEY_USERS, path(u"Again", 1, 7 + round).c_str(), u"d", RRF_RT_REG_DWORD, nullptr,
                               &d, &cb),
                  ERROR_SUCCESS);
        EXPECT_EQ(d, 0x1234u + round);
    }
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Again"), ERROR_SUCCESS);
}

// Flushes of many keys changed in a loaded file (whose image is a view of it): the pages about
// to be written are made the image's own together, the view's other pages let go, so each round
// reads back whole from the image and the file, after a failed flush too (its pages still
// unwritten, and the keys created and deleted then, must reach the file with the next flush).
class HiveViewWriteTest : public HiveWriteTest {
protected:
    // No lazy flush: the test decides which flush meets the failing write.
    std::string MachineConfigText() override { return "[registry]\nLazyFlushMs=86400000\n"; }
};

TEST_F(HiveViewWriteTest, ManyKeysChangedInAViewReadBackAfterEachFlush) {
    const char16_t* file = u"C:\\Hives\\many.dat";
    constexpr int kGroups = 4, kKeys = 250;
    std::map<std::pair<int, int>, std::vector<BYTE>> model;
    auto path = [](const char16_t* mount, int g, int k) {
        std::string p = "\\G" + std::to_string(g) + "\\K" + std::to_string(k);
        return std::u16string(mount) + std::u16string(p.begin(), p.end());
    };
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Many", file), ERROR_SUCCESS);
    for (int g = 0; g < kGroups; ++g)
        for (int k = 0; k < kKeys; ++k) {
            HKEY key = Open(path(u"Many", g, k));
            model[{g, k}] = Pattern(100 + k % 50, g + k);
            Set(key, u"v", REG_BINARY, model[{g, k}]);
            RegCloseKey(key);
        }
    // Free cells for the new keys and grown values to go to, so that the image stays a view.
    HKEY pad = Open(u"Many\\G0\\K0");
    for (int i = 0; i < 8; ++i)
        Set(pad, u"pad" + kav::testing::Wide(std::to_string(i)), REG_BINARY, Pattern(8000));
    ASSERT_EQ(RegFlushKey(pad), ERROR_SUCCESS);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(RegDeleteValueW(pad, (u"pad" + kav::testing::Wide(std::to_string(i))).c_str()),
                  ERROR_SUCCESS);
    RegCloseKey(pad);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Many"), ERROR_SUCCESS);

    std::vector<std::pair<int, int>> deleted;
    auto check = [&](const char16_t* mount) {
        for (const auto& [g, k] : deleted) {
            HKEY gone = nullptr;
            EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, path(mount, g, k).c_str(), 0, KEY_READ, &gone),
                      ERROR_FILE_NOT_FOUND)
                << g << "\\" << k;
        }
        for (const auto& [at, data] : model) {
            std::vector<BYTE> got(1024);
            DWORD cb = static_cast<DWORD>(got.size());
            ASSERT_EQ(RegGetValueW(HKEY_USERS, path(mount, at.first, at.second).c_str(), u"v", RRF_RT_ANY,
                                   nullptr, got.data(), &cb),
                      ERROR_SUCCESS)
                << at.first << "\\" << at.second;
            got.resize(cb);
            ASSERT_EQ(got, data) << at.first << "\\" << at.second;
        }
    };
    // Every step changes keys spread over the whole file: same-sized values (written in their
    // cells), a few that grow (written elsewhere), and in one round new keys.
    auto change = [&](int round, int every, bool create) {
        Clock().AdvanceMs(1000);  // a changed key gets a time of its own, as it does in real use
        for (int g = 0; g < kGroups; ++g)
            for (int k = round % every; k < kKeys; k += every) {
                std::vector<BYTE>& data = model[{g, k}];
                data = Pattern(data.size() + (k % 40 == 0 ? 64 : 0), round * 31 + k);
                HKEY key = Open(path(u"Many", g, k));
                Set(key, u"v", REG_BINARY, data);
                RegCloseKey(key);
            }
        for (int k = 1; create && k < kKeys; k += 25) {
            ASSERT_EQ(RegDeleteKeyW(HKEY_USERS, path(u"Many", 2, k).c_str()), ERROR_SUCCESS);
            model.erase({2, k});
            deleted.emplace_back(2, k);
        }
        for (int k = kKeys; create && k < kKeys + 20; ++k) {
            model[{round % kGroups, k}] = Pattern(70, round + k);
            HKEY key = Open(path(u"Many", round % kGroups, k));
            Set(key, u"v", REG_BINARY, model[{round % kGroups, k}]);
            RegCloseKey(key);
        }
    };
    auto flush = [&] {
        HKEY root = Open(u"Many");
        LSTATUS rc = RegFlushKey(root);
        RegCloseKey(root);
        return rc;
    };

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Many", file), ERROR_SUCCESS);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        change(round, 3, false);
        ASSERT_EQ(flush(), ERROR_SUCCESS);
        check(u"Many");
    }
    auto plan = std::make_shared<core::CFaultPlan>();
    plan->Fail(core::HostOp::Write, 1, EIO);
    Machine().InstallFaults(plan);
    change(3, 4, true);
    EXPECT_NE(flush(), ERROR_SUCCESS);
    Machine().InstallFaults(nullptr);
    check(u"Many");
    change(4, 5, false);
    ASSERT_EQ(flush(), ERROR_SUCCESS);
    check(u"Many");
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Many"), ERROR_SUCCESS);

    EXPECT_FALSE(hive::NeedsRecovery(ReadBytes(HostPath(file))));
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Again", file), ERROR_SUCCESS);
    check(u"Again");
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Again"), ERROR_SUCCESS);
}

// ---- A flush's write beside other users of the registry ----------------------------------------

class HiveConcurrentFlushTest : public HiveWriteTest {
protected:
    // No lazy flush within the test: the only writes of the hives are the test's own.
    std::string MachineConfigText() override { return "[registry]\nLazyFlushMs=86400000\n"; }
    // The DWORD `name` of `key` in the hive `file` as its files recover, or -1.
    int Stored(const char16_t* file, const char16_t* key, const char16_t* name) {
        const auto bytes = Recovered(HostPath(file));
        std::shared_ptr<KeyNode> root;
        if (bytes.empty() || hive::ParseHive(bytes.data(), bytes.size(), root) != ERROR_SUCCESS) return -1;
        KeyNode* k = root->FindSubkey(key);
        KeyValue* v = k ? k->FindValue(name) : nullptr;
        return v && v->data.size() == 4 ? static_cast<int>(v->data[0]) : -1;
    }
    // Calls `flush` with the first flush to disk below C:\Hives held up until `during`, run on
    // another thread of the test's process, sets its promise; that thread is joined after.
    void WhileFirstHiveSyncs(const std::function<LSTATUS()>& flush,
                             const std::function<void(std::promise<void>&)>& during) {
        std::promise<void> ready;
        std::thread other;
        auto plan = std::make_shared<core::CFaultPlan>();
        plan->BeforeUnder(core::HostOp::Sync, u"C:\\Hives", 1, [&] {
            other = std::thread([&] {
                core::CThreadScope scope(m_process);
                during(ready);
            });
            ready.get_future().wait();
        });
        Machine().InstallFaults(plan);
        EXPECT_EQ(flush(), ERROR_SUCCESS);
        ASSERT_TRUE(other.joinable()) << "the write was not caught at its first flush to disk";
        other.join();
        Machine().InstallFaults(nullptr);
    }
};

// While one hive's files are being written (caught at its log's flush to disk), the registry is
// free: another thread reads the hive being written and another hive, changes both and flushes
// the other one; its flush of the first hive waits for the write and then writes its own change.
// Both hives' files end whole, holding every flushed change.
TEST_F(HiveConcurrentFlushTest, AHiveBeingWrittenLeavesTheRegistryToOtherCallers) {
    const char16_t* fileA = u"C:\\Hives\\a.dat";
    const char16_t* fileB = u"C:\\Hives\\b.dat";
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"A", fileA), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"B", fileB), ERROR_SUCCESS);
    HKEY a = Open(u"A\\Data");
    HKEY b = Open(u"B\\Data");
    Set(a, u"v", REG_DWORD, {1, 0, 0, 0});
    Set(b, u"v", REG_DWORD, {1, 0, 0, 0});
    ASSERT_EQ(RegFlushKey(a), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(b), ERROR_SUCCESS);
    Set(a, u"v", REG_DWORD, {2, 0, 0, 0});
    Set(a, u"big", REG_BINARY, Pattern(200000));

    CRegistry* reg = RegistryOf(Machine());
    ASSERT_NE(reg, nullptr);
    bool lockFree = false;
    DWORD readA = 0, readB = 0;
    LSTATUS flushB = ERROR_GEN_FAILURE, flushA = ERROR_GEN_FAILURE;
    // The hive's own file was opened before the plan came, so its log's flush is the one caught:
    // the first flush to disk below the folder, as nothing else is written meanwhile.
    WhileFirstHiveSyncs(
        [&] { return RegFlushKey(a); },
        [&](std::promise<void>& changed) {
            // Never waits: held, the lock would leave this thread out.
            lockFree = reg->m_lock.try_lock();
            if (lockFree) {
                DWORD cb = sizeof readA;
                RegQueryValueExW(a, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&readA), &cb);
                cb = sizeof readB;
                RegQueryValueExW(b, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&readB), &cb);
                Set(b, u"v", REG_DWORD, {3, 0, 0, 0});
                Set(a, u"v", REG_DWORD, {3, 0, 0, 0});
                flushB = RegFlushKey(b);
                reg->m_lock.unlock();
            }
            changed.set_value();
            if (lockFree) flushA = RegFlushKey(a);
        });

    EXPECT_TRUE(lockFree) << "the registry lock is held while a hive's files are written";
    EXPECT_EQ(readA, 2u);
    EXPECT_EQ(readB, 1u);
    EXPECT_EQ(flushB, ERROR_SUCCESS);
    EXPECT_EQ(flushA, ERROR_SUCCESS);
    EXPECT_EQ(Stored(fileB, u"Data", u"v"), 3);
    // The change made while A was being written is A's second write, not lost to the first.
    EXPECT_EQ(Stored(fileA, u"Data", u"v"), 3);
    EXPECT_FALSE(hive::NeedsRecovery(ReadBytes(HostPath(fileA))));
    EXPECT_FALSE(hive::NeedsRecovery(ReadBytes(HostPath(fileB))));
    RegCloseKey(a);
    RegCloseKey(b);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"A"), ERROR_SUCCESS);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"B"), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"A", fileA), ERROR_SUCCESS);
    std::vector<BYTE> big(200000);
    DWORD cb = static_cast<DWORD>(big.size());
    EXPECT_EQ(RegGetValueW(HKEY_USERS, u"A\\Data", u"big", RRF_RT_REG_BINARY, nullptr, big.data(), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(big, Pattern(200000));
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"A"), ERROR_SUCCESS);
}

// A flush of every hive is writing the first of two user hives when another thread takes the
// registry and unloads both: the unload of the one being written waits for its write, the other
// is unloaded (and written) before the flush comes to it. Every hive ends whole with its change,
// and the flush, coming back to hives no longer loaded, touches nothing of them.
TEST_F(HiveConcurrentFlushTest, HivesUnloadedWhileAFlushOfAllWritesThem) {
    const char16_t* fileA = u"C:\\Hives\\a.dat";
    const char16_t* fileB = u"C:\\Hives\\b.dat";
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"A", fileA), ERROR_SUCCESS);
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"B", fileB), ERROR_SUCCESS);
    for (const char16_t* key : {u"A\\Data", u"B\\Data"}) {
        HKEY k = Open(key);
        Set(k, u"v", REG_DWORD, {4, 0, 0, 0});
        RegCloseKey(k);
    }
    CRegistry* reg = RegistryOf(Machine());
    ASSERT_NE(reg, nullptr);
    bool lockFree = false;
    LSTATUS unloadA = ERROR_GEN_FAILURE, unloadB = ERROR_GEN_FAILURE;
    // The machine's hives come first and lie elsewhere: the first flush to disk below the folder
    // is A's log.
    WhileFirstHiveSyncs([&] { return RegFlushKey(HKEY_USERS); },
                        [&](std::promise<void>& held) {
                            // Never waits: held, the lock would leave this thread out.
                            lockFree = reg->m_lock.try_lock();
                            held.set_value();
                            if (!lockFree) return;
                            unloadA = RegUnLoadKeyW(HKEY_USERS, u"A");
                            unloadB = RegUnLoadKeyW(HKEY_USERS, u"B");
                            reg->m_lock.unlock();
                        });

    ASSERT_TRUE(lockFree) << "the registry lock is held while a hive's files are written";
    EXPECT_EQ(unloadA, ERROR_SUCCESS);
    EXPECT_EQ(unloadB, ERROR_SUCCESS);
    EXPECT_EQ(Stored(fileA, u"Data", u"v"), 4);
    EXPECT_EQ(Stored(fileB, u"Data", u"v"), 4);
    EXPECT_FALSE(hive::NeedsRecovery(ReadBytes(HostPath(fileA))));
    EXPECT_FALSE(hive::NeedsRecovery(ReadBytes(HostPath(fileB))));
    // Let go whole: loaded again at once.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"A", fileA), ERROR_SUCCESS);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"A"), ERROR_SUCCESS);
}

// Two users' flushes of one hive that come while a write of it is under way are both held by the
// next write, made once, and each returns with that write's result, though a third change came
// while it was being written: neither waits for a write of that change, nor writes again after a
// failure. The hive's files end whole; after a failure the next flush writes the changes.
class HiveGroupCommitTest : public HiveConcurrentFlushTest, public ::testing::WithParamInterface<bool> {
protected:
    CHive* HiveOf(const std::u16string& fullName) {
        CRegistry* reg = RegistryOf(Machine());
        std::lock_guard<core::CRecursiveLock> g(reg->m_lock);
        auto node = reg->Lookup(fullName);
        return node ? node->hive : nullptr;
    }
};

TEST_P(HiveGroupCommitTest, FlushesWaitingForOneWriteShareTheNext) {
    const bool fails = GetParam();
    const char16_t* file = u"C:\\Hives\\a.dat";
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"A", file), ERROR_SUCCESS);
    HKEY key = Open(u"A\\Data");
    Set(key, u"first", REG_DWORD, {1, 0, 0, 0});
    CHive* hive = HiveOf(u"\\REGISTRY\\USER\\A");
    ASSERT_NE(hive, nullptr);
    auto waiting = [&] {
        std::lock_guard<std::mutex> w(hive->writeLock);
        return hive->waiting;
    };
    auto onThread = [&](const std::function<void()>& work) {
        return std::thread([&, work] {
            core::CThreadScope scope(m_process);
            work();
        });
    };
    LSTATUS flushX = ERROR_GEN_FAILURE, flushY = ERROR_GEN_FAILURE;
    std::thread x, y;
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> w(hive->writeLock);
        before = hive->prepared;
    }
    // Only the logs' flushes to disk count below the folder (the hive file was opened before the
    // plan): the first is the write of "first", the second the write that holds both users'.
    auto plan = std::make_shared<core::CFaultPlan>();
    plan->BeforeUnder(core::HostOp::Sync, u"C:\\Hives", 1, [&] {
        x = onThread([&] {
            Set(key, u"x", REG_DWORD, {2, 0, 0, 0});
            flushX = RegFlushKey(key);
        });
        y = onThread([&] {
            Set(key, u"y", REG_DWORD, {3, 0, 0, 0});
            flushY = RegFlushKey(key);
        });
        while (waiting() < 2) std::this_thread::yield();
    });
    plan->BeforeUnder(core::HostOp::Sync, u"C:\\Hives", 2, [&] {
        onThread([&] { Set(key, u"z", REG_DWORD, {4, 0, 0, 0}); }).join();
        // This very flush to disk fails, once.
        if (fails) plan->Fail(core::HostOp::Sync, plan->Count(core::HostOp::Sync), EIO);
    });
    Machine().InstallFaults(plan);
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    x.join();
    y.join();
    Machine().InstallFaults(nullptr);

    {
        std::lock_guard<std::mutex> w(hive->writeLock);
        EXPECT_EQ(hive->prepared - before, 2u) << "the two users' flushes were not held by one write";
    }
    EXPECT_EQ(flushX != ERROR_SUCCESS, fails);
    EXPECT_EQ(flushY, flushX) << "the write answered only one of the flushes it held";
    EXPECT_EQ(Stored(file, u"Data", u"first"), 1);
    EXPECT_EQ(Stored(file, u"Data", u"x"), fails ? -1 : 2);
    EXPECT_EQ(Stored(file, u"Data", u"y"), fails ? -1 : 3);
    EXPECT_EQ(Stored(file, u"Data", u"z"), -1);
    EXPECT_FALSE(hive::NeedsRecovery(ReadBytes(HostPath(file))));
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    for (const auto& [name, value] : {std::pair{u"x", 2}, {u"y", 3}, {u"z", 4}})
        EXPECT_EQ(Stored(file, u"Data", name), value) << "the flush after them missed a change";
    RegCloseKey(key);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"A"), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(WriteEndsWellOrFails, HiveGroupCommitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fails" : "EndsWell"; });

}  // namespace
}  // namespace kav::registry
