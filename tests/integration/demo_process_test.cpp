// The example session program (make demo) against a gateway the test
// starts: every step reached, both datagrams through the relay, the
// connection removed; with no gateway it fails at once naming `make run`;
// a step that fails removes the connection it added.
#include "CertTestTools.h"
#include "ControlBroker.h"
#include "GatewayProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kavri_test::CertTestDir;
using kavri_test::GatewayProcess;
using namespace std::chrono_literals;

const std::string DEMO = SESSION_DEMO_BINARY;

// A configuration file for the demo: the gateway's lines, then the extra
// ones (a later line wins).
std::string demo_config(const CertTestDir& dir, const GatewayProcess::Options& o,
                        const std::vector<std::string>& extra = {})
{
    const std::string path = dir.file("demo.conf");
    std::ofstream out(path);
    for (const auto& l : o.config)
        out << l << "\n";
    for (const auto& l : extra)
        out << l << "\n";
    return path;
}

std::size_t count(const std::string& text, const std::string& piece)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

// A loopback TCP port that refuses connections for as long as it lives:
// bound, never listening, so that no other test's listener can take it.
class RefusingPort {
public:
    RefusingPort() : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    unsigned short port() const { return m_port; }

private:
    int m_fd;
    unsigned short m_port = 0;
};

GatewayProcess::Options gateway_options()
{
    GatewayProcess::Options o;
    o.config = GatewayProcess::loopback_config();
    o.config.push_back("LogLevel=1");
    return o;
}

TEST(Demo, AWholeSessionThroughAGatewayTheTestStarted)
{
    const auto o = gateway_options();
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.wait_listening(gw.control_port())) << gw.log() << gw.output_text();
    ASSERT_TRUE(gw.wait_listening(gw.external_tcp_port())) << gw.log();
    CertTestDir dir;
    const auto r = kavri_test::run_command(DEMO + " " + demo_config(dir, o));
    ASSERT_EQ(0, r.status) << r.output << gw.log();

    const std::string& out = r.output;
    for (int step = 1; step <= 11; ++step)
        EXPECT_EQ(1u, count(out, "\nStep " + std::to_string(step) + ": ")) << step << "\n" << out;
    EXPECT_EQ(0u, count(out, "\nStep 12: ")) << out;
    // Both datagrams arrived unchanged, and the session was removed.
    EXPECT_EQ(1u, count(out, "  gateway -> server (unchanged): datagram SPI ")) << out;
    EXPECT_EQ(1u, count(out, "  gateway -> client (unchanged): datagram SPI ")) << out;
    EXPECT_NE(std::string::npos, out.find("<remove-connection>\n    <result>ok</result>")) << out;
    EXPECT_NE(std::string::npos, out.find("Every step reached")) << out;

    // The gateway's own counters: the session had its tunnels, and has
    // them no more.
    ControlBroker broker;
    ASSERT_TRUE(broker.connect(gw.control_port()));
    const auto counters = broker.command("get-counters");
    ASSERT_TRUE(counters.has_value()) << gw.log();
    EXPECT_EQ("0", counters->element("sessions").value_or("?")) << counters->body;
    EXPECT_EQ("1", counters->element("sessions_hwm").value_or("?")) << counters->body;
    EXPECT_TRUE(gw.running());
}

TEST(Demo, WithoutAGatewayItFailsAtOnceNamingMakeRun)
{
    const RefusingPort refusing;
    const unsigned short port = refusing.port();
    ASSERT_NE(0, port);
    CertTestDir dir;
    GatewayProcess::Options o;
    o.config = {"TCPControlPort=" + std::to_string(port)};
    const auto start = std::chrono::steady_clock::now();
    const auto r = kavri_test::run_command(DEMO + " " + demo_config(dir, o));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_LT(took, 5s);
    EXPECT_NE(std::string::npos,
              r.output.find("session_demo: step 2 (the broker connects to the control channel) failed: no gateway "
                            "listens on 127.0.0.1:" +
                            std::to_string(port) + "; start one with `make run` in another terminal\n"))
        << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Every step reached")) << r.output;
}

// The client is sent to a signalling port where nothing listens: the step
// fails after add-connection, and the connection goes all the same.
TEST(Demo, AFailedStepRemovesTheConnection)
{
    const auto o = gateway_options();
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.wait_listening(gw.control_port())) << gw.log() << gw.output_text();
    CertTestDir dir;
    const RefusingPort refusing;
    const unsigned short nowhere = refusing.port();
    ASSERT_NE(0, nowhere);
    const auto r = kavri_test::run_command(DEMO + " " + demo_config(dir, o, {"ExternalTCPPort=" + std::to_string(nowhere)}));
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos,
              r.output.find("session_demo: step 6 (the client connects to the gateway's signalling port) failed: no "
                            "TLS connection to 127.0.0.1:" +
                            std::to_string(nowhere) + "\n"))
        << r.output;
    const std::size_t removing = r.output.find("Removing the connection after the failure\n");
    ASSERT_NE(std::string::npos, removing) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("<remove-connection>\n    <result>ok</result>", removing)) << r.output;
    EXPECT_TRUE(gw.wait_for_log("===> SSIGServer::remove_ssig_connection")) << gw.log();
}

}  // namespace
