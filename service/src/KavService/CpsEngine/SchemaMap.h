// CSchemaMap: the process-wide cache of loaded definition sets, keyed by definitions folder. A set
// is loaded once and shared by every user of its folder through counted references; after each
// reading of the settings a set of another folder or without files is dropped, and the others are
// compared with the files on disk at their next lookup. Dropping a set only releases the cache's
// reference: users holding it keep it until they let go.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "CpsEngine/CpsSchema.h"

class CSchemaMap : public CList<CPtr<CCPSSchema>> {
public:
    CSchemaMap() : CList<CPtr<CCPSSchema>>(10) {}

    // The caller holds g_csSchemaMap. The current set of the folder, or null; with bRecheck a set
    // marked by the last settings reading is compared with the files on disk first and dropped
    // when they changed.
    CPtr<CCPSSchema> FindSchema(const CString& sFolder, BOOL bRecheck);
    // The caller holds g_csSchemaMap. The folder's current set, loading and adding one when there
    // is none; null only when no set could be made.
    CPtr<CCPSSchema> AddSchema(const CString& sFolder);
    // Whether the set's files are still the folder's definition files, unchanged.
    static BOOL IsSchemaCurrent(CCPSSchema* pSchema);
    // Takes the lock itself. Drops sets of another folder than CPSchemaPath or without files and
    // marks the others for a recheck; never touches the disk.
    void CheckForUpdatedSchemas();

    // The set for the configured definitions folder, as a user's initialisation takes it: under
    // the lock, found or loaded (a set loaded here gets its monitored objects listed). 167 when
    // the lock cannot be taken, 2 when no set results.
    DWORD GetCurrentSchema(CPtr<CCPSSchema>* pSchema);

    // How many sets have been loaded in this process.
    static LONG GetLoadCount();
};

extern CSchemaMap g_oSchemaMap;
extern CCriticalSection g_csSchemaMap;
