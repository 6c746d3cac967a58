// The WMI connection helper.
#include "Common/WmiNamespaceCommon.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"

int WmiNamespaceCommon::Initialise(const WCHAR* pszNamespace, int* pbLocatorCreated) {
    int nUnused = 0;
    int& bLocatorCreated = pbLocatorCreated ? *pbLocatorCreated : nUnused;
    bLocatorCreated = 0;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        LogError(CString(TEXT("WmiNamespaceCommon::Initialise: Failed to initialize COM library:")) +
                 GetErrorMessageText(static_cast<DWORD>(hr)));
        return 0;
    }
    m_bComInitialised = TRUE;
    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
        LogError(CString(TEXT("WmiNamespaceCommon::Initialise::Failed to initialize security")) +
                 GetErrorMessageText(static_cast<DWORD>(hr)));
        Uninitialise();
        return 0;
    }
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<LPVOID*>(&m_pLocator));
    if (FAILED(hr)) {
        LogError(CString(TEXT("WmiNamespaceCommon::Initialise::Failed to create IWbemLocator object:")) +
                 GetErrorMessageText(static_cast<DWORD>(hr)));
        Uninitialise();
        return 0;
    }
    bLocatorCreated = 1;
    BSTR bstrNamespace = SysAllocString(pszNamespace);
    hr = m_pLocator->ConnectServer(bstrNamespace, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                   &m_pServices);
    SysFreeString(bstrNamespace);
    if (FAILED(hr)) {
        CString sLine;
        sLine.Format(TEXT("%S: Could not connect to '%s'. Error: 0x%x"), "WmiNamespaceCommon::Initialise",
                     pszNamespace, hr);
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, sLine);
        Uninitialise();
        return 0;
    }
    hr = CoSetProxyBlanket(m_pServices, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, COLE_DEFAULT_PRINCIPAL,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        LogError(CString(TEXT("WmiNamespaceCommon::Initialise:Could not set proxy blanket:")) +
                 GetErrorMessageText(static_cast<DWORD>(hr)));
        Uninitialise();
        return 0;
    }
    return 1;
}

void WmiNamespaceCommon::Uninitialise() {
    if (m_pServices) {
        m_pServices->Release();
        m_pServices = nullptr;
    }
    if (m_pLocator) {
        m_pLocator->Release();
        m_pLocator = nullptr;
    }
    if (m_bComInitialised) {
        CoUninitialize();
        m_bComInitialised = FALSE;
    }
}
