// The wallpaper handler: the local copies in the user's application data, their JPEG and BMP
// forms through the imaging component, the two store copies with one time, and the way back at
// logon from the newer store image.
#include "CpsEngine/CpsWallpaperProperties.h"

#include <algorithm>
#include <vector>

#include "Common/CPtr.h"
#include "Common/CallSwitches.h"
#include "Common/ChangeRecordSink.h"
#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileTimes.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "CpsEngine/CpsCompartment.h"
#include "CpsEngine/CpsHelpers.h"
#include "CpsEngine/CpsStore.h"
#include "CpsEngine/CpsXml.h"

namespace {

// Relative to the user's hive root that GetUserKey returns, not to HKEY_CURRENT_USER, which in a
// service need not be this user's hive.
constexpr LPCWSTR kDesktopKey = TEXT("Control Panel\\Desktop");
constexpr LPCWSTR kWallpaperValue = TEXT("WallPaper");
constexpr LPCWSTR kShellFoldersKey = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
constexpr LPCWSTR kAppDataValue = TEXT("AppData");
// Sits below the expanded AppData folder. GetLocalAppDataPath and GetMonitoredObjects both build
// on it, so the folder that is written and the folder that is monitored stay the same.
constexpr LPCWSTR kLocalSubFolder = TEXT("Varnel\\Kavelin");
// Ends with the dot, so ImageOf adds only the extension, and the pattern made by adding "*" covers
// every form of the image without touching other files of the folder.
constexpr LPCWSTR kImageName = TEXT("KAV_Wallpaper.");
// The preferred form: it wins when both store images carry the same time, and it is the one left
// in the local folder once both forms are in the store.
constexpr LPCWSTR kPlatformExtension = TEXT("jpg");
constexpr LPCWSTR kOtherExtension = TEXT("bmp");
constexpr LPCWSTR kSelf = TEXT("CCPSWallpaperProperties::");
// A path the user's environment may expand to; longer means something is wrong with the value.
constexpr DWORD kMaxExpandedChars = 32767;
// Rows of an indexed image widened to colour at a time: a band of a few MB, never the image.
constexpr UINT kBandBytes = 4u << 20;

// Puts the class and the operation in front of a message, for example
// "CCPSWallpaperProperties::DoLogon: Processing wallpaper, ...".
CString Line(LPCWSTR pszOperation, const CString& sText) {
    return CString(kSelf) + pszOperation + TEXT(": ") + sText;
}

void Details(BOOL bLog, LPCWSTR pszOperation, const CString& sText) {
    if (bLog) LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, Line(pszOperation, sText));
}

void Failure(BOOL bLog, LPCWSTR pszOperation, const CString& sText) {
    if (bLog) LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, Line(pszOperation, sText));
}

// Serves the local folder and the store's object folder alike, so an image has the same file name
// on both sides: folder D:\X and extension bmp give D:\X\KAV_Wallpaper.bmp. An extension must be
// passed without its dot.
CString ImageOf(const CString& sFolder, LPCWSTR pszExtension) {
    return sFolder + TEXT("\\") + kImageName + pszExtension;
}

// Whether a is newer (1), equal (0) or older (-1) than b, by last-write time.
DWORD CompareWriteTimes(const CString& sA, const CString& sB, LONG* pnCompare) {
    BOOL bOutOfSync = FALSE;
    // The out-of-sync flag is required by the call but dropped here; callers use only the sign in
    // *pnCompare, and only when the result is ERROR_SUCCESS.
    return CPCheckIfMirroredFilesOutOfSync(sA, sB, &bOutOfSync, pnCompare, kLogFailure, kQuietResult);
}

// Runs as the user for its scope, unless the thread already runs as someone (then as that one).
class CUserScope {
public:
    // Looks for a token on the thread first. TRUE makes the open use the process's own rights, so
    // the check also works when the impersonated user could not open the token. A token found
    // means an outer scope or caller is in charge, and this scope then changes nothing.
    explicit CUserScope(CImpersonator* pImpersonator) {
        HANDLE hOwn = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &hOwn)) {
            CloseHandle(hOwn);
            return;
        }
        if (!pImpersonator) return;
        m_rc = pImpersonator->ImpersonateClientStart();
        // Remembered only after a successful start, so the destructor ends just the impersonation
        // this scope began and leaves an outer one in place.
        if (m_rc == ERROR_SUCCESS) m_pImpersonator = pImpersonator;
    }
    ~CUserScope() {
        if (m_pImpersonator) m_pImpersonator->ImpersonateClientStop();
    }
    CUserScope(const CUserScope&) = delete;
    CUserScope& operator=(const CUserScope&) = delete;
    // Must be checked before any work in the scope: after a failed start the thread still has the
    // identity it had before.
    DWORD Result() const { return m_rc; }

private:
    CImpersonator* m_pImpersonator = nullptr;
    DWORD m_rc = ERROR_SUCCESS;
};

// Writes *pnBits only when it returns TRUE; for other formats the caller's value stays as it was.
// The width in bits drives the stride and the index arithmetic in WriteIndexedAsColour.
BOOL IsIndexedFormat(const GUID& format, UINT* pnBits) {
    if (format == GUID_WICPixelFormat1bppIndexed) return *pnBits = 1, TRUE;
    if (format == GUID_WICPixelFormat4bppIndexed) return *pnBits = 4, TRUE;
    if (format == GUID_WICPixelFormat8bppIndexed) return *pnBits = 8, TRUE;
    return FALSE;
}

// The source's own colours: its frame's palette, else the container's.
HRESULT CopySourcePalette(IWICImagingFactory* pFactory, IWICBitmapDecoder* pDecoder,
                          IWICBitmapFrameDecode* pFrame, CCpsComRef<IWICPalette>* pPalette) {
    HRESULT hr = pFactory->CreatePalette(pPalette->Out());
    if (FAILED(hr)) return hr;
    // The frame's palette comes first because it belongs to the picture being converted; the
    // container's palette is the fallback when the frame has none.
    hr = pFrame->CopyPalette(pPalette->Get());
    if (FAILED(hr)) hr = pDecoder->CopyPalette(pPalette->Get());
    // Drops the created but unfilled palette, so callers can test the pointer alone to learn
    // whether the source has colours of its own.
    if (FAILED(hr)) pPalette->Reset();
    return hr;
}

// An indexed image written to a JPEG frame: the component refuses palette images there, so the
// rows are widened to BGR through the source's own palette, a band at a time.
HRESULT WriteIndexedAsColour(IWICBitmapFrameDecode* pSource, IWICPalette* pPalette, IWICBitmapFrameEncode* pTarget,
                             UINT nWidth, UINT nHeight, UINT nBits) {
    // 256 entries cover the widest indexed format handled, 8 bits. nColours is the number really
    // filled and can be smaller.
    WICColor colours[256] = {};
    UINT nColours = 0;
    HRESULT hr = pPalette->GetColors(256, colours, &nColours);
    if (FAILED(hr)) return hr;
    // Packed pixels rounded up to whole bytes: a width of 10 takes (10 * 4 + 7) / 8 = 5 bytes at 4
    // bits and (10 + 7) / 8 = 2 bytes at 1 bit.
    const UINT nSourceStride = (nWidth * nBits + 7) / 8;
    const UINT nTargetStride = nWidth * 3;
    // Rows for each band. A width of 1920 gives a target stride of 5760 and 4194304 / 5760 = 728
    // rows. A row larger than the band still gets a band of one row, and a stride of zero is kept
    // out of the division.
    const UINT nBand = nTargetStride ? std::max(1u, kBandBytes / nTargetStride) : 1;
    std::vector<BYTE> in, out;
    for (UINT y = 0; y < nHeight; y += nBand) {
        // The last band takes what is left: with bands of 728 rows, a height of 1080 is written as
        // 728 and then 352 rows.
        const UINT nRows = std::min(nBand, nHeight - y);
        in.resize(size_t(nSourceStride) * nRows);
        out.resize(size_t(nTargetStride) * nRows);
        const WICRect rect{0, INT(y), INT(nWidth), INT(nRows)};
        hr = pSource->CopyPixels(&rect, nSourceStride, UINT(in.size()), in.data());
        if (FAILED(hr)) return hr;
        for (UINT r = 0; r < nRows; ++r) {
            const BYTE* pRow = in.data() + size_t(r) * nSourceStride;
            BYTE* pOut = out.data() + size_t(r) * nTargetStride;
            for (UINT x = 0; x < nWidth; ++x) {
                const UINT nBit = x * nBits;
                // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 2 starts
                // at bit 8: byte 1, shift 8 - 4 - 0 = 4, the high half. For x = 3 it is bit 12:
                // byte 1, shift 8 - 4 - 4 = 0, the low half. The mask removes the neighbours to
                // the left.
                const UINT nIndex = (pRow[nBit / 8] >> (8 - nBits - nBit % 8)) & ((1u << nBits) - 1);
                // An index beyond the palette is black, as a viewer shows it.
                const WICColor c = nIndex < nColours ? colours[nIndex] : 0;
                // A WICColor holds alpha, red, green and blue from the highest byte down, so the
                // low byte first gives the blue, green, red order of the 24-bit target: 0xFFFF8000
                // becomes 00 80 FF. Alpha is dropped.
                pOut[3 * x] = BYTE(c), pOut[3 * x + 1] = BYTE(c >> 8), pOut[3 * x + 2] = BYTE(c >> 16);
            }
        }
        hr = pTarget->WritePixels(nRows, nTargetStride, UINT(out.size()), out.data());
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// The conversion's interfaces, released together whatever the outcome.
struct CConversion {
    // Declared first and so destroyed last: members go in reverse order, which lets the palette,
    // frames and streams be released before the factory that made them.
    CCpsComRef<IWICImagingFactory> factory;
    CCpsComRef<IWICStream> source, target;
    CCpsComRef<IWICBitmapDecoder> decoder;
    CCpsComRef<IWICBitmapEncoder> encoder;
    CCpsComRef<IWICBitmapFrameDecode> frame;
    CCpsComRef<IWICBitmapFrameEncode> targetFrame;
    CCpsComRef<IWICPalette> palette;
};

// Used for the availability probe and for the conversion itself, so both ask for the same
// component in the same way. COM must be initialised on the calling thread; otherwise the creation
// fails like a missing component.
HRESULT CreateFactory(CCpsComRef<IWICImagingFactory>* pFactory) {
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_ALL, IID_IWICImagingFactory,
                            pFactory->OutVoid());
}

// Reports a file the handler wrote itself, so the write-back carries it.
void ReportChanged(const CString& sPath) {
    // Without a user context on the thread there is nowhere to add a record, so the change goes
    // unreported and the caller is not told.
    if (!g_pTlsUserData) return;
    CPtr<DriverChangeLogRecord> record(CreateChangeRecord(*g_pTlsUserData, DRIVER_CHANGE_COPY, sPath, CString()));
    AddChangeRecord(*g_pTlsUserData, record.Get());
}

}  // namespace

CCPSWallpaperProperties::CCPSWallpaperProperties(CCPSObject* pOwner, const CString& sDefaultPath)
    : m_sKey(kDesktopKey), m_sValueName(kWallpaperValue), m_sDefaultPath(sDefaultPath) {
    SetTypeAndOwner(CPS_TYPE_WALLPAPER, pOwner);
}

// Tolerates a missing owner by leaving the name and GUID empty, so a log line can be built without
// checking first.
CString CCPSWallpaperProperties::ObjectText() const {
    CCPSObject* pOwner = GetOwner();
    return Formatted(TEXT("Object name=<%s>, GUID=<%s>"), pOwner ? (LPCWSTR)pOwner->GetObjectName() : TEXT(""),
                     pOwner ? (LPCWSTR)pOwner->GetObjectGUID() : TEXT(""));
}

// The key and value name are constants set by the constructor, so there is no configuration to
// examine and the result is fixed.
DWORD CCPSWallpaperProperties::CheckConsistency(BOOL, BOOL bLogSuccess) {
    Details(bLogSuccess, TEXT("CheckConsistency"), TEXT("Consistency check succeeded."));
    return ERROR_SUCCESS;
}

// Appends three entries: the registry value, which changes when the user picks another picture,
// and the JPEG and BMP images, which can change while the value stays the same. Entries already in
// the list are kept.
DWORD CCPSWallpaperProperties::GetMonitoredObjects(CList<CCPSMonitoredObject>& list) {
    CCPSObject* pOwner = GetOwner();
    CCPSMonitoredObject value;
    value.m_sPath = m_sKey;
    value.m_sName = m_sValueName;
    value.m_sCompartmentGUID = pOwner ? pOwner->GetCompartmentGUID() : CString();
    value.m_sObjectGUID = pOwner ? pOwner->GetObjectGUID() : CString();
    value.m_nType = CPS_TYPE_REGISTRY_VALUE;
    list.AddTail(value);
    for (LPCWSTR pszExtension : {kPlatformExtension, kOtherExtension}) {
        // Copied from the registry entry so that both GUIDs carry over; path, name and type are
        // then replaced. The path keeps %APPDATA% unexpanded.
        CCPSMonitoredObject image = value;
        image.m_sPath = CString(TEXT("%APPDATA%\\")) + kLocalSubFolder;
        image.m_sName = CString(kImageName) + pszExtension;
        image.m_nType = CPS_TYPE_WALLPAPER;
        list.AddTail(image);
    }
    return ERROR_SUCCESS;
}

// An empty string stands for every failure, a missing owner as well as a group GUID that gives no
// folder. Callers have to test for it before building a path on the result.
CString CCPSWallpaperProperties::GetCompartmentFolder(ICpsHandlerUser& user) const {
    CCPSObject* pOwner = GetOwner();
    CString sFolder;
    if (!pOwner || CPSGroupFolderOf(user.GetStoreFolder(), pOwner->GetCompartmentGUID(), &sFolder) != ERROR_SUCCESS)
        return CString();
    return sFolder;
}

CString CCPSWallpaperProperties::GetObjectFolder(ICpsHandlerUser& user) const {
    CCPSObject* pOwner = GetOwner();
    const CString sGroup = GetCompartmentFolder(user);
    // A non-empty group folder also proves that the owner exists, so this order of tests is what
    // permits the use of pOwner. A GUID that is not acceptable as a store name is refused before
    // it becomes part of a path.
    if (sGroup.IsEmpty() || !CPSIsStoreName(pOwner->GetObjectGUID())) return CString();
    return sGroup + TEXT("\\") + pOwner->GetObjectGUID();
}

DWORD CCPSWallpaperProperties::CreateObjectFolder(ICpsHandlerUser& user) const {
    const CString sObject = GetObjectFolder(user);
    if (sObject.IsEmpty()) return ERROR_INVALID_NAME;
    // The group folder is listed first because the object's folder lies inside it. Folders already
    // there are skipped, so the call can be repeated.
    for (const CString& sFolder : {GetCompartmentFolder(user), sObject}) {
        if (IsDirectoryExistent(sFolder, nullptr)) continue;
        if (DWORD rc = CreateDirectoryAPIWrapper(sFolder, kLogFailure, kQuietSuccess)) return rc;
    }
    return ERROR_SUCCESS;
}

// Closed only while the migration setting is off and the group's store folder is still empty. With
// the setting on, or once the group holds something, exports go ahead.
BOOL CCPSWallpaperProperties::MigrationGateClosed(ICpsHandlerUser& user) const {
    return !KavConfig::GetInstance().GetCPMigrationFromBaseProfileToCPStore() &&
           IsCPSFolderEmpty(GetCompartmentFolder(user));
}

// ---- Slots ------------------------------------------------------------------------------------

DWORD CCPSWallpaperProperties::DoLogOff(ICpsHandlerUser& user) {
    // A non-empty object folder implies an owner, which the GetOwner()->GetParent() call at the
    // end relies on. Keep this test ahead of everything else.
    if (!user.GetUserKey() || GetObjectFolder(user).IsEmpty()) return ERROR_INTERNAL_ERROR;
    if (MigrationGateClosed(user)) {
        Details(TRUE, TEXT("DoLogOff"),
                TEXT("Not processing wallpaper, ") + ObjectText() + TEXT(", CPS migration is disabled."));
        return ERROR_SUCCESS;
    }
    Details(TRUE, TEXT("DoLogOff"), TEXT("Processing wallpaper, ") + ObjectText());
    CString sPath;
    // Success with an empty path means that the value is missing or empty or names a file that
    // does not exist. All of these take the removal branch below; a real read error returns here
    // and leaves the store alone.
    if (DWORD rc = GetCurrentBackgroundPath(user, &sPath, kLogFailure, kLogInfo)) return rc;
    if (!sPath.IsEmpty()) return ExportImage(user, sPath, TEXT("DoLogOff"));

    // No wallpaper: this object's images go, and nothing else of the group: its Data.xml holds
    // the other objects' data, which other machines would otherwise take as deleted.
    RemoveWallpaper(user, kLogFailure, kLogInfo);
    const DWORD rc = DeleteAnyFileWithWildcards(GetObjectFolder(user) + TEXT("\\") + kImageName + TEXT("*"),
                                                kMissingIsSuccess, kLogFailure, kLogInfo);
    // Flagged only when the store images could be deleted, since a removal has to be passed on as
    // a change of the group just as a new image does.
    if (rc == ERROR_SUCCESS) user.SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
    return rc;
}

// The store decides first. With an image there, it is brought to the local folder and made the
// wallpaper. Without one, a group applied before loses its wallpaper, while a group never applied
// has its current wallpaper exported, if the migration gate is open. Errors other than
// ERROR_FILE_NOT_FOUND end the call unchanged.
DWORD CCPSWallpaperProperties::DoLogon(ICpsHandlerUser& user) {
    if (!user.GetUserKey() || GetObjectFolder(user).IsEmpty()) return ERROR_INTERNAL_ERROR;
    Details(TRUE, TEXT("DoLogon"), TEXT("Processing wallpaper, ") + ObjectText());
    CCPSCompartment* pGroup = GetOwner()->GetParent();
    DWORD rc = GetRecentCPSStoreImageAndSync(user, kLogFailure, kLogInfo);
    if (rc == ERROR_SUCCESS) {
        CString sLocal;
        if ((rc = GetLocalAppDataPath(user, &sLocal, kLogFailure, kLogInfo))) return rc;
        CString sImage = ImageOf(sLocal, kPlatformExtension);
        // The JPEG is what remains after both forms were synchronised. The BMP is taken when there
        // is no JPEG, for instance when the imaging component is missing and the store holds only
        // a BMP.
        if (!IsFileExistent(sImage, nullptr)) sImage = ImageOf(sLocal, kOtherExtension);
        // The path is already the handler's own copy, so SetKAVWallpaper takes its early return:
        // it writes the registry value and neither copies the file nor changes its time.
        if ((rc = SetKAVWallpaper(user, &sImage, kLogFailure, kLogInfo, kCPSKeepCopyTime))) return rc;
        user.SetCompartmentDataWritten(pGroup, 1);
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    // For a group applied before, a store without an image means that the wallpaper was removed,
    // so it goes here too. For one never applied it only means that nothing was exported yet, and
    // the user's picture must be kept.
    if (!user.GetCompartmentNeverApplied(pGroup)) {
        if ((rc = RemoveWallpaper(user, kLogFailure, kLogInfo)) == ERROR_SUCCESS)
            user.SetCompartmentDataWritten(pGroup, 1);
        return rc;
    }
    if (MigrationGateClosed(user)) return ERROR_SUCCESS;
    CString sPath;
    if ((rc = GetCurrentBackgroundPath(user, &sPath, kLogFailure, kLogInfo))) return rc;
    if (sPath.IsEmpty()) {
        Details(TRUE, TEXT("DoLogon"),
                TEXT("Skipping migration of wallpaper, ") + ObjectText() + TEXT(", because it does not exist locally."));
        return ERROR_SUCCESS;
    }
    return ExportImage(user, sPath, TEXT("DoLogon"));
}

DWORD CCPSWallpaperProperties::HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) {
    if (sDefaultProfileFolder.IsEmpty()) return ERROR_INVALID_PARAMETER;
    if (!user.GetUserKey() || GetObjectFolder(user).IsEmpty()) return ERROR_INTERNAL_ERROR;
    // Here the setting alone decides; there is no look at the group folder as in
    // MigrationGateClosed. Switched off, it leaves the store untouched and reports success.
    if (!KavConfig::GetInstance().GetCPMigrationFromBaseProfileToCPStore()) return ERROR_SUCCESS;
    CString sPath;
    if (DWORD rc = GetCurrentBackgroundPath(user, &sPath, kLogFailure, kLogInfo)) return rc;
    // Made before the path is examined, so the object gets its folder in the store even when the
    // user has no wallpaper to export.
    if (DWORD rc = CreateObjectFolder(user)) return rc;
    if (sPath.IsEmpty()) return ERROR_SUCCESS;
    return ExportImage(user, sPath, TEXT("HandleEmptyCPSStore"));
}

// Works in a fixed order: local copy, a form every platform reads, its twin in the other form,
// then the store, the synchronisation and the group's flag. Everything that can reject the image
// comes before the first store deletion. sPath is taken by value because it moves on to the local
// copy and perhaps to that copy's JPEG form.
DWORD CCPSWallpaperProperties::ExportImage(ICpsHandlerUser& user, CString sPath, LPCWSTR pszOperation) {
    // Kept for the failure branch: SetKAVWallpaper has already pointed the registry value at the
    // copy by then, and this is the path to put back.
    const CString sCurrent = sPath;
    if (DWORD rc = SetKAVWallpaper(user, &sPath, kLogFailure, kLogInfo, kCPSTouchCopy)) return rc;
    CString sExtension;
    if (DWORD rc = GetFileExtension(sPath, &sExtension, kLogFailure, kLogInfo)) return rc;
    // The image is decoded here, before the store is touched: one that does not decode is kept
    // out, the value names what it named, the copy made of it goes and the store keeps its images.
    // The conversion that makes the second form is the check, so the image is decoded once.
    const BOOL bConvert = IsWICAvailable();
    // The result is not returned at once. This and the next steps fall through to one failure
    // branch, which undoes the local copy and the registry value.
    DWORD rc = NormaliseLocalCopy(user, &sPath, &sExtension);
    CString sLocal;
    if (rc == ERROR_SUCCESS) rc = GetLocalAppDataPath(user, &sLocal, kLogFailure, kQuietInfo);
    if (rc == ERROR_SUCCESS && bConvert) {
        // After normalising, the extension is jpg or bmp, so the twin is simply the other one: a
        // JPEG gets a BMP beside it and a BMP gets a JPEG.
        const BOOL bToBmp = !sExtension.CompareNoCase(kPlatformExtension);
        const CString sTwin = ImageOf(sLocal, bToBmp ? kOtherExtension : kPlatformExtension);
        // An older twin must not pass for the result of this conversion. It is deleted before the
        // user scope begins, so the deletion has the caller's identity and only the conversion
        // runs as the user.
        rc = DeleteAnyFile(sTwin, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
        if (rc == ERROR_SUCCESS) {
            CUserScope scope(user.GetImpersonator());
            rc = scope.Result();
            if (rc == ERROR_SUCCESS)
                rc = ConvertImage(sPath, sTwin, bToBmp ? CPS_IMAGE_BMP : CPS_IMAGE_JPEG, kLogFailure, kLogInfo);
        }
    }
    if (rc != ERROR_SUCCESS) {
        Failure(TRUE, pszOperation,
                Formatted(TEXT("Cannot convert wallpaper image <%s>, error code: 0x%08x. Keeping the current "
                               "wallpaper and the store's images. "),
                          (LPCWSTR)sCurrent, static_cast<unsigned>(rc)) +
                    ObjectText() + TEXT("."));
        // Deletes only a copy made by this call. If the value already named the handler's own
        // image, both paths are equal and the file is the user's current wallpaper, so it stays.
        // The comparison ignores case, as Windows paths do.
        if (sCurrent.CompareNoCase(sPath) != 0)
            DeleteAnyFile(sPath, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
        SetCurrentBackgroundPath(user, sCurrent, kLogFailure, kLogInfo);
        // One code for every cause, from a failed decode to a failed impersonation; the actual
        // error is only in the log message above.
        return ERROR_INVALID_DATA;
    }
    const CString sObject = GetObjectFolder(user);
    // All forms in the store go, not just the one about to be written: an image of the earlier
    // wallpaper under the other extension could otherwise be chosen at a later logon.
    if (IsDirectoryExistent(sObject, nullptr)) {
        if ((rc = DeleteAnyFileWithWildcards(sObject + TEXT("\\") + kImageName + TEXT("*"), kMissingIsSuccess,
                                             kLogFailure, kLogInfo)))
            return rc;
    } else if ((rc = CreateObjectFolder(user))) {
        return rc;
    }
    if ((rc = CopyFileWithRetries(sPath, ImageOf(sObject, sExtension), kLogFailure, kLogInfo, kCopyIfOutOfSync,
                                  kCopyFiles, nullptr, nullptr)))
        return rc;
    // Both forms are made: only the synchronisation is left (without the imaging component, the
    // conversion step says so and the one form travels).
    if ((rc = bConvert ? SyncImagesWithCPSStore(user, kLogFailure, kLogInfo) : ConvertAndSync(user, kLogFailure, kLogInfo)))
        return rc;
    // A BMP wallpaper's local copy goes once its JPEG twin is made: the value follows the twin.
    const CString sJpeg = ImageOf(sLocal, kPlatformExtension);
    // The value moves only when the copy has really gone and the JPEG is there. A BMP still in
    // place keeps its entry, so the value does not lose its file.
    if (sPath.CompareNoCase(sJpeg) != 0 && !IsFileExistent(sPath, nullptr) && IsFileExistent(sJpeg, nullptr)) {
        if ((rc = SetCurrentBackgroundPath(user, sJpeg, kLogFailure, kLogInfo))) return rc;
    }
    // Comes last, so an export that stopped at an earlier step does not flag the group as written.
    user.SetCompartmentDataWritten(GetOwner()->GetParent(), 1);
    return ERROR_SUCCESS;
}

DWORD CCPSWallpaperProperties::NormaliseLocalCopy(ICpsHandlerUser& user, CString* psLocalCopy, CString* psExtension) {
    // A "jpeg" extension was already turned into "jpg" by SetKAVWallpaper. Lower case matters
    // because the extension is used to build the store's file name.
    if (!psExtension->CompareNoCase(kPlatformExtension) || !psExtension->CompareNoCase(kOtherExtension)) {
        psExtension->MakeLower();
        return ERROR_SUCCESS;
    }
    // Another format (PNG): its JPEG form is the wallpaper from now on, so the store carries it in
    // the two forms every platform reads.
    CString sLocal;
    if (DWORD rc = GetLocalAppDataPath(user, &sLocal, kLogFailure, kLogInfo)) return rc;
    CString sJpeg = ImageOf(sLocal, kPlatformExtension);
    // Clears an earlier JPEG first, so the file found after the conversion can only come from this
    // picture.
    if (DWORD rc = DeleteAnyFile(sJpeg, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1)) return rc;
    DWORD rc;
    {
        // The inner block ends the impersonation before the deletion and the registry write below;
        // only the decoding and encoding of the user's picture run as the user.
        CUserScope scope(user.GetImpersonator());
        if ((rc = scope.Result())) return rc;
        rc = ConvertImage(*psLocalCopy, sJpeg, CPS_IMAGE_JPEG, kLogFailure, kLogInfo);
    }
    if (rc != ERROR_SUCCESS) return rc;
    // The original copy is deleted only once its JPEG form exists, and the value follows after
    // that. The caller's path and extension change last, so on a failure they still name the copy
    // that was passed in.
    if ((rc = DeleteAnyFile(*psLocalCopy, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1))) return rc;
    if ((rc = SetCurrentBackgroundPath(user, sJpeg, kLogFailure, kLogInfo))) return rc;
    *psLocalCopy = sJpeg;
    *psExtension = kPlatformExtension;
    return ERROR_SUCCESS;
}

// ---- Registry and local folder ---------------------------------------------------------------

DWORD CCPSWallpaperProperties::GetCurrentBackgroundPath(ICpsHandlerUser& user, CString* psPath, BOOL bLogErrors,
                                                        BOOL bLogDetails) {
    // Emptied first, so the caller holds no old path when the read fails.
    psPath->Empty();
    CString sValue;
    DWORD rc = GetRegStringData(user.GetUserKey(), m_sKey, m_sValueName, &sValue, nullptr, kQuietFailure,
                                kQuietSuccess);
    // A user without the value simply has no wallpaper, which is reported as success with an empty
    // path.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS, sValue.Empty();
    if (rc != ERROR_SUCCESS) {
        if (bLogErrors)
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            Line(TEXT("GetCurrentBackgroundPath"),
                                 TEXT("Failed to read value <WallPaper> from key <") + m_sKey + TEXT(">: ")),
                            rc);
        return rc;
    }
    // A value whose file is gone counts as no wallpaper. The registry itself is not corrected
    // here; only the answer to the caller is empty.
    if (!sValue.IsEmpty() && !IsFileExistent(sValue, nullptr)) {
        Details(bLogDetails, TEXT("GetCurrentBackgroundPath"),
                TEXT("Wallpaper file <") + sValue + TEXT("> doesn't exist, ignoring value."));
        sValue.Empty();
    }
    Details(bLogDetails, TEXT("GetCurrentBackgroundPath"),
            TEXT("Determined current background wallpaper path: ") + sValue);
    *psPath = sValue;
    return ERROR_SUCCESS;
}

// An empty path is allowed: it stores an empty string instead of deleting the value, and
// GetCurrentBackgroundPath reads that back as no wallpaper.
DWORD CCPSWallpaperProperties::SetCurrentBackgroundPath(ICpsHandlerUser& user, const CString& sPath,
                                                        BOOL bLogErrors, BOOL bLogDetails) {
    DWORD rc = SetRegStringData(user.GetUserKey(), m_sKey, m_sValueName, sPath, kQuietFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS) {
        if (bLogErrors)
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            Line(TEXT("SetCurrentBackgroundPath"),
                                 TEXT("Failed to write data to value <WallPaper> in key <") + m_sKey + TEXT(">: ")),
                            rc);
        return rc;
    }
    Details(bLogDetails, TEXT("SetCurrentBackgroundPath"), TEXT("Set wallpaper path in local registry to <") + sPath + TEXT(">"));
    return ERROR_SUCCESS;
}

// Reads AppData with its variables still in place, puts in the profile folder of the user being
// processed, expands the rest with the user's token, checks the result, trims trailing backslashes
// and appends the handler's subfolder. *psPath is written only on success. The folder itself may
// not exist yet; SetKAVWallpaper creates it.
DWORD CCPSWallpaperProperties::GetLocalAppDataPath(ICpsHandlerUser& user, CString* psPath, BOOL bLogErrors,
                                                   BOOL bLogDetails) {
    CString sRaw;
    DWORD rc = GetRegStringRawData(user.GetUserKey(), kShellFoldersKey, kAppDataValue, &sRaw, nullptr,
                                   kQuietFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS) {
        if (bLogErrors)
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            Line(TEXT("GetLocalAppDataPath"), CString(TEXT("Failed to read value <AppData> from key <")) +
                                                                  kShellFoldersKey + TEXT(">: ")),
                            rc);
        return rc;
    }
    // The profile being processed is the state's: its folder wins over what the token's profile
    // entry says, in whatever letter case the value spells the variable.
    const CString sProfile = user.GetLocalProfileFolder();
    // A lower-case twin of the value, used only for searching; the text that is expanded keeps its
    // own letter case.
    CString sLower = sRaw;
    sLower.MakeLower();
    const CString kVariable = TEXT("%userprofile%");
    for (int n = sLower.Find(kVariable); n >= 0 && !sProfile.IsEmpty(); n = sLower.Find(kVariable)) {
        sRaw = sRaw.Left(n) + sProfile + sRaw.Mid(n + kVariable.GetLength());
        // The same cut and insertion as in sRaw. Both strings must keep equal lengths, because the
        // offset found in one is used in the other.
        sLower = sLower.Left(n) + sProfile + sLower.Mid(n + kVariable.GetLength());
    }
    CString sExpanded;
    // The error code is fetched at once, before ReleaseBuffer or another call can replace the
    // thread's last error. The buffer is released on failure too, so sExpanded is a valid string
    // for the checks below.
    if (!ExpandEnvironmentStringsForUserW(user.GetUserToken(), sRaw, sExpanded.GetBuffer(kMaxExpandedChars),
                                          kMaxExpandedChars))
        rc = GetLastError();
    sExpanded.ReleaseBuffer();
    // The folder is written and cleared by the service: a value that leaves a variable standing or
    // names no absolute place is refused, never taken relative to the service's current folder.
    if (rc == ERROR_SUCCESS && sExpanded.Find(TEXT('%')) >= 0) rc = ERROR_ENVVAR_NOT_FOUND;
    // Each check runs only while rc is still success, so the first reason found is the one logged
    // and returned. A relative value such as "AppData\Roaming" is refused here.
    if (rc == ERROR_SUCCESS && !IsAbsolutePath(sExpanded)) rc = ERROR_BAD_PATHNAME;
    if (rc != ERROR_SUCCESS) {
        if (bLogErrors)
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            Line(TEXT("GetLocalAppDataPath"), CString(TEXT("Failed to expand value <AppData> <")) +
                                                                  sRaw + TEXT("> of key <") + kShellFoldersKey +
                                                                  TEXT(">: ")),
                            rc);
        return rc;
    }
    while (sExpanded.GetLength() > 3 && sExpanded.Right(1) == TEXT("\\")) sExpanded = sExpanded.Left(sExpanded.GetLength() - 1);
    *psPath = sExpanded + TEXT("\\") + kLocalSubFolder;
    Details(bLogDetails, TEXT("GetLocalAppDataPath"), TEXT("Determined application data path for current user: ") + *psPath);
    return ERROR_SUCCESS;
}

// Returns the text after the last dot, without the dot and in the case it was written; lowering it
// is left to the callers. A file without an extension is an error, which ends the export of such a
// wallpaper.
DWORD CCPSWallpaperProperties::GetFileExtension(const CString& sName, CString* psExtension, BOOL bLogErrors,
                                                BOOL bLogDetails) {
    if (sName.IsEmpty()) {
        Failure(bLogErrors, TEXT("GetFileExtension"), TEXT("Failed to determine file extension, empty file name provided."));
        return ERROR_INVALID_PARAMETER;
    }
    // The last dot has to come after the last backslash. In D:\my.pics\photo the only dot belongs
    // to the folder, so nDot is smaller than nSlash and the name is refused.
    const int nDot = sName.ReverseFind(TEXT('.'));
    const int nSlash = sName.ReverseFind(TEXT('\\'));
    if (nDot < 0 || nDot < nSlash) {
        Failure(bLogErrors, TEXT("GetFileExtension"),
                TEXT("Failed to determine file extension for file name <") + sName + TEXT("."));
        return ERROR_INVALID_PARAMETER;
    }
    *psExtension = sName.Mid(nDot + 1);
    Details(bLogDetails, TEXT("GetFileExtension"),
            TEXT("Determined file extension for file name <") + sName + TEXT(">: ") + *psExtension);
    return ERROR_SUCCESS;
}

// ---- Local copies and the store --------------------------------------------------------------

DWORD CCPSWallpaperProperties::SetKAVWallpaper(ICpsHandlerUser& user, CString* psPath, BOOL bLogErrors,
                                               BOOL bLogDetails, BOOL bTouch) {
    // Takes the picture in *psPath, puts a copy named KAV_Wallpaper in the local folder and makes
    // that copy the wallpaper. *psPath changes to the copy only at the end; on an error it still
    // names the given picture.
    if (psPath->IsEmpty()) return ERROR_INVALID_PARAMETER;
    CString sLocal, sExtension;
    if (DWORD rc = GetLocalAppDataPath(user, &sLocal, bLogErrors, bLogDetails)) return rc;
    if (DWORD rc = GetFileExtension(*psPath, &sExtension, bLogErrors, bLogDetails)) return rc;
    // Both spellings share one local name, so photo.jpeg becomes KAV_Wallpaper.jpg, the only JPEG
    // name the other methods look for.
    if (!sExtension.CompareNoCase(TEXT("jpeg"))) sExtension = kPlatformExtension;
    sExtension.MakeLower();
    const CString sGiven = *psPath;
    const CString sCopy = ImageOf(sLocal, sExtension);
    // The picture is already the handler's copy: copying it onto itself is avoided and its time
    // stays, even when bTouch is set. *psPath also keeps its spelling.
    if (sGiven.CompareNoCase(sCopy) == 0) return SetCurrentBackgroundPath(user, sCopy, bLogErrors, bLogDetails);

    if (IsDirectoryExistent(sLocal, nullptr)) {
        // Another time on the existing copy means another picture, so the images made from the
        // earlier one go in every form. With equal times nothing is deleted, and the copy step
        // below decides whether there is anything to do.
        LONG nCompare = 0;
        if (IsFileExistent(sCopy, nullptr) && CompareWriteTimes(sGiven, sCopy, &nCompare) == ERROR_SUCCESS &&
            nCompare != 0) {
            if (DWORD rc = DeleteAnyFileWithWildcards(sLocal + TEXT("\\") + kImageName + TEXT("*"), kMissingIsSuccess,
                                                      bLogErrors, bLogDetails))
                return rc;
        }
    } else if (DWORD rc = CreateDirectoryTreeWithAttributes(sLocal, CString(), bLogErrors, bLogDetails, nullptr)) {
        return rc;
    }
    {
        // The value is the user's: the service reads only what the user could read.
        CUserScope scope(user.GetImpersonator());
        if (DWORD rc = scope.Result()) return rc;
        if (DWORD rc = CopyFileWithRetries(sGiven, sCopy, bLogErrors, bLogDetails, kCopyIfOutOfSync, kCopyFiles,
                                           nullptr, nullptr))
            return rc;
    }
    // Done after the copy, since touching needs an existing file, and outside the user scope,
    // which has ended by now.
    if (bTouch) {
        if (DWORD rc = TouchFile(sCopy, nullptr, nullptr, kExistingOnly, bLogErrors, kQuietSuccess)) return rc;
    }
    // The value is written only once the file is in place, so a failed copy leaves the user's
    // previous wallpaper entry intact.
    if (DWORD rc = SetCurrentBackgroundPath(user, sCopy, bLogErrors, bLogDetails)) return rc;
    *psPath = sCopy;
    Details(bLogDetails, TEXT("SetKAVWallpaper"),
            TEXT("Set current wallpaper <") + sGiven + TEXT("> to KAV wallpaper <") + sCopy + TEXT(">"));
    return ERROR_SUCCESS;
}

// Both lookups come first, so an unreadable value or folder ends the call before anything is
// deleted. A picture of the user's own that the value names is left on disk; only the reference to
// it is cleared.
DWORD CCPSWallpaperProperties::RemoveWallpaper(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails) {
    CString sPath, sLocal;
    if (DWORD rc = GetCurrentBackgroundPath(user, &sPath, bLogErrors, bLogDetails)) return rc;
    if (DWORD rc = GetLocalAppDataPath(user, &sLocal, bLogErrors, bLogDetails)) return rc;
    // Only the handler's own images: the folder's place comes from the user's registry, so a whole
    // tree there is not the handler's to remove.
    DeleteAnyFileWithWildcards(sLocal + TEXT("\\") + kImageName + TEXT("*"), kMissingIsSuccess, bLogErrors, kQuietSuccess);
    // Reached even if an image could not be deleted: clearing the value is what takes the
    // wallpaper away.
    if (DWORD rc = SetCurrentBackgroundPath(user, CString(), bLogErrors, bLogDetails)) return rc;
    Details(bLogDetails, TEXT("RemoveWallpaper"), TEXT("Removed wallpaper from registry and file system."));
    return ERROR_SUCCESS;
}

// Brings the newer store image to the local folder and, unless the store's two forms already match
// in time, makes the other form again and writes both back. The registry value is left to the
// caller.
DWORD CCPSWallpaperProperties::GetRecentCPSStoreImageAndSync(ICpsHandlerUser& user, BOOL bLogErrors,
                                                             BOOL bLogDetails) {
    const CString sObject = GetObjectFolder(user);
    const CString sStoreJpeg = ImageOf(sObject, kPlatformExtension), sStoreBmp = ImageOf(sObject, kOtherExtension);
    const BOOL bJpeg = IsFileExistent(sStoreJpeg, nullptr), bBmp = IsFileExistent(sStoreBmp, nullptr);
    // Returned before anything local is touched. DoLogon takes this code as a store without a
    // wallpaper, not as a failure.
    if (!bJpeg && !bBmp) return ERROR_FILE_NOT_FOUND;
    CString sLocal;
    if (DWORD rc = GetLocalAppDataPath(user, &sLocal, bLogErrors, bLogDetails)) return rc;
    // The starting value settles the case of a single image: 1 selects the JPEG, -1 the BMP. With
    // both present it is replaced by the comparison of their times.
    LONG nCompare = bJpeg ? 1 : -1;
    if (bJpeg && bBmp) {
        if (DWORD rc = CompareWriteTimes(sStoreJpeg, sStoreBmp, &nCompare)) return rc;
    }
    // Equal times select the JPEG. With a JPEG from 10:00 and a BMP from 10:05, nCompare is -1 and
    // the BMP is taken.
    const BOOL bTakeJpeg = nCompare >= 0;
    const CString sChosen = bTakeJpeg ? sStoreJpeg : sStoreBmp;
    const CString sTarget = ImageOf(sLocal, bTakeJpeg ? kPlatformExtension : kOtherExtension);
    // Forced, because the store's image has to replace the local one whatever the local file's
    // time is.
    if (DWORD rc = CopyFileWithRetries(sChosen, sTarget, bLogErrors, bLogDetails, kForceCopy, kCopyFiles, nullptr, nullptr))
        return rc;
    // SyncImagesWithCPSStore gives both forms one time, so equal times mark a pair made together
    // and no conversion is needed. Different times or a missing form mean that one of them was
    // written alone.
    if (bJpeg && bBmp && nCompare == 0) return ERROR_SUCCESS;
    return ConvertAndSync(user, bLogErrors, bLogDetails);
}

// The conversion has to come first: the synchronisation copies whatever forms it finds locally and
// then removes the local BMP.
DWORD CCPSWallpaperProperties::ConvertAndSync(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails) {
    if (DWORD rc = ConvertLocalKAVWallpaper(user, bLogErrors, bLogDetails)) return rc;
    return SyncImagesWithCPSStore(user, bLogErrors, bLogDetails);
}

// ERROR_SUCCESS does not promise that two forms exist. Without the imaging component, or after a
// failed conversion, it is also returned, and the single form is synchronised alone. Callers that
// need the twin must look for the file.
DWORD CCPSWallpaperProperties::ConvertLocalKAVWallpaper(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails) {
    if (!IsWICAvailable()) {
        Details(bLogDetails, TEXT("ConvertLocalKAVWallpaper"),
                TEXT("WIC support not available on this system. No image conversion possible."));
        return ERROR_SUCCESS;
    }
    CString sLocal;
    if (DWORD rc = GetLocalAppDataPath(user, &sLocal, bLogErrors, bLogDetails)) return rc;
    const CString sJpeg = ImageOf(sLocal, kPlatformExtension), sBmp = ImageOf(sLocal, kOtherExtension);
    const BOOL bJpeg = IsFileExistent(sJpeg, nullptr), bBmp = IsFileExistent(sBmp, nullptr);
    if (!bJpeg && !bBmp) {
        Failure(bLogErrors, TEXT("ConvertLocalKAVWallpaper"), TEXT("No local KAV wallpaper files found."));
        return ERROR_FILE_NOT_FOUND;
    }
    BOOL bToBmp = FALSE;
    if (bJpeg) {
        BOOL bOutOfSync = FALSE;
        if (DWORD rc = CPCheckIfMirroredFilesOutOfSync(sJpeg, sBmp, &bOutOfSync, nullptr, bLogErrors, kQuietResult))
            return rc;
        bToBmp = bOutOfSync;
    }
    CString sSource = bToBmp ? sJpeg : sBmp, sTarget = bToBmp ? sBmp : sJpeg;
    // The old target goes first, so a file found there later comes from this conversion and not
    // from an earlier picture.
    if (IsFileExistent(sTarget, nullptr)) {
        if (DWORD rc = DeleteAnyFile(sTarget, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1)) {
            if (bLogErrors)
                LogWithCodeText(LOG_CLASS_INFORMATION, LOG_SEVERITY_ERROR,
                                Line(TEXT("ConvertLocalKAVWallpaper"), TEXT("Failed to delete file <") + sTarget + TEXT(">: .")), rc);
            return rc;
        }
    }
    // Lasts to the end of the method, so the clean-up after a failed conversion also runs as the
    // user.
    CUserScope scope(user.GetImpersonator());
    if (DWORD rc = scope.Result()) return rc;
    // ConvertImage opens the target for writing before it reads the source, so a failure can leave
    // an empty or partial file. That file is deleted here, or the synchronisation would carry it
    // into the store as an image.
    if (ConvertImage(sSource, sTarget, bToBmp ? CPS_IMAGE_BMP : CPS_IMAGE_JPEG, bLogErrors, bLogDetails) != ERROR_SUCCESS) {
        const DWORD rc = DeleteAnyFile(sTarget, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
        if (rc != ERROR_SUCCESS && bLogErrors)
            LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                            Line(TEXT("ConvertLocalKAVWallpaper"),
                                 TEXT("Failed to delete target file <") + sTarget + TEXT("> after failed conversion, reason: ")),
                            rc);
    }
    return ERROR_SUCCESS;
}

// Copies each local form to the store, gives every copy one time and then drops the local BMP if
// there is a JPEG too. The object's folder must already exist in the store; it is not created
// here.
DWORD CCPSWallpaperProperties::SyncImagesWithCPSStore(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails) {
    CString sLocal;
    if (DWORD rc = GetLocalAppDataPath(user, &sLocal, bLogErrors, bLogDetails)) return rc;
    const CString sObject = GetObjectFolder(user);
    CString sJpeg = ImageOf(sLocal, kPlatformExtension), sBmp = ImageOf(sLocal, kOtherExtension);
    const BOOL bJpeg = IsFileExistent(sJpeg, nullptr), bBmp = IsFileExistent(sBmp, nullptr);
    if (!bJpeg && !bBmp) {
        Failure(bLogErrors, TEXT("SyncImagesWithCPSStore"), TEXT("No local KAV wallpaper files found."));
        return ERROR_FILE_NOT_FOUND;
    }
    FILETIME now{};
    // Taken once, before the loop: separate readings would give the JPEG and the BMP different
    // times, and GetRecentCPSStoreImageAndSync would then treat one of them as newer.
    GetSystemTimeAsFileTime(&now);
    for (LPCWSTR pszExtension : {kPlatformExtension, kOtherExtension}) {
        const CString sImage = ImageOf(sLocal, pszExtension), sStore = ImageOf(sObject, pszExtension);
        // A form missing locally is skipped, and a store image of that form is neither updated nor
        // deleted.
        if (!IsFileExistent(sImage, nullptr)) continue;
        if (DWORD rc = CopyFileWithRetries(sImage, sStore, bLogErrors, bLogDetails, kCopyIfOutOfSync, kCopyFiles,
                                           nullptr, nullptr))
            return rc;
        // Stamped after the copying, the local file as well as the store's, so the two sides stay
        // equal in time.
        for (const CString& sFile : {sImage, sStore})
            if (DWORD rc = TouchFile(sFile, &now, nullptr, kExistingOnly, bLogErrors, kQuietSuccess)) return rc;
    }
    // Both forms are in the store by now, so the larger local BMP is no longer needed. A BMP
    // without a JPEG twin is kept, as it is the only local image. ExportImage checks afterwards
    // whether the value still names the deleted file.
    if (bJpeg && bBmp) {
        if (DWORD rc = DeleteFileAPIWrapper(sBmp)) {
            if (bLogErrors)
                LogWithCodeText(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                                Line(TEXT("SyncImagesWithCPSStore"),
                                     TEXT("DeleteFileAPIWrapper failed for file <") + sBmp + TEXT("> with: ")),
                                rc);
            return rc;
        }
    }
    Details(bLogDetails, TEXT("SyncImagesWithCPSStore"), TEXT("Successfully synchronized local wallpaper images with CPS store."));
    return ERROR_SUCCESS;
}

// ---- The imaging component -------------------------------------------------------------------

BOOL CCPSWallpaperProperties::IsWICAvailable() {
    // Creates a factory and releases it again on return. Nothing is remembered, so each call asks
    // afresh.
    CCpsComRef<IWICImagingFactory> factory;
    return SUCCEEDED(CreateFactory(&factory));
}

// Decodes the first frame of the source and encodes it as JPEG or BMP with the same size and
// resolution. A failure inside the component comes back as its HRESULT cast to DWORD, so callers
// should compare with ERROR_SUCCESS and not expect a Win32 code. The files are opened with the
// thread's identity, which is why callers set up a CUserScope first.
DWORD CCPSWallpaperProperties::ConvertImage(const CString& sSource, const CString& sTarget, DWORD nFormat,
                                            BOOL bLogErrors, BOOL bLogDetails) {
    constexpr LPCWSTR kOp = TEXT("ConvertImage");
    // The upper bound relies on CPS_IMAGE_BMP being the highest format number. Further down, a
    // format other than CPS_IMAGE_JPEG is written as BMP.
    if (sSource.IsEmpty() || sTarget.IsEmpty() || nFormat > CPS_IMAGE_BMP) {
        Failure(bLogErrors, kOp, TEXT("Invalid parameter given, check file names and formats."));
        return ERROR_INVALID_PARAMETER;
    }
    Details(bLogDetails, kOp, TEXT("Starting conversion of <") + sSource + TEXT("> to <") + sTarget + TEXT(">..."));
    CConversion c;
    HRESULT hr = S_OK;
    // Each step's message names the step; the source's name goes with every failure, so the log
    // says which image could not be read.
    auto failed = [&](LPCWSTR pszMessage) {
        // Reads hr by reference, so it judges the call made just before it; a step must store its
        // result in hr before failed is called. The return value does not depend on logging.
        if (FAILED(hr) && bLogErrors)
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                       Line(kOp, Formatted(pszMessage, static_cast<int>(hr)) + TEXT(" (source <") + sSource + TEXT(">)")));
        return FAILED(hr);
    };
    hr = CreateFactory(&c.factory);
    if (failed(TEXT("Failed to create imaging factory instance, error code: %d"))) return DWORD(hr);
    hr = c.factory->CreateStream(c.source.Out());
    if (failed(TEXT("Failed to create source stream, error code: %d"))) return DWORD(hr);
    hr = c.source->InitializeFromFilename(sSource, GENERIC_READ);
    if (failed(TEXT("Failed to initialize source stream, error code: %d"))) return DWORD(hr);
    hr = c.factory->CreateStream(c.target.Out());
    if (failed(TEXT("Failed to create target stream, error code: %d"))) return DWORD(hr);
    // From here on a target file can exist although nothing has been encoded yet, so a later
    // failure may leave an unusable one behind.
    hr = c.target->InitializeFromFilename(sTarget, GENERIC_WRITE);
    if (failed(TEXT("Failed to initialize target stream, error code: %d"))) return DWORD(hr);
    hr = c.factory->CreateDecoderFromStream(c.source.Get(), nullptr, WICDecodeMetadataCacheOnDemand, c.decoder.Out());
    if (failed(TEXT("Failed to initialize decoder from source stream, error code: %d"))) return DWORD(hr);
    hr = c.factory->CreateEncoder(nFormat == CPS_IMAGE_JPEG ? GUID_ContainerFormatJpeg : GUID_ContainerFormatBmp,
                                  nullptr, c.encoder.Out());
    if (failed(TEXT("Failed to create encoder, error code: %d"))) return DWORD(hr);
    hr = c.encoder->Initialize(c.target.Get(), WICBitmapEncoderNoCache);
    if (failed(TEXT("Failed to initialize encoder, error code: %d"))) return DWORD(hr);
    // Frame 0 only: a file with several pictures, such as an animated GIF, contributes its first
    // one.
    hr = c.decoder->GetFrame(0, c.frame.Out());
    if (failed(TEXT("Failed to read first frame, error code: %d"))) return DWORD(hr);
    UINT nWidth = 0, nHeight = 0;
    hr = c.frame->GetSize(&nWidth, &nHeight);
    if (failed(TEXT("Failed to read dimensions of first frame, error code: %d"))) return DWORD(hr);
    double dpiX = 0, dpiY = 0;
    hr = c.frame->GetResolution(&dpiX, &dpiY);
    if (failed(TEXT("Failed to read DPI of first frame, error code: %d"))) return DWORD(hr);
    WICPixelFormatGUID format{};
    hr = c.frame->GetPixelFormat(&format);
    if (failed(TEXT("Failed to read pixel format of first frame, error code: %d"))) return DWORD(hr);
    hr = c.encoder->CreateNewFrame(c.targetFrame.Out(), nullptr);
    if (failed(TEXT("Failed to create target frame, error code: %d"))) return DWORD(hr);
    hr = c.targetFrame->Initialize(nullptr);
    if (failed(TEXT("Failed to initialize target frame, error code: %d"))) return DWORD(hr);
    hr = c.targetFrame->SetSize(nWidth, nHeight);
    if (failed(TEXT("Failed to set dimensions of target frame, error code: %d"))) return DWORD(hr);
    hr = c.targetFrame->SetResolution(dpiX, dpiY);
    if (failed(TEXT("Failed to set DPI values of target frame, error code: %d"))) return DWORD(hr);

    UINT nBits = 0;
    const BOOL bIndexed = IsIndexedFormat(format, &nBits);
    // A failure is not an error yet; it leaves c.palette empty. The JPEG branch then refuses the
    // image, while the other branch can still fall back to grey levels.
    if (bIndexed) CopySourcePalette(c.factory.Get(), c.decoder.Get(), c.frame.Get(), &c.palette);
    if (bIndexed && nFormat == CPS_IMAGE_JPEG) {
        // JPEG holds no palette: the image's own colours, widened, instead of a refusal.
        if (!c.palette) hr = WINCODEC_ERR_PALETTEUNAVAILABLE;
        if (failed(TEXT("Failed to read the palette of the source image, error code: %d"))) return DWORD(hr);
        WICPixelFormatGUID colour = GUID_WICPixelFormat24bppBGR;
        // WriteIndexedAsColour delivers three bytes for each pixel in exactly this layout, so the
        // format and the byte order there must change together.
        hr = c.targetFrame->SetPixelFormat(&colour);
        if (failed(TEXT("Failed to set pixel format of target frame, error code: %d"))) return DWORD(hr);
        hr = WriteIndexedAsColour(c.frame.Get(), c.palette.Get(), c.targetFrame.Get(), nWidth, nHeight, nBits);
        if (failed(TEXT("Failed to copy data from source to target frame, error code: %d"))) return DWORD(hr);
    } else {
        WICPixelFormatGUID target = format;
        // SetPixelFormat may replace its argument with the nearest format the encoder supports.
        // The copy in target receives that, and format keeps what the source really has.
        hr = c.targetFrame->SetPixelFormat(&target);
        if (failed(TEXT("Failed to set pixel format of target frame, error code: %d"))) return DWORD(hr);
        // Tests the format the encoder settled on, not the source's: a palette belongs only to a
        // target that stays indexed. nBits is merely overwritten here and not used again.
        if (c.palette && IsIndexedFormat(target, &nBits)) c.targetFrame->SetPalette(c.palette.Get());
        hr = c.targetFrame->WriteSource(c.frame.Get(), nullptr);
        // Logged as a warning even when error logging is off, but still returned as an error, so
        // the caller discards the target or keeps the previous wallpaper.
        if (hr == WINCODEC_ERR_STREAMWRITE && nFormat == CPS_IMAGE_JPEG) {
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_WARNING,
                       Line(kOp, Formatted(TEXT("Unable to convert BMP image to JPG. Error code: %d. This can be ignored."),
                                           static_cast<int>(hr))));
            return DWORD(hr);
        }
        // The target needs a palette and has none in place. It gets the source's own palette if
        // one was read, otherwise 256 grey levels, and the pixels are written a second time.
        if (hr == WINCODEC_ERR_PALETTEUNAVAILABLE) {
            // The grey levels only for a source without colours of its own.
            if (!c.palette) {
                hr = c.factory->CreatePalette(c.palette.Out());
                if (failed(TEXT("Failed to create palette, error code: %d"))) return DWORD(hr);
                hr = c.palette->InitializePredefined(WICBitmapPaletteTypeFixedGray256, FALSE);
                if (failed(TEXT("Failed to initialize predefined palette, error code: %d"))) return DWORD(hr);
            }
            hr = c.targetFrame->SetPalette(c.palette.Get());
            if (failed(TEXT("Failed to set palette in target frame, error code: %d"))) return DWORD(hr);
            hr = c.targetFrame->WriteSource(c.frame.Get(), nullptr);
            if (failed(TEXT("Failed to copy data from source to target frame with palette set, error code: %d")))
                return DWORD(hr);
        }
        // Catches the failures of the first write that were not handled above; after a successful
        // second write hr is already a success.
        if (failed(TEXT("Failed to copy data from source to target frame, error code: %d"))) return DWORD(hr);
    }
    // The frame has to be committed before the encoder. The encoder's commit completes the file,
    // so the target counts as an image only after both.
    hr = c.targetFrame->Commit();
    if (failed(TEXT("Failed to commit target frame, error code: %d"))) return DWORD(hr);
    hr = c.encoder->Commit();
    if (failed(TEXT("Failed to commit target image to target stream, error code: %d"))) return DWORD(hr);
    Details(bLogDetails, kOp, TEXT("Successfully converted images."));
    // Comes after both commits, so a conversion that failed leaves no change record for its
    // target.
    ReportChanged(sTarget);
    return ERROR_SUCCESS;
}
