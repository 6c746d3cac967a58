// Public API of the performance library: the counter-text loader and unloader (lodctr/unlodctr
// entry points) and the version-1 provider data layout. The consumer that opens a provider and
// decodes what it collects lives here too, for the machine tool.
#pragma once

#include <string>

#include "core/wintypes.h"

// ---- Counter texts ---------------------------------------------------------------------------------
// lpCommandLine: "<any> <ini file>" (load) or "<any> <service key name>" (unload), as the
// command-line tools take them; the first word is ignored.
DWORD WINAPI LoadPerfCounterTextStringsW(LPWSTR lpCommandLine, BOOL bQuietModeArg);
DWORD WINAPI UnloadPerfCounterTextStringsW(LPWSTR lpCommandLine, BOOL bQuietModeArg);

// ---- Provider entry points (version 1) ----------------------------------------------------------------
typedef DWORD(WINAPI* PM_OPEN_PROC)(LPWSTR pContext);
typedef DWORD(WINAPI* PM_COLLECT_PROC)(LPWSTR pValueName, LPVOID* ppData, LPDWORD pcbTotalBytes,
                                       LPDWORD pNumObjectTypes);
typedef DWORD(WINAPI* PM_CLOSE_PROC)();

// ---- Data layout ---------------------------------------------------------------------------------------
typedef struct _PERF_OBJECT_TYPE {
    DWORD TotalByteLength;
    DWORD DefinitionLength;
    DWORD HeaderLength;
    DWORD ObjectNameTitleIndex;
    DWORD ObjectNameTitle;  // 64-bit layout: a reserved DWORD, not a pointer
    DWORD ObjectHelpTitleIndex;
    DWORD ObjectHelpTitle;
    DWORD DetailLevel;
    DWORD NumCounters;
    LONG DefaultCounter;
    LONG NumInstances;
    DWORD CodePage;
    LARGE_INTEGER PerfTime;
    LARGE_INTEGER PerfFreq;
} PERF_OBJECT_TYPE, *PPERF_OBJECT_TYPE;

typedef struct _PERF_COUNTER_DEFINITION {
    DWORD ByteLength;
    DWORD CounterNameTitleIndex;
    DWORD CounterNameTitle;
    DWORD CounterHelpTitleIndex;
    DWORD CounterHelpTitle;
    LONG DefaultScale;
    DWORD DetailLevel;
    DWORD CounterType;
    DWORD CounterSize;
    DWORD CounterOffset;
} PERF_COUNTER_DEFINITION, *PPERF_COUNTER_DEFINITION;

typedef struct _PERF_INSTANCE_DEFINITION {
    DWORD ByteLength;
    DWORD ParentObjectTitleIndex;
    DWORD ParentObjectInstance;
    LONG UniqueID;
    DWORD NameOffset;
    DWORD NameLength;  // bytes, terminator included
} PERF_INSTANCE_DEFINITION, *PPERF_INSTANCE_DEFINITION;

typedef struct _PERF_COUNTER_BLOCK {
    DWORD ByteLength;
} PERF_COUNTER_BLOCK, *PPERF_COUNTER_BLOCK;

static_assert(sizeof(PERF_OBJECT_TYPE) == 64, "64-bit layout");
static_assert(sizeof(PERF_COUNTER_DEFINITION) == 40, "64-bit layout");
static_assert(sizeof(PERF_INSTANCE_DEFINITION) == 24, "64-bit layout");

#define PERF_NO_INSTANCES (-1)
#define PERF_NO_UNIQUE_ID (-1)
#define PERF_DETAIL_NOVICE 100
#define PERF_DETAIL_ADVANCED 200
#define PERF_DETAIL_EXPERT 300
#define PERF_DETAIL_WIZARD 400
#define PERF_SIZE_DWORD 0x00000000
#define PERF_SIZE_LARGE 0x00000100
#define PERF_SIZE_ZERO 0x00000200
#define PERF_SIZE_VARIABLE_LEN 0x00000300
#define PERF_TYPE_NUMBER 0x00000000
#define PERF_TYPE_COUNTER 0x00000400
#define PERF_NUMBER_DECIMAL 0x00000000
#define PERF_COUNTER_RAWCOUNT (PERF_SIZE_DWORD | PERF_TYPE_NUMBER | PERF_NUMBER_DECIMAL | 0x00010000)
#define PERF_COUNTER_LARGE_RAWCOUNT (PERF_SIZE_LARGE | PERF_TYPE_NUMBER | PERF_NUMBER_DECIMAL | 0x00010000)

namespace kav::perf {

// What one consumption asks: the collect request's value name, and a buffer of fixed size (0: one
// that grows until the provider's data fits).
struct ConsumeRequest {
    std::u16string valueName = u"Global";
    DWORD fixedBuffer = 0;
};
// Loads the provider registered under HKLM\SYSTEM\CurrentControlSet\Services\<serviceKey>\Performance
// (Library, Open, Collect, Close), calls Open, Collect and Close, and renders the objects, counters
// and instances it returns with their names from the counter texts. Win32 code: a fixed buffer the
// data does not fit gives the provider's ERROR_MORE_DATA.
DWORD ConsumeProvider(const std::u16string& serviceKey, std::u16string& text, const ConsumeRequest& request = {});
// Renders collected data; ERROR_INVALID_DATA when a length or offset leaves the buffer.
DWORD DecodePerfData(const BYTE* data, DWORD bytes, DWORD objects, std::u16string& text);

}  // namespace kav::perf
