// udpout.h: vfeed's UDP sender: articles of sites with udp_speed above 0
// go out as UDP packets (udppkt.h), normally to a multicast group, paced at
// udp_speed bytes per second over all UDP sites. There is no answer and no
// resending: each article is sent once and counted as accepted.
#pragma once

namespace vfeed {

struct FCHAN;
struct FSITE;
struct Flink;

void udp_idle();  // one article for each UDP site (after every select time-out)
void udp_idle_one(FSITE *s);
// The stored text as it goes on the wire: CR LF to LF, dot-stuffing undone.
// Returns the shared work buffer and sets *len, or null when the result
// would not fit.
char *undot_stuff(const char *text, int *len);
void udp_send(Flink *l, const char *text, int len);
void udp_send_small(Flink *l, const char *text, int len);
void udp_send_large(Flink *l, const char *text, int len);
void fill_in_hash(unsigned char *digest, const char *text, int len);  // MD5, 16 bytes
void mydiv(int n, int block, int *rem, int *quot);
void send_limit(int ms);  // waits until ms have passed since the last packet (at most 2 s)
int udp_delay(FSITE *s);  // milliseconds between packets for the site, at least 1

// UDP link callbacks: nothing is expected from the receivers.
void feeds_read_udp(FCHAN *chan, void *link);
void feeds_write_udp(FCHAN *chan, void *link);

}  // namespace vfeed
