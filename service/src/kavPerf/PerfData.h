// The provider's data path: the version-1 object (definition, 24 counters, one instance per
// session) written from the service's shared memory. Pure functions over a view and a buffer, so
// the exports stay thin and tests reach every bound.
#pragma once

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

// True when the header's counts are within what the service writes.
bool IsHeaderValid(const BYTE* pView);

// Writes the object (definition, 24 counters, one instance per record in use with a valid name,
// in record order) into [pBuffer, pBuffer + cbBuffer) in one pass over the view; a null view
// gives the object without instances. ERROR_INVALID_DATA for a damaged header (nothing written);
// ERROR_MORE_DATA when the whole object, its padding to 8 bytes included, does not fit (nothing
// written past the buffer). *pcbWritten is the object's total length.
DWORD WriteObject(const BYTE* pView, DWORD nFirstCounter, DWORD nFirstHelp, BYTE* pBuffer, DWORD cbBuffer,
                  DWORD* pcbWritten);

// Whether a collect request names this object: "Global" exactly, or a list of indexes of which
// one is the object's First Counter as a whole number.
bool IsRequestForObject(LPCWSTR pszValueName, DWORD nFirstCounter);

}  // namespace kavperf
