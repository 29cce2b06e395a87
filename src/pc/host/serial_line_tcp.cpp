// A TCP connection: outgoing (tcp:HOST:PORT) or the first incoming one (listen:[ADDR:]PORT).
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pc/host/serial_line_core.h"

namespace serial_line_detail {

namespace {

// Splits HOST:PORT at the last colon; [v6] brackets are taken off.
bool split_host_port(const std::string& s, std::string& host, std::string& port) {
    // The last colon, since a v6 address has colons of its own: "[::1]:23" splits into "[::1]" and
    // "23", and the brackets then come off to leave "::1".
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Digits only, so a service name such as "http" is refused. An empty host passes: open_tcp
    // refuses it, open_listen puts the loopback address in its place.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    return true;
}

// The stream addresses HOST:PORT names; null with the reason in `error`.
addrinfo* find_addresses(const std::string& host, const std::string& port, int flags, std::string& error) {
    // Both v4 and v6 addresses are asked for. The caller owns the list and ends it with
    // freeaddrinfo.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (g != 0) {
        // getaddrinfo returns codes of its own, not errno values, so errno_text would give the
        // wrong words.
        error = "cannot find " + host + ": " + gai_strerror(g);
        return nullptr;
    }
    return found;
}

// The first of the addresses a socket can be made for and `use` (connect,
// or bind and listen) succeeds on; -1 with the last error in `last` when none.
template <typename Use>
int first_socket(addrinfo* found, int& last, Use use) {
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking from the start: connect then returns at once and connect_within can limit
        // the wait, and an accept with no caller left cannot hold the thread.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        // `use` hands back the errno value itself, so the close below cannot change the error that
        // is reported.
        int e = use(fd, a);
        if (e == 0) return fd;
        last = e;
        ::close(fd);
    }
    return -1;
}

// 0 once connected, else the error; a connection still in progress gets 5 s.
int connect_within(int fd, const addrinfo* a) {
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return 0;
    int e = errno;
    if (e != EINPROGRESS) return e;
    pollfd p{fd, POLLOUT, 0};
    // This stands if poll runs out of time. Otherwise SO_ERROR replaces it, with 0 for a
    // connection made or the reason it failed: POLLOUT comes in both cases, so it proves nothing
    // alone. The limit is per address, so two silent ones take 10 s.
    e = ETIMEDOUT;
    if (poll(&p, 1, 5000) > 0) {
        socklen_t len = sizeof e;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
    }
    return e;
}

// Small writes go out at once instead of waiting for the peer to acknowledge earlier ones.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// An outgoing connection: the peer is there from the start.
class TcpLine final : public SocketLine {
public:
    TcpLine(bool paced, int fd, const std::string& where) : SocketLine(paced) {
        fd_ = fd;
        path_ = where;
        peer_connected();
    }
    ~TcpLine() override { close(); }
};

// A listening socket: the line's peer is the first connection it takes, and
// once that one has gone, the next.
class ListenLine final : public SocketLine {
public:
    ListenLine(bool paced, int listen_fd, const std::string& address) : SocketLine(paced), listen_fd_(listen_fd) {
        path_ = address;
    }
    // Called from this destructor because a virtual call made in a base class's destructor no
    // longer reaches this class's close_host().
    ~ListenLine() override { close(); }

private:
    int listen_fd_;

    void close_host() override {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
    }
    // The listening socket is watched only while there is no connection; a second caller waits in
    // the backlog until drop_connection() sets fd_ to -1.
    int watch_fd() const override { return fd_ < 0 ? listen_fd_ : -1; }
    void look(bool knocked) override {
        if (!knocked) return;
        // The flags are given again because on Linux an accepted socket does not take them from
        // the listening one. If the caller has already gone, the line just goes on listening.
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        no_delay(c);
        fd_ = c;
        peer_connected();
        wake_program();
    }
    // Either way ended: that connection is over.
    void input_ended() override { drop_connection(); }
    void output_ended() override { drop_connection(); }
    void drop_connection() {
        ::close(fd_);
        // With fd_ at -1, watch_fd() offers the listening socket again, so the next caller can be
        // taken.
        fd_ = -1;
        read_open_ = write_open_ = false;
        lose_peer();
    }
};

}  // namespace

std::unique_ptr<HostLine> open_tcp(const std::string& where, bool paced, std::string& error) {
    std::string host, port;
    if (!split_host_port(where, host, port) || host.empty()) {
        error = "expected tcp:HOST:PORT";
        return nullptr;
    }
    addrinfo* found = find_addresses(host, port, 0, error);
    if (!found) return nullptr;
    int last = ECONNREFUSED;
    int fd = first_socket(found, last, connect_within);
    // The list is needed only while addresses are tried; the socket does not depend on it.
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot connect to " + where + ": " + errno_text(last);
        return nullptr;
    }
    no_delay(fd);
    return std::make_unique<TcpLine>(paced, fd, where);
}

std::unique_ptr<HostLine> open_listen(const std::string& where, bool paced, std::string& error) {
    std::string host = "127.0.0.1", port = where;
    if (where.find(':') != std::string::npos && !split_host_port(where, host, port)) {
        error = "expected listen:[ADDR:]PORT";
        return nullptr;
    }
    // Needed for a value without a colon, which has not been through split_host_port.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
        error = "expected listen:[ADDR:]PORT";
        return nullptr;
    }
    if (host.empty()) host = "127.0.0.1";
    addrinfo* found = find_addresses(host, port, AI_PASSIVE | AI_NUMERICSERV, error);
    if (!found) return nullptr;
    int last = EADDRNOTAVAIL;
    int fd = first_socket(found, last, [](int s, const addrinfo* a) {
        int one = 1;
        // Lets the port be bound again while old connections on it are still in TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        return bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 1) == 0 ? 0 : errno;
    });
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + host + ":" + port + ": " + errno_text(last);
        return nullptr;
    }
    // The address is read back from the socket because port 0 lets the system pick one; the line's
    // path then shows the real port.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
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
    // Brackets keep a v6 address's colons apart from the port's, as in "[::1]:2323".
    std::string address = addr.ss_family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(bound)
                                                     : std::string(text) + ":" + std::to_string(bound);
    return std::make_unique<ListenLine>(paced, fd, address);
}

}  // namespace serial_line_detail
