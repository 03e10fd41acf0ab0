#pragma once
// Sectioned key-value files with the semantics operators know from Windows profile files: names
// compared without regard to case, sections and keys kept in file order, a changed key rewritten in
// its place, a new key appended to its section, a new section appended at the end, every write on disk
// at once. Lines the program does not change (comments, blank lines, anything else) stay as they were.
#include <QString>
#include <QStringList>

#include <vector>

namespace qv {

// What the configuration code needs of a profile; lets tests watch and fail writes.
class IProfile {
public:
    virtual ~IProfile() = default;
    virtual QString fileName() const = 0;
    virtual bool hasKey(const QString& section, const QString& key) const = 0;
    // The value as written in the file (surrounding blanks trimmed), or `def` when the key is absent.
    virtual QString readString(const QString& section, const QString& key, const QString& def = {}) const = 0;
    // Throws EQrtError when the file cannot be written.
    virtual void writeString(const QString& section, const QString& key, const QString& value) = 0;

    // Decimal integer; a text that is no integer gives `def`.
    int readInteger(const QString& section, const QString& key, int def) const;
    // True when the text is a non-zero integer; a text that is no integer gives `def`.
    bool readBool(const QString& section, const QString& key, bool def) const;
    void writeInteger(const QString& section, const QString& key, int value);
    void writeBool(const QString& section, const QString& key, bool value);
};

class IniFile final : public IProfile {
public:
    // Reads the file; a missing or unreadable file is an empty profile (it is created at the first write).
    explicit IniFile(QString fileName);

    QString fileName() const override { return m_fileName; }
    bool hasKey(const QString& section, const QString& key) const override;
    QString readString(const QString& section, const QString& key, const QString& def = {}) const override;
    void writeString(const QString& section, const QString& key, const QString& value) override;

    bool hasSection(const QString& section) const;
    QStringList sections() const;
    QStringList keys(const QString& section) const;

    // The file's text as it would be written now.
    QString text() const;

private:
    struct Line {
        QString raw;
        enum Kind { Other, Section, Key } kind = Other;
        QString name;  // section or key name, trimmed
        QString value; // for keys, trimmed
    };
    static Line parse(const QString& raw);
    int findSection(const QString& section) const; // index of its header line or -1
    int sectionEnd(int header) const;              // index past its last line
    int findKey(int header, const QString& key) const;
    void save() const;

    QString m_fileName;
    std::vector<Line> m_lines;
    QString m_eol = QStringLiteral("\n");
    bool m_bom = false;
};

} // namespace qv
