// The provider's data path: the instance list read from the service's shared memory and the
// version-1 object (definition, 24 counters, one instance per session) written from it. Pure
// functions over a view and a buffer, so the exports stay thin and tests reach every bound.
#pragma once

#include <vector>

#include "kavplatform.h"

namespace kavperf {

// Layout of the shared memory the service writes: a header (record count, name length in
// characters), then packed records of 104 bytes plus the name field.
constexpr DWORD kHeaderSize = 8;
constexpr DWORD kRecordFixedSize = 104;
// The service writes 10000 records with names of 35 characters; a header claiming more is damaged.
constexpr DWORD kMaxRecords = 10000;
constexpr DWORD kMaxNameLength = 35;
// What a view must hold for any header within those limits.
constexpr DWORD kViewSize = kHeaderSize + kMaxRecords * (kRecordFixedSize + 2 * kMaxNameLength);
constexpr WORD kRecordInUse = 1;
constexpr DWORD kCounterCount = 24;

struct PerfInstance {
    WCHAR szName[kMaxNameLength];  // NUL-terminated
    DWORD nNameLength;             // characters with the NUL
    DWORD nSessionId;
    DWORD aCounters[kCounterCount];
};

// True when the header's counts are within what the service writes.
bool IsHeaderValid(const BYTE* pView);
// The published records in record order. ERROR_INVALID_DATA for a damaged header,
// ERROR_NOT_ENOUGH_MEMORY when the list cannot be allocated; a null view gives an empty list.
DWORD ReadInstances(const BYTE* pView, std::vector<PerfInstance>& list);

// Bytes the object takes for these instances, padding to a multiple of 8 included.
DWORD ObjectSize(const std::vector<PerfInstance>& list);
// Writes the object into [pBuffer, pBuffer + cbBuffer): ERROR_MORE_DATA, with nothing written,
// when it does not fit whole. *pcbWritten is the object's total length.
DWORD WriteObject(const std::vector<PerfInstance>& list, DWORD nFirstCounter, DWORD nFirstHelp, BYTE* pBuffer,
                  DWORD cbBuffer, DWORD* pcbWritten);

// Whether a collect request names this object: "Global" exactly, or a list of indexes of which
// one is the object's First Counter as a whole number.
bool IsRequestForObject(LPCWSTR pszValueName, DWORD nFirstCounter);

}  // namespace kavperf
