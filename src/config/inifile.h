#pragma once
// Sectioned key-value files with the semantics operators know from Windows profile files: names
// compared without regard to case, sections and keys kept in file order, a changed key rewritten in
// its place, a new key appended to its section, a new section appended at the end, every write on disk
// at once. Lines the program does not change (comments, blank lines, anything else) stay as they were.
//
// The file is shared: the operator edits it by hand and settingsmerge delivers new settings while the
// program runs. So reads follow the file as it is now, and a write changes only its own keys in the
// file as it is at that moment (read again under a lock file, then replaced in one rename). Reads bring
// the object up to date, so one object serves one thread.
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>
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
    struct Entry {
        QString section;
        QString key;
        QString value;
    };

    // Reads the file; a missing or unreadable file is an empty profile (it is created at the first write).
    explicit IniFile(QString fileName);

    QString fileName() const override { return m_fileName; }
    bool hasKey(const QString& section, const QString& key) const override;
    QString readString(const QString& section, const QString& key, const QString& def = {}) const override;
    void writeString(const QString& section, const QString& key, const QString& value) override;
    // Several keys in one step: all of them reach the file, or (EQrtError) none.
    void writeStrings(const QList<Entry>& entries);

    // False when the file is missing or could not be read (the profile is then empty).
    bool loaded() const;
    bool hasSection(const QString& section) const;
    // Every section header in file order, a repeated one as often as it appears.
    QStringList sections() const;
    // The keys of the section as the program reads it (its first header), in file order.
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
    struct Content {
        std::vector<Line> lines;
        QString eol = QStringLiteral("\n");
        bool bom = false;
    };
    // What tells one state of the file from another without reading it; a rename gives a new inode.
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp stampOf(const QString& fileName);
    // False (error set) when the file exists but cannot be read; a missing file is empty content.
    static bool readContent(const QString& fileName, Content& out, QString& error);
    static Line parse(const QString& raw);
    static int findSection(const std::vector<Line>& lines, const QString& section); // header index or -1
    static int sectionEnd(const std::vector<Line>& lines, int header);              // past its last line
    static int findKey(const std::vector<Line>& lines, int header, const QString& key);
    static void apply(std::vector<Line>& lines, const Entry& entry);
    static QString textOf(const Content& content);
    void save(const Content& content) const;
    // Brings the profile up to the file when the file changed since it was last read or written.
    void refresh() const;
    [[noreturn]] void writeFailed(const QString& reason) const;

    QString m_fileName;
    mutable Content m_content;
    mutable Stamp m_stamp;
    mutable bool m_loaded = false;
};

} // namespace qv
