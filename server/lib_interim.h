// lib_interim.h: library routines the server calls whose library modules are
// still being written (graph statistics, the expire-mode flag of the file
// routines, the memory flush). Each entry is declared with the library's own
// name and contract; server/lib_interim.cpp holds the least working version.
// An entry leaves this file as soon as its library header lands.
#pragma once

// ---- Graph statistics (lib/gstat.h) -------------------------------------------------
void gstat_init(const char *prefix, void (*msg)(const char *));
void gstat_xadd(const char *name, int amount);
void gstat_xsend();
void gstat_rewrite();

// ---- Process flag (lib/file.h) --------------------------------------------------------
int get_expire_mode();
void set_expire_mode(int flag);

// ---- Allocators -------------------------------------------------------------------------
void mem_flush();  // gives unused memory back; nothing to give yet
