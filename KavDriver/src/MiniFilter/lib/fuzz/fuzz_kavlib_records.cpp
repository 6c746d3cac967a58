// libFuzzer target for what the library reads from the driver's answers: change-log record
// areas (file and registry) and fetch requests (with and without the stub's handle). Any bytes
// must be refused or walked to the end without reading outside them, and every accepted record
// must lie inside the area with its names.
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

void WalkChangeLog(const BYTE* answer, DWORD bytes, kavlib::ChangeKind kind) {
    kavlib::ChangeArea area;
    if (kavlib::LocateChangeRecords(answer, bytes, &area)) return;
    Require(area.records >= answer && area.records + area.bytes <= answer + bytes);
    if (kavlib::CheckChangeRecords(area, kind)) return;
    DWORD at = 0, steps = 0;
    while (at < area.bytes) {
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
