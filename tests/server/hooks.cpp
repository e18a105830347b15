// The server modules supply every program-supplied function of lib/vopal.h
// themselves (vopal_exit and vopal_memdebug in server.cpp), so the server
// tests need no stand-ins here.
