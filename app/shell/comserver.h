// The COM local server of the shell objects: one thread that enters a
// single-threaded apartment, registers a class object for each shell class
// and then waits for ever, running the shell's calls as they arrive.
#pragma once

// The body of the COM server thread. Main starts it once on a thread of its
// own and detaches it. It returns only when the server cannot run: the
// apartment cannot be entered or its wait cannot be set up (each logged);
// the process carries on without the shell objects then.
void RunComServer();
