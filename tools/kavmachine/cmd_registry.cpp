// Registry commands: read and write values, list keys, export a key to .reg text and import
// .reg text, load and unload hive files. Admins and tests use them to set policy keys and
// inspect results. Keys are written with their root: HKLM\..., HKU\..., HKCU\..., HKCR\...
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/core.h"
#include "registry/registry.h"
#include "registry/regtext.h"
#include "security/security.h"
#include "tool.h"

namespace kav::tool {
namespace {

struct TypeName {
    DWORD type;
    const char* name;
};
const TypeName kTypes[] = {{REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
                           {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
                           {REG_DWORD, "REG_DWORD"},         {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
                           {REG_LINK, "REG_LINK"},           {REG_MULTI_SZ, "REG_MULTI_SZ"},
                           {REG_QWORD, "REG_QWORD"}};

std::string TypeText(DWORD type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    char buf[24];
    snprintf(buf, sizeof buf, "0x%x", type);
    return buf;
}

int Fail(CToolContext& ctx, const std::string& what, DWORD rc) {
    ctx.Err() << "reg " << what << ": error " << rc << "\n";
    return 1;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

std::string DataText(DWORD type, const std::vector<BYTE>& data) {
    auto text = [&](size_t bytes) {
        std::u16string s(bytes / 2, u'\0');
        memcpy(s.data(), data.data(), s.size() * 2);
        return s;
    };
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.size() % 2 == 0) {
        std::u16string s = text(data.size());
        return Narrow(s.substr(0, s.find(u'\0')));
    }
    if (type == REG_MULTI_SZ && data.size() % 2 == 0) {
        std::u16string s = text(data.size());
        while (!s.empty() && s.back() == 0) s.pop_back();
        for (auto& c : s)
            if (c == 0) c = u'|';
        return Narrow(s);
    }
    char buf[32];
    if (type == REG_DWORD && data.size() == 4) {
        DWORD v;
        memcpy(&v, data.data(), 4);
        snprintf(buf, sizeof buf, "0x%x", v);
        return buf;
    }
    if (type == REG_QWORD && data.size() == 8) {
        ULONGLONG v;
        memcpy(&v, data.data(), 8);
        snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
        return buf;
    }
    std::string out;
    for (BYTE b : data) {
        snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

// Parses DATA for `reg set`: text for strings (| separates REG_MULTI_SZ items), a number
// (decimal or 0x hex) for REG_DWORD/REG_QWORD, hex digits for everything else.
bool ParseData(DWORD type, const std::string& arg, std::vector<BYTE>& out) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        std::u16string s = Wide(arg);
        if (type == REG_MULTI_SZ) {
            for (auto& c : s)
                if (c == u'|') c = 0;
            if (!s.empty()) s += u'\0';
        }
        s += u'\0';
        out.resize(s.size() * 2);
        memcpy(out.data(), s.data(), out.size());
        return true;
    }
    if (type == REG_DWORD || type == REG_QWORD) {
        char* end = nullptr;
        unsigned long long v = strtoull(arg.c_str(), &end, 0);
        if (arg.empty() || *end) return false;
        out.resize(type == REG_DWORD ? 4 : 8);
        memcpy(out.data(), &v, out.size());
        return type == REG_QWORD || v <= 0xFFFFFFFFull;
    }
    if (arg.size() % 2) return false;
    for (size_t i = 0; i < arg.size(); i += 2) {
        char* end = nullptr;
        std::string byte = arg.substr(i, 2);
        unsigned long v = strtoul(byte.c_str(), &end, 16);
        if (*end) return false;
        out.push_back(static_cast<BYTE>(v));
    }
    return true;
}

bool ParseType(const std::string& name, DWORD& type) {
    for (const auto& t : kTypes)
        if (name == t.name) return type = t.type, true;
    char* end = nullptr;
    unsigned long v = strtoul(name.c_str(), &end, 0);
    if (name.empty() || *end) return false;
    type = static_cast<DWORD>(v);
    return true;
}

DWORD OpenKey(const std::string& path, REGSAM sam, HKEY& key) {
    HKEY root;
    std::u16string sub;
    DWORD rc = registry::ParseRootedPath(Wide(path), root, sub);
    if (rc != ERROR_SUCCESS) return rc;
    return RegOpenKeyExW(root, sub.c_str(), 0, sam, &key);
}

std::u16string ValueArg(const std::string& name) {
    return name == "@" ? u"" : Wide(name);
}

int Query(CToolContext& ctx, const std::vector<std::string>& a) {
    HKEY key = nullptr;
    DWORD rc = OpenKey(a[0], KEY_READ, key);
    if (rc != ERROR_SUCCESS) return Fail(ctx, "query", rc);
    ctx.Out() << a[0] << "\n";
    for (DWORD i = 0;; ++i) {
        std::vector<WCHAR> name(16384);
        DWORD cch = static_cast<DWORD>(name.size()), type = 0, cb = 0;
        rc = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, nullptr, &cb);
        if (rc != ERROR_SUCCESS) break;
        std::vector<BYTE> data(cb);
        cch = static_cast<DWORD>(name.size());
        RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
        std::u16string n(name.data(), cch);
        if (a.size() > 1 && !SameName(n, ValueArg(a[1]))) continue;
        ctx.Out() << "    " << (n.empty() ? "(Default)" : Narrow(n)) << "    " << TypeText(type) << "    "
                  << DataText(type, data) << "\n";
    }
    RegCloseKey(key);
    return 0;
}

int List(CToolContext& ctx, const std::vector<std::string>& a) {
    HKEY key = nullptr;
    DWORD rc = OpenKey(a[0], KEY_READ, key);
    if (rc != ERROR_SUCCESS) return Fail(ctx, "list", rc);
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        ctx.Out() << a[0] << "\\" << Narrow(std::u16string(name, cch)) << "\n";
    }
    RegCloseKey(key);
    return 0;
}

int Set(CToolContext& ctx, const std::vector<std::string>& a) {
    DWORD type;
    std::vector<BYTE> data;
    if (a.size() != 4 || !ParseType(a[2], type) || !ParseData(type, a[3], data)) {
        ctx.Err() << "reg set: usage: reg set KEY NAME|@ TYPE DATA\n";
        return 2;
    }
    HKEY root;
    std::u16string sub;
    DWORD rc = registry::ParseRootedPath(Wide(a[0]), root, sub);
    if (rc == ERROR_SUCCESS)
        rc = RegSetKeyValueW(root, sub.c_str(), ValueArg(a[1]).c_str(), type, data.data(),
                             static_cast<DWORD>(data.size()));
    return rc == ERROR_SUCCESS ? 0 : Fail(ctx, "set", rc);
}

int Delete(CToolContext& ctx, const std::vector<std::string>& a) {
    HKEY root;
    std::u16string sub;
    DWORD rc = registry::ParseRootedPath(Wide(a[0]), root, sub);
    if (rc == ERROR_SUCCESS)
        rc = a.size() > 1 ? RegDeleteKeyValueW(root, sub.c_str(), ValueArg(a[1]).c_str())
                          : SHDeleteKeyW(root, sub.c_str());
    return rc == ERROR_SUCCESS ? 0 : Fail(ctx, "delete", rc);
}

int Export(CToolContext& ctx, const std::vector<std::string>& a) {
    if (a.size() != 2) return 2;
    std::u16string text;
    DWORD rc = registry::ExportRegText(Wide(a[0]), text);
    if (rc != ERROR_SUCCESS) return Fail(ctx, "export", rc);
    // regedit writes UTF-16LE with a byte-order mark.
    std::ofstream out(a[1], std::ios::binary | std::ios::trunc);
    out.write("\xFF\xFE", 2);
    for (char16_t c : text) out.put(static_cast<char>(c & 0xFF)).put(static_cast<char>(c >> 8));
    if (!out) return Fail(ctx, "export", ERROR_CANTWRITE);
    return 0;
}

int Import(CToolContext& ctx, const std::vector<std::string>& a) {
    std::ifstream in(a[0], std::ios::binary);
    if (!in) return Fail(ctx, "import", ERROR_FILE_NOT_FOUND);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::u16string text;
    if (bytes.size() >= 2 && static_cast<BYTE>(bytes[0]) == 0xFF && static_cast<BYTE>(bytes[1]) == 0xFE) {
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text +=
                static_cast<char16_t>(static_cast<BYTE>(bytes[i]) | (static_cast<BYTE>(bytes[i + 1]) << 8));
    } else {
        text = Wide(bytes);
    }
    size_t line = 0;
    DWORD rc = registry::ImportRegText(text, &line);
    if (rc == ERROR_INVALID_DATA) {
        ctx.Err() << "reg import: " << a[0] << ":" << line << ": not valid .reg text\n";
        return 1;
    }
    return rc == ERROR_SUCCESS ? 0 : Fail(ctx, "import", rc);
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

int LoadOrUnload(CToolContext& ctx, const std::vector<std::string>& a, bool load) {
    HKEY root;
    std::u16string sub;
    DWORD rc = registry::ParseRootedPath(Wide(a[0]), root, sub);
    if (rc != ERROR_SUCCESS) return Fail(ctx, load ? "load" : "unload", rc);
    EnableHivePrivileges();
    rc = load ? RegLoadKeyW(root, sub.c_str(), Wide(a[1]).c_str()) : RegUnLoadKeyW(root, sub.c_str());
    return rc == ERROR_SUCCESS ? 0 : Fail(ctx, load ? "load" : "unload", rc);
}

int Reg(CToolContext& ctx, const std::vector<std::string>& args) {
    struct Sub {
        const char* name;
        size_t minArgs;
        std::function<int(CToolContext&, const std::vector<std::string>&)> run;
    };
    const Sub subs[] = {
        {"query", 1, Query},
        {"list", 1, List},
        {"set", 4, Set},
        {"delete", 1, Delete},
        {"export", 2, Export},
        {"import", 1, Import},
        {"load", 2,
         [](CToolContext& c, const std::vector<std::string>& a) { return LoadOrUnload(c, a, true); }},
        {"unload", 1,
         [](CToolContext& c, const std::vector<std::string>& a) { return LoadOrUnload(c, a, false); }},
    };
    if (args.empty()) return 2;
    for (const auto& s : subs) {
        if (args[0] != s.name) continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (rest.size() < s.minArgs) {
            ctx.Err() << "reg " << s.name << ": missing arguments\n";
            return 2;
        }
        if (!ctx.Machine()) return 1;
        return s.run(ctx, rest);
    }
    ctx.Err() << "reg: unknown subcommand " << args[0] << "\n";
    return 2;
}

}  // namespace

KAV_TOOL_COMMAND(reg, "reg",
                 "reg query KEY [NAME] | list KEY | set KEY NAME|@ TYPE DATA | delete KEY [NAME] | "
                 "export KEY FILE | import FILE | load HKLM|HKU\\NAME WINFILE | unload HKLM|HKU\\NAME",
                 "read and change the registry, .reg export/import (host files), load and unload hives", Reg);

}  // namespace kav::tool
