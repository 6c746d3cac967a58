// Server-side call context for the platform's RPC-style endpoints (the Winlogon stand-in and
// local COM servers): the serving thread is bound to its caller's token so that
// RpcImpersonateClient gives the caller's identity. Platform-internal.
#pragma once

#include <memory>

#include "core/kernel.h"

namespace kav::security {

// The calling thread's effective token (impersonation, else primary), captured on the client side.
std::shared_ptr<core::KObject> CaptureEffectiveToken();
// On the serving thread: the call being served now comes from clientToken.
void BeginRpcCall(std::shared_ptr<core::KObject> clientToken);
// Ends the call; reverts the thread if the server is still impersonating.
void EndRpcCall();

}  // namespace kav::security
