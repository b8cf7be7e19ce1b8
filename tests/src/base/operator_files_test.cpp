// The files an operator is handed: the annotated example configuration
// lists exactly the keys the gateway reads, each with its default, and sets
// the service settings of a safe install; the service unit, its user, the
// reserved ports and the removal of old logs agree with it and with the
// gateway's defaults. (systemd's own checks of the unit run the built
// binary: tests/integration/service_unit_process_test.cpp.)
#include "Config.h"
#include "Startup.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string SOURCE_DIR = KAVRI_SOURCE_DIR;

std::string source_file(const std::string& relative)
{
    return TempDir::read(SOURCE_DIR + "/" + relative);
}

// The key of a commented-out setting ("#Key=Value"), else "".
std::string commented_key(const std::string& line)
{
    const std::size_t eq = line.find('=');
    if (line.size() < 3 || line[0] != '#' || eq == std::string::npos || eq < 2)
        return "";
    const std::string key = line.substr(1, eq - 1);
    for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return "";
    return key;
}

// The example's commented-out settings, by key.
std::map<std::string, std::string> example_settings()
{
    std::map<std::string, std::string> settings;
    std::istringstream lines(source_file("conf/VevareviDiravad.conf.example"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::string key = commented_key(line);
        if (!key.empty()) {
            EXPECT_TRUE(settings.emplace(key, line.substr(key.size() + 2)).second) << "listed twice: " << key;
        }
    }
    return settings;
}

TEST(ExampleConfiguration, ListsEveryKeyWithItsDefault)
{
    const auto settings = example_settings();
    std::set<std::string> listed;
    for (const auto& kv : settings)
        listed.insert(kv.first);
    EXPECT_EQ(vexa::known_settings(), listed);

    // The defaults as the entry registers them, without TMPDIR (LogPath is
    // then /tmp) and without a file (TCPControlCertPath is SSLCertPath's).
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string saved = tmpdir ? tmpdir : "";
    ::unsetenv("TMPDIR");
    vexa::Config defaults;
    vexa::register_defaults(defaults);
    if (tmpdir)
        ::setenv("TMPDIR", saved.c_str(), 1);
    for (const auto& kv : settings)
        EXPECT_EQ(defaults.get(kv.first), kv.second) << kv.first;
}

TEST(ExampleConfiguration, UncommentedItWarnsOnlyAboutTheCipherLists)
{
    std::string uncommented;
    std::istringstream lines(source_file("conf/VevareviDiravad.conf.example"));
    std::string line;
    while (std::getline(lines, line))
        uncommented += (commented_key(line).empty() ? line : line.substr(1)) + "\n";
    TempDir tmp;
    const std::string path = tmp.write("all.conf", uncommented);
    vexa::Config c;
    c.open(path);
    const auto warnings = vexa::config_file_warnings(c, path);
    ASSERT_EQ(2u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find(": SSLCipherList is never read from the file"));
    EXPECT_NE(std::string::npos, warnings[1].find(": SSLPFSCipherList is never read from the file"));
}

// "Key=Value" lines of one section of the unit ("[Service]").
std::map<std::string, std::string> unit_section(const std::string& unit, const std::string& section)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(unit);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '[')
            current = line;
        else if (current == section && !line.empty() && line[0] != '#' && line.find('=') != std::string::npos)
            out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return out;
}

TEST(ServiceUnit, RestartsAFailedStartWithAPauseAndALimit)
{
    const std::string unit = source_file("packaging/VevareviDiravad.service");
    const auto unit_part = unit_section(unit, "[Unit]");
    const auto service = unit_section(unit, "[Service]");
    EXPECT_EQ("/usr/sbin/VevareviDiravad /etc/VevareviDiravad.conf", service.at("ExecStart"));
    EXPECT_EQ("simple", service.at("Type"));  // the gateway stays in the foreground
    EXPECT_EQ("on-failure", service.at("Restart"));
    const long pause = std::strtol(service.at("RestartSec").c_str(), nullptr, 10);
    const long burst = std::strtol(unit_part.at("StartLimitBurst").c_str(), nullptr, 10);
    const long interval = std::strtol(unit_part.at("StartLimitIntervalSec").c_str(), nullptr, 10);
    EXPECT_GE(pause, 5);
    EXPECT_GT(burst, 0);
    // Restarts come closer together than the interval, so the limit bites.
    EXPECT_GT(interval, pause * burst);
    // The log directory is given, not left to the default of /tmp.
    EXPECT_EQ("TMPDIR=/var/log/VevareviDiravad", service.at("Environment"));
    EXPECT_EQ("VevareviDiravad", service.at("LogsDirectory"));

    vexa::Config defaults;
    vexa::register_defaults(defaults);
    EXPECT_GE(std::strtoull(service.at("LimitNOFILE").c_str(), nullptr, 10),
              vexa::get_num_required_file_descriptors(defaults));
}

// The settings in force as shipped, in file order.
std::vector<std::pair<std::string, std::string>> example_service_settings()
{
    std::vector<std::pair<std::string, std::string>> settings;
    std::istringstream lines(source_file("conf/VevareviDiravad.conf.example"));
    std::string line, key, value;
    while (std::getline(lines, line))
        if (vexa::Config::parse_line(line, key, value))
            settings.emplace_back(key, value);
    return settings;
}

TEST(ExampleConfiguration, ShipsTheServiceSettingsOfASafeInstall)
{
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"SSLCertPath", "/etc/VevareviDiravad/certs/"},
        {"SSLCertType", "1"},  // no silent fallback to a generated key
        {"SSLCertMinKeyLength", "2048"},
        {"LogPath", "/var/log/VevareviDiravad/"},
        {"ExternalBindIP", "0.0.0.0"},
        {"InternalBindIP", "0.0.0.0"},
        {"TCPControlBindIP", "127.0.0.1"},
    };
    EXPECT_EQ(expected, example_service_settings());

    // As the gateway reads the file: the service settings win over the
    // defaults, and the control channel's files follow the certificate
    // directory.
    vexa::Config c;
    c.open(SOURCE_DIR + "/conf/VevareviDiravad.conf.example");
    vexa::register_defaults(c);
    for (const auto& kv : expected)
        EXPECT_EQ(kv.second, c.get(kv.first)) << kv.first;
    EXPECT_EQ("/etc/VevareviDiravad/certs/", c.get("TCPControlCertPath"));
}

// The service user of the sysusers entry, "u NAME ...".
std::string sysusers_name()
{
    std::istringstream lines(source_file("packaging/VevareviDiravad.sysusers"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, name;
        if (fields >> type >> name && type == "u")
            return name;
    }
    return "";
}

TEST(ServiceUnit, RunsAsItsOwnUserOnTheSampleConfigurationsPaths)
{
    const std::string unit = source_file("packaging/VevareviDiravad.service");
    const auto service = unit_section(unit, "[Service]");
    const std::string user = sysusers_name();
    ASSERT_FALSE(user.empty());
    EXPECT_EQ(user, service.at("User"));
    EXPECT_EQ(user, service.at("Group"));
    // An unreadable configuration fails the start instead of running on
    // every default; no reload, since SIGHUP ends the gateway.
    EXPECT_EQ("/usr/bin/test -r /etc/VevareviDiravad.conf", service.at("ExecStartPre"));
    EXPECT_EQ(0u, service.count("ExecReload"));
    EXPECT_EQ("EPERM", service.at("SystemCallErrorNumber"));
    EXPECT_EQ("yes", service.at("NoNewPrivileges"));
    EXPECT_EQ("", service.at("CapabilityBoundingSet"));

    // The sample configuration's paths are the unit's directories.
    vexa::Config c;
    c.open(SOURCE_DIR + "/conf/VevareviDiravad.conf.example");
    EXPECT_EQ(service.at("WorkingDirectory") + "/certs/", c.get("SSLCertPath"));
    EXPECT_EQ("/var/log/" + service.at("LogsDirectory") + "/", c.get("LogPath"));
}

TEST(ServiceUnit, ReservesTheDefaultPortsInTheEphemeralRangeAndRemovesOldLogs)
{
    vexa::Config defaults;
    vexa::register_defaults(defaults);
    const std::string reserved = defaults.get("TCPControlPort") + "," + defaults.get("InternalUDPPort");
    std::string sysctl_line;
    std::istringstream sysctl(source_file("packaging/VevareviDiravad.sysctl"));
    for (std::string line; std::getline(sysctl, line);)
        if (!line.empty() && line[0] != '#')
            sysctl_line += line;
    EXPECT_EQ("net.ipv4.ip_local_reserved_ports = " + reserved, sysctl_line);

    // Old files by modification time, in the unit's log directory.
    const auto service = unit_section(source_file("packaging/VevareviDiravad.service"), "[Service]");
    std::vector<std::string> rules;
    std::istringstream tmpfiles(source_file("packaging/VevareviDiravad.tmpfiles"));
    for (std::string line; std::getline(tmpfiles, line);)
        if (!line.empty() && line[0] != '#')
            rules.push_back(line);
    ASSERT_EQ(1u, rules.size());
    std::istringstream fields(rules[0]);
    std::string type, path, mode, owner, group, age;
    fields >> type >> path >> mode >> owner >> group >> age;
    EXPECT_EQ("e", type);
    EXPECT_EQ("/var/log/" + service.at("LogsDirectory"), path);
    EXPECT_EQ("m:", age.substr(0, 2)) << age;
}

}  // namespace
