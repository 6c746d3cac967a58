// The stub's reparse buffer and the fetch request's fields, built and read bounds-first.
#include "ReparseData.h"

#include <cstring>

namespace kavlib {

// Lays out a stub's reparse buffer and takes the same layout apart again. The builder settles the
// total size before it writes a byte, then puts the header and the data part in place. The fetch
// parser peels off the fixed fields and the device path, and hands the rest to the stub data
// parser. The parsed views own nothing: their pointers lead into the caller's buffer, which must
// outlive them.
const GUID kStubGuid = {0x3ebc6f68, 0xd37e, 0x4f78, {0xa2, 0x0e, 0x54, 0x9d, 0x49, 0x6f, 0x09, 0x1a}};

namespace {

// Copies the bytes out instead of casting, so the address needs no alignment.
uint32_t Read32(const BYTE* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

}  // namespace

void WriteStubHeader(BYTE* out, WORD dataBytes) {
    const DWORD tag = kStubTag;
    const WORD reserved = 0;
    std::memcpy(out, &tag, 4);
    std::memcpy(out + 4, &dataBytes, 2);
    std::memcpy(out + 6, &reserved, 2);
    std::memcpy(out + 8, &kStubGuid, sizeof(GUID));
}

DWORD BuildStubReparseBuffer(BYTE owner, const BYTE* hmac, WORD hmacBytes, const void* path, DWORD pathBytes,
                             BYTE* out, DWORD outBytes, DWORD* written) {
    if ((!hmac && hmacBytes) || (!path && pathBytes) || !written || (pathBytes & 1))
        return ERROR_INVALID_PARAMETER;
    const DWORD dataBytes = kStubDataFixedBytes + DWORD(hmacBytes) + pathBytes;
    // The path limit also covers a sum that wrapped: a huge pathBytes is refused whatever
    // dataBytes came to. An HMAC of 64 bytes and a path of 20 give 3 + 64 + 20 = 87.
    if (pathBytes > kMaxStubPathBytes || dataBytes > 0xFFFF) return ERROR_INVALID_PARAMETER;
    *written = kStubHeaderBytes + dataBytes;
    // A null buffer with a valid `written` therefore serves as a size query.
    if (!out || outBytes < *written) return ERROR_INSUFFICIENT_BUFFER;
    WriteStubHeader(out, WORD(dataBytes));
    BYTE* data = out + kStubHeaderBytes;
    data[0] = owner;
    std::memcpy(data + 1, &hmacBytes, 2);
    if (hmacBytes) std::memcpy(data + kStubDataFixedBytes, hmac, hmacBytes);
    if (pathBytes) std::memcpy(data + kStubDataFixedBytes + hmacBytes, path, pathBytes);
    return ERROR_SUCCESS;
}

DWORD ParseStubData(const BYTE* data, DWORD bytes, StubData* out) {
    *out = StubData{};
    if (!data || bytes < kStubDataFixedBytes) return ERROR_INVALID_DATA;
    WORD hmacBytes;
    std::memcpy(&hmacBytes, data + 1, 2);
    // The check above keeps this subtraction from wrapping. Of 87 bytes 84 remain, so an HMAC of
    // 64 leaves a path of 20.
    if (hmacBytes > bytes - kStubDataFixedBytes) return ERROR_INVALID_DATA;
    const DWORD pathBytes = bytes - kStubDataFixedBytes - hmacBytes;
    if (pathBytes & 1) return ERROR_INVALID_DATA;
    out->owner = data[0];
    out->hmacBytes = hmacBytes;
    out->hmac = data + kStubDataFixedBytes;
    out->pathBytes = pathBytes;
    out->path = data + kStubDataFixedBytes + hmacBytes;
    return ERROR_SUCCESS;
}

// The view is reset first, so a request cut before its path leaves node id 0 and the handle all
// ones.
DWORD ParseFetchRequest(const BYTE* answer, DWORD answerBytes, bool withHandle, FetchRequestView* out) {
    *out = FetchRequestView{};
    const DWORD pathAt = withHandle ? kavjit::kFetchRequestFixedBytes : kavjit::kFetchRequestNoHandleBytes;
    if (!answer || answerBytes < pathAt) return ERROR_INVALID_DATA;
    out->nodeId = Read32(answer + offsetof(kavjit::FetchRequest, nodeId));
    if (withHandle) std::memcpy(&out->stubHandle, answer + offsetof(kavjit::FetchRequest, stubHandle), 8);
    const DWORD pathBytes = Read32(answer + offsetof(kavjit::FetchRequest, pathBytes));
    const DWORD dataBytes = Read32(answer + offsetof(kavjit::FetchRequest, dataBytes));
    if (pathBytes == 0 || (pathBytes & 1) || pathBytes > answerBytes - pathAt) return ERROR_INVALID_PARAMETER;
    out->devicePath = answer + pathAt;
    out->devicePathBytes = pathBytes;
    // The data count holds the path, 2 bytes the driver counts but does not send, and the
    // stub's data part, which follows the path directly.
    constexpr DWORD kUnsentBytes = sizeof(char16_t);
    if (dataBytes < pathBytes + kUnsentBytes + kStubDataFixedBytes) return ERROR_INVALID_PARAMETER;
    // With a path of 40 bytes and a data count of 129, the stub's part is 129 - 40 - 2 = 87 bytes.
    const DWORD stubBytes = dataBytes - pathBytes - kUnsentBytes;
    if (stubBytes > answerBytes - pathAt - pathBytes) return ERROR_INVALID_PARAMETER;
    // The stub parser's ERROR_INVALID_DATA must not pass through: CacheFileExtract drops such a
    // request without a reply, while ERROR_INVALID_PARAMETER is refused to the driver.
    return ParseStubData(answer + pathAt + pathBytes, stubBytes, &out->stub) ? ERROR_INVALID_PARAMETER
                                                                             : ERROR_SUCCESS;
}

}  // namespace kavlib
