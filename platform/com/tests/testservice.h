// The interface of the COM test service: a local server started through its AppID's LocalService.
#pragma once

#include "com/com.h"

// {6A1F3C30-1111-4222-8333-444455556666}
inline const CLSID CLSID_TestService = {
    0x6A1F3C30, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
// {6A1F3C31-1111-4222-8333-444455556666}
inline const IID IID_ITestService = {
    0x6A1F3C31, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

interface ITestService : public IUnknown {
    // The serving thread and process, and the caller's user SID as seen by impersonating it.
    STDMETHOD(WhereAndWho)(DWORD* threadId, DWORD* processId, BSTR* callerSid) = 0;
};
