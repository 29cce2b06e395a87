// A TCP connection: outgoing (tcp:HOST:PORT) or the first incoming one (listen:[ADDR:]PORT).
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pc/serial_line_core.h"

namespace serial_line_detail {

namespace {

// Splits HOST:PORT at the last colon; [v6] brackets are taken off.
bool split_host_port(const std::string& s, std::string& host, std::string& port) {
    // The last colon separates the port, so the colons of a v6 address stay in the host:
    // [::1]:2323 gives ::1 and 2323.
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Digits only, so a service name is refused. An empty host passes: open_tcp refuses it,
    // open_listen puts the loopback address in its place.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    return true;
}

// The stream addresses HOST:PORT names; null with the reason in `error`.
addrinfo* find_addresses(const std::string& host, const std::string& port, int flags, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (g != 0) {
        // getaddrinfo returns codes of its own, which are not errno values.
        error = "cannot find " + host + ": " + gai_strerror(g);
        return nullptr;
    }
    // The caller owns the list and must release it with freeaddrinfo.
    return found;
}

}  // namespace

// Tries the addresses in the order found until one connects. Each may hold the caller for up to
// five seconds, and on failure only the last address's error is reported.
std::unique_ptr<HostLine> open_tcp(const std::string& where, bool paced, std::string& error) {
    std::string host, port;
    if (!split_host_port(where, host, port) || host.empty()) {
        error = "expected tcp:HOST:PORT";
        return nullptr;
    }
    addrinfo* found = find_addresses(host, port, 0, error);
    if (!found) return nullptr;
    int fd = -1;
    int last = ECONNREFUSED;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        // The socket is non-blocking, so a connect under way normally returns EINPROGRESS, and its
        // outcome has to be waited for.
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            int e = errno;
            if (e == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                // Stands unless poll reports the socket ready. SO_ERROR then replaces it with the
                // connection's own result, 0 when it succeeded.
                e = ETIMEDOUT;
                if (poll(&p, 1, 5000) > 0) {
                    socklen_t len = sizeof e;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
                }
            }
            if (e != 0) {
                last = e;
                ::close(fd);
                // A negative fd is what sends the loop on to the next address.
                fd = -1;
            }
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot connect to " + where + ": " + errno_text(last);
        return nullptr;
    }
    int one = 1;
    // Without this, small writes could be held back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto line = std::make_unique<HostLine>(Kind::Tcp, paced);
    line->fd_ = fd;
    line->path_ = where;
    line->peer_connected();
    return line;
}

// Returns as soon as the socket listens: only listen_fd_ is set, and peer_connected() is not
// called because no peer has been accepted yet.
std::unique_ptr<HostLine> open_listen(const std::string& where, bool paced, std::string& error) {
    std::string host = "127.0.0.1", port = where;
    if (where.find(':') != std::string::npos && !split_host_port(where, host, port)) {
        error = "expected listen:[ADDR:]PORT";
        return nullptr;
    }
    // A bare port has not been through split_host_port, so its digits are checked here.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
        error = "expected listen:[ADDR:]PORT";
        return nullptr;
    }
    if (host.empty()) host = "127.0.0.1";
    addrinfo* found = find_addresses(host, port, AI_PASSIVE | AI_NUMERICSERV, error);
    if (!found) return nullptr;
    int fd = -1;
    int last = EADDRNOTAVAIL;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int one = 1;
        // Has to come before bind. It lets a restarted program take the port while old connections
        // linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0) {
            // Saved before the close, which could change errno.
            last = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + host + ":" + port + ": " + errno_text(last);
        return nullptr;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Asks for the address really bound: with port 0 the system picks one, and path_ then shows
    // the port a peer must use.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET6_ADDRSTRLEN] = "?";
    unsigned bound = 0;
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        bound = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        bound = ntohs(in->sin6_port);
    }
    auto line = std::make_unique<HostLine>(Kind::Listen, paced);
    line->listen_fd_ = fd;
    // The brackets keep a v6 address apart from its port, the form split_host_port takes.
    line->path_ = addr.ss_family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(bound)
                                             : std::string(text) + ":" + std::to_string(bound);
    return line;
}

}  // namespace serial_line_detail
