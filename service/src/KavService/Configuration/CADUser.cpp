// Directory user lookup over ADSI: name split, directory search and attribute reads.
#include "Configuration/CADUser.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/NetworkDetection.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/KavConfig.h"

namespace {

class CBstr {
public:
    explicit CBstr(LPCWSTR psz) : m_b(SysAllocString(psz)) {}
    ~CBstr() { SysFreeString(m_b); }
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

void ReportLookupFailure(const CString& sErrorText) {
    HANDLE hSource = KavConfig::GetInstance().GetEventSource();
    if (!hSource) return;
    LPCWSTR strings[1] = {sErrorText.GetString()};
    ReportEventW(hSource, EVENTLOG_ERROR_TYPE, 0, 20, nullptr, 1, 0, strings, nullptr);
}

// The terminal-services attributes live on the extension interface of the user object.
HRESULT ReadTerminalServicesAttribute(IADs* pUser, const CString& sName, CString* psValue) {
    IADsTSUserEx* pTs = nullptr;
    HRESULT hr = pUser->QueryInterface(IID_IADsTSUserEx, reinterpret_cast<void**>(&pTs));
    if (FAILED(hr)) return hr;
    BSTR b = nullptr;
    hr = sName.CompareNoCase(TEXT("TerminalServicesHomeDirectory")) == 0
             ? pTs->get_TerminalServicesHomeDirectory(&b)
             : pTs->get_TerminalServicesProfilePath(&b);
    pTs->Release();
    if (SUCCEEDED(hr)) *psValue = b ? CString(b) : CString();
    SysFreeString(b);
    return hr;
}

}  // namespace

CADUser::~CADUser() {
    if (m_pUser) m_pUser->Release();
    if (m_bComInitialised) CoUninitialize();
}

CString CADUser::EscapeFilterValue(const CString& sValue) {
    CString sOut;
    for (int i = 0; i < sValue.GetLength(); ++i) {
        switch (sValue[i]) {
            case '*':
                sOut += TEXT("\\2a");
                break;
            case '(':
                sOut += TEXT("\\28");
                break;
            case ')':
                sOut += TEXT("\\29");
                break;
            case '\\':
                sOut += TEXT("\\5c");
                break;
            case 0:
                sOut += TEXT("\\00");
                break;
            default:
                sOut += sValue[i];
        }
    }
    return sOut;
}

DWORD CADUser::Init(int bLogFailure, int bLogInformation) {
    DWORD rc = ERROR_SUCCESS;
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        if (bLogFailure) {
            CString s;
            s.Format(TEXT("CADUser::Init: CoInitialize failed with: %d"), hr);
            LogError(s);
        }
        rc = static_cast<DWORD>(hr);
    } else {
        m_bComInitialised = TRUE;
        CString sName;
        rc = GetUserNameExAPIWrapper(NameDnsDomain, &sName, bLogFailure);
        if (rc == ERROR_SUCCESS) {
            const int nSlash = sName.Find('\\');
            if (nSlash <= 0 || nSlash == sName.GetLength() - 1) {
                rc = ERROR_NOT_FOUND;
            } else {
                m_sDnsDomain = sName.Left(nSlash);
                m_sUserName = sName.Mid(nSlash + 1);
                if (bLogInformation)
                    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                               CString(TEXT("CADUser::Init: Determined user and DNS domain name: <")) +
                                   m_sUserName + TEXT(">, <") + m_sDnsDomain + TEXT(">"));
                CString sDN;
                rc = GetUserNameExAPIWrapper(NameFullyQualifiedDN, &sDN, TRUE);
                if (rc == ERROR_SUCCESS) {
                    m_sADsPath = CString(TEXT("LDAP://")) + m_sDnsDomain + TEXT("/") + sDN;
                    if (bLogInformation)
                        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                                   CString(TEXT("CADUser::Init: Determined the ADsPath of user: <")) +
                                       m_sUserName + TEXT(">: <") + m_sADsPath + TEXT(">"));
                    return ERROR_SUCCESS;
                }
            }
        }
    }
    if (rc == ERROR_NO_SUCH_DOMAIN && KavConfig::GetInstance().GetOfflineSupport()) {
        NetworkDetection::GetInstance().FlagNetworkIssue();
    } else if (bLogFailure) {
        const CString sText = GetErrorMessageText(rc);
        LogError(CString(TEXT("CADUser::Init: Determining the DNS domain and ADsPath failed with: ")) +
                 sText);
        ReportLookupFailure(sText);
    }
    m_sUserName.Empty();
    m_sDnsDomain.Empty();
    m_sADsPath.Empty();
    return rc;
}

HRESULT CADUser::FindUserByName(int bLogFailure) {
    if (m_sUserName.IsEmpty() || m_sDnsDomain.IsEmpty()) return E_INVALIDARG;
    if (!m_sADsPath.IsEmpty()) return S_OK;
    IDirectorySearch* pSearch = nullptr;
    LPCWSTR pszStep = TEXT("CADUser::FindUserByName: ADsOpenObject failed with: ");
    HRESULT hr =
        ADsOpenObject(CString(TEXT("LDAP://")) + m_sDnsDomain, nullptr, nullptr, ADS_SECURE_AUTHENTICATION,
                      IID_IDirectorySearch, reinterpret_cast<void**>(&pSearch));
    if (SUCCEEDED(hr)) {
        ADS_SEARCHPREF_INFO pref{};
        pref.dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
        pref.vValue.dwType = ADSTYPE_INTEGER;
        pref.vValue.Integer = ADS_SCOPE_SUBTREE;
        pszStep = TEXT("CADUser::FindUserByName: SetSearchPreference failed with: ");
        hr = pSearch->SetSearchPreference(&pref, 1);
    }
    ADS_SEARCH_HANDLE hSearch = nullptr;
    if (SUCCEEDED(hr)) {
        CString sFilter = CString(TEXT("(&(objectCategory=person)(objectClass=user)(sAMAccountName=")) +
                          EscapeFilterValue(m_sUserName) + TEXT("))");
        WCHAR szAttribute[] = TEXT("ADsPath");
        LPWSTR attributes[1] = {szAttribute};
        pszStep = TEXT("CADUser::FindUserByName: ExecuteSearch failed with: ");
        hr = pSearch->ExecuteSearch(sFilter.GetBuffer(), attributes, 1, &hSearch);
        sFilter.ReleaseBuffer();
    }
    if (SUCCEEDED(hr)) {
        if (pSearch->GetFirstRow(hSearch) == S_OK) {
            ADS_SEARCH_COLUMN column{};
            WCHAR szColumn[] = TEXT("ADsPath");
            pszStep = TEXT("CADUser::FindUserByName: GetColumn failed with: ");
            hr = pSearch->GetColumn(hSearch, szColumn, &column);
            if (SUCCEEDED(hr)) {
                if (column.dwADsType == ADSTYPE_CASE_IGNORE_STRING && column.dwNumValues > 0)
                    m_sADsPath = column.pADsValues[0].CaseIgnoreString;
                pSearch->FreeColumn(&column);
            }
        }
        pSearch->CloseSearchHandle(hSearch);
    }
    if (pSearch) pSearch->Release();
    if (FAILED(hr)) {
        if (bLogFailure) LogError(CString(pszStep) + GetErrorMessageText(static_cast<DWORD>(hr)));
        return hr;
    }
    return S_OK;
}

BOOL CADUser::GetUserAttribute(CString sName, CString* psValue, int bLogFailure) {
    if (!psValue) return FALSE;
    auto fail = [&](LPCWSTR pszStep, HRESULT hr) {
        if (bLogFailure) LogError(CString(pszStep) + GetErrorMessageText(static_cast<DWORD>(hr)));
        return FALSE;
    };
    if (!m_pUser) {
        if (m_sADsPath.IsEmpty()) {
            HRESULT hr = FindUserByName(bLogFailure);
            if (FAILED(hr))
                return fail(TEXT("CADUser::GetUserAttribute: ADFindUserByName failed with: "), hr);
        }
        HRESULT hr = ADsOpenObject(m_sADsPath, nullptr, nullptr, ADS_SECURE_AUTHENTICATION, IID_IADs,
                                   reinterpret_cast<void**>(&m_pUser));
        if (FAILED(hr)) {
            m_pUser = nullptr;
            return fail(TEXT("CADUser::GetUserAttribute: ADsOpenObject failed with: "), hr);
        }
        hr = m_pUser->GetInfo();
        if (FAILED(hr)) return fail(TEXT("CADUser::GetUserAttribute: GetInfo failed with: "), hr);
    }
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = m_pUser->Get(CBstr(sName), &v);
    if (SUCCEEDED(hr)) {
        // Callers ask for string attributes only; another type is refused rather than misread.
        if (v.vt == VT_BSTR) {
            *psValue = v.bstrVal ? CString(v.bstrVal) : CString();
        } else {
            hr = E_ADS_CANT_CONVERT_DATATYPE;
        }
        VariantClear(&v);
    } else if (hr == E_ADS_PROPERTY_NOT_FOUND) {
        const bool bTerminal = sName.CompareNoCase(TEXT("TerminalServicesHomeDirectory")) == 0 ||
                               sName.CompareNoCase(TEXT("TerminalServicesProfilePath")) == 0;
        hr = S_OK;
        if (bTerminal) {
            CString sValue;
            HRESULT hrTs = ReadTerminalServicesAttribute(m_pUser, sName, &sValue);
            if (SUCCEEDED(hrTs))
                *psValue = sValue;
            else if (hrTs != E_ADS_PROPERTY_NOT_FOUND)
                hr = hrTs;
        }
    }
    if (FAILED(hr)) {
        psValue->Empty();
        return fail(TEXT("CADUser::GetUserAttribute: Get failed with: "), hr);
    }
    LogMessage(LOG_CLASS_AD_ACTIONS, LOG_SEVERITY_INFORMATION,
               CString(TEXT("CADUser::GetUserAttribute: Found value <")) + *psValue +
                   TEXT("> for attribute <") + sName + TEXT(">"));
    return TRUE;
}
