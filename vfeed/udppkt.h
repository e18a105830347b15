// udppkt.h: the UDP article packet, as vfeed sends it and vudp gathers it.
// Article text on the wire is the stored text with CR LF turned into LF and
// the dot-stuffing undone. All sizes are fixed by the format: never change
// them.
//
// Type 0, a whole article:   [0] 0, [1..2] text length (16-bit little-endian),
//                            [3..] the text.
// Type 2, one part of many:  [0] 2, [1..2] this part's data length,
//                            [3..18] MD5 of the whole text (the gathering key),
//                            [19] part number from 1, [20] number of parts,
//                            [21..] the part's data.
#pragma once

constexpr int UDP_SMALL = 0;        // type of a whole-article packet
constexpr int UDP_LARGE = 2;        // type of a part packet
constexpr int UDP_SMALL_HEAD = 3;   // header bytes of a whole-article packet
constexpr int UDP_LARGE_HEAD = 21;  // header bytes of a part packet
constexpr int UDP_DIGEST_AT = 3;
constexpr int UDP_DIGEST_LEN = 16;
constexpr int UDP_PART_AT = 19;
constexpr int UDP_NPART_AT = 20;
constexpr int UDP_DATA_MAX = 8000;  // the largest data of one packet (and udp_packet)
constexpr int UDP_PACKET_MAX = UDP_DATA_MAX + UDP_SMALL_HEAD;
constexpr int UDP_PARTS_MAX = 255;

inline int udp_len_get(const unsigned char *p) { return p[1] + 256 * p[2]; }
inline void udp_len_set(unsigned char *p, int len) {
    p[1] = (unsigned char)(len % 256);
    p[2] = (unsigned char)(len / 256);
}
