/*
 * Runs one poll loop that accepts loopback connections and holds each one unadmitted until
 * headComplete sees a full HTTP head or TLS ClientHello. It then opens a backend socket and relays
 * bytes both ways. accept() counts connections per client address in m_perAddress, and close()
 * takes them off again. run() rebuilds the pollfd list on every pass from m_conns, with the wake
 * pipe at index 0 and the listener at index 1; slots maps each later pollfd back to its Conn and
 * side. A connection is only marked dead during a pass and is erased after it, so the Conn
 * pointers in slots stay valid while events are handled.
 */
#include "bureau/gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qv::bureau {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes held per direction of one relayed connection before reading from that side pauses.
constexpr std::size_t kRelayBuffer = 256 * 1024;

// O_NONBLOCK makes recv and send in the single loop return EAGAIN instead of blocking it, and
// TCP_NODELAY sends small relayed writes at once.
void nonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A last word to a plain HTTP client that is turned away; nothing is waited for.
void tellAndForget(int fd, bool tls, const char* status) {
    // A TLS client would read these bytes as a broken record, so it gets nothing.
    if (tls) return;
    const std::string text =
        std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // MSG_DONTWAIT keeps a full send buffer from stalling the loop, and MSG_NOSIGNAL avoids
    // SIGPIPE from a peer that is already gone; the result is not needed because the socket is
    // closed right after.
    [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Moves bytes from `fd` to the end of `buffer`; false on end of stream or a failure.
bool readInto(int fd, std::string& buffer, std::size_t limit, bool& eof) {
    char chunk[64 * 1024];
    // Reads only what still fits under limit: with a 64 KiB limit and 60 KiB buffered, room is 4
    // KiB; a full buffer gives room 0 and returns true without reading.
    const std::size_t room = std::min(sizeof chunk, limit > buffer.size() ? limit - buffer.size() : 0);
    if (room == 0) return true;
    const ssize_t n = ::recv(fd, chunk, room, 0);
    if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // Transient errors leave the connection as it is; a zero read and any other error both set
    // eof, but only the clean zero read returns true.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    eof = true;
    return n == 0;
}

// Moves bytes from the front of `buffer` to `fd`; false on a failure.
bool writeFrom(int fd, std::string& buffer) {
    // A partial send erases only what went out, and the rest waits for the next POLLOUT; a zero
    // return counts as a failure.
    const ssize_t n = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    if (n > 0) {
        buffer.erase(0, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

} // namespace

// deadline matters only before admission; up first gathers the head and then keeps relaying client
// bytes; backendShut records that the write side toward the workers was half-closed.
struct ConnectionGate::Conn {
    int client = -1;
    int backend = -1;
    std::string address;
    Clock::time_point deadline;
    bool admitted = false;
    std::string up, down; // client -> workers, workers -> client
    bool clientEof = false, backendEof = false, backendShut = false;
    bool dead = false;
};

ConnectionGate::ConnectionGate(GateOptions options) : m_options(options) {
    // When the pipe cannot be made, both ends stay -1 and run() refuses to start.
    if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
}

ConnectionGate::~ConnectionGate() {
    for (auto& [fd, c] : m_conns)
        close(*c);
    m_conns.clear();
    for (int fd : {m_listen, m_wake[0], m_wake[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

int ConnectionGate::bind(int port) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return -1;
    const int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound to loopback only; with port 0 the kernel picks the port, and getsockname
    // reads it back.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 1024) != 0)
        return -1;
    socklen_t len = sizeof a;
    if (getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    // A non-blocking listener lets accept() drain the backlog until accept4 fails with EAGAIN.
    nonBlocking(m_listen);
    return ntohs(a.sin_port);
}

void ConnectionGate::stop() {
    // The byte is never read back, so the wake end stays readable and every later poll in run()
    // also returns at once.
    if (m_wake[1] >= 0) [[maybe_unused]]
        const ssize_t n = ::write(m_wake[1], "x", 1);
}

ConnectionGate::Stats ConnectionGate::stats() const {
    // Each counter is loaded on its own, so the three values are not one atomic snapshot.
    return {m_refused.load(), m_timedOut.load(), m_admitted.load()};
}

void ConnectionGate::accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string address = text;
        // operator[] creates a zero entry for a new address; the refusal branch erases it again,
        // so a refused first connection leaves no entry.
        int& count = m_perAddress[address];
        // With perAddress 16, the 17th open connection from one address is refused, as is any
        // connection once m_conns holds total entries.
        if (count >= m_options.perAddress || static_cast<int>(m_conns.size()) >= m_options.total) {
            tellAndForget(fd, m_options.tls, "503 Service Unavailable");
            ::close(fd);
            if (count == 0) m_perAddress.erase(address);
            ++m_refused;
            continue;
        }
        ++count;
        nonBlocking(fd);
        auto c = std::make_unique<Conn>();
        c->client = fd;
        c->address = address;
        c->deadline = Clock::now() + m_options.headTimeout;
        m_conns.emplace(fd, std::move(c));
    }
}

bool ConnectionGate::headComplete(const Conn& c) const {
    if (!m_options.tls) return c.up.find("\r\n\r\n") != std::string::npos;
    // A TLS record: type 22 (handshake), version, a 16-bit length; the ClientHello is its body.
    if (c.up.size() < 5) return false;
    if (static_cast<unsigned char>(c.up[0]) != 22) return true; // not TLS: the workers refuse it
    // Bytes 22, 3, 1, 0x02, 0x00 give length 512, so the head is complete at 517 bytes; only the
    // first record is measured.
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(c.up[3])) << 8) |
                               static_cast<unsigned char>(c.up[4]);
    return c.up.size() >= 5 + length;
}

bool ConnectionGate::admit(Conn& c) {
    c.backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.backend < 0) return false;
    nonBlocking(c.backend);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_backendPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually returns EINPROGRESS; completion or failure then shows up as
    // POLLOUT or POLLERR on the backend slot, where the head already buffered in up is written.
    if (::connect(c.backend, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        return false;
    c.admitted = true;
    ++m_admitted;
    return true;
}

void ConnectionGate::close(Conn& c) {
    if (c.client >= 0) ::close(c.client);
    if (c.backend >= 0) ::close(c.backend);
    c.client = c.backend = -1;
    auto it = m_perAddress.find(c.address);
    // The count is erased at zero, so m_perAddress holds only addresses with open connections.
    if (it != m_perAddress.end() && --it->second <= 0) m_perAddress.erase(it);
}

bool ConnectionGate::run(int backendPort) {
    // Needs a successful bind() and the wake pipe made in the constructor.
    if (m_listen < 0 || m_wake[0] < 0) return false;
    m_backendPort = backendPort;
    struct Slot {
        Conn* conn;
        bool backend;
    };
    std::vector<pollfd> fds;
    std::vector<Slot> slots;
    for (;;) {
        fds.clear();
        slots.clear();
        fds.push_back({m_wake[0], POLLIN, 0});
        fds.push_back({m_listen, POLLIN, 0});
        const auto now = Clock::now();
        // With no unadmitted connection, -1 waits without limit; otherwise poll waits until the
        // nearest head deadline, clamped to 0..60000 ms, and a deadline already passed gives 0.
        int timeout = -1;
        for (auto& [fd, c] : m_conns) {
            if (!c->admitted) {
                fds.push_back({c->client, POLLIN, 0});
                slots.push_back({c.get(), false});
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now).count();
                const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
                continue;
            }
            short client = 0, backend = 0;
            // Backpressure: a side is read only while the buffer it fills holds less than
            // kRelayBuffer, and POLLOUT is asked only when there is something to write.
            if (!c->clientEof && c->up.size() < kRelayBuffer) client |= POLLIN;
            if (!c->down.empty()) client |= POLLOUT;
            if (!c->backendEof && c->down.size() < kRelayBuffer) backend |= POLLIN;
            if (!c->up.empty()) backend |= POLLOUT;
            fds.push_back({c->client, client, 0});
            slots.push_back({c.get(), false});
            fds.push_back({c->backend, backend, 0});
            slots.push_back({c.get(), true});
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return false;
        if (fds[0].revents) {
            // The workers finish only when their connections end: end them now.
            for (auto& [fd, c] : m_conns)
                close(*c);
            m_conns.clear();
            return true;
        }

        // Index 2 onward matches slots[i - 2], because wake and listener occupy the first two
        // pollfds.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Conn& c = *slots[i - 2].conn;
            const short ev = fds[i].revents;
            // The other pollfd of a connection marked dead earlier in this pass is skipped here.
            if (c.dead || ev == 0) continue;
            if (ev & POLLNVAL) {
                c.dead = true;
                continue;
            }
            if (!c.admitted) {
                bool eof = false;
                // Before admission at most headLimit bytes are read; a close or error before the
                // head is complete drops the connection without an answer.
                if (!readInto(c.client, c.up, m_options.headLimit, eof) || eof) {
                    c.dead = true;
                } else if (headComplete(c)) {
                    if (!admit(c)) c.dead = true;
                } else if (c.up.size() >= m_options.headLimit) {
                    tellAndForget(c.client, m_options.tls, "431 Request Header Fields Too Large");
                    c.dead = true;
                }
                continue;
            }
            // POLLHUP and POLLERR count as readable so that recv reports the end or the error and
            // eof gets set.
            const bool readable = ev & (POLLIN | POLLHUP | POLLERR);
            if (!slots[i - 2].backend) {
                if (readable && !c.clientEof && c.up.size() < kRelayBuffer) {
                    bool eof = false;
                    if (!readInto(c.client, c.up, kRelayBuffer, eof)) c.dead = true;
                    if (eof) c.clientEof = true;
                }
                if ((ev & POLLOUT) && !c.down.empty() && !writeFrom(c.client, c.down)) c.dead = true;
            } else {
                if (readable && !c.backendEof && c.down.size() < kRelayBuffer) {
                    bool eof = false;
                    readInto(c.backend, c.down, kRelayBuffer, eof);
                    if (eof) c.backendEof = true;
                }
                if ((ev & POLLOUT) && !c.up.empty() && !writeFrom(c.backend, c.up)) {
                    // The workers closed first (an answer to a refused body): what they said still goes out.
                    c.up.clear();
                    c.clientEof = true;
                }
            }
            // Once the client has finished and all its bytes have reached the workers, the write
            // side is half-closed so they see the end of the request while their answer still
            // flows back.
            if (c.clientEof && c.up.empty() && !c.backendShut && c.backend >= 0) {
                ::shutdown(c.backend, SHUT_WR);
                c.backendShut = true;
            }
            // The connection ends only after the workers closed and everything they sent has
            // reached the client.
            if (c.backendEof && c.down.empty()) c.dead = true;
        }

        const auto after = Clock::now();
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            Conn& c = *it->second;
            // Only unadmitted connections have deadlines; an admitted one may stay open without
            // limit.
            if (!c.dead && !c.admitted && after >= c.deadline) {
                tellAndForget(c.client, m_options.tls, "408 Request Timeout");
                ++m_timedOut;
                c.dead = true;
            }
            if (c.dead) {
                close(c);
                it = m_conns.erase(it);
            } else {
                ++it;
            }
        }
        // Accepting after the sweep lets the connections closed in this pass count against total
        // first; the new ones join poll on the next pass.
        if (fds[1].revents & POLLIN) accept();
    }
}

} // namespace qv::bureau
