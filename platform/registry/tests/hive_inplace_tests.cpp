// Flushes that write changed cells into the hive file in place: after every flush of a long
// random run the file reads as the registry holds it in hivex, libregf and our reader, every
// cell is reachable once, descriptor counts and links and sorted subkey lists are right, freed
// space is used again, and real hives keep every cell a change did not touch where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "core/core.h"
#include "core/faultplan.h"
#include "files/files.h"
#include "registry/hive/hivelog.h"
#include "registry/hive/regf.h"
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
using registry::testing::Utf8;

constexpr DWORD kNone = 0xFFFFFFFF;

WORD G16(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}
DWORD G32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

// A walk of a hive file's cells written for the tests alone: it reports the first thing a
// careful reader would object to, and which cells each key owns.
class CCellAudit {
public:
    explicit CCellAudit(std::vector<BYTE> file) : m_file(std::move(file)) {}

    // "" when every cell is reached exactly once (sk cells once per sharing key), counts and
    // links of sk cells are right, subkey lists are sorted with correct hashes and split under
    // an ri when long, and every big value has full-size segments.
    std::string Check() {
        if (m_file.size() < 8192) return "file too short";
        size_t binsSize = G32(&m_file[0x28]);
        if (4096 + binsSize > m_file.size()) return "bins larger than the file";
        for (size_t bin = 0; bin < binsSize;) {
            const BYTE* h = Bins() + bin;
            if (memcmp(h, "hbin", 4) != 0 || G32(h + 4) != bin || G32(h + 8) % 4096 != 0 || G32(h + 8) == 0)
                return "bad bin at " + std::to_string(bin);
            size_t end = bin + G32(h + 8);
            for (size_t cell = bin + 32; cell < end;) {
                auto raw = static_cast<int32_t>(G32(Bins() + cell));
                size_t size =
                    raw < 0 ? static_cast<size_t>(-static_cast<int64_t>(raw)) : static_cast<size_t>(raw);
                if (size < 8 || size % 8 != 0 || cell + size > end)
                    return "bad cell at " + std::to_string(cell);
                if (raw < 0) m_allocated[static_cast<DWORD>(cell)] = static_cast<DWORD>(size);
                cell += size;
            }
            bin = end;
        }
        m_root = G32(&m_file[0x24]);
        std::string fault = Key(m_root, kNone);
        if (!fault.empty()) return fault;
        for (const auto& [sk, refs] : m_skRefs)
            if (G32(P(sk) + 0x0C) != refs)
                return "sk " + std::to_string(sk) + " counts " + std::to_string(G32(P(sk) + 0x0C)) +
                       " keys, not " + std::to_string(refs);
        DWORD first = m_skRefs.begin()->first, at = first;
        size_t ring = 0;
        do {
            DWORD next = G32(P(at) + 0x04);
            if (!m_skRefs.count(next) || G32(P(next) + 0x08) != at)
                return "sk list broken at " + std::to_string(at);
            at = next;
        } while (++ring <= m_skRefs.size() && at != first);
        if (ring != m_skRefs.size())
            return "sk list holds " + std::to_string(ring) + " cells of " + std::to_string(m_skRefs.size());
        for (const auto& [cell, size] : m_allocated)
            if (!m_reached.count(cell)) return "cell " + std::to_string(cell) + " allocated but unreachable";
        return "";
    }

    // The nk cell at `path` below the root ("A\\B"), after Check.
    DWORD Find(const std::u16string& path) const {
        DWORD at = m_root;
        size_t start = 0;
        while (at != kNone && start < path.size()) {
            size_t end = path.find(u'\\', start);
            std::u16string part =
                FoldName(path.substr(start, end == std::u16string::npos ? end : end - start));
            auto it = m_children.find(at);
            at = kNone;
            if (it != m_children.end())
                for (const auto& [name, child] : it->second)
                    if (name == part) at = child;
            start = end == std::u16string::npos ? path.size() : end + 1;
        }
        return at;
    }
    // The cells the key owns (its nk, class, value list, values, data, subkey index), and with
    // `subtree` those of every key below it; sk cells are shared and never included.
    std::set<DWORD> Owned(DWORD nk, bool subtree) const {
        std::set<DWORD> out;
        if (auto it = m_owned.find(nk); it != m_owned.end()) out.insert(it->second.begin(), it->second.end());
        if (auto it = m_children.find(nk); subtree && it != m_children.end())
            for (const auto& [name, child] : it->second) {
                auto below = Owned(child, true);
                out.insert(below.begin(), below.end());
            }
        return out;
    }
    std::set<DWORD> IndexOf(DWORD nk) const {
        auto it = m_index.find(nk);
        return it == m_index.end() ? std::set<DWORD>{} : it->second;
    }
    const std::map<DWORD, DWORD>& Allocated() const { return m_allocated; }
    std::set<DWORD> SecurityCells() const {
        std::set<DWORD> out;
        for (const auto& [sk, refs] : m_skRefs) out.insert(sk);
        return out;
    }
    const BYTE* P(DWORD cell) const { return Bins() + cell + 4; }

private:
    const BYTE* Bins() const { return m_file.data() + 4096; }
    size_t Payload(DWORD cell) const { return m_allocated.at(cell) - 4; }

    std::string Reach(DWORD cell, const char* what, DWORD owner) {
        if (!m_allocated.count(cell))
            return std::string(what) + " at " + std::to_string(cell) + " is no allocated cell";
        if (!m_reached.insert(cell).second)
            return std::string(what) + " at " + std::to_string(cell) + " reached twice";
        if (owner != kNone) m_owned[owner].push_back(cell);
        return "";
    }

    static std::u16string Name(const BYTE* p, size_t len, bool compressed) {
        std::u16string s;
        for (size_t i = 0; i < (compressed ? len : len / 2); ++i) s += compressed ? p[i] : G16(p + 2 * i);
        return s;
    }

    std::string Key(DWORD nk, DWORD parent) {
        std::string fault = Reach(nk, "nk", nk);
        if (!fault.empty()) return fault;
        const BYTE* p = P(nk);
        if (memcmp(p, "nk", 2) != 0) return "no nk at " + std::to_string(nk);
        if (parent != kNone && G32(p + 0x10) != parent)
            return "nk " + std::to_string(nk) + " names another parent";
        if (G16(p + 0x4A) != 0 && !(fault = Reach(G32(p + 0x30), "class", nk)).empty()) return fault;
        DWORD sk = G32(p + 0x2C);
        if (!m_skRefs.count(sk)) {
            if (!(fault = Reach(sk, "sk", kNone)).empty()) return fault;
            if (memcmp(P(sk), "sk", 2) != 0) return "no sk at " + std::to_string(sk);
        }
        ++m_skRefs[sk];
        if (DWORD count = G32(p + 0x24); count != 0) {
            DWORD list = G32(p + 0x28);
            if (!(fault = Reach(list, "value list", nk)).empty()) return fault;
            for (DWORD i = 0; i < count; ++i)
                if (!(fault = Value(G32(P(list) + 4 * i), nk)).empty()) return fault;
        }
        DWORD count = G32(p + 0x14);
        if (count == 0) return "";
        std::vector<std::pair<DWORD, DWORD>> entries;  // (nk, hash)
        DWORD index = G32(p + 0x1C);
        if (!(fault = Reach(index, "index", nk)).empty()) return fault;
        m_index[nk].insert(index);
        std::vector<DWORD> leaves{index};
        if (memcmp(P(index), "ri", 2) == 0) {
            leaves.clear();
            for (size_t i = 0; i < G16(P(index) + 2); ++i) {
                DWORD leaf = G32(P(index) + 4 + 4 * i);
                if (!(fault = Reach(leaf, "leaf", nk)).empty()) return fault;
                m_index[nk].insert(leaf);
                leaves.push_back(leaf);
            }
        } else if (count > 500) {
            return "nk " + std::to_string(nk) + " lists " + std::to_string(count) + " subkeys in one leaf";
        }
        for (DWORD leaf : leaves) {
            const BYTE* l = P(leaf);
            bool hashed = memcmp(l, "lh", 2) == 0;
            if (!hashed && memcmp(l, "lf", 2) != 0)
                return "leaf at " + std::to_string(leaf) + " is no lh or lf";
            for (size_t i = 0; i < G16(l + 2); ++i)
                entries.emplace_back(G32(l + 4 + 8 * i), hashed ? G32(l + 8 + 8 * i) : 0);
        }
        if (entries.size() != count)
            return "nk " + std::to_string(nk) + " counts subkeys its index does not hold";
        std::u16string previous;
        for (size_t i = 0; i < entries.size(); ++i) {
            auto [child, hash] = entries[i];
            if (!m_allocated.count(child))
                return "subkey at " + std::to_string(child) + " is no allocated cell";
            const BYTE* c = P(child);
            std::u16string name = Name(c + 0x4C, G16(c + 0x48), G16(c + 0x02) & 0x20);
            std::u16string folded = FoldName(name);
            if (i > 0 && !(previous < folded)) return "subkeys of nk " + std::to_string(nk) + " out of order";
            DWORD h = 0;
            for (char16_t ch : folded) h = h * 37 + ch;
            if (hash != 0 && hash != h) return "wrong hash for " + Utf8(name);
            m_children[nk].emplace_back(folded, child);
            previous = folded;
            if (!(fault = Key(child, nk)).empty()) return fault;
        }
        return "";
    }

    std::string Value(DWORD vk, DWORD owner) {
        std::string fault = Reach(vk, "vk", owner);
        if (!fault.empty()) return fault;
        const BYTE* v = P(vk);
        if (memcmp(v, "vk", 2) != 0) return "no vk at " + std::to_string(vk);
        DWORD size = G32(v + 0x04), data = G32(v + 0x08);
        if ((size & 0x80000000) || size == 0) return "";
        if (!(fault = Reach(data, "data", owner)).empty()) return fault;
        // Big data came with hive version 1.4; before, any size is one cell.
        if (size <= 16344 || G32(&m_file[0x18]) < 4)
            return Payload(data) >= size ? "" : "data cell shorter than its value";
        if (memcmp(P(data), "db", 2) != 0) return "big value without db";
        DWORD list = G32(P(data) + 4);
        size_t segments = G16(P(data) + 2);
        if (segments != (size + 16343) / 16344) return "big value with the wrong segment count";
        if (!(fault = Reach(list, "segment list", owner)).empty()) return fault;
        for (size_t i = 0; i < segments; ++i) {
            DWORD seg = G32(P(list) + 4 * i);
            if (!(fault = Reach(seg, "segment", owner)).empty()) return fault;
            if (m_allocated[seg] != 16352)
                return "segment cell of " + std::to_string(m_allocated[seg]) + " bytes";
        }
        return "";
    }

    std::vector<BYTE> m_file;
    DWORD m_root = kNone;
    std::map<DWORD, DWORD> m_allocated;
    std::set<DWORD> m_reached;
    std::map<DWORD, DWORD> m_skRefs;
    std::map<DWORD, std::vector<DWORD>> m_owned;
    std::map<DWORD, std::set<DWORD>> m_index;
    std::map<DWORD, std::vector<std::pair<std::u16string, DWORD>>> m_children;
};

std::string Base64(const std::vector<BYTE>& data) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        DWORD n = static_cast<DWORD>(data[i]) << 16;
        if (i + 1 < data.size()) n |= static_cast<DWORD>(data[i + 1]) << 8;
        if (i + 2 < data.size()) n |= data[i + 2];
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < data.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? digits[n & 63] : '=';
    }
    return out;
}

// What the test expects the hive to hold: keys by folded name, values by folded name, every
// value REG_BINARY.
struct MKey {
    std::u16string name;
    std::u16string className;
    std::map<std::u16string, std::pair<std::u16string, std::vector<BYTE>>> values;
    std::map<std::u16string, MKey> subkeys;
};

// Lines "path\tname\tbase64" for every value below `key`, path from the hive's root.
void ModelLines(const MKey& key, const std::string& path, std::vector<std::string>& out) {
    for (const auto& [folded, v] : key.values)
        out.push_back(path + "\t" + Utf8(v.first) + "\t" + Base64(v.second));
    for (const auto& [folded, child] : key.subkeys) ModelLines(child, path + "\\" + Utf8(child.name), out);
}

// The same lines as hivex reads the file, and its keys.
void HivexLines(const std::string& file, std::vector<std::string>& values, std::vector<std::string>& keys) {
    std::string xml = RunCommand("hivexml '" + file + "' 2>/dev/null");
    std::vector<std::string> path;
    auto attr = [](const std::string& tag, const std::string& name) {
        size_t q = tag.find(" " + name + "=\"");
        if (q == std::string::npos) return std::string();
        q += name.size() + 3;
        return tag.substr(q, tag.find('"', q) - q);
    };
    for (size_t pos = 0; (pos = xml.find('<', pos)) != std::string::npos; ++pos) {
        std::string tag = xml.substr(pos, xml.find('>', pos) - pos + 1);
        std::string joined;
        for (size_t i = 1; i < path.size(); ++i) joined += "\\" + path[i];
        if (tag.starts_with("<node ")) {
            path.push_back(attr(tag, "name"));
            if (path.size() > 1) keys.push_back(joined + "\\" + path.back());
            if (tag.ends_with("/>")) path.pop_back();
        } else if (tag == "</node>") {
            path.pop_back();
        } else if (tag.starts_with("<value ")) {
            // Long base64 is broken into lines.
            std::string data = attr(tag, "value");
            for (const char* brk : {"&#13;", "&#10;", "\r", "\n"})
                for (size_t at; (at = data.find(brk)) != std::string::npos;) data.erase(at, strlen(brk));
            values.push_back(joined + "\t" + attr(tag, "key") + "\t" + data);
        }
    }
}

// "path\tname\tsize" for every value, and the key paths, as libregf reads the file.
void RegfLines(const std::string& listing, std::vector<std::string>& values, std::vector<std::string>& keys) {
    std::string path, value;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Key path: ")) {
            size_t slash = line.find('\\');
            path = slash == std::string::npos ? "" : line.substr(slash);
            if (!path.empty()) keys.push_back(path);
        } else if (line.starts_with("Value: ")) {
            value = line.substr(line.find(' ', 7) + 1);
        } else if (line.starts_with("Data size: ")) {
            values.push_back(path + "\t" + value + "\t" + line.substr(11));
        }
    }
}

// "" for equal sorted lists, else the first line only one side has (shortened).
std::string FirstDifference(const std::vector<std::string>& found, const std::vector<std::string>& expected) {
    std::vector<std::string> extra, missing;
    std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                        std::back_inserter(missing));
    if (!extra.empty()) return "unexpected: " + extra[0].substr(0, 200);
    if (!missing.empty()) return "missing: " + missing[0].substr(0, 200);
    return found.size() == expected.size() ? "" : "duplicates";
}

void ModelKeys(const MKey& key, const std::string& path, std::vector<std::string>& out) {
    for (const auto& [folded, child] : key.subkeys) {
        std::string below = path + "\\" + Utf8(child.name);
        out.push_back(below);
        ModelKeys(child, below, out);
    }
}

// Our reader's view of the file against the model: names as written, classes, values.
std::string CompareTree(const KeyNode& node, const MKey& model, const std::string& path) {
    if (node.className != model.className) return path + ": class differs";
    if (node.Values().size() != model.values.size()) return path + ": value count differs";
    for (const auto& v : node.Values()) {
        auto it = model.values.find(FoldName(v.name));
        if (it == model.values.end() || it->second.first != v.name || it->second.second != v.data ||
            v.type != REG_BINARY)
            return path + ": value " + Utf8(v.name) + " differs";
    }
    if (node.Subkeys().size() != model.subkeys.size()) return path + ": subkey count differs";
    for (const auto& [folded, child] : node.Subkeys()) {
        auto it = model.subkeys.find(folded);
        if (it == model.subkeys.end() || it->second.name != child->name)
            return path + ": subkey " + Utf8(child->name);
        std::string fault = CompareTree(*child, it->second, path + "\\" + Utf8(child->name));
        if (!fault.empty()) return fault;
    }
    return "";
}

class HiveInPlaceTest : public KavMachineTest {
protected:
    // No lazy flush: its real-time timer would write between the steps a test checks.
    std::string MachineConfigText() override { return "[registry]\nLazyFlushMs=86400000\n"; }
    void SetUp() override {
        KavMachineTest::SetUp();
        ASSERT_TRUE(kav::testing::EnablePrivilege(SE_BACKUP_NAME));
        ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
        ASSERT_TRUE(CreateDirectoryW(u"C:\\Hives", nullptr));
    }
};

// Every key of the model with its path below the mount point, the root's path empty.
std::vector<std::pair<std::u16string, MKey*>> KeysOf(MKey& model) {
    std::vector<std::pair<std::u16string, MKey*>> out{{u"", &model}};
    for (size_t i = 0; i < out.size(); ++i)
        for (auto& [folded, child] : out[i].second->subkeys)
            out.emplace_back(out[i].first.empty() ? child.name : out[i].first + u"\\" + child.name, &child);
    return out;
}

std::u16string ChurnPath(const std::u16string& path) {
    return path.empty() ? std::u16string(u"Churn") : u"Churn\\" + path;
}

// A random run of creates, deletes, renames, value sets and deletes and descriptor changes,
// with a key of more subkeys than one leaf holds coming and going. The run is fixed (a failure
// replays), so each test checks the same hundred flushes with its own readers.
class HiveChurnTest : public HiveInPlaceTest {
protected:
    static constexpr int kRounds = 100;
    const char16_t* m_file = u"C:\\Hives\\churn.dat";

    // Calls `check` after each round's flush with the round, the file's host path and the model.
    void Churn(const std::function<void(int, const std::string&, MKey&)>& check) {
        const std::string host = HostPath(m_file);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Churn", m_file), ERROR_SUCCESS);
        MKey model;
        ChurnRounds(host, model, check);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Churn"), ERROR_SUCCESS);
    }

private:
    void ChurnRounds(const std::string& host, MKey& model,
                     const std::function<void(int, const std::string&, MKey&)>& check) {
        std::mt19937 rng(20261215);
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        // Names of every length class: short, long enough to move a renamed key to a bigger cell,
        // Latin-1 (one byte a character) and wider.
        const std::u16string stems[] = {u"k", u"Key", u"Schl\u00fcssel", u"\u041a\u043b\u044e\u0447",
                                        u"AVeryLongKeyNameThatOutgrowsItsCell"};
        const size_t sizes[] = {0, 1, 4, 5, 100, 1000, 16343, 16344};
        const size_t bigSizes[] = {16345, 2 * 16344, 2 * 16344 + 1, 40000};
        const char16_t* descriptors[] = {u"D:(A;CI;KA;;;SY)(A;CI;KA;;;BA)", u"D:(A;CI;KA;;;SY)(A;CI;KR;;;WD)",
                                         u"D:P(A;CI;KA;;;BA)"};
        int serial = 0;
        auto fresh = [&](const std::u16string& stem) {
            return stem + kav::testing::Wide(std::to_string(++serial));
        };

        auto keys = [&] { return KeysOf(model); };
        auto full = ChurnPath;
        auto parentOf = [&](const std::u16string& path, MKey*& parent) {
            auto all = keys();
            size_t cut = path.rfind(u'\\');
            std::u16string up = cut == std::u16string::npos ? u"" : path.substr(0, cut);
            for (auto& [p, k] : all)
                if (p == up) parent = k;
        };

        for (int round = 1; round <= kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            if (round == 10) {
                // A key with more subkeys than one leaf holds.
                HKEY bulk = nullptr;
                ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u"Churn\\Bulk", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                          &bulk, nullptr),
                          ERROR_SUCCESS);
                MKey& m = model.subkeys[FoldName(u"Bulk")];
                m.name = u"Bulk";
                for (int i = 0; i < 600; ++i) {
                    std::u16string name = u"b" + kav::testing::Wide(std::to_string(i * 7919 % 600));
                    HKEY child = nullptr;
                    ASSERT_EQ(RegCreateKeyExW(bulk, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                              &child, nullptr),
                              ERROR_SUCCESS);
                    RegCloseKey(child);
                    m.subkeys[FoldName(name)].name = name;
                }
                RegCloseKey(bulk);
            } else if (round == 60) {
                ASSERT_EQ(RegDeleteTreeW(HKEY_USERS, u"Churn\\Bulk"), ERROR_SUCCESS);
                model.subkeys.erase(FoldName(u"Bulk"));
            }
            for (size_t op = 0, ops = 1 + pick(12); op < ops; ++op) {
                auto all = keys();
                // Keys below Bulk are picked a quarter of the time, and only renamed, given another
                // descriptor or deleted, so that its list thins out without growing.
                std::vector<std::pair<std::u16string, MKey*>> bulk;
                std::erase_if(all, [&](const auto& k) {
                    bool below = k.first.starts_with(u"Bulk\\");
                    if (below) bulk.push_back(k);
                    return below;
                });
                const size_t population = all.size();
                const bool inBulk = !bulk.empty() && pick(4) == 0;
                auto& [path, key] = inBulk ? bulk[pick(bulk.size())] : all[pick(all.size())];
                // Values are deleted as often as set, so the hive's content levels off; keys are
                // deleted once there are more than sixty.
                enum Op { Create, Set, DeleteValue, Rename, Describe, DeleteKey };
                static const Op normal[] = {Create, Set,      Set,       DeleteValue, DeleteValue,
                                            Rename, Describe, DeleteKey, DeleteKey};
                static const Op below[] = {Rename, Describe, DeleteKey};
                Op next = inBulk ? below[pick(std::size(below))]
                                 : normal[pick(std::size(normal) - (population > 60 ? 0 : 2))];
                switch (next) {
                    case Create: {  // create, sometimes with a class
                        if (path.starts_with(u"Bulk")) break;
                        std::u16string name = fresh(stems[pick(std::size(stems))]);
                        std::u16string cls = pick(3) == 0 ? u"Class" + name : u"";
                        HKEY created = nullptr;
                        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS,
                                                  full(path + (path.empty() ? u"" : u"\\") + name).c_str(), 0,
                                                  cls.empty() ? nullptr : cls.data(), 0, KEY_ALL_ACCESS,
                                                  nullptr, &created, nullptr),
                                  ERROR_SUCCESS);
                        RegCloseKey(created);
                        MKey& m = key->subkeys[FoldName(name)];
                        m.name = name;
                        m.className = cls;
                        break;
                    }
                    case Set: {  // set a value, often one that exists
                        if (path.starts_with(u"Bulk")) break;
                        std::u16string name =
                            pick(2) && !key->values.empty()
                                ? std::next(key->values.begin(), pick(key->values.size()))->second.first
                                : fresh(u"v");
                        // Big data one time in six: other readers list every byte.
                        std::vector<BYTE> data(pick(6) == 0 ? bigSizes[pick(std::size(bigSizes))]
                                                            : sizes[pick(std::size(sizes))]);
                        for (auto& b : data) b = static_cast<BYTE>(rng());
                        ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, full(path).c_str(), name.c_str(), REG_BINARY,
                                                  data.data(), static_cast<DWORD>(data.size())),
                                  ERROR_SUCCESS);
                        key->values[FoldName(name)] = {name, data};
                        break;
                    }
                    case DeleteValue: {  // delete a value
                        if (key->values.empty()) break;
                        auto it = std::next(key->values.begin(), pick(key->values.size()));
                        ASSERT_EQ(
                            RegDeleteKeyValueW(HKEY_USERS, full(path).c_str(), it->second.first.c_str()),
                            ERROR_SUCCESS);
                        key->values.erase(it);
                        break;
                    }
                    case Rename: {  // rename, to a name that may need a bigger cell
                        if (path.empty() || path == u"Bulk") break;
                        std::u16string name = fresh(stems[pick(std::size(stems))]);
                        ASSERT_EQ(RegRenameKey(HKEY_USERS, full(path).c_str(), name.c_str()), ERROR_SUCCESS);
                        MKey* parent = nullptr;
                        parentOf(path, parent);
                        ASSERT_NE(parent, nullptr);
                        MKey moved = std::move(parent->subkeys.at(FoldName(key->name)));
                        parent->subkeys.erase(FoldName(moved.name));
                        moved.name = name;
                        parent->subkeys[FoldName(name)] = std::move(moved);
                        break;
                    }
                    case Describe: {  // another descriptor
                        HKEY h = nullptr;
                        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, full(path).c_str(), 0, KEY_ALL_ACCESS, &h),
                                  ERROR_SUCCESS);
                        PSECURITY_DESCRIPTOR sd = nullptr;
                        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            descriptors[pick(std::size(descriptors))], SDDL_REVISION_1, &sd, nullptr));
                        EXPECT_EQ(RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
                        LocalFree(sd);
                        RegCloseKey(h);
                        break;
                    }
                    case DeleteKey: {  // delete a subtree
                        if (path.empty()) break;
                        ASSERT_EQ(RegDeleteTreeW(HKEY_USERS, full(path).c_str()), ERROR_SUCCESS);
                        MKey* parent = nullptr;
                        parentOf(path, parent);
                        ASSERT_NE(parent, nullptr);
                        parent->subkeys.erase(FoldName(key->name));
                        break;
                    }
                }
            }
            HKEY root = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"Churn", 0, KEY_READ, &root), ERROR_SUCCESS);
            ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
            RegCloseKey(root);

            check(round, host, model);
            if (HasFatalFailure() || HasFailure()) break;
        }
    }
};

// Our reader, the cell audit and the registry's descriptors agree with the model after every
// flush, and freed cells are used again.
TEST_F(HiveChurnTest, RandomChurnReadsBackExactlyAfterEveryFlush) {
    std::vector<size_t> fileSizes, compactSizes;
    std::mt19937 sample(7);  // its own: the churn is the same run in every test
    Churn([&](int round, const std::string& host, MKey& model) {
        auto bytes = ReadBytes(host);
        ASSERT_FALSE(hive::NeedsRecovery(bytes));
        fileSizes.push_back(bytes.size());
        ASSERT_EQ(CCellAudit(bytes).Check(), "");
        std::shared_ptr<KeyNode> tree;
        ASSERT_EQ(hive::ParseHive(bytes.data(), bytes.size(), tree), ERROR_SUCCESS);
        ASSERT_EQ(CompareTree(*tree, model, ""), "");
        std::vector<BYTE> compact;
        ASSERT_EQ(hive::SerializeHive(*tree, hive::WriteOptions{}, compact), ERROR_SUCCESS);
        compactSizes.push_back(compact.size());
        // Each key's descriptor in the file is the one the registry gives.
        for (auto& [path, key] : KeysOf(model)) {
            if (path.starts_with(u"Bulk\\") && sample() % 50 != 0) continue;  // a sample of the hundreds
            const KeyNode* node = tree.get();
            for (size_t start = 0; node && start < path.size();) {
                size_t end = std::min(path.find(u'\\', start), path.size());
                node = node->FindSubkey(path.substr(start, end - start));
                start = end + 1;
            }
            ASSERT_NE(node, nullptr);
            HKEY h = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, ChurnPath(path).c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
            BYTE live[4096];
            DWORD liveSize = sizeof live;
            const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
            ASSERT_EQ(RegGetKeySecurity(h, parts, live, &liveSize), ERROR_SUCCESS);
            RegCloseKey(h);
            LPWSTR a = nullptr, b = nullptr;
            ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(live, SDDL_REVISION_1, parts, &a,
                                                                             nullptr));
            ASSERT_TRUE(node->security &&
                        ConvertSecurityDescriptorToStringSecurityDescriptorW(
                            const_cast<BYTE*>(node->security->data()), SDDL_REVISION_1, parts, &b, nullptr));
            EXPECT_EQ(std::u16string(a), std::u16string(b)) << Utf8(path);
            LocalFree(a);
            LocalFree(b);
        }
    });
    // Freed cells are used again: through the whole run, the big key's coming and going
    // included, the file stays within half again of the largest the tree has been, laid out
    // afresh (files never shrink; a writer that never reused a cell would hold every value
    // ever written).
    ASSERT_EQ(fileSizes.size(), static_cast<size_t>(kRounds));
    size_t largest = 0;
    for (size_t round = 0; round < fileSizes.size(); ++round) {
        largest = std::max(largest, compactSizes[round]);
        EXPECT_LE(fileSizes[round], largest * 3 / 2 + 65536) << "round " << round + 1;
    }
}

// Other readers of the format list the same keys and values as the model.
TEST_F(HiveChurnTest, RandomChurnReadsTheSameInOtherReaders) {
    const bool hivex = HaveHivex(), regf = HaveRegfTools();
    if (!hivex && !regf) GTEST_SKIP() << "neither hivex nor libregf's tools are installed";
    Churn([&](int round, const std::string& host, MKey& model) {
        std::vector<std::string> expectedValues, expectedKeys;
        ModelLines(model, "", expectedValues);
        ModelKeys(model, "", expectedKeys);
        std::sort(expectedValues.begin(), expectedValues.end());
        std::sort(expectedKeys.begin(), expectedKeys.end());
        // hivex, whose run costs more than a round under the sanitizers: a quarter of the flushes
        // and the rounds that add and drop the bulk key.
        if (hivex && (round % 4 == 0 || round == 1 || round == 10 || round == kRounds)) {
            std::vector<std::string> values, keyPaths;
            HivexLines(host, values, keyPaths);
            std::sort(values.begin(), values.end());
            std::sort(keyPaths.begin(), keyPaths.end());
            EXPECT_EQ(FirstDifference(values, expectedValues), "") << "hivex values";
            EXPECT_EQ(FirstDifference(keyPaths, expectedKeys), "") << "hivex keys";
        }
        // libregf's export prints every byte of every value, a write per line, and takes seconds:
        // the first flush, the one after the bulk key went, and the last.
        if (regf && (round == 1 || round == 61 || round == kRounds)) {
            int status = 0;
            std::string listing = RunCommand("regfexport '" + host + "' 2>&1", &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(listing.find("rror"), std::string::npos) << listing.substr(0, 2000);
            std::vector<std::string> values, keyPaths, sized;
            RegfLines(listing, values, keyPaths);
            for (const auto& line : expectedValues) {
                // Same lines with the data size instead of its bytes.
                size_t tab = line.rfind('\t');
                std::string b64 = line.substr(tab + 1);
                size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
                sized.push_back(line.substr(0, tab + 1) + std::to_string(b64.size() / 4 * 3 - pad));
            }
            std::sort(values.begin(), values.end());
            std::sort(keyPaths.begin(), keyPaths.end());
            std::sort(sized.begin(), sized.end());
            EXPECT_EQ(FirstDifference(values, sized), "") << "libregf values";
            EXPECT_EQ(FirstDifference(keyPaths, expectedKeys), "") << "libregf keys";
        }
    });
}

// The subtree at `key` as lines of path, class, last-write time, value names, types and data,
// read through the registry's calls.
void LiveLines(HKEY key, const std::u16string& path, std::vector<std::string>& out) {
    char16_t cls[256];
    DWORD clsLen = 256, subkeys = 0, values = 0, longest = 0;
    FILETIME time{};
    ASSERT_EQ(RegQueryInfoKeyW(key, cls, &clsLen, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, &longest,
                               nullptr, &time),
              ERROR_SUCCESS);
    const ULONGLONG when = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    out.push_back("key " + Utf8(path) + " class=" + Utf8(std::u16string(cls, clsLen)) + " time=" +
                  std::to_string(when));
    for (DWORD i = 0; i < values; ++i) {
        char16_t name[256];
        DWORD nameLen = 256, type = 0, size = longest;
        std::vector<BYTE> data(longest);
        ASSERT_EQ(RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        out.push_back("value " + Utf8(path) + ":" + Utf8(std::u16string(name, nameLen)) + " type=" +
                      std::to_string(type) + " " + std::string(data.begin(), data.begin() + size));
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        char16_t name[256];
        DWORD nameLen = 256;
        ASSERT_EQ(RegEnumKeyExW(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        HKEY child = nullptr;
        ASSERT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, &child), ERROR_SUCCESS);
        LiveLines(child, path + u"\\" + std::u16string(name, nameLen), out);
        RegCloseKey(child);
    }
}

// The same lines of a key parsed from a file.
void FileLines(const KeyNode& key, const std::u16string& path, std::vector<std::string>& out) {
    out.push_back("key " + Utf8(path) + " class=" + Utf8(key.className) + " time=" +
                  std::to_string(static_cast<ULONGLONG>(key.lastWrite)));
    for (const auto& v : key.Values())
        out.push_back("value " + Utf8(path) + ":" + Utf8(v.name) + " type=" + std::to_string(v.type) + " " +
                      std::string(v.data.begin(), v.data.end()));
    for (const auto& [folded, child] : key.Subkeys()) FileLines(*child, path + u"\\" + child->name, out);
}

// Each kind of change, made below keys an earlier flush wrote and left unchanged, reaches the
// file at the next flush: after each, the file's subtree reads as the registry's.
TEST_F(HiveInPlaceTest, EachKindOfChangeBelowWrittenKeysReachesTheFile) {
    const char16_t* file = u"C:\\Hives\\marks.dat";
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Marks", file), ERROR_SUCCESS);
    const auto key = [](const std::u16string& path) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, (u"Marks\\" + path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &h, nullptr),
                  ERROR_SUCCESS);
        return h;
    };
    const auto set = [](const std::u16string& path, const std::u16string& name, const char* text) {
        EXPECT_EQ(RegSetKeyValueW(HKEY_USERS, (u"Marks\\" + path).c_str(), name.c_str(), REG_BINARY, text,
                                  static_cast<DWORD>(strlen(text))),
                  ERROR_SUCCESS);
    };
    for (const char16_t* path : {u"A\\B\\C\\D", u"A\\B\\C\\E", u"A\\B2\\F", u"A\\Lone", u"Saved\\Inner"}) {
        RegCloseKey(key(path));
        set(path, u"v", "first");
    }
    set(u"A\\B\\C", u"w", "on C");
    HKEY saved = key(u"Saved");
    ASSERT_EQ(RegSaveKeyW(saved, u"C:\\Hives\\saved.dat", nullptr), ERROR_SUCCESS);
    struct Change {
        const char* what;
        std::function<void()> make;
    } changes[] = {
        {"a value set deep down", [&] { set(u"A\\B\\C\\D", u"v", "second"); }},
        {"a key created deep down", [&] { RegCloseKey(key(u"A\\B\\C\\D\\New")); }},
        {"a last-write time set",
         [&] {
             HKEY h = key(u"A\\B\\C\\E");
             KEY_WRITE_TIME_INFORMATION info;
             info.LastWriteTime.QuadPart = 123456789012345LL;
             EXPECT_EQ(NtSetInformationKey(h, KeyWriteTimeInformation, &info, sizeof info), 0);
             RegCloseKey(h);
         }},
        {"a key renamed above written keys",
         [&] { EXPECT_EQ(RegRenameKey(HKEY_USERS, u"Marks\\A\\B", u"B renamed to a name longer than its cell"), ERROR_SUCCESS); }},
        {"a key emptied in place",
         [&] {
             HKEY h = key(u"A\\B renamed to a name longer than its cell\\C");
             EXPECT_EQ(RegDeleteTreeW(h, nullptr), ERROR_SUCCESS);
             RegCloseKey(h);
         }},
        {"a subtree restored over written keys",
         [&] {
             HKEY h = key(u"A\\B2");
             EXPECT_EQ(RegRestoreKeyW(h, u"C:\\Hives\\saved.dat", REG_FORCE_RESTORE), ERROR_SUCCESS);
             RegCloseKey(h);
         }},
        {"a subtree copied in",
         [&] {
             HKEY h = key(u"A\\Lone\\Copy");
             EXPECT_EQ(RegCopyTreeW(saved, nullptr, h), ERROR_SUCCESS);
             RegCloseKey(h);
         }},
        {"a key deleted", [&] { EXPECT_EQ(RegDeleteKeyW(HKEY_USERS, u"Marks\\A\\Lone\\Copy\\Inner"), ERROR_SUCCESS); }},
    };
    HKEY root = key(u"");
    ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
        const auto bytes = ReadBytes(HostPath(file));
        std::shared_ptr<KeyNode> tree;
        ASSERT_EQ(hive::ParseHive(bytes.data(), bytes.size(), tree), ERROR_SUCCESS);
        std::vector<std::string> live, stored;
        LiveLines(root, u"", live);
        FileLines(*tree, u"", stored);
        EXPECT_EQ(stored, live);
    }
    RegCloseKey(saved);
    RegCloseKey(root);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Marks"), ERROR_SUCCESS);
}

// A flush that fails at any of its writes, syncs or cuts, its changes made below keys the flush
// before it wrote, leaves them all to the next: with a further change made between, the retry
// brings the file to the registry's tree, and the hive unloaded and loaded again reads as it did.
TEST_F(HiveInPlaceTest, AFlushFailedAtAnyStepLeavesEveryChangeBelowWrittenKeysToTheNext) {
    const auto key = [](const std::u16string& path, std::u16string cls = u"") {
        HKEY h = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, cls.data(), 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
        return h;
    };
    const auto set = [](const std::u16string& path, const char16_t* name, const char* text) {
        EXPECT_EQ(RegSetKeyValueW(HKEY_USERS, path.c_str(), name, REG_BINARY, text,
                                  static_cast<DWORD>(strlen(text))),
                  ERROR_SUCCESS);
    };
    const auto descriptor = [](HKEY h) {
        std::vector<BYTE> sd(4096);
        DWORD size = static_cast<DWORD>(sd.size());
        EXPECT_EQ(RegGetKeySecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd.data(), &size),
                  ERROR_SUCCESS);
        sd.resize(size);
        return sd;
    };
    struct Step {
        core::HostOp op;
        const char* name;
    };
    for (const Step step : {Step{core::HostOp::Write, "write"}, Step{core::HostOp::Sync, "sync"},
                            Step{core::HostOp::Truncate, "cut"}}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(std::string("failed at ") + step.name + " " + std::to_string(n));
            const std::u16string mount =
                u"Failed" + kav::testing::Wide(std::to_string(n)) + kav::testing::Wide(step.name);
            const std::u16string file = u"C:\\Hives\\" + mount + u".dat";
            ASSERT_EQ(RegLoadKeyW(HKEY_USERS, mount.c_str(), file.c_str()), ERROR_SUCCESS);
            const std::u16string at = mount + u"\\";
            // Each key's cells a few pages from the others', so that a page the failed flush
            // meant to write is not written again for the change made before the retry.
            const std::string filler(200, 'p');
            for (const char16_t* path : {u"A\\B\\C\\D", u"A\\B\\C\\E", u"A\\B2\\F"}) {
                RegCloseKey(key(at + path));
                set(at + path, u"v", "first");
                set(at + path, u"w", "second");
                for (int i = 0; i < 40; ++i)
                    set(at + path, (u"filler" + kav::testing::Wide(std::to_string(i))).c_str(),
                        filler.c_str());
            }
            HKEY root = key(mount);
            ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
            // Changes of every kind below the keys just written.
            set(at + u"A\\B\\C\\D", u"v", "changed before the failed flush");
            EXPECT_EQ(RegDeleteKeyValueW(HKEY_USERS, (at + u"A\\B\\C\\E").c_str(), u"w"), ERROR_SUCCESS);
            RegCloseKey(key(at + u"A\\B\\C\\D\\New", u"Its class"));
            HKEY f = key(at + u"A\\B2\\F");
            PSECURITY_DESCRIPTOR sd = nullptr;
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;KA;;;SY)(A;;KR;;;BU)",
                                                                             SDDL_REVISION_1, &sd, nullptr));
            EXPECT_EQ(RegSetKeySecurity(f, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
            LocalFree(sd);
            EXPECT_EQ(RegRenameKey(HKEY_USERS, (at + u"A\\B\\C\\E").c_str(), u"E renamed past its cell"),
                      ERROR_SUCCESS);

            auto plan = std::make_shared<core::CFaultPlan>();
            plan->Fail(step.op, n, EIO);
            Machine().InstallFaults(plan);
            const LSTATUS failed = RegFlushKey(root);
            Machine().InstallFaults(nullptr);
            const bool reached = plan->Count(step.op) >= n;
            if (reached)
                EXPECT_NE(failed, ERROR_SUCCESS);
            else
                EXPECT_EQ(failed, ERROR_SUCCESS);

            set(at + u"A\\B2\\F", u"v", "changed before the retry");
            ASSERT_EQ(RegFlushKey(root), ERROR_SUCCESS);
            const auto bytes = ReadBytes(HostPath(file));
            ASSERT_FALSE(hive::NeedsRecovery(bytes));
            std::shared_ptr<KeyNode> tree;
            ASSERT_EQ(hive::ParseHive(bytes.data(), bytes.size(), tree), ERROR_SUCCESS);
            std::vector<std::string> live, stored, reloaded;
            LiveLines(root, u"", live);
            FileLines(*tree, u"", stored);
            EXPECT_EQ(stored, live);
            const std::vector<BYTE> fDescriptor = descriptor(f);
            RegCloseKey(f);
            RegCloseKey(root);

            ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, mount.c_str()), ERROR_SUCCESS);
            ASSERT_EQ(RegLoadKeyW(HKEY_USERS, mount.c_str(), file.c_str()), ERROR_SUCCESS);
            root = key(mount);
            LiveLines(root, u"", reloaded);
            EXPECT_EQ(reloaded, live);
            f = key(at + u"A\\B2\\F");
            EXPECT_EQ(descriptor(f), fDescriptor);
            RegCloseKey(f);
            RegCloseKey(root);
            ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, mount.c_str()), ERROR_SUCCESS);
            if (!reached || HasFailure()) break;  // past the flush's last step of this kind
        }
    }
}

// Real hives through a value change, a new key with a big value and a deleted key: every cell
// the changes did not concern has its offset and bytes from before (for the hive Windows left
// dirty, from its logs replayed).
class RealHiveInPlaceTest : public HiveInPlaceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealHiveInPlaceTest, UntouchedCellsKeepTheirOffsetsAndBytes) {
    const char16_t* file = u"C:\\Hives\\NTUSER.DAT";
    const std::string fixture = GetParam();
    auto dir = registry::testing::SharedDir() / "fixtures" / "hives";
    RunCommand("xz -dc '" + (dir / (fixture + ".xz")).string() + "' > '" + HostPath(file) + "'");
    auto before = ReadBytes(HostPath(file));
    if (hive::NeedsRecovery(before)) {
        for (const char* log : {".LOG1", ".LOG2"})
            RunCommand("xz -dc '" + (dir / (fixture + log + ".xz")).string() + "' > '" + HostPath(file) +
                       log + "'");
        ASSERT_EQ(hive::ReplayLogs(before, ReadBytes(HostPath(file) + ".LOG1"),
                                   ReadBytes(HostPath(file) + ".LOG2")),
                  ERROR_SUCCESS);
    }
    CCellAudit old(before);
    ASSERT_EQ(old.Check(), "");
    const std::u16string changed = u"Console", parentOfNew = u"Software",
                         parentOfGone = u"AppEvents\\EventLabels",
                         gone = u"AppEvents\\EventLabels\\BlockedPopup";
    ASSERT_NE(old.Find(gone), kNone);

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Real", file), ERROR_SUCCESS);
    DWORD v = 0x00ABCDEF;
    ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, u"Real\\Console", u"ColorTable00", REG_DWORD, &v, 4),
              ERROR_SUCCESS);
    HKEY added = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u"Real\\Software\\KavAdded", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &added, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(added, u"x", 0, REG_BINARY, before.data(), 40000), ERROR_SUCCESS);
    RegCloseKey(added);
    ASSERT_EQ(RegDeleteTreeW(HKEY_USERS, (u"Real\\" + gone).c_str()), ERROR_SUCCESS);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Real"), ERROR_SUCCESS);

    const auto after = ReadBytes(HostPath(file));
    ASSERT_EQ(CCellAudit(after).Check(), "");
    // What the changes may rewrite or free: the changed keys' nk cells, the value set, the
    // indexes that gained or lost a key, the deleted key's cells, and descriptor counts.
    std::set<DWORD> allowed = old.Owned(old.Find(gone), true);
    for (const auto& path : {changed, parentOfNew, parentOfGone}) {
        allowed.insert(old.Find(path));
        auto index = old.IndexOf(old.Find(path));
        allowed.insert(index.begin(), index.end());
    }
    auto sk = old.SecurityCells();
    allowed.insert(sk.begin(), sk.end());
    const BYTE* console = old.P(old.Find(changed));
    for (DWORD i = 0; i < G32(console + 0x24); ++i) {
        DWORD vk = G32(old.P(G32(console + 0x28)) + 4 * i);
        if (G16(old.P(vk) + 2) == 12 && memcmp(old.P(vk) + 0x14, "ColorTable00", 12) == 0) allowed.insert(vk);
    }
    size_t untouched = 0;
    for (const auto& [cell, size] : old.Allocated()) {
        bool same = 4096 + cell + size <= after.size() &&
                    memcmp(before.data() + 4096 + cell, after.data() + 4096 + cell, size) == 0;
        if (same)
            ++untouched;
        else
            EXPECT_TRUE(allowed.count(cell)) << "cell " << cell << " of " << size << " bytes changed";
    }
    EXPECT_GE(untouched + allowed.size(), old.Allocated().size());
    EXPECT_GT(untouched, old.Allocated().size() * 9 / 10);
}

// A version 1.3 hive (one cell for any value, lf leaves) and a 1.5 hive left dirty.
INSTANTIATE_TEST_SUITE_P(SharedFixtures, RealHiveInPlaceTest,
                         ::testing::Values("NTUSER.DAT", "transactions_NTUSER.DAT"));

}  // namespace
}  // namespace kav::registry
