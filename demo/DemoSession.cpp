/*
 * Runs one scripted session through a running gateway, with this process acting as the broker, the
 * client and the server. run calls the step methods in a fixed order joined by &&, so the first
 * step that returns false ends the sequence. Each step opens with step(), which numbers and names
 * it, and reports trouble through fail(), which records that number and name with the reason.
 * Later steps depend on state set by earlier ones: add_connection sets m_rtag and m_added,
 * server_leg sets m_server_leg, and invite_and_invite_ok sets m_client_media_port. If any step
 * fails after the connection was added, run removes it.
 */
#include "DemoSession.h"

#include "HelloBuilder.h"
#include "KsdpMessage.h"
#include "MediaSender.h"
#include "ReceivedHello.h"
#include "ReceivedVersion.h"
#include "ServerReplies.h"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <sstream>

namespace kavri_demo {

namespace {

using namespace kavri_test;

// Used as the name on the server's self-signed identity, as server-sni in add-connection, and in
// the client's HELLO.
const char* const SERVER_NAME = "server.demo.kavri.test";
// The server address given to the gateway, and the only media address the client accepts from an
// INVITE_OK.
const char* const LOOPBACK = "127.0.0.1";

// A random (version 4) UUID: the gateway takes it as the session's log id.
std::string random_uuid()
{
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    // Sets the version nibble of byte 6 to 4 and leaves its low nibble random; for example, 0xA7
    // becomes 0x47.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // Sets the variant bits by forcing the top two bits of byte 8 to 10; for example, 0xFF becomes
    // 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // The buffer holds 32 hex digits, 4 hyphens and the terminating NUL, which makes 37 bytes.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Drops every '\r' wherever it occurs, not only at line ends, so CRLF text splits cleanly on '\n'.
std::string without_cr(std::string s)
{
    std::string out;
    for (char c : s)
        if (c != '\r')
            out += c;
    return out;
}

// Each line of text, indented; a missing last line end is added.
std::string indented(const std::string& text)
{
    // getline splits on '\n' and still returns a final line that has no newline. Empty text gives
    // empty output.
    std::istringstream lines(without_cr(text));
    std::string line, out;
    while (std::getline(lines, line))
        out += "    " + line + "\n";
    return out;
}

std::string subject_of(const std::vector<unsigned char>& der)
{
    const unsigned char* p = der.data();
    // d2i_X509 advances p past the parsed bytes. Empty or unparsable DER yields nullptr, which is
    // reported as "(no certificate)".
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert)
        return "(no certificate)";
    char name[256] = {};
    // Names longer than the 256-byte buffer are truncated rather than overflowing it.
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    X509_free(cert);
    return name;
}

const char* frame_kind(const SsigFrame& f)
{
    switch (f.kind) {
    case SsigFrame::Kind::Post:
        return "POST frame";
    case SsigFrame::Kind::Reply:
        return "reply frame";
    case SsigFrame::Kind::Tlv:
        return "TLV frame";
    // Any other Kind value falls through to this catch-all text.
    default:
        return "unknown frame";
    }
}

std::string tlv_name(uint32_t command)
{
    switch (command) {
    case SsigFrame::INVITE:
        return "INVITE";
    case SsigFrame::INVITE_OK:
        return "INVITE_OK";
    case SsigFrame::NOT_ACCEPTABLE:
        return "NOT_ACCEPTABLE";
    default:
        // A command not named above is printed as its decimal number.
        return "command " + std::to_string(command);
    }
}

// The part of an HTTP-like frame after its header.
std::string http_body(const std::string& frame)
{
    // For "POST / X\r\nA: b\r\n\r\nxyz" this returns "xyz". With no blank line, the whole frame
    // comes back.
    const std::size_t end = frame.find("\r\n\r\n");
    return end == std::string::npos ? frame : frame.substr(end + 4);
}

// A TLV frame of the expected command.
bool is_tlv(const std::optional<SsigFrame>& f, uint32_t command)
{
    // Returns false for no frame, for a non-TLV frame, or for another command. The short-circuit
    // means tlv_command is called only on TLV frames.
    return f && f->kind == SsigFrame::Kind::Tlv && f->tlv_command() == command;
}

}  // namespace

// These initialisers rely on the header's declaration order. m_server_identity is built before
// m_tag, which hashes its DER, and before m_server, which serves it.
DemoSession::DemoSession(GatewayEndpoints gateway, std::ostream& out)
    : m_gateway(std::move(gateway)),
      m_out(out),
      m_server_identity(TestIdentity::self_signed(SERVER_NAME)),
      m_tag(TestSessionTag::tovik(m_server_identity->der())),
      m_connection_id(random_uuid()),
      m_server(m_server_identity)
{
}

void DemoSession::step(const std::string& name)
{
    m_step_name = name;
    // The counter is incremented before printing, so steps are numbered from 1.
    m_out << "Step " << ++m_step << ": " << name << "\n" << std::flush;
}

bool DemoSession::fail(const std::string& reason)
{
    // The reason is attributed to the step most recently started. Returning false lets callers
    // write "return fail(...)".
    m_failure = "step " + std::to_string(m_step) + " (" + m_step_name + ") failed: " + reason;
    return false;
}

bool DemoSession::run()
{
    step("the server listens for the gateway's server leg");
    // A port of 0 means the test server could not listen. The two UDP peers are checked in this
    // same step.
    if (m_server.port() == 0)
        return fail("the server could not listen on " + std::string(LOOPBACK));
    if (!m_client_udp.is_bound() || !m_server_udp.is_bound())
        return fail("the media sockets could not be bound on " + std::string(LOOPBACK));
    m_out << "  server: " << LOOPBACK << ":" << m_server.port() << ", certificate "
          << subject_of(m_server_identity->der()) << "\n"
          << "  broker: the session tag (ctag) for this server and a new session:\n    " << m_tag.text() << "\n"
          << std::flush;

    // Order matters here, because each later step uses what an earlier one stored (rtag, server
    // leg, the gateway's media port).
    const bool ok = connect_broker() && init() && add_connection() && server_leg() && client_connects() &&
                    hello_and_version() && invite_and_invite_ok() && client_datagram() && server_datagram() &&
                    remove_connection();
    // m_added is true only between an accepted add-connection and an accepted remove-connection.
    // The cleanup reply is printed but not checked.
    if (!ok && m_added) {
        // The connection goes whatever step failed.
        m_out << "Removing the connection after the failure\n" << std::flush;
        exchange("remove-connection", {{"rtag", m_rtag}});
    }
    if (ok)
        m_out << "Every step reached: the session went through the gateway and was removed.\n" << std::flush;
    return ok;
}

std::optional<BrokerMessage> DemoSession::exchange(const std::string& command, const ControlBroker::params_t& params)
{
    // Request ids run 1, 2, 3 and so on, one per exchange, including the cleanup exchange.
    const std::string request = ControlBroker::request(command, params, std::to_string(m_next_id++));
    m_out << "  broker -> gateway:\n" << indented(request) << std::flush;
    // A failed send returns nullopt, just like a missing reply, so callers report both as "no
    // reply".
    if (!m_broker.send(request))
        return std::nullopt;
    auto reply = m_broker.read_message(WAIT);
    if (reply)
        m_out << "  gateway -> broker:\n" << indented(reply->raw) << std::flush;
    return reply;
}

bool DemoSession::connect_broker()
{
    step("the broker connects to the control channel");
    const std::string where = std::string(LOOPBACK) + ":" + std::to_string(m_gateway.control);
    // The shorter CONNECT_WAIT makes a run with no gateway listening fail quickly, instead of
    // after the full WAIT.
    if (!m_broker.connect(m_gateway.control, false, CONNECT_WAIT))
        return fail("no gateway listens on " + where + "; start one with `make run` in another terminal");
    m_out << "  broker: connected to " << where << "\n" << std::flush;
    return true;
}

bool DemoSession::init()
{
    step("init: the gateway goes online");
    const auto reply = exchange("init", {});
    if (!reply)
        return fail("no reply to init");
    // A missing result element compares unequal to "ok" and so counts as a failure.
    if (reply->element("result") != std::string("ok"))
        return fail("init was not answered ok");
    return true;
}

bool DemoSession::add_connection()
{
    step("add-connection: the gateway connects to the server");
    // These parameters are the server's loopback address and listening port, the ctag, the random
    // connection id and the name the gateway should ask the server for.
    ControlBroker::params_t params = {{"ip-address", LOOPBACK},
                                      {"tcp-port", std::to_string(m_server.port())},
                                      {"ctag", m_tag.text()},
                                      {"connection-id", m_connection_id},
                                      {"server-sni", SERVER_NAME}};
    const auto reply = exchange("add-connection", params);
    if (!reply)
        return fail("no reply to add-connection");
    if (reply->element("result") != std::string("ok"))
        return fail("add-connection was refused (Invalid: the gateway's log says why)");
    // A missing rtag becomes the empty string and is rejected just below.
    m_rtag = reply->element("rtag").value_or("");
    if (m_rtag.empty())
        return fail("the reply carries no rtag");
    // This is set only once an rtag is known, so the cleanup in run always has one to send.
    m_added = true;
    m_out << "  broker: the rtag, for the client and for remove-connection:\n    " << m_rtag << "\n" << std::flush;
    return true;
}

bool DemoSession::server_leg()
{
    step("the gateway's server leg reaches the server");
    // Waits up to WAIT for the TLS connection that the gateway opens to the server after
    // add-connection.
    m_server_leg = m_server.accept(WAIT);
    if (!m_server_leg)
        return fail("the gateway did not complete a TLS connection to the server on " + std::string(LOOPBACK) +
                    ":" + std::to_string(m_server.port()));
    m_out << "  server: TLS connection from the gateway, " << m_server_leg->protocol() << ", server name "
          << m_server_leg->sni().value_or("(none)") << ", the gateway's certificate "
          << subject_of(m_server_leg->client_certificate_der()) << "\n"
          << std::flush;
    return true;
}

bool DemoSession::client_connects()
{
    step("the client connects to the gateway's signalling port");
    const std::string where = std::string(LOOPBACK) + ":" + std::to_string(m_gateway.signalling);
    if (!m_client.connect(m_gateway.signalling, m_gateway.gateway_name, WAIT))
        return fail("no TLS connection to " + where);
    const auto& der = m_client.server_certificate_der();
    m_out << "  client: TLS connection to " << where << ", " << m_client.protocol() << ", server name "
          << m_gateway.gateway_name << ", the gateway's certificate " << subject_of(der) << "\n"
          << std::flush;
    // What a client checks before it trusts the gateway: the rtag names
    // this certificate for this session.
    const auto named = TestSessionTag::tovik_thumbprint(m_rtag);
    // The thumbprint carried in the rtag must equal one computed from the ctag's session id and
    // the DER this client actually received. An absent thumbprint also fails.
    if (!named || *named != TestSessionTag::thumbprint(m_tag.session_id(), der))
        return fail("the rtag does not name the certificate the gateway presented");
    m_out << "  client: the rtag's thumbprint is this certificate's\n" << std::flush;
    return true;
}

void DemoSession::print_stanza(const char* from_to, const char* kind, std::size_t size, const std::string& stanza)
{
    m_out << "  " << from_to << ": " << kind << ", " << size << " bytes, its stanza:\n"
          << indented(stanza) << std::flush;
}

// Takes the size from the whole frame's bytes and the stanza from its body.
void DemoSession::print_stanza(const char* from_to, const SsigFrame& frame)
{
    print_stanza(from_to, frame_kind(frame), frame.bytes.size(), frame.body);
}

bool DemoSession::hello_and_version()
{
    step("HELLO from the client, VERSION from the server");
    // An empty string means the HELLO could not be built for this rtag.
    const std::string hello = HelloBuilder::for_tag(m_rtag, SERVER_NAME).frame(m_rtag);
    if (hello.empty() || !m_client.send(hello))
        return fail("the client could not send its HELLO");
    // The printed size covers the whole frame, header included, while only the body after the
    // header is shown.
    print_stanza("client -> gateway", "POST frame", hello.size(), http_body(hello));

    const auto at_server = m_server_leg->read_frame(WAIT);
    if (!at_server)
        return fail("no HELLO reached the server");
    print_stanza("gateway -> server", *at_server);
    const auto received = ReceivedHello::parse(at_server->bytes);
    // validate returns 0 on success. The server checks against the ctag, while the client checks
    // the VERSION against the rtag, since each side holds a different tag.
    if (!received || received->validate(m_tag.text()) != 0)
        return fail("the server's HELLO does not verify against the ctag");

    // An empty result means no VERSION could be built from this HELLO and ctag.
    const std::string version = server_replies::version_for(*received, m_tag.text());
    if (version.empty() || !m_server_leg->send(version))
        return fail("the server could not send its VERSION");
    print_stanza("server -> gateway", "reply frame", version.size(), http_body(version));

    const auto at_client = m_client.read_frame(WAIT);
    if (!at_client)
        return fail("no VERSION reached the client");
    print_stanza("gateway -> client", *at_client);
    const auto v = ReceivedVersion::parse(at_client->bytes);
    if (!v || v->validate(m_rtag) != 0)
        return fail("the client's VERSION does not verify against the rtag");
    return true;
}

bool DemoSession::invite_and_invite_ok()
{
    step("INVITE from the client, INVITE_OK from the server");
    // The client names its session with the tag it has, the rtag.
    const std::string invite = KsdpMessage::invite(m_rtag, m_client_keys).frame(SsigFrame::INVITE);
    if (!m_client.send(invite))
        return fail("the client could not send its INVITE");
    m_out << "  client -> gateway: INVITE, TLV frame, " << invite.size() << " bytes\n" << std::flush;

    const auto at_server = m_server_leg->read_frame(WAIT);
    // No frame within WAIT, a non-TLV frame, or a different command all count as no INVITE.
    if (!is_tlv(at_server, SsigFrame::INVITE))
        return fail("no INVITE reached the server");
    m_out << "  gateway -> server: INVITE, TLV frame, " << at_server->bytes.size() << " bytes\n" << std::flush;

    const std::string ok =
        KsdpMessage::invite_ok(m_server_keys, LOOPBACK, m_server_udp.port()).frame(SsigFrame::INVITE_OK);
    if (!m_server_leg->send(ok))
        return fail("the server could not send its INVITE_OK");
    m_out << "  server -> gateway: INVITE_OK, TLV frame, " << ok.size() << " bytes, the server's media at "
          << LOOPBACK << ":" << m_server_udp.port() << "\n"
          << std::flush;

    const auto at_client = m_client.read_frame(WAIT);
    if (!at_client)
        return fail("no INVITE_OK reached the client");
    // The message names what arrived instead. For a TLV frame it adds the command name, as in "a
    // TLV frame NOT_ACCEPTABLE".
    if (at_client->kind != SsigFrame::Kind::Tlv || at_client->tlv_command() != SsigFrame::INVITE_OK)
        return fail(std::string("the client received a ") + frame_kind(*at_client) +
                    (at_client->kind == SsigFrame::Kind::Tlv ? " " + tlv_name(at_client->tlv_command()) : "") +
                    " instead of an INVITE_OK (the gateway's log says why)");
    const KsdpMessage received = KsdpMessage::from(*at_client);
    const std::string address = received.value("cipa").value_or("");
    // cprt is read as a big-endian 16-bit value, so bytes 0x1F 0x90 give 8080. A missing or
    // unreadable value gives 0, which is rejected below.
    m_client_media_port = KsdpMessage::read_be16(received.value("cprt")).value_or(0);
    m_out << "  gateway -> client: INVITE_OK, TLV frame, " << at_client->bytes.size()
          << " bytes, the gateway's media at " << address << ":" << m_client_media_port << "\n"
          << std::flush;
    // The address must match LOOPBACK exactly, and port 0 means cprt was missing or unreadable.
    if (address != LOOPBACK || m_client_media_port == 0)
        return fail("this example reaches the gateway's media on " + std::string(LOOPBACK) +
                    " only; the INVITE_OK names " + address + ":" + std::to_string(m_client_media_port) +
                    " (ExternalRoutableIP, ExternalUDPPort)");
    return true;
}

void DemoSession::print_datagram(const char* what, const std::vector<unsigned char>& d)
{
    // A datagram shorter than 8 bytes prints an empty SPI and sequence 0.
    char spi[9] = "";
    uint32_t sequence = 0;
    if (d.size() >= 8) {
        std::snprintf(spi, sizeof spi, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
        // Bytes 4 to 7 form a big-endian sequence number, so 00 00 01 02 gives 258.
        sequence = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | uint32_t(d[7]);
    }
    m_out << "  " << what << ": datagram SPI " << spi << ", sequence " << sequence << ", " << d.size()
          << " bytes\n"
          << std::flush;
}

bool DemoSession::client_datagram()
{
    step("a datagram from the client to the server");
    // The client's first: it tells the relay where the client is.
    MediaSender sender(m_client_keys);
    const auto datagram = sender.next();
    // Sends to the gateway's client-facing media port learned from the INVITE_OK.
    if (!m_client_udp.send_to(m_client_media_port, datagram))
        return fail("the client could not send to " + std::string(LOOPBACK) + ":" +
                    std::to_string(m_client_media_port));
    print_datagram(("client -> gateway " + std::string(LOOPBACK) + ":" + std::to_string(m_client_media_port)).c_str(),
                   datagram);
    // The remaining time is recomputed on each pass, so stray datagrams that do not match byte for
    // byte are skipped without extending the total wait beyond WAIT.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail("the datagram did not reach the server");
        const auto got = m_server_udp.receive(left);
        if (got == datagram)
            break;
    }
    print_datagram("gateway -> server (unchanged)", datagram);
    return true;
}

bool DemoSession::server_datagram()
{
    step("a datagram from the server to the client");
    MediaSender sender(m_server_keys);
    const auto datagram = sender.next();
    // Sends to the gateway's server-side port from the configuration. This runs after
    // client_datagram, so the relay has already heard from the client.
    if (!m_server_udp.send_to(m_gateway.server_media, datagram))
        return fail("the server could not send to " + std::string(LOOPBACK) + ":" +
                    std::to_string(m_gateway.server_media));
    print_datagram(
        ("server -> gateway " + std::string(LOOPBACK) + ":" + std::to_string(m_gateway.server_media)).c_str(),
        datagram);
    // This uses the same deadline loop as client_datagram: only an exact copy within WAIT counts
    // as arrival.
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail("the datagram did not reach the client");
        const auto got = m_client_udp.receive(left);
        if (got == datagram)
            break;
    }
    print_datagram("gateway -> client (unchanged)", datagram);
    return true;
}

bool DemoSession::remove_connection()
{
    step("remove-connection: the session ends");
    // This is the same request run sends as cleanup, keyed only by the rtag.
    const auto reply = exchange("remove-connection", {{"rtag", m_rtag}});
    if (!reply)
        return fail("no reply to remove-connection");
    if (reply->element("result") != std::string("ok"))
        return fail("remove-connection was not answered ok");
    // Cleared as soon as removal is accepted, so a failure in the close checks below does not make
    // run send remove-connection a second time.
    m_added = false;
    // The gateway closes both legs.
    if (!m_client.wait_closed(WAIT))
        return fail("the gateway did not close the client's connection");
    if (!m_server_leg->wait_closed(WAIT))
        return fail("the gateway did not close its server leg");
    m_out << "  client and server: the gateway closed both TLS connections\n" << std::flush;
    return true;
}

}  // namespace kavri_demo
