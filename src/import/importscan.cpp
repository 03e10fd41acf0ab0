#include "import/importscan.h"

#include "common/cp1251.h"
#include "common/errorkit.h"

#include <QByteArray>
#include <QFileDevice>
#include <QIODevice>

#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv {
namespace {

// A sliding window over the device: holds the bytes from `start` on; searches extend it by whole
// windows and drop what lies before the point the search has passed.
class Window {
public:
    explicit Window(QIODevice& d) : m_dev(&d), m_buf(size_t(3 * RootNodeScanner::kWindow)) {
        if (!m_dev->seek(0)) raise(QStringLiteral("Не удалось прочитать файл импорта"));
        m_data = m_buf.data();
    }
    // All the bytes at once (a mapped file): the window is the whole of them from the start.
    // `mapped`: the bytes are a map of a file made here, whose pages may be let go and read again.
    Window(QByteArrayView bytes, bool mapped)
        : m_data(bytes.data()), m_len(bytes.size()), m_eof(true), m_mapped(mapped) {
        passed(0);
    }

    // The scan goes on from `pos`. Of a mapped file, the pages behind it are let go and those just ahead
    // are brought in, a step at a time, so that its resident memory stays as small as the windows'.
    void passed(qint64 pos) {
        if (!m_mapped || pos < m_nextStep) return;
        const qint64 behind = pos / kMapStep * kMapStep;
        auto* base = const_cast<char*>(m_data);
        if (behind > m_released) madvise(base + m_released, size_t(behind - m_released), MADV_DONTNEED);
        m_released = behind;
        const qint64 ahead = std::min(m_len, behind + 2 * kMapStep);
        // Faults would bring the pages in too, only one small run at a time; an old kernel refuses this.
        if (ahead > m_populated) madvise(base + m_populated, size_t(ahead - m_populated), MADV_POPULATE_READ);
        m_populated = std::max(m_populated, ahead);
        m_nextStep = behind + kMapStep;
    }

    bool fill() {
        if (m_eof) return false;
        if (m_len + RootNodeScanner::kWindow > qint64(m_buf.size()))
            m_buf.resize(size_t(m_len + RootNodeScanner::kWindow));
        m_data = m_buf.data();
        const qint64 got = m_dev->read(m_buf.data() + m_len, RootNodeScanner::kWindow);
        if (got < 0) raise(QStringLiteral("Не удалось прочитать файл импорта"));
        m_len += got;
        if (got == 0) m_eof = true;
        return got > 0;
    }

    // Bytes before `pos` are no longer needed.
    void dropBefore(qint64 pos) {
        if (!m_dev) return; // nothing to save on bytes that were never copied
        const qint64 cut = std::min(pos - m_start, m_len);
        if (cut <= 0) return;
        std::memmove(m_buf.data(), m_buf.data() + cut, size_t(m_len - cut));
        m_len -= cut;
        m_start += cut;
    }

    // Makes [pos, pos + n) available as far as the file reaches.
    void ensure(qint64 pos, qint64 n) {
        while (m_start + m_len < pos + n && fill()) {
        }
    }

    qint64 find(QByteArrayView needle, qint64 from) {
        for (;;) {
            const qint64 rel = std::max<qint64>(from - m_start, 0);
            if (rel < m_len) {
                const qint64 at = needle.size() == 1 ? findByte(needle[0], rel) : findText(needle, rel);
                if (at >= 0) return m_start + at;
            }
            // Keep only the tail a match could still begin in (less than the overlap), and the byte
            // before it, which tells a self-closing tag from an open one.
            const qint64 keepFrom = std::max(from, m_start + m_len - needle.size());
            dropBefore(keepFrom);
            if (!fill()) return -1;
        }
    }

    // Where a record's bytes stop being plain content: its end tag (0), or a "<!" (1) or "<?" (2) that may
    // open a CDATA section, a comment or a processing instruction; the earliest of them, found in one
    // pass over the bytes.
    std::pair<qint64, int> findEndOrMarkup(QByteArrayView closing, qint64 from) {
        const qsizetype n = closing.size();
        for (;;) {
            const qint64 rel = std::max<qint64>(from - m_start, 0);
            if (rel < m_len) {
                const auto [at, kind] = scanEndOrMarkup(closing, rel);
                // An end tag that begins before a "<!" or "<?" near the buffer's end is not seen until
                // the buffer holds it whole.
                if (at >= 0 && (kind == 0 || at + n <= m_len || m_eof)) return {m_start + at, kind};
                if (at >= 0) {
                    fill();
                    continue;
                }
            }
            dropBefore(std::max(from, m_start + m_len - n));
            if (!fill()) return {-1, -1};
        }
    }

    char at(qint64 pos) const { return m_data[pos - m_start]; }
    bool has(qint64 pos) const { return pos >= m_start && pos < m_start + m_len; }
    QByteArrayView view(qint64 pos, qint64 n) const {
        const qint64 from = pos - m_start;
        if (from < 0 || from >= m_len) return {};
        return QByteArrayView(m_data + from, qsizetype(std::min(n, m_len - from)));
    }

private:
    qint64 findByte(char c, qint64 rel) const {
        const void* hit = std::memchr(m_data + rel, c, size_t(m_len - rel));
        return hit ? static_cast<const char*>(hit) - m_data : -1;
    }

    // A closing tag is searched over a whole record: many positions at a time are filtered by the
    // tag's first two bytes and its last one, and only the few that pass are compared in full.
    qint64 findText(QByteArrayView needle, qint64 rel) const {
        const qsizetype n = needle.size();
        const char* d = m_data;
        qint64 i = rel;
#if defined(__x86_64__)
        const Blocks b{needle[0], needle[1], needle[n - 1], n - 1, false};
        for (;;) {
            std::uint64_t mask = 0;
            i = blocks(d, i, m_len, b, mask);
            if (!mask) break;
            for (; mask; mask &= mask - 1) {
                const qint64 at = i + __builtin_ctzll(mask);
                if (n < 3 || std::memcmp(d + at + 2, needle.data() + 2, size_t(n - 3)) == 0) return at;
            }
            i += s_width;
        }
#endif
        for (; i + n <= m_len; ++i)
            if (d[i] == needle[0] && std::memcmp(d + i, needle.data(), size_t(n)) == 0) return i;
        return -1;
    }

    std::pair<qint64, int> scanEndOrMarkup(QByteArrayView closing, qint64 rel) const {
        const qsizetype n = closing.size();
        const char* d = m_data;
        qint64 i = rel;
#if defined(__x86_64__)
        const Blocks b{'<', '/', closing[n - 1], n - 1, true};
        for (;;) {
            std::uint64_t mask = 0;
            i = blocks(d, i, m_len, b, mask);
            if (!mask) break;
            for (; mask; mask &= mask - 1) {
                const qint64 at = i + __builtin_ctzll(mask);
                if (d[at + 1] == '!') return {at, 1};
                if (d[at + 1] == '?') return {at, 2};
                if (std::memcmp(d + at + 2, closing.data() + 2, size_t(n - 3)) == 0) return {at, 0};
            }
            i += s_width;
        }
#endif
        for (; i + 1 < m_len; ++i) {
            if (d[i] != '<') continue;
            if (d[i + 1] == '!') return {i, 1};
            if (d[i + 1] == '?') return {i, 2};
            if (i + n <= m_len && std::memcmp(d + i, closing.data(), size_t(n)) == 0) return {i, 0};
        }
        return {-1, -1};
    }

#if defined(__x86_64__)
    // A candidate position holds `first`, then `second`, and `last` at `lastAt` on; with `markup`, "<!"
    // and "<?" are candidates as well.
    struct Blocks {
        char first, second, last;
        qint64 lastAt;
        bool markup;
    };

    // From `i`, the first block of s_width positions that holds a candidate, with the candidates' mask;
    // or, with an empty mask, the position the byte-wise tail goes on from. No call inside the loops,
    // so that their constants stay in registers.
    static qint64 blocks(const char* d, qint64 i, qint64 len, const Blocks& b, std::uint64_t& mask) {
        if (s_avx512)
            return b.markup ? blocksAvx512<true>(d, i, len, b, mask)
                            : blocksAvx512<false>(d, i, len, b, mask);
        if (b.markup)
            return s_avx2 ? blocksAvx2<true>(d, i, len, b, mask) : blocksSse2<true>(d, i, len, b, mask);
        return s_avx2 ? blocksAvx2<false>(d, i, len, b, mask) : blocksSse2<false>(d, i, len, b, mask);
    }

    template <bool Markup>
    static qint64 blocksSse2(const char* d, qint64 i, qint64 len, const Blocks& b, std::uint64_t& mask) {
        const __m128i c0 = _mm_set1_epi8(b.first), c1 = _mm_set1_epi8(b.second), cl = _mm_set1_epi8(b.last),
                      m1 = _mm_set1_epi8(b.markup ? '!' : b.second),
                      m2 = _mm_set1_epi8(b.markup ? '?' : b.second);
        const qint64 at = b.lastAt;
        for (; i + 16 + at <= len; i += 16) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
            const __m128i al = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + at));
            const __m128i end = _mm_and_si128(_mm_cmpeq_epi8(a1, c1), _mm_cmpeq_epi8(al, cl));
            const __m128i any =
                Markup ? _mm_or_si128(end, _mm_or_si128(_mm_cmpeq_epi8(a1, m1), _mm_cmpeq_epi8(a1, m2)))
                       : end;
            const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(a0, c0), any);
            if (const unsigned m = unsigned(_mm_movemask_epi8(hit))) {
                mask = m;
                return i;
            }
        }
        mask = 0;
        return i;
    }

    // Two blocks of 32 a turn.
    template <bool Markup>
    __attribute__((target("avx2"))) static qint64 blocksAvx2(const char* d, qint64 i, qint64 len,
                                                             const Blocks& b, std::uint64_t& mask) {
        const __m256i c0 = _mm256_set1_epi8(b.first), c1 = _mm256_set1_epi8(b.second),
                      cl = _mm256_set1_epi8(b.last), m1 = _mm256_set1_epi8('!'), m2 = _mm256_set1_epi8('?');
        const qint64 at = b.lastAt;
        const auto candidates = [&](const char* p) __attribute__((target("avx2"))) {
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
            const __m256i al = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
            const __m256i end = _mm256_and_si256(_mm256_cmpeq_epi8(a1, c1), _mm256_cmpeq_epi8(al, cl));
            const __m256i markup = _mm256_or_si256(_mm256_cmpeq_epi8(a1, m1), _mm256_cmpeq_epi8(a1, m2));
            return std::uint32_t(_mm256_movemask_epi8(
                _mm256_and_si256(_mm256_cmpeq_epi8(a0, c0), _mm256_or_si256(end, markup))));
        };
        for (; i + 64 + at <= len; i += 64) {
            const std::uint64_t m = candidates(d + i) | std::uint64_t(candidates(d + i + 32)) << 32;
            if (m) {
                mask = m;
                return i;
            }
        }
        mask = 0;
        return i;
    }
    // One compare per byte and condition, straight into masks.
    template <bool Markup>
    __attribute__((target("avx512bw"))) static qint64 blocksAvx512(const char* d, qint64 i, qint64 len,
                                                                   const Blocks& b, std::uint64_t& mask) {
        const __m512i c0 = _mm512_set1_epi8(b.first), c1 = _mm512_set1_epi8(b.second),
                      cl = _mm512_set1_epi8(b.last), m1 = _mm512_set1_epi8('!'), m2 = _mm512_set1_epi8('?');
        const qint64 at = b.lastAt;
        for (; i + 64 + at <= len; i += 64) {
            const __m512i a1 = _mm512_loadu_si512(d + i + 1);
            const __mmask64 open = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(d + i), c0);
            __mmask64 m = _mm512_mask_cmpeq_epi8_mask(_mm512_mask_cmpeq_epi8_mask(open, a1, c1),
                                                      _mm512_loadu_si512(d + i + at), cl);
            if constexpr (Markup)
                m |= _mm512_mask_cmpeq_epi8_mask(open, a1, m1) | _mm512_mask_cmpeq_epi8_mask(open, a1, m2);
            if (m) {
                mask = m;
                return i;
            }
        }
        mask = 0;
        return i;
    }
    static inline const bool s_avx512 = __builtin_cpu_supports("avx512bw");
    static inline const qint64 s_width = __builtin_cpu_supports("avx2") ? 64 : 16;
    static inline const bool s_avx2 = __builtin_cpu_supports("avx2");
#endif

    QIODevice* m_dev = nullptr;
    std::vector<char> m_buf;
    const char* m_data = nullptr; // m_buf's bytes, or the mapped file's
    qint64 m_len = 0;
    qint64 m_start = 0;
    bool m_eof = false;
    static constexpr qint64 kMapStep = 1 << 20; // a multiple of the page size
    bool m_mapped = false;
    qint64 m_released = 0, m_populated = 0, m_nextStep = 0;
};

// A mapped file that another program cuts short under the scan would end the process with SIGBUS at the
// first page past its new end. While a scan reads a map, a SIGBUS inside it puts zeros there instead
// and notes it; the scan then reports the file as changed. Any other SIGBUS goes to the handler
// that was there before.
struct MapGuard {
    const char* begin = nullptr;
    const char* end = nullptr;
    volatile std::sig_atomic_t cut = 0;
};
thread_local MapGuard* t_guard = nullptr;
struct sigaction s_previousBus {};

void onBusError(int sig, siginfo_t* info, void* context) {
    MapGuard* g = t_guard;
    const char* at = static_cast<const char*>(info->si_addr);
    if (g && at >= g->begin && at < g->end) {
        // Zeros from the page on to the map's end: the rest of a file cut short faults no more.
        const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
        const std::uintptr_t from = std::uintptr_t(at) & ~(page - 1);
        const std::uintptr_t to = (std::uintptr_t(g->end) + page - 1) & ~(page - 1);
        if (mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0) != MAP_FAILED) {
            g->cut = 1;
            return;
        }
    }
    if (s_previousBus.sa_flags & SA_SIGINFO) {
        s_previousBus.sa_sigaction(sig, info, context);
    } else if (s_previousBus.sa_handler != SIG_DFL && s_previousBus.sa_handler != SIG_IGN) {
        s_previousBus.sa_handler(sig);
    } else {
        signal(sig, SIG_DFL); // the fault happens again on return, now fatal as it would have been
    }
}

void installBusGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = onBusError;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &s_previousBus);
    });
}

// The whole file mapped read-only, or nothing when it cannot be (not a plain file, no room).
class FileMap {
public:
    explicit FileMap(int fd) {
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        m_size = qint64(st.st_size);
        m_ok = true;
        if (m_size == 0) return;
        void* p = mmap(nullptr, size_t(m_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            m_ok = false;
            return;
        }
        m_data = static_cast<const char*>(p);
    }
    ~FileMap() {
        if (m_data) munmap(const_cast<char*>(m_data), size_t(m_size));
    }
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    bool ok() const { return m_ok; }
    QByteArrayView bytes() const { return {m_data ? m_data : "", qsizetype(m_data ? m_size : 0)}; }

private:
    const char* m_data = nullptr;
    qint64 m_size = 0;
    bool m_ok = false;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isWrapper(QByteArrayView n) {
    return n == "IQRT_QV" || n == "CH_QUERY" || n == "/IQRT_QV" || n == "/CH_QUERY";
}

RootScan scanWindow(Window& w);

} // namespace

RootScan RootNodeScanner::Scan(QIODevice& device, ScanRead how) {
    auto* file = qobject_cast<QFileDevice*>(&device);
    if (how == ScanRead::Map && file && file->handle() >= 0) {
        const FileMap map(file->handle());
        if (map.ok()) {
            installBusGuard();
            MapGuard guard{map.bytes().data(), map.bytes().data() + map.bytes().size()};
            t_guard = &guard;
            struct Leave {
                ~Leave() { t_guard = nullptr; }
            } leave;
            Window w(map.bytes(), true);
            RootScan out;
            std::exception_ptr failure;
            try {
                out = scanWindow(w);
            } catch (...) {
                failure = std::current_exception();
            }
            // A file cut short reads as zeros past its end: whatever the scan made of them is not the file.
            if (guard.cut)
                raise(QStringLiteral("Файл импорта изменился во время чтения: ") + file->fileName());
            if (failure) std::rethrow_exception(failure);
            return out;
        }
    }
    Window w(device);
    return scanWindow(w);
}

RootScan RootNodeScanner::Scan(QByteArrayView bytes) {
    Window w(bytes, false);
    return scanWindow(w);
}

namespace {

RootScan scanWindow(Window& w) {
    using RN = RootNodeScanner;
    constexpr qint64 kWindow = RN::kWindow;
    constexpr int kMaxName = RN::kMaxName;
    RootScan out;
    w.ensure(0, kWindow);
    const qint64 head = w.has(0) ? w.view(0, kWindow).indexOf("<?xml") : -1;
    if (head < 0) raise(QStringLiteral("Не найден заголовок XML: <?xml ..."));
    const qint64 headEnd = w.view(0, kWindow).indexOf("?>", qsizetype(head + 5));
    if (headEnd < 0) raise(QStringLiteral("Не завершён заголовок XML: ... ?>"));

    qint64 pos = headEnd + 2;
    bool haveRoot = false;
    QByteArray lastNameBytes, closing = "</>";
    QString lastName;
    for (;;) {
        const qint64 lt = w.find("<", pos);
        if (lt < 0) break;
        w.ensure(lt, kMaxName + 2);
        // Comments, processing instructions and declarations between records are not records.
        if (w.has(lt + 3) && w.view(lt, 4) == "<!--") {
            const qint64 end = w.find("-->", lt + 4);
            if (end < 0) raise(QStringLiteral("Не завершён комментарий XML: <!-- ... -->"));
            pos = end + 3;
            continue;
        }
        if (w.has(lt + 1) && w.at(lt + 1) == '?') {
            const qint64 end = w.find("?>", lt + 2);
            if (end < 0) raise(QStringLiteral("Не найден знак \">\""));
            pos = end + 2;
            continue;
        }
        qint64 nameEnd = lt + 1;
        while (w.has(nameEnd) && nameEnd - lt - 1 < kMaxName && !isSpace(w.at(nameEnd)) &&
               w.at(nameEnd) != '>')
            ++nameEnd;
        // The name is copied out: the search for ">" may move the window past it.
        char nameBuf[kMaxName + 1];
        qsizetype nameLen = qsizetype(nameEnd - lt - 1);
        if (nameLen > 0) std::memcpy(nameBuf, w.view(lt + 1, nameLen).data(), size_t(nameLen));
        const qint64 gt = w.find(">", lt + 1);
        if (gt < 0) raise(QStringLiteral("Не найден знак \">\""));
        bool selfClosed = false;
        if (gt == nameEnd && nameLen > 0 && nameBuf[nameLen - 1] == '/') {
            --nameLen;
            selfClosed = true;
        } else if (w.has(gt - 1) && w.at(gt - 1) == '/') {
            selfClosed = true;
        }
        const QByteArrayView nameBytes(nameBuf, nameLen);
        if (nameLen > 0 && nameBuf[0] == '!') { // a declaration such as DOCTYPE
            pos = gt + 1;
            continue;
        }
        // Records of a file mostly share one name: its text is decoded once and shared.
        if (nameBytes != QByteArrayView(lastNameBytes)) {
            lastNameBytes = nameBytes.toByteArray();
            lastName = cp1251::decode(nameBytes);
            closing = "</" + lastNameBytes + ">";
        }
        const QString& name = lastName;
        if (!haveRoot) {
            out.rootName = name;
            haveRoot = true;
        }
        if (isWrapper(nameBytes)) {
            pos = gt + 1;
            continue;
        }
        if (nameBytes == "fch" || nameBytes == "/fch" || nameBytes == "fip" || nameBytes == "/fip") {
            out.foreign = nameBytes.endsWith("fch") ? ForeignKind::MP : ForeignKind::IP;
            pos = gt + 1;
            continue;
        }
        qint64 end = gt + 1;
        if (!selfClosed) {
            // Inside the record a CDATA section, a comment or a processing instruction may hold any text,
            // the record's own end tag too: each is passed over whole.
            qint64 from = gt + 1;
            for (;;) {
                const auto [at, kind] = w.findEndOrMarkup(closing, from);
                if (at < 0) raise(QStringLiteral("Не найден закрывающий тэг: ") + name);
                if (kind == 0) {
                    end = at + closing.size();
                    break;
                }
                QByteArrayView stopText = "?>";
                qint64 opening = 2;
                if (kind == 1) {
                    w.ensure(at, 9);
                    if (w.view(at, 9) == "<![CDATA[") {
                        stopText = "]]>";
                        opening = 9;
                    } else if (w.view(at, 4) == "<!--") {
                        stopText = "-->";
                        opening = 4;
                    } else {
                        from = at + 2; // no section
                        continue;
                    }
                }
                const qint64 stop = w.find(stopText, at + opening);
                if (stop < 0) raise(QStringLiteral("Не найден закрывающий тэг: ") + name);
                from = stop + stopText.size();
            }
        }
        // Doubling: growing by a fixed step would move every entry again at each step of a large file.
        if (out.entries.size() == out.entries.capacity())
            out.entries.reserve(out.entries.size() + std::max<size_t>(1024, out.entries.size()));
        out.entries.push_back(TFilePair{lt, end - lt, name});
        pos = end;
        w.passed(pos);
    }
    if (!haveRoot) raise(QStringLiteral("В файле импорта нет ни одного элемента XML"));
    return out;
}

} // namespace
} // namespace qv
