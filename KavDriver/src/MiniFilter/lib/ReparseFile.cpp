// Stub files: creating them (sparse, with the real file's size, times and attributes, and the
// reparse data the driver recognises), filling them from their source, removing their tag, and
// verifying their HMAC. A stub loses its tag only once it holds the whole source.
#include "ReparseFile.h"

#include <cstring>
#include <string>
#include <vector>

#include "KavLib.h"
#include "ReparseData.h"

namespace {

constexpr DWORD kDefaultChunk = 0x100000;  // 1 MB
constexpr DWORD kReparseReadBytes = MAXIMUM_REPARSE_DATA_BUFFER_SIZE;
constexpr DWORD kReparseBuildBytes =
    kavlib::kStubHeaderBytes + kavlib::kStubDataFixedBytes + kavlib::kHmacBytes + kavlib::kMaxStubPathBytes;

class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE h) : m_h(h) {}
    ~ScopedHandle() {
        if (Valid()) CloseHandle(m_h);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    bool Valid() const { return m_h && m_h != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
};

class ScopedBuffer {
public:
    explicit ScopedBuffer(SIZE_T bytes) : m_p(static_cast<BYTE*>(kavlib::Allocate(bytes))) {}
    ~ScopedBuffer() {
        if (m_p) kavlib::Free(m_p);
    }
    ScopedBuffer(const ScopedBuffer&) = delete;
    ScopedBuffer& operator=(const ScopedBuffer&) = delete;
    BYTE* Get() const { return m_p; }

private:
    BYTE* m_p;
};

DWORD LastErrorOr(DWORD fallback) {
    const DWORD e = GetLastError();
    return e ? e : fallback;
}

// The path as the stub records and signs it: cut to the room the reparse data has for it. A
// path that fits (nearly all) is taken where it is; a longer one is cut into `cut`.
std::u16string_view StubPathText(LPCWSTR pszPath, std::u16string& cut) {
    const std::u16string_view text(pszPath);
    const size_t maxChars = kavlib::kMaxStubPathBytes / sizeof(WCHAR);
    if (text.size() <= maxChars) return text;
    cut.assign(text.substr(0, maxChars));
    return cut;
}

bool IsFolderContext(const KavJitContext* pContext) {
    return pContext && KavJitContextKindOf(pContext) == KAVJIT_KIND_FOLDER;
}

// Sparse with the real size and no data: the file system allocates nothing until the fill.
void MakeSparse(HANDLE hStub) {
    DWORD done = 0;
    if (!DeviceIoControl(hStub, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr))
        kavlib::DisplayError("DeviceIoControl attempt to apply FSCTL_SET_SPARSE flag failed with ",
                             GetLastError());
}

void SetStubSize(HANDLE hStub, const WIN32_FIND_DATAW& data) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG((ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    if (end.EndOfFile.QuadPart == 0) return;
    if (!SetFileInformationByHandle(hStub, FileEndOfFileInfo, &end, sizeof end))
        kavlib::DisplayError("Setting the stub's size failed: ", GetLastError());
}

void SetStubBasicInfo(HANDLE hStub, const WIN32_FIND_DATAW& data) {
    auto quad = [](const FILETIME& t) {
        return LONGLONG((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    FILE_BASIC_INFO basic{};
    basic.CreationTime.QuadPart = quad(data.ftCreationTime);
    basic.LastAccessTime.QuadPart = quad(data.ftLastAccessTime);
    basic.LastWriteTime.QuadPart = quad(data.ftLastWriteTime);
    basic.ChangeTime.QuadPart = basic.LastWriteTime.QuadPart;
    basic.FileAttributes = data.dwFileAttributes;
    if (!SetFileInformationByHandle(hStub, FileBasicInfo, &basic, sizeof basic))
        kavlib::DisplayError("SetFileInformationByHandle failed with: ", GetLastError());
}

DWORD CopyBasicInfo(HANDLE hSource, HANDLE hStub) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(hSource, FileBasicInfo, &basic, sizeof basic)) {
        const DWORD e = LastErrorOr(ERROR_GEN_FAILURE);
        kavlib::DisplayError("GetFileInformationByHandle failed with: ", e);
        return e;
    }
    if (!SetFileInformationByHandle(hStub, FileBasicInfo, &basic, sizeof basic)) {
        const DWORD e = LastErrorOr(ERROR_GEN_FAILURE);
        kavlib::DisplayError("SetFileInformationByHandle failed with: ", e);
        return e;
    }
    return ERROR_SUCCESS;
}

DWORD CopyChunks(HANDLE hSource, HANDLE hStub, BYTE* pBuffer, DWORD cbChunk) {
    for (;;) {
        DWORD read = 0, written = 0;
        if (!ReadFile(hSource, pBuffer, cbChunk, &read, nullptr)) {
            const DWORD e = LastErrorOr(ERROR_READ_FAULT);
            kavlib::DisplayError("ReadFile on source file failed.", e);
            return e;
        }
        if (read && (!WriteFile(hStub, pBuffer, read, &written, nullptr) || written != read)) {
            const DWORD e = LastErrorOr(ERROR_WRITE_FAULT);
            kavlib::DisplayError("WriteFile on destination reparse point file failed.", e);
            return e;
        }
        if (read < cbChunk) return ERROR_SUCCESS;
    }
}

// The whole source in one request where the file system can clone it into the stub: a stub
// already has the source's size, and on a write-through handle each chunk would be flushed on
// its own. false (nothing done that matters) where it cannot; the chunks then copy it all.
bool CloneIntoStub(HANDLE hSource, HANDLE hStub) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(hSource, &size) || size.QuadPart <= 0) return false;
    DUPLICATE_EXTENTS_DATA extents{};
    extents.FileHandle = hSource;
    extents.ByteCount = size;
    DWORD done = 0;
    if (!DeviceIoControl(hStub, FSCTL_DUPLICATE_EXTENTS_TO_FILE, &extents, sizeof extents, nullptr, 0, &done,
                         nullptr))
        return false;
    // The end of file goes where the copy ended, as after the chunks.
    LARGE_INTEGER end = size;
    return SetFilePointerEx(hStub, end, nullptr, FILE_BEGIN) != FALSE;
}

}  // namespace

namespace kavlib {

DWORD CopyIntoStub(HANDLE hStub, LPCWSTR pszSource, DWORD cbChunk) {
    if (!pszSource || cbChunk == 0) return ERROR_INVALID_PARAMETER;
    ScopedBuffer buffer(cbChunk);
    if (!buffer.Get()) return LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
    ScopedHandle source(
        CreateFileW(pszSource, FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!source.Valid()) {
        const DWORD e = LastErrorOr(ERROR_FILE_NOT_FOUND);
        DisplayError("CreateFile on source file failed.", e);
        return e;
    }
    if (!CloneIntoStub(source.Get(), hStub))
        if (DWORD e = CopyChunks(source.Get(), hStub, buffer.Get(), cbChunk)) return e;
    if (!SetEndOfFile(hStub)) {
        const DWORD e = LastErrorOr(ERROR_WRITE_FAULT);
        DisplayError("Setting the end of the filled file failed: ", e);
        return e;
    }
    return CopyBasicInfo(source.Get(), hStub);
}

void ClearSparse(HANDLE hStub) {
    // Whole now: clearing the sparse mark allocates nothing.
    FILE_SET_SPARSE_BUFFER sparse{};
    sparse.SetSparse = FALSE;
    DWORD done = 0;
    if (!DeviceIoControl(hStub, FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0, &done, nullptr))
        DisplayError("DeviceIoControl attempt to clear the FSCTL_SET_SPARSE flag failed with ",
                     GetLastError());
}

DWORD FinishFill(HANDLE hStub) {
    ClearSparse(hStub);
    return KAVJIT_DeleteReparseTag(hStub);
}

}  // namespace kavlib

extern "C" {

DWORD KAVJIT_CreateReparseTaggedFileEx2(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                        KavJitContext* pContext, BOOL bSparse, LPCWSTR pszSource) {
    if (!IsFolderContext(pContext) || !pszStubPath || !pData) {
        kavlib::Trace("KAVJIT_CreateReparseTaggedFileEx2: no folder context, stub path or find data");
        return ERROR_INVALID_PARAMETER;
    }
    std::u16string cut;
    const std::u16string_view signedPath = StubPathText(pszSource ? pszSource : pszStubPath, cut);
    BYTE hmac[kavlib::kHmacBytes];
    const DWORD cbHmac = kavlib::kHmacBytes;
    if (DWORD e = KAVJITLIB_Hmac(pContext, signedPath, hmac)) return e;
    // Room for the longest stub a path can make, on the stack: one is made per file of a
    // streamed profile, and the heap's allocation and release cost as much as building it.
    BYTE reparse[kReparseBuildBytes];
    const DWORD cbPath = DWORD(signedPath.size() * sizeof(WCHAR));
    DWORD cbReparse = 0;
    if (DWORD e = kavlib::BuildStubReparseBuffer(KAVJITLIB_OwnerCode(), hmac, WORD(cbHmac), signedPath.data(),
                                                 cbPath, reparse, sizeof reparse, &cbReparse))
        return e == ERROR_INSUFFICIENT_BUFFER ? ERROR_INVALID_PARAMETER : e;

    ScopedHandle stub(CreateFileW(
        pszStubPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE, nullptr));
    if (!stub.Valid()) {
        const DWORD e = LastErrorOr(ERROR_OPEN_FAILED);
        kavlib::DisplayError("CreateFile with FILE_FLAG_OPEN_REPARSE_POINT failed: ", e);
        return e;
    }
    // The tag goes on before the size: a stub killed half made is either a file with nothing of
    // its source's (empty, not tagged) or tagged, never a file of its source's size without the
    // tag, which would read as zeros. The file system writes the metadata once, with the tag,
    // and the times once, at the close.
    if (bSparse) MakeSparse(stub.Get());
    SetStubBasicInfo(stub.Get(), *pData);
    DWORD done = 0, e = ERROR_SUCCESS;
    if (!DeviceIoControl(stub.Get(), FSCTL_SET_REPARSE_POINT, reparse, cbReparse, nullptr, 0, &done,
                         nullptr)) {
        e = LastErrorOr(ERROR_INVALID_REPARSE_DATA);
        kavlib::DisplayError("DeviceIoControl attempt to apply FSCTL_SET_REPARSE_POINT failed: ", e);
    }
    // Without the tag the file still ends as far as it was made, its size included.
    if (bSparse) SetStubSize(stub.Get(), *pData);
    return e;
}

DWORD KAVJIT_CreateReparseTaggedFileEx(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                       KavJitContext* pContext, BOOL bSparse) {
    return KAVJIT_CreateReparseTaggedFileEx2(pszStubPath, pData, pContext, bSparse, nullptr);
}

DWORD KAVJIT_CreateReparseTaggedFile(LPCWSTR pszStubPath, const WIN32_FIND_DATAW* pData,
                                     KavJitContext* pContext) {
    return KAVJIT_CreateReparseTaggedFileEx2(pszStubPath, pData, pContext, TRUE, nullptr);
}

DWORD KAVJIT_DeleteReparseTag(HANDLE hStub) {
    // The removal names the tag and GUID with a data length of 0.
    BYTE header[kavlib::kStubHeaderBytes];
    kavlib::WriteStubHeader(header, 0);
    DWORD done = 0;
    if (!DeviceIoControl(hStub, FSCTL_DELETE_REPARSE_POINT, header, sizeof header, nullptr, 0, &done,
                         nullptr)) {
        const DWORD e = LastErrorOr(ERROR_INVALID_HANDLE);
        kavlib::DisplayError("DeviceIoControl attempt to apply FSCTL_DELETE_REPARSE_POINT flag failed: ", e);
        return e;
    }
    return ERROR_SUCCESS;
}

// The stub is opened as it is (no truncation): a fill that fails leaves it a stub of its full
// size, which the next open fetches again.
DWORD KAVJIT_CopyFileEx(LPCWSTR pszSource, LPCWSTR pszStub, DWORD cbChunk) {
    if (!pszSource || !pszStub || cbChunk == 0) return ERROR_INVALID_PARAMETER;
    ScopedHandle stub(CreateFileW(pszStub, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!stub.Valid()) {
        const DWORD e = LastErrorOr(ERROR_OPEN_FAILED);
        kavlib::DisplayError("CreateFile on reparse point failed.", e);
        return e;
    }
    if (DWORD e = kavlib::CopyIntoStub(stub.Get(), pszSource, cbChunk)) return e;
    return kavlib::FinishFill(stub.Get());
}

DWORD KAVJIT_CopyFile(LPCWSTR pszSource, LPCWSTR pszStub) {
    return KAVJIT_CopyFileEx(pszSource, pszStub, kDefaultChunk);
}

BOOL KAVJIT_VerifyReparseData(LPCWSTR pszStubPath, KavJitContext* pContext) {
    if (!IsFolderContext(pContext) || !pszStubPath) {
        kavlib::Trace("KAVJIT_VerifyReparseData: no folder context or stub path");
        return FALSE;
    }
    BYTE hmac[kavlib::kHmacBytes];
    const DWORD cbHmac = kavlib::kHmacBytes;
    std::u16string cut;
    if (KAVJITLIB_Hmac(pContext, StubPathText(pszStubPath, cut), hmac)) return FALSE;
    ScopedHandle stub(CreateFileW(pszStubPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!stub.Valid()) return FALSE;
    std::vector<BYTE> reparse(kReparseReadBytes);
    DWORD got = 0;
    if (!DeviceIoControl(stub.Get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, reparse.data(),
                         DWORD(reparse.size()), &got, nullptr))
        return FALSE;
    DWORD tag = 0;
    WORD dataBytes = 0;
    if (got < kavlib::kStubHeaderBytes) return FALSE;
    std::memcpy(&tag, reparse.data(), sizeof tag);
    std::memcpy(&dataBytes, reparse.data() + 4, sizeof dataBytes);
    if (tag != kavlib::kStubTag || dataBytes > got - kavlib::kStubHeaderBytes) return FALSE;
    kavlib::StubData data;
    if (kavlib::ParseStubData(reparse.data() + kavlib::kStubHeaderBytes, dataBytes, &data)) return FALSE;
    if (data.hmacBytes != cbHmac || std::memcmp(data.hmac, hmac, cbHmac) != 0) {
        kavlib::Trace("KAVJIT_VerifyReparseData: the stub's HMAC does not verify");
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
