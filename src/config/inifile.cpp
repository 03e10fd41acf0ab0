/*
 * Keeps a parsed, line-by-line copy of a sectioned key-value file in step with the disk. Every
 * read first calls refresh, which compares a stat stamp with the one taken at the last read or
 * write and parses the file again only when they differ. A write takes a lock file, reads the file
 * afresh, applies its entries with apply, saves through QSaveFile and then adopts the written
 * lines and a new stamp. Lookups take the first case-insensitive match of section and key.
 */
#include "config/inifile.h"

#include "common/errors.h"

#include <QFile>
#include <QLockFile>
#include <QSaveFile>

#include <sys/stat.h>

namespace qv {

namespace {
// Another writer holds the lock for one read and one rename: milliseconds.
constexpr int kLockWaitMs = 2000;
} // namespace

// An absent key reads as an empty string, which is no integer and so gives def; "0x10" also gives
// def, the base being 10.
int IProfile::readInteger(const QString& section, const QString& key, int def) const {
    bool ok = false;
    const int v = readString(section, key).toInt(&ok, 10);
    return ok ? v : def;
}

// Passing def on as 1 or 0 makes a missing or non-numeric value return def itself; "2" and "-1"
// read as true.
bool IProfile::readBool(const QString& section, const QString& key, bool def) const {
    return readInteger(section, key, def ? 1 : 0) != 0;
}

void IProfile::writeInteger(const QString& section, const QString& key, int value) {
    writeString(section, key, QString::number(value));
}

void IProfile::writeBool(const QString& section, const QString& key, bool value) {
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

IniFile::IniFile(QString fileName) : m_fileName(std::move(fileName)) {
    refresh();
}

// A failed stat gives the default stamp with exists false. Times are whole nanoseconds, 3 s and
// 250 ns giving 3000000250, so two writes within one second still differ.
IniFile::Stamp IniFile::stampOf(const QString& fileName) {
    struct stat st {};
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0) return {};
    Stamp s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

bool IniFile::readContent(const QString& fileName, Content& out, QString& error) {
    out = Content{};
    QFile f(fileName);
    if (!f.exists()) return true;
    if (!f.open(QIODevice::ReadOnly)) {
        error = f.errorString();
        return false;
    }
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        error = f.errorString();
        return false;
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        out.bom = true;
        bytes.remove(0, 3);
    }
    const QString content = QString::fromUtf8(bytes);
    // One CR LF anywhere makes every written line end in CR LF. Example: "a\r\nb\r\n" splits into
    // "a\r", "b\r" and "", and ends as the lines a and b.
    if (content.contains(u"\r\n")) out.eol = QStringLiteral("\r\n");
    QStringList raws = content.split(QChar(u'\n'));
    // A final line break does not start another line.
    if (!raws.isEmpty() && raws.last().isEmpty()) raws.removeLast();
    out.lines.reserve(static_cast<std::size_t>(raws.size()));
    for (QString& raw : raws) {
        if (raw.endsWith(u'\r')) raw.chop(1);
        out.lines.push_back(parse(raw));
    }
    return true;
}

// While a loaded profile's stamp is unchanged nothing is read; a profile that is not loaded checks
// the file at every call, so a file that appears later is picked up.
void IniFile::refresh() const {
    const Stamp now = stampOf(m_fileName);
    if (m_loaded && now == m_stamp) return;
    if (!now.exists) {
        m_content = Content{};
        m_stamp = now;
        m_loaded = false;
        return;
    }
    Content fresh;
    QString error;
    // A file that cannot be read for the moment keeps what was read last.
    if (!readContent(m_fileName, fresh, error)) return;
    // The stamp moves only with content that was read, so after a failed read the next call tries
    // again.
    m_content = std::move(fresh);
    m_stamp = now;
    m_loaded = true;
}

bool IniFile::loaded() const {
    refresh();
    return m_loaded;
}

// Only ";" starts a comment. "[ Net ] x" is section Net; a header without "]" takes the rest of
// the line. A line without "=" or beginning with it is Other; "a = b=c" is key a with value "b=c".
IniFile::Line IniFile::parse(const QString& raw) {
    Line l;
    l.raw = raw;
    const QString t = raw.trimmed();
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        l.kind = Line::Section;
        l.name = (close < 0 ? t.mid(1) : t.mid(1, close - 1)).trimmed();
        return l;
    }
    if (t.startsWith(u';')) return l;
    const qsizetype eq = t.indexOf(u'=');
    if (eq <= 0) return l;
    l.kind = Line::Key;
    l.name = t.left(eq).trimmed();
    l.value = t.mid(eq + 1).trimmed();
    return l;
}

// The first header of that name wins, so keys under a repeated header are neither read nor written
// here.
int IniFile::findSection(const std::vector<Line>& lines, const QString& section) {
    const QString s = section.trimmed();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].kind == Line::Section && lines[i].name.compare(s, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return -1;
}

int IniFile::sectionEnd(const std::vector<Line>& lines, int header) {
    std::size_t i = static_cast<std::size_t>(header) + 1;
    while (i < lines.size() && lines[i].kind != Line::Section)
        ++i;
    return static_cast<int>(i);
}

// A repeated key later in the same section is ignored by reads and left as it is by writes.
int IniFile::findKey(const std::vector<Line>& lines, int header, const QString& key) {
    const QString k = key.trimmed();
    const int end = sectionEnd(lines, header);
    for (int i = header + 1; i < end; ++i) {
        const Line& l = lines[static_cast<std::size_t>(i)];
        if (l.kind == Line::Key && l.name.compare(k, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

bool IniFile::hasSection(const QString& section) const {
    refresh();
    return findSection(m_content.lines, section) >= 0;
}

bool IniFile::hasKey(const QString& section, const QString& key) const {
    refresh();
    const int h = findSection(m_content.lines, section);
    return h >= 0 && findKey(m_content.lines, h, key) >= 0;
}

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const {
    refresh();
    const int h = findSection(m_content.lines, section);
    if (h < 0) return def;
    const int k = findKey(m_content.lines, h, key);
    return k < 0 ? def : m_content.lines[static_cast<std::size_t>(k)].value;
}

QStringList IniFile::sections() const {
    refresh();
    QStringList out;
    for (const Line& l : m_content.lines)
        if (l.kind == Line::Section) out << l.name;
    return out;
}

QStringList IniFile::keys(const QString& section) const {
    refresh();
    QStringList out;
    const int h = findSection(m_content.lines, section);
    if (h < 0) return out;
    const int end = sectionEnd(m_content.lines, h);
    for (int i = h + 1; i < end; ++i) {
        const Line& l = m_content.lines[static_cast<std::size_t>(i)];
        if (l.kind == Line::Key) out << l.name;
    }
    return out;
}

void IniFile::apply(std::vector<Line>& lines, const Entry& e) {
    // A line break inside a value would end the line and could start a section of its own.
    QString v = e.value;
    // CR LF is replaced first so that it becomes one space: "a\r\nb" gives "a b", not "a  b".
    v.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    v.replace(QChar(u'\r'), QChar(u' ')).replace(QChar(u'\n'), QChar(u' '));
    const QString name = e.key.trimmed();
    const Line entry = parse(name + u'=' + v);

    const int h = findSection(lines, e.section);
    if (h < 0) {
        if (!lines.empty() && !lines.back().raw.trimmed().isEmpty()) lines.push_back(Line{});
        lines.push_back(parse(u'[' + e.section.trimmed() + u']'));
        lines.push_back(entry);
    } else if (const int k = findKey(lines, h, name); k >= 0) {
        lines[static_cast<std::size_t>(k)] = entry;
    } else {
        // After the section's last non-blank line, so that blank separators stay in front of the next one.
        int at = sectionEnd(lines, h);
        // Example: [Net], a=1, blank, [Other] at indexes 0 to 3: sectionEnd is 3, index 2 is
        // blank, so the entry goes to index 2, right after a=1.
        while (at - 1 > h && lines[static_cast<std::size_t>(at - 1)].raw.trimmed().isEmpty())
            --at;
        lines.insert(lines.begin() + at, entry);
    }
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value) {
    writeStrings({Entry{section, key, value}});
}

void IniFile::writeFailed(const QString& reason) const {
    throw EQrtError(QStringLiteral("Не удалось записать файл конфигурации ") + m_fileName +
                    QStringLiteral(": ") + reason);
}

void IniFile::writeStrings(const QList<Entry>& entries) {
    // Writers of this class (the program, settingsmerge) take turns; a hand edit between our read and
    // our rename is the only change that can still be lost, and only for that instant.
    QLockFile lock(m_fileName + QStringLiteral(".lock"));
    // The lock is released when lock leaves scope, a throw included; LockFailedError means another
    // holder kept it past the wait.
    if (!lock.tryLock(kLockWaitMs))
        writeFailed(lock.error() == QLockFile::LockFailedError
                        ? QStringLiteral("файл занят другой программой")
                        : QStringLiteral("нет доступа к папке файла"));
    Content now;
    QString error;
    // Reading again instead of using m_content keeps keys others wrote since the last refresh.
    if (!readContent(m_fileName, now, error)) writeFailed(error);
    const Stamp read = stampOf(m_fileName);
    Content changed = now;
    // Entries apply in order, so a key listed twice ends with its last value.
    for (const Entry& e : entries)
        apply(changed.lines, e);
    try {
        save(changed);
    } catch (...) {
        // The profile shows the file as it is, without the changes that did not reach it.
        m_content = std::move(now);
        m_stamp = read;
        m_loaded = read.exists;
        throw;
    }
    m_content = std::move(changed);
    // Stamping after the rename keeps the next refresh from parsing this write again.
    m_stamp = stampOf(m_fileName);
    m_loaded = true;
}

// Every line, the last included, ends with the file's line ending; no lines give an empty text.
QString IniFile::textOf(const Content& content) {
    QString out;
    for (const Line& l : content.lines)
        out += l.raw + content.eol;
    return out;
}

QString IniFile::text() const {
    refresh();
    return textOf(m_content);
}

// QSaveFile writes a temporary file and commit renames it over the target, so readers see the old
// file or the whole new one.
void IniFile::save(const Content& content) const {
    QSaveFile f(m_fileName);
    QByteArray bytes = content.bom ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    bytes += textOf(content).toUtf8();
    // Unbuffered: a short write (disk full, size limit) must show here, not vanish in a later flush.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || f.write(bytes) != bytes.size() ||
        !f.commit())
        writeFailed(f.errorString());
}

} // namespace qv
