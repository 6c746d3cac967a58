// The directory-services (ADSI) subset over the shared domain directory: ADsOpenObject and
// ADsGetObject on "LDAP://" paths, IADs, IDirectorySearch, IADsTSUserEx, IADsADSystemInfo,
// and the ADSI memory and last-error helpers. COM types come from the COM area, the directory's
// contents from the security area (security/directory.h).
#pragma once

#include "com/com.h"
#include "core/wintypes.h"

// IDispatch is declared (not defined) by the COM area; directory objects derive from it.
#ifndef KAV_IDISPATCH_DEFINED
#define KAV_IDISPATCH_DEFINED
typedef LONG DISPID;
struct tagDISPPARAMS;
struct tagEXCEPINFO;
interface ITypeInfo;
interface IDispatch : public IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) = 0;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    STDMETHOD(Invoke)
    (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, struct tagDISPPARAMS* pDispParams,
     VARIANT* pVarResult, struct tagEXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};
#endif

// ---- Results ------------------------------------------------------------------------------------
#define S_ADS_ERRORSOCCURRED ((HRESULT)0x00005011L)
#define S_ADS_NOMORE_ROWS ((HRESULT)0x00005012L)
#define S_ADS_NOMORE_COLUMNS ((HRESULT)0x00005013L)
#ifndef E_ADS_INVALID_FILTER
#define E_ADS_INVALID_FILTER ((HRESULT)0x80005014L)
#endif
#ifndef E_ADS_COLUMN_NOT_SET
#define E_ADS_COLUMN_NOT_SET ((HRESULT)0x80005009L)
#endif
#ifndef E_ADS_CANT_CONVERT_DATATYPE
#define E_ADS_CANT_CONVERT_DATATYPE ((HRESULT)0x80005008L)
#endif
#ifndef E_ADS_OBJECT_UNBOUND
#define E_ADS_OBJECT_UNBOUND ((HRESULT)0x80005003L)
#endif

// ---- Binding -------------------------------------------------------------------------------------
#define ADS_SECURE_AUTHENTICATION 0x1
#define ADS_USE_ENCRYPTION 0x2
#define ADS_USE_SSL 0x2
#define ADS_READONLY_SERVER 0x4
#define ADS_NO_AUTHENTICATION 0x10
#define ADS_FAST_BIND 0x20
#define ADS_USE_SIGNING 0x40
#define ADS_USE_SEALING 0x80
#define ADS_SERVER_BIND 0x200

extern "C" const IID IID_IADs;
extern "C" const IID IID_IADsContainer;
extern "C" const IID IID_IDirectorySearch;
extern "C" const IID IID_IADsTSUserEx;
extern "C" const IID IID_IADsADSystemInfo;
extern "C" const CLSID CLSID_ADSystemInfo;

// Errors of the directory set the thread's ADSI last error as well (ADsGetLastError).
HRESULT WINAPI ADsOpenObject(LPCWSTR lpszPathName, LPCWSTR lpszUserName, LPCWSTR lpszPassword,
                             DWORD dwReserved, REFIID riid, void** ppObject);
HRESULT WINAPI ADsGetObject(LPCWSTR lpszPathName, REFIID riid, void** ppObject);
HRESULT WINAPI ADsGetLastError(LPDWORD lpError, LPWSTR lpErrorBuf, DWORD dwErrorBufLen, LPWSTR lpNameBuf,
                               DWORD dwNameBufLen);
void WINAPI ADsSetLastError(DWORD dwErr, LPCWSTR pszError, LPCWSTR pszProvider);
LPVOID WINAPI AllocADsMem(DWORD cb);
BOOL WINAPI FreeADsMem(LPVOID pMem);
LPWSTR WINAPI AllocADsStr(LPCWSTR pStr);
BOOL WINAPI FreeADsStr(LPWSTR pStr);

// ---- IADs ----------------------------------------------------------------------------------------
interface IADs : public IDispatch {
    STDMETHOD(get_Name)(BSTR* retval) = 0;
    STDMETHOD(get_Class)(BSTR* retval) = 0;
    STDMETHOD(get_GUID)(BSTR* retval) = 0;
    STDMETHOD(get_ADsPath)(BSTR* retval) = 0;
    STDMETHOD(get_Parent)(BSTR* retval) = 0;
    STDMETHOD(get_Schema)(BSTR* retval) = 0;
    STDMETHOD(GetInfo)() = 0;
    STDMETHOD(SetInfo)() = 0;
    // Single-valued attributes as VT_BSTR (VT_I4 for integers); several values as VT_ARRAY | VT_VARIANT.
    STDMETHOD(Get)(BSTR bstrName, VARIANT* pvProp) = 0;
    STDMETHOD(Put)(BSTR bstrName, VARIANT vProp) = 0;
    STDMETHOD(GetEx)(BSTR bstrName, VARIANT* pvProp) = 0;
    STDMETHOD(PutEx)(LONG lnControlCode, BSTR bstrName, VARIANT vProp) = 0;
    STDMETHOD(GetInfoEx)(VARIANT vProperties, LONG lnReserved) = 0;
};

// ---- IDirectorySearch ------------------------------------------------------------------------------
typedef HANDLE ADS_SEARCH_HANDLE, *PADS_SEARCH_HANDLE;
typedef enum {
    ADSTYPE_INVALID = 0,
    ADSTYPE_DN_STRING,
    ADSTYPE_CASE_EXACT_STRING,
    ADSTYPE_CASE_IGNORE_STRING,
    ADSTYPE_PRINTABLE_STRING,
    ADSTYPE_NUMERIC_STRING,
    ADSTYPE_BOOLEAN,
    ADSTYPE_INTEGER,
    ADSTYPE_OCTET_STRING,
    ADSTYPE_UTC_TIME,
    ADSTYPE_LARGE_INTEGER,
    ADSTYPE_PROV_SPECIFIC,
} ADSTYPEENUM;
typedef ADSTYPEENUM ADSTYPE;
typedef struct _adsvalue_octet {
    DWORD dwLength;
    LPBYTE lpValue;
} ADS_OCTET_STRING;
typedef struct _adsvalue {
    ADSTYPE dwType;
    union {
        LPWSTR DNString;
        LPWSTR CaseExactString;
        LPWSTR CaseIgnoreString;
        LPWSTR PrintableString;
        LPWSTR NumericString;
        DWORD Boolean;
        DWORD Integer;
        ADS_OCTET_STRING OctetString;
        LARGE_INTEGER LargeInteger;
    };
} ADSVALUE, *PADSVALUE;
typedef struct ads_search_column {
    LPWSTR pszAttrName;
    ADSTYPE dwADsType;
    PADSVALUE pADsValues;
    DWORD dwNumValues;
    HANDLE hReserved;
} ADS_SEARCH_COLUMN, *PADS_SEARCH_COLUMN;

typedef enum {
    ADS_SEARCHPREF_ASYNCHRONOUS = 0,
    ADS_SEARCHPREF_DEREF_ALIASES,
    ADS_SEARCHPREF_SIZE_LIMIT,
    ADS_SEARCHPREF_TIME_LIMIT,
    ADS_SEARCHPREF_ATTRIBTYPES_ONLY,
    ADS_SEARCHPREF_SEARCH_SCOPE,
    ADS_SEARCHPREF_TIMEOUT,
    ADS_SEARCHPREF_PAGESIZE,
    ADS_SEARCHPREF_PAGED_TIME_LIMIT,
    ADS_SEARCHPREF_CHASE_REFERRALS,
    ADS_SEARCHPREF_SORT_ON,
    ADS_SEARCHPREF_CACHE_RESULTS,
} ADS_SEARCHPREF_ENUM;
typedef enum { ADS_SCOPE_BASE = 0, ADS_SCOPE_ONELEVEL = 1, ADS_SCOPE_SUBTREE = 2 } ADS_SCOPEENUM;
typedef enum {
    ADS_STATUS_S_OK = 0,
    ADS_STATUS_INVALID_SEARCHPREF,
    ADS_STATUS_INVALID_SEARCHPREFVALUE
} ADS_STATUSENUM;
typedef struct ads_searchpref_info {
    ADS_SEARCHPREF_ENUM dwSearchPref;
    ADSVALUE vValue;
    ADS_STATUSENUM dwStatus;
} ADS_SEARCHPREF_INFO, *PADS_SEARCHPREF_INFO;

interface IDirectorySearch : public IUnknown {
    STDMETHOD(SetSearchPreference)(PADS_SEARCHPREF_INFO pSearchPrefs, DWORD dwNumPrefs) = 0;
    // Filter values must be escaped as RFC 4515 asks ("\28" "\29" "\2a" "\5c" "\00").
    STDMETHOD(ExecuteSearch)
    (LPWSTR pszSearchFilter, LPWSTR* pAttributeNames, DWORD dwNumberAttributes,
     PADS_SEARCH_HANDLE phSearchResult) = 0;
    STDMETHOD(AbandonSearch)(ADS_SEARCH_HANDLE phSearchResult) = 0;
    STDMETHOD(GetFirstRow)(ADS_SEARCH_HANDLE hSearchResult) = 0;
    STDMETHOD(GetNextRow)(ADS_SEARCH_HANDLE hSearchResult) = 0;
    STDMETHOD(GetPreviousRow)(ADS_SEARCH_HANDLE hSearchResult) = 0;
    STDMETHOD(GetNextColumnName)(ADS_SEARCH_HANDLE hSearchHandle, LPWSTR* ppszColumnName) = 0;
    STDMETHOD(GetColumn)
    (ADS_SEARCH_HANDLE hSearchResult, LPWSTR szColumnName, PADS_SEARCH_COLUMN pSearchColumn) = 0;
    STDMETHOD(FreeColumn)(PADS_SEARCH_COLUMN pSearchColumn) = 0;
    STDMETHOD(CloseSearchHandle)(ADS_SEARCH_HANDLE hSearchResult) = 0;
};

// ---- Terminal-services attributes of a user ------------------------------------------------------
interface IADsTSUserEx : public IDispatch {
    STDMETHOD(get_TerminalServicesProfilePath)(BSTR* pVal) = 0;
    STDMETHOD(put_TerminalServicesProfilePath)(BSTR pNewVal) = 0;
    STDMETHOD(get_TerminalServicesHomeDirectory)(BSTR* pVal) = 0;
    STDMETHOD(put_TerminalServicesHomeDirectory)(BSTR pNewVal) = 0;
    STDMETHOD(get_TerminalServicesHomeDrive)(BSTR* pVal) = 0;
    STDMETHOD(put_TerminalServicesHomeDrive)(BSTR pNewVal) = 0;
    STDMETHOD(get_AllowLogon)(LONG* pVal) = 0;
    STDMETHOD(put_AllowLogon)(LONG NewVal) = 0;
};

// ---- The caller's and the computer's directory identity ------------------------------------------------
interface IADsADSystemInfo : public IDispatch {
    STDMETHOD(get_UserName)(BSTR* retval) = 0;
    STDMETHOD(get_ComputerName)(BSTR* retval) = 0;
    STDMETHOD(get_SiteName)(BSTR* retval) = 0;
    STDMETHOD(get_DomainShortName)(BSTR* retval) = 0;
    STDMETHOD(get_DomainDNSName)(BSTR* retval) = 0;
    STDMETHOD(get_ForestDNSName)(BSTR* retval) = 0;
    STDMETHOD(get_PDCRoleOwner)(BSTR* retval) = 0;
    STDMETHOD(get_SchemaRoleOwner)(BSTR* retval) = 0;
    STDMETHOD(get_IsNativeMode)(VARIANT_BOOL* retval) = 0;
    STDMETHOD(GetAnyDCName)(BSTR* pszDCName) = 0;
    STDMETHOD(GetDCSiteName)(BSTR szServer, BSTR* pszSiteName) = 0;
    STDMETHOD(RefreshSchemaCache)() = 0;
    STDMETHOD(GetTrees)(VARIANT* pvTrees) = 0;
};
