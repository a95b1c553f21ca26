// Console control events: a program hears Ctrl+C and a request to end through handler routines,
// as a Windows console program does. SIGINT arrives as CTRL_C_EVENT and SIGTERM as
// CTRL_CLOSE_EVENT. The routines run on a thread of their own (never inside a signal handler), the
// one added last first, until one answers TRUE; when none does, the process ends by the signal's
// default action. Unlike Windows, a handled CTRL_CLOSE_EVENT does not end the process: the program
// decides. Thread-safe.
#pragma once

#include "winsim/types.h"

#define CTRL_C_EVENT 0u
#define CTRL_CLOSE_EVENT 2u

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Adds (`add` TRUE) or removes the routine `handler`. The first routine added starts listening for
// the two signals. TRUE; FALSE with ERROR_INVALID_PARAMETER for a null routine, with
// ERROR_NOT_FOUND when a routine to remove was never added.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
