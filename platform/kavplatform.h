// The one header system code includes: the Win32 subset the platform provides.
// Built against the real SDK, this header would include <windows.h> and the class library.
#pragma once

#include "core/core.h"
#if __has_include("afx/afx.h")
#include "afx/afx.h"
#endif
#if __has_include("files/files.h")
#include "files/files.h"
#endif
#if __has_include("registry/registry.h")
#include "registry/registry.h"
#endif
#if __has_include("security/security.h")
#include "security/security.h"
#endif
#if __has_include("memory/memory.h")
#include "memory/memory.h"
#endif
#if __has_include("eventlog/eventlog.h")
#include "eventlog/eventlog.h"
#endif
#if __has_include("services/services.h")
#include "services/services.h"
#endif
#if __has_include("logon/logon.h")
#include "logon/logon.h"
#endif
#if __has_include("com/com.h")
#include "com/com.h"
#endif
#if __has_include("wmi/wmi.h")
#include "wmi/wmi.h"
#endif
#if __has_include("policy/policy.h")
#include "policy/policy.h"
#endif
#if __has_include("shell/shell.h")
#include "shell/shell.h"
#endif
#if __has_include("perf/perf.h")
#include "perf/perf.h"
#endif
