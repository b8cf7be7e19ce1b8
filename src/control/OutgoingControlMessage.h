// One framed control message on its way to the broker. Its id is written in
// only when the message takes its place in the send queue (stamp), so that
// ids rise in wire order; the rest of the header and the body are laid out
// before, outside every lock, behind room kept for the header's start, so
// stamping copies a few dozen bytes and never the body.
//
// Threads: built on any thread, stamped under the send queue's mutex, then
// written and dropped on the control event-loop thread; no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa {

class OutgoingControlMessage {
public:
    // A null reply_id marks a notification.
    OutgoingControlMessage(const std::string* reply_id, const std::string& body);

    // Writes the header's start with id; returns the size on the wire.
    std::size_t stamp(uint32_t id);

    // The message as it goes on the wire, once stamped.
    const char* data() const { return m_text.data() + m_start; }
    std::size_t size() const { return m_text.size() - m_start; }

private:
    std::string m_text;
    std::size_t m_start;
};

}  // namespace vexa
