/*
 * Lays out a control message as blank room, then the header rest, then the body. stamp fills the
 * right end of that room with the id's header start, so data() and size() cover the framed message
 * from there on.
 */
#include "OutgoingControlMessage.h"

#include "ControlMessage.h"

#include <cstring>

namespace vexa {

OutgoingControlMessage::OutgoingControlMessage(const std::string* reply_id, const std::string& body)
    : m_start(control_message::HEADER_START_MAX)
{
    const std::string rest = control_message::header_rest(reply_id, body.size());
    m_text.reserve(control_message::HEADER_START_MAX + rest.size() + body.size());
    m_text.append(control_message::HEADER_START_MAX, ' ');
    m_text += rest;
    m_text += body;
}

std::size_t OutgoingControlMessage::stamp(uint32_t id)
{
    char start[control_message::HEADER_START_MAX];
    const std::size_t length = control_message::header_start(id, start);
    // The start is right-aligned against the rest: id 7 writes 26 characters, so the message
    // begins at offset 10.
    m_start = control_message::HEADER_START_MAX - length;
    std::memcpy(&m_text[m_start], start, length);
    return size();
}

}  // namespace vexa
