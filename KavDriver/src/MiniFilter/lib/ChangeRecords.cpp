// Change records are checked whole before any is handed out: a length of 0 would never move,
// a length past the copied bytes would read beyond the answer, and an odd or unterminated name
// would be read as text past its record.
#include "ChangeRecords.h"

#include <cstring>

namespace kavlib {

namespace {

constexpr DWORD kRecordsAt = sizeof(kavjit::ChangeLogAnswer);

uint32_t Read32(const BYTE* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
uint16_t Read16(const BYTE* at) {
    uint16_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
uint64_t Read64(const BYTE* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

struct RecordShape {
    DWORD fixedBytes;  // fields before the names
    DWORD countsAt;    // the two 16-bit name byte counts
};
constexpr RecordShape ShapeOf(ChangeKind kind) {
    return kind == ChangeKind::File
               ? RecordShape{sizeof(kavjit::FileChangeRecord), offsetof(kavjit::FileChangeRecord, nameBytes)}
               : RecordShape{sizeof(kavjit::RegChangeRecord), offsetof(kavjit::RegChangeRecord, nameBytes)};
}

bool NameIsSound(const BYTE* name, DWORD bytes) {
    if (bytes == 0) return true;
    if (bytes & 1) return false;
    return Read16(name + bytes - sizeof(char16_t)) == 0;
}

// The length of the record at `at` (`room` bytes left in the area), 0 when it is unsound.
DWORD CheckedLength(const BYTE* at, DWORD room, const RecordShape& shape) {
    if (room < shape.fixedBytes) return 0;
    const DWORD length = Read32(at);
    if (length < shape.fixedBytes || length > room) return 0;
    const DWORD nameBytes = Read16(at + shape.countsAt), newNameBytes = Read16(at + shape.countsAt + 2);
    if (nameBytes + newNameBytes > length - shape.fixedBytes) return 0;
    const BYTE* name = at + shape.fixedBytes;
    if (!NameIsSound(name, nameBytes) || !NameIsSound(name + nameBytes, newNameBytes)) return 0;
    return length;
}

}  // namespace

DWORD LocateChangeRecords(const BYTE* answer, DWORD answerBytes, ChangeArea* out) {
    *out = ChangeArea{};
    if (!answer || answerBytes < kRecordsAt) return ERROR_INVALID_DATA;
    const DWORD copied = Read32(answer + offsetof(kavjit::ChangeLogAnswer, copiedBytes));
    if (copied > answerBytes - kRecordsAt) return ERROR_INVALID_DATA;
    out->records = answer + kRecordsAt;
    out->bytes = copied;
    return ERROR_SUCCESS;
}

DWORD CheckChangeRecords(const ChangeArea& area, ChangeKind kind) {
    const RecordShape shape = ShapeOf(kind);
    for (DWORD at = 0; at < area.bytes;) {
        const DWORD length = CheckedLength(area.records + at, area.bytes - at, shape);
        if (length == 0) return ERROR_INVALID_DATA;
        at += length;
    }
    return ERROR_SUCCESS;
}

DWORD ReadChangeRecord(const ChangeArea& area, DWORD offset, ChangeKind kind, KavJitChangeRecord* out) {
    *out = KavJitChangeRecord{};
    const RecordShape shape = ShapeOf(kind);
    if (offset >= area.bytes) return ERROR_INVALID_DATA;
    const BYTE* at = area.records + offset;
    if (CheckedLength(at, area.bytes - offset, shape) == 0) return ERROR_INVALID_DATA;
    // Both layouts share the length, the type and the time at the record's start.
    static_assert(offsetof(kavjit::FileChangeRecord, type) == offsetof(kavjit::RegChangeRecord, type) &&
                  offsetof(kavjit::FileChangeRecord, time) == offsetof(kavjit::RegChangeRecord, time));
    out->dwType = Read32(at + offsetof(kavjit::FileChangeRecord, type));
    const uint64_t time = Read64(at + offsetof(kavjit::FileChangeRecord, time));
    out->ftTime = FILETIME{DWORD(time), DWORD(time >> 32)};
    if (kind == ChangeKind::File) {
        out->ullFileId = Read64(at + offsetof(kavjit::FileChangeRecord, fileId));
        out->dwAttributes = Read32(at + offsetof(kavjit::FileChangeRecord, attributes));
    } else {
        out->dwKeyId = Read32(at + offsetof(kavjit::RegChangeRecord, keyId));
    }
    out->cbName = Read16(at + shape.countsAt);
    out->cbNewName = Read16(at + shape.countsAt + 2);
    out->pName = at + shape.fixedBytes;
    out->pNewName = at + shape.fixedBytes + out->cbName;
    return ERROR_SUCCESS;
}

DWORD NextChangeRecord(const ChangeArea& area, DWORD offset, DWORD* next, DWORD knownStart) {
    // Records start only where the walk from a record's start lands.
    DWORD at = knownStart <= offset ? knownStart : 0;
    while (at < offset && at < area.bytes) at += Read32(area.records + at);
    if (at != offset || offset >= area.bytes) return ERROR_INVALID_PARAMETER;
    *next = offset + Read32(area.records + offset);
    return ERROR_SUCCESS;
}

}  // namespace kavlib
