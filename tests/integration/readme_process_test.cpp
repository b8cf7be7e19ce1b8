// The README's quick start and control channel examples, taken from the
// README itself and run against the real gateway on ephemeral loopback
// ports: the commands it tells an operator to type must give the replies it
// shows. Blocks are found by the "<!-- readme-test: NAME -->" line before
// them; the README's ports (those of conf/demo.conf, and 4433 for a server)
// are replaced by the test's.
#include "ControlMessage.h"
#include "GatewayProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kavri_test::GatewayProcess;
using namespace std::chrono_literals;

const std::string SOURCE_DIR = KAVRI_SOURCE_DIR;

std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string without_cr(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The marked fenced blocks of the README, in document order: (name, text).
std::vector<std::pair<std::string, std::string>> readme_blocks()
{
    std::istringstream lines(read_text(SOURCE_DIR + "/README.md"));
    const std::string open = "<!-- readme-test: ", close = " -->";
    std::vector<std::pair<std::string, std::string>> blocks;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(open, 0) != 0 || line.size() < open.size() + close.size() ||
            line.compare(line.size() - close.size(), close.size(), close) != 0)
            continue;
        const std::string name = line.substr(open.size(), line.size() - open.size() - close.size());
        std::string fence;
        std::getline(lines, fence);
        EXPECT_EQ(0u, fence.rfind("```", 0)) << "no code block after the marker " << name;
        std::string text;
        while (std::getline(lines, line) && line.rfind("```", 0) != 0)
            text += line + "\n";
        blocks.emplace_back(name, text);
    }
    return blocks;
}

// The one block of that name.
std::string readme_block(const std::string& name)
{
    std::vector<std::string> found;
    for (const auto& b : readme_blocks())
        if (b.first == name)
            found.push_back(b.second);
    EXPECT_EQ(1u, found.size()) << "README blocks named " << name;
    return found.empty() ? std::string() : found.front();
}

// conf/demo.conf's settings with the test's ports (later lines win) and no
// LogPath, so the log stays in the test's directory.
std::vector<std::string> demo_config()
{
    std::vector<std::string> config;
    std::istringstream lines(read_text(SOURCE_DIR + "/conf/demo.conf"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#' && line.rfind("LogPath", 0) != 0)
            config.push_back(line);
    for (auto& l : GatewayProcess::loopback_config())
        config.push_back(std::move(l));
    return config;
}

struct ShellResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when it was stopped by the test
};

// Runs script with bash in cwd, input on its standard input, until it ends,
// done(output so far) holds or timeout passes; then its process group goes.
ShellResult run_shell(const std::string& script, const fs::path& cwd, const std::string& input = "",
                      std::chrono::milliseconds timeout = 30s,
                      const std::function<bool(const std::string&)>& done = nullptr)
{
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    const std::string dir = cwd.string();
    // Standard error goes to a directory of the test's own, never to cwd,
    // which may be the source tree.
    const TempDir err_dir;
    const std::string err_path = (err_dir.path() / "stderr.txt").string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0)
            ::dup2(err, 2);
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(child, child);
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "could not write the input";
    ::close(in[1]);

    ShellResult r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (!(done && done(r.out))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (ended && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else {
        ::kill(-child, SIGTERM);
        ::waitpid(child, &status, 0);
    }
    ::kill(-child, SIGKILL);  // whatever it left behind
    r.err = read_text(err_path);
    return r;
}

// A new machine needs two commands, and the README opens with them alone.
TEST(Readme, OpensWithTheTwoCommandsOfANewMachine)
{
    const std::string readme = read_text(SOURCE_DIR + "/README.md");
    const std::size_t fence = readme.find("```\n");
    ASSERT_NE(std::string::npos, fence);
    EXPECT_EQ(std::string::npos, readme.substr(0, fence).find("make "));
    const std::size_t end = readme.find("```\n", fence + 4);
    ASSERT_NE(std::string::npos, end);
    std::istringstream block(readme.substr(fence + 4, end - fence - 4));
    std::vector<std::string> commands;
    for (std::string line; std::getline(block, line);) {
        line = line.substr(0, line.find('#'));
        commands.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    }
    const std::vector<std::string> expected{"make run", "make test"};
    EXPECT_EQ(expected, commands);
}

TEST(Readme, MakeRunPrintsTheLogAndThePortsItShows)
{
    const std::string makefile = read_text(SOURCE_DIR + "/Makefile");
    EXPECT_NE(std::string::npos, makefile.find("@./scripts/show-endpoints.sh conf/demo.conf\n"));
    const ShellResult r = run_shell("./scripts/show-endpoints.sh conf/demo.conf", SOURCE_DIR);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(readme_block("make-run-output"), r.out);
}

TEST(Readme, QuickStartOverPlainTcp)
{
    GatewayProcess::Options o;
    o.config = demo_config();
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.wait_listening(gw.control_port())) << gw.log() << gw.output_text();

    const std::string script =
        replace_all(readme_block("plain-commands"), "30060", std::to_string(gw.control_port()));
    ASSERT_NE(std::string::npos, script.find(std::to_string(gw.control_port())));
    const ShellResult r = run_shell(script, gw.dir());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(readme_block("plain-replies"), r.out) << gw.log();
}

TEST(Readme, QuickStartOverTls)
{
    // The README's commands run from a copy of the repository's layout: the
    // demo configuration (with the test's ports) under conf/.
    TempDir work;
    fs::create_directories(work.path() / "conf");
    {
        std::ofstream demo(work.path() / "conf/demo.conf");
        for (const auto& l : demo_config())
            demo << l << "\n";
    }
    for (const char* step : {"tls-certificates", "tls-config"}) {
        const ShellResult r = run_shell(readme_block(step), work.path());
        ASSERT_EQ(0, r.status) << step << ": " << r.err;
    }
    const std::string certs = (work.path() / "build/demo/control-tls/").string();
    const ShellResult check = run_shell("openssl verify -CAfile ca.pem gateway.pem broker.pem", certs);
    EXPECT_EQ(0, check.status) << check.out;

    GatewayProcess::Options o;
    std::istringstream tls_conf(read_text(work.path() / "build/demo/tls.conf"));
    for (std::string line; std::getline(tls_conf, line);)
        o.config.push_back(line);
    o.cwd = work.path();  // the certificate directory is relative
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.wait_for_log("TLS enabled on XMLTCP control channel.")) << gw.log() << gw.output_text();
    ASSERT_TRUE(gw.wait_listening(gw.control_port())) << gw.log();

    const std::string expected = readme_block("plain-replies");
    const std::string client =
        replace_all(readme_block("tls-client"), "30060", std::to_string(gw.control_port()));
    // s_client stays connected after its input ends; it is stopped once the
    // replies are in.
    const ShellResult r = run_shell(client, work.path(), readme_block("tls-input"), 30s,
                                    [&](const std::string& out) { return without_cr(out).size() >= expected.size(); });
    EXPECT_EQ(expected, without_cr(r.out)) << r.err << gw.log();
}

// The notification examples are what the gateway writes for their values.
TEST(Readme, NotificationExamplesAreTheGatewaysOwnLayout)
{
    namespace msg = vexa::control_message;
    const std::string state = msg::state_changed_body("conn-1", "AAECAwQFBgcA", "INTERRUPTED");
    EXPECT_EQ(without_cr(msg::header(8, nullptr, state.size()) + state), readme_block("notification-state-changed"));
    const std::string closed = msg::closed_body("conn-1", "ConnectionTimeout");
    EXPECT_EQ(without_cr(msg::header(9, nullptr, closed.size()) + closed), readme_block("notification-closed"));
}

// A raw broker connection for the transcript.
class Broker {
public:
    explicit Broker(unsigned short port) : fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Broker() { ::close(fd); }
    bool is_connected() const { return connected; }
    bool send(const std::string& data) { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }

    // One message (header line and LENGTH bytes), or "" on timeout or end.
    std::string message(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t end;
        while ((end = buffered.find('\n')) == std::string::npos)
            if (!fill(deadline))
                return "";
        const std::string header = buffered.substr(0, end + 1);
        const std::size_t length = std::strtoul(header.c_str() + header.find("LENGTH=") + 7, nullptr, 10);
        while (buffered.size() < end + 1 + length)
            if (!fill(deadline))
                return "";
        std::string m = buffered.substr(0, end + 1 + length);
        buffered.erase(0, m.size());
        return m;
    }
    // Whether the gateway closes the connection with nothing more to say.
    bool closed_quietly(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline)) {
        }
        return at_end && buffered.empty();
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            at_end = true;
            return false;
        }
        buffered.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd;
    bool connected = false;
    bool at_end = false;
    std::string buffered;
};

// The control channel section's examples are one broker session: each
// request is sent as shown, and a reply follows exactly where the README
// shows one (replies come in order, so a reply to a request shown without
// one would arrive in place of the next).
TEST(Readme, ControlChannelExamplesAreOneBrokerSession)
{
    // The server of the example "add-connection": it listens and says
    // nothing, so the gateway's server leg waits in its TLS handshake.
    const unsigned short server_port = kavri_test::free_port(SOCK_STREAM);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port);
    ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(server, 8));

    GatewayProcess::Options o;
    o.config = demo_config();
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.wait_listening(gw.control_port())) << gw.log() << gw.output_text();
    Broker broker(gw.control_port());
    ASSERT_TRUE(broker.is_connected());

    const auto blocks = readme_blocks();
    std::size_t requests = 0, replies = 0;
    std::string last_command;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& [name, text] = blocks[i];
        if (name == "transcript-reply") {
            ADD_FAILURE() << "a reply without its request: " << text;
            continue;
        }
        if (name != "transcript-request")
            continue;
        ++requests;
        // Header line and a one-line document, its LENGTH right.
        const std::size_t eol = text.find('\n');
        const std::string header = text.substr(0, eol);
        const std::string document = text.substr(eol + 1, text.size() - eol - 2);
        SCOPED_TRACE(header);
        ASSERT_EQ(std::string::npos, document.find('\n'));
        EXPECT_EQ(std::to_string(document.size()), header.substr(header.find("LENGTH=") + 7));
        last_command = document;
        ASSERT_TRUE(broker.send(header + "\r\n" +
                                replace_all(document, "<tcp-port>4433</tcp-port>",
                                            "<tcp-port>" + std::to_string(server_port) + "</tcp-port>") +
                                "\r\n"));
        if (i + 1 < blocks.size() && blocks[i + 1].first == "transcript-reply") {
            ++replies;
            const std::string reply = broker.message();
            ASSERT_FALSE(reply.empty()) << gw.log();
            EXPECT_EQ(blocks[i + 1].second, without_cr(reply));
            ++i;
        }
    }
    EXPECT_EQ(12u, requests);
    EXPECT_EQ(8u, replies);
    // The last example is "shutdown": no reply, and the connection ends.
    EXPECT_EQ("<kavri-sg><shutdown/></kavri-sg>", last_command);
    EXPECT_TRUE(broker.closed_quietly()) << gw.log();
    EXPECT_TRUE(gw.running());
    ::close(server);
}

// The settings of conf/demo.conf, by key (a later line wins).
std::map<std::string, std::string> demo_settings()
{
    std::map<std::string, std::string> settings;
    std::istringstream lines(read_text(SOURCE_DIR + "/conf/demo.conf"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t eq = line.find('=');
        if (!line.empty() && line[0] != '#' && eq != std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return settings;
}

// What changes from run to run of the example session, masked: UUIDs, session
// tags, hex texts (SPIs, ids, thumbprints, signatures) and the ports of the
// program's own server and media sockets (any but the gateway's).
std::string masked_demo_output(const std::string& text, const std::set<std::string>& gateway_ports)
{
    std::string out = boost::regex_replace(
        text, boost::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>");
    out = boost::regex_replace(out, boost::regex("SCS1[A-Za-z0-9+/]{100}"), "<tag>");
    out = boost::regex_replace(out, boost::regex("\\b[0-9a-f]{8,}\\b"), "<hex>");
    out = boost::regex_replace(out, boost::regex("<tcp-port>[0-9]+</tcp-port>"), "<tcp-port><port></tcp-port>");
    std::string result;
    const boost::regex endpoint("127\\.0\\.0\\.1:([0-9]+)");
    auto from = out.cbegin();
    for (boost::sregex_iterator m(out.begin(), out.end(), endpoint), end; m != end; ++m) {
        result.append(from, (*m)[0].first);
        result += gateway_ports.count((*m)[1].str()) ? (*m)[0].str() : std::string("127.0.0.1:<port>");
        from = (*m)[0].second;
    }
    result.append(from, out.cend());
    return result;
}

// The example session's output in the README is what the program prints
// against a gateway on the demo configuration, ids and ports masked.
TEST(Readme, TheExampleSessionPrintsWhatTheReadmeShows)
{
    GatewayProcess::Options o;
    o.config = demo_config();
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.wait_listening(gw.control_port())) << gw.log() << gw.output_text();
    ASSERT_TRUE(gw.wait_listening(gw.external_tcp_port())) << gw.log();
    // Run as `make demo` runs it: from the repository's layout, on
    // conf/demo.conf (with the test's ports).
    TempDir work;
    fs::create_directories(work.path() / "conf");
    {
        std::ofstream demo(work.path() / "conf/demo.conf");
        for (const auto& l : o.config)
            demo << l << "\n";
    }
    const ShellResult r = run_shell(SESSION_DEMO_BINARY, work.path(), "", 60s);
    ASSERT_EQ(0, r.status) << r.out << r.err << gw.log();

    // The test's gateway ports as the demo configuration's.
    const auto demo = demo_settings();
    std::string out = r.out;
    std::set<std::string> ports;
    for (const char* key : {"TCPControlPort", "ExternalTCPPort", "ExternalUDPPort", "InternalUDPPort"}) {
        out = replace_all(out, "127.0.0.1:" + std::to_string(gw.port(key)) + "\n", "127.0.0.1:" + demo.at(key) + "\n");
        out = replace_all(out, "127.0.0.1:" + std::to_string(gw.port(key)) + ",", "127.0.0.1:" + demo.at(key) + ",");
        out = replace_all(out, "127.0.0.1:" + std::to_string(gw.port(key)) + ":", "127.0.0.1:" + demo.at(key) + ":");
        ports.insert(demo.at(key));
    }
    const std::string shown = readme_block("demo-output");
    EXPECT_EQ(masked_demo_output(shown, ports), masked_demo_output(out, ports)) << r.out;
    // The masks leave the steps and the messages' shapes to compare.
    EXPECT_NE(std::string::npos, shown.find("Every step reached"));
}

// The sample configuration with its certificate directory in dir and its
// log in the harness's directory, on the test's loopback ports.
std::vector<std::string> sample_config(const fs::path& certs)
{
    std::vector<std::string> config;
    std::istringstream lines(read_text(SOURCE_DIR + "/conf/VevareviDiravad.conf.example"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("LogPath=", 0) == 0)
            continue;
        config.push_back(replace_all(line, "/etc/VevareviDiravad/certs/", certs.string() + "/"));
    }
    for (auto& l : GatewayProcess::loopback_config())
        if (l.rfind("SSLCertPath=", 0) != 0)
            config.push_back(std::move(l));
    return config;
}

// The README's recipe for the gateway's certificate, key and CA gives the
// files the sample configuration asks for: the gateway presents that
// certificate, and a client that trusts the CA accepts it.
TEST(Readme, GatewayCertificateRecipeServesTheSampleConfiguration)
{
    TempDir home;
    const ShellResult made = run_shell("HOME='" + home.str() + "'\n" + readme_block("gateway-certificate"), home.path());
    ASSERT_EQ(0, made.status) << made.err;
    const fs::path ca = home.path() / "kavri-gateway-ca";
    TempDir work;
    const fs::path certs = work.path() / "certs";
    fs::create_directories(certs);
    for (const char* f : {"BRCertificate.pem", "BRCertificateKey.pem", "BRCertificateCA.pem"})
        fs::copy_file(ca / f, certs / f);

    GatewayProcess::Options o;
    o.config = sample_config(certs);
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.wait_listening(gw.external_tcp_port())) << gw.log() << gw.output_text();
    EXPECT_TRUE(gw.wait_for_log("Using the external certificate (" + (certs / "BRCertificate.pem").string() +
                                ") for the SSIG TLS connection to the Kavri Client ..."))
        << gw.log();
    EXPECT_TRUE(gw.wait_for_log("Default certificate is external")) << gw.log();

    const ShellResult client = run_shell(
        "openssl s_client -connect 127.0.0.1:" + std::to_string(gw.external_tcp_port()) + " -CAfile '" +
            (certs / "BRCertificateCA.pem").string() + "' </dev/null 2>&1",
        work.path(), "", 30s);
    EXPECT_NE(std::string::npos, client.out.find("Verify return code: 0 (ok)")) << client.out;
    EXPECT_NE(std::string::npos, client.out.find("subject=CN = gw.example.net")) << client.out;
    EXPECT_NE(std::string::npos, client.out.find("Server public key is 2048 bit")) << client.out;
}

// Without the three files, the sample configuration's service does not
// start: exit status 1, and standard error names the missing file.
TEST(Readme, SampleConfigurationWithoutTheCertificateFailsNamingTheFile)
{
    TempDir work;
    const fs::path certs = work.path() / "certs";
    fs::create_directories(certs);
    GatewayProcess::Options o;
    o.config = sample_config(certs);
    o.start = GatewayProcess::Options::Start::spawn;  // a failed start is the point
    GatewayProcess gw(o);
    EXPECT_EQ(1, gw.wait_exit().value_or(-1)) << gw.log();
    EXPECT_EQ("gateway certificate " + (certs / "BRCertificate.pem").string() +
                  ": No such file or directory\n"
                  "Failed to start the Security Gateway: SSIGServerSSL failed to set Linux "
                  "external/installed certificate/context!\n",
              gw.stderr_text())
        << gw.log();
    EXPECT_EQ(std::string::npos, gw.log().find("Generating and using a self-signed")) << gw.log();
}

}  // namespace
