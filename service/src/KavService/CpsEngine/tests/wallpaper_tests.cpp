// The wallpaper handler on small generated images: a JPEG exports as JPEG and BMP with one time, a
// newer store BMP comes back as the local JPEG, indexed BMPs and PNGs keep their colours through
// the JPEG form, no wallpaper removes only this object's images, the application data folder is
// the user's environment's, and an image that does not decode changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../Configuration/tests/config_fixture.h"
#include "Common/ChangeRecordSink.h"
#include "Common/Impersonator.h"
#include "Common/TlsUserData.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsWallpaperProperties.h"
#include "CpsEngine/CpsXml.h"
#include "CpsEngine/tests/cps_handler_user_double.h"
#include "security/accounts.h"

namespace {

using Bytes = std::vector<BYTE>;

// These paths agree with the rest of the fixture: G1 and O1 are the ids SetUp gives the group and
// the object, and kLocal is the expanded AppData value plus two subfolders. Change one and the
// others must follow.
constexpr LPCWSTR kUserKey = TEXT("SOFTWARE\\KavTest\\alice");
constexpr LPCWSTR kProfile = TEXT("C:\\Users\\alice");
constexpr LPCWSTR kLocal = TEXT("C:\\Users\\alice\\AppData\\Roaming\\Varnel\\Kavelin");
constexpr LPCWSTR kStore = TEXT("C:\\Store");
constexpr LPCWSTR kGroupFolder = TEXT("C:\\Store\\G1");
constexpr LPCWSTR kObjectFolder = TEXT("C:\\Store\\G1\\O1");
constexpr LPCWSTR kPictures = TEXT("C:\\Users\\alice\\Pictures");

// Appends the low n bytes of v, lowest first, so 0x1234 with n = 2 gives 34 12. n must not exceed
// 4, or the shift passes the width of v.
void PutLe(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(BYTE(v >> (8 * i)));
}
// Always four bytes, highest first, the order PNG and the zlib checksum use.
void PutBe(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(BYTE(v >> (8 * i)));
}

// An indexed BMP: info header, palette (0x00RRGGBB), rows bottom-up padded to four bytes.
Bytes IndexedBmp(int width, int height, int bits, const std::vector<uint32_t>& palette,
                 const std::function<BYTE(int, int)>& index) {
    // Rounds the row's bits up to whole 32-bit words. A 32-pixel row takes 4 bytes at 1 bit, 16 at
    // 4 bits and 32 at 8 bits.
    const uint32_t stride = uint32_t((width * bits + 31) / 32 * 4);
    // The pixels start after the 14-byte file header, the 40-byte info header and four bytes per
    // palette entry: 62 for two colours.
    const uint32_t offset = 14 + 40 + uint32_t(palette.size()) * 4;
    Bytes b = {'B', 'M'};
    PutLe(b, offset + stride * height, 4), PutLe(b, 0, 4), PutLe(b, offset, 4);
    PutLe(b, 40, 4), PutLe(b, uint32_t(width), 4), PutLe(b, uint32_t(height), 4);
    PutLe(b, 1, 2), PutLe(b, uint32_t(bits), 2), PutLe(b, 0, 4), PutLe(b, stride * height, 4);
    // The colour count is written as given, with no check against the depth. A palette of 300
    // entries at 8 bits therefore yields a header claiming more colours than an index can reach,
    // which one unreadable case relies on.
    PutLe(b, 3780, 4), PutLe(b, 3780, 4), PutLe(b, uint32_t(palette.size()), 4), PutLe(b, 0, 4);
    // Little-endian output turns 0x00RRGGBB into blue, green, red and a zero byte, the order of a
    // BMP palette entry.
    for (uint32_t c : palette) PutLe(b, c & 0xFFFFFF, 4);
    // A positive height in the header means the last row comes first in the file.
    for (int y = height - 1; y >= 0; --y) {
        Bytes row(stride, 0);
        // Packs pixels from the high bits down. At 4 bits, pixel 0 is shifted by 4 and pixel 1 by
        // 0, both in byte 0; at 1 bit, pixel 0 lands in bit 7. An index too large for the depth
        // would spill into its neighbour's bits.
        for (int x = 0; x < width; ++x) row[x * bits / 8] |= BYTE(index(x, y) << (8 - bits - x * bits % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table, which is fast enough
// for images this small.
uint32_t Crc32(const BYTE* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out is set.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// The length field counts the data alone, while the checksum covers the four type letters and the
// data. An empty chunk such as IEND still gets its length, type and checksum.
void PngChunk(Bytes& png, const char* type, const Bytes& data) {
    PutBe(png, uint32_t(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    PutBe(png, Crc32(body.data(), body.size()));
}

// An 8-bit RGB PNG of one colour, its image data in stored (uncompressed) deflate blocks.
Bytes SolidPng(int width, int height, uint32_t rgb) {
    Bytes raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter: none
        for (int x = 0; x < width; ++x) raw.push_back(BYTE(rgb >> 16)), raw.push_back(BYTE(rgb >> 8)), raw.push_back(BYTE(rgb));
    }
    // The two-byte zlib header; the deflate blocks and then the checksum follow it.
    Bytes z = {0x78, 0x01};
    for (size_t at = 0; at < raw.size();) {
        // A stored block holds its length in 16 bits, so longer data is split. The 20 by 12 image
        // has 12 * (1 + 60) = 732 bytes and fits in one block.
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        // The lowest bit marks the last block and is set only when this block reaches the end of
        // the data. The length follows, then its complement: 732 is 0x02DC, so 0xFD23 comes next.
        z.push_back(at + n == raw.size() ? 1 : 0);
        PutLe(z, uint32_t(n), 2), PutLe(z, uint32_t(~n & 0xFFFF), 2);
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
    }
    uint32_t a = 1, b = 0;
    // Adler-32 over the uncompressed bytes, filter bytes included. The order matters: b adds the
    // value of a that has just been updated.
    for (BYTE v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
    PutBe(z, (b << 16) | a);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    PutBe(header, uint32_t(width)), PutBe(header, uint32_t(height));
    // Eight bits per channel and colour type 2, plain RGB; the zeros select the standard
    // compression and filtering and no interlacing.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    PngChunk(png, "IHDR", header);
    PngChunk(png, "IDAT", z);
    PngChunk(png, "IEND", {});
    return png;
}

// Keeps the path and type of every change record the handler reports.
class CRecordingSink final : public IChangeRecordSink {
public:
    DriverChangeLogRecord* CreateRecord(const CTlsUserData&, UINT nType, const CString& sPath1,
                                        const CString& sPath2) override {
        auto* pRecord = new DriverChangeLogRecord;
        pRecord->m_nType = nType;
        pRecord->m_sPath1 = sPath1;
        pRecord->m_sPath2 = sPath2;
        return pRecord;
    }
    void AddRecord(const CTlsUserData&, DriverChangeLogRecord* pRecord) override {
        // Type and first path are copied out, so the assertions never go back to the record
        // itself. The second path is not kept.
        m_records.emplace_back(pRecord->m_nType, pRecord->m_sPath1);
    }
    std::vector<std::pair<UINT, CString>> m_records;
};

// Blue comes first, as in the 24-bit BGR rows, so initialisers read backwards from the usual
// order: kSea{200, 120, 20} has a red of 20.
struct Pixel {
    BYTE b, g, r;
};

// Sets up one user with a profile, a registry key, a store and a handler for object O1 of group
// G1. Tests place images and the wallpaper value, call DoLogOff or DoLogon on m_user, then compare
// files, times and registry.
class WallpaperTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // COM has to be running on this thread before the imaging factory is created at the end of
        // SetUp.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"alice-pw", false), ERROR_SUCCESS);
        ASSERT_TRUE(LogonUserW(u"alice", u".", u"alice-pw", LOGON32_LOGON_INTERACTIVE, 0, &m_hPrimary));
        // LogonUserW returns a primary token, and a thread can only take on an impersonation
        // token, so a second one is duplicated from it. TearDown closes both.
        ASSERT_TRUE(DuplicateTokenEx(m_hPrimary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                     TokenImpersonation, &m_hImpersonation));
        m_user.m_hToken = m_hPrimary;
        m_user.m_impersonator.SetToken(m_hImpersonation, TRUE, FALSE);
        // Plays the part of the user's registry hive: the shell folder and wallpaper values are
        // read and written below this key.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUserKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &m_user.m_hKey, nullptr),
                  ERROR_SUCCESS);
        // Stored unexpanded on purpose. With the profile above it must come out as
        // C:\Users\alice\AppData\Roaming.
        SetAppData(TEXT("%USERPROFILE%\\AppData\\Roaming"));
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(kProfile, nullptr);
        // The profile is the user's, as the profile service makes it: what the handler does as the
        // user there is allowed, what it reads elsewhere is the user's own business.
        ProtectForUser(kProfile);
        // CreateDirectoryW makes one level at a time, so parents are listed before children. The
        // folders inside the profile are created after its access list is set and so inherit it.
        for (LPCWSTR folder : {TEXT("C:\\Users\\alice\\AppData"), TEXT("C:\\Users\\alice\\AppData\\Roaming"), kPictures,
                               kStore})
            CreateDirectoryW(folder, nullptr);
        // The policy is written before the reload so that the reload can pick it up.
        PolicyDword(TEXT("CPMigrationFromBaseProfileToCPStore"), 1);
        ASSERT_EQ(KavConfig::GetInstance().Reload(), 0u);
        // Of the group, object and handler, TearDown deletes only the group.
        m_pGroup = new CCPSCompartment(TEXT("Desktop"), TEXT("G1"), TEXT("C:\\Defs\\desktop.xml"));
        m_pObject = new CCPSObject(TEXT("Wallpaper"), TEXT("O1"), m_pGroup);
        ASSERT_EQ(m_pGroup->AddCPSObject(m_pObject), 0u);
        m_pHandler = new CCPSWallpaperProperties(m_pObject, CString());
        AddCurrentPlatformProperties(m_pObject, m_pHandler);
        ASSERT_EQ(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                                   m_factory.OutVoid()),
                  S_OK);
    }
    void TearDown() override {
        // The factory is a COM object and has to be released before CoUninitialize.
        m_factory.Reset();
        delete m_pGroup;
        // TearDown runs even when an assertion stops SetUp early, so the key may never have been
        // opened.
        if (m_user.m_hKey) RegCloseKey(m_user.m_hKey);
        // Takes any impersonation off the thread, so the rest of the teardown runs under the
        // process's own account.
        SetThreadToken(nullptr, nullptr);
        CloseHandle(m_hImpersonation);
        CloseHandle(m_hPrimary);
        CoUninitialize();
        ConfigTest::TearDown();
    }

    // Reads the user's SID from the token, builds an access list from it in text form and puts
    // that list on the folder in place of the old one.
    void ProtectForUser(const CString& sFolder) {
        BYTE buffer[256];
        DWORD n = 0;
        ASSERT_TRUE(GetTokenInformation(m_hPrimary, TokenUser, buffer, sizeof(buffer), &n));
        LPWSTR pszSid = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &pszSid));
        // Full access for the system, the administrators and this user, and nobody else. OICI
        // passes each entry on to files and folders below, and P keeps entries of the parent
        // folder out.
        const CString sSddl = CString(TEXT("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;")) + pszSid + TEXT(")");
        LocalFree(pszSid);
        PSECURITY_DESCRIPTOR pSd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sSddl, SDDL_REVISION_1, &pSd, nullptr));
        BOOL bPresent = FALSE, bDefaulted = FALSE;
        PACL pDacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(pSd, &bPresent, &pDacl, &bDefaulted));
        // SetNamedSecurityInfoW takes a writable string, hence the copy.
        CString sTarget = sFolder;
        EXPECT_EQ(SetNamedSecurityInfoW(sTarget.GetBuffer(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, pDacl, nullptr),
                  0u);
        // pDacl points into this descriptor, so it can be freed only after the access list has
        // been applied.
        LocalFree(pSd);
    }
    void SetAppData(const CString& sValue) {
        const CString key = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
        ASSERT_EQ(SetRegExpStringData(m_user.m_hKey, key, TEXT("AppData"), sValue, FALSE, FALSE), 0u);
    }
    void SetWallpaper(const CString& sPath) {
        ASSERT_EQ(SetRegStringData(m_user.m_hKey, TEXT("Control Panel\\Desktop"), TEXT("WallPaper"), sPath, FALSE,
                                   FALSE),
                  0u);
    }
    CString Wallpaper() {
        CString s;
        GetRegStringRawData(m_user.m_hKey, TEXT("Control Panel\\Desktop"), TEXT("WallPaper"), &s, nullptr, FALSE,
                            FALSE);
        return s;
    }
    static void WriteBytes(const CString& sPath, const Bytes& data) {
        // Opened without sharing, so the handle must be closed before the handler can read the
        // file.
        HANDLE h = CreateFileW(sPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(h, data.data(), DWORD(data.size()), &put, nullptr));
        CloseHandle(h);
    }
    static bool Exists(const CString& sPath) { return GetFileAttributesW(sPath) != INVALID_FILE_ATTRIBUTES; }
    static ULONGLONG WriteTime(const CString& sPath) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        // Zero stands for a file that cannot be queried. Two missing files would compare equal, so
        // tests pair a time comparison with a check that a file exists or decodes.
        if (!GetFileAttributesExW(sPath, GetFileExInfoStandard, &data)) return 0;
        return (ULONGLONG(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    }
    static void SetWriteTime(const CString& sPath, ULONGLONG nTime) {
        HANDLE h = CreateFileW(sPath, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME t{static_cast<DWORD>(nTime), static_cast<DWORD>(nTime >> 32)};
        // Only the last write time is set; the null arguments leave the creation and access times
        // alone.
        EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
        CloseHandle(h);
    }
    // A solid-colour image written through the imaging component's own encoder.
    void SolidImage(const CString& sPath, const GUID& container, Pixel colour, UINT w = 24, UINT h = 16) {
        CCpsComRef<IWICStream> stream;
        CCpsComRef<IWICBitmapEncoder> encoder;
        CCpsComRef<IWICBitmapFrameEncode> frame;
        ASSERT_EQ(m_factory->CreateStream(stream.Out()), S_OK);
        ASSERT_EQ(stream->InitializeFromFilename(sPath, GENERIC_WRITE), S_OK);
        ASSERT_EQ(m_factory->CreateEncoder(container, nullptr, encoder.Out()), S_OK);
        ASSERT_EQ(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), S_OK);
        ASSERT_EQ(encoder->CreateNewFrame(frame.Out(), nullptr), S_OK);
        ASSERT_EQ(frame->Initialize(nullptr), S_OK);
        ASSERT_EQ(frame->SetSize(w, h), S_OK);
        // SetPixelFormat takes this by pointer because an encoder may answer with the nearest
        // format it supports. The rows below are laid out for 24-bit BGR.
        WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
        ASSERT_EQ(frame->SetPixelFormat(&format), S_OK);
        Bytes rows;
        for (UINT i = 0; i < w * h; ++i) rows.insert(rows.end(), {colour.b, colour.g, colour.r});
        // Rows are packed without padding, so the stride is three bytes per pixel: 72 for the
        // default width of 24, and 1152 bytes for all 16 rows.
        ASSERT_EQ(frame->WritePixels(h, w * 3, UINT(rows.size()), rows.data()), S_OK);
        // The imaging component requires the frame to be committed before its encoder.
        ASSERT_EQ(frame->Commit(), S_OK);
        ASSERT_EQ(encoder->Commit(), S_OK);
    }
    // The colour at (x, y) of a decoded image and its container format; the image's palette
    // for an indexed one.
    struct Decoded {
        // Holds the result of the last step that decides the outcome: opening, getting the frame
        // or copying the pixel. It starts as a failure so that an unused result never looks like
        // success.
        HRESULT hr = E_FAIL;
        GUID container{};
        GUID format{};
        std::vector<WICColor> palette;
        Pixel at{};
    };
    Decoded Decode(const CString& sPath, UINT x, UINT y) {
        Decoded d;
        CCpsComRef<IWICBitmapDecoder> decoder;
        CCpsComRef<IWICBitmapFrameDecode> frame;
        d.hr = m_factory->CreateDecoderFromFilename(sPath, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                    decoder.Out());
        if (FAILED(d.hr)) return d;
        decoder->GetContainerFormat(&d.container);
        if (FAILED(d.hr = decoder->GetFrame(0, frame.Out()))) return d;
        frame->GetPixelFormat(&d.format);
        CCpsComRef<IWICPalette> palette;
        m_factory->CreatePalette(palette.Out());
        // Fails for an image without a palette, which leaves the list empty and marks the image as
        // not indexed.
        if (SUCCEEDED(frame->CopyPalette(palette.Get()))) {
            // 256 is the most an indexed format can hold; the list is then cut to the number of
            // colours returned.
            d.palette.resize(256);
            UINT n = 0;
            palette->GetColors(256, d.palette.data(), &n);
            d.palette.resize(n);
        }
        BYTE px[4] = {};
        const WICRect rect{INT(x), INT(y), 1, 1};
        // Only 24-bit BGR and 8-bit indexed pixels are read. For other formats, such as a 1-bit
        // BMP, the colour stays zero and hr keeps the result of GetFrame, so tests on those look
        // at the palette instead.
        if (d.format == GUID_WICPixelFormat24bppBGR) {
            d.hr = frame->CopyPixels(&rect, 4, 4, px);
            d.at = {px[0], px[1], px[2]};
        } else if (d.format == GUID_WICPixelFormat8bppIndexed && !d.palette.empty()) {
            d.hr = frame->CopyPixels(&rect, 4, 4, px);
            const WICColor c = d.palette[px[0]];
            // A WICColor holds blue in its low byte: 0xD02010 becomes blue 0x10, green 0x20, red
            // 0xD0.
            d.at = {BYTE(c), BYTE(c >> 8), BYTE(c >> 16)};
        }
        return d;
    }
    // JPEG is lossy, so each channel may be off by up to 12. A red of 20 passes anywhere from 8 to
    // 32.
    static bool Near(Pixel a, Pixel b) {
        return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
    }
    static CString LocalImage(LPCWSTR ext) { return CString(kLocal) + TEXT("\\KAV_Wallpaper.") + ext; }
    static CString StoreImage(LPCWSTR ext) { return CString(kObjectFolder) + TEXT("\\KAV_Wallpaper.") + ext; }

    HANDLE m_hPrimary = nullptr;
    HANDLE m_hImpersonation = nullptr;
    CTestCpsUser m_user{kProfile, kStore};
    CCPSCompartment* m_pGroup = nullptr;
    CCPSObject* m_pObject = nullptr;
    CCPSWallpaperProperties* m_pHandler = nullptr;
    CCpsComRef<IWICImagingFactory> m_factory;
};

// The two colours lie far apart, by 160 in blue alone, so the tolerance of Near cannot mistake one
// for the other.
constexpr Pixel kSea{200, 120, 20};
constexpr Pixel kSand{40, 180, 230};

TEST_F(WallpaperTest, JpegExportsAsJpegAndBmpWithEqualTimesAndTheValueNamesTheLocalJpeg) {
    const CString sSource = CString(kPictures) + TEXT("\\sea.jpeg");
    SolidImage(sSource, GUID_ContainerFormatJpeg, kSea);
    SetWallpaper(sSource);
    CTlsUserData tls;
    g_pTlsUserData = &tls;
    CRecordingSink sink;
    SetChangeRecordSink(&sink);

    EXPECT_CODE(m_pHandler->DoLogOff(m_user), 0);

    // Both globals point at locals of this test, so they are cleared before a fatal assertion
    // below could leave the function.
    SetChangeRecordSink(nullptr);
    g_pTlsUserData = nullptr;
    // The file the handler wrote itself is reported, so the write-back carries it.
    ASSERT_EQ(sink.m_records.size(), 1u);
    EXPECT_EQ(sink.m_records[0].first, UINT(DRIVER_CHANGE_COPY));
    EXPECT_EQ(sink.m_records[0].second, LocalImage(TEXT("bmp")));

    ASSERT_TRUE(Exists(StoreImage(TEXT("jpg"))));
    ASSERT_TRUE(Exists(StoreImage(TEXT("bmp"))));
    EXPECT_EQ(WriteTime(StoreImage(TEXT("jpg"))), WriteTime(StoreImage(TEXT("bmp"))));
    EXPECT_EQ(WriteTime(LocalImage(TEXT("jpg"))), WriteTime(StoreImage(TEXT("jpg"))));
    EXPECT_TRUE(Near(Decode(StoreImage(TEXT("bmp")), 3, 3).at, kSea));
    // The change record names this BMP, yet it is gone from the local folder by the end; only the
    // store keeps that form.
    EXPECT_FALSE(Exists(LocalImage(TEXT("bmp"))));
    EXPECT_EQ(Wallpaper(), LocalImage(TEXT("jpg")));
    // One logoff counts as one write, although two images reached the store.
    EXPECT_EQ(m_user.m_nDataWritten, 1u);
}

TEST_F(WallpaperTest, NewerStoreBmpIsConvertedBackAndTheValueNamesTheLocalJpeg) {
    ASSERT_TRUE(CreateDirectoryW(kGroupFolder, nullptr));
    ASSERT_TRUE(CreateDirectoryW(kObjectFolder, nullptr));
    SolidImage(StoreImage(TEXT("jpg")), GUID_ContainerFormatJpeg, kSea);
    SolidImage(StoreImage(TEXT("bmp")), GUID_ContainerFormatBmp, kSand);
    const ULONGLONG kOlder = 133000000000000000ull;
    SetWriteTime(StoreImage(TEXT("jpg")), kOlder);
    // File times count in units of 100 nanoseconds, so the BMP is one second newer. The different
    // colours then show which image was used.
    SetWriteTime(StoreImage(TEXT("bmp")), kOlder + 10000000);

    EXPECT_CODE(m_pHandler->DoLogon(m_user), 0);

    EXPECT_EQ(Wallpaper(), LocalImage(TEXT("jpg")));
    EXPECT_TRUE(Near(Decode(LocalImage(TEXT("jpg")), 5, 5).at, kSand));
    // The logon also rewrites the store's older JPEG from the BMP, and all three remaining files
    // end up with the same time.
    EXPECT_TRUE(Near(Decode(StoreImage(TEXT("jpg")), 5, 5).at, kSand));
    EXPECT_FALSE(Exists(LocalImage(TEXT("bmp"))));
    EXPECT_EQ(WriteTime(StoreImage(TEXT("jpg"))), WriteTime(StoreImage(TEXT("bmp"))));
    EXPECT_EQ(WriteTime(LocalImage(TEXT("jpg"))), WriteTime(StoreImage(TEXT("bmp"))));
    EXPECT_EQ(m_user.m_nDataWritten, 1u);
}

// Indexed BMPs of each depth: the JPEG form shows the palette's colours, the BMP form keeps the
// palette itself.
class IndexedWallpaperTest : public WallpaperTest, public ::testing::WithParamInterface<int> {};

TEST_P(IndexedWallpaperTest, ConvertsWithoutFailureAndKeepsItsColours) {
    const int bits = GetParam();
    // Two colours are enough at every depth, as only indexes 0 and 1 are used.
    const std::vector<uint32_t> palette = {0xD02010, 0x10C040};  // red, green
    const CString sSource = CString(kPictures) + TEXT("\\flags.bmp");
    // Left half red, right half green.
    WriteBytes(sSource, IndexedBmp(32, 16, bits, palette, [](int x, int) { return BYTE(x < 16 ? 0 : 1); }));
    SetWallpaper(sSource);

    EXPECT_CODE(m_pHandler->DoLogOff(m_user), 0);

    // The samples at x = 4 and x = 28 sit well away from the colour change at x = 16, where JPEG
    // blurs most.
    const Decoded jpeg = Decode(StoreImage(TEXT("jpg")), 4, 8);
    ASSERT_EQ(jpeg.hr, S_OK);
    EXPECT_TRUE(Near(jpeg.at, Pixel{0x10, 0x20, 0xD0}));
    EXPECT_TRUE(Near(Decode(StoreImage(TEXT("jpg")), 28, 8).at, Pixel{0x40, 0xC0, 0x10}));
    const Decoded bmp = Decode(StoreImage(TEXT("bmp")), 28, 8);
    ASSERT_EQ(bmp.hr, S_OK);
    ASSERT_GE(bmp.palette.size(), 2u);
    // The top byte of a WICColor is alpha, so it is masked off before comparing with the source
    // palette.
    EXPECT_EQ(bmp.palette[0] & 0xFFFFFF, 0xD02010u);
    EXPECT_EQ(bmp.palette[1] & 0xFFFFFF, 0x10C040u);
    EXPECT_EQ(WriteTime(StoreImage(TEXT("jpg"))), WriteTime(StoreImage(TEXT("bmp"))));
    EXPECT_EQ(Wallpaper(), LocalImage(TEXT("jpg")));
    EXPECT_EQ(LogLinesWith(u"This can be ignored."), 0);
}

// Each depth divides 8 evenly, which the packing in IndexedBmp needs. The tests are named 1Bpp,
// 4Bpp and 8Bpp.
INSTANTIATE_TEST_SUITE_P(Depths, IndexedWallpaperTest, ::testing::Values(1, 4, 8),
                         [](const auto& info) { return std::to_string(info.param) + "Bpp"; });

TEST_F(WallpaperTest, PngWallpaperIsCarriedAsJpegAndBmp) {
    const CString sSource = CString(kPictures) + TEXT("\\dunes.png");
    WriteBytes(sSource, SolidPng(20, 12, 0xE6B428));
    SetWallpaper(sSource);

    EXPECT_CODE(m_pHandler->DoLogOff(m_user), 0);

    const Pixel dunes{0x28, 0xB4, 0xE6};
    EXPECT_TRUE(Near(Decode(StoreImage(TEXT("jpg")), 6, 6).at, dunes));
    EXPECT_TRUE(Near(Decode(StoreImage(TEXT("bmp")), 6, 6).at, dunes));
    EXPECT_EQ(WriteTime(StoreImage(TEXT("jpg"))), WriteTime(StoreImage(TEXT("bmp"))));
    // The PNG itself is carried to neither folder; only the two converted forms are.
    EXPECT_FALSE(Exists(StoreImage(TEXT("png"))));
    EXPECT_FALSE(Exists(LocalImage(TEXT("png"))));
    EXPECT_EQ(Wallpaper(), LocalImage(TEXT("jpg")));

    // The next logon on another machine finds both forms and takes the JPEG.
    EXPECT_CODE(m_pHandler->DoLogon(m_user), 0);
    EXPECT_EQ(Wallpaper(), LocalImage(TEXT("jpg")));
}

TEST_F(WallpaperTest, NoWallpaperDeletesOnlyThisObjectsImages) {
    ASSERT_TRUE(CreateDirectoryW(kGroupFolder, nullptr));
    ASSERT_TRUE(CreateDirectoryW(kObjectFolder, nullptr));
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Store\\G1\\O2"), nullptr));
    // A neighbour's file and the group's own data sit beside the O1 folder, so a cleanup reaching
    // beyond this object's images would show up.
    WriteTestFile(TEXT("C:\\Store\\G1\\Data.xml"), "<Data><Object GUID=\"O3\"/></Data>");
    WriteTestFile(TEXT("C:\\Store\\G1\\O2\\settings.ini"), "x=1");
    SolidImage(StoreImage(TEXT("jpg")), GUID_ContainerFormatJpeg, kSea);
    SolidImage(StoreImage(TEXT("bmp")), GUID_ContainerFormatBmp, kSea);
    // A value naming a file that does not exist counts as no wallpaper: the store images go and
    // the value ends up empty.
    SetWallpaper(CString(kPictures) + TEXT("\\gone.jpg"));  // names a missing file

    EXPECT_CODE(m_pHandler->DoLogOff(m_user), 0);

    EXPECT_FALSE(Exists(StoreImage(TEXT("jpg"))));
    EXPECT_FALSE(Exists(StoreImage(TEXT("bmp"))));
    EXPECT_TRUE(Exists(TEXT("C:\\Store\\G1\\Data.xml")));
    EXPECT_TRUE(Exists(TEXT("C:\\Store\\G1\\O2\\settings.ini")));
    EXPECT_EQ(Wallpaper(), CString());
    EXPECT_EQ(m_user.m_nDataWritten, 1u);
}

// An image the imaging component cannot read: the value, the local copy and the store's images
// stay, and the log names the file and the HRESULT.
struct UnreadableCase {
    const char* name;
    const char16_t* file;
    Bytes bytes;
    // Ends the expected log text and may be a prefix: 0x88982f leaves the last two digits of the
    // code open.
    const char16_t* hresult;
};

// Gives googletest the case name to print in place of the raw bytes of the struct.
void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableWallpaperTest : public WallpaperTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableWallpaperTest, KeepsTheCurrentWallpaperAndTheStoreImages) {
    const UnreadableCase& c = GetParam();
    ASSERT_TRUE(CreateDirectoryW(kGroupFolder, nullptr));
    ASSERT_TRUE(CreateDirectoryW(kObjectFolder, nullptr));
    SolidImage(StoreImage(TEXT("jpg")), GUID_ContainerFormatJpeg, kSea);
    SolidImage(StoreImage(TEXT("bmp")), GUID_ContainerFormatBmp, kSea);
    // A fixed time in the past, so any rewrite of a store image would change it.
    const ULONGLONG kThen = 133000000000000000ull;
    SetWriteTime(StoreImage(TEXT("jpg")), kThen);
    SetWriteTime(StoreImage(TEXT("bmp")), kThen);
    const CString sSource = CString(kPictures) + TEXT("\\") + c.file;
    WriteBytes(sSource, c.bytes);
    SetWallpaper(sSource);

    EXPECT_CODE(m_pHandler->DoLogOff(m_user), ERROR_INVALID_DATA);

    EXPECT_EQ(Wallpaper(), sSource);
    EXPECT_EQ(WriteTime(StoreImage(TEXT("jpg"))), kThen);
    EXPECT_EQ(WriteTime(StoreImage(TEXT("bmp"))), kThen);
    EXPECT_TRUE(Near(Decode(StoreImage(TEXT("jpg")), 3, 3).at, kSea));
    EXPECT_FALSE(Exists(LocalImage(TEXT("jpg"))));
    EXPECT_FALSE(Exists(LocalImage(TEXT("bmp"))));
    EXPECT_EQ(LogLinesWith((u"Cannot convert wallpaper image <" + std::u16string(sSource.GetString()) +
                            u">, error code: " + c.hresult)
                               .c_str()),
              1);
    EXPECT_EQ(m_user.m_nDataWritten, 0u);
}

// The cases fail in different ways: text with no image signature under a .jpg name, a JPEG cut off
// inside its first segment, and a BMP claiming 300 palette colours where 8-bit pixels can address
// 256.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableWallpaperTest,
    ::testing::Values(UnreadableCase{"TextNamedJpg", u"notes.jpg", Bytes{'h', 'e', 'l', 'l', 'o'}, u"0x88982f50"},
                      UnreadableCase{"TruncatedJpeg", u"cut.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F'},
                                     u"0x88982f"},
                      UnreadableCase{"BmpWithHugePalette", u"bad.bmp",
                                     IndexedBmp(4, 4, 8, std::vector<uint32_t>(300, 0), [](int, int) { return BYTE(0); }),
                                     u"0x88982f"}),
    [](const auto& info) { return std::string(info.param.name); });

// The application data folder as the user's environment gives it; a value that stays
// unexpanded or is not absolute is refused rather than taken relative to the service.
struct AppDataCase {
    const char* name;
    const char16_t* value;
    DWORD rc;
    // Compared only when rc is 0, so the failing cases leave it empty.
    const char16_t* folder;
};

void PrintTo(const AppDataCase& c, std::ostream* os) {
    *os << c.name;
}

class AppDataTest : public WallpaperTest, public ::testing::WithParamInterface<AppDataCase> {};

TEST_P(AppDataTest, ExpandsWithTheUsersEnvironment) {
    const AppDataCase& c = GetParam();
    // Replaces the value SetUp stored, so each case starts from its own text.
    SetAppData(c.value);
    CString sFolder;
    EXPECT_CODE(m_pHandler->GetLocalAppDataPath(m_user, &sFolder, TRUE, FALSE), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(std::u16string(sFolder.GetString()), c.folder);
    }
}

// Variable names match in any case, and a trailing separator must not be doubled when the
// subfolders are added. An unknown variable and a relative path each have their own error code.
INSTANTIATE_TEST_SUITE_P(
    Values, AppDataTest,
    ::testing::Values(
        AppDataCase{"ExactCase", u"%USERPROFILE%\\AppData\\Roaming", 0, kLocal},
        AppDataCase{"LowerCase", u"%userprofile%\\AppData\\Roaming", 0, kLocal},
        AppDataCase{"UserName", u"C:\\Users\\%USERNAME%\\AppData\\Roaming", 0, kLocal},
        AppDataCase{"TrailingSeparator", u"%UserProfile%\\AppData\\Roaming\\", 0, kLocal},
        AppDataCase{"UnknownVariable", u"%NOSUCHFOLDER%\\AppData", ERROR_ENVVAR_NOT_FOUND, u""},
        AppDataCase{"Relative", u"AppData\\Roaming", ERROR_BAD_PATHNAME, u""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
