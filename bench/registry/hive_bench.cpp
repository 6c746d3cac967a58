// Hive benchmark: generates a hive of 200,000 keys and 500,000 values (about 50 MB), then
// times our load and full walk against libhivex opening and walking the same file, and the
// flush of the whole hive as a ratio to reading it. Prints memory per key of the loaded tree.
// Usage: bench_registry_hive [DIR] (the hive is written there, default the temp folder).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "core/core.h"
#include "registry/hive/regf.h"
#include "registry/registry.h"
#include "security/security.h"

#ifdef KAV_HAVE_HIVEX
#include <hivex.h>
#endif

using namespace kav::registry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGroups = 100;
constexpr int kKeysPerGroup = 2000;  // 200,000 keys below the groups

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

size_t HeapBytes() {
    return mallinfo2().uordblks + mallinfo2().hblkhd;
}

std::shared_ptr<KeyNode> Generate(size_t& keys, size_t& values) {
    auto root = std::make_shared<KeyNode>();
    root->name = u"BenchRoot";
    root->lastWrite = 133000000000000000LL;
    keys = values = 0;
    std::vector<BYTE> blob(300);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i * 31);
    for (int g = 0; g < kGroups; ++g) {
        auto group = std::make_shared<KeyNode>();
        group->name = u"Group" + std::u16string(1, u'A' + g / 26 % 26) + std::u16string(1, u'a' + g % 26);
        group->lastWrite = root->lastWrite + g;
        for (int k = 0; k < kKeysPerGroup; ++k) {
            auto key = std::make_shared<KeyNode>();
            std::string name = "Setting-" + std::to_string(k);
            key->name.assign(name.begin(), name.end());
            key->lastWrite = group->lastWrite + k;
            int nvalues = (k % 2 == 0) ? 2 : 3;  // 2.5 values per key on average
            for (int v = 0; v < nvalues; ++v) {
                KeyValue value;
                std::string vn = "Value" + std::to_string(v);
                value.name.assign(vn.begin(), vn.end());
                if (v == 0) {
                    value.type = 4;
                    value.data = {static_cast<BYTE>(k), static_cast<BYTE>(k >> 8), 0, 0};
                } else if (v == 1) {
                    std::u16string text = u"C:\\A\\" + key->name;
                    value.type = 1;
                    value.data.assign(reinterpret_cast<const BYTE*>(text.c_str()),
                                      reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
                } else {
                    value.type = 3;
                    value.data.assign(blob.begin(), blob.begin() + 8 + (k % 24));
                }
                key->values.push_back(std::move(value));
                ++values;
            }
            group->subkeys[FoldName(key->name)] = std::move(key);
            ++keys;
        }
        root->subkeys[FoldName(group->name)] = std::move(group);
        ++keys;
    }
    return root;
}

struct Walk {
    size_t keys = 0, values = 0, bytes = 0;
};

Walk WalkTree(const KeyNode& node) {
    Walk w;
    std::function<void(const KeyNode&)> visit = [&](const KeyNode& k) {
        ++w.keys;
        w.bytes += k.name.size();
        for (const auto& v : k.values) {
            ++w.values;
            w.bytes += v.name.size() + v.data.size();
        }
        for (const auto& [folded, child] : k.subkeys) visit(*child);
    };
    visit(node);
    return w;
}

#ifdef KAV_HAVE_HIVEX
Walk WalkHivex(hive_h* h) {
    Walk w;
    std::function<void(hive_node_h)> visit = [&](hive_node_h node) {
        ++w.keys;
        char* name = hivex_node_name(h, node);
        w.bytes += name ? strlen(name) : 0;
        free(name);
        hive_value_h* vals = hivex_node_values(h, node);
        for (size_t i = 0; vals && vals[i]; ++i) {
            ++w.values;
            char* key = hivex_value_key(h, vals[i]);
            w.bytes += key ? strlen(key) : 0;
            free(key);
            hive_type t;
            size_t len = 0;
            char* data = hivex_value_value(h, vals[i], &t, &len);
            w.bytes += len;
            free(data);
        }
        free(vals);
        hive_node_h* kids = hivex_node_children(h, node);
        for (size_t i = 0; kids && kids[i]; ++i) visit(kids[i]);
        free(kids);
    };
    visit(hivex_root(h));
    return w;
}
#endif

// Walks a key through the Win32 API, reading every value's data.
void WalkApi(HKEY key, Walk& w) {
    ++w.keys;
    std::vector<BYTE> data(1 << 16);
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256, type = 0, cb = static_cast<DWORD>(data.size());
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &cb) != ERROR_SUCCESS) break;
        ++w.values;
        w.bytes += cch + cb;
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        WalkApi(child, w);
        RegCloseKey(child);
    }
}

void EnableHivePrivileges() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME}) {
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
            AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    }
    CloseHandle(token);
}

// The same hive through a booted machine: RegLoadKeyW, enumeration of every key and value,
// one change and RegFlushKey, RegUnLoadKeyW.
void MeasureApi(const std::filesystem::path& dir, const std::filesystem::path& file) {
    auto root = dir / "kav_bench_machine";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "drives" / "C");
    std::ofstream(root / "machine.ini") << "[machine]\nComputerName=BENCH\nClock=virtual\n";
    std::filesystem::copy_file(file, root / "drives" / "C" / "bench.dat");
    DWORD err = 0;
    auto machine = kav::BootMachine(root, &err);
    if (!machine) {
        printf("api: machine boot failed (%u)\n", err);
        return;
    }
    {
        kav::core::CThreadScope scope(
            machine->CreateProcessObject(kav::core::ProcessParams{u"C:\\bench.exe"}));
        EnableHivePrivileges();
        auto t0 = Clock::now();
        LSTATUS rc = RegLoadKeyW(HKEY_USERS, u"Bench", u"C:\\bench.dat");
        HKEY key = nullptr;
        if (rc == ERROR_SUCCESS) rc = RegOpenKeyExW(HKEY_USERS, u"Bench", 0, KEY_ALL_ACCESS, &key);
        if (rc != ERROR_SUCCESS) {
            printf("api: load failed (%d)\n", rc);
        } else {
            Walk w;
            WalkApi(key, w);
            double load = Seconds(t0);
            DWORD v = 1;
            RegSetKeyValueW(key, u"GroupAa\\Setting-0", u"Value0", REG_DWORD, &v, 4);
            t0 = Clock::now();
            rc = RegFlushKey(key);
            double flush = Seconds(t0);
            RegCloseKey(key);
            RegUnLoadKeyW(HKEY_USERS, u"Bench");
            printf(
                "api:   RegLoadKeyW + enumerate %.3f s (%zu keys, %zu values); RegFlushKey %.3f s (rc %d)\n",
                load, w.keys, w.values, flush, rc);
        }
    }
    kav::ShutdownMachine(machine);
    machine.reset();
    std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    std::filesystem::path file = dir / "kav_bench_hive.dat";

    size_t keys, values;
    auto tree = Generate(keys, values);
    std::vector<BYTE> image;
    hive::WriteOptions options;
    options.timestamp = 133000000000000000LL;
    auto t0 = Clock::now();
    if (hive::SerializeHive(*tree, options, image) != ERROR_SUCCESS) return 1;
    double serialize = Seconds(t0);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    double flush = Seconds(t0);
    tree.reset();
    printf("hive: %zu keys, %zu values, %.1f MB\n", keys + 1, values, image.size() / 1e6);
    image.clear();
    image.shrink_to_fit();

    size_t heapBefore = HeapBytes();
    t0 = Clock::now();
    std::vector<BYTE> bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.resize(std::filesystem::file_size(file));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    double read = Seconds(t0);
    std::shared_ptr<KeyNode> root;
    if (hive::ParseHive(bytes.data(), bytes.size(), root) != ERROR_SUCCESS) return 1;
    double parse = Seconds(t0) - read;
    bytes.clear();
    bytes.shrink_to_fit();
    Walk ours = WalkTree(*root);
    double oursLoad = Seconds(t0);
    printf("ours:  read %.3f s, parse %.3f s, walk %.3f s\n", read, parse, oursLoad - read - parse);
    size_t heapAfter = HeapBytes();
    printf("ours:  load + walk %.3f s (%zu keys, %zu values, %zu bytes)\n", oursLoad, ours.keys, ours.values,
           ours.bytes);
    printf("memory: %.0f bytes per key (tree resident, values included)\n",
           static_cast<double>(heapAfter - heapBefore) / static_cast<double>(ours.keys));

#ifdef KAV_HAVE_HIVEX
    t0 = Clock::now();
    hive_h* h = hivex_open(file.c_str(), 0);
    if (!h) return 1;
    Walk theirs = WalkHivex(h);
    hivex_close(h);
    double hivexLoad = Seconds(t0);
    printf("hivex: open + walk %.3f s (%zu keys, %zu values)\n", hivexLoad, theirs.keys, theirs.values);
    printf("ratio ours/hivex: %.2f (target <= 1.5)\n", oursLoad / hivexLoad);
#endif
    printf("flush: serialize %.3f s, with write %.3f s (target < 1 s); flush/read ratio %.2f\n", serialize,
           flush, flush / oursLoad);
    MeasureApi(dir, file);
    std::filesystem::remove(file);
    return 0;
}
