// The COM server of the management interface: a single-threaded-apartment thread that registers
// the class object of "KAV COM server" for the broker service alone, its caller check, and the
// registration of the server under HKEY_CLASSES_ROOT.
#pragma once

#include "kavplatform.h"

// The broker service whose SID a caller must hold as an enabled group.
#define KAV_COM_BROKER_ACCOUNT TEXT("NT SERVICE\\Strovik")
#define KAV_COM_SECURITY_DESCRIPTOR TEXT("O:NSG:NSD:(A;;FA;;;NS)")

extern const GUID CLSID_KavComServer;
extern const GUID APPID_KavComServer;
extern const GUID LIBID_KavComServer;

// One class the server registers; the first entry with no factory ends the table.
struct KavComClassEntry {
    GUID clsid;
    IClassFactory* pFactory;
    LPCWSTR pszName;
    DWORD nContext;
    DWORD nCookie;
};
// One interface whose registration is written; the first entry with no name ends the table.
struct KavComInterfaceEntry {
    GUID iid;
    LPCWSTR pszName;
};
extern KavComClassEntry g_aComClasses[];
extern const KavComInterfaceEntry g_aComInterfaces[];

unsigned WINAPI ComServerThread(void* pUnused);
HRESULT ComSupport_StartServer();
void ComSupport_StopServer();
// Asks the COM server thread to leave its message loop.
void ComSupport_PostQuit();
HRESULT ComSupport_GetClassObject(REFCLSID clsid, REFIID iid, void** ppv);

// The string SID of an account (LocalAlloc'ed; the caller frees it with LocalFree), or null.
LPWSTR ComSecurity_GetServiceSid(LPCWSTR pszAccount);
HRESULT ComSecurity_Initialize(LPCWSTR pszSecurityDescriptor, LPCWSTR pszAllowedSid);
HRESULT ComSecurity_Shutdown();
HRESULT ComSecurity_GetCallerToken(HANDLE* phToken);
// S_OK when the calling client's token holds the allowed SID as an enabled, non-deny-only group.
HRESULT ComSecurity_AccessCheck();

DWORD KavComRegisterServer();
DWORD KavComUnregisterServer();
