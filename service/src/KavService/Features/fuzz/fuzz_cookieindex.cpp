// libFuzzer target over the legacy cache index reader: any bytes as an "Index.dat". The reader
// must stay within what it read, end on every chain of tables, and either list names or give a
// code with its log line, never both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Features/CookieIndex.h"

namespace {

class CMemoryIndex : public ICookieIndexSource {
public:
    CMemoryIndex(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    DWORD Seek(ULONGLONG nOffset) override {
        m_nAt = nOffset;
        return ERROR_SUCCESS;
    }
    DWORD Read(BYTE* pBuffer, DWORD nBytes, DWORD* pnRead) override {
        const size_t nLeft = m_nAt < m_nSize ? m_nSize - static_cast<size_t>(m_nAt) : 0;
        *pnRead = static_cast<DWORD>(nLeft < nBytes ? nLeft : nBytes);
        if (*pnRead) std::memcpy(pBuffer, m_pData + m_nAt, *pnRead);
        m_nAt += *pnRead;
        return ERROR_SUCCESS;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    ULONGLONG m_nAt = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMemoryIndex source(data, size);
    CCookieNameList names;
    CookieIndexFailure failure;
    const DWORD rc = ReadCookieIndex(source, &names, &failure);
    if (rc == ERROR_SUCCESS && (failure.nCode != ERROR_SUCCESS || !failure.sLine.IsEmpty())) std::abort();
    if (rc != ERROR_SUCCESS && (failure.nCode != rc || failure.sLine.IsEmpty() || names.Count() != 0)) std::abort();
    return 0;
}
