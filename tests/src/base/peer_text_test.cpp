/*
 * Checks that peer_text escapes control bytes, backslashes and bytes outside printable ASCII, and
 * that input longer than PEER_TEXT_BOUND bytes is cut, with a marker giving the original length.
 */
#include "PeerText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vexa::peer_text;

TEST(PeerText, EscapesEverythingThatIsNotPrintableAscii)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"sg.kavri.test", "sg.kavri.test"},
        {"a\\b", "a\\\\b"},
        {"x\r\n2026-12-12T00:00:00Z info : forged", "x\\r\\n2026-12-12T00:00:00Z info : forged"},
        {"\t", "\\t"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[31m", "\\x1b[31m"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},  // UTF-8 too: the log is ASCII
        {" ~", " ~"},
    };
    // Named escapes cover \r, \n and \t; other bytes become \x with two lowercase hex digits.
    for (const auto& c : cases)
        EXPECT_EQ(c.out, peer_text(c.in)) << c.in;
}

TEST(PeerText, IsCutPastTheBoundAndSaysHowLongItWas)
{
    const std::string at_bound(vexa::PEER_TEXT_BOUND, 'a');
    EXPECT_EQ(at_bound, peer_text(at_bound));
    const std::string longer = at_bound + "bc";
    // The 258 in the marker is 256 kept bytes plus the two extra.
    EXPECT_EQ(at_bound + "\xe2\x80\xa6(cut, 258 bytes)", peer_text(longer));
    // The bound counts the peer's bytes, not the escaped ones.
    const std::string newlines(1000, '\n');
    std::string expected;
    // Each newline becomes two characters, so the kept output is twice the bound.
    for (std::size_t i = 0; i < vexa::PEER_TEXT_BOUND; ++i)
        expected += "\\n";
    EXPECT_EQ(expected + "\xe2\x80\xa6(cut, 1000 bytes)", peer_text(newlines));
}

}  // namespace
