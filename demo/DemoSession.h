// One whole session through a running gateway, as the example of the quick
// start shows it: a broker adds a connection to a server of its own, a
// client says HELLO and INVITE, the server answers VERSION and INVITE_OK, a
// datagram goes each way through the relay, and the broker removes the
// connection. Every step is printed as it happens: control messages and
// stanzas in full, other frames as their type and length, datagrams as
// SPI, sequence number and length. The client learns the gateway's
// certificate only from its TLS handshake and the broker the rtag only from
// the reply, as a real client and broker do.
//
// Threads: one thread runs a session; the test server's threads stay
// behind its own lock.
#pragma once

#include "ControlBroker.h"
#include "MediaKeys.h"
#include "TestIdentity.h"
#include "TestSessionTag.h"
#include "TlsServerConnection.h"
#include "TlsTestClient.h"
#include "TlsTestServer.h"
#include "UdpPeer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace kavri_demo {

// Where the gateway listens, from its configuration file.
struct GatewayEndpoints {
    unsigned short control = 0;       // TCPControlPort
    unsigned short signalling = 0;    // ExternalTCPPort
    unsigned short server_media = 0;  // InternalUDPPort
    std::string gateway_name;         // SSLCertKsgSni, the name the client asks for
};

class DemoSession {
public:
    // The connect to the control port: with no gateway there the session
    // fails within it.
    static constexpr std::chrono::milliseconds CONNECT_WAIT{5000};
    // Every other wait: a TLS handshake, a reply, a frame or a datagram;
    // generous for a loaded machine.
    static constexpr std::chrono::milliseconds WAIT{15000};

    DemoSession(GatewayEndpoints gateway, std::ostream& out);

    // Runs every step; true when every one was reached. On a failure the
    // step and its reason are in failure(), and the connection, if added,
    // has been removed.
    bool run();
    const std::string& failure() const { return m_failure; }

private:
    bool connect_broker();
    bool init();
    bool add_connection();
    bool server_leg();
    bool client_connects();
    bool hello_and_version();
    bool invite_and_invite_ok();
    bool client_datagram();
    bool server_datagram();
    bool remove_connection();

    // A control request sent and its reply read, both printed.
    std::optional<BrokerMessage> exchange(const std::string& command, const ControlBroker::params_t& params);
    void step(const std::string& name);
    bool fail(const std::string& reason);
    void print_stanza(const char* from_to, const char* kind, std::size_t size, const std::string& stanza);
    void print_stanza(const char* from_to, const kavri_test::SsigFrame& frame);
    void print_datagram(const char* what, const std::vector<unsigned char>& datagram);

    GatewayEndpoints m_gateway;
    std::ostream& m_out;
    int m_step = 0;
    std::string m_step_name;
    std::string m_failure;
    unsigned m_next_id = 1;

    kavri_test::TestIdentity::ptr m_server_identity;
    kavri_test::TestSessionTag m_tag;
    std::string m_connection_id;
    std::string m_rtag;
    bool m_added = false;
    ControlBroker m_broker;
    kavri_test::TlsTestServer m_server;
    std::shared_ptr<kavri_test::TlsServerConnection> m_server_leg;
    kavri_test::TlsTestClient m_client;
    kavri_test::UdpPeer m_client_udp;
    kavri_test::UdpPeer m_server_udp;
    kavri_test::MediaKeys m_client_keys = kavri_test::MediaKeys::random();
    kavri_test::MediaKeys m_server_keys = kavri_test::MediaKeys::random();
    unsigned short m_client_media_port = 0;  // the gateway's, from the INVITE_OK the client got
};

}  // namespace kavri_demo
