// conf.h: the main settings file and the in-memory settings store.
// One key word and its value per line; keys are the C_ enumerators of vopal.h.
// The store is loaded on first use and again on config_load (SIGHUP, the
// reload command). Text handed out by config_get stays readable for the life
// of the process: a reload never frees earlier value copies.
#pragma once

#include "lib/vopal.h"

const char *config_get(int key);   // value text, "" when the key has no line
int config_true(int key);          // boolean: the value held "true" or "on" (and no later "false")
void config_load();                // (re)reads the file; missing or empty file exits with status 1
void config_load_defaults();       // the built-in settings alone, no file read (programs that need none)
void config_load_empty();          // no file, no defaults: every key "" and false (the web reader)
int config_has(int key);           // 1 when the key has a line (even an empty one)
int config_loaded();               // 1 once a load has started (readers that must not trigger one)
const char *config_getu(int key);  // value as a directory with a final "/"; static buffer
int conf_item_max();               // largest article taken: ITEM_MAX capped by REAL_MAX
const char *get_dconfig();         // the settings file path, absolute when it was given relative
const char *file_vopal_config();   // the same
void config_set_path(const char *path);  // "-config": the settings file to read from now on (made absolute)
void config_reset();  // as at process start (tests): no path, nothing loaded; old texts stay readable
const char *conf_keyword(int key);       // the file word of a key, null when out of range
int conf_lookup(const char *word);       // key of a file word (any case), -1 when unknown
