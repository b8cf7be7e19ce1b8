/*
 * Builds the control protocol's text: the header line that frames each message and the XML
 * documents carried as bodies. Each body is assembled by plain concatenation into one string. The
 * header splits into a fixed-size start holding the id and a rest holding the length, so a caller
 * can lay out the rest and body first and write the id later.
 */
#include "ControlMessage.h"

#include <charconv>
#include <cstring>

namespace vexa {
namespace control_message {

namespace {

const char* const DOCUMENT_START = "<?xml version=\"1.0\"?>\r\n<kavri-sg version=\"1.0\">\r\n";
const char* const DOCUMENT_END = "</kavri-sg>\r\n";

}  // namespace

// Only these three characters are replaced, and quotes pass through unchanged. The reserve is the
// size when nothing needs escaping.
std::string escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::size_t header_start(uint32_t id, char* out)
{
    static const char prefix[] = "KAVRI-SG/1.0 TYPE=XML ID=";
    constexpr std::size_t prefix_length = sizeof prefix - 1;
    // The 25-character prefix plus the 11 characters of the lowest int32_t fill HEADER_START_MAX
    // exactly, so to_chars always has room.
    static_assert(prefix_length + sizeof "-2147483648" - 1 <= HEADER_START_MAX, "room for the longest id");
    std::memcpy(out, prefix, prefix_length);
    // The id prints signed: 4294967295 appears as -1 and 2147483648 as -2147483648.
    const auto end = std::to_chars(out + prefix_length, out + HEADER_START_MAX, static_cast<int32_t>(id)).ptr;
    return static_cast<std::size_t>(end - out);
}

std::string header_rest(const std::string* reply_id, std::size_t length)
{
    std::string h;
    if (reply_id) {
        h += " REPLYID=";
        h += *reply_id;
    }
    h += " LENGTH=";
    h += std::to_string(length);
    h += "\r\n";
    return h;
}

std::string header(uint32_t id, const std::string* reply_id, std::size_t length)
{
    char start[HEADER_START_MAX];
    // The buffer has no terminating NUL; the returned count bounds the copy.
    std::string h(start, header_start(id, start));
    h += header_rest(reply_id, length);
    return h;
}

// command goes in unescaped, while keys and values are escaped; the map's ordering fixes the line
// order.
std::string reply_body(const std::string& command, const std::map<std::string, std::string>& entries)
{
    std::string body = DOCUMENT_START;
    body += "<" + command + ">\r\n";
    for (const auto& entry : entries) {
        const std::string key = escape(entry.first);
        body += "<" + key + ">" + escape(entry.second) + "</" + key + ">\r\n";
    }
    body += "</" + command + ">\r\n";
    body += DOCUMENT_END;
    return body;
}

std::string json_statistics_body(const std::string& json)
{
    static const std::string name = "get-json-session-statistics";
    std::string body;
    // The JSON goes in unescaped; the extra 160 reserved bytes cover the fixed framing around it.
    body.reserve(json.size() + 160);
    body += DOCUMENT_START;
    body += "<" + name + ">\r\n";
    body += json;
    body += "</" + name + ">\r\n";
    body += DOCUMENT_END;
    return body;
}

std::string state_changed_body(const std::string& connection_id, const std::string& session_id,
                               const std::string& state)
{
    // Writes its own copy of the document's opening and uses an indented layout, unlike
    // reply_body.
    std::string body = "<?xml version=\"1.0\"?>\r\n";
    body += "<kavri-sg version=\"1.0\">\r\n";
    body += "   <connection-state-changed>\r\n";
    body += "      <connection-id>" + escape(connection_id) + "</connection-id>\r\n";
    body += "      <session-id>" + escape(session_id) + "</session-id>\r\n";
    body += "      <session-state>" + escape(state) + "</session-state>\r\n";
    body += "   </connection-state-changed>\r\n";
    body += DOCUMENT_END;
    return body;
}

std::string closed_body(const std::string& connection_id, const std::string& reason)
{
    std::string body = "<?xml version=\"1.0\"?>\r\n";
    body += "<kavri-sg version=\"1.0\">\r\n";
    body += "   <connection-closed>\r\n";
    body += "      <connection-id>" + escape(connection_id) + "</connection-id>\r\n";
    body += "      <reason>" + escape(reason) + "</reason>\r\n";
    body += "   </connection-closed>\r\n";
    body += DOCUMENT_END;
    return body;
}

}  // namespace control_message
}  // namespace vexa
