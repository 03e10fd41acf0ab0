#pragma once
// The HTTP(S) side of the service: the SOAP endpoint, its WSDL, injected faults and the admin endpoint.
#include "bureau/rights.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

namespace qv::bureau {

class Bureau;
class ClientRegistry;
class ConnectionGate;
class FaultInjector;

inline constexpr const char* kServicePath = "/InputService/QRTInput.asmx";
inline constexpr std::size_t kMaxRequestBody = 64u * 1024u * 1024u;

struct ServerOptions {
    bool plainHttp = false;
    QString caFile;  // client certificates must chain to it; it is also the client CA list
    QString tlsCert; // server certificate chain (PEM)
    QString tlsKey;
    Rights plainRights;       // the caller's rights over plain HTTP, where no certificate identifies it
    int threads = 32;         // at least twice perAddress, so that one address never holds every worker
    int headTimeoutMs = 2000; // a connection's request head (TLS: its ClientHello) must arrive within this
    int perAddress = 16;      // open connections of one client address
    bool logRequests = false;
};

class BureauServer {
public:
    // Loads the GOST engine before the TLS context exists. Throws EQrtError when the TLS files do not load.
    BureauServer(Bureau& bureau, FaultInjector& faults, std::shared_ptr<ClientRegistry> clients,
                 ServerOptions options);
    ~BureauServer();
    BureauServer(const BureauServer&) = delete;
    BureauServer& operator=(const BureauServer&) = delete;

    // Binds 127.0.0.1:port (0: any free port) for the gate, and a loopback port of its own for the workers
    // behind it. Returns the gate's port; -1 on failure.
    int bind(int port);
    // Serves until stop(); returns false when serving failed.
    bool listen();
    void stop();

private:
    void routes();
    Bureau& m_bureau;
    FaultInjector& m_faults;
    std::shared_ptr<ClientRegistry> m_clients;
    ServerOptions m_options;
    std::unique_ptr<httplib::Server> m_server;
    std::unique_ptr<ConnectionGate> m_gate;
    int m_port = 0;
    int m_workerPort = 0;
};

} // namespace qv::bureau
