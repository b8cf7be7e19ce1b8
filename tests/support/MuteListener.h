// A plain TCP listener on 127.0.0.1 that never accepts or answers: the
// kernel completes each connect into the backlog, so a TLS client connecting
// to it waits in its handshake for as long as the test needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kavri_test {

class MuteListener {
public:
    MuteListener() : fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 64);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_number = ntohs(a.sin_port);
    }
    ~MuteListener() { ::close(fd); }
    MuteListener(const MuteListener&) = delete;
    MuteListener& operator=(const MuteListener&) = delete;

    unsigned short port() const { return port_number; }
    std::string port_text() const { return std::to_string(port_number); }

private:
    int fd;
    unsigned short port_number = 0;
};

}  // namespace kavri_test
