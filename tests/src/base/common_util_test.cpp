/*
 * Checks the vexa utility functions from outside. Base64 encoding is checked against fixed
 * vectors, and the decoder's return value and written bytes are pinned down case by case. It also
 * covers the text forms of session ids and 32-byte hashes, the rewrite of an HTTP Content-Length
 * header, the build id strings, the logging of an X.509 certificate and the AES-NI probe. The
 * certificate tests build their own self-signed certificate with OpenSSL and read what the logger
 * emitted through LogCapture. The AES-NI test compares against the flags line of /proc/cpuinfo and
 * expects the CPU report to be logged once over repeated calls.
 */
#include "CommonUtil.h"

#include "LogCapture.h"

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Adapts a std::string to the pointer-and-length form the encoder takes; the size is narrowed to
// uint32_t.
std::string b64(const std::string& s)
{
    return vexa::convert_to_base64(reinterpret_cast<const uint8_t*>(s.data()),
                                   static_cast<uint32_t>(s.size()));
}

TEST(Base64, EncodesRfc4648Vectors)
{
    // Inputs of length 0 to 6 cover every remainder modulo 3, so encodings end with two, one or no
    // padding characters.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors)
        EXPECT_EQ(v.second, b64(v.first)) << v.first;
    // The expected text uses only '+' and '/', so the encoder's alphabet has those two as its last
    // characters, as in standard base64.
    const uint8_t high[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ("+/+/", vexa::convert_to_base64(high, 3));
}

// One decoder call: the text, the output size passed, the expected return (1 or 0) and the bytes
// expected at the start of the buffer.
struct DecodeCase {
    const char* text;
    uint32_t size;
    int result;
    std::vector<uint8_t> written;  // the bytes written, in a buffer prefilled with 0xEE
};

TEST(Base64, DecodeTable)
{
    // With room, each '=' is written as a zero byte ("Zm8=" into 3 gives 'f','o',0). A size
    // smaller than the data returns 0 after writing a prefix ("Zm9vYmFy" into 5 gives five bytes).
    // Empty text and an unfinished last group return 1.
    const DecodeCase cases[] = {
        {"Zm9vYmFy", 6, 1, {'f', 'o', 'o', 'b', 'a', 'r'}},
        {"Zm9vYmFy", 5, 0, {'f', 'o', 'o', 'b', 'a'}},
        {"Zm8=", 2, 1, {'f', 'o'}},
        {"Zm8=", 1, 0, {'f'}},
        {"Zm8=", 3, 1, {'f', 'o', 0}},
        {"Zg==", 1, 1, {'f'}},
        {"Zg==", 2, 1, {'f', 0}},
        {"Zg==", 3, 1, {'f', 0, 0}},
        {"Zm=a", 4, 0, {}},
        {"Zm8", 4, 1, {}},
        {"", 4, 1, {}},
        {"Zm9vZm8", 4, 1, {'f', 'o', 'o'}},  // trailing characters ignored
        {"====", 4, 0, {}},
        {"A=B=", 4, 0, {}},
        {"Zg==Zg==", 8, 0, {}},  // padding before the last group
        {"Zm9*", 4, 0, {}},
        {"Zm9v", 0, 0, {}},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        // Successful cases must leave everything after the listed bytes untouched; failed ones are
        // held only to the size limit below.
        EXPECT_EQ(c.result, vexa::convert_from_base64(c.text, out, c.size))
            << c.text << " into " << c.size;
        // Prefix of what was written, then untouched bytes.
        for (size_t i = 0; i < c.written.size(); ++i)
            EXPECT_EQ(c.written[i], out[i]) << c.text << " byte " << i;
        if (c.result == 1) {
            for (size_t i = c.written.size(); i < sizeof out; ++i)
                EXPECT_EQ(0xEE, out[i]) << c.text << " wrote past the data at " << i;
        }
        // This holds for failures too, so a rejected input that still overran the given size is
        // caught.
        for (size_t i = c.size; i < sizeof out; ++i)
            EXPECT_EQ(0xEE, out[i]) << c.text << " wrote past size at " << i;
    }
}

TEST(Base64, RoundTripsEveryLength)
{
    std::string data;
    for (int len = 0; len < 70; ++len) {
        const std::string text = b64(data);
        // Every 3 input bytes, rounded up, give 4 characters: 4 bytes give 8.
        ASSERT_EQ((data.size() + 2) / 3 * 4, text.size());
        // Two spare bytes cover the worst last group, one data byte and two '=' that write three
        // bytes.
        std::vector<uint8_t> out(data.size() + 2, 0);
        // Padding bytes are written when there is room, so leave room.
        ASSERT_EQ(1, vexa::convert_from_base64(text, out.data(), static_cast<uint32_t>(out.size())));
        EXPECT_EQ(data, std::string(out.begin(), out.begin() + data.size()));
        // Byte values follow len * 37 + 11 truncated to char, so the data mixes high and low
        // bytes.
        data += static_cast<char>(len * 37 + 11);
    }
}

// get_session_id_b64 takes 8 bytes and encodes them with a zero ninth byte appended; 9 bytes is a
// multiple of 3, so the 12 characters carry no padding.
TEST(SessionId, NineBytesWithAZero)
{
    const uint8_t zeros[8] = {0};
    EXPECT_EQ("AAAAAAAAAAAA", vexa::get_session_id_b64(zeros));
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0};
    EXPECT_EQ(vexa::convert_to_base64(nine, 9), vexa::get_session_id_b64(id));
    EXPECT_EQ("AQIDBAUGBwgA", vexa::get_session_id_b64(id));
}

// The 32 bytes come out as lowercase hex in four space-separated groups of 8 bytes each; the
// signature form must give the same text.
TEST(HashText, FourGroups)
{
    uint8_t h[32];
    for (int i = 0; i < 32; ++i)
        h[i] = static_cast<uint8_t>(i * 8 + 1);
    const std::string t = vexa::xml_hash_to_string(h);
    EXPECT_EQ("0109111921293139 4149515961697179 81899199a1a9b1b9 c1c9d1d9e1e9f1f9", t);
    EXPECT_EQ(t, vexa::xml_signature_to_string(h));
}

TEST(ContentLength, Rewritten)
{
    // Spaces around the old value are dropped and the new value is old plus delta: 42 + 8 = 50,
    // then 50 - 60 = -10, written even when negative.
    std::string m = "POST / HTTP/1.1\r\nContent-Length:   42 \r\n\r\n<KAVRI><HELLO/></KAVRI>";
    vexa::update_http_content_length(m, 8);
    EXPECT_EQ("POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n<KAVRI><HELLO/></KAVRI>", m);
    vexa::update_http_content_length(m, -60);
    EXPECT_EQ("POST / HTTP/1.1\r\nContent-Length: -10\r\n\r\n<KAVRI><HELLO/></KAVRI>", m);

    // No header, a header followed by text other than the XML body, and a non-numeric value must
    // each leave the message exactly as it was.
    for (std::string bad : {"no header <KAVRI>", "Content-Length: 1\r\n\r\nno body",
                            "Content-Length: x1\r\n\r\n<KAVRI>"}) {
        const std::string before = bad;
        vexa::update_http_content_length(bad, 5);
        EXPECT_EQ(before, bad);
    }
}

TEST(BuildId, Texts)
{
    EXPECT_EQ("1.14.1.0", vexa::get_build_id());
    char buf[256];
    vexa::vexa_get_build_id(buf);
    EXPECT_TRUE(boost::algorithm::ends_with(std::string(buf), " 1.14.1.984")) << buf;
}

// A 2048-bit self-signed certificate with a v3 extension.
std::unique_ptr<X509, decltype(&X509_free)> make_certificate(const std::string& cn = "print.test")
{
    // The key is freed here after X509_set_pubkey and X509_sign have used it; version value 2 is
    // X.509 v3, valid for one hour from now.
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               static_cast<int>(cn.size()), -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    // A basicConstraints extension gives the dump an "X509v3 " section that the printing test
    // checks is filtered out.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "CA:FALSE");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert.get(), key, EVP_sha256());
    EVP_PKEY_free(key);
    return cert;
}

TEST(PrintCertificate, FiltersKeyMaterialAndDumps)
{
    auto cert = make_certificate();
    LogCapture cap;
    vexa::logger_t lg;
    vexa::print_x509_cert(lg, boost::log::trivial::info, cert.get(), "server");
    const auto lines = cap.lines();
    ASSERT_GT(lines.size(), 3u);
    // Every line after the header must carry the "Certificate:   --> " prefix, whose 19 characters
    // are skipped to get the piece.
    EXPECT_NE(std::string::npos, lines[0].find("info    : Certificate: server"));
    bool subject = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        const auto at = l.find("Certificate:   --> ");
        ASSERT_NE(std::string::npos, at) << l;
        const std::string piece = l.substr(at + 19);
        EXPECT_FALSE(piece.empty());
        // Lines starting with validity, key numbers or extension headings, and hex rows like
        // "ab:cd:", must all have been filtered out.
        for (const char* dropped : {"Validity", "Exponent", "Modulus", "X509v3 "})
            EXPECT_NE(0u, piece.rfind(dropped, 0)) << piece;
        EXPECT_FALSE(piece.size() > 4 && std::isxdigit(static_cast<unsigned char>(piece[0])) &&
                     std::isxdigit(static_cast<unsigned char>(piece[1])) && piece[2] == ':')
            << piece;
        // Either spelling is accepted, since OpenSSL's name printing may or may not put spaces
        // around '='.
        subject = subject || piece.find("Subject: CN=print.test") != std::string::npos ||
                  piece.find("Subject: CN = print.test") != std::string::npos;
    }
    EXPECT_TRUE(subject) << cap.text();
}

// A peer's certificate says what the peer wants it to say: its names reach
// the log with their control bytes escaped.
TEST(PrintCertificate, PeerNamesAreEscaped)
{
    // The common name carries an escape sequence, a bell and a backslash; the log must show them
    // as \x1b, \x07 and a doubled backslash, with no raw control bytes.
    auto cert = make_certificate("print.test\x1b[2J\x07\\");
    LogCapture cap;
    vexa::logger_t lg;
    vexa::print_x509_cert(lg, boost::log::trivial::info, cert.get(), "client");
    EXPECT_NE(std::string::npos, cap.text().find("print.test\\x1b[2J\\x07\\\\")) << cap.text();
    EXPECT_EQ(std::string::npos, cap.text().find('\x1b'));
    EXPECT_EQ(std::string::npos, cap.text().find('\x07'));
}

TEST(PrintCertificate, NullCertificateLogsNothing)
{
    LogCapture cap;
    vexa::logger_t lg;
    // A null certificate gives no output at all, not even the header line.
    vexa::print_x509_cert(lg, boost::log::trivial::info, nullptr, "none");
    EXPECT_EQ("", cap.text());
}

// Only the first "flags" line is read, since the loop returns on it; without such a line every
// flag reads as absent.
bool cpu_has(const std::string& flag)
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;)
            if (w == flag)
                return true;
        return false;
    }
    return false;
}

TEST(AesNi, MatchesCpuinfoAndLogsOnce)
{
    LogCapture cap;
    // All three flags are needed for the probe to report support.
    const bool expected = cpu_has("aes") && cpu_has("pclmulqdq") && cpu_has("ssse3");
    EXPECT_EQ(expected, vexa::aes_ni_supported());
    // The second call must answer alike without logging again, as the counts of 1 below require.
    EXPECT_EQ(expected, vexa::aes_ni_supported());
    EXPECT_EQ(1u, cap.count("CPUInfo = { "));
    EXPECT_EQ(1u, cap.count(std::string("AES-NI is supported: ") + (expected ? "yes!" : "no")));

    // Disallowing AES-NI makes the probe report false whatever the CPU has; allowing it again
    // restores the detected value.
    vexa::set_aes_ni_allowed(false);
    EXPECT_FALSE(vexa::aes_ni_supported());
    vexa::set_aes_ni_allowed(true);
    EXPECT_EQ(expected, vexa::aes_ni_supported());
}

}  // namespace
