// A user's environment as the profile service builds it: the machine's variables, the profile's
// folders and names, then the user's own variables (HKU\<SID>\Environment) and Volatile
// Environment. CreateEnvironmentBlock, DestroyEnvironmentBlock, ExpandEnvironmentStringsForUserW.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/strings.h"
#include "logon/internal.h"
#include "registry/registry.h"
#include "security/security.h"

using namespace kav::core;
using namespace kav::logon;

namespace {

using Environment = std::vector<std::pair<std::u16string, std::u16string>>;

// Names match without regard to case, and a match replaces the value alone: setting PATH when Path
// is present keeps the first spelling and its position. An override therefore never adds a second
// entry.
void Set(Environment& env, const std::u16string& name, const std::u16string& value) {
    auto it =
        std::find_if(env.begin(), env.end(), [&](const auto& kv) { return EqualNoCase(kv.first, name); });
    if (it != env.end())
        it->second = value;
    else
        env.emplace_back(name, value);
}

// %NAME% references resolved against `env`; unknown names stay as written.
std::u16string ExpandIn(const Environment& env, const std::u16string& in) {
    std::u16string out;
    for (size_t i = 0; i < in.size();) {
        // A percent sign can open a reference only if another one follows; otherwise find gives
        // npos and the character is copied as it is.
        size_t end = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
        // At least one character must lie between the signs, so the first sign of %% is copied
        // alone and the second may still open a name.
        if (end != std::u16string::npos && end > i + 1) {
            std::u16string name = in.substr(i + 1, end - i - 1);
            auto it = std::find_if(env.begin(), env.end(),
                                   [&](const auto& kv) { return EqualNoCase(kv.first, name); });
            if (it != env.end()) {
                // The value goes in as it stands and is not scanned again, so a value that
                // mentions its own name cannot loop.
                out += it->second;
                i = end + 1;
                continue;
            }
            // The closing sign of an unknown name is not consumed, because it may open the next
            // reference: with only B=2 known, %A%B% gives %A2.
            out += in.substr(i, end - i);
            i = end;
            continue;
        }
        out.push_back(in[i++]);
    }
    return out;
}

// Adds the string values of a key, expanding REG_EXPAND_SZ against what is there so far.
void AddValuesOf(Environment& env, HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    WCHAR name[256];
    BYTE data[8192];
    for (DWORD i = 0;; ++i) {
        // The call overwrites n and size with the lengths it found, so both are set back to full
        // capacity on every round.
        DWORD n = 256, size = sizeof(data) - sizeof(WCHAR), type = 0;
        if (RegEnumValueW(key, i, name, &n, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        std::u16string value(reinterpret_cast<const char16_t*>(data), size / sizeof(WCHAR));
        // The stored size may count a terminator, which would end the entry early inside an
        // environment block. Without a NUL, find returns npos and the whole value stays.
        value = value.substr(0, value.find(u'\0'));
        // Expansion runs before Set, so a value can build on its older self: with PATH=C:\a,
        // %PATH%;C:\b becomes C:\a;C:\b.
        Set(env, std::u16string(name, n), type == REG_EXPAND_SZ ? ExpandIn(env, value) : value);
    }
    RegCloseKey(key);
}

// An empty result means that no path could be read; BuildEnvironment then falls back to the
// Default profile.
std::u16string ProfileOf(const std::u16string& sid) {
    WCHAR buf[512] = {};
    DWORD size = sizeof(buf);
    std::u16string path = std::u16string(kProfileListKey) + u"\\" + sid;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), u"ProfileImagePath", RRF_RT_REG_SZ, nullptr, buf,
                     &size) != ERROR_SUCCESS)
        return u"";
    return buf;
}

// The environment of the token's user; null token: the machine's own.
DWORD BuildEnvironment(HANDLE token, Environment& env) {
    CMachine* machine = CurrentMachine();
    if (!machine) return ERROR_INVALID_HANDLE;
    {
        auto sys = machine->SystemProcess();
        // The lock covers the copy alone. The registry and account lookups below work on the
        // caller's own list without holding it.
        std::lock_guard<std::mutex> g(sys->m_envLock);
        env = sys->m_environment;
    }
    if (!token) return ERROR_SUCCESS;
    auto object = ReferenceHandle(token, ObjectType::Token);
    if (!object) return ERROR_INVALID_HANDLE;
    std::u16string sid = TokenSid(object);
    BYTE buffer[256];
    DWORD size = 0;
    // Zeroed buffers leave USERNAME and USERDOMAIN empty when the token's user cannot be read.
    WCHAR user[256] = {}, domain[256] = {};
    DWORD userSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size))
        LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, user, &userSize, domain,
                          &domainSize, &use);
    std::u16string profile = ProfileOf(sid);
    if (profile.empty()) profile = ProfilesDirectory() + u"\\Default";
    Set(env, u"USERNAME", user);
    Set(env, u"USERDOMAIN", domain);
    Set(env, u"USERPROFILE", profile);
    Set(env, u"APPDATA", profile + u"\\AppData\\Roaming");
    Set(env, u"LOCALAPPDATA", profile + u"\\AppData\\Local");
    // C:\Users\ann splits into C: and \Users\ann. The size test keeps substr(2) from throwing on a
    // one-character path and gives a bare drive the root.
    Set(env, u"HOMEDRIVE", profile.substr(0, 2));
    Set(env, u"HOMEPATH", profile.size() > 2 ? profile.substr(2) : u"\\");
    Set(env, u"TEMP", profile + u"\\AppData\\Local\\Temp");
    Set(env, u"TMP", profile + u"\\AppData\\Local\\Temp");
    // The user's keys come after the profile names, so their values can refer to %USERPROFILE% or
    // replace TEMP. The volatile key is read last and wins where both set a name.
    AddValuesOf(env, HKEY_USERS, sid + u"\\Environment");
    AddValuesOf(env, HKEY_USERS, sid + u"\\Volatile Environment");
    return ERROR_SUCCESS;
}

}  // namespace

BOOL WINAPI CreateEnvironmentBlock(LPVOID* block, HANDLE token, BOOL inherit) {
    if (!block) return Fail(ERROR_INVALID_PARAMETER);
    Environment env;
    DWORD rc = BuildEnvironment(token, env);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    // Inherited variables only fill gaps: a name already in the user's environment keeps the
    // user's value.
    if (inherit) {
        if (KProcess* p = CurrentProcess()) {
            std::lock_guard<std::mutex> g(p->m_envLock);
            // A pair, not a structured binding: clang 14 cannot capture bindings in a lambda.
            for (const auto& entry : p->m_environment)
                if (std::none_of(env.begin(), env.end(),
                                 [&](const auto& kv) { return EqualNoCase(kv.first, entry.first); }))
                    env.emplace_back(entry.first, entry.second);
        }
    }
    std::u16string text;
    // Each entry is NAME=value plus a NUL, and one more NUL ends the block: A=1 and B=2 take 4 + 4
    // + 1 = 9 characters, 18 bytes.
    for (const auto& [k, v] : env) text += k + u"=" + v + u'\0';
    text.push_back(u'\0');
    // The caller owns this memory and gives it back through DestroyEnvironmentBlock, whose
    // LocalFree matches this LocalAlloc.
    auto* out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, text.size() * sizeof(WCHAR)));
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    *block = out;
    return TRUE;
}

BOOL WINAPI DestroyEnvironmentBlock(LPVOID block) {
    if (!block) return Fail(ERROR_INVALID_PARAMETER);
    LocalFree(block);
    return TRUE;
}

BOOL WINAPI ExpandEnvironmentStringsForUserW(HANDLE token, LPCWSTR src, LPWSTR dst, DWORD size) {
    if (!src || !dst) return Fail(ERROR_INVALID_PARAMETER);
    Environment env;
    DWORD rc = BuildEnvironment(token, env);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    std::u16string out = ExpandIn(env, src);
    // size counts characters including the terminator: the result "ann" needs 4, and a size of 3
    // is refused before dst is touched.
    if (out.size() + 1 > size) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(dst, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    return TRUE;
}
