// The root-node scan of arbitrary bytes, in 8192-byte windows and over the bytes at once as a mapped
// file is scanned, must agree with a plain scan of the same rules over the whole buffer (so nothing
// depends on where the windows fall or on the block-wise search), and every entry must lie inside the
// file, in order, from its "<" to a ">".
#include "common/cp1251.h"
#include "common/errors.h"
#include "import/importscan.h"

#include <QBuffer>

#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace qv;

namespace {

// The reference outcome of a scan. A non-empty message means the scan failed with exactly that
// text, and scan is then left empty. An empty message means success, and scan holds the root name,
// the foreign kind and the entries.
struct Plain {
    QString message;
    RootScan scan;
};

// Only these four ASCII bytes end a tag name. Any other byte, including 0x00 and Cyrillic bytes,
// counts as part of the name.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The same rules without windows.
Plain plainScan(const QByteArray& b) {
    // Walks the whole buffer with indexOf and no windows. It returns either a failure message with
    // an empty scan or a complete scan, so the scanner's output can be compared field by field.
    Plain out;
    // The header is searched only in the first 8192 bytes, the size of one window, and its "?>"
    // must also end inside them. A "<?xml" starting later therefore fails, even though it is
    // present in the buffer.
    const QByteArray first = b.left(8192);
    const qsizetype head = first.indexOf("<?xml");
    if (head < 0) return {QStringLiteral("Не найден заголовок XML: <?xml ..."), {}};
    const qsizetype headEnd = first.indexOf("?>", head + 5);
    if (headEnd < 0) return {QStringLiteral("Не завершён заголовок XML: ... ?>"), {}};
    qsizetype pos = headEnd + 2;
    bool haveRoot = false;
    for (;;) {
        const qsizetype lt = b.indexOf('<', pos);
        if (lt < 0) break;
        // A comment between records is skipped whole. If it is never closed, the scan fails
        // instead of reading what follows as an element.
        if (b.mid(lt, 4) == "<!--") {
            const qsizetype end = b.indexOf("-->", lt + 4);
            if (end < 0) return {QStringLiteral("Не завершён комментарий XML: <!-- ... -->"), {}};
            pos = end + 3;
            continue;
        }
        // Processing instructions after the header are skipped up to their "?>". The bound check
        // covers a "<" that is the last byte of the buffer.
        if (lt + 1 < b.size() && b[lt + 1] == '?') {
            const qsizetype end = b.indexOf("?>", lt + 2);
            if (end < 0) return {QStringLiteral("Не найден знак \">\""), {}};
            pos = end + 2;
            continue;
        }
        // The name stops at whitespace, at '>', at the end of the buffer or after kMaxName bytes,
        // whichever comes first. A longer name is cut, and the cut name is reported and used to
        // build the closing tag.
        qsizetype nameEnd = lt + 1;
        while (nameEnd < b.size() && nameEnd - lt - 1 < RootNodeScanner::kMaxName && !isSpace(b[nameEnd]) &&
               b[nameEnd] != '>')
            ++nameEnd;
        QByteArray nameBytes = b.mid(lt + 1, nameEnd - lt - 1);
        // The tag ends at the first '>' after the '<', whatever quoting comes before it.
        const qsizetype gt = b.indexOf('>', lt + 1);
        if (gt < 0) return {QStringLiteral("Не найден знак \">\""), {}};
        bool selfClosed = false;
        // Handles two self-closing forms. For "<a/>": lt=0, the name stops at the '>' at 3, so
        // nameBytes is "a/" and gt==nameEnd; the '/' is chopped and the name is "a". For "<a
        // x='1'/>", the '/' sits just before the '>'.
        if (gt == nameEnd && nameBytes.endsWith('/')) {
            nameBytes.chop(1);
            selfClosed = true;
        } else if (b[gt - 1] == '/') {
            selfClosed = true;
        }
        const QString name = cp1251::decode(nameBytes);
        // A name starting with '!' (a DOCTYPE, or a CDATA section at the top level) is skipped up
        // to its first '>' and yields no entry.
        if (name.startsWith(u'!')) {
            pos = gt + 1;
            continue;
        }
        // The first element name met becomes the root name, whatever it is, even a wrapper or a
        // closing tag.
        if (!haveRoot) {
            out.scan.rootName = name;
            haveRoot = true;
        }
        // The wrapper tags, opening or closing, are passed over, so the records inside them become
        // entries.
        if (name == u"IQRT_QV" || name == u"CH_QUERY" || name == u"/IQRT_QV" || name == u"/CH_QUERY") {
            pos = gt + 1;
            continue;
        }
        // Whichever of fch or fip is seen last decides the foreign kind. Like the wrappers, these
        // tags yield no entry.
        if (name == u"fch" || name == u"/fch" || name == u"fip" || name == u"/fip") {
            out.scan.foreign = name.endsWith(u"fch") ? ForeignKind::MP : ForeignKind::IP;
            pos = gt + 1;
            continue;
        }
        // For a self-closed element, end stays just past its '>'. Otherwise end becomes the end of
        // the first matching closing tag; nesting of same-named elements is not counted.
        qsizetype end = gt + 1;
        if (!selfClosed) {
            // CDATA sections, comments and processing instructions inside the record are passed over.
            const QByteArray closing = "</" + nameBytes + ">";
            // opens and ends are paired by index. Index 0, the closing tag, needs no end marker,
            // because finding it ends the search.
            const QList<QByteArray> opens = {closing, "<![CDATA[", "<!--", "<?"};
            const QList<QByteArray> ends = {{}, "]]>", "-->", "?>"};
            qsizetype from = gt + 1;
            for (;;) {
                qsizetype at = -1;
                qsizetype which = -1;
                // Takes whichever of the four markers comes first. A closing tag inside a section
                // is therefore skipped. For "<r><![CDATA[</r>]]></r>", the CDATA at 3 comes before
                // "</r>" at 12, so the search resumes after "]]>" at 19 and end becomes 23.
                for (qsizetype k = 0; k < opens.size(); ++k) {
                    const qsizetype i = b.indexOf(opens[k], from);
                    if (i >= 0 && (at < 0 || i < at)) {
                        at = i;
                        which = k;
                    }
                }
                if (at < 0) return {QStringLiteral("Не найден закрывающий тэг: ") + name, {}};
                if (which == 0) {
                    end = at + closing.size();
                    break;
                }
                const qsizetype stop = b.indexOf(ends[which], at + opens[which].size());
                // A section that opens but never closes is also reported as a missing closing tag.
                if (stop < 0) return {QStringLiteral("Не найден закрывающий тэг: ") + name, {}};
                from = stop + ends[which].size();
            }
        }
        // pos jumps past the whole record, so nothing inside a record is ever scanned as a further
        // entry.
        out.scan.entries.push_back({lt, end - lt, name});
        pos = end;
    }
    if (!haveRoot) return {QStringLiteral("В файле импорта нет ни одного элемента XML"), {}};
    return out;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "scan problem: %s\n", what);
    std::abort();
}

// Compares one scanner run with the reference. The failure texts must match exactly. On success,
// the root, the foreign kind and each entry must also match. Each entry must start at or after the
// previous one's end, be at least two bytes long, stay inside the buffer and run from '<' to '>'.
void check(const QByteArray& bytes, const Plain& expected, const QString& message, const RootScan& got) {
    if (message != expected.message) fail("the failure differs from the whole-buffer scan");
    if (!message.isEmpty()) return;
    if (got.rootName != expected.scan.rootName || got.foreign != expected.scan.foreign) fail("root differs");
    if (got.entries.size() != expected.scan.entries.size()) fail("entry count differs");
    qint64 previousEnd = 0;
    for (size_t i = 0; i < got.entries.size(); ++i) {
        const TFilePair& e = got.entries[i];
        const TFilePair& x = expected.scan.entries[i];
        if (e.position != x.position || e.length != x.length || e.name != x.name) fail("entry differs");
        if (e.position < previousEnd || e.length < 2 || e.position + e.length > bytes.size())
            fail("entry out of place");
        if (bytes[e.position] != '<' || bytes[e.position + e.length - 1] != '>')
            fail("entry is not an element");
        previousEnd = e.position + e.length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A non-const copy, because QBuffer is given a pointer to a QByteArray.
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const Plain expected = plainScan(bytes);
    // Scans the same bytes twice, once through a QBuffer read in windows and once as a view of the
    // whole buffer, and checks each run against the single reference result.
    for (const bool windows : {true, false}) {
        QString message;
        RootScan got;
        // EQrtError carries the scanner's failure text for the comparison. Any other exception
        // leaves the fuzz entry uncaught.
        try {
            if (windows) {
                QBuffer buffer(&bytes);
                buffer.open(QIODevice::ReadOnly);
                got = RootNodeScanner::Scan(buffer);
            } else {
                got = RootNodeScanner::Scan(QByteArrayView(bytes));
            }
        } catch (const EQrtError& e) {
            message = e.message();
        }
        check(bytes, expected, message, got);
    }
    return 0;
}
