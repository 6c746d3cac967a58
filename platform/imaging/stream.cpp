// IWICStream over a file or a caller's memory. A file opened for writing is written to a
// temporary sibling and renamed over the target when the encoder commits, so a failed or
// abandoned conversion never leaves a partial image at the target's name.
#include <atomic>
#include <cstring>
#include <string>

#include "core/core.h"
#include "files/files.h"
#include "imaging/comobject.h"
#include "imaging/internal.h"

namespace kav::imaging {

namespace {

enum class Mode { kNone, kRead, kWrite, kMemory };

std::u16string TempSiblingOf(const std::u16string& target) {
    static std::atomic<unsigned> counter{0};
    const size_t slash = target.find_last_of(u"\\/");
    const std::u16string folder = slash == std::u16string::npos ? u"" : target.substr(0, slash + 1);
    std::string tail = "~wic" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) + ".tmp";
    return folder + std::u16string(tail.begin(), tail.end());
}

HRESULT LastWin32() {
    const DWORD e = GetLastError();
    return HRESULT_FROM_WIN32(e ? e : ERROR_GEN_FAILURE);
}

class CStream
    : public com::CUnknownImpl<com::Exposes<IWICStream, IID_ISequentialStream, IID_IStream, IID_IWICStream>> {
public:
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv) return STG_E_INVALIDPOINTER;
        ULONG done = 0;
        if (m_mode == Mode::kMemory) {
            done = m_pos >= m_memSize ? 0 : ULONG(std::min<uint64_t>(cb, m_memSize - m_pos));
            std::memcpy(pv, m_mem + m_pos, done);
            m_pos += done;
        } else if (m_mode == Mode::kRead) {
            DWORD got = 0;
            if (!ReadFile(m_file, pv, cb, &got, nullptr)) return LastWin32();
            done = got;
        } else {
            return STG_E_INVALIDFUNCTION;
        }
        if (pcbRead) *pcbRead = done;
        return done < cb ? S_FALSE : S_OK;
    }
    STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pv) return STG_E_INVALIDPOINTER;
        ULONG done = 0;
        if (m_mode == Mode::kMemory) {
            if (m_pos > m_memSize || cb > m_memSize - m_pos) return STG_E_MEDIUMFULL;
            std::memcpy(m_mem + m_pos, pv, cb);
            m_pos += cb, done = cb;
        } else if (m_mode == Mode::kWrite && !m_committed) {
            DWORD put = 0;
            if (!WriteFile(m_file, pv, cb, &put, nullptr)) return LastWin32();
            done = put;
        } else {
            return STG_E_INVALIDFUNCTION;
        }
        if (pcbWritten) *pcbWritten = done;
        return S_OK;
    }
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        if (m_mode == Mode::kMemory) {
            const int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? int64_t(m_pos) : int64_t(m_memSize);
            const int64_t to = base + move.QuadPart;
            if (to < 0) return STG_E_INVALIDFUNCTION;
            m_pos = uint64_t(to);
            if (newPos) newPos->QuadPart = m_pos;
            return S_OK;
        }
        if (m_mode == Mode::kNone || m_committed) return WINCODEC_ERR_NOTINITIALIZED;
        LARGE_INTEGER at{};
        if (!SetFilePointerEx(m_file, move, &at, origin)) return LastWin32();
        if (newPos) newPos->QuadPart = ULONGLONG(at.QuadPart);
        return S_OK;
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    // A written file reaches its name here: flushed, closed, renamed over the target.
    STDMETHOD(Commit)(DWORD) override {
        if (m_mode != Mode::kWrite || m_committed) return S_OK;
        const BOOL flushed = FlushFileBuffers(m_file);
        CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
        m_committed = true;
        if (!flushed || !MoveFileExW(m_temp.c_str(), m_target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const HRESULT hr = LastWin32();
            DeleteFileW(m_temp.c_str());
            return hr;
        }
        return S_OK;
    }
    STDMETHOD(Revert)() override { return E_NOTIMPL; }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHOD(Stat)(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        if (m_mode == Mode::kMemory) {
            st->cbSize.QuadPart = m_memSize;
            return S_OK;
        }
        if (m_mode == Mode::kNone || m_committed) return WINCODEC_ERR_NOTINITIALIZED;
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(m_file, &size)) return LastWin32();
        st->cbSize.QuadPart = ULONGLONG(size.QuadPart);
        return S_OK;
    }
    STDMETHOD(Clone)(IStream**) override { return E_NOTIMPL; }

    STDMETHOD(InitializeFromIStream)(IStream*) override { return E_NOTIMPL; }
    STDMETHOD(InitializeFromFilename)(LPCWSTR name, DWORD access) override {
        if (m_mode != Mode::kNone) return WINCODEC_ERR_WRONGSTATE;
        if (!name || !*name) return E_INVALIDARG;
        if (access == GENERIC_READ) return OpenForReading(name);
        if (access == GENERIC_WRITE) return OpenForWriting(name);
        return E_INVALIDARG;
    }
    STDMETHOD(InitializeFromMemory)(WICInProcPointer buffer, DWORD size) override {
        if (m_mode != Mode::kNone) return WINCODEC_ERR_WRONGSTATE;
        if (!buffer) return E_INVALIDARG;
        m_mode = Mode::kMemory, m_mem = buffer, m_memSize = size, m_pos = 0;
        return S_OK;
    }
    STDMETHOD(InitializeFromIStreamRegion)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER) override { return E_NOTIMPL; }

private:
    HRESULT OpenForReading(LPCWSTR name) {
        m_file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_file == INVALID_HANDLE_VALUE) return LastWin32();
        m_mode = Mode::kRead;
        return S_OK;
    }
    HRESULT OpenForWriting(LPCWSTR name) {
        const DWORD attributes = GetFileAttributesW(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        m_target = name;
        m_temp = TempSiblingOf(m_target);
        m_file = CreateFileW(m_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_file == INVALID_HANDLE_VALUE) return LastWin32();
        m_mode = Mode::kWrite;
        return S_OK;
    }
    ~CStream() override {
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
        if (m_mode == Mode::kWrite && !m_committed) DeleteFileW(m_temp.c_str());
    }

    Mode m_mode = Mode::kNone;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::u16string m_target, m_temp;
    bool m_committed = false;
    BYTE* m_mem = nullptr;
    uint64_t m_memSize = 0, m_pos = 0;
};

}  // namespace

HRESULT CreateStreamObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    return HandOut(new CStream(), riid, ppv);
}

}  // namespace kav::imaging
