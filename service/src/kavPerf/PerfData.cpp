// The instance list and the object layout of the provider. The shared memory is read without a
// lock shared with the service: each counter is read once as a u32 and each name is copied before
// it is checked, so a record rewritten meanwhile is published half old, half new but never read
// past its field.
#include "kavPerf/PerfData.h"

#include <cstring>
#include <new>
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

// Copies a record's name field and keeps it when it holds 1 to n-1 characters ended by a NUL.
bool ReadName(const BYTE* pField, DWORD nFieldChars, PerfInstance& entry) {
    WCHAR field[kMaxNameLength];
    std::memcpy(field, pField, nFieldChars * sizeof(WCHAR));
    DWORD n = 0;
    while (n < nFieldChars && field[n]) ++n;
    if (n == 0 || n == nFieldChars) return false;
    std::memcpy(entry.szName, field, (n + 1) * sizeof(WCHAR));
    entry.nNameLength = n + 1;
    return true;
}

DWORD InstanceDefinitionSize(const PerfInstance& entry) {
    const DWORD nameBytes = entry.nNameLength * sizeof(WCHAR);
    return sizeof(PERF_INSTANCE_DEFINITION) + nameBytes + (entry.nNameLength % 2 ? 2 : 0);
}

}  // namespace

bool IsHeaderValid(const BYTE* pView) {
    return ReadU32(pView) <= kMaxRecords && ReadU32(pView + 4) <= kMaxNameLength;
}

DWORD ReadInstances(const BYTE* pView, std::vector<PerfInstance>& list) {
    list.clear();
    if (!pView) return ERROR_SUCCESS;
    const DWORD nRecords = ReadU32(pView), nNameLength = ReadU32(pView + 4);
    if (nRecords > kMaxRecords || nNameLength > kMaxNameLength) return ERROR_INVALID_DATA;
    const size_t nRecordSize = kRecordFixedSize + 2 * static_cast<size_t>(nNameLength);
    try {
        list.reserve(nRecords);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (DWORD k = 0; k < nRecords; ++k) {
        const BYTE* pRecord = pView + kHeaderSize + k * nRecordSize;
        if (ReadU16(pRecord + kStateOffset) != kRecordInUse) continue;
        PerfInstance entry;
        if (!ReadName(pRecord + kNameOffset, nNameLength, entry)) continue;
        entry.nSessionId = ReadU32(pRecord + kSessionIdOffset);
        for (DWORD n = 0; n < kCounterCount; ++n) entry.aCounters[n] = ReadU32(pRecord + kCounterRecordOffsets[n]);
        list.push_back(entry);
    }
    return ERROR_SUCCESS;
}

DWORD ObjectSize(const std::vector<PerfInstance>& list) {
    // At most 10000 instances of at most 196 bytes: far inside a DWORD.
    DWORD total = kDefinitionSize;
    for (const PerfInstance& entry : list) total += InstanceDefinitionSize(entry) + kCounterBlockSize;
    return (total + 7) & ~7u;
}

DWORD WriteObject(const std::vector<PerfInstance>& list, DWORD nFirstCounter, DWORD nFirstHelp, BYTE* pBuffer,
                  DWORD cbBuffer, DWORD* pcbWritten) {
    *pcbWritten = 0;
    const DWORD total = ObjectSize(list);
    // The padding counts like any other byte: the caller's buffer holds the whole object or nothing.
    if (total > cbBuffer) return ERROR_MORE_DATA;
    PERF_OBJECT_TYPE object{};
    object.TotalByteLength = total;
    object.DefinitionLength = kDefinitionSize;
    object.HeaderLength = kObjectHeaderSize;
    object.ObjectNameTitleIndex = nFirstCounter;
    object.ObjectHelpTitleIndex = nFirstHelp;
    object.DetailLevel = PERF_DETAIL_NOVICE;
    object.NumCounters = kCounterCount;
    object.DefaultCounter = -1;
    object.NumInstances = static_cast<LONG>(list.size());
    BYTE* p = pBuffer;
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
    for (const PerfInstance& entry : list) {
        PERF_INSTANCE_DEFINITION instance{};
        instance.ByteLength = InstanceDefinitionSize(entry);
        instance.UniqueID = PERF_NO_UNIQUE_ID;
        instance.NameOffset = sizeof(instance);
        instance.NameLength = entry.nNameLength * sizeof(WCHAR);
        std::memcpy(p, &instance, sizeof(instance));
        std::memcpy(p + sizeof(instance), entry.szName, instance.NameLength);
        std::memset(p + sizeof(instance) + instance.NameLength, 0,
                    instance.ByteLength - sizeof(instance) - instance.NameLength);
        p += instance.ByteLength;
        const DWORD blockLength = kCounterBlockSize;
        std::memcpy(p, &blockLength, sizeof(blockLength));
        std::memcpy(p + sizeof(blockLength), entry.aCounters, sizeof(entry.aCounters));
        p += kCounterBlockSize;
    }
    std::memset(p, 0, pBuffer + total - p);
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
