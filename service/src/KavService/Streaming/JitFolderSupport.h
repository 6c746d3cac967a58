// CJitFolderSupport: one on-demand fill of a stub from the user store, and the profile-relative
// path of the file a fetch request names.
#pragma once

#include "kavplatform.h"
#include "MiniFilter/lib/kavdriver.h"

class KavUserStore;

class CJitFolderSupport {
public:
    // Fills the stub the request holds open from <store>\KAV_Profile\<rel>. 0 only when the stub
    // was filled whole; otherwise the stub is kept and the code goes back to the driver as the
    // failure of the held open: 87 for a request whose file lies outside the profile, 4350 when
    // the store cannot be reached, else the copy's own code.
    static DWORD CacheFillFile(KavUserStore* pStore, KavJitRequestContext* pRequest);
    // The path below the store object's local profile folder or its KAV_Profile folder, without
    // a leading backslash; 87 (and an empty *psRelative) when sPath lies below neither.
    static DWORD GetRelativePath(const KavUserStore* pStore, const CString& sPath, CString* psRelative);
};
