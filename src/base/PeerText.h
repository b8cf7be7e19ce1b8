// Text that a peer supplied (a TLS server name, a stanza, a broker's header
// line), made fit for one line of the log: whatever the peer sent can
// neither start a line of its own nor hide bytes from the reader.
//
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa {

// Bytes of peer text shown in a record; the rest is counted, not written.
constexpr std::size_t PEER_TEXT_BOUND = 256;

// Backslash as \\, CR \r, LF \n, TAB \t, every other byte outside 0x20-0x7E
// as \xNN (lower-case hex). Beyond PEER_TEXT_BOUND bytes the text is cut and
// ends in "…(cut, N bytes)", N the length of the whole text.
std::string peer_text(std::string_view text);

}  // namespace vexa
