// The registry monitor: registry changes below a session user's key, switched per session by the
// registry-monitor message.
#pragma once

#include "KavJit.h"

// Code 12.
KAV_MESSAGE_HANDLER KAVRequest_EnableRegFilter;
