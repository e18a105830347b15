// users.h: the one writer of users.dat, used by the server, vopalctl and the
// manager programs. Owns the file's format, its header line, the user add,
// delete and find of the manager, the manager's whole-file edits, its
// creation and the server's swap of a replacement file. The reading for a
// login stays with each program (the server's user look-up, the manager's
// user_isok).
//
// users.dat in the configuration directory, one user a line, fields split at ':':
//   user:password:manager access:managed groups:full name:usergroups
// A rewrite writes kUsersHeader first, then every other line whole, to users.new
// (mode 0600), renamed over users.dat; an add appends with O_APPEND. Each program says
// where the files are before the first call (the server and vopalctl from their
// settings, the manager from its symbol table).
//
// Single-threaded: the state is the placement and the spool owner looked up once.
#pragma once

#include <string>
#include <vector>

constexpr int kMgrMessage = 1000;  // message buffers (fixed: the page and log texts)
constexpr int kMgrField = 500;     // outputs of user_find
extern const char kUsersHeader[];

// Where the files are: the configuration directory (users.dat and its
// temporary files), the spool directory whose owner files get, and whether
// a delete is strict (the manager's vmgrcgi_access_strict). The texts are
// copied; the spool's owner is looked up again on the next fix_owner.
void users_place(const char *config_dir, const char *spool_dir, int strict);

// The fields of a line split at ':': the line end stays in the last field,
// and a ':' ending the line adds none.
std::vector<std::string> users_fields(const std::string &line);
// 1 when text can be stored as a field as it is: no ':' and no control character.
int users_field_ok(const char *text);
// Replaces the user's lines by one new line "user:password:access:groups:
// full name:usergroups" (empty groups become "*"). A non-empty password is
// lower-cased and stored hashed; an empty one keeps the old line's field.
// A ':' or a control character in the other fields is refused, as is an
// empty user. 1 when the line was written; message (kMgrMessage bytes) says
// what happened either way.
int user_add(const char *user, const char *password, const char *fullname, const char *usergroups,
             const char *access, const char *groups, char *message);
// Drops the user's lines (when strict, only those whose managed groups
// equal groups, unless groups is empty) and old header lines, through
// users.new; the dropped line's password field goes to old_password
// (kMgrMessage bytes). 1 when the user had a line, also when strict kept it.
int user_del(const char *user, char *old_password, const char *groups, char *message);
// The user of exactly that name, else the first whose name or full name
// holds the pattern ignoring case; outputs of kMgrField bytes. 1 when found.
int user_find(const char *pattern, char *user, char *fullname, char *usergroups, char *access,
              char *groups, char *message);

void fix_owner(const char *path);    // owner of spool_dir (looked up once); users.dat 0600
int users_create(int with_manager);  // empty (server) or "vopal:<random>:full::::" (manager)
// The manager's whole-file edits: text (lines each ending in a line feed)
// becomes users.dat through the temporary file temp (a name in the
// configuration directory: the editor's and the remote put's own); lines
// already in the stored form are appended as user_add appends. 1 when
// written, else 0 with errno set.
int users_write(const std::string &text, const char *temp = "users.new");
int users_append(const std::string &lines);
// The server's swap: the replacement (a name in the configuration
// directory) goes to users.temp, users.dat is kept as users.old by a hard
// link and users.temp renamed over it. 1 when users.dat was replaced; a
// failed step leaves users.temp for the next call.
int users_install(const char *replacement);
