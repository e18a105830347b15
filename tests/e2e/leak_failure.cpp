// leak_failure.cpp: memory a server lost by the time it ended fails the test
// that ran it.
#include <gtest/gtest.h>

#include "tests/e2e/vopal_fixture.h"

namespace {

struct Register {
    Register() {
        e2e::on_server_leak = [](const std::string &report) {
            ADD_FAILURE() << "the server leaked:\n" << report;
        };
    }
} register_failure;

}  // namespace
