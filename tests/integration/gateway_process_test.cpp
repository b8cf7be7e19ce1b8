// The process harness itself: the ports it picks for one gateway, and a
// start that lost a port to another process between the pick and the bind.
#include "GatewayProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using kavri_test::GatewayProcess;

// A socket of the given type bound (and, for TCP, listening) on 127.0.0.1:port.
class Occupied {
public:
    Occupied(int type, unsigned short port) : fd(::socket(AF_INET, type, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                (type != SOCK_STREAM || ::listen(fd, 4) == 0);
    }
    ~Occupied() { ::close(fd); }
    bool ok() const { return bound; }

private:
    int fd;
    bool bound = false;
};

TEST(Harness, TheTwoTcpPortsDifferAndSoDoTheTwoUdpPorts)
{
    for (int i = 0; i < 2000; ++i) {
        const auto config = GatewayProcess::loopback_config();
        std::map<std::string, std::string> ports;
        for (const auto& line : config)
            ports[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        ASSERT_NE(ports.at("ExternalTCPPort"), ports.at("TCPControlPort")) << i;
        ASSERT_NE(ports.at("ExternalUDPPort"), ports.at("InternalUDPPort")) << i;
    }
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const auto many = kavri_test::free_ports(type, 50);
        EXPECT_EQ(50u, std::set<unsigned short>(many.begin(), many.end()).size());
    }
}

struct TakenCase {
    const char* key;
    int type;
};

class TakenPort : public ::testing::TestWithParam<TakenCase> {};

// Another process binds the picked port first: the start is made again on
// fresh ports, and what the test reads afterwards is the started gateway's.
TEST_P(TakenPort, IsPickedAnewAndTheStartMadeAgain)
{
    const TakenCase& c = GetParam();
    GatewayProcess::Options o;
    o.config = GatewayProcess::loopback_config();
    const unsigned short taken = kavri_test::free_port(c.type);
    Occupied other(c.type, taken);
    ASSERT_TRUE(other.ok());
    o.config.push_back(std::string(c.key) + "=" + std::to_string(taken));
    GatewayProcess gw(o);
    EXPECT_NE(taken, gw.port(c.key));
    EXPECT_NE(0, gw.port(c.key));
    EXPECT_TRUE(gw.running());
    EXPECT_TRUE(gw.wait_listening(gw.external_tcp_port()));
    EXPECT_TRUE(gw.wait_listening(gw.control_port()));
    // The failed attempt left nothing behind for the test to read.
    EXPECT_EQ(std::string::npos, gw.log().find("Address already in use")) << gw.log();
}

INSTANTIATE_TEST_SUITE_P(Harness, TakenPort,
                         ::testing::Values(TakenCase{"ExternalTCPPort", SOCK_STREAM},
                                           TakenCase{"TCPControlPort", SOCK_STREAM},
                                           TakenCase{"ExternalUDPPort", SOCK_DGRAM},
                                           TakenCase{"InternalUDPPort", SOCK_DGRAM}),
                         [](const ::testing::TestParamInfo<TakenCase>& i) { return std::string(i.param.key); });

// The child holds no descriptor of the test's: a listener the test opened is
// not taken for one of the gateway's.
TEST(Harness, TheGatewayInheritsNoneOfTheTestsDescriptors)
{
    const unsigned short port = kavri_test::free_port(SOCK_STREAM);
    Occupied tests_own(SOCK_STREAM, port);
    ASSERT_TRUE(tests_own.ok());
    GatewayProcess::Options o;
    o.config = GatewayProcess::loopback_config();
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.running());
    EXPECT_FALSE(gw.wait_listening(port, std::chrono::milliseconds(0)));
}

TEST(Harness, AStartThatFailsForAnotherReasonThrowsAtOnceWithTheLog)
{
    GatewayProcess::Options o;
    o.config = GatewayProcess::loopback_config();
    o.config.push_back("SSLCertType=1");  // no external certificate in the directory
    try {
        GatewayProcess gw(o);
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(std::string::npos, what.find("(attempt 1)")) << what;
        EXPECT_NE(std::string::npos, what.find("Failed to start the Security Gateway: ")) << what;
    }
}

TEST(Harness, ASpawnedStartIsLeftToTheTest)
{
    GatewayProcess::Options o;
    o.config = GatewayProcess::loopback_config();
    const unsigned short taken = kavri_test::free_port(SOCK_STREAM);
    Occupied other(SOCK_STREAM, taken);
    ASSERT_TRUE(other.ok());
    o.config.push_back("ExternalTCPPort=" + std::to_string(taken));
    o.start = GatewayProcess::Options::Start::spawn;
    GatewayProcess gw(o);
    EXPECT_EQ(1, gw.wait_exit().value_or(-1)) << gw.log();
    EXPECT_EQ(taken, gw.external_tcp_port());
    EXPECT_NE(std::string::npos, gw.log().find("bind: Address already in use")) << gw.log();
}

}  // namespace
