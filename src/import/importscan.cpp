#include "import/importscan.h"

#include "common/cp1251.h"
#include "common/errorkit.h"

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <cstring>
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
    explicit Window(QIODevice& d) : m_dev(d), m_buf(size_t(3 * RootNodeScanner::kWindow)) {
        if (!m_dev.seek(0)) raise(QStringLiteral("Не удалось прочитать файл импорта"));
    }

    bool fill() {
        if (m_eof) return false;
        if (m_len + RootNodeScanner::kWindow > qint64(m_buf.size()))
            m_buf.resize(size_t(m_len + RootNodeScanner::kWindow));
        const qint64 got = m_dev.read(m_buf.data() + m_len, RootNodeScanner::kWindow);
        if (got < 0) raise(QStringLiteral("Не удалось прочитать файл импорта"));
        m_len += got;
        if (got == 0) m_eof = true;
        return got > 0;
    }

    // Bytes before `pos` are no longer needed.
    void dropBefore(qint64 pos) {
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

    char at(qint64 pos) const { return m_buf[size_t(pos - m_start)]; }
    bool has(qint64 pos) const { return pos >= m_start && pos < m_start + m_len; }
    QByteArrayView view(qint64 pos, qint64 n) const {
        const qint64 from = pos - m_start;
        if (from < 0 || from >= m_len) return {};
        return QByteArrayView(m_buf.data() + from, qsizetype(std::min(n, m_len - from)));
    }

private:
    qint64 findByte(char c, qint64 rel) const {
        const void* hit = std::memchr(m_buf.data() + rel, c, size_t(m_len - rel));
        return hit ? static_cast<const char*>(hit) - m_buf.data() : -1;
    }

    // A closing tag is searched over a whole record: many positions at a time are filtered by the
    // tag's first two bytes and its last one, and only the few that pass are compared in full.
    qint64 findText(QByteArrayView needle, qint64 rel) const {
        const qsizetype n = needle.size();
        qint64 i = rel;
#if defined(__x86_64__)
        i = s_avx2 ? filterAvx2(needle, i) : filterSse2(needle, i);
        if (i < 0) return -1 - i; // found
#endif
        const char* d = m_buf.data();
        for (; i + n <= m_len; ++i)
            if (d[i] == needle[0] && std::memcmp(d + i, needle.data(), size_t(n)) == 0) return i;
        return -1;
    }

    std::pair<qint64, int> scanEndOrMarkup(QByteArrayView closing, qint64 rel) const {
        const qsizetype n = closing.size();
        const char* d = m_buf.data();
        qint64 i = rel;
#if defined(__x86_64__)
        const auto [hit, kind] = s_avx2 ? markupAvx2(closing, i) : markupSse2(closing, i);
        if (kind >= 0) return {hit, kind};
        i = hit;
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
    // Many positions at a time: "<" followed by "!" or "?", or the end tag's first two bytes and its last
    // one. Both return a hit with its kind, or the position the byte-wise tail goes on from (kind -1).
    std::pair<qint64, int> markupSse2(QByteArrayView closing, qint64 i) const {
        const qsizetype n = closing.size();
        const char* d = m_buf.data();
        const __m128i lt = _mm_set1_epi8('<'), slash = _mm_set1_epi8('/'), bang = _mm_set1_epi8('!'),
                      query = _mm_set1_epi8('?'), cl = _mm_set1_epi8(closing[n - 1]);
        for (; i + n - 1 + 16 <= m_len; i += 16) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
            const __m128i al = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + n - 1));
            const __m128i open = _mm_cmpeq_epi8(a0, lt);
            const __m128i end = _mm_and_si128(_mm_cmpeq_epi8(a1, slash), _mm_cmpeq_epi8(al, cl));
            const __m128i markup = _mm_or_si128(_mm_cmpeq_epi8(a1, bang), _mm_cmpeq_epi8(a1, query));
            const __m128i hit = _mm_and_si128(open, _mm_or_si128(end, markup));
            for (unsigned mask = unsigned(_mm_movemask_epi8(hit)); mask; mask &= mask - 1) {
                const qint64 at = i + __builtin_ctz(mask);
                if (d[at + 1] == '!') return {at, 1};
                if (d[at + 1] == '?') return {at, 2};
                if (std::memcmp(d + at + 2, closing.data() + 2, size_t(n - 3)) == 0) return {at, 0};
            }
        }
        return {i, -1};
    }
    __attribute__((target("avx2"))) std::pair<qint64, int> markupAvx2(QByteArrayView closing,
                                                                      qint64 i) const {
        const qsizetype n = closing.size();
        const char* d = m_buf.data();
        const __m256i lt = _mm256_set1_epi8('<'), slash = _mm256_set1_epi8('/'), bang = _mm256_set1_epi8('!'),
                      query = _mm256_set1_epi8('?'), cl = _mm256_set1_epi8(closing[n - 1]);
        for (; i + n - 1 + 32 <= m_len; i += 32) {
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
            const __m256i al = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + n - 1));
            const __m256i open = _mm256_cmpeq_epi8(a0, lt);
            const __m256i end = _mm256_and_si256(_mm256_cmpeq_epi8(a1, slash), _mm256_cmpeq_epi8(al, cl));
            const __m256i markup = _mm256_or_si256(_mm256_cmpeq_epi8(a1, bang), _mm256_cmpeq_epi8(a1, query));
            const __m256i hit = _mm256_and_si256(open, _mm256_or_si256(end, markup));
            for (unsigned mask = unsigned(_mm256_movemask_epi8(hit)); mask; mask &= mask - 1) {
                const qint64 at = i + __builtin_ctz(mask);
                if (d[at + 1] == '!') return {at, 1};
                if (d[at + 1] == '?') return {at, 2};
                if (std::memcmp(d + at + 2, closing.data() + 2, size_t(n - 3)) == 0) return {at, 0};
            }
        }
        return {i, -1};
    }
#endif

#if defined(__x86_64__)
    // Both return -1 - position of a match, or the position the byte-wise tail goes on from.
    qint64 filterSse2(QByteArrayView needle, qint64 i) const {
        const qsizetype n = needle.size();
        const char* d = m_buf.data();
        const __m128i c0 = _mm_set1_epi8(needle[0]), c1 = _mm_set1_epi8(needle[1]),
                      cl = _mm_set1_epi8(needle[n - 1]);
        for (; i + n - 1 + 16 <= m_len; i += 16) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
            const __m128i al = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + n - 1));
            const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a0, c0), _mm_cmpeq_epi8(a1, c1)),
                                              _mm_cmpeq_epi8(al, cl));
            for (unsigned mask = unsigned(_mm_movemask_epi8(hit)); mask; mask &= mask - 1) {
                const int bit = __builtin_ctz(mask);
                if (n < 3 || std::memcmp(d + i + bit + 2, needle.data() + 2, size_t(n - 3)) == 0)
                    return -1 - (i + bit);
            }
        }
        return i;
    }
    __attribute__((target("avx2"))) qint64 filterAvx2(QByteArrayView needle, qint64 i) const {
        const qsizetype n = needle.size();
        const char* d = m_buf.data();
        const __m256i c0 = _mm256_set1_epi8(needle[0]), c1 = _mm256_set1_epi8(needle[1]),
                      cl = _mm256_set1_epi8(needle[n - 1]);
        for (; i + n - 1 + 32 <= m_len; i += 32) {
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
            const __m256i al = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + n - 1));
            const __m256i hit =
                _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a0, c0), _mm256_cmpeq_epi8(a1, c1)),
                                 _mm256_cmpeq_epi8(al, cl));
            for (unsigned mask = unsigned(_mm256_movemask_epi8(hit)); mask; mask &= mask - 1) {
                const int bit = __builtin_ctz(mask);
                if (n < 3 || std::memcmp(d + i + bit + 2, needle.data() + 2, size_t(n - 3)) == 0)
                    return -1 - (i + bit);
            }
        }
        return i;
    }
    static inline const bool s_avx2 = __builtin_cpu_supports("avx2");
#endif

    QIODevice& m_dev;
    std::vector<char> m_buf;
    qint64 m_len = 0;
    qint64 m_start = 0;
    bool m_eof = false;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isWrapper(QByteArrayView n) {
    return n == "IQRT_QV" || n == "CH_QUERY" || n == "/IQRT_QV" || n == "/CH_QUERY";
}

} // namespace

RootScan RootNodeScanner::Scan(QIODevice& device) {
    RootScan out;
    Window w(device);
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
        if (out.entries.size() == out.entries.capacity()) out.entries.reserve(out.entries.size() + 1024);
        out.entries.push_back(TFilePair{lt, end - lt, name});
        pos = end;
    }
    if (!haveRoot) raise(QStringLiteral("В файле импорта нет ни одного элемента XML"));
    return out;
}

} // namespace qv
