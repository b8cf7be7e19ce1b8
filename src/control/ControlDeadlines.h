// The control channel's timings, all counted from a connection's accept
// unless said otherwise.
//
// A connection must show itself a broker's: its TLS handshake done within
// `handshake`, its first complete message arrived within `first_message`.
// After that message it may idle as long as it likes.
//
// `grace`: while a connection is not yet a broker's, a newcomer at the bound
// of such connections never displaces it within this time of its accept. It
// is what a broker far away needs to get through: a TLS handshake is two
// round trips from the gateway's side, 0.6 s at a 300 ms round trip, and one
// lost segment costs the 1-second initial retransmission time on top; a
// plain broker's first message needs one round trip. Three seconds cover
// that with room, and keep a stalled handshake from holding its place for
// the whole 10-second handshake deadline.
//
// `count_period`: how often the counts of connections closed before they
// were a broker's are written (only when one is not zero).
#pragma once

#include <chrono>

namespace vexa {

struct ControlDeadlines {
    std::chrono::milliseconds handshake{std::chrono::seconds(10)};
    std::chrono::milliseconds first_message{std::chrono::seconds(30)};
    std::chrono::milliseconds grace{std::chrono::seconds(3)};
    std::chrono::milliseconds count_period{std::chrono::seconds(5)};
};

}  // namespace vexa
