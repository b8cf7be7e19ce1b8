/*
 * Assembles one signalling frame from a series of reads. The caller arms each read with buffer()
 * or header(), then reports the completion to advance(n), which dispatches on the current stage to
 * on_type, on_length or on_header (or finishes an exact value or payload read) and moves the stage
 * on. Every refusal returns the stage to TYPE. The frame buffers are kept until release_frame() is
 * called between frames, so tlv() and http() stay valid after FRAME_DONE.
 */
#include "SSIGFrameReader.h"

#include <boost/asio/buffers_iterator.hpp>

#include <algorithm>
#include <cstring>

namespace vexa {

using ssig::SSIGHttp;
using ssig::SSIGPacket;
using ssig::SSIGTLV;

SSIGFrameReader::SSIGFrameReader()
    : m_stage(Stage::TYPE),
      m_word_bytes{0, 0, 0, 0},
      m_word(0),
      m_type(SSIGPacket::Type_UNKNOWN),
      m_length(0),
      m_copied(0),
      m_remaining(0),
      m_content_length(0)
{
}

boost::asio::streambuf& SSIGFrameReader::header()
{
    // Made lazily and capped at HEADER_LIMIT bytes; on_header and reset() free it, so it exists
    // only during a header read.
    if (!m_header)
        m_header.reset(new boost::asio::streambuf(HEADER_LIMIT));
    return *m_header;
}

boost::asio::mutable_buffer SSIGFrameReader::buffer()
{
    switch (m_stage) {
    case Stage::TYPE:
        return boost::asio::buffer(m_word_bytes, sizeof m_word_bytes);
    case Stage::TLV_LENGTH:
        // The length and then the value are read straight into the TLV's own storage at their
        // offsets, so the frame is built in place without copying.
        return boost::asio::buffer(m_tlv->data() + SSIGTLV::LENGTH_OFFSET, 4);
    case Stage::TLV_VALUE:
        return boost::asio::buffer(m_tlv->data() + SSIGTLV::COMMAND_TYPE_OFFSET, m_length);
    case Stage::HTTP_PAYLOAD:
        // Continues the body right after the bytes the header read already carried into the text.
        return boost::asio::buffer(m_http->text() + m_copied, m_remaining);
    case Stage::HTTP_HEADER:
        break;
    }
    return boost::asio::mutable_buffer();
}

void SSIGFrameReader::release_frame()
{
    // buffer() dereferences these buffers during the TLV and payload stages, so they may only be
    // freed between frames.
    if (m_stage != Stage::TYPE)
        return;
    m_tlv.reset();
    m_http.reset();
}

void SSIGFrameReader::reset()
{
    m_stage = Stage::TYPE;
    m_header.reset();
}

SSIGFrameReader::Verdict SSIGFrameReader::advance(std::size_t n)
{
    switch (m_stage) {
    case Stage::TYPE:
        return on_type();
    case Stage::TLV_LENGTH:
        return on_length();
    case Stage::TLV_VALUE:
    case Stage::HTTP_PAYLOAD:
        m_stage = Stage::TYPE;
        return Verdict::FRAME_DONE;
    case Stage::HTTP_HEADER:
        return on_header(n);
    }
    return Verdict::UNKNOWN_TYPE;
}

SSIGFrameReader::Verdict SSIGFrameReader::on_type()
{
    // Keeps the raw stream bytes in host order for type_word().
    std::memcpy(&m_word, m_word_bytes, sizeof m_word);
    m_type = SSIGPacket::parse_packet_type(m_word_bytes);
    switch (m_type) {
    case SSIGPacket::Type_TLV:
        m_tlv.reset(new SSIGTLV());
        m_stage = Stage::TLV_LENGTH;
        return Verdict::NEXT_READ;
    case SSIGPacket::Type_HTTP_POST:
    case SSIGPacket::Type_HTTP_REPLY:
        m_http.reset(new SSIGHttp(m_type));
        // Drops any header buffer left by an earlier frame.
        m_header.reset();
        m_stage = Stage::HTTP_HEADER;
        return Verdict::NEXT_READ;
    default:
        return Verdict::UNKNOWN_TYPE;
    }
}

SSIGFrameReader::Verdict SSIGFrameReader::on_length()
{
    m_length = m_tlv->get_length();
    if (m_length == 0 || m_length > MAX_TLV_LENGTH) {
        m_stage = Stage::TYPE;
        return Verdict::BAD_LENGTH;
    }
    m_stage = Stage::TLV_VALUE;
    return Verdict::NEXT_READ;
}

SSIGFrameReader::Verdict SSIGFrameReader::on_header(std::size_t n)
{
    // The header read may have taken body bytes with it: all of them go
    // into the text, the header buffer is freed.
    boost::asio::streambuf& header_bytes = header();
    const std::size_t copied = std::min(header_bytes.size(), SSIGHttp::MAX_PAYLOAD);
    auto bufs = header_bytes.data();
    std::copy(boost::asio::buffers_begin(bufs), boost::asio::buffers_begin(bufs) + copied,
              m_http->text());
    m_header.reset();
    m_copied = copied;
    m_content_length = m_http->content_length();
    // held counts body bytes past the delimiter. For example, with 120 bytes buffered and n = 100,
    // held is 20; a Content-Length of 50 leaves 30 to read, while 10 would be refused.
    const std::size_t held = copied - std::min(n, copied);
    if (m_content_length == 0 || m_content_length > MAX_CONTENT_LENGTH || m_content_length < held) {
        m_stage = Stage::TYPE;
        return Verdict::BAD_CONTENT_LENGTH;
    }
    m_remaining = m_content_length - held;
    m_stage = Stage::HTTP_PAYLOAD;
    return Verdict::NEXT_READ;
}

}  // namespace vexa
