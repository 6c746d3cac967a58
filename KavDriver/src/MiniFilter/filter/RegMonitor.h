// The registry monitor: registry changes below a session user's key, switched per session by the
// registry-monitor message.
#pragma once

#include "KavJit.h"

// Code 12.
KAV_MESSAGE_HANDLER KAVRequest_EnableRegFilter;
// The routine registered with CmRegisterCallbackEx; always STATUS_SUCCESS.
NTSTATUS KAVRequest_RegistryCallback(PVOID Context, PVOID Argument1, PVOID Argument2);
