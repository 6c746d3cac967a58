// The one header system code includes: the Win32 subset the platform provides.
// Built against the real SDK, this header would include <windows.h> and the class library.
#pragma once

#include "core/core.h"
#include "afx/afx.h"
#include "security/security.h"
#include "files/files.h"
#include "ese/ese.h"
#include "registry/registry.h"
#include "memory/memory.h"
#include "eventlog/eventlog.h"
#include "services/services.h"
#include "kernel/fltuser.h"
#include "logon/logon.h"
#include "com/com.h"
#include "directory/adsi.h"
#include "xml/xml.h"
#include "imaging/wincodec.h"
#include "wmi/wmi.h"
#include "policy/policy.h"
#include "shell/shell.h"
#include "perf/perf.h"
