#pragma once
// The service's front door: it owns the listening socket, keeps a bound on connections per client
// address, and hands a connection to the HTTP workers only once its request head (plain HTTP) or its TLS
// ClientHello has arrived in full, within a short time. Until then a connection costs one socket in one
// poll loop, never a worker, so slow or silent clients cannot starve the pool. Admitted connections are
// relayed byte for byte to the workers' loopback port (TLS passes through unchanged).
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace qv::bureau {

struct GateOptions {
    bool tls = false;
    std::chrono::milliseconds headTimeout{2000};
    int perAddress = 16;               // open connections of one client address
    int total = 400;                   // open connections altogether
    std::size_t headLimit = 64 * 1024; // a head (or ClientHello) larger than this is refused
};

class ConnectionGate {
public:
    explicit ConnectionGate(GateOptions options);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Binds 127.0.0.1:port (0: any free port) and returns the port; -1 on failure.
    int bind(int port);
    // Relays admitted connections to 127.0.0.1:backendPort until stop(). Returns false when it failed.
    bool run(int backendPort);
    void stop();

    struct Stats {
        long long refused = 0, timedOut = 0, admitted = 0;
    };
    Stats stats() const;

private:
    struct Conn;
    void accept();
    bool admit(Conn& c);
    void close(Conn& c);
    bool headComplete(const Conn& c) const;

    GateOptions m_options;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_backendPort = 0;
    std::map<int, std::unique_ptr<Conn>> m_conns; // by client socket
    std::map<std::string, int> m_perAddress;
    std::atomic<long long> m_refused{0}, m_timedOut{0}, m_admitted{0};
};

} // namespace qv::bureau
