// IAclCollector: the file wrappers hand each source they copy, move or recreate to a collector
// of its explicit access entries. The collector (the user store's ACLController) sits above the
// wrappers, so they see only this interface.
#pragma once

#include "kavplatform.h"

class IAclCollector {
public:
    // 1 when collection is off; otherwise 0 or the Win32 code (logged, nothing stored).
    virtual DWORD CollectExplicitACEs(const CString& sPath) = 0;

protected:
    ~IAclCollector() = default;
};
