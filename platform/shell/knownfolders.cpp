// The known-folder manager (a built-in in-process class): CSIDL mapping and Redirect, which moves
// a per-user folder (optionally copying and deleting its contents, leaving excluded known
// subfolders where they are) and records the new location in the user's Shell Folders keys.
#include "com/com.h"
#include "com/unknownimpl.h"
#include "core/core.h"
#include "files/files.h"
#include "registry/registry.h"
#include "shell/internal.h"

extern "C" const CLSID CLSID_KnownFolderManager = {
    0x4DF0C730, 0xDF9D, 0x4AE3, {0x91, 0x53, 0xAA, 0x6B, 0x82, 0xE9, 0x79, 0x5A}};
extern "C" const IID IID_IKnownFolderManager = {
    0x8BE2D872, 0x86AA, 0x4D47, {0xB7, 0x76, 0x32, 0xCC, 0xA4, 0x0C, 0x70, 0x18}};

namespace kav::shell {
namespace {

// Nesting depth of a copied or deleted tree: deeper trees are refused rather than recursed.
constexpr int kMaxTreeDepth = 64;

HRESULT FromWin32(DWORD code) {
    return HRESULT_FROM_WIN32(code);
}

DWORD SetUserValue(HKEY hive, const char16_t* key, const char16_t* name, DWORD type,
                   const std::u16string& data) {
    HKEY k = nullptr;
    LSTATUS rc = RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    rc = RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
    return static_cast<DWORD>(rc);
}

// Copies source into target, skipping the subtrees in `skip` (moved or excluded elsewhere).
DWORD CopyTree(const std::u16string& source, const std::u16string& target,
               const std::vector<std::u16string>& skip, int depth) {
    if (depth > kMaxTreeDepth) return ERROR_FILENAME_EXCED_RANGE;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((source + u"\\*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) {
        // A source that was never created has nothing to copy.
        DWORD rc = GetLastError();
        return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    DWORD rc = ERROR_SUCCESS;
    do {
        std::u16string name = fd.cFileName;
        if (name == u"." || name == u"..") continue;
        std::u16string from = source + u"\\" + name, to = target + u"\\" + name;
        // A junction (the profile's "My Music" in Documents, say) belongs to the folder it
        // names: copying through it would move that folder's contents with this one.
        bool skipped = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        for (const auto& s : skip) skipped = skipped || EqualPath(from, s);
        if (skipped) continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            DWORD made = CreateDirectoryTree(to);
            rc = made == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : made;
            if (rc == ERROR_SUCCESS) rc = CopyTree(from, to, skip, depth + 1);
        } else if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
            rc = GetLastError();
        }
    } while (rc == ERROR_SUCCESS && FindNextFileW(find, &fd));
    FindClose(find);
    return rc;
}

// Deletes what CopyTree copied; a folder is removed only when nothing stayed in it.
void DeleteTree(const std::u16string& source, const std::vector<std::u16string>& skip, int depth) {
    if (depth > kMaxTreeDepth) return;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((source + u"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::u16string name = fd.cFileName;
            if (name == u"." || name == u"..") continue;
            std::u16string from = source + u"\\" + name;
            // Junctions stay, and what they name is never deleted through them.
            bool excluded = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            for (const auto& s : skip) excluded = excluded || EqualPath(from, s);
            if (excluded) continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                DeleteTree(from, skip, depth + 1);
            } else {
                // Only a read-only file needs its attributes cleared first: one write less per file.
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(from.c_str());
            }
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    bool keep = false;
    for (const auto& s : skip) keep = keep || EqualPath(source, s);
    if (!keep) RemoveDirectoryW(source.c_str());
}

HRESULT Redirect(REFKNOWNFOLDERID rfid, DWORD flags, LPCWSTR target, UINT count,
                 const KNOWNFOLDERID* exclusion) {
    const KnownFolder* folder = FindFolder(rfid);
    if (!folder || !folder->perUser || !folder->value) return E_INVALIDARG;
    if (!target || !*target || PathIsRelativeW(target) || (count && !exclusion)) return E_INVALIDARG;
    UserContext user;
    HRESULT hr = ResolveUser(nullptr, user);
    if (FAILED(hr)) return hr;
    if (!user.hive) return FromWin32(ERROR_FILE_NOT_FOUND);  // the user's registry is not loaded
    std::u16string old;
    hr = FolderPath(*folder, 0, user, old);
    if (FAILED(hr)) return hr;
    std::u16string to = target;
    while (to.size() > 3 && to.back() == u'\\') to.pop_back();
    if (flags & KF_REDIRECT_CHECK_ONLY) return S_OK;
    if (EqualPath(old, to)) return S_OK;
    if (PathUnder(to, old)) return E_INVALIDARG;  // into itself

    // Known folders inside the old location: excluded ones stay (recorded where they are now),
    // the others travel with it.
    struct Inner {
        const KnownFolder* folder;
        std::u16string path;
        bool stays;
    };
    std::vector<Inner> inner;
    std::vector<std::u16string> skip;
    for (const auto& f : KnownFolders()) {
        if (&f == folder || !f.perUser || !f.value) continue;
        std::u16string p;
        if (FAILED(FolderPath(f, 0, user, p)) || !PathUnder(p, old)) continue;
        bool stays = (flags & KF_REDIRECT_EXCLUDE_ALL_KNOWN_SUBFOLDERS) != 0;
        for (UINT i = 0; i < count && !stays; ++i) stays = exclusion[i] == *f.id;
        inner.push_back({&f, p, stays});
        if (stays) skip.push_back(p);
    }

    DWORD rc = CreateDirectoryTree(to);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) return FromWin32(rc);
    if (flags & KF_REDIRECT_COPY_CONTENTS) {
        rc = CopyTree(old, to, skip, 0);
        if (rc != ERROR_SUCCESS) return FromWin32(rc);
    }
    for (const auto& i : inner) {
        std::u16string where = i.stays ? i.path : to + i.path.substr(old.size());
        rc = SetUserValue(user.hive, kUserShellFolders, i.folder->value, REG_EXPAND_SZ,
                          UnexpandForUser(where, user));
        if (rc == ERROR_SUCCESS) rc = SetUserValue(user.hive, kShellFolders, i.folder->value, REG_SZ, where);
        if (rc != ERROR_SUCCESS) return FromWin32(rc);
    }
    rc = SetUserValue(user.hive, kUserShellFolders, folder->value, REG_EXPAND_SZ, UnexpandForUser(to, user));
    if (rc == ERROR_SUCCESS) rc = SetUserValue(user.hive, kShellFolders, folder->value, REG_SZ, to);
    if (rc != ERROR_SUCCESS) return FromWin32(rc);
    if ((flags & KF_REDIRECT_DEL_SOURCE_CONTENTS) && (flags & KF_REDIRECT_COPY_CONTENTS))
        DeleteTree(old, skip, 0);
    return S_OK;
}

class CKnownFolderManager final
    : public com::CUnknownImpl<com::Exposes<IKnownFolderManager, IID_IKnownFolderManager>> {
public:
    HRESULT STDMETHODCALLTYPE FolderIdFromCsidl(int csidl, KNOWNFOLDERID* pfid) override {
        if (!pfid) return E_INVALIDARG;
        const KnownFolder* f = FindFolderByCsidl(csidl & ~CSIDL_FLAG_MASK);
        if (!f) return E_INVALIDARG;
        *pfid = *f->id;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FolderIdToCsidl(REFKNOWNFOLDERID rfid, int* csidl) override {
        if (!csidl) return E_INVALIDARG;
        const KnownFolder* f = FindFolder(rfid);
        if (!f || f->csidl < 0) return E_INVALIDARG;
        *csidl = f->csidl;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFolderIds(KNOWNFOLDERID** ids, UINT* count) override {
        if (!ids || !count) return E_INVALIDARG;
        const auto& table = KnownFolders();
        auto* out = static_cast<KNOWNFOLDERID*>(CoTaskMemAlloc(table.size() * sizeof(KNOWNFOLDERID)));
        if (!out) return E_OUTOFMEMORY;
        for (size_t i = 0; i < table.size(); ++i) out[i] = *table[i].id;
        *ids = out;
        *count = static_cast<UINT>(table.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Redirect(REFKNOWNFOLDERID rfid, HWND, DWORD flags, LPCWSTR target, UINT count,
                                       const KNOWNFOLDERID* exclusion, LPWSTR* error) override {
        if (error) *error = nullptr;
        return kav::shell::Redirect(rfid, flags, target, count, exclusion);
    }
    // Folder objects and registration of new folders are not provided.
    HRESULT STDMETHODCALLTYPE GetFolder(REFKNOWNFOLDERID, IKnownFolder** ppkf) override {
        return Unsupported(ppkf);
    }
    HRESULT STDMETHODCALLTYPE GetFolderByName(LPCWSTR, IKnownFolder** ppkf) override {
        return Unsupported(ppkf);
    }
    HRESULT STDMETHODCALLTYPE RegisterFolder(REFKNOWNFOLDERID, const KNOWNFOLDER_DEFINITION*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterFolder(REFKNOWNFOLDERID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindFolderFromPath(LPCWSTR, FFFP_MODE, IKnownFolder** ppkf) override {
        return Unsupported(ppkf);
    }
    HRESULT STDMETHODCALLTYPE FindFolderFromIDList(PCIDLIST_ABSOLUTE, IKnownFolder** ppkf) override {
        return Unsupported(ppkf);
    }

private:
    static HRESULT Unsupported(IKnownFolder** out) {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
};

HRESULT CreateManager(REFIID riid, void** ppv) {
    auto* manager = new CKnownFolderManager;
    HRESULT hr = manager->QueryInterface(riid, ppv);
    manager->Release();
    return hr;
}

}  // namespace

void RegisterKnownFolderManager() {
    com::RegisterBuiltinClass(CLSID_KnownFolderManager, CreateManager);
}

}  // namespace kav::shell
