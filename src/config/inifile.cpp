#include "config/inifile.h"

#include "common/errors.h"

#include <QFile>
#include <QSaveFile>

namespace qv {

int IProfile::readInteger(const QString& section, const QString& key, int def) const {
    bool ok = false;
    const int v = readString(section, key).toInt(&ok, 10);
    return ok ? v : def;
}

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
    QFile f(m_fileName);
    if (!f.open(QIODevice::ReadOnly)) return;
    QByteArray bytes = f.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        m_bom = true;
        bytes.remove(0, 3);
    }
    const QString content = QString::fromUtf8(bytes);
    if (content.contains(u"\r\n")) m_eol = QStringLiteral("\r\n");
    QStringList raws = content.split(QChar(u'\n'));
    // A final line break does not start another line.
    if (!raws.isEmpty() && raws.last().isEmpty()) raws.removeLast();
    m_lines.reserve(static_cast<std::size_t>(raws.size()));
    for (QString& raw : raws) {
        if (raw.endsWith(u'\r')) raw.chop(1);
        m_lines.push_back(parse(raw));
    }
}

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

int IniFile::findSection(const QString& section) const {
    const QString s = section.trimmed();
    for (std::size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].kind == Line::Section && m_lines[i].name.compare(s, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return -1;
}

int IniFile::sectionEnd(int header) const {
    std::size_t i = static_cast<std::size_t>(header) + 1;
    while (i < m_lines.size() && m_lines[i].kind != Line::Section)
        ++i;
    return static_cast<int>(i);
}

int IniFile::findKey(int header, const QString& key) const {
    const QString k = key.trimmed();
    const int end = sectionEnd(header);
    for (int i = header + 1; i < end; ++i) {
        const Line& l = m_lines[static_cast<std::size_t>(i)];
        if (l.kind == Line::Key && l.name.compare(k, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

bool IniFile::hasSection(const QString& section) const {
    return findSection(section) >= 0;
}

bool IniFile::hasKey(const QString& section, const QString& key) const {
    const int h = findSection(section);
    return h >= 0 && findKey(h, key) >= 0;
}

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const {
    const int h = findSection(section);
    if (h < 0) return def;
    const int k = findKey(h, key);
    return k < 0 ? def : m_lines[static_cast<std::size_t>(k)].value;
}

QStringList IniFile::sections() const {
    QStringList out;
    for (const Line& l : m_lines)
        if (l.kind == Line::Section) out << l.name;
    return out;
}

QStringList IniFile::keys(const QString& section) const {
    QStringList out;
    const int h = findSection(section);
    if (h < 0) return out;
    const int end = sectionEnd(h);
    for (int i = h + 1; i < end; ++i) {
        const Line& l = m_lines[static_cast<std::size_t>(i)];
        if (l.kind == Line::Key) out << l.name;
    }
    return out;
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value) {
    // A line break inside a value would end the line and could start a section of its own.
    QString v = value;
    v.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    v.replace(QChar(u'\r'), QChar(u' ')).replace(QChar(u'\n'), QChar(u' '));
    const QString name = key.trimmed();
    const Line entry = parse(name + u'=' + v);

    const std::vector<Line> before = m_lines;
    const int h = findSection(section);
    if (h < 0) {
        if (!m_lines.empty() && !m_lines.back().raw.trimmed().isEmpty()) m_lines.push_back(Line{});
        m_lines.push_back(parse(u'[' + section.trimmed() + u']'));
        m_lines.push_back(entry);
    } else if (const int k = findKey(h, name); k >= 0) {
        m_lines[static_cast<std::size_t>(k)] = entry;
    } else {
        // After the section's last non-blank line, so that blank separators stay in front of the next one.
        int at = sectionEnd(h);
        while (at - 1 > h && m_lines[static_cast<std::size_t>(at - 1)].raw.trimmed().isEmpty())
            --at;
        m_lines.insert(m_lines.begin() + at, entry);
    }
    try {
        save();
    } catch (...) {
        m_lines = before;
        throw;
    }
}

QString IniFile::text() const {
    QString out;
    for (const Line& l : m_lines)
        out += l.raw + m_eol;
    return out;
}

void IniFile::save() const {
    QSaveFile f(m_fileName);
    QByteArray bytes = m_bom ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    bytes += text().toUtf8();
    // Unbuffered: a short write (disk full, size limit) must show here, not vanish in a later flush.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || f.write(bytes) != bytes.size() ||
        !f.commit())
        throw EQrtError(QStringLiteral("Не удалось записать файл конфигурации ") + m_fileName +
                        QStringLiteral(": ") + f.errorString());
}

} // namespace qv
