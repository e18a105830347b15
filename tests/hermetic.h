// hermetic.h: a fresh start for every test of a test program. Before each
// test the listener puts back the environment, the current folder, the
// signal dispositions and the file limits the program started with, then
// runs the resets its area registered; after each test it runs them again
// and closes the descriptors the test opened and left open. So no test sees
// the settings, log, module tables, threads or sockets another test left
// behind.
//
// A reset brings one module back to its state at process start. It reads no
// setting (after a test its settings file may be gone already, before one
// there are none), ends threads and child processes the module started for
// the test, and may run twice in a row.
#pragma once

#include <initializer_list>

namespace hermetic {

using Reset = void (*)();

// Adds resets run before and after every test, in the order given; the first
// call installs the listener. Returns 1 so that a file-scope constant can call it.
int add_resets(std::initializer_list<Reset> resets);

}  // namespace hermetic
