// The COM server thread, the class factory, the caller check and the COM registration.
#include "Shell/ComServer.h"

#include <new>

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "Shell/KavComClass.h"

// {984D2CB6-4977-4648-9FD3-8B771200D8EA}
const GUID CLSID_KavComServer = {
    0x984D2CB6, 0x4977, 0x4648, {0x9F, 0xD3, 0x8B, 0x77, 0x12, 0x00, 0xD8, 0xEA}};
// {0827D396-EC57-492C-B23D-89E170EA33E8}
const GUID APPID_KavComServer = {
    0x0827D396, 0xEC57, 0x492C, {0xB2, 0x3D, 0x89, 0xE1, 0x70, 0xEA, 0x33, 0xE8}};
// {E10503E3-697D-4E35-9456-B835733CFAA0}
const GUID LIBID_KavComServer = {
    0xE10503E3, 0x697D, 0x4E35, {0x94, 0x56, 0xB8, 0x35, 0x73, 0x3C, 0xFA, 0xA0}};

namespace {

volatile LONG g_dwComServerThreadId = 0;
BOOL g_bComSecurityInitialised = FALSE;
PSID g_pComAllowedSid = nullptr;

CString GuidText(REFGUID guid) {
    LPOLESTR psz = nullptr;
    if (FAILED(StringFromCLSID(guid, &psz)) || !psz) return CString();
    CString s(psz);
    CoTaskMemFree(psz);
    return s;
}

// The factory lives as long as the process: its count decides nothing but is kept honestly.
class KavClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_nRefs)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // Process-wide instance: never deleted.
        LONG n = InterlockedDecrement(&m_nRefs);
        return static_cast<ULONG>(n < 0 ? 0 : n);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        HRESULT hr = ComSecurity_AccessCheck();
        if (FAILED(hr)) return hr;
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pOuter) return CLASS_E_NOAGGREGATION;
        KavComClass* pObject = new (std::nothrow) KavComClass;
        if (!pObject) return E_OUTOFMEMORY;
        hr = pObject->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete pObject;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return E_NOTIMPL; }

private:
    volatile LONG m_nRefs = 0;
};

KavClassFactory g_oClassFactory;

// ---- registration ---------------------------------------------------------------------------------

struct RegValue {
    LPCWSTR pszKeyTail;  // appended to the step's key
    LPCWSTR pszName;     // null: the default value
    DWORD nType;
    CString sData;  // REG_SZ text
    DWORD nData;    // REG_DWORD value
};

DWORD WriteValue(const CString& sKey, const RegValue& v, const BYTE* pBinary = nullptr, DWORD nBinary = 0) {
    HKEY hKey = nullptr;
    LSTATUS rc =
        RegCreateKeyExW(HKEY_CLASSES_ROOT, sKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    if (v.nType == REG_SZ)
        rc = RegSetValueExW(hKey, v.pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>((LPCWSTR)v.sData),
                            static_cast<DWORD>((v.sData.GetLength() + 1) * sizeof(WCHAR)));
    else if (v.nType == REG_DWORD)
        rc = RegSetValueExW(hKey, v.pszName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.nData),
                            sizeof(DWORD));
    else
        rc = RegSetValueExW(hKey, v.pszName, 0, REG_BINARY, pBinary, nBinary);
    RegCloseKey(hKey);
    return rc;
}

DWORD WriteValues(const CString& sKeyBase, const RegValue* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        DWORD rc = WriteValue(sKeyBase + values[i].pszKeyTail, values[i]);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD WriteDescriptor(const CString& sKey, LPCWSTR pszName, LPCWSTR pszTemplate, LPCWSTR pszSid) {
    PSECURITY_DESCRIPTOR pSD = nullptr;
    ULONG nSize = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Formatted(pszTemplate, pszSid), SDDL_REVISION_1,
                                                              &pSD, &nSize))
        return GetLastError();
    RegValue v{TEXT(""), pszName, REG_BINARY, CString(), 0};
    DWORD rc = WriteValue(sKey, v, static_cast<const BYTE*>(pSD), nSize);
    LocalFree(pSD);
    return rc;
}

DWORD RegisterApplication(LPCWSTR pszSid) {
    CString sKey = TEXT("AppId\\") + GuidText(APPID_KavComServer);
    const RegValue values[] = {{TEXT(""), nullptr, REG_SZ, TEXT("KAV DCOM Service"), 0},
                               {TEXT(""), TEXT("LocalService"), REG_SZ, TEXT("qvrprofile"), 0},
                               {TEXT(""), TEXT("AuthenticationLevel"), REG_DWORD, CString(), 6}};
    DWORD rc = WriteValues(sKey, values, 3);
    if (rc == ERROR_SUCCESS)
        rc = WriteDescriptor(sKey, TEXT("AccessPermission"), TEXT("O:NSG:NSD:(A;;CCDC;;;%s)"), pszSid);
    if (rc == ERROR_SUCCESS)
        rc = WriteDescriptor(sKey, TEXT("LaunchPermission"), TEXT("O:NSG:NSD:(A;;CCSW;;;%s)"), pszSid);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%S: Failed to register the COM application. Error: 0x%x"),
                           "RegisterApplication", rc));
    return rc;
}

DWORD RegisterTypeLibrary() {
    CString sKey = TEXT("TypeLib\\") + GuidText(LIBID_KavComServer);
    CString sPath = KavConfig::GetInstance().GetInstallationDirectory() + TEXT("\\kavCOMIdl.tlb");
    const RegValue values[] = {{TEXT(""), nullptr, REG_SZ, TEXT("KAV COM server"), 0},
                               {TEXT("\\1.0"), nullptr, REG_SZ, TEXT("KAV COM server"), 0},
                               {TEXT("\\1.0\\FLAGS"), nullptr, REG_SZ, TEXT("0"), 0},
                               {TEXT("\\1.0\\0"), nullptr, REG_SZ, TEXT("KAV COM server"), 0},
                               {TEXT("\\1.0\\0\\win32"), nullptr, REG_SZ, sPath, 0}};
    DWORD rc = WriteValues(sKey, values, 5);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%S: Failed to register the COM type library. Error: 0x%x"),
                           "RegisterTypeLibrary", rc));
    return rc;
}

DWORD RegisterComClass(const KavComClassEntry& entry) {
    CString sKey = TEXT("CLSID\\") + GuidText(entry.clsid);
    const RegValue values[] = {{TEXT(""), nullptr, REG_SZ, entry.pszName, 0},
                               {TEXT(""), TEXT("AppID"), REG_SZ, GuidText(APPID_KavComServer), 0},
                               {TEXT("\\Version"), nullptr, REG_SZ, TEXT("1.0"), 0},
                               {TEXT("\\TypeLib"), nullptr, REG_SZ, GuidText(LIBID_KavComServer), 0}};
    DWORD rc = WriteValues(sKey, values, 4);
    if (rc == ERROR_SUCCESS && (entry.nContext & CLSCTX_INPROC_SERVER)) {
        const RegValue inproc[] = {
            {TEXT("\\InprocServer32"), nullptr, REG_SZ, KavConfig::GetInstance().GetModuleFilePath(), 0},
            {TEXT("\\InprocServer32"), TEXT("ThreadingModel"), REG_SZ, TEXT("both"), 0}};
        rc = WriteValues(sKey, inproc, 2);
    }
    if (rc != ERROR_SUCCESS)
        LogError(
            Formatted(TEXT("%S: Failed to register the COM class. Error: 0x%x"), "RegisterComClass", rc));
    return rc;
}

DWORD RegisterComInterface(const KavComInterfaceEntry& entry) {
    CString sKey = TEXT("Interface\\") + GuidText(entry.iid);
    const RegValue values[] = {
        {TEXT(""), nullptr, REG_SZ, entry.pszName, 0},
        {TEXT("\\ProxyStubClsid32"), nullptr, REG_SZ, TEXT("{00020424-0000-0000-C000-000000000046}"), 0},
        {TEXT("\\TypeLib"), nullptr, REG_SZ, GuidText(LIBID_KavComServer), 0},
        {TEXT("\\TypeLib"), TEXT("Version"), REG_SZ, TEXT("1.0"), 0}};
    DWORD rc = WriteValues(sKey, values, 4);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%S: Failed to register the COM interface. Error: 0x%x"),
                           "RegisterComInterface", rc));
    return rc;
}

// Deletes keys deepest first; a key already gone is not an error.
DWORD DeleteKeys(const CString& sBase, const LPCWSTR* tails, size_t count, const char* pszStep,
                 LPCWSTR pszMessage) {
    for (size_t i = 0; i < count; ++i) {
        LSTATUS rc = RegDeleteKeyW(HKEY_CLASSES_ROOT, sBase + tails[i]);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            LogError(Formatted(pszMessage, pszStep, rc));
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

KavComClassEntry g_aComClasses[] = {
    {CLSID_KavComServer, &g_oClassFactory, TEXT("KAV COM server"), CLSCTX_LOCAL_SERVER, 0},
    {GUID{}, nullptr, nullptr, 0, 0},
};
const KavComInterfaceEntry g_aComInterfaces[] = {
    {IID_IKavComIdl, TEXT("KAV COM interface")},
    {GUID{}, nullptr},
};

// ---- security -------------------------------------------------------------------------------------

LPWSTR ComSecurity_GetServiceSid(LPCWSTR pszAccount) {
    const char* kName = "ComSecurity_GetServiceSid";
    DWORD nSid = 0, nDomain = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, pszAccount, nullptr, &nSid, nullptr, &nDomain, &use);
    if (nSid == 0 || nDomain == 0) {
        LogInfo(Formatted(
            TEXT("%S: LookupAccountName for the specified service returned error 0x%x. The COM server "
                 "will not be available."),
            kName, GetLastError()));
        return nullptr;
    }
    PSID pSid = LocalAlloc(LPTR, nSid);
    LPWSTR pszDomain = static_cast<LPWSTR>(LocalAlloc(LPTR, nDomain * sizeof(WCHAR)));
    LPWSTR pszResult = nullptr;
    if (!pSid || !pszDomain) {
        LogError(Formatted(
            TEXT("%S: Insufficient memory to get service the SID. The COM server will not be available."),
            kName));
    } else if (!LookupAccountNameW(nullptr, pszAccount, pSid, &nSid, pszDomain, &nDomain, &use)) {
        LogError(Formatted(
            TEXT("%S: LookupAccountName returned error 0x%x. The COM server will not be available."), kName,
            GetLastError()));
    } else if (!ConvertSidToStringSidW(pSid, &pszResult)) {
        LogError(Formatted(
            TEXT("%S: ConvertSidToStringSid returned error 0x%x. The COM server will not be available."),
            kName, GetLastError()));
        pszResult = nullptr;
    }
    if (pSid) LocalFree(pSid);
    if (pszDomain) LocalFree(pszDomain);
    return pszResult;
}

HRESULT ComSecurity_Initialize(LPCWSTR pszSecurityDescriptor, LPCWSTR pszAllowedSid) {
    const char* kName = "ComSecurity_Initialize";
    PSECURITY_DESCRIPTOR pRelative = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(pszSecurityDescriptor, SDDL_REVISION_1,
                                                              &pRelative, nullptr)) {
        LogError(Formatted(
            TEXT("%S: ConvertStringSecurityDescriptorToSecurityDescriptor returned error 0x%x. The COM "
                 "server will not be available."),
            kName, GetLastError()));
        return E_FAIL;
    }
    DWORD nSD = 0, nDacl = 0, nSacl = 0, nOwner = 0, nGroup = 0;
    MakeAbsoluteSD(pRelative, nullptr, &nSD, nullptr, &nDacl, nullptr, &nSacl, nullptr, &nOwner, nullptr,
                   &nGroup);
    BYTE* pBlock = static_cast<BYTE*>(LocalAlloc(LPTR, nSD + nDacl + nSacl + nOwner + nGroup));
    if (!pBlock) {
        LocalFree(pRelative);
        LogError(
            Formatted(TEXT("%S: Insufficient memory to initialise COM security. The COM server will not be "
                           "available."),
                      kName));
        return E_FAIL;
    }
    PSECURITY_DESCRIPTOR pAbsolute = pBlock;
    PACL pDacl = reinterpret_cast<PACL>(pBlock + nSD);
    PACL pSacl = reinterpret_cast<PACL>(pBlock + nSD + nDacl);
    PSID pOwner = pBlock + nSD + nDacl + nSacl;
    PSID pGroup = pBlock + nSD + nDacl + nSacl + nOwner;
    HRESULT hr = S_OK;
    if (!MakeAbsoluteSD(pRelative, pAbsolute, &nSD, pDacl, &nDacl, pSacl, &nSacl, pOwner, &nOwner, pGroup,
                        &nGroup)) {
        LogError(
            Formatted(TEXT("%S: MakeAbsoluteSD returned error 0x%x. The COM server will not be available."),
                      kName, GetLastError()));
        hr = E_FAIL;
    } else {
        hr = CoInitializeSecurity(pAbsolute, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                  RPC_C_IMP_LEVEL_IDENTIFY, nullptr, 0x3042, nullptr);
        // COM takes one process-wide security set-up; a second start of the server thread keeps it.
        if (hr == RPC_E_TOO_LATE) hr = S_OK;
        if (FAILED(hr)) {
            LogError(Formatted(
                TEXT("%S: CoInitializeSecurity returned error 0x%x. The COM server will not be available."),
                kName, hr));
        } else if (!ConvertStringSidToSidW(pszAllowedSid, &g_pComAllowedSid)) {
            LogError(
                Formatted(TEXT("%S: ConvertStringSidToSid returned error 0x%x. The COM server will not be "
                               "available."),
                          kName, GetLastError()));
            hr = E_FAIL;
        } else {
            g_bComSecurityInitialised = TRUE;
        }
    }
    LocalFree(pBlock);
    LocalFree(pRelative);
    return hr;
}

HRESULT ComSecurity_Shutdown() {
    g_bComSecurityInitialised = FALSE;
    if (g_pComAllowedSid) LocalFree(g_pComAllowedSid);
    g_pComAllowedSid = nullptr;
    return S_OK;
}

HRESULT ComSecurity_GetCallerToken(HANDLE* phToken) {
    if (!phToken) return E_POINTER;
    *phToken = nullptr;
    IServerSecurity* pContext = nullptr;
    HRESULT hr = CoGetCallContext(IID_IServerSecurity, reinterpret_cast<void**>(&pContext));
    if (FAILED(hr) || !pContext) return FAILED(hr) ? hr : E_ACCESSDENIED;
    hr = pContext->ImpersonateClient();
    if (SUCCEEDED(hr)) {
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, phToken))
            hr = HRESULT_FROM_WIN32(GetLastError());
        pContext->RevertToSelf();
    }
    pContext->Release();
    return hr;
}

HRESULT ComSecurity_AccessCheck() {
    const char* kName = "ComSecurity_AccessCheck";
    if (!g_bComSecurityInitialised || !g_pComAllowedSid) return E_ACCESSDENIED;
    HANDLE hToken = nullptr;
    if (FAILED(ComSecurity_GetCallerToken(&hToken)) || !hToken) return E_ACCESSDENIED;
    DWORD nSize = 0;
    HRESULT hr = E_ACCESSDENIED;
    if (GetTokenInformation(hToken, TokenGroups, nullptr, 0, &nSize) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        LogError(Formatted(TEXT("%S: GetTokenInformation returned error 0x%x."), kName, GetLastError()));
    } else if (TOKEN_GROUPS* pGroups = static_cast<TOKEN_GROUPS*>(LocalAlloc(LPTR, nSize))) {
        if (GetTokenInformation(hToken, TokenGroups, pGroups, nSize, &nSize)) {
            for (DWORD i = 0; i < pGroups->GroupCount; ++i) {
                DWORD nAttributes = pGroups->Groups[i].Attributes;
                if ((nAttributes & SE_GROUP_ENABLED) && !(nAttributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
                    EqualSid(pGroups->Groups[i].Sid, g_pComAllowedSid)) {
                    hr = S_OK;
                    break;
                }
            }
        } else {
            LogError(Formatted(TEXT("%S: GetTokenInformation returned error 0x%x."), kName, GetLastError()));
        }
        LocalFree(pGroups);
    } else {
        LogError(Formatted(TEXT("%S: Insufficient memory to check permissions for COM."), kName));
    }
    CloseHandle(hToken);
    return hr;
}

// ---- server thread --------------------------------------------------------------------------------

HRESULT ComSupport_StartServer() {
    if (!g_bComSecurityInitialised) return E_FAIL;
    for (KavComClassEntry* p = g_aComClasses; p->pFactory; ++p) {
        HRESULT hr = CoRegisterClassObject(p->clsid, p->pFactory, CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &p->nCookie);
        if (FAILED(hr)) {
            LogError(Formatted(
                TEXT("%S: Failed to register the COM classes. Error 0x%x. The COM interface will not be "
                     "available."),
                "ComSupport_StartServer", hr));
            return hr;
        }
    }
    return CoResumeClassObjects();
}

void ComSupport_StopServer() {
    CoSuspendClassObjects();
    for (KavComClassEntry* p = g_aComClasses; p->pFactory; ++p) {
        if (p->nCookie) CoRevokeClassObject(p->nCookie);
        p->nCookie = 0;
    }
}

HRESULT ComSupport_GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    for (KavComClassEntry* p = g_aComClasses; p->pFactory; ++p)
        if (p->clsid == clsid) return p->pFactory->QueryInterface(iid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

void ComSupport_PostQuit() {
    DWORD nId = static_cast<DWORD>(InterlockedExchange(&g_dwComServerThreadId, 0));
    if (nId) PostThreadMessageW(nId, WM_QUIT, 0, 0);
}

unsigned WINAPI ComServerThread(void*) {
    const char* kName = "ComServerThread";
    if (!RegKeyExists(HKEY_CLASSES_ROOT, TEXT("AppId\\") + GuidText(APPID_KavComServer))) {
        LogInfo(Formatted(
            TEXT("%S: The COM server does not appear to be installed, terminating COM server thread."),
            kName));
        return 0;
    }
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        LogError(Formatted(
            TEXT("%S: Failed to initialize COM for the COM server, it will not be available. Error code: "
                 "%d"),
            kName, hr));
        return 0;
    }
    LPWSTR pszSid = ComSecurity_GetServiceSid(KAV_COM_BROKER_ACCOUNT);
    if (!pszSid) {
        LogInfo(Formatted(
            TEXT("%S: The Strovik service SID could not be found. The COM server will not be available."),
            kName));
    } else if (FAILED(hr = ComSecurity_Initialize(KAV_COM_SECURITY_DESCRIPTOR, pszSid))) {
        LogError(Formatted(
            TEXT("%S: Failed to initialise security for the COM server, it will not be available. Error "
                 "code: %d"),
            kName, hr));
    } else {
        if (FAILED(hr = ComSupport_StartServer())) {
            LogError(Formatted(
                TEXT("%S: Failed to start the COM server, it will not be available. Error code: %d"), kName,
                hr));
        } else {
            LogInfo(TEXT("Starting COM Server..."));
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before the id is published
            InterlockedExchange(&g_dwComServerThreadId, static_cast<LONG>(GetCurrentThreadId()));
            // A stop that came while the server started has already set the stop event.
            HANDLE hStop = KavConfig::GetInstance().GetStopEvent();
            if (hStop && WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0) PostQuitMessage(0);
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            LogInfo(TEXT("COM Server terminated."));
            ComSupport_StopServer();
        }
        ComSecurity_Shutdown();
    }
    if (pszSid) LocalFree(pszSid);
    CoUninitialize();
    InterlockedExchange(&g_dwComServerThreadId, 0);
    return 0;
}

// ---- installation ---------------------------------------------------------------------------------

DWORD KavComRegisterServer() {
    const char* kName = "KavComRegisterServer";
    LPWSTR pszSid = ComSecurity_GetServiceSid(KAV_COM_BROKER_ACCOUNT);
    if (!pszSid) {
        LogInfo(Formatted(
            TEXT("%S: The Strovik service SID could not be found. The COM server will not be installed."),
            kName));
        return ERROR_SUCCESS;
    }
    DWORD rc = RegisterApplication(pszSid);
    LocalFree(pszSid);
    if (rc == ERROR_SUCCESS) rc = RegisterTypeLibrary();
    for (const KavComClassEntry* p = g_aComClasses; rc == ERROR_SUCCESS && p->pFactory; ++p)
        rc = RegisterComClass(*p);
    for (const KavComInterfaceEntry* p = g_aComInterfaces; rc == ERROR_SUCCESS && p->pszName; ++p)
        rc = RegisterComInterface(*p);
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(
            TEXT("%S: Failed to register the COM server. Error: 0x%x. The COM interface will not be "
                 "available."),
            kName, rc));
    return rc;
}

DWORD KavComUnregisterServer() {
    const char* kName = "KavComUnregisterServer";
    DWORD rc = ERROR_SUCCESS;
    for (const KavComClassEntry* p = g_aComClasses; rc == ERROR_SUCCESS && p->pFactory; ++p) {
        const LPCWSTR inproc[] = {TEXT("\\InprocServer32"), TEXT("\\TypeLib"), TEXT("\\Version"), TEXT("")};
        const LPCWSTR local[] = {TEXT("\\TypeLib"), TEXT("\\Version"), TEXT("")};
        BOOL bInproc = (p->nContext & CLSCTX_INPROC_SERVER) != 0;
        rc = DeleteKeys(TEXT("CLSID\\") + GuidText(p->clsid), bInproc ? inproc : local, bInproc ? 4 : 3,
                        "DeregisterComClass", TEXT("%S: Failed to deregister the COM class. Error: 0x%x"));
    }
    for (const KavComInterfaceEntry* p = g_aComInterfaces; rc == ERROR_SUCCESS && p->pszName; ++p) {
        const LPCWSTR tails[] = {TEXT("\\TypeLib"), TEXT("\\ProxyStubClsid32"), TEXT("")};
        rc = DeleteKeys(TEXT("Interface\\") + GuidText(p->iid), tails, 3, "DeregisterComInterface",
                        TEXT("%S: Failed to deregister the COM interface. Error: 0x%x"));
    }
    if (rc == ERROR_SUCCESS) {
        const LPCWSTR tails[] = {TEXT("\\1.0\\0\\win32"), TEXT("\\1.0\\0"), TEXT("\\1.0\\FLAGS"),
                                 TEXT("\\1.0"), TEXT("")};
        rc = DeleteKeys(TEXT("TypeLib\\") + GuidText(LIBID_KavComServer), tails, 5, "DeregisterTypeLibrary",
                        TEXT("%S: Failed to deregister the COM library. Error: 0x%x"));
    }
    if (rc == ERROR_SUCCESS) {
        const LPCWSTR tails[] = {TEXT("")};
        rc = DeleteKeys(TEXT("AppId\\") + GuidText(APPID_KavComServer), tails, 1, "DeregisterApplication",
                        TEXT("%S: Failed to deregister the COM application. Error: 0x%x"));
    }
    if (rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("%S: Failed to unregister the COM server. Error: 0x%x"), kName, rc));
    return rc;
}
