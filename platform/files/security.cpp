// Security of named files for GetNamedSecurityInfoW/SetNamedSecurityInfoW (SE_FILE_OBJECT):
// descriptors live in each file's metadata; children are listed for inheritance propagation.
#include "files/internal.h"
#include "security/objsec.h"

namespace kav::files {

namespace {

constexpr int kSeFileObject = 1;

class CFileSecurityProvider : public kav::security::INamedObjectSecurity {
public:
    DWORD GetDescriptor(const std::u16string& name, std::vector<BYTE>& sd) override {
        Resolved r;
        DWORD rc = Find(name, r);
        if (rc) return rc;
        FileMeta meta;
        if ((rc = ReadMeta(-1, r.host, meta))) return rc;
        sd = meta.sd;
        if (sd.empty()) return DefaultDescriptor(r.hostParent, r.type == 'd', nullptr, sd);
        return ERROR_SUCCESS;
    }

    DWORD SetDescriptor(const std::u16string& name, const std::vector<BYTE>& sd) override {
        Resolved r;
        DWORD rc = Find(name, r);
        if (rc) return rc;
        if (r.type == 'l') return ERROR_ACCESS_DENIED;
        FileMeta meta;
        if ((rc = ReadMeta(-1, r.host, meta))) return rc;
        meta.sd = sd;
        meta.changeTime = kav::core::NowFileTime();
        if ((rc = WriteMeta(-1, r.host, meta))) return rc;
        if (CFileSystem* fs = CurrentFs()) fs->Notify(FileChange::SecurityChanged, r.path, r.type == 'd');
        return ERROR_SUCCESS;
    }

    DWORD Children(const std::u16string& name, std::vector<std::u16string>& children) override {
        Resolved r;
        DWORD rc = Find(name, r);
        if (rc) return rc;
        children.clear();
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
    static DWORD Find(const std::u16string& name, Resolved& r) {
        CFileSystem* fs = CurrentFs();
        if (!fs) return ERROR_NOT_READY;
        DWORD rc = fs->Resolve(name, true, r);
        if (rc) return rc;
        if (!r.exists) return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return ERROR_SUCCESS;
    }
};

}  // namespace

void RegisterFileSecurityProvider() {
    static CFileSecurityProvider provider;
    kav::security::RegisterNamedObjectSecurity(kSeFileObject, &provider);
}

}  // namespace kav::files
