// The frame reader frees a complete frame when its leg is done with it, and
// never a frame still being read; its header buffer lives only while a
// header is read.
#include "SSIGFrameReader.h"

#include <gtest/gtest.h>

#include <boost/asio/streambuf.hpp>

#include <cstring>
#include <string>

using vexa::SSIGFrameReader;

namespace {

// Completes the exact read the reader asks for with bytes.
SSIGFrameReader::Verdict feed(SSIGFrameReader& r, const std::string& bytes)
{
    auto b = r.buffer();
    EXPECT_EQ(b.size(), bytes.size());
    std::memcpy(b.data(), bytes.data(), bytes.size());
    return r.advance(bytes.size());
}

// Completes a header read as the stream's read-until does: bytes land in the
// header buffer (the body's first bytes may come with them) and the read
// reports the length up to and including the delimiter.
SSIGFrameReader::Verdict feed_header(SSIGFrameReader& r, const std::string& bytes)
{
    boost::asio::streambuf& header = r.header();
    EXPECT_EQ(header.size(), 0u);
    auto out = header.prepare(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    header.commit(bytes.size());
    return r.advance(bytes.find(SSIGFrameReader::HEADER_DELIMITER) + 4);
}

}  // namespace

TEST(FrameReader, ReleaseFreesOnlyACompleteFrame)
{
    SSIGFrameReader r;
    // A TLV frame: four zero bytes, a length of 12, then command type,
    // command length (4) and command value.
    ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x00", 4)), SSIGFrameReader::Verdict::NEXT_READ);
    ASSERT_EQ(r.stage(), SSIGFrameReader::Stage::TLV_LENGTH);
    r.release_frame();  // mid-frame: kept
    ASSERT_NE(r.tlv(), nullptr);
    ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x0c", 4)), SSIGFrameReader::Verdict::NEXT_READ);
    r.release_frame();
    ASSERT_NE(r.tlv(), nullptr);
    ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x07", 12)), SSIGFrameReader::Verdict::FRAME_DONE);
    ASSERT_NE(r.tlv(), nullptr);
    EXPECT_EQ(r.tlv()->get_command_value(), 7u);

    r.release_frame();
    EXPECT_EQ(r.tlv(), nullptr);
    EXPECT_EQ(r.http(), nullptr);
    EXPECT_EQ(r.stage(), SSIGFrameReader::Stage::TYPE);

    // The next frame reads as the first did.
    ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x00", 4)), SSIGFrameReader::Verdict::NEXT_READ);
    ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x0c", 4)), SSIGFrameReader::Verdict::NEXT_READ);
    ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x09", 12)), SSIGFrameReader::Verdict::FRAME_DONE);
    EXPECT_EQ(r.tlv()->get_command_value(), 9u);
}

TEST(FrameReader, EachHttpFrameReadsItsHeaderIntoAFreshBuffer)
{
    // Header reads that take body bytes with them, a TLV in between: each
    // frame gets exactly its own bytes, none left over from the last.
    struct Case {
        std::string header_read;  // what the read-until delivers
        std::string rest;         // the body bytes still to read
        std::string body;
    };
    const Case cases[] = {
        {" /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde", "abcde"},
        {" /b HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "xyz", "xyz"},
        {" /c HTTP/1.1\r\nContent-Length: 4\r\n\r\nwxy", "z", "wxyz"},
    };
    SSIGFrameReader r;
    for (const Case& c : cases) {
        ASSERT_EQ(feed(r, "POST"), SSIGFrameReader::Verdict::NEXT_READ);
        ASSERT_EQ(r.stage(), SSIGFrameReader::Stage::HTTP_HEADER);
        ASSERT_EQ(feed_header(r, c.header_read), SSIGFrameReader::Verdict::NEXT_READ);
        ASSERT_EQ(r.stage(), SSIGFrameReader::Stage::HTTP_PAYLOAD);
        ASSERT_EQ(feed(r, c.rest), SSIGFrameReader::Verdict::FRAME_DONE);
        ASSERT_NE(r.http(), nullptr);
        EXPECT_EQ(std::string(r.http()->content(), r.http()->content_length()), c.body);
        r.release_frame();

        ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x00", 4)), SSIGFrameReader::Verdict::NEXT_READ);
        ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x0c", 4)), SSIGFrameReader::Verdict::NEXT_READ);
        ASSERT_EQ(feed(r, std::string("\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x07", 12)),
                  SSIGFrameReader::Verdict::FRAME_DONE);
        r.release_frame();
    }
}
