// tool_hooks.h: what a tool may set in its answers to the library's calls
// (tools/tool_hooks.cpp).
#pragma once

// 1: error and warning lines are not printed (the library's own reports
// while a tool does something whose failure it reports otherwise).
void tool_quiet(int on);
