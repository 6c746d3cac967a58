// The object layout of the provider, written in one pass over the shared memory. It is read
// without a lock shared with the service: each counter is read once as a u32 and each name is
// copied before it is checked, so a record rewritten meanwhile is published half old, half new
// but never read past its field. Nothing is allocated: the instances go straight to the buffer.
#include "kavPerf/PerfData.h"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kavperf {
namespace {

// The record offset of counter n (1 to 24), in the order the counter texts define them.
constexpr DWORD kCounterRecordOffsets[kCounterCount] = {8,  12, 48, 52, 16, 20, 24, 56,  60, 64, 68, 72,
                                                        76, 80, 84, 88, 92, 96, 100, 32, 36, 40, 44, 28};
constexpr DWORD kStateOffset = 0;
constexpr DWORD kSessionIdOffset = 4;
constexpr DWORD kNameOffset = 104;

constexpr DWORD kObjectHeaderSize = sizeof(PERF_OBJECT_TYPE);
constexpr DWORD kDefinitionSize = kObjectHeaderSize + kCounterCount * sizeof(PERF_COUNTER_DEFINITION);
constexpr DWORD kCounterBlockSize = sizeof(PERF_COUNTER_BLOCK) + kCounterCount * sizeof(DWORD);
constexpr LONG kDefaultScale = -2;

DWORD ReadU32(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

WORD ReadU16(const BYTE* p) {
    WORD v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Copies a record's name field and keeps it when it holds 1 to n-1 characters ended by a NUL;
// *pnChars: the characters with the NUL.
bool ReadName(const BYTE* pField, DWORD nFieldChars, WCHAR* pszName, DWORD* pnChars) {
    std::memcpy(pszName, pField, nFieldChars * sizeof(WCHAR));
    DWORD n = 0;
    while (n < nFieldChars && pszName[n]) ++n;
    if (n == 0 || n == nFieldChars) return false;
    *pnChars = n + 1;
    return true;
}

void WriteDefinition(BYTE* p, DWORD nFirstCounter, DWORD nFirstHelp) {
    PERF_OBJECT_TYPE object{};
    object.DefinitionLength = kDefinitionSize;
    object.HeaderLength = kObjectHeaderSize;
    object.ObjectNameTitleIndex = nFirstCounter;
    object.ObjectHelpTitleIndex = nFirstHelp;
    object.DetailLevel = PERF_DETAIL_NOVICE;
    object.NumCounters = kCounterCount;
    object.DefaultCounter = -1;
    std::memcpy(p, &object, sizeof(object));
    p += sizeof(object);
    for (DWORD n = 1; n <= kCounterCount; ++n) {
        PERF_COUNTER_DEFINITION counter{};
        counter.ByteLength = sizeof(counter);
        counter.CounterNameTitleIndex = nFirstCounter + 2 * n;
        counter.CounterHelpTitleIndex = nFirstHelp + 2 * n;
        counter.DefaultScale = kDefaultScale;
        counter.DetailLevel = PERF_DETAIL_NOVICE;
        counter.CounterType = PERF_COUNTER_RAWCOUNT;
        counter.CounterSize = sizeof(DWORD);
        counter.CounterOffset = sizeof(DWORD) * n;
        std::memcpy(p, &counter, sizeof(counter));
        p += sizeof(counter);
    }
}

// One instance (definition, name, padding, counter block) at p; its length.
DWORD WriteInstance(BYTE* p, const BYTE* pRecord, const WCHAR* pszName, DWORD nChars) {
    PERF_INSTANCE_DEFINITION instance{};
    const DWORD nameBytes = nChars * sizeof(WCHAR);
    instance.ByteLength = sizeof(instance) + nameBytes + (nChars % 2 ? 2 : 0);
    instance.UniqueID = PERF_NO_UNIQUE_ID;
    instance.NameOffset = sizeof(instance);
    instance.NameLength = nameBytes;
    std::memcpy(p, &instance, sizeof(instance));
    std::memcpy(p + sizeof(instance), pszName, nameBytes);
    if (nChars % 2) std::memset(p + sizeof(instance) + nameBytes, 0, 2);
    BYTE* block = p + instance.ByteLength;
    const DWORD blockLength = kCounterBlockSize;
    std::memcpy(block, &blockLength, sizeof(blockLength));
    for (DWORD n = 0; n < kCounterCount; ++n) {
        const DWORD value = ReadU32(pRecord + kCounterRecordOffsets[n]);
        std::memcpy(block + sizeof(DWORD) * (n + 1), &value, sizeof(value));
    }
    return instance.ByteLength + kCounterBlockSize;
}

}  // namespace

bool IsHeaderValid(const BYTE* pView) {
    return ReadU32(pView) <= kMaxRecords && ReadU32(pView + 4) <= kMaxNameLength;
}

DWORD WriteObject(const BYTE* pView, DWORD nFirstCounter, DWORD nFirstHelp, BYTE* pBuffer, DWORD cbBuffer,
                  DWORD* pcbWritten) {
    *pcbWritten = 0;
    DWORD nRecords = 0, nNameLength = 0;
    if (pView) {
        nRecords = ReadU32(pView);
        nNameLength = ReadU32(pView + 4);
        if (nRecords > kMaxRecords || nNameLength > kMaxNameLength) return ERROR_INVALID_DATA;
    }
    if (cbBuffer < kDefinitionSize) return ERROR_MORE_DATA;
    WriteDefinition(pBuffer, nFirstCounter, nFirstHelp);
    // At most 10000 instances of at most 196 bytes: the lengths stay far inside a DWORD.
    DWORD used = kDefinitionSize;
    LONG nInstances = 0;
    const size_t nRecordSize = kRecordFixedSize + 2 * static_cast<size_t>(nNameLength);
    for (DWORD k = 0; k < nRecords; ++k) {
        const BYTE* pRecord = pView + kHeaderSize + k * nRecordSize;
        if (ReadU16(pRecord + kStateOffset) != kRecordInUse) continue;
        WCHAR szName[kMaxNameLength];
        DWORD nChars = 0;
        if (!ReadName(pRecord + kNameOffset, nNameLength, szName, &nChars)) continue;
        const DWORD need = sizeof(PERF_INSTANCE_DEFINITION) + nChars * sizeof(WCHAR) + (nChars % 2 ? 2 : 0) +
                           kCounterBlockSize;
        if (cbBuffer - used < need) return ERROR_MORE_DATA;
        used += WriteInstance(pBuffer + used, pRecord, szName, nChars);
        ++nInstances;
    }
    // The padding counts like any other byte: the caller's buffer holds the whole object or nothing.
    const DWORD total = (used + 7) & ~7u;
    if (total > cbBuffer) return ERROR_MORE_DATA;
    std::memset(pBuffer + used, 0, total - used);
    std::memcpy(pBuffer + offsetof(PERF_OBJECT_TYPE, TotalByteLength), &total, sizeof(total));
    std::memcpy(pBuffer + offsetof(PERF_OBJECT_TYPE, NumInstances), &nInstances, sizeof(nInstances));
    *pcbWritten = total;
    return ERROR_SUCCESS;
}

bool IsRequestForObject(LPCWSTR pszValueName, DWORD nFirstCounter) {
    // "Global" in another case is not the word the performance library sends.
    if (std::u16string_view(pszValueName) == u"Global") return true;
    // The list is of decimal indexes separated by blanks; a word is compared as a whole number,
    // so 1234 does not name the object whose index is 23.
    for (const WCHAR* p = pszValueName; *p;) {
        while (*p == u' ' || *p == u'\t') ++p;
        const WCHAR* start = p;
        ULONGLONG value = 0;
        bool digits = true;
        for (; *p && *p != u' ' && *p != u'\t'; ++p) {
            digits = digits && *p >= u'0' && *p <= u'9' && value <= 0xFFFFFFFFull;
            if (digits) value = value * 10 + (*p - u'0');
        }
        if (p > start && digits && value == nFirstCounter) return true;
    }
    return false;
}

}  // namespace kavperf
