// Slow clients beside normal ones on loopback: hundreds of connections from one address that send half a
// request head, nothing at all, or a head and then stall their body, while lenders from another address
// make calls. The lenders' calls stay fast; the slow connections are refused beyond the per-address bound or
// cut at the head time-out.
#include "servicefixture.h"

#include "bureau/keys.h"
#include "sign/gostengine.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace qv::bureau;

namespace {

constexpr int kHeadTimeoutMs = 800;
constexpr int kPerAddress = 12;
constexpr int kSlowConnections = 300;

// What a slow client sends after connecting: half a request head, nothing, or a head and a stalled body;
// over TLS, half a ClientHello (a handshake record announcing 512 bytes, 64 of them sent) or nothing.
const QList<QByteArray> kPlainPatterns = {
    "POST /InputService/QRTInput.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty",
    "",
    "POST /InputService/QRTInput.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n<soap",
};
const QList<QByteArray> kTlsPatterns = {
    QByteArray("\x16\x03\x01\x02\x00", 5) + QByteArray(64, '\x01'),
    "",
};

// A connection from 127.0.0.2 (another loopback address than the lenders') that sends `text`; -1 when the
// connection could not be made.
int slowConnection(int port, const QByteArray& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    if (!text.isEmpty()) [[maybe_unused]]
        const ssize_t n = ::send(fd, text.constData(), text.size(), MSG_NOSIGNAL);
    return fd;
}

struct SlowStats {
    int opened = 0;
    int refused = 0, timedOut = 0;       // the plain HTTP statuses 503 and 408
    int endedAtOnce = 0, endedLater = 0; // closed within a tenth of the head time-out of connecting, or later
    long long longestMs = 0;             // the longest a connection was kept
};

// Keeps kSlowConnections slow connections open until `stop`, opening new ones for those the service ends.
SlowStats runSlowClients(int port, const QList<QByteArray>& patterns, const std::atomic<bool>& stop) {
    using Clock = std::chrono::steady_clock;
    struct Slow {
        int fd;
        Clock::time_point opened;
    };
    SlowStats st;
    std::vector<Slow> open;
    int next = 0;
    while (!stop.load()) {
        // A few new connections a round: enough to keep the bound full without burning the test machine.
        const auto roundEnd = Clock::now() + std::chrono::milliseconds(20);
        for (int round = 0; round < 10 && static_cast<int>(open.size()) < kSlowConnections; ++round) {
            const int fd = slowConnection(port, patterns[next++ % patterns.size()]);
            if (fd < 0) break;
            open.push_back({fd, Clock::now()});
            ++st.opened;
        }
        std::vector<pollfd> fds;
        for (const auto& s : open)
            fds.push_back({s.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (!fds[i].revents) continue;
            char buf[256] = {};
            const ssize_t n = ::recv(open[i].fd, buf, sizeof buf - 1, MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) continue;
            const std::string answer(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (answer.rfind("HTTP/1.1 503", 0) == 0) ++st.refused;
            if (answer.rfind("HTTP/1.1 408", 0) == 0) ++st.timedOut;
            const long long kept =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - open[i].opened).count();
            ++(kept < kHeadTimeoutMs / 10 ? st.endedAtOnce : st.endedLater);
            st.longestMs = std::max(st.longestMs, kept);
            ::close(open[i].fd);
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
        std::this_thread::sleep_until(roundEnd);
    }
    for (const auto& s : open)
        ::close(s.fd);
    return st;
}

TEST(ServiceLoad, SlowClientsDoNotStarveTheLenders) {
    qv::sign::ensureGostEngine();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "GOST TLS" : "plain HTTP");
        QTemporaryDir dir;
        QStringList args{S("--head-timeout"), QString::number(kHeadTimeoutMs),
                         S("--per-address"),  QString::number(kPerAddress),
                         S("--threads"),      QString::number(2 * kPerAddress)};
        if (!tls) args << S("--plain-http");
        ServiceProcess service(dir.path() + S("/data"), args);
        ASSERT_GT(service.port(), 0);
        const PkiFiles pki = PkiFiles::in(service.data() + S("/pki"));

        std::atomic<bool> stop{false};
        SlowStats slow;
        std::thread attacker(
            [&] { slow = runSlowClients(service.port(), tls ? kTlsPatterns : kPlainPatterns, stop); });
        std::this_thread::sleep_for(
            std::chrono::milliseconds(300)); // the slow connections are in place first

        // Four lenders, each a new connection per call, for about three head time-outs; a starved service
        // ends the run at its deadline instead of making every call wait.
        constexpr int kLenders = 4, kCalls = 30;
        QElapsedTimer run;
        run.start();
        std::vector<std::vector<long long>> latencies(kLenders);
        std::atomic<int> failures{0};
        std::vector<std::thread> lenders;
        for (int l = 0; l < kLenders; ++l) {
            lenders.emplace_back([&, l] {
                for (int i = 0; i < kCalls && run.elapsed() < 10000; ++i) {
                    SoapTestClient c(service.base(tls));
                    if (tls) c.setTls(pki.caCert, pki.clientCert, pki.clientKey);
                    c.setTimeoutMs(3000);
                    QElapsedTimer t;
                    t.start();
                    const Answer a = c.call(S("GetServiceVersion"));
                    latencies[l].push_back(t.elapsed());
                    if (!a.ok()) ++failures;
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                }
            });
        }
        for (auto& t : lenders)
            t.join();
        stop = true;
        attacker.join();

        std::vector<long long> all;
        for (const auto& l : latencies)
            all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kLenders * kCalls))
            << "calls made before the deadline";
        EXPECT_EQ(failures.load(), 0);
        // Unprotected, every call waits behind the slow connections until its client gives up; here a call
        // waits for nobody. The bounds leave room for a loaded test machine.
        EXPECT_LT(all[all.size() / 2], 300) << "median latency in ms";
        EXPECT_LT(all.back(), 2000) << "longest latency in ms";

        // Beyond the bound the service turned slow connections away at once and cut the others at the head
        // time-out: never sooner, not much later.
        EXPECT_GE(slow.opened, kSlowConnections);
        EXPECT_GT(slow.endedAtOnce, slow.opened / 2) << "most were over the per-address bound";
        EXPECT_GT(slow.endedLater, 0);
        EXPECT_GE(slow.longestMs, kHeadTimeoutMs - 50);
        EXPECT_LT(slow.longestMs, kHeadTimeoutMs + 1000);
        if (!tls) {
            EXPECT_GT(slow.refused, slow.opened / 2);
            EXPECT_GT(slow.timedOut, 0);
            // The service counts what the slow clients saw, and a few more whose answers were still on
            // their way when the slow clients stopped reading; it admitted every lender's call.
            SoapTestClient admin(service.base());
            const QByteArray state = admin.raw({}, S("/admin/state"), "GET", "text/plain").body;
            const auto count = [&](const char* key) {
                const QByteArray k = QByteArray("\"") + key + "\":";
                const qsizetype at = state.indexOf(k);
                return at < 0 ? -1
                              : state.mid(at + k.size()).split(',').front().split('}').front().toLongLong();
            };
            EXPECT_GE(count("connections_refused"), slow.refused) << state.constData();
            EXPECT_LE(count("connections_refused"), slow.opened) << state.constData();
            EXPECT_GE(count("heads_timed_out"), slow.timedOut) << state.constData();
            EXPECT_LE(count("heads_timed_out"), slow.opened - slow.refused) << state.constData();
            EXPECT_GE(count("connections_admitted"), kLenders * kCalls) << state.constData();
        }
        EXPECT_TRUE(service.running());
    }
}

} // namespace
