// Module loading and resources. Built-in platform modules answer from export tables;
// project plug-ins are shared objects named by a descriptor file at the module's Windows
// path ("KAVMODULE 1" then INI sections [Module] Image=, [Exports] ordinal=name,
// [Version], [Strings] and [Messages]), which also carries the version, string and message
// table resources.
#include <algorithm>
#include <cstring>
#include <cerrno>
#include <sstream>

#include "core/core.h"
#include "core/host.h"
#include "core/internal.h"

using namespace kav::core;

namespace {

typedef BOOL(WINAPI* DllMainProc)(HINSTANCE, DWORD, LPVOID);

std::u16string FileName(const std::u16string& path) {
    size_t p = path.find_last_of(u"\\/");
    return p == std::u16string::npos ? path : path.substr(p + 1);
}

std::u16string Folder(const std::u16string& path) {
    size_t p = path.find_last_of(u"\\/");
    return p == std::u16string::npos ? u"" : path.substr(0, p);
}

bool IsPath(const std::u16string& s) { return s.find_first_of(u"\\/") != std::u16string::npos || s.find(u':') != std::u16string::npos; }

// A descriptor is a few lines; anything larger is some other file (an image itself).
constexpr size_t kMaxDescriptorBytes = 1u << 20;

// Reads and parses a descriptor; false when the file is missing or is not one.
// Loading a module opens its image for read and execute; reading its version resource needs
// read only. The caller's token is checked either way.
bool ReadDescriptor(CMachine& m, const std::u16string& winPath, std::map<std::u16string, std::u16string>& out,
                    DWORD* error, ACCESS_MASK desired = FILE_READ_DATA | FILE_EXECUTE) {
    std::string host;
    if (!m.Paths().ToHostPathChecked(winPath, desired, host, error)) {
        if (*error == ERROR_FILE_NOT_FOUND) *error = ERROR_MOD_NOT_FOUND;
        return false;
    }
    std::string text;
    int e = ReadWholeFile(m.Host(), host, text, kMaxDescriptorBytes);
    if (e && e != EFBIG) {
        *error = ERROR_MOD_NOT_FOUND;
        return false;
    }
    if (e || text.rfind("KAVMODULE", 0) != 0) {
        *error = ERROR_BAD_EXE_FORMAT;
        return false;
    }
    CMachineConfig parsed;
    size_t body = text.find('\n');
    parsed.Parse(body == std::string::npos ? "" : text.substr(body + 1));  // after the "KAVMODULE 1" line
    if (!parsed.SyntaxProblem().empty()) {
        *error = ERROR_BAD_EXE_FORMAT;
        return false;
    }
    for (const auto& section : parsed.Sections())
        for (const auto& [k, v] : parsed.Section(section))
            out[UpperCase(Utf8To16(section + "\\" + k))] = Utf8To16(v);
    return true;
}

std::u16string Desc(const KModule& mod, const std::u16string& key) {
    auto it = mod.descriptor.find(UpperCase(key));
    return it == mod.descriptor.end() ? u"" : it->second;
}

std::shared_ptr<KModule> FindLoaded(KProcess& p, const std::u16string& nameOrPath) {
    bool byPath = IsPath(nameOrPath);
    std::u16string base = FileName(nameOrPath);
    for (auto& mod : p.m_modules) {
        if (byPath ? EqualNoCase(mod->path, nameOrPath) : EqualNoCase(mod->name, base)) return mod;
        // "kavperf" finds "kavPerf.dll", as the loader appends .dll to bare names.
        if (!byPath && base.find(u'.') == std::u16string::npos && EqualNoCase(mod->name, base + u".dll")) return mod;
    }
    return nullptr;
}

std::vector<std::u16string> SearchPaths(KProcess& p, const std::u16string& name) {
    std::vector<std::u16string> out;
    if (IsPath(name)) {
        out.push_back(name);
        return out;
    }
    std::u16string file = name.find(u'.') == std::u16string::npos ? name + u".dll" : name;
    std::u16string imageDir = Folder(p.m_imagePath);
    if (!imageDir.empty()) out.push_back(imageDir + u"\\" + file);
    out.push_back(p.Machine().Config().SystemFolder() + u"\\" + file);
    out.push_back(p.Machine().Config().WindowsFolder() + u"\\" + file);
    out.push_back(p.m_currentDirectory + u"\\" + file);
    WCHAR buf[4096];
    DWORD n = GetEnvironmentVariableW(u"PATH", buf, 4096);
    if (n > 0 && n < 4096) {
        std::u16string path(buf, n);
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(u';', start);
            if (end == std::u16string::npos) end = path.size();
            if (end > start) out.push_back(path.substr(start, end - start) + u"\\" + file);
            start = end + 1;
        }
    }
    return out;
}

HMODULE ToHandle(KModule* m) { return reinterpret_cast<HMODULE>(m); }

std::shared_ptr<KModule> ResolveModule(HMODULE h) {
    KProcess* p = CurrentProcess();
    if (!p) return nullptr;
    std::lock_guard<std::mutex> g(p->m_moduleLock);
    for (auto& mod : p->m_modules)
        if (ToHandle(mod.get()) == h) return mod;
    return nullptr;
}

// The process image as a module, created on first use.
std::shared_ptr<KModule> MainModule(KProcess& p) {
    std::lock_guard<std::mutex> g(p.m_moduleLock);
    for (auto& mod : p.m_modules)
        if (EqualNoCase(mod->path, p.m_imagePath)) return mod;
    auto mod = std::make_shared<KModule>();
    mod->path = p.m_imagePath;
    mod->name = FileName(p.m_imagePath);
    mod->refs = 1;
    DWORD err = 0;
    ReadDescriptor(p.Machine(), p.m_imagePath, mod->descriptor, &err);
    p.m_modules.push_back(mod);
    return mod;
}

}  // namespace

namespace {

// [Exports] lines are "ordinal=name" with ordinals 1..65535, as in a PE export table. A descriptor
// is anyone's file in the machine: a malformed line makes the image bad, never the loader.
DWORD ParseExports(const std::map<std::u16string, std::u16string>& descriptor, std::map<WORD, std::string>& ordinals) {
    const std::u16string prefix = u"EXPORTS\\";
    for (const auto& [key, value] : descriptor) {
        if (key.rfind(prefix, 0) != 0) continue;
        long long ordinal = 0;
        if (!ParseConfigNumber(Utf16To8(key.substr(prefix.size())), false, ordinal) || ordinal < 1 || ordinal > 0xFFFF ||
            value.empty())
            return ERROR_BAD_EXE_FORMAT;
        ordinals[static_cast<WORD>(ordinal)] = Utf16To8(value);
    }
    return ERROR_SUCCESS;
}

}  // namespace

HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD flags) {
    KProcess* p = CurrentProcess();
    if (!p || !fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name = fileName;
    CMachine& m = p->Machine();
    const bool dataFile = (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                                    LOAD_LIBRARY_AS_IMAGE_RESOURCE)) != 0;
    {
        std::lock_guard<std::mutex> g(p->m_moduleLock);
        if (auto mod = FindLoaded(*p, name)) {
            mod->refs++;
            return ToHandle(mod.get());
        }
    }
    auto mod = std::make_shared<KModule>();
    mod->dataFile = dataFile;
    if (auto builtin = m.FindBuiltinModule(FileName(name))) {
        *mod = *builtin;
    } else if (!m.MappedModule(FileName(name)).empty() && !IsPath(name)) {
        mod->name = FileName(name);
        mod->path = m.Config().SystemFolder() + u"\\" + mod->name;
        mod->hostImage = m.MappedModule(mod->name);
    } else {
        DWORD err = ERROR_MOD_NOT_FOUND;
        bool found = false;
        for (const auto& candidate : SearchPaths(*p, name)) {
            DWORD e = 0;
            if (ReadDescriptor(m, candidate, mod->descriptor, &e)) {
                mod->path = candidate;
                mod->name = FileName(candidate);
                found = true;
                break;
            }
            if (e == ERROR_BAD_EXE_FORMAT || (e == ERROR_ACCESS_DENIED && err == ERROR_MOD_NOT_FOUND)) err = e;
        }
        if (!found) {
            std::string mapped = m.MappedModule(FileName(name));
            if (mapped.empty()) {
                SetLastError(err);
                return nullptr;
            }
            mod->name = FileName(name);
            mod->path = name;
            mod->hostImage = mapped;
        } else {
            mod->hostImage = Utf16To8(Desc(*mod, u"Module\\Image"));
            std::string mapped = m.MappedModule(mod->name);
            if (!mapped.empty()) mod->hostImage = mapped;
        }
        if (DWORD e = ParseExports(mod->descriptor, mod->ordinals)) {
            SetLastError(e);
            return nullptr;
        }
    }
    mod->dataFile = dataFile;
    if (!dataFile && !mod->hostImage.empty()) {
        std::string why, image;
        if (DWORD e = m.TrustedImage(mod->hostImage, &image)) {
            SetLastError(e);
            return nullptr;
        }
        mod->hostImage = image;
        mod->dlHandle = CurrentHost().LoadImage(mod->hostImage, &why);
        if (!mod->dlHandle) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    mod->refs = 1;
    {
        std::lock_guard<std::mutex> g(p->m_moduleLock);
        p->m_modules.push_back(mod);
    }
    if (mod->dlHandle) {
        if (auto entry = reinterpret_cast<DllMainProc>(CurrentHost().Symbol(mod->dlHandle, "DllMain"))) {
            if (!entry(reinterpret_cast<HINSTANCE>(mod.get()), DLL_PROCESS_ATTACH, nullptr)) {
                FreeLibrary(ToHandle(mod.get()));
                SetLastError(ERROR_DLL_INIT_FAILED);
                return nullptr;
            }
        }
    }
    return ToHandle(mod.get());
}

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

BOOL WINAPI FreeLibrary(HMODULE h) {
    KProcess* p = CurrentProcess();
    auto mod = ResolveModule(h);
    if (!p || !mod) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(p->m_moduleLock);
        if (--mod->refs > 0) return TRUE;
        p->m_modules.erase(std::find(p->m_modules.begin(), p->m_modules.end(), mod));
    }
    if (mod->dlHandle) {
        if (auto entry = reinterpret_cast<DllMainProc>(CurrentHost().Symbol(mod->dlHandle, "DllMain")))
            entry(h, DLL_PROCESS_DETACH, nullptr);
        CurrentHost().UnloadImage(mod->dlHandle);
    }
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE h, LPCSTR procName) {
    auto mod = ResolveModule(h);
    if (!mod || mod->dataFile) {
        SetLastError(mod ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const bool byOrdinal = IS_INTRESOURCE(procName);
    const WORD ordinal = byOrdinal ? static_cast<WORD>(reinterpret_cast<uintptr_t>(procName)) : 0;
    for (const auto& e : mod->exports) {
        if (byOrdinal ? (e.ordinal == ordinal && ordinal != 0) : std::strcmp(e.name, procName) == 0)
            return reinterpret_cast<FARPROC>(e.address);
    }
    if (mod->dlHandle) {
        std::string symbol;
        if (byOrdinal) {
            auto it = mod->ordinals.find(ordinal);
            if (it != mod->ordinals.end()) symbol = it->second;
        } else {
            symbol = procName;
        }
        if (!symbol.empty())
            if (void* addr = CurrentHost().Symbol(mod->dlHandle, symbol.c_str())) return reinterpret_cast<FARPROC>(addr);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
    KProcess* p = CurrentProcess();
    if (!p) return nullptr;
    if (!name) return ToHandle(MainModule(*p).get());
    std::lock_guard<std::mutex> g(p->m_moduleLock);
    if (auto mod = FindLoaded(*p, name)) return ToHandle(mod.get());
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* out) {
    if (!out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        // Addresses cannot be mapped back to emulated modules; the main module answers.
        *out = GetModuleHandleW(nullptr);
        return *out != nullptr;
    }
    *out = GetModuleHandleW(name);
    if (*out && !(flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)))
        if (auto mod = ResolveModule(*out)) mod->refs++;
    return *out != nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE h, LPWSTR buffer, DWORD size) {
    KProcess* p = CurrentProcess();
    if (!p) return 0;
    std::shared_ptr<KModule> mod = h ? ResolveModule(h) : MainModule(*p);
    if (!mod) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::u16string& path = mod->path;
    if (size == 0 || !buffer) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A short buffer gets the truncated, terminated path and the buffer size back.
    if (path.size() >= size) {
        std::copy(path.begin(), path.begin() + (size - 1), buffer);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

int WINAPI LoadStringW(HINSTANCE h, UINT id, LPWSTR buffer, int max) {
    KProcess* p = CurrentProcess();
    if (!p || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::shared_ptr<KModule> mod = h ? ResolveModule(reinterpret_cast<HMODULE>(h)) : MainModule(*p);
    if (!mod) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    auto it = mod->descriptor.find(UpperCase(u"Strings\\" + Utf8To16(std::to_string(id))));
    if (it == mod->descriptor.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const std::u16string& text = it->second;
    if (max == 0) {
        // The caller gets a read-only pointer into the resource, not a copy.
        *reinterpret_cast<const WCHAR**>(buffer) = text.c_str();
        return static_cast<int>(text.size());
    }
    int n = std::min<int>(static_cast<int>(text.size()), max - 1);
    std::copy(text.begin(), text.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

namespace kav::core {
bool DescriptorMessage(HMODULE h, DWORD id, std::u16string& text) {
    std::shared_ptr<KModule> mod = ResolveModule(h);
    if (!mod) return false;
    auto it = mod->descriptor.find(UpperCase(u"Messages\\" + Utf8To16(std::to_string(id))));
    if (it == mod->descriptor.end()) return false;
    // A message table's texts end with a line break, as FormatMessage hands them out.
    text = it->second + u"\r\n";
    return true;
}
}  // namespace kav::core

// ---- version resources ---------------------------------------------------------------------------
// Our block: magic, total size, VS_FIXEDFILEINFO, the translation DWORD, a count, then
// name/value pairs as length-prefixed, terminated UTF-16 strings.

namespace {
constexpr DWORD kVersionMagic = 0x5245564B;  // "KVER"
constexpr DWORD kTranslation = 0x04B00409;   // en-US, Unicode code page

struct VersionHeader {
    DWORD magic;
    DWORD size;
    VS_FIXEDFILEINFO fixed;
    DWORD translation;
    DWORD count;
};

void ParseVersion(const std::u16string& text, DWORD& ms, DWORD& ls) {
    DWORD parts[4] = {0, 0, 0, 0};
    std::string s = Utf16To8(text);
    std::replace(s.begin(), s.end(), ',', '.');
    std::istringstream in(s);
    std::string piece;
    for (int i = 0; i < 4 && std::getline(in, piece, '.'); ++i) parts[i] = static_cast<DWORD>(std::atoi(piece.c_str()));
    ms = (parts[0] << 16) | (parts[1] & 0xFFFF);
    ls = (parts[2] << 16) | (parts[3] & 0xFFFF);
}

bool BuildVersionBlock(LPCWSTR file, std::vector<BYTE>& block) {
    CMachine* m = CurrentMachine();
    if (!m || !file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::map<std::u16string, std::u16string> desc;
    DWORD err = 0;
    if (!ReadDescriptor(*m, file, desc, &err, FILE_READ_DATA)) {
        SetLastError(err == ERROR_BAD_EXE_FORMAT     ? ERROR_RESOURCE_TYPE_NOT_FOUND
                     : err == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED
                                                  : ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    const std::u16string prefix = u"VERSION\\";
    for (const auto& [k, v] : desc)
        if (k.rfind(prefix, 0) == 0) strings.emplace_back(k.substr(prefix.size()), v);
    if (strings.empty()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    VersionHeader hdr{};
    hdr.magic = kVersionMagic;
    hdr.fixed.dwSignature = VS_FFI_SIGNATURE;
    hdr.fixed.dwStrucVersion = 0x00010000;
    hdr.fixed.dwFileFlagsMask = 0x3F;
    hdr.fixed.dwFileOS = VOS_NT_WINDOWS32;
    hdr.fixed.dwFileType = VFT_DLL;
    hdr.translation = kTranslation;
    hdr.count = static_cast<DWORD>(strings.size());
    for (auto& [k, v] : strings) {
        if (k == u"FILEVERSION") ParseVersion(v, hdr.fixed.dwFileVersionMS, hdr.fixed.dwFileVersionLS);
        if (k == u"PRODUCTVERSION") ParseVersion(v, hdr.fixed.dwProductVersionMS, hdr.fixed.dwProductVersionLS);
    }
    block.assign(sizeof(hdr), 0);
    auto put = [&](const std::u16string& s) {
        WORD len = static_cast<WORD>(s.size() + 1);
        const BYTE* lp = reinterpret_cast<const BYTE*>(&len);
        block.insert(block.end(), lp, lp + sizeof(len));
        const BYTE* sp = reinterpret_cast<const BYTE*>(s.c_str());
        block.insert(block.end(), sp, sp + len * sizeof(WCHAR));
    };
    // Keys are kept as the descriptor spelled them, for VerQueryValue's case-insensitive match.
    for (auto& [k, v] : strings) {
        put(k);
        put(v);
    }
    hdr.size = static_cast<DWORD>(block.size());
    std::memcpy(block.data(), &hdr, sizeof(hdr));
    return true;
}
}  // namespace

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
    if (handle) *handle = 0;
    std::vector<BYTE> block;
    if (!BuildVersionBlock(file, block)) return 0;
    return static_cast<DWORD>(block.size());
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR file, DWORD, DWORD len, LPVOID data) {
    std::vector<BYTE> block;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!BuildVersionBlock(file, block)) return FALSE;
    if (len < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub, LPVOID* out, PUINT len) {
    if (!block || !sub || !out) return FALSE;
    auto* hdr = static_cast<const VersionHeader*>(block);
    if (hdr->magic != kVersionMagic || hdr->size < sizeof(VersionHeader)) return FALSE;
    std::u16string q = UpperCase(sub);
    if (q == u"\\" || q.empty()) {
        *out = const_cast<VS_FIXEDFILEINFO*>(&hdr->fixed);
        if (len) *len = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (q == u"\\VARFILEINFO\\TRANSLATION") {
        *out = const_cast<DWORD*>(&hdr->translation);
        if (len) *len = sizeof(DWORD);
        return TRUE;
    }
    const std::u16string prefix = u"\\STRINGFILEINFO\\";
    if (q.rfind(prefix, 0) != 0) return FALSE;
    size_t slash = q.find(u'\\', prefix.size());
    if (slash == std::u16string::npos) return FALSE;
    std::u16string name = q.substr(slash + 1);
    const BYTE* p = static_cast<const BYTE*>(block) + sizeof(VersionHeader);
    const BYTE* end = static_cast<const BYTE*>(block) + hdr->size;
    auto take = [&](const WCHAR** s, WORD* n) {
        if (p + sizeof(WORD) > end) return false;
        std::memcpy(n, p, sizeof(WORD));
        p += sizeof(WORD);
        if (p + *n * sizeof(WCHAR) > end) return false;
        *s = reinterpret_cast<const WCHAR*>(p);
        p += *n * sizeof(WCHAR);
        return true;
    };
    for (DWORD i = 0; i < hdr->count; ++i) {
        const WCHAR *k, *v;
        WORD kn, vn;
        if (!take(&k, &kn) || !take(&v, &vn)) return FALSE;
        if (UpperCase(std::u16string(k, kn - 1)) == name) {
            *out = const_cast<WCHAR*>(v);
            if (len) *len = vn;
            return TRUE;
        }
    }
    return FALSE;
}

// ---- trusted images ------------------------------------------------------------------------------

namespace kav::core {

namespace {
bool IsBelow(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}
}  // namespace

DWORD CMachine::TrustedImage(const std::string& image, std::string* realPath) {
    std::string real;
    char type = 0;
    if (image.empty() || image[0] != '/' || HostRealPath(image, &real, &type) != 0) return ERROR_MOD_NOT_FOUND;
    if (type != 'f') return ERROR_BAD_EXE_FORMAT;
    std::vector<std::string> dirs{KAV_BUILD_OUTPUT_DIR};
    std::string configured = Config().Get("modules", "TrustedImageDir");
    for (size_t start = 0; start <= configured.size();) {
        size_t end = std::min(configured.find(';', start), configured.size());
        if (end > start) dirs.push_back(configured.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& dir : dirs) {
        std::string realDir;
        char dirType = 0;
        // A relative folder would be read against whatever the host's current folder is.
        if (dir.empty() || dir[0] != '/' || HostRealPath(dir, &realDir, &dirType) != 0 || dirType != 'd') continue;
        if (IsBelow(real, realDir == "/" ? "" : realDir)) {
            *realPath = real;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_BAD_EXE_FORMAT;
}

}  // namespace kav::core

// ---- program launch ---------------------------------------------------------------------------

namespace kav::core {

typedef int (*ProgramEntry)(int, WCHAR**);

std::shared_ptr<KProcess> LaunchProgram(CMachine& machine, const ProcessParams& params, DWORD* error,
                                        std::shared_ptr<KThread>* mainThread) {
    auto process = machine.CreateProcessObject(params);
    auto loaded = std::make_shared<KEvent>(true, false);
    auto result = std::make_shared<DWORD>(ERROR_SUCCESS);
    auto primary = StartSystemThread(process, [process, loaded, result]() -> DWORD {
        HMODULE image = LoadLibraryW(process->m_imagePath.c_str());
        auto entry = image ? reinterpret_cast<ProgramEntry>(GetProcAddress(image, "wmain")) : nullptr;
        if (!entry) {
            *result = image ? ERROR_BAD_EXE_FORMAT : GetLastError();
            loaded->Set();
            return *result;
        }
        loaded->Set();
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(process->m_commandLine.c_str(), &argc);
        DWORD code = 0;
        try {
            code = static_cast<DWORD>(entry(argc, argv));
        } catch (const ThreadExitUnwind& e) {
            code = e.code;
        }
        LocalFree(argv);
        return code;
    }, true);
    WaitObjects({loaded}, false, INFINITE);
    if (*result != ERROR_SUCCESS) {
        if (error) *error = *result;
        return nullptr;
    }
    if (error) *error = ERROR_SUCCESS;
    if (mainThread) *mainThread = primary;
    return process;
}

}  // namespace kav::core
