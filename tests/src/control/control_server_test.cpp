// The listener: construction errors, the connection limit, TLS set-up and
// the quiet listener after "shutdown".
#include "ControlServerFixture.h"
#include "ControlTlsFixture.h"

#include "CertTestTools.h"
#include "StartFailure.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Listener : public ControlServerTest {};

TEST_F(Listener, ConstructionErrorsNameTheFailingStep)
{
    auto first = std::make_shared<vexa::XMLTCPControlServer>("sni", "127.0.0.1", "0", cm);
    const std::string port = std::to_string(first->local_port());
    try {
        vexa::XMLTCPControlServer("sni", "127.0.0.1", port, cm);
        ADD_FAILURE() << "bound a port in use";
    } catch (const vexa::StartFailure& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind: ", 0), 0u) << e.what();
        EXPECT_EQ(e.cause(), "control channel 127.0.0.1:" + port + ": " + e.what());
    }
    try {
        vexa::XMLTCPControlServer("sni", "127.0.0.1", "no-such-service-name", cm);
        ADD_FAILURE() << "resolved a bad service";
    } catch (const vexa::StartFailure& e) {
        EXPECT_EQ(std::string(e.what()).rfind("resolve: ", 0), 0u) << e.what();
        EXPECT_EQ(e.cause(), std::string("control channel 127.0.0.1:no-such-service-name: ") + e.what());
    }
    EXPECT_TRUE(log.contains("XML TCP control server is up: 127.0.0.1:" + port));
    // The error text lacks the address and port; the record before the
    // throw names them, as the failure's cause does.
    EXPECT_EQ(log.count("error   : control channel 127.0.0.1:" + port + ": bind: "), 1u);
    EXPECT_EQ(log.count("error   : control channel 127.0.0.1:no-such-service-name: resolve: "), 1u);
    first->stop();
}

struct LimitCase {
    const char* setting;
    int allowed;
};

class Limit : public ControlServerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Limit, CountBeforeThisConnectionMayReachTheSetting)
{
    set("TCPControlMaxConnections", GetParam().setting);
    start_server();
    std::vector<std::unique_ptr<ControlBroker>> open;
    for (int i = 0; i < GetParam().allowed; ++i) {
        open.push_back(connect());
        EXPECT_EQ(exchange(*open.back(), "get-info").id, "0") << "connection " << i;
    }
    // Refused when its first message makes it a broker's: the message is
    // neither carried out nor answered.
    ControlBroker refused;
    ASSERT_TRUE(refused.connect(server->local_port()));
    ASSERT_TRUE(refused.send_command("init", {}, "refused"));
    EXPECT_FALSE(refused.read_message(std::chrono::milliseconds(500)));
    EXPECT_TRUE(refused.wait_closed());  // closed without a word
    EXPECT_TRUE(log.wait_for("cannot open another control connection because it exceeds the limit (opened-channels=" +
                             std::to_string(GetParam().allowed) + "). Dropping the connect request from 127.0.0.1:"));
    EXPECT_FALSE(server->is_online());
    EXPECT_EQ(log.count("Received command: init"), 0u);
    // The listener goes on serving the connections it has.
    EXPECT_EQ(exchange(*open.front(), "get-info").id, "1");
    // And admits again once one closes.
    open.pop_back();
    EXPECT_TRUE(log.wait_for("Closing XMLTCP control connection to"));
    auto again = connect();
    EXPECT_EQ(exchange(*again, "get-info").id, "0");
}

INSTANTIATE_TEST_SUITE_P(Settings, Limit,
                         ::testing::Values(LimitCase{"10", 11}, LimitCase{"0", 1}, LimitCase{"abc", 1},
                                           LimitCase{"2", 3}));

class SilentPeers : public ControlServerTest {};

TEST_F(SilentPeers, AreClosedSoTheBrokerGetsInOverTcp)
{
    const std::chrono::milliseconds first_message(1200);
    expect_silent_peers_closed_then_broker_gets_in(
        {
            {"sends nothing", false, "", SilentPeer::closed::counted_silent, first_message},
            // Bytes do not hold the deadline off; only a whole message does.
            {"sends a header but never its document", false, "KAVRI-SG/1.0 TYPE=XML ID=1 LENGTH=80\r\n<?xml",
             SilentPeer::closed::counted_handshake, first_message},
        },
        false);
}

TEST_F(Listener, NegativeLimitNeverRefuses)
{
    set("TCPControlMaxConnections", "-1");
    start_server();
    std::vector<std::unique_ptr<ControlBroker>> open;
    for (int i = 0; i < 30; ++i) {
        open.push_back(connect());
        EXPECT_EQ(exchange(*open.back(), "get-info").id, "0");
    }
    EXPECT_FALSE(log.contains("exceeds the limit"));
}

TEST_F(Listener, LimitIsReadAtEveryAccept)
{
    start_server();
    auto a = connect();
    auto b = connect();
    EXPECT_EQ(exchange(*a, "get-info").id, "0");
    EXPECT_EQ(exchange(*b, "get-info").id, "0");
    // Lowered while two are open: the next one is refused at its first
    // message.
    set("TCPControlMaxConnections", "1");
    ControlBroker refused;
    ASSERT_TRUE(refused.connect(server->local_port()));
    ASSERT_TRUE(refused.send_command("get-info", {}, "refused"));
    EXPECT_FALSE(refused.read_message(std::chrono::milliseconds(500)));
    EXPECT_TRUE(refused.wait_closed());
    EXPECT_TRUE(log.wait_for("exceeds the limit (opened-channels=2). Dropping the connect request from"));
    // Raised again: admitted without a restart.
    set("TCPControlMaxConnections", "2");
    auto c = connect();
    EXPECT_EQ(exchange(*c, "get-info").id, "0");
    EXPECT_EQ(server->connection_count(), 3u);
}

TEST_F(Listener, PeersThatResetAtOnceDoNotStopTheListener)
{
    start_server();
    // Each peer is gone (reset) by the time its accept is handled, so reading
    // its address may fail; the listener must carry on either way.
    for (int i = 0; i < 50; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->local_port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    auto b = connect();
    EXPECT_EQ(exchange(*b, "get-info").id, "0");
    // Gone before a word: each is counted as silent, none written about.
    EXPECT_TRUE(wait_closed_before_broker(ClosedBeforeBroker::of(50, 0, 0, 0))) << closed_before_broker();
    EXPECT_EQ(log.count("dropping the accepted connection"), 0u);
    EXPECT_EQ(log.count("Error on header-read"), 0u);
}

TEST_F(Listener, AfterShutdownNoAcceptIsArmedAndTheLoopStaysUp)
{
    start_server();
    auto b = connect();
    ASSERT_TRUE(b->send_command("shutdown"));
    EXPECT_TRUE(b->wait_closed());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cm.call_count("shutdown") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cm.call_count("shutdown"), 1u);
    // The port is closed: nobody is accepted any more.
    ControlBroker late;
    EXPECT_FALSE(late.connect(server->local_port()));
    // The control thread is still there and free: work posted to it runs
    // at once. Nothing is retried, so no accept error is logged.
    const auto quiet = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(2500)) {
        auto ran = std::make_shared<std::promise<void>>();
        boost::asio::post(server->get_io_service(), [ran] { ran->set_value(); });
        ASSERT_EQ(ran->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(log.count("XMLTCPControlServer::Error on accept"), 0u);
    // And stop ends it at once.
    const auto t0 = std::chrono::steady_clock::now();
    stop_server();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

TEST_F(Listener, StopIsIdempotentAndEndsOpenConnections)
{
    start_server();
    auto b = connect();
    exchange(*b, "get-info");
    server->stop();
    EXPECT_TRUE(b->wait_closed());
    server->stop();
    EXPECT_EQ(log.count("XML TCP control server stopped"), 2u);
    EXPECT_EQ(cm.call_count("shutdown"), 0u);
}

class Tls : public ControlTlsTest {};

TEST_F(Tls, ExchangesOverTls)
{
    use("cert.pem", "key.pem", "broker_ca.pem", *dir);  // no trailing "/": still inside the directory
    start_server();
    EXPECT_TRUE(log.contains("TLS enabled on XMLTCP control channel."));
    auto b = connect(true);
    ASSERT_TRUE(b->fd() >= 0);
    exchange(*b, "init", {}, "1");
    // Pipelined, with a web request line that TLS connections only skip.
    ASSERT_TRUE(b->send("GET / HTTP/1.1\r\n" + ControlBroker::request("get-info", {}, "2") +
                        ControlBroker::request("get-counters", {}, "3")));
    const auto info = b->read_message();
    const auto counters = b->read_message();
    ASSERT_TRUE(info && counters);
    EXPECT_EQ(info->reply_id, std::optional<std::string>("2"));
    EXPECT_NE(info->body.find("<state>online</state>"), std::string::npos);
    EXPECT_EQ(counters->reply_id, std::optional<std::string>("3"));
}

TEST_F(Tls, PlainClientAgainstTlsListenerIsRefusedCleanly)
{
    use("cert.pem", "key.pem", "broker_ca.pem", *dir + "/");
    start_server();
    auto plain = connect(false);
    ASSERT_TRUE(plain->send_command("init"));
    EXPECT_TRUE(plain->wait_closed());
    // Not a broker's: counted, not written about.
    EXPECT_TRUE(wait_closed_before_broker(ClosedBeforeBroker::of(0, 1, 0, 0))) << closed_before_broker();
    EXPECT_EQ(log.count("TLS handshake failure"), 0u);
    EXPECT_EQ(log.count("Closing XMLTCP control connection to"), 0u);
    EXPECT_FALSE(server->is_online());
    auto tls = connect(true);
    EXPECT_EQ(exchange(*tls, "get-info").id, "0");
}

TEST_F(Tls, PassPhraseProtectedKey)
{
    use("enc_cert.pem", "enc_key.pem", "broker_ca.pem", *dir);
    set("TCPControlLinuxExtCertPhrase", "s3cret");
    start_server();
    auto b = connect(true);
    EXPECT_EQ(exchange(*b, "get-info").id, "0");
}

TEST_F(Tls, OnlyABrokerCertifiedByTheConfiguredCaReachesCommands)
{
    use("cert.pem", "key.pem", "broker_ca.pem", *dir);
    start_server();
    const struct {
        const char* what;
        std::string cert, key;
        std::string refusal;  // empty: admitted
    } cases[] = {
        {"no certificate", "", "", "peer did not return a certificate"},
        {"issued by another CA", *dir + "/elsewhere.pem", *dir + "/elsewhere.key",
         X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
        // Another CA under the trusted CA's very name: its signature gives it away.
        {"issued by a namesake CA", other->leaf_cert, other->leaf_key,
         X509_verify_cert_error_string(X509_V_ERR_CERT_SIGNATURE_FAILURE)},
        {"self-signed", *dir + "/cert.pem", *dir + "/key.pem",
         X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
        {"the other CA's own", other->ca_cert, other->ca_key,
         X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
        {"issued by the configured CA", trusted->leaf_cert, trusted->leaf_key, ""},
    };
    std::size_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControlBroker b;
        b.set_client_certificate(c.cert, c.key);
        const bool connected = b.connect(server->local_port(), true);
        if (c.refusal.empty()) {
            ASSERT_TRUE(connected);
            exchange(b, "init", {}, "1");
            exchange(b, "get-counters", {}, "2");
            EXPECT_TRUE(server->is_online());
            EXPECT_EQ(cm.call_log(), std::vector<std::string>{"get_statistics"});
            continue;
        }
        // The handshake fails at the broker; should it complete there, the
        // gateway still reads nothing.
        if (connected) {
            b.send_command("init", {}, "1");
            b.send_command("get-counters", {}, "2");
            EXPECT_TRUE(b.wait_closed());
        }
        // Counted as a failed handshake; the reason is a debug record.
        ++refused;
        EXPECT_TRUE(wait_closed_before_broker(ClosedBeforeBroker::of(0, refused, 0, 0))) << closed_before_broker();
        ASSERT_TRUE(log.wait_for("*** XMLTCPControlConnection: refused the control connection from 127.0.0.1:", refused));
        const auto reasons = log.find(": certificate verification failed: " + c.refusal);
        ASSERT_FALSE(reasons.empty());
        EXPECT_EQ(reasons.back().severity, static_cast<int>(vexa::severity_level::debug));
        EXPECT_EQ(log.count("TLS handshake failure"), 0u);
        EXPECT_EQ(log.count("Closing XMLTCP control connection to"), 0u);
        EXPECT_FALSE(server->is_online());
        EXPECT_TRUE(cm.call_log().empty());
    }
}

TEST_F(Tls, SilentPeersAreClosedSoTheBrokerGetsIn)
{
    use("cert.pem", "key.pem", "broker_ca.pem", *dir);
    expect_silent_peers_closed_then_broker_gets_in(
        {
            {"connects but never starts the handshake", false, "", SilentPeer::closed::counted_silent,
             std::chrono::milliseconds(400)},
            {"starts the handshake but never ends it", false, std::string("\x16\x03\x01\x02\x00\x01", 6),
             SilentPeer::closed::counted_handshake, std::chrono::milliseconds(400)},
            // A broker's connection from its verified handshake on.
            {"completes the handshake, then says nothing", true, "", SilentPeer::closed::logged,
             std::chrono::milliseconds(1200)},
        },
        true);
    EXPECT_TRUE(log.contains("XMLTCPControlConnection: no complete message from 127.0.0.1:"));
    EXPECT_TRUE(log.contains(" within 1200 ms of the accept; closing the control connection"));
    // A handshake cut short by its deadline is not reported as failing.
    EXPECT_FALSE(log.contains("TLS handshake failure"));
}

// A real TLS client: without a certificate "shutdown" must not reach the
// gateway; with the CA's certificate it does.
TEST_F(Tls, OpensslClientNeedsTheCertificateToSendShutdown)
{
    use("cert.pem", "key.pem", "broker_ca.pem", *dir);
    start_server();
    const std::string input = *dir + "/shutdown.txt";
    kavri_test::write_file(input, ControlBroker::request("init", {}, "1") + ControlBroker::request("shutdown", {}, "2"));
    // -quiet keeps the client reading until the gateway closes.
    const std::string client = "openssl s_client -connect 127.0.0.1:" + std::to_string(server->local_port()) + " -quiet";

    const auto anonymous = kavri_test::run_command(client + " < " + input);
    EXPECT_EQ(anonymous.output.find("<init>"), std::string::npos) << anonymous.output;
    EXPECT_TRUE(log.wait_for("refused the control connection from 127.0.0.1:"));
    EXPECT_TRUE(cm.call_log().empty());
    EXPECT_FALSE(server->is_online());

    const auto certified = kavri_test::run_command(client + " -cert " + trusted->leaf_cert + " -key " +
                                                   trusted->leaf_key + " < " + input);
    // "shutdown" may close the connection before the reply to "init" is written.
    EXPECT_TRUE(cm.wait_for_call("shutdown")) << certified.output;
    EXPECT_TRUE(server->is_online());
}

TEST_F(Tls, SetUpOutcomes)
{
    const std::string d = *dir + "/";
    const std::string garbage = "garbage.pem";
    kavri_test::write_file(d + garbage, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    const struct {
        const char* cert;
        const char* key;
        const char* ca;
        const char* phrase;
        std::string outcome;  // "plain", or the start of prepare's error
        std::string cause;    // the record naming the file that failed, and the error's cause
        std::string other {};  // a second cause, where the key's random salt decides
    } cases[] = {
        {"cert.pem", "", "", "", "plain", ""},
        {"cert.pem", "key.pem", "", "", "plain", ""},
        {"", "key.pem", "cert.pem", "", "plain", ""},
        {"missing.pem", "key.pem", "cert.pem", "", "Control channel certificate (" + d + "missing.pem) not found.",
         "control channel " + d + "missing.pem: No such file or directory"},
        {"cert.pem", "missing.pem", "cert.pem", "",
         "One or more certificate files required for securing the control channel were not found at " + d + ".",
         "control channel " + d + "missing.pem: No such file or directory"},
        {"cert.pem", "key.pem", "missing.pem", "",
         "One or more certificate files required for securing the control channel were not found at " + d + ".",
         "control channel " + d + "missing.pem: No such file or directory"},
        {"enc_cert.pem", "enc_key.pem", "enc_cert.pem", "wrong", "use_rsa_private_key_file",
         "control channel " + d + "enc_key.pem: use_rsa_private_key_file: Provider routines: bad decrypt",
         // About one wrong passphrase in 256 decrypts to valid padding; the
         // decoder then finds no key in what it got.
         "control channel " + d + "enc_key.pem: use_rsa_private_key_file: DECODER routines: unsupported"},
        {"key.pem", "key.pem", "cert.pem", "", "use_certificate_file",
         "control channel " + d + "key.pem: use_certificate_file: PEM routines: no start line"},
        {"cert.pem", garbage.c_str(), "cert.pem", "", "use_rsa_private_key_file",
         "control channel " + d + garbage + ": use_rsa_private_key_file: DECODER routines: unsupported"},
        {"cert.pem", "key.pem", garbage.c_str(), "", "load_verify_file",
         "control channel " + d + garbage + ": load_verify_file: PEM routines: bad base64 decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + "," + c.key + "," + c.ca);
        use(c.cert, c.key, c.ca, *dir);
        set("TCPControlLinuxExtCertPhrase", c.phrase);
        log.clear();
        auto s = std::make_shared<vexa::XMLTCPControlServer>("sni", "127.0.0.1", "0", cm);
        if (c.outcome == "plain") {
            EXPECT_FALSE(s->use_secure_channel());
            EXPECT_TRUE(log.contains("XMLTCPControlServer: unencrypted connection was requested"));
            EXPECT_NO_THROW(s->prepare());
            s->start();
            ControlBroker b;
            ASSERT_TRUE(b.connect(s->local_port()));
            EXPECT_EQ(exchange(b, "get-info").id, "0");
        } else {
            EXPECT_TRUE(s->use_secure_channel());
            EXPECT_TRUE(log.contains("XMLTCPControlServer: ssl connection was requested"));
            try {
                s->prepare();
                ADD_FAILURE() << "prepared";
            } catch (const vexa::StartFailure& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.outcome, 0), 0u) << e.what();
                const std::string cause = !c.other.empty() && e.cause() == c.other ? c.other : c.cause;
                EXPECT_EQ(e.cause(), cause);
                EXPECT_TRUE(log.has(boost::log::trivial::error, cause)) << log.text();
                EXPECT_EQ(log.count_messages(cause), 1u) << log.text();
            }
        }
        s->stop();
    }
    // An empty directory setting means the current directory.
    use("missing.pem", "key.pem", "cert.pem", "");
    auto s = std::make_shared<vexa::XMLTCPControlServer>("sni", "127.0.0.1", "0", cm);
    try {
        s->prepare();
        ADD_FAILURE() << "prepared without files";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Control channel certificate (./missing.pem) not found.");
    }
    s->stop();
}

TEST(PassPhrase, ReadAtEachCallAndCut)
{
    vexa::Config::get_instance()->set("TCPControlLinuxExtCertPhrase", "abcdef");
    EXPECT_EQ(vexa::get_xmltcp_linux_ext_passphrase(4, boost::asio::ssl::context::for_reading), "abcd");
    EXPECT_EQ(vexa::get_xmltcp_linux_ext_passphrase(100, boost::asio::ssl::context::for_reading), "abcdef");
    vexa::Config::get_instance()->set("TCPControlLinuxExtCertPhrase", "");
    EXPECT_EQ(vexa::get_xmltcp_linux_ext_passphrase(100, boost::asio::ssl::context::for_reading), "");
}

// What the signalling listener leaves free for the control channel: the
// listener, every broker the limit admits and the connections still proving
// they are one.
TEST(ControlDescriptors, CoverTheListenerTheBrokersAndThePending)
{
    const uint64_t pending = vexa::XMLTCPControlServer::MAX_PENDING_CONNECTIONS;
    const std::pair<const char*, uint64_t> cases[] = {
        {"10", 1 + 11 + pending}, {"0", 1 + 1 + pending}, {"", 1 + 1 + pending}, {"-1", 1 + pending}};
    for (const auto& c : cases)
        EXPECT_EQ(c.second, vexa::XMLTCPControlServer::descriptors_at_most(c.first)) << c.first;
}

}  // namespace
