// Start failures as an operator meets them on a terminal or in the journal:
// a TLS file of either listener that does not load, a missing file of the
// gateway's certificate, each named on standard error (owner, file, the TLS
// library's or the system's reason) on the line before the fatal text, with
// the same line logged at error just before the records that follow it; and
// a log directory that cannot be written, said once on standard error while
// the gateway serves on.
#include "CertTestTools.h"
#include "GatewayProcess.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kavri_test::CertTestDir;
using kavri_test::GatewayProcess;
using namespace std::chrono_literals;

const std::string GARBAGE_PEM = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

// A CA and a 2048-bit leaf it issued, made once with the openssl command.
struct Pki {
    CertTestDir dir;
    kavri_test::OpensslPki files = kavri_test::make_openssl_pki(dir, "gw.kavri.test", "pass phrase 1");
};

const Pki& pki()
{
    static const Pki p;
    return p;
}

// One listener's three TLS files in a directory of their own, and the
// configuration lines that point at them.
struct Listener {
    const char* owner;        // as the records name it
    const char* dir_key;      // the directory's key
    const char* cert_key;     // the three file keys
    const char* key_key;
    const char* ca_key;
    std::vector<std::string> extra;  // lines that make the listener use them
};

const Listener GATEWAY{"gateway certificate", "SSLCertPath", "SSLLinuxExtCert", "SSLLinuxExtPriv",
                       "SSLLinuxExtCA", {"SSLCertType=1"}};
const Listener CONTROL{"control channel", "TCPControlCertPath", "TCPControlLinuxExtCert",
                       "TCPControlLinuxExtPriv", "TCPControlLinuxExtCA", {}};

struct BadFile {
    const char* name;
    const Listener* listener;
    const char* file;     // "cert", "key" or "ca": the one that is bad
    std::string content;  // its content; "" removes it
    const char* reason;   // what the naming line says after the file
    const char* fatal;    // the fatal text after "Failed to start the Security Gateway: "
};

void PrintTo(const BadFile& c, std::ostream* os)
{
    *os << c.name;
}

class NamedFailure : public ::testing::TestWithParam<BadFile> {};

TEST_P(NamedFailure, IsOnStandardErrorBeforeTheFatalTextAndLoggedBeforeTheOtherRecords)
{
    const BadFile& c = GetParam();
    CertTestDir certs;
    std::map<std::string, std::string> files = {{"cert", kavri_test::read_file(pki().files.leaf_cert)},
                                                {"key", kavri_test::read_file(pki().files.leaf_key)},
                                                {"ca", kavri_test::read_file(pki().files.ca_cert)}};
    if (c.content.empty())
        files.erase(c.file);
    else
        files[c.file] = c.content;
    for (const auto& f : files)
        kavri_test::write_file(certs.file(f.first + ".pem"), f.second);

    GatewayProcess::Options o;
    o.config = GatewayProcess::loopback_config();
    const Listener& l = *c.listener;
    for (const std::string& line :
         {std::string(l.dir_key) + "=" + certs.path(), std::string(l.cert_key) + "=cert.pem",
          std::string(l.key_key) + "=key.pem", std::string(l.ca_key) + "=ca.pem"})
        o.config.push_back(line);
    o.config.insert(o.config.end(), l.extra.begin(), l.extra.end());
    o.start = GatewayProcess::Options::Start::spawn;  // a failed start is the point
    GatewayProcess gw(o);
    ASSERT_EQ(1, gw.wait_exit().value_or(-1)) << gw.log() << gw.output_text();

    const std::string named = std::string(l.owner) + " " + certs.file(std::string(c.file) + ".pem") + ": " + c.reason;
    const std::string fatal = std::string("Failed to start the Security Gateway: ") + c.fatal;
    EXPECT_EQ(named + "\n" + fatal + "\n", gw.stderr_text()) << gw.log();

    const std::string log = gw.log();
    const std::size_t named_at = log.find("> error   : " + named + "\n");
    const std::size_t fatal_at = log.find("> fatal   : " + fatal + "\n");
    ASSERT_NE(std::string::npos, named_at) << log;
    ASSERT_NE(std::string::npos, fatal_at) << log;
    EXPECT_LT(named_at, fatal_at);
    const std::string between = log.substr(named_at, fatal_at - named_at);
    if (c.content.empty()) {
        // A missing file with type 1: the record that it was not found stays
        // at info, after the naming one.
        EXPECT_NE(std::string::npos, between.find("> info    : ")) << between;
        EXPECT_NE(std::string::npos, between.find(" not found")) << between;
    } else {
        // Just before the records the failure brings: only errors follow it.
        EXPECT_EQ(std::string::npos, between.find("> info    : ")) << between;
    }
}

INSTANTIATE_TEST_SUITE_P(
    StartFailure, NamedFailure,
    ::testing::Values(
        BadFile{"gateway_garbage_certificate", &GATEWAY, "cert", GARBAGE_PEM,
                "use_certificate_file: PEM routines: bad base64 decode",
                "use_certificate_file: bad base64 decode"},
        BadFile{"gateway_garbage_key", &GATEWAY, "key", "junk\n",
                "use_rsa_private_key_file: DECODER routines: unsupported",
                "use_rsa_private_key_file: unsupported"},
        BadFile{"gateway_garbage_ca", &GATEWAY, "ca", GARBAGE_PEM,
                "load_verify_file: PEM routines: bad base64 decode", "load_verify_file: bad base64 decode"},
        BadFile{"control_garbage_certificate", &CONTROL, "cert", GARBAGE_PEM,
                "use_certificate_file: PEM routines: bad base64 decode",
                "use_certificate_file: bad base64 decode"},
        BadFile{"control_garbage_key", &CONTROL, "key", "junk\n",
                "use_rsa_private_key_file: DECODER routines: unsupported",
                "use_rsa_private_key_file: unsupported"},
        BadFile{"control_garbage_ca", &CONTROL, "ca", "junk\n",
                "load_verify_file: x509 certificate routines: no certificate or crl found",
                "load_verify_file: no certificate or crl found"},
        BadFile{"gateway_missing_certificate", &GATEWAY, "cert", "", "No such file or directory",
                "SSIGServerSSL failed to set Linux external/installed certificate/context!"},
        BadFile{"gateway_missing_key", &GATEWAY, "key", "", "No such file or directory",
                "SSIGServerSSL failed to set Linux external/installed certificate/context!"},
        BadFile{"gateway_missing_ca", &GATEWAY, "ca", "", "No such file or directory",
                "SSIGServerSSL failed to set Linux external/installed certificate/context!"}),
    [](const ::testing::TestParamInfo<BadFile>& i) { return std::string(i.param.name); });

// An unwritable log directory: standard error says so once, naming the file,
// however many records are dropped; the gateway serves on.
TEST(StartFailure, UnwritableLogIsSaidOnceAndTheGatewayServesOn)
{
    CertTestDir dir;
    const std::string not_a_directory = dir.file("file");
    kavri_test::write_file(not_a_directory, "");
    GatewayProcess::Options o;
    o.config = GatewayProcess::loopback_config();
    o.config.push_back("LogLevel=0");  // many records, each of them dropped
    o.config.push_back("LogPath=" + not_a_directory + "/log");
    GatewayProcess gw(o);
    ASSERT_TRUE(gw.wait_listening(gw.control_port())) << gw.output_text();
    ASSERT_TRUE(gw.wait_listening(gw.external_tcp_port())) << gw.output_text();
    EXPECT_EQ("Cannot open the log file " + not_a_directory +
                  "/log/VevareviDiravad_.log: Not a directory; its records are dropped until it can be opened\n",
              gw.stderr_text());
    EXPECT_TRUE(gw.running());
}

}  // namespace
