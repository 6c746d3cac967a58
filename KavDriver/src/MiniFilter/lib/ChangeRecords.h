// The records of a change-log answer: checking the whole record area once against the bytes
// the driver really copied, stepping from one record to the next, and reading one record's
// fields. Only a checked area is walked, so every step moves forward and stays inside it. The
// library's one reader of the record layout: its callers see records as KavJitChangeRecord.
#pragma once

#include <cstdint>

#include "inc/KavJitProtocol.h"
#include "kavdriver.h"
#include "kavplatform.h"

namespace kavlib {

enum class ChangeKind { File, Registry };

// The record area of an answer: `copiedBytes` from offset 40, as the answer states it, and the
// bytes the driver returned, which bound it.
struct ChangeArea {
    const BYTE* records = nullptr;
    DWORD bytes = 0;
};

// Takes the copied-bytes field and the record area of `answer` (answerBytes really returned).
// ERROR_INVALID_DATA when the field passes the returned bytes or the answer lacks its fields.
DWORD LocateChangeRecords(const BYTE* answer, DWORD answerBytes, ChangeArea* out);

// ERROR_SUCCESS when the area is records back to back, each long enough for its fixed fields
// and both names, its names of even byte counts each ending in a zero character, and the last
// ending exactly at the area's end; ERROR_INVALID_DATA otherwise (a length of 0 included).
DWORD CheckChangeRecords(const ChangeArea& area, ChangeKind kind);

// In a checked area: the offset of the record after the one at `offset`, or `area.bytes` at
// the end. ERROR_INVALID_PARAMETER when `offset` is not the start of a record. `knownStart` is
// a record's start at or before `offset` (0, the first, always is) from which the walk checks
// it; a walker passes the record it handed out last, so that its steps cost nothing.
DWORD NextChangeRecord(const ChangeArea& area, DWORD offset, DWORD* next, DWORD knownStart = 0);

// The fields of the record at `offset`, which must hold within what is left of the area as
// CheckChangeRecords requires, checked again here so that no read depends on an earlier check.
// ERROR_INVALID_DATA with *out zeroed when it does not hold.
DWORD ReadChangeRecord(const ChangeArea& area, DWORD offset, ChangeKind kind, KavJitChangeRecord* out);

}  // namespace kavlib
