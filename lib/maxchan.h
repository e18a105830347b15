// maxchan.h: the size of the channel table and the limits tied to it.
// Every layer that keeps per-channel state sizes its arrays with kMaxChan and
// indexes them by the channel number the network layer hands out (nntp.h).
#pragma once

constexpr int kMaxChan = 3000;        // channels 0..2999: the size of every per-channel array
constexpr int kChanLastNew = 2996;    // highest channel ever handed out; 2997..2999 stay free
constexpr int kChanTotal = 2999;      // slot of the speed arrays that holds the server's total
constexpr int kChanAcceptStop = 2980; // no more accepts in a pass, and refusal, beyond this
constexpr int kQueueHold = 20000;     // queued bytes at which input and long answers wait
constexpr int kMaxListen = 100;       // extra listening sockets
constexpr int kDnsCache = 400;        // entries of the host name cache
constexpr int kLineMax = 600;         // reply and line buffers (599 characters and a NUL)
