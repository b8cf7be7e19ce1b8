/*
 * Makes a peer's text fit one log line. Each of the first PEER_TEXT_BOUND bytes is copied if it is
 * printable ASCII. Backslash, CR, LF and TAB become two-character escapes, and any other byte
 * becomes \x and two hex digits. A longer text then gets a cut marker carrying its full length.
 */
#include "PeerText.h"

namespace vexa {

std::string peer_text(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    const std::size_t shown = text.size() > PEER_TEXT_BOUND ? PEER_TEXT_BOUND : text.size();
    std::string out;
    out.reserve(shown + 16);
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c >= 0x20 && c <= 0x7e) {
                out += static_cast<char>(c);
            } else {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0x0f];
            }
        }
    }
    // A 300-byte text shows its first 256 bytes, escaped, then the marker with 300.
    if (shown < text.size())
        out += "\xe2\x80\xa6(cut, " + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace vexa
