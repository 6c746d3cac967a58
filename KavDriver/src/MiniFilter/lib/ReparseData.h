// The stub's reparse data and the driver's fetch request that carries it: building the buffer
// set on a stub, and reading both back. Readers take their input as hostile: every count is
// checked against the bytes really there before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inc/KavJitProtocol.h"
#include "kavplatform.h"

namespace kavlib {

constexpr DWORD kStubTag = 0x36;
extern const GUID kStubGuid;

// The data part (after the 24-byte GUID header): owner byte, 16-bit HMAC length, HMAC, path.
constexpr DWORD kStubDataFixedBytes = 3;
constexpr DWORD kStubHeaderBytes = REPARSE_GUID_DATA_BUFFER_HEADER_SIZE;
// A path and 512 bytes of HMAC room fit in 16360 bytes, 24 below the largest reparse buffer.
constexpr DWORD kMaxStubPathBytes = 15848;
// The request context keeps paths of up to this many characters and a terminator.
constexpr DWORD kMaxRequestPathChars = 1039;

// The 24-byte GUID header of the stub's tag with the given data length (0 for a removal).
void WriteStubHeader(BYTE* out, WORD dataBytes);

// The reparse buffer of a stub: tag, data length, GUID, then the data part. pathBytes is even
// and at most kMaxStubPathBytes. ERROR_INVALID_PARAMETER when the data part would pass 0xFFFF
// bytes or a buffer is missing; ERROR_INSUFFICIENT_BUFFER when `out` is too small (`*written`
// then holds the size needed).
DWORD BuildStubReparseBuffer(BYTE owner, const BYTE* hmac, WORD hmacBytes, const void* path, DWORD pathBytes,
                             BYTE* out, DWORD outBytes, DWORD* written);

// The fields of a data part, pointing into it.
struct StubData {
    BYTE owner = 0;
    const BYTE* hmac = nullptr;
    WORD hmacBytes = 0;
    const BYTE* path = nullptr;  // UTF-16, no terminator, pathBytes even
    DWORD pathBytes = 0;
};
// ERROR_INVALID_DATA unless the data part holds its fixed fields, an HMAC of the length it
// states and a path of an even number of bytes.
DWORD ParseStubData(const BYTE* data, DWORD bytes, StubData* out);

// A fetch request as the driver laid it out. Its header says code 5 whichever query asked for
// it; the query decides the layout (code 10 puts the stub's handle before the path).
struct FetchRequestView {
    uint32_t nodeId = 0;
    uint64_t stubHandle = ~uint64_t(0);  // code 10 only; all ones: the driver has no open
    const BYTE* devicePath = nullptr;    // UTF-16, no terminator
    DWORD devicePathBytes = 0;
    StubData stub;
};
// ERROR_INVALID_DATA when the fields up to the path are cut: not even the node id can be
// answered. ERROR_INVALID_PARAMETER, with the node id and the handle filled in so that the
// request can still be refused to the driver, when the device path is empty, odd or past the
// answer, or the stub's data part is missing (the request ends at the path), cut short, or its
// HMAC length or path passes its end.
DWORD ParseFetchRequest(const BYTE* answer, DWORD answerBytes, bool withHandle, FetchRequestView* out);

}  // namespace kavlib
