// The performance shared memory "Global\KAVPerf_FileMappingObject_": a header and 10000 packed
// per-session records of logon/logoff phase times and copy counters, which the performance
// counter provider reads. Record search and claim take g_csPerfmonSection; counter writes do not.
#pragma once

#include "kavplatform.h"

#define KAV_PERFMON_SECTION_NAME TEXT("Global\\KAVPerf_FileMappingObject_")
constexpr DWORD KAV_PERFMON_RECORD_COUNT = 10000;
constexpr DWORD KAV_PERFMON_NAME_LENGTH = 35;
constexpr DWORD KAV_PERFMON_HEADER_SIZE = 8;
constexpr DWORD KAV_PERFMON_RECORD_SIZE = 174;
constexpr DWORD KAV_PERFMON_SECTION_SIZE =
    KAV_PERFMON_HEADER_SIZE + KAV_PERFMON_RECORD_COUNT * KAV_PERFMON_RECORD_SIZE;

#pragma pack(push, 1)
struct PerfmonSectionHeader {
    UINT32 nRecordCount;
    UINT32 nNameLength;
};
struct PerfmonInstanceRecord {
    UINT16 nState;  // 0 free, 2 claimed while set up, 1 in use
    UINT16 nReserved;
    UINT32 nSessionId;
    UINT32 nLogonTime;
    UINT32 nLogoffTime;
    UINT32 nProcessLogonTime;
    UINT32 nCounter6;
    UINT32 nCpsLogoffTime;
    UINT32 nNewProfileTime;
    UINT32 nRegistryWriteBackTime;
    UINT32 nSaveFilesTime;
    UINT32 nPendingAreaMigrationTime;
    UINT32 nDeleteProfileTime;
    UINT32 nLogonBytes;
    UINT32 nLogoffBytes;
    UINT32 aLogonSizeClasses[6];
    UINT32 aLogoffSizeClasses[6];
    WCHAR szName[KAV_PERFMON_NAME_LENGTH];
};
#pragma pack(pop)
static_assert(sizeof(PerfmonInstanceRecord) == KAV_PERFMON_RECORD_SIZE, "record layout");

constexpr UINT16 PERFMON_RECORD_FREE = 0;
constexpr UINT16 PERFMON_RECORD_IN_USE = 1;
constexpr UINT16 PERFMON_RECORD_CLAIMED = 2;

DWORD SetupPerfmonSharedMemory();
void ShutdownPerfmonSharedMemory();
PACL BuildPerfmonSharedMemoryACL();
BOOL IsWindowsXP();
PerfmonInstanceRecord* AllocatePerfmonInstance(DWORD nSessionId);
PerfmonInstanceRecord* FindPerfmonInstance(DWORD nSessionId);
PerfmonInstanceRecord* StartPerfmonInstance(DWORD nSessionId, LPCWSTR pszName, BOOL bLogon);
void ClearPerfmonInstanceCounters(PerfmonInstanceRecord* pRecord, BOOL bLogon);
void MarkPerfmonRecordFree(PerfmonInstanceRecord* pRecord);
PerfmonInstanceRecord* FreePerfmonInstance(DWORD nSessionId);
void SetPerfmonLogonTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonLogoffTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonProcessLogonTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonCounter6(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonCpsLogoffTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonNewProfileTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonRegistryWriteBackTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonSaveFilesTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonPendingAreaMigrationTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void SetPerfmonDeleteProfileTime(PerfmonInstanceRecord* pRecord, DWORD nValue);
void AddPerfmonCopiedFile(PerfmonInstanceRecord* pRecord, LPCWSTR pszPath, BOOL bLogonGroup, DWORD nSize);
void PropagatePerfmonCopyCounters(DWORD nSessionId, DWORD nCount, PerfmonInstanceRecord** ppRecords,
                                  DWORD nFlags);
// The mapped view, or null when the service runs without performance data.
BYTE* GetPerfmonSectionView();
