// The user-mode half of filter communication ports: a program connects to a port a
// minifilter created and sends it messages, each answered on the caller's own thread.
// Failures come back as HRESULT_FROM_WIN32 of the status the filter manager or the filter
// returned, mapped as RtlNtStatusToDosError maps it.
#pragma once

#include "core/wintypes.h"

// The returned handle is for synchronous I/O (the only kind this platform has).
#define FLT_PORT_FLAG_SYNC_HANDLE 0x00000001

// lpContext (wSizeOfContext bytes, both or neither) is copied and handed to the filter's
// connect routine. *hPort is INVALID_HANDLE_VALUE on failure. Closing the handle, or the end
// of the process holding it, disconnects.
HRESULT WINAPI FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions, LPCVOID lpContext,
                                              WORD wSizeOfContext, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                              HANDLE* hPort);

// The filter's message routine runs on this thread with these very buffers; *lpBytesReturned
// is what it wrote into lpOutBuffer.
HRESULT WINAPI FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                                 DWORD dwOutBufferSize, LPDWORD lpBytesReturned);
