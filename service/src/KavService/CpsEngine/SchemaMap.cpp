// The process-wide definition-set cache.
#include "CpsEngine/SchemaMap.h"

#include "Common/Log.h"
#include "Configuration/KavConfig.h"

// Keeps the loaded definition sets in one list guarded by one lock. GetCurrentSchema enters COM,
// takes the lock, looks the folder up and loads it on a miss. CheckForUpdatedSchemas only sets
// m_nRecheck on the sets it keeps; the next lookup with bRecheck consumes that mark and compares
// with the disk.
CSchemaMap g_oSchemaMap;
CCriticalSection g_csSchemaMap;

namespace {

volatile LONG g_nLoads = 0;

void LogDiscarded(const CCPSSchema* pSchema) {
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               TEXT("Discarding out of date cross-platform schema files from <") + pSchema->GetFolder() + TEXT(">"));
}

}  // namespace

LONG CSchemaMap::GetLoadCount() {
    // Exchanging 0 for 0 changes nothing; it serves as an atomic read for callers without the
    // lock.
    return InterlockedCompareExchange(&g_nLoads, 0, 0);
}

CPtr<CCPSSchema> CSchemaMap::FindSchema(const CString& sFolder, BOOL bRecheck) {
    for (POSITION pos = GetHeadPosition(); pos;) {
        // GetNext moves pos on, so the entry's own position is kept for RemoveAt.
        POSITION at = pos;
        CPtr<CCPSSchema> schema = GetNext(pos);
        if (!schema || schema->GetFolder().CompareNoCase(sFolder) != 0) continue;
        if (bRecheck) {
            const LONG nRecheck = schema->m_nRecheck;
            // Cleared before the comparison, so one mark costs one disk check and later lookups
            // skip it.
            schema->m_nRecheck = 0;
            if (nRecheck && !IsSchemaCurrent(schema)) {
                LogDiscarded(schema);
                RemoveAt(at);
                return CPtr<CCPSSchema>();
            }
        }
        return schema;
    }
    return CPtr<CCPSSchema>();
}

CPtr<CCPSSchema> CSchemaMap::AddSchema(const CString& sFolder) {
    if (CPtr<CCPSSchema> found = FindSchema(sFolder, TRUE)) return found;
    CPtr<CCPSSchema> schema(new (std::nothrow) CCPSSchema(sFolder));
    if (!schema) return schema;
    InterlockedIncrement(&g_nLoads);
    schema->Initialize();
    // Added whatever Initialize found, so a folder without files is cached too and not reloaded at
    // each lookup.
    AddTail(schema);
    return schema;
}

BOOL CSchemaMap::IsSchemaCurrent(CCPSSchema* pSchema) {
    CStringArray files;
    ULONGLONG nStamp = 0;
    if (CCPSSchema::CPSReadSchemaXMLFiles(pSchema->GetFolder(), files, &nStamp) != ERROR_SUCCESS) files.RemoveAll();
    if (nStamp != pSchema->m_nFilesStamp || files.GetSize() != pSchema->m_aFiles.GetSize()) return FALSE;
    // With equal counts, looking up each disk name in the set is enough. If a.xml gives way to
    // c.xml with the same stamp, the counts are 1 and 1, but c.xml is unknown and the result is
    // FALSE.
    for (INT_PTR i = 0; i < files.GetSize(); ++i) {
        BOOL bKnown = FALSE;
        for (INT_PTR j = 0; j < pSchema->m_aFiles.GetSize() && !bKnown; ++j)
            bKnown = files[i].CompareNoCase(pSchema->m_aFiles[j]) == 0;
        if (!bKnown) return FALSE;
    }
    return TRUE;
}

void CSchemaMap::CheckForUpdatedSchemas() {
    const CString sSchemaPath = KavConfig::GetInstance().GetCPSchemaPath();
    CSingleLock lock(&g_csSchemaMap);
    if (!lock.Lock()) return;
    for (POSITION pos = GetHeadPosition(); pos;) {
        POSITION at = pos;
        CPtr<CCPSSchema> schema = GetNext(pos);
        if (!schema) continue;
        if (schema->GetFolder().CompareNoCase(sSchemaPath) != 0 || schema->GetFileCount() == 0) {
            LogDiscarded(schema);
            RemoveAt(at);
        } else {
            schema->m_nRecheck = 1;
        }
    }
}

DWORD CSchemaMap::GetCurrentSchema(CPtr<CCPSSchema>* pSchema) {
    pSchema->Reset();
    const CString sFolder = KavConfig::GetInstance().GetCPSchemaPath();
    // A set loaded here is read through the XML DOM on this thread.
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hrCom)) {
        LogError(Formatted(TEXT("CSchemaMap::GetCurrentSchema: Failed to initialize COM library, error code: %d"),
                           (int)hrCom));
        return 1;
    }
    struct ComScope {
        // Runs only after a successful CoInitializeEx, S_FALSE included, which needs balancing
        // too. Declared before the lock and the local reference, it is destroyed after both.
        ~ComScope() { CoUninitialize(); }
    } comScope;
    CSingleLock lock(&g_csSchemaMap);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    CPtr<CCPSSchema> schema = FindSchema(sFolder, TRUE);
    if (!schema) {
        schema = AddSchema(sFolder);
        // Done under the lock and only for a set missing from the first lookup, so later users
        // find the objects already listed.
        if (schema) schema->GetMonitoredObjects();
    }
    if (!schema) {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_ERROR,
                   TEXT("Error: Failed to initialize schema for configuration files at: ") + sFolder);
        return ERROR_FILE_NOT_FOUND;
    }
    *pSchema = schema;
    return ERROR_SUCCESS;
}
