// The least of the cross-platform settings engine the service shell and the settings read pass
// need: the process-wide cache of loaded definition sets (empty until the engine loads sets).
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"

class CCPSSchema : public CRefCounted {
public:
    CString m_sFolder;
    DWORD m_nDefinitionFiles = 0;
    BOOL m_bCheckBeforeUse = FALSE;
};

class CSchemaMap : public CList<CPtr<CCPSSchema>> {
public:
    CSchemaMap() : CList<CPtr<CCPSSchema>>(10) {}
    // Drops cached sets of another folder or without definition files; marks the rest for a re-check.
    void CheckForUpdatedSchemas();
};

extern CSchemaMap g_oSchemaMap;
extern CCriticalSection g_csSchemaMap;
