/*
 * Finds the top-level records of an XML import file without parsing it, and lists where each lies.
 * Scan reads the device through a Window that holds only the bytes a search still needs. It first
 * requires a "<?xml ... ?>" head in the first window, then steps from one "<" to the next.
 * Comments, processing instructions, "!" declarations and the IQRT_QV / CH_QUERY wrappers are
 * passed over, and fch / fip tags set the foreign kind. Every other element becomes one entry: its
 * offset, its length up to its literal closing tag, and its decoded name.
 */
#include "exchange/importscan.h"

#include "common/cp1251.h"
#include "common/errors.h"

#include <QByteArray>
#include <QIODevice>

namespace qv {
namespace {

[[noreturn]] void raise(const QString& text) { throw EQrtError(text); }

// A sliding window over the device: holds the bytes from `start` on; searches extend it by whole
// windows and drop what lies before the point the search has passed.
class Window {
public:
    explicit Window(QIODevice& d) : m_dev(d) {
        // The scan always starts at byte 0, wherever the device was left.
        if (!m_dev.seek(0)) raise(QStringLiteral("Не удалось прочитать файл импорта"));
    }

    bool fill() {
        if (m_eof) return false;
        const qsizetype old = m_buf.size();
        m_buf.resize(old + TRootNodeScanner::kWindow);
        const qint64 got = m_dev.read(m_buf.data() + old, TRootNodeScanner::kWindow);
        if (got < 0) raise(QStringLiteral("Не удалось прочитать файл импорта"));
        m_buf.resize(old + got);
        // A zero-byte read marks the end, so later fills return false without reading again.
        if (got == 0) m_eof = true;
        return got > 0;
    }

    // Bytes before `pos` are no longer needed.
    void dropBefore(qint64 pos) {
        const qint64 cut = pos - m_start;
        if (cut <= 0) return;
        const qsizetype n = qsizetype(std::min<qint64>(cut, m_buf.size()));
        m_buf.remove(0, n);
        m_start += n;
    }

    // Makes [pos, pos + n) available as far as the file reaches.
    void ensure(qint64 pos, qint64 n) {
        while (m_start + m_buf.size() < pos + n && fill()) {
        }
    }

    qint64 find(QByteArrayView needle, qint64 from) {
        for (;;) {
            const qint64 rel = from - m_start;
            if (rel < m_buf.size()) {
                const qsizetype at = QByteArrayView(m_buf).indexOf(needle, qsizetype(std::max<qint64>(rel, 0)));
                if (at >= 0) return m_start + at;
            }
            // Keep only the tail a match could still begin in (less than the overlap).
            const qint64 keepFrom = std::max(from, m_start + m_buf.size() - (needle.size() - 1));
            dropBefore(keepFrom);
            if (!fill()) return -1;
        }
    }

    // Only valid where has(pos) is true.
    char at(qint64 pos) const { return m_buf.at(qsizetype(pos - m_start)); }
    bool has(qint64 pos) const { return pos >= m_start && pos < m_start + m_buf.size(); }
    QByteArrayView view(qint64 pos, qint64 n) const {
        const qsizetype from = qsizetype(pos - m_start);
        // Empty outside the buffer, and cut short at the buffer's end.
        if (from < 0 || from >= m_buf.size()) return {};
        return QByteArrayView(m_buf).sliced(from, std::min<qsizetype>(qsizetype(n), m_buf.size() - from));
    }

private:
    QIODevice& m_dev;
    QByteArray m_buf;
    // File offset of m_buf[0].
    qint64 m_start = 0;
    bool m_eof = false;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isWrapper(const QString& n) {
    return n == u"IQRT_QV" || n == u"CH_QUERY" || n == u"/IQRT_QV" || n == u"/CH_QUERY";
}

} // namespace

TRootScan TRootNodeScanner::Scan(QIODevice& device) {
    TRootScan out;
    Window w(device);
    w.ensure(0, kWindow);
    // The declaration must start within the first kWindow bytes, and its "?>" must lie there too.
    const qint64 head = w.has(0) ? w.view(0, kWindow).indexOf("<?xml") : -1;
    if (head < 0) raise(QStringLiteral("Не найден заголовок XML: <?xml ..."));
    const qint64 headEnd = w.view(0, kWindow).indexOf("?>", qsizetype(head + 5));
    if (headEnd < 0) raise(QStringLiteral("Не завершён заголовок XML: ... ?>"));

    qint64 pos = headEnd + 2;
    bool haveRoot = false;
    for (;;) {
        const qint64 lt = w.find("<", pos);
        if (lt < 0) break;
        // Buffers the name (at most kMaxName bytes) and the byte after it, so the name loop below
        // reads from memory.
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
        while (w.has(nameEnd) && nameEnd - lt - 1 < kMaxName && !isSpace(w.at(nameEnd)) && w.at(nameEnd) != '>')
            ++nameEnd;
        QByteArray nameBytes = w.view(lt + 1, nameEnd - lt - 1).toByteArray();
        const qint64 gt = w.find(">", lt + 1);
        if (gt < 0) raise(QStringLiteral("Не найден знак \">\""));
        bool selfClosed = false;
        // The name loop stops only at a space or '>', so "<rec/>" yields "rec/" with gt ==
        // nameEnd; the '/' is chopped. In "<rec a='1'/>" the '/' is the byte before gt instead.
        if (gt == nameEnd && nameBytes.endsWith('/')) {
            nameBytes.chop(1);
            selfClosed = true;
        } else if (w.has(gt - 1) && w.at(gt - 1) == '/') {
            selfClosed = true;
        }
        const QString name = cp1251::decode(nameBytes);
        // "<!--" was handled above, so this catches only declarations.
        if (name.startsWith(u'!')) { // a declaration such as DOCTYPE
            pos = gt + 1;
            continue;
        }
        // The root name is the first element seen, which may be a wrapper.
        if (!haveRoot) {
            out.rootName = name;
            haveRoot = true;
        }
        // A wrapper and its closing tag are skipped separately, so the records inside it count as
        // top-level entries.
        if (isWrapper(name)) {
            pos = gt + 1;
            continue;
        }
        if (name == u"fch" || name == u"/fch" || name == u"fip" || name == u"/fip") {
            // "fch" and "/fch" end in "fch" and give MP; "fip" and "/fip" give IP.
            out.foreign = name.endsWith(u"fch") ? ForeignKind::MP : ForeignKind::IP;
            pos = gt + 1;
            continue;
        }
        qint64 end = gt + 1;
        if (!selfClosed) {
            // The first literal "</name>" after the start tag ends the record. For "<rec>…</rec>"
            // at offset 100, the length is end − 100.
            const QByteArray closing = "</" + nameBytes + ">";
            const qint64 c = w.find(closing, gt + 1);
            if (c < 0) raise(QStringLiteral("Не найден закрывающий тэг: ") + name);
            end = c + closing.size();
        }
        // Capacity grows by 1024 entries at a time.
        if (out.entries.size() == out.entries.capacity()) out.entries.reserve(out.entries.size() + 1024);
        out.entries.push_back(TFilePair{lt, end - lt, name});
        pos = end;
    }
    // A file holding only its head and comments is refused.
    if (!haveRoot) raise(QStringLiteral("В файле импорта нет ни одного элемента XML"));
    return out;
}

} // namespace qv
