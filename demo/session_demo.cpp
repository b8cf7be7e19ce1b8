// session_demo [config-file]: one whole session through the gateway that
// runs on that configuration (default conf/demo.conf), every step printed
// as it happens. Start the gateway first (`make run`), then this in a second
// terminal (`make demo`). Exit status 0 when every step was reached, 1 when
// one failed (the step and the reason on standard error, the connection
// removed) or the configuration cannot be used.
#include "Config.h"
#include "DemoSession.h"
#include "IgnoreSigpipe.h"
#include "Startup.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// A listener's port from the configuration; 0 when it is no port.
unsigned short port_of(vexa::Config& config, const char* key)
{
    const std::string text = config.get(key);
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : 0;
}

// The example reaches the gateway on the loopback address only.
bool reachable_on_loopback(const std::string& address)
{
    return address == "127.0.0.1" || address == "0.0.0.0";
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "conf/demo.conf";
    if (!std::ifstream(path).is_open()) {
        std::cerr << "session_demo: cannot read the configuration file " << path << "\n";
        return 1;
    }
    // The gateway's own reader and defaults: the same file gives the same
    // addresses and ports.
    vexa::Config config;
    config.open(path);
    vexa::register_defaults(config);

    kavri_demo::GatewayEndpoints gateway;
    gateway.control = port_of(config, "TCPControlPort");
    gateway.signalling = port_of(config, "ExternalTCPPort");
    gateway.server_media = port_of(config, "InternalUDPPort");
    gateway.gateway_name = config.get("SSLCertKsgSni");
    for (const char* key : {"TCPControlPort", "ExternalTCPPort", "InternalUDPPort"}) {
        if (port_of(config, key) == 0) {
            std::cerr << "session_demo: " << path << ": " << key << " is no port: " << config.get(key) << "\n";
            return 1;
        }
    }
    for (const char* key : {"TCPControlBindIP", "ExternalBindIP", "InternalBindIP"}) {
        if (!reachable_on_loopback(config.get(key))) {
            std::cerr << "session_demo: " << path << ": " << key << " is " << config.get(key)
                      << "; this example talks to the gateway on 127.0.0.1 only\n";
            return 1;
        }
    }
    std::cout << "Gateway of " << path << ": control channel 127.0.0.1:" << gateway.control
              << ", client signalling 127.0.0.1:" << gateway.signalling << ", server-side media 127.0.0.1:"
              << gateway.server_media << "\n"
              << std::flush;

    kavri_test::ignore_sigpipe();
    kavri_demo::DemoSession session(gateway, std::cout);
    if (session.run())
        return 0;
    std::cerr << "session_demo: " << session.failure() << "\n";
    return 1;
}
