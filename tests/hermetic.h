// hermetic.h: a fresh start for every test of a test program. Before each
// test the listener puts back the environment and the current folder the
// program started with and runs the resets its area registered; after each
// test it closes the descriptors the test opened and left open. So no test
// sees the settings, log, module tables or sockets another test left behind.
//
// A reset brings one module back to its state at process start. It reads no
// setting and writes no log line: it runs before the test has settings.
#pragma once

#include <initializer_list>

namespace hermetic {

using Reset = void (*)();

// Adds resets run before every test, in the order given; the first call
// installs the listener. Returns 1 so that a file-scope constant can call it.
int add_resets(std::initializer_list<Reset> resets);

}  // namespace hermetic
