// A version-1 performance provider for the consumer tests: one object with two counters and
// two instances, named by the indices the loader stored under its Performance key.
#include <cstring>

#include "perf/perf.h"
#include "registry/registry.h"

namespace {
DWORD g_firstCounter = 0, g_firstHelp = 0;
bool g_open = false;
}  // namespace

extern "C" DWORD WINAPI TestPerf_Open(LPWSTR) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SYSTEM\\CurrentControlSet\\Services\\TestPerf\\Performance"),
                      0, KEY_READ, &key) != ERROR_SUCCESS)
        return ERROR_SUCCESS;
    DWORD size = sizeof(DWORD);
    RegQueryValueExW(key, TEXT("First Counter"), nullptr, nullptr, reinterpret_cast<BYTE*>(&g_firstCounter),
                     &size);
    size = sizeof(DWORD);
    RegQueryValueExW(key, TEXT("First Help"), nullptr, nullptr, reinterpret_cast<BYTE*>(&g_firstHelp), &size);
    RegCloseKey(key);
    g_open = true;
    return ERROR_SUCCESS;
}

extern "C" DWORD WINAPI TestPerf_Collect(LPWSTR value, LPVOID* data, LPDWORD bytes, LPDWORD objects) {
    const char16_t* names[] = {u"alice", u"bob"};
    const DWORD values[2][2] = {{1200, 3}, {450, 7}};
    // Instance: 24-byte definition + name padded to 8, then an 8-byte-aligned block of two counters.
    const DWORD instanceSize = 24 + 16, blockSize = 16;
    const DWORD total = 64 + 2 * 40 + 2 * (instanceSize + blockSize);
    if (!g_open || std::u16string(value) != u"Global") {
        *bytes = 0;
        *objects = 0;
        return ERROR_SUCCESS;
    }
    if (*bytes < total) {
        *bytes = 0;
        *objects = 0;
        return ERROR_MORE_DATA;
    }
    BYTE* p = static_cast<BYTE*>(*data);
    std::memset(p, 0, total);
    PERF_OBJECT_TYPE obj{};
    obj.TotalByteLength = total;
    obj.DefinitionLength = 64 + 2 * 40;
    obj.HeaderLength = 64;
    obj.ObjectNameTitleIndex = g_firstCounter;
    obj.ObjectHelpTitleIndex = g_firstHelp;
    obj.DetailLevel = PERF_DETAIL_NOVICE;
    obj.NumCounters = 2;
    obj.DefaultCounter = -1;
    obj.NumInstances = 2;
    std::memcpy(p, &obj, sizeof(obj));
    for (DWORD n = 1; n <= 2; ++n) {
        PERF_COUNTER_DEFINITION cd{};
        cd.ByteLength = 40;
        cd.CounterNameTitleIndex = g_firstCounter + 2 * n;
        cd.CounterHelpTitleIndex = g_firstHelp + 2 * n;
        cd.DetailLevel = PERF_DETAIL_NOVICE;
        cd.CounterType = PERF_COUNTER_RAWCOUNT;
        cd.CounterSize = 4;
        cd.CounterOffset = 4 * n;
        std::memcpy(p + 64 + (n - 1) * 40, &cd, sizeof(cd));
    }
    BYTE* at = p + obj.DefinitionLength;
    for (int i = 0; i < 2; ++i) {
        PERF_INSTANCE_DEFINITION inst{};
        inst.ByteLength = instanceSize;
        inst.UniqueID = -1;
        inst.NameOffset = 24;
        inst.NameLength = static_cast<DWORD>((std::char_traits<char16_t>::length(names[i]) + 1) * 2);
        std::memcpy(at, &inst, sizeof(inst));
        std::memcpy(at + 24, names[i], inst.NameLength);
        at += instanceSize;
        DWORD block[4] = {blockSize, values[i][0], values[i][1], 0};
        std::memcpy(at, block, sizeof(block));
        at += blockSize;
    }
    *data = p + total;
    *bytes = total;
    *objects = 1;
    return ERROR_SUCCESS;
}

extern "C" DWORD WINAPI TestPerf_Close() {
    g_open = false;
    return ERROR_SUCCESS;
}
