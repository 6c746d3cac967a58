// The COM server of the management interface: a single-threaded-apartment thread that registers
// the class object of "KAV COM server" for the broker service alone, its caller check, and the
// registration of the server under HKEY_CLASSES_ROOT.
#pragma once

#include "kavplatform.h"

unsigned WINAPI ComServerThread(void* pUnused);
// Asks the COM server thread to leave its message loop.
void ComSupport_PostQuit();
DWORD KavComRegisterServer();
DWORD KavComUnregisterServer();
// S_OK when the calling client's token holds the broker service's SID as an enabled group.
HRESULT ComSecurity_AccessCheck();
// The SID of a service account ("NT SERVICE\name"), LocalAlloc'ed, or null.
PSID ComSecurity_GetServiceSid(LPCWSTR pszAccount);

// The broker service whose SID a caller must hold.
#define KAV_COM_BROKER_ACCOUNT TEXT("NT SERVICE\\Strovik")
