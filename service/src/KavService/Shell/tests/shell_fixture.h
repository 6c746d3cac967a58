// Test machine for the service shell: the session-state fixture, whose helpers the shell's tests
// use as they are.
#pragma once

#include "SessionState/tests/session_fixture.h"

class ShellTest : public SessionTest {};
