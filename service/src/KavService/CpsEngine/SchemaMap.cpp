// The process-wide definition-set cache.
#include "CpsEngine/SchemaMap.h"

#include "Common/Log.h"
#include "Configuration/KavConfig.h"

CSchemaMap g_oSchemaMap;
CCriticalSection g_csSchemaMap;

void CSchemaMap::CheckForUpdatedSchemas() {
    CString sSchemaPath = KavConfig::GetInstance().GetCPSchemaPath();
    CSingleLock lock(&g_csSchemaMap);
    if (!lock.Lock()) return;
    for (POSITION pos = GetHeadPosition(); pos;) {
        POSITION at = pos;
        CPtr<CCPSSchema> schema = GetNext(pos);
        if (schema->m_sFolder.CompareNoCase(sSchemaPath) != 0 || schema->m_nDefinitionFiles == 0) {
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       TEXT("Discarding out of date cross-platform schema files from <") + schema->m_sFolder +
                           TEXT(">"));
            RemoveAt(at);
        } else {
            schema->m_bCheckBeforeUse = TRUE;
        }
    }
}
