// fe_route.h: which server process of the set serves a client: feed peers
// go to the master (process 0), readers to a slave by an access.conf route
// ("slave=N"), by a fixed mapping of their address (SLAVE_SAME) or in turn.
// Feed patterns and routes come from access.conf, read once. One thread.
#pragma once

namespace vmulti {

// The target "host:port" of the chosen process (static, valid until the
// next call); *process gets its number and *isfeed whether the client is a
// feed peer.
const char *choose_server(const char *addr, int *process, int *isfeed);
const char *choose_servern(int n);   // "127.0.0.1:<base + n>" (BIND_IN in place of 127.0.0.1)
const char *choose_master();         // choose_servern(0)
void route_set_base(int nslaves, int base_port);  // SLAVE_N and the base port in use
void route_set_same(int flag);       // SLAVE_SAME
void route_reset();                  // forgets patterns, routes and the turn (tests)

}  // namespace vmulti
