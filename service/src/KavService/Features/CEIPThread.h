// The least of the usage-report feature the service shell needs: the report thread, which waits
// for the stop event or the send event, and the hourly check. Reports themselves come with the
// optional-features subsystem; until then no report is ever due.
#pragma once

#include "kavplatform.h"

unsigned WINAPI CEIPThread(void* pUnused);
void PeriodicCEIPCheck();
