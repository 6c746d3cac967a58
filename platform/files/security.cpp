// Security of files: the descriptor each object is checked against (its own, else the one its
// parent would give it, else the descriptor Windows ships for the drive roots and system
// folders), access checks with the rights a parent folder grants over its children, and
// GetNamedSecurityInfoW/SetNamedSecurityInfoW (SE_FILE_OBJECT).
#include <algorithm>
#include <array>

#include "core/strings.h"
#include "files/internal.h"
#include "security/answermemo.h"
#include "security/objsec.h"
#include "security/security.h"

namespace kav::files {

namespace {

using kav::security::ObjectKind;

// The descriptors a new installation ships (trusted-installer ownership aside). Drive roots let
// every signed-in user make folders (each owned by its creator, with modify below it) but not
// files; C:\Users lets users read only; the system folders give users read and execute.
constexpr const char16_t* kDriveRootSddl =
    u"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;0xe0010000;;;AU)"
    u"(A;;0x4;;;AU)";
constexpr const char16_t* kUsersSddl =
    u"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;WD)";
constexpr const char16_t* kSystemFolderSddl =
    u"O:SYG:SYD:PAI(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
    u"(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)";
constexpr const char16_t* kProgramDataSddl =
    u"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
    u"(A;CI;0x100116;;;BU)";
// A share holding users' folders: each user may make a folder there, which only its creator
// (and SYSTEM and administrators) may open; nobody else lists or reads into it.
constexpr const char16_t* kShareRootSddl =
    u"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;;0x1000a5;;;AU)";

struct StandardFolder {
    const char16_t* relative;  // below the C: root, upper-cased, '/' separated
    const char16_t* sddl;
};
constexpr StandardFolder kStandardFolders[] = {
    {u"USERS", kUsersSddl},
    {u"PROGRAM FILES", kSystemFolderSddl},
    {u"PROGRAM FILES (X86)", kSystemFolderSddl},
    {u"WINDOWS", kSystemFolderSddl},
    {u"WINDOWS/SYSTEM32", kSystemFolderSddl},
    {u"PROGRAMDATA", kProgramDataSddl},
};

bool SddlBytes(const char16_t* sddl, std::vector<BYTE>& out) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
    auto* p = static_cast<BYTE*>(sd);
    out.assign(p, p + GetSecurityDescriptorLength(sd));
    LocalFree(sd);
    return true;
}

// The share whose folder holds `host` when `v` is not that share: the innermost one (a share
// reached as itself keeps its own rules), as a share's folder may be a drive, a mounted folder or
// another share's folder too, or lie in one.
const Volume* ShareHolding(const Volume& v, const std::string& host) {
    const Volume* holder = nullptr;
    size_t longest = v.isShare ? v.hostRoot.size() : 0;
    for (const Volume* s : v.overlappingShares)
        if (s->hostRoot.size() > longest && HostPathWithin(host, s->hostRoot)) {
            holder = s;
            longest = s->hostRoot.size();
        }
    return holder;
}

const char16_t* StandardSddl(const Volume& v, const std::string& host) {
    if (!v.overlappingShares.empty())
        if (const Volume* s = ShareHolding(v, host)) return host == s->hostRoot ? kShareRootSddl : nullptr;
    if (host == v.hostRoot) return v.isShare ? kShareRootSddl : kDriveRootSddl;
    if (v.isShare || !v.mountFolder.empty() || v.dosName != u"C:") return nullptr;
    if (host.size() <= v.hostRoot.size() || host.compare(0, v.hostRoot.size(), v.hostRoot) != 0 ||
        host[v.hostRoot.size()] != '/')
        return nullptr;
    // The standard folders are one or two names deep and short: anything else is settled
    // without folding its path.
    const std::string_view below = std::string_view(host).substr(v.hostRoot.size() + 1);
    constexpr size_t kLongestStandard = 19 * 4;  // "PROGRAM FILES (X86)", in UTF-8 bytes at most
    if (below.size() > kLongestStandard) return nullptr;
    // Every create asks: a deep path stops at its second separator, not at its end.
    const size_t first = below.find('/');
    if (first != std::string_view::npos && below.find('/', first + 1) != std::string_view::npos) return nullptr;
    const std::u16string relative = FoldName(FromUtf8(below));
    for (const auto& f : kStandardFolders)
        if (relative == f.relative) return f.sddl;
    return nullptr;
}

bool Below(const Volume& v, const std::string& host) {
    return host.size() > v.hostRoot.size() && host.compare(0, v.hostRoot.size(), v.hostRoot) == 0 &&
           host[v.hostRoot.size()] == '/';
}

std::string ParentOf(const std::string& host) {
    return host.substr(0, host.rfind('/'));
}

constexpr int kSeFileObject = 1;

class CFileSecurityProvider : public kav::security::INamedObjectSecurity {
public:
    DWORD GetDescriptor(const std::u16string& name, std::vector<BYTE>& sd) override {
        // A junction made from a folder answers with the folder's own descriptor, as NTFS keeps
        // it on the reparse point rather than handing out the target's.
        if (OwnLinkDescriptor(name, sd)) return ERROR_SUCCESS;
        Resolved r;
        DWORD rc = Find(name, r);
        if (rc) return rc;
        // What the check enforces is what the caller sees, for damaged metadata too.
        return EffectiveDescriptorAt(*r.volume, r.host, sd);
    }

    DWORD SetDescriptor(const std::u16string& name, const std::vector<BYTE>& sd) override {
        // What GetDescriptor answered with is what changes, and what the caller's rights were
        // checked against: a junction with its own descriptor keeps the new one itself, and its
        // target (perhaps a folder the caller may not touch) keeps its own.
        Resolved link;
        LinkData data;
        if (OwnLink(name, link, data)) return SetOwnLinkDescriptor(link, data, sd);
        Resolved r;
        DWORD rc = Find(name, r);
        if (rc) return rc;
        if (r.type == 'l') return ERROR_ACCESS_DENIED;
        FileMeta meta;
        if ((rc = ReadMeta(-1, r.host, meta))) return rc;
        meta.sd = sd;
        meta.changeTime = kav::core::NowFileTime();
        if ((rc = WriteMeta(-1, r.host, meta))) return rc;
        if (r.type == 'd') FolderDescriptorSet();
        if (CFileSystem* fs = CurrentFs()) fs->Notify(FileChange::SecurityChanged, r.path, r.type == 'd');
        return ERROR_SUCCESS;
    }

    DWORD Children(const std::u16string& name, std::vector<std::u16string>& children) override {
        children.clear();
        // A junction's own entries reach nothing in its target: they are not its folder's.
        Resolved link;
        LinkData data;
        if (OwnLink(name, link, data)) return ERROR_SUCCESS;
        Resolved r;
        DWORD rc = Find(name, r);
        if (rc) return rc;
        if (r.type != 'd') return ERROR_SUCCESS;
        CFileSystem* fs = CurrentFs();
        std::vector<CDirCache::Entry> entries;
        if (int e = fs->Cache().List(r.host, entries)) return MapErrno(HostOp::List, e);
        std::u16string base = r.path;
        if (base.back() != u'\\') base += u'\\';
        for (auto& e : entries)
            if (e.type != 'l') children.push_back(base + FromUtf8(e.name));
        return ERROR_SUCCESS;
    }

    bool IsContainer(const std::u16string& name) override {
        Resolved r;
        return Find(name, r) == ERROR_SUCCESS && r.type == 'd';
    }

private:
    // The name's last part is a junction that keeps a descriptor of its own.
    static bool OwnLink(const std::u16string& name, Resolved& r, LinkData& link) {
        CFileSystem* fs = CurrentFs();
        if (!fs || fs->Resolve(name, false, r) || !r.exists || r.type != 'l') return false;
        std::string text;
        return host::ReadLink(r.host, text) == 0 && DecodeLink(text, link) &&
               link.tag == IO_REPARSE_TAG_MOUNT_POINT && kav::security::ValidDescriptor(link.sd);
    }

    static bool OwnLinkDescriptor(const std::u16string& name, std::vector<BYTE>& sd) {
        Resolved r;
        LinkData link;
        if (!OwnLink(name, r, link)) return false;
        sd = link.sd;
        return true;
    }

    // The link's text written again with the new descriptor, under a new name first and then
    // renamed over it, so the junction is never missing. The new name holds a ':', which no
    // Windows name does: it is never a file of the machine's.
    static DWORD SetOwnLinkDescriptor(const Resolved& r, LinkData& link, const std::vector<BYTE>& sd) {
        CFileSystem* fs = CurrentFs();
        link.sd = sd;
        const std::string fresh = r.host + ":kavlink";
        host::Unlink(fresh);
        if (int e = host::MakeSymlink(EncodeLink(link), fresh)) return MapErrno(HostOp::Link, e);
        if (int e = host::Rename(fresh, r.host, true)) {
            host::Unlink(fresh);
            return MapErrno(HostOp::Rename, e);
        }
        fs->Cache().Invalidate(ParentOf(r.host));
        fs->Notify(FileChange::SecurityChanged, r.path, link.directory);
        return ERROR_SUCCESS;
    }

    static DWORD Find(const std::u16string& name, Resolved& r) {
        CFileSystem* fs = CurrentFs();
        if (!fs) return ERROR_NOT_READY;
        DWORD rc = fs->Resolve(name, true, r);
        if (rc) return rc;
        if (!r.exists) return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return ERROR_SUCCESS;
    }
};

// A descriptor inherited from a folder's, remembered per thread by the folder's exact bytes
// and the token's version.
struct InheritAnswer {
    std::vector<BYTE> parent;
    kav::security::TokenVersion token;
    bool directory = false;
    DWORD rc = 0;
    std::vector<BYTE> sd;
};

}  // namespace

DWORD CheckAccessCached(const std::vector<BYTE>& sd, ACCESS_MASK desired, bool directory, bool backupIntent,
                        ACCESS_MASK* granted) {
    return kav::security::CheckAccessRemembered(
        sd, desired, directory ? ObjectKind::Directory : ObjectKind::File, backupIntent, granted);
}

bool ValidDescriptorCached(const std::vector<BYTE>& sd) {
    auto& memo =
        kav::core::ThreadKept<kav::security::CAnswerMemo<std::vector<BYTE>>, struct ValidDescriptors>::Mine();
    if (sd.empty()) return false;
    if (memo.Find([&](const std::vector<BYTE>& known) { return known == sd; })) return true;
    if (!kav::security::ValidDescriptor(sd)) return false;
    memo.Add() = sd;
    return true;
}

DWORD InheritedDescriptor(const std::vector<BYTE>& parent, bool directory, std::vector<BYTE>& sd) {
    auto& memo = kav::core::ThreadKept<kav::security::CAnswerMemo<InheritAnswer>>::Mine();
    const auto token = kav::security::EffectiveTokenVersion();
    InheritAnswer* hit = memo.Find([&](const InheritAnswer& a) {
        return a.directory == directory && a.token == token && a.parent == parent;
    });
    if (!hit) {
        const auto kind = directory ? ObjectKind::Directory : ObjectKind::File;
        std::vector<BYTE> out;
        DWORD rc = kav::security::AssignDescriptor(parent, nullptr, kind, out);
        // No token to take defaults from: the object gets what its folder would give SYSTEM's.
        if (rc && rc != ERROR_INVALID_SECURITY_DESCR && rc != ERROR_INVALID_ACL && rc != ERROR_INVALID_SID)
            rc = kav::security::InheritAsSystem(parent, kind, out);
        hit = &memo.Add();
        *hit = InheritAnswer{parent, token, directory, rc, std::move(out)};
    }
    if (!hit->rc) sd = hit->sd;
    return hit->rc;
}

bool HostPathWithin(const std::string& host, const std::string& folder) {
    return host.size() >= folder.size() && host.compare(0, folder.size(), folder) == 0 &&
           (host.size() == folder.size() || host[folder.size()] == '/');
}

bool StandardDescriptor(const Volume& v, const std::string& host, std::vector<BYTE>& sd) {
    const char16_t* sddl = StandardSddl(v, host);
    return sddl && SddlBytes(sddl, sd);
}

bool StandardMayApplyBelow(const Volume& v, const std::string& folder) {
    if (!Below(v, folder) || !v.overlappingShares.empty()) return true;  // the root's children, or a place never expected
    if (v.isShare || !v.mountFolder.empty() || v.dosName.size() != 2 || v.dosName[0] != u'C') return false;
    // The standard folders are one or two names deep: nothing below a folder two deep is one.
    return folder.rfind('/') == v.hostRoot.size();
}

DWORD EffectiveDescriptorFromStored(const Volume& v, const std::string& host, bool directory, std::vector<BYTE>& sd) {
    if (ValidDescriptorCached(sd)) return ERROR_SUCCESS;
    // A file made on the host in a share's folder has what the share passes on, also where that
    // folder is a drive's or lies in one: never a drive root's grants to every user.
    if (!v.overlappingShares.empty())
        if (const Volume* s = ShareHolding(v, host)) return EffectiveDescriptorFromStored(*s, host, directory, sd);
    if (StandardDescriptor(v, host, sd)) return ERROR_SUCCESS;
    // Anything outside the volume's folder (never expected) is treated as its root.
    if (!Below(v, host)) return StandardDescriptor(v, v.hostRoot, sd) ? ERROR_SUCCESS : ERROR_INVALID_SECURITY_DESCR;
    std::vector<BYTE> parent;
    if (DWORD rc = EffectiveDescriptorAt(v, ParentOf(host), parent)) return rc;
    return kav::security::InheritAsSystem(parent, directory ? ObjectKind::Directory : ObjectKind::File, sd);
}

DWORD EffectiveDescriptor(const Volume& v, const std::string& host, bool directory, const FileMeta& meta,
                          std::vector<BYTE>& sd) {
    if (const std::vector<BYTE>& own = DescriptorOf(meta); ValidDescriptorCached(own)) {
        sd = own;
        return ERROR_SUCCESS;
    }
    sd.clear();
    return EffectiveDescriptorFromStored(v, host, directory, sd);
}

bool StoredDescriptorAt(const std::string& host, std::vector<BYTE>& sd, const HostStat* known, int fd,
                        CFileSystem* fs) {
    FileMeta meta;
    // The caller's buffer is read into, so one kept across calls is not allocated again.
    meta.sd.swap(sd);
    meta.sd.clear();
    HostStat st;
    if (known) st = *known;
    const bool exists = known || host::Stat(host, false, st) == 0;
    // Links carry no metadata of their own: they have what their folder gives them.
    if (exists && st.type != 'l') ReadMetaAt(host, st, meta, known ? fd : -1, -1, fs);
    sd.swap(meta.sd);
    return !exists || st.type == 'd';
}

DWORD EffectiveDescriptorAt(const Volume& v, const std::string& host, std::vector<BYTE>& sd, const HostStat* known,
                            int fd, CFileSystem* fs) {
    const bool directory = StoredDescriptorAt(host, sd, known, fd, fs);
    return EffectiveDescriptorFromStored(v, host, directory, sd);
}

namespace {

// An answer for a descriptor the metadata cache shares (FileMeta::keptSd), known by its address:
// a kept descriptor never changes, and the answer holds it, so no other descriptor can take that
// address while the answer stands. The token's version and the request are keyed as in the
// security layer's memo; only answers that needed nothing of the object's folder are kept.
struct KeptAccessAnswer {
    KeptDescriptor sd;
    kav::security::TokenVersion token;
    ACCESS_MASK desired = 0;
    bool directory = false, backupIntent = false;
    DWORD rc = 0;
    ACCESS_MASK granted = 0;
};

}  // namespace

DWORD CheckObjectAccess(const Volume& v, const std::string& host, bool directory, const FileMeta& meta,
                        ACCESS_MASK desired, bool backupIntent, ACCESS_MASK* granted) {
    // A read of a name the cache knows shares the cache's descriptor: its answer is found by the
    // descriptor's address, without comparing its bytes twice (its validity, then the answer).
    using KeptMemo = kav::core::ThreadKept<kav::security::CAnswerMemo<KeptAccessAnswer>>;
    const bool kept = meta.sd.empty() && meta.keptSd;
    kav::security::TokenVersion token{};
    if (kept) {
        token = kav::security::EffectiveTokenVersion();
        const KeptAccessAnswer* hit = KeptMemo::Mine().Find([&](const KeptAccessAnswer& a) {
            return a.sd == meta.keptSd && a.desired == desired && a.directory == directory &&
                   a.backupIntent == backupIntent && a.token == token;
        });
        if (hit) {
            if (granted) *granted = hit->granted;
            return hit->rc;
        }
    }
    // The object's own descriptor is checked where it lies; only a missing or damaged one is built.
    std::vector<BYTE> built;
    const std::vector<BYTE>& held = DescriptorOf(meta);
    const bool own = ValidDescriptorCached(held);
    if (!own)
        if (DWORD rc = EffectiveDescriptor(v, host, directory, meta, built)) return rc;
    const std::vector<BYTE>& sd = own ? held : built;
    const ObjectKind kind = directory ? ObjectKind::Directory : ObjectKind::File;
    ACCESS_MASK got = 0;
    DWORD rc = CheckAccessCached(sd, desired, directory, backupIntent, &got);
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    const ACCESS_MASK parentGrantable = MapGenericAccess(desired) & (DELETE | FILE_READ_ATTRIBUTES);
    const bool ownAnswer = (rc != ERROR_ACCESS_DENIED && !maximum) || (!parentGrantable && !maximum);
    if (ownAnswer || !Below(v, host)) {
        if (kept && own && ownAnswer)
            KeptMemo::Mine().Add() = KeptAccessAnswer{meta.keptSd, token, desired, directory, backupIntent, rc, got};
        if (granted) *granted = got;
        return rc;
    }
    // As on NTFS, a folder's FILE_DELETE_CHILD grants DELETE on what is in it, and its
    // FILE_LIST_DIRECTORY grants FILE_READ_ATTRIBUTES.
    std::vector<BYTE> parentSd;
    if (DWORD prc = EffectiveDescriptorAt(v, ParentOf(host), parentSd)) return prc;
    ACCESS_MASK parentRights = 0;
    kav::security::CheckAccess(parentSd, MAXIMUM_ALLOWED, ObjectKind::Directory, false, &parentRights);
    ACCESS_MASK extra = 0;
    if (parentRights & FILE_DELETE_CHILD) extra |= DELETE;
    if (parentRights & FILE_LIST_DIRECTORY) extra |= FILE_READ_ATTRIBUTES;
    if (maximum) {
        if (granted) *granted = got | extra;
        return rc == ERROR_SUCCESS || extra ? ERROR_SUCCESS : rc;
    }
    const ACCESS_MASK rest = MapGenericAccess(desired) & ~extra;
    if (rest == (MapGenericAccess(desired))) {
        if (granted) *granted = got;
        return rc;
    }
    if (!rest) {
        if (granted) *granted = MapGenericAccess(desired);
        return ERROR_SUCCESS;
    }
    rc = kav::security::CheckAccess(sd, rest, kind, backupIntent, &got);
    if (granted) *granted = rc ? 0 : got | (MapGenericAccess(desired) & extra);
    return rc;
}

DWORD CheckPathAccess(const Volume& v, const std::string& host, ACCESS_MASK desired, bool backupIntent,
                      const HostStat* known, CFileSystem* fs) {
    FileMeta meta;
    HostStat st;
    if (known)
        st = *known;
    else if (int e = host::Stat(host, false, st))
        return MapErrno(HostOp::Stat, e);
    if (st.type != 'l') ReadMetaAt(host, st, meta, -1, -1, fs);
    return CheckObjectAccess(v, host, st.type == 'd', meta, desired, backupIntent, nullptr);
}

void ApplyStandardDescriptors(CFileSystem& fs) {
    for (Volume* v : fs.Volumes()) {
        std::vector<std::string> folders{v->hostRoot};
        if (!v->isShare && v->mountFolder.empty() && v->dosName == u"C:")
            for (const auto& f : kStandardFolders) {
                // Found without case, as the resolver would, under the names as stored.
                std::string host = v->hostRoot;
                std::u16string rel = f.relative;
                bool found = true;
                for (size_t start = 0; found && start <= rel.size();) {
                    size_t slash = std::min(rel.find(u'/', start), rel.size());
                    CDirCache::Entry e;
                    fs.Cache().Lookup(host, rel.substr(start, slash - start), &e, &found);
                    if (found) host += "/" + e.name;
                    start = slash + 1;
                }
                if (found) folders.push_back(host);
            }
        for (const auto& host : folders) {
            HostStat st;
            if (host::Stat(host, false, st) || st.type != 'd') continue;
            FileMeta meta;
            ReadMeta(-1, host, meta);
            if (kav::security::ValidDescriptor(meta.sd) || !StandardDescriptor(*v, host, meta.sd)) continue;
            if (!meta.creationTime) meta.creationTime = std::min(st.mtime, st.ctime);
            WriteMeta(-1, host, meta);
        }
    }
}

void RegisterFileSecurityProvider() {
    static CFileSecurityProvider provider;
    kav::security::RegisterNamedObjectSecurity(kSeFileObject, &provider);
}

namespace {

// The ACEs of a descriptor's DACL as SDDL text, without the DACL's control flags; "" when none.
std::u16string DaclAces(PSECURITY_DESCRIPTOR sd) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                              &text, nullptr))
        return u"";
    const std::u16string dacl = text;
    LocalFree(text);
    const size_t first = dacl.find(u'(');
    return first == std::u16string::npos ? u"" : dacl.substr(first);
}

// Gives a system folder the system folders' own protected DACL unless it has it: one made where
// the standard descriptors do not reach would otherwise inherit the drive root's, which lets
// every signed-in user add programs.
DWORD GiveSystemFolderDacl(const std::u16string& path) {
    PSECURITY_DESCRIPTOR wanted = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSystemFolderSddl, SDDL_REVISION_1, &wanted,
                                                              nullptr))
        return GetLastError();
    PSECURITY_DESCRIPTOR current = nullptr;
    DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, nullptr, nullptr, &current);
    const bool same = rc == ERROR_SUCCESS && DaclAces(current) == DaclAces(wanted);
    if (current) LocalFree(current);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (rc == ERROR_SUCCESS && !same) {
        rc = GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted) ? ERROR_SUCCESS : GetLastError();
        std::u16string name = path;
        if (rc == ERROR_SUCCESS)
            rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, dacl, nullptr);
    }
    LocalFree(wanted);
    return rc;
}

// Makes `path` and the folders above it that are missing, each with what its parent passes on; a
// system folder then gets the system folders' DACL. A file in the way answers ERROR_DIRECTORY.
DWORD MakeFolderPath(const std::u16string& path, bool systemFolder) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return attributes & FILE_ATTRIBUTE_DIRECTORY ? ERROR_SUCCESS : ERROR_DIRECTORY;
    const size_t slash = path.rfind(u'\\');
    if (slash != std::u16string::npos && slash > 2)
        if (DWORD rc = MakeFolderPath(path.substr(0, slash), false)) return rc;
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return GetLastError();
    return systemFolder ? GiveSystemFolderDacl(path) : ERROR_SUCCESS;
}

}  // namespace

DWORD CreateSystemFolders(kav::core::CMachine& machine) {
    const kav::core::CMachineConfig& cfg = machine.Config();
    const std::u16string windows = cfg.WindowsFolder(), programs = cfg.ProgramFilesFolder();
    const std::u16string programsX86 = cfg.ProgramFilesX86Folder();
    struct Folder {
        std::u16string path;
        bool systemFolder;  // false: what the parent passes on
    };
    std::vector<Folder> folders = {{windows, true},
                                   {windows + u"\\System32", true},
                                   {programs, true},
                                   {programs + u"\\Common Files", false}};
    if (!programsX86.empty()) {
        folders.push_back({programsX86, true});
        folders.push_back({programsX86 + u"\\Common Files", false});
    }
    for (const auto& folder : folders)
        if (DWORD rc = MakeFolderPath(folder.path, folder.systemFolder)) {
            kav::core::ReportRootProblem(
                "the system folder " + kav::core::Utf16To8(folder.path) +
                " that machine.ini places cannot be made: error " + std::to_string(rc) +
                (rc == ERROR_PATH_NOT_FOUND ? " (the machine has no such drive or folder above it)"
                 : rc == ERROR_DIRECTORY    ? " (a file of that name is in the way)"
                                            : ""));
            return rc;
        }
    return ERROR_SUCCESS;
}

}  // namespace kav::files
