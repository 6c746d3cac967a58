// libFuzzer target for what the library reads from the driver's answers: change-log record
// areas (file and registry) with each record's fields, and fetch requests (with and without the
// stub's handle). Any bytes must be refused or walked to the end without reading outside them,
// and every record read, checked area or not, must lie inside the area with its names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../ChangeRecords.h"
#include "../ReparseData.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// A name of even length ending in a zero character, or no name.
bool EndsInZero(const BYTE* name, DWORD bytes) {
    if (bytes == 0) return true;
    if (bytes % 2) return false;
    char16_t last;
    std::memcpy(&last, name + bytes - sizeof last, sizeof last);
    return last == 0;
}

// The record at `at` read alone; false when the reader refuses it. What it gives lies inside the
// record, which lies inside the area.
bool ReadRecord(const kavlib::ChangeArea& area, DWORD at, kavlib::ChangeKind kind) {
    KavJitChangeRecord record;
    if (kavlib::ReadChangeRecord(area, at, kind, &record)) {
        Require(record.pName == nullptr && record.cbName == 0 && record.dwType == 0);
        return false;
    }
    const BYTE* end = area.records + area.bytes;
    const auto* name = static_cast<const BYTE*>(record.pName);
    const auto* newName = static_cast<const BYTE*>(record.pNewName);
    Require(name > area.records + at && name + record.cbName <= end);
    Require(newName == name + record.cbName && newName + record.cbNewName <= end);
    Require(EndsInZero(name, record.cbName) && EndsInZero(newName, record.cbNewName));
    return true;
}

void WalkChangeLog(const BYTE* answer, DWORD bytes, kavlib::ChangeKind kind) {
    kavlib::ChangeArea area;
    if (kavlib::LocateChangeRecords(answer, bytes, &area)) return;
    Require(area.records >= answer && area.records + area.bytes <= answer + bytes);
    // The reader stands on its own: at every offset of an unchecked area it reads inside it or
    // refuses.
    for (DWORD at = 0; at <= area.bytes; ++at) ReadRecord(area, at, kind);
    if (kavlib::CheckChangeRecords(area, kind)) return;
    DWORD at = 0, steps = 0;
    while (at < area.bytes) {
        Require(ReadRecord(area, at, kind));
        DWORD next = 0;
        Require(kavlib::NextChangeRecord(area, at, &next, at) == ERROR_SUCCESS);
        Require(next > at && next <= area.bytes);
        at = next;
        Require(++steps <= area.bytes);
    }
    // A position inside a record is not a record's start.
    DWORD next = 0;
    if (area.bytes > 1 && kavlib::NextChangeRecord(area, 1, &next) == ERROR_SUCCESS) Require(next > 1);
}

void ReadFetchRequest(const BYTE* answer, DWORD bytes, bool withHandle) {
    kavlib::FetchRequestView view;
    if (kavlib::ParseFetchRequest(answer, bytes, withHandle, &view)) return;
    const BYTE* end = answer + bytes;
    Require(view.devicePath && view.devicePath + view.devicePathBytes <= end);
    Require(view.stub.hmac + view.stub.hmacBytes <= end);
    Require(view.stub.path + view.stub.pathBytes <= end && view.stub.pathBytes % 2 == 0);
}

}  // namespace

// Input: one byte saying how to read the rest (0 file log, 1 registry log, 2 fetch request,
// 3 fetch request with a handle), then the driver's answer as returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // An exact-size copy: anything read past the answer is a heap overflow the sanitizer sees.
    std::vector<BYTE> answer(data + 1, data + size);
    const BYTE* bytes = answer.empty() ? nullptr : answer.data();
    const DWORD length = DWORD(answer.size());
    switch (data[0] & 3) {
        case 0:
            WalkChangeLog(bytes, length, kavlib::ChangeKind::File);
            break;
        case 1:
            WalkChangeLog(bytes, length, kavlib::ChangeKind::Registry);
            break;
        case 2:
            ReadFetchRequest(bytes, length, false);
            break;
        case 3:
            ReadFetchRequest(bytes, length, true);
            break;
    }
    return 0;
}
