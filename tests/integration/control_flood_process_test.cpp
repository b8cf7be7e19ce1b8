// Strangers at the control port of the real binary: silent connects, held or
// churned, neither lock a broker out over TLS nor over plain TCP, and
// nothing a stranger or a broker sends becomes a log line of its own or
// reaches standard error. Brokers cost the process no thread of their own.
#include "CertTestTools.h"
#include "ControlBroker.h"
#include "GatewayProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kavri_test;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The threads the process has now (/proc/<pid>/task).
// The names of pid's threads, for a failure's message.
std::string thread_names(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    std::string names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(path + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ", ") + name;
    }
    ::closedir(d);
    return names;
}

std::size_t threads_of(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr)
        return 0;
    std::size_t n = 0;
    while (dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// A TCP connect to 127.0.0.1:port from 127.0.x.y; -1 when it failed.
int connect_from(unsigned short port, unsigned source_index)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000000u | ((source_index % 60000u) + 2u));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1 || (p.revents & (POLLERR | POLLHUP))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stranger that keeps `count` silent connections to the port open, each
// from an address of its own, and opens a new one for each the gateway
// closes. Bounded in time whatever the test does.
class SilentCrowd {
public:
    SilentCrowd(unsigned short port, std::size_t count) : port(port), count(count)
    {
        worker = std::thread([this] { run(); });
    }
    ~SilentCrowd() { stop(); }
    void stop()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
    }
    std::size_t opened() const { return opens.load(); }
    std::size_t closed_by_gateway() const { return closes.load(); }

private:
    void run()
    {
        const auto until = std::chrono::steady_clock::now() + 120s;
        std::vector<pollfd> fds;
        unsigned next_source = 0;
        while (!stopping && std::chrono::steady_clock::now() < until) {
            while (fds.size() < count && !stopping) {
                const int fd = connect_from(port, next_source++);
                if (fd < 0) {
                    std::this_thread::sleep_for(10ms);
                    break;
                }
                fds.push_back(pollfd{fd, POLLIN, 0});
                ++opens;
            }
            if (fds.empty())
                continue;
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (auto it = fds.begin(); it != fds.end();) {
                char byte;
                if (it->revents != 0 && ::recv(it->fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ::close(it->fd);
                    it = fds.erase(it);
                    ++closes;
                } else {
                    (it++)->revents = 0;
                }
            }
        }
        for (const auto& p : fds)
            ::close(p.fd);
    }

    const unsigned short port;
    const std::size_t count;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> opens{0}, closes{0};
    std::thread worker;
};

class ControlFloodProcess : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (HasFailure() && gw) {
            const std::string log = gw->log();
            const std::size_t from = log.size() > 20000 ? log.size() - 20000 : 0;
            std::fprintf(stderr, "--- gateway log (tail) ---\n%s\n--- output ---\n%s\n", log.substr(from).c_str(),
                         gw->output_text().c_str());
        }
    }

    // A CA that issued the broker's certificate, a certificate for the
    // gateway, and a CA of another that issued a stranger's, all made with
    // the openssl command.
    void make_certificates()
    {
        broker_pki = make_openssl_pki(broker_dir, "broker", "unused");
        other_pki = make_openssl_pki(other_dir, "broker", "unused");
        const auto r = run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=control -keyout " +
                                   broker_dir.file("gateway.key") + " -out " + broker_dir.file("gateway.pem"));
        ASSERT_EQ(r.status, 0) << r.output;
        const auto check = run_command("openssl verify -CAfile " + broker_pki.ca_cert + " " + other_pki.leaf_cert);
        ASSERT_NE(check.status, 0) << "the stranger's certificate must not verify: " << check.output;
    }

    void start(bool tls, const std::vector<std::string>& extra = {})
    {
        GatewayProcess::Options o;
        o.config = GatewayProcess::loopback_config();
        if (tls) {
            ASSERT_NO_FATAL_FAILURE(make_certificates());
            for (const std::string& line :
                 {"TCPControlCertPath=" + broker_dir.path(), std::string("TCPControlLinuxExtCert=gateway.pem"),
                  std::string("TCPControlLinuxExtPriv=gateway.key"), std::string("TCPControlLinuxExtCA=ca.pem")})
                o.config.push_back(line);
        }
        o.config.insert(o.config.end(), extra.begin(), extra.end());
        gw = std::make_unique<GatewayProcess>(o);
        ASSERT_TRUE(gw->wait_listening(gw->control_port()));
        if (tls) {
            ASSERT_TRUE(gw->wait_for_log("TLS enabled on XMLTCP control channel."));
        }
        this->tls = tls;
    }

    // One try of a broker with the right certificate: a fresh connection
    // and a get-info; true when it was answered.
    bool broker_served()
    {
        ControlBroker b;
        b.set_client_certificate(broker_pki.leaf_cert, broker_pki.leaf_key);
        if (!b.connect(gw->control_port(), tls))
            return false;
        const auto reply = b.command("get-info", {}, 5s);
        return reply && reply->element("result") == std::optional<std::string>("ok");
    }

    // Waits until the gateway holds `more` descriptors beyond `before`.
    bool gateway_holds(std::size_t before, std::size_t more)
    {
        return eventually([&] { return gw->open_descriptors() >= before + more; }, 20s);
    }

    CertTestDir broker_dir, other_dir;
    OpensslPki broker_pki, other_pki;
    std::unique_ptr<GatewayProcess> gw;
    bool tls = false;
};

// Eleven silent connects once held every place of the default limit (10,
// so 11 connections) until their 10-second deadline, and the stranger
// reopened them as they closed.
TEST_F(ControlFloodProcess, ABrokerOverTlsGetsInWhileAStrangerHoldsElevenSilentConnects)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    const std::size_t before = gw->open_descriptors();
    SilentCrowd stranger(gw->control_port(), 11);
    ASSERT_TRUE(gateway_holds(before, 11)) << gw->open_descriptors() << " descriptors, " << before << " before";
    int served = 0;
    for (int i = 0; i < 5; ++i)
        served += broker_served();
    EXPECT_EQ(served, 5);
    EXPECT_EQ(stranger.closed_by_gateway(), 0u) << "below the bound nobody is displaced";
}

// A hundred silent connects, each reopened as the gateway closes it: with
// more than the bound of connections not yet a broker's, every newcomer
// displaces the oldest silent one, so the stranger churns at full speed. A
// broker's own connection is silent only until its ClientHello is read; a
// try can lose its place when the machine holds the broker back that long,
// so the broker tries again, as it would.
TEST_F(ControlFloodProcess, ABrokerOverTlsGetsInWhileAStrangerChurnsAHundredSilentConnects)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    SilentCrowd stranger(gw->control_port(), 100);
    ASSERT_TRUE(eventually([&] { return stranger.opened() >= 300; }, 30s)) << stranger.opened() << " opened";
    int served = 0, tries = 0;
    while (served < 3 && tries < 20) {
        ++tries;
        served += broker_served();
    }
    std::printf("broker served %d times in %d tries; the stranger opened %zu connections, %zu closed by the gateway\n",
                served, tries, stranger.opened(), stranger.closed_by_gateway());
    EXPECT_EQ(served, 3) << tries << " tries";
    EXPECT_GE(stranger.closed_by_gateway(), 200u) << "the stranger was displaced, not held";
    stranger.stop();
    // Displacements are counted in the channel's record, not one by one.
    EXPECT_TRUE(gw->wait_for_log(" control connections closed before they were a broker's: ", 20s));
    const std::string log = gw->log();
    std::size_t closing = 0, brokers = 0;
    for (std::size_t at = log.find("Closing XMLTCP control connection to "); at != std::string::npos;
         at = log.find("Closing XMLTCP control connection to ", at + 1)) {
        ++closing;
        brokers += log.compare(at, 47, "Closing XMLTCP control connection to 127.0.0.1:") == 0;
    }
    EXPECT_EQ(closing, brokers) << "only the broker's own connections are written about";
    EXPECT_GE(brokers, 3u);
}

TEST_F(ControlFloodProcess, OverPlainTcpTheBrokersFirstMessageAdmitsItWhileSilentConnectsWait)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    const std::size_t before = gw->open_descriptors();
    SilentCrowd stranger(gw->control_port(), 11);
    ASSERT_TRUE(gateway_holds(before, 11)) << gw->open_descriptors() << " descriptors, " << before << " before";
    int served = 0;
    for (int i = 0; i < 5; ++i)
        served += broker_served();
    EXPECT_EQ(served, 5);
    // The silent ones still wait for their 30-second deadline.
    EXPECT_EQ(stranger.closed_by_gateway(), 0u);
    EXPECT_GE(gw->open_descriptors(), before + 11);
}

// The control channel serves every broker from its one event-loop thread:
// brokers that stay connected, asking and answered, add no thread. The
// reference is taken once the extra brokers have gone: the gateway starts
// its event-loop threads after its listeners, so on a loaded machine a
// broker may be served before all of them exist.
TEST_F(ControlFloodProcess, BrokersAddNoThreadToTheProcess)
{
    ASSERT_NO_FATAL_FAILURE(start(false, {"TCPControlMaxConnections=20"}));
    ControlBroker first;
    ASSERT_TRUE(first.connect(gw->control_port()));
    ASSERT_TRUE(first.command("get-info", {}, 10s));
    constexpr int MORE = 16;
    std::vector<std::unique_ptr<ControlBroker>> brokers;
    for (int i = 0; i < MORE; ++i) {
        brokers.push_back(std::make_unique<ControlBroker>());
        ASSERT_TRUE(brokers.back()->connect(gw->control_port())) << "broker " << i;
        ASSERT_TRUE(brokers.back()->init(10s)) << "broker " << i;
    }
    for (auto& b : brokers)
        ASSERT_TRUE(b->command("get-counters", {}, 10s));
    ASSERT_NE(gw->log().find(std::to_string(MORE + 1) + " control connection(s) now active."), std::string::npos);
    const std::size_t with_all = threads_of(gw->pid());
    const std::string named_with_all = thread_names(gw->pid());
    brokers.clear();
    const auto closed = [&] {
        const std::string log = gw->log();
        std::size_t n = 0;
        for (std::size_t at = log.find("Closing XMLTCP control connection to"); at != std::string::npos;
             at = log.find("Closing XMLTCP control connection to", at + 1))
            ++n;
        return n == MORE;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!closed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(closed());
    ASSERT_TRUE(first.command("get-info", {}, 10s));
    EXPECT_EQ(with_all, threads_of(gw->pid()))
        << "with " << MORE + 1 << " brokers: " << named_with_all << "; with one: " << thread_names(gw->pid());
}

// True when line begins with the log's own layout: a timestamp, a log id
// and "> ".
bool in_the_logs_layout(const std::string& line)
{
    const char* const form = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    std::size_t i = 0;
    for (; form[i]; ++i) {
        if (i >= line.size())
            return false;
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i])
            return false;
    }
    return line.size() >= i + 38 && line.compare(i + 36, 2, "> ") == 0;
}

// Strangers fail their handshakes in every way they can, and a broker (over
// TLS here; over plain TCP anyone who sends a message is one) puts forged
// records into every text the channel logs. The log holds only its own
// lines, and nothing reaches standard error.
TEST_F(ControlFloodProcess, NoLogLineIsAStrangersOwnAndFailedHandshakesPrintNothing)
{
    ASSERT_NO_FATAL_FAILURE(start(true, {"LogLevel=0"}));
    const std::string forged = "\n1999-01-01T00:00:00.000000Z 00000000-0000-0000-0000-000000000000> info    : "
                               "remove_connection forged by a stranger";
    constexpr int ROUNDS = 10;
    std::size_t failed_handshakes = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        // Plain text at the TLS port, with the forged record in it.
        {
            ControlBroker plain;
            ASSERT_TRUE(plain.connect(gw->control_port(), false));
            ASSERT_TRUE(plain.send("GET / HTTP/1.1" + forged + "\r\n\r\n"));
            EXPECT_TRUE(plain.wait_closed(10s));
            ++failed_handshakes;
        }
        // TLS without a certificate, and with one from another CA.
        for (bool own_ca : {false, true}) {
            ControlBroker b;
            if (own_ca)
                b.set_client_certificate(other_pki.leaf_cert, other_pki.leaf_key);
            if (b.connect(gw->control_port(), true)) {
                EXPECT_TRUE(b.wait_closed(10s));
            }
            ++failed_handshakes;
        }
    }
    ControlBroker broker;
    broker.set_client_certificate(broker_pki.leaf_cert, broker_pki.leaf_key);
    ASSERT_TRUE(broker.connect(gw->control_port(), true));
    ASSERT_TRUE(broker.init());
    ASSERT_TRUE(broker.send("KAVRI-SG/1.0 ID=x\x1b" + forged.substr(1, 40) + "\r\n" +
                            "<kavri-sg><get-info><p>" + forged + "</p><ctag>" + forged + "</ctag></get-info></kavri-sg>"));
    ASSERT_TRUE(broker.read_message());
    ASSERT_TRUE(broker.send(ControlBroker::request("nope\x1b" + forged.substr(1, 10), {}, "y")));
    ASSERT_TRUE(broker.command("add-connection", {{"ip-address", "127.0.0.1"},
                                                  {"tcp-port", "1"},
                                                  {"ctag", "x"},
                                                  {"connection-id", "c&#10;" + forged}}));
    ASSERT_TRUE(gw->wait_for_log("Received Session Log ID ("));

    const std::string log = gw->log();
    EXPECT_EQ(log.find("TLS handshake failure"), std::string::npos);
    std::size_t lines = 0, start = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = log.substr(start, end - start);
        ++lines;
        EXPECT_TRUE(in_the_logs_layout(line)) << "a line of its own: " << line;
        // The forged record is in the layout too, under a date of its own.
        EXPECT_NE(line.rfind("1999-", 0), 0u) << "a line of its own: " << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_GT(lines, 50u);
    EXPECT_NE(log.find("Value: \\n1999-01-01T00:00:00.000000Z"), std::string::npos) << "escaped, in the gateway's record";
    // No error queue printed: the gateway's standard error stays empty.
    EXPECT_EQ(gw->stderr_text(), "");
    // Every failed handshake is in the counts, none in a record of its own.
    EXPECT_TRUE(eventually(
        [&] {
            std::size_t sum = 0;
            const std::string text = gw->log();
            const std::string marker = " control connections closed before they were a broker's: ";
            for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
                unsigned long s = 0, h = 0, d = 0, r = 0;
                if (std::sscanf(text.c_str() + at + marker.size(), "%lu silent, %lu handshake failed, %lu displaced, %lu refused",
                                &s, &h, &d, &r) == 4)
                    sum += h;
            }
            return sum == failed_handshakes;
        },
        20s)) << "the counts of failed handshakes";
}

}  // namespace
