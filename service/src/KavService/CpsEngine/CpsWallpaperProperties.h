// CCPSWallpaperProperties: the handler of a "Wallpaper" object. The image the user's "WallPaper"
// value names is copied into "Varnel\Kavelin" of the user's application data as
// "KAV_Wallpaper.<ext>", kept there as JPEG (and BMP while it is converted), mirrored into the
// object's store folder in both forms with one common time, and brought back at logon from the
// newer store image. Images are outside input: they are decoded by the imaging component as the
// user, and one that does not decode changes nothing.
#pragma once

#include "kavplatform.h"
#include "CpsEngine/CpsHandlerUser.h"
#include "CpsEngine/CpsPlatform.h"

// Image format codes of ConvertImage.
enum : DWORD {
    CPS_IMAGE_JPEG = 0,
    CPS_IMAGE_BMP = 1,
};

// Switches of the internal operations, named at each call.
inline constexpr BOOL kCPSTouchCopy = TRUE, kCPSKeepCopyTime = FALSE;  // SetKAVWallpaper

class CCPSWallpaperProperties : public CCPSHandlerOverUser {
public:
    CCPSWallpaperProperties(CCPSObject* pOwner, const CString& sDefaultPath);

    DWORD CheckConsistency(BOOL bLogFailure, BOOL bLogSuccess) override;
    // One record for the "WallPaper" value (type 1) and two for the image files (type 4).
    DWORD GetMonitoredObjects(CList<CCPSMonitoredObject>& list) override;
    using CCPSHandlerOverUser::DoLogOff;
    using CCPSHandlerOverUser::DoLogon;
    using CCPSHandlerOverUser::HandleEmptyCPSStore;
    DWORD HandleEmptyCPSStore(ICpsHandlerUser& user, const CString& sDefaultProfileFolder) override;
    DWORD DoLogon(ICpsHandlerUser& user) override;
    DWORD DoLogOff(ICpsHandlerUser& user) override;

    // "WallPaper" under "Control Panel\Desktop" of the user's root; a value naming a missing file,
    // or no value, gives "" and 0.
    DWORD GetCurrentBackgroundPath(ICpsHandlerUser& user, CString* psPath, BOOL bLogErrors, BOOL bLogDetails);
    DWORD SetCurrentBackgroundPath(ICpsHandlerUser& user, const CString& sPath, BOOL bLogErrors, BOOL bLogDetails);
    // The local folder: the user's "AppData" shell folder, expanded with the user's environment
    // (its "%USERPROFILE%" in any letter case as the state's local profile), then
    // "\Varnel\Kavelin". 203 when a variable stays unexpanded, 161 when it is not absolute.
    DWORD GetLocalAppDataPath(ICpsHandlerUser& user, CString* psPath, BOOL bLogErrors, BOOL bLogDetails);
    // The text after the last "."; 87 for an empty name or a name without ".".
    static DWORD GetFileExtension(const CString& sName, CString* psExtension, BOOL bLogErrors, BOOL bLogDetails);
    // Copies the image *psPath names into the local folder and points "WallPaper" at the copy;
    // on return *psPath names the copy. The image is read as the user.
    DWORD SetKAVWallpaper(ICpsHandlerUser& user, CString* psPath, BOOL bLogErrors, BOOL bLogDetails, BOOL bTouch);
    DWORD RemoveWallpaper(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails);
    // 0, 2 when the store holds neither image, or the failing step's code.
    DWORD GetRecentCPSStoreImageAndSync(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails);
    DWORD ConvertAndSync(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails);
    // 0 also after a failed conversion (logged, no target left); 2 when neither local image exists.
    DWORD ConvertLocalKAVWallpaper(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails);
    DWORD SyncImagesWithCPSStore(ICpsHandlerUser& user, BOOL bLogErrors, BOOL bLogDetails);
    // Decodes frame 0 of any format the imaging component reads and writes it as JPEG or BMP.
    // An indexed image keeps its own colours in both; the grey palette is taken only when the
    // source has none. The converted file is reported to streaming as changed. 0, 87, or an
    // HRESULT (logged with the step that failed).
    static DWORD ConvertImage(const CString& sSource, const CString& sTarget, DWORD nFormat, BOOL bLogErrors,
                              BOOL bLogDetails);
    static BOOL IsWICAvailable();

    CString GetObjectFolder(ICpsHandlerUser& user) const;
    CString GetCompartmentFolder(ICpsHandlerUser& user) const;
    const CString& GetDefaultPath() const { return m_sDefaultPath; }

private:
    CString ObjectText() const;
    // Copies the user's current image into the local folder and the store in JPEG and BMP form:
    // the export, the migration and the first-use handling share it.
    DWORD ExportImage(ICpsHandlerUser& user, CString sPath, LPCWSTR pszOperation);
    // Brings a local copy in another format to the local JPEG ("WallPaper" names it afterwards).
    DWORD NormaliseLocalCopy(ICpsHandlerUser& user, CString* psLocalCopy, CString* psExtension);
    DWORD CreateObjectFolder(ICpsHandlerUser& user) const;
    BOOL MigrationGateClosed(ICpsHandlerUser& user) const;

    CString m_sKey;
    CString m_sValueName;
    CString m_sDefaultPath;  // kept from the definition; nothing reads it
};
