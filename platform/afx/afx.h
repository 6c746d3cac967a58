// The class-library stand-ins the system code uses: strings, collections and synchronisation
// wrappers and the application object. System code includes this header only.
#pragma once

#include "core/core.h"
#include "afx/cstring.h"
#include "afx/collections.h"
#include "afx/sync.h"
#include "afx/winapp.h"
