// svc.h: vmgrsvc's HTTP side: admitting clients by address, reading one
// HTTP/1.0 request, Basic authentication against users.dat, the
// authentication pages, static files under vmgr/ and the run of the manager
// CGI with the user's rights in XUSER_ACCESS and XUSER_WILD and the token
// of the user's login in XUSER_TOKEN (drawn at random at the login's first
// request). A POST to a name holding "logoff" whose form carries that
// token ends that user's login alone: the token is dropped and the user's
// next request is challenged anew. A connection whose first line is
// "xvopal ..." is handed to the remote-manager protocol (mgrproto.h)
// instead.
//
// The configuration directory is the current directory; every name served
// or run is relative to it and inside vmgr/. Requests are served one after
// another; a CGI run blocks the service until the program ends or has been
// silent for 600 seconds. A client holds it no longer than its request's
// time to arrive (vmgrsvc_request_time, 10 seconds; then it is closed
// unanswered) and its answer's time to be taken (vmgrsvc_send_time, 20).
#pragma once

#include <ctime>

namespace vmgr {

// Settings the service reads after the settings file is loaded: debug log,
// access list (vmgrsvc_access; 127.0.0.1 is always admitted, and alone when
// the setting is empty), port (vmgrsvc_port, 7119 when 0 or missing), the
// request's and the answer's times.
void svc_settings();
void svc_reset();  // tests: the authentication counters, realm, cache and tokens forgotten
int svc_port();
int svc_admits(const char *ip);  // the access list admits the dotted address
int svc_debug();

// Accepts one client of the listening socket when one waits within a second
// and answers it (or hands it to the remote-manager protocol).
void new_request(int listener);
// Reads and answers one request on sk from the peer ip; 1 when the
// connection became a manager channel (left open), 0 when it is done.
int web_request(int sk, const char *ip);
// "Sunday, 6-Nov-94 08:49:37 GMT": the Date line's text for t (callee's buffer).
const char *lib_web_date(time_t t);

}  // namespace vmgr
