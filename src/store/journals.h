#pragma once
// The journals kept in the record table's file, so that an entry changes in the same transaction as
// the row it speaks of (inside a row update it joins it). Their tables are created and upgraded when
// the record table is loaded.
#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

class TDataModule1;

// One entry per record or query handed to the bureau and not yet moved in the table, with the request
// key the bureau knows that send by; the entry goes away with the row update that stores the answer.
class SendJournal {
public:
    // What a send left behind: the number (empty when the answer never arrived), the marker, and the
    // request key the bureau knows the send by.
    struct Entry {
        QString number;
        QString marker;
        QString requestId;
    };

    explicit SendJournal(TDataModule1& table) : m_table(table) {}

    // Written (and committed) before the call: the key the bureau will know this send by. A send that
    // was cut off keeps its key, so the bureau answers the repeat with the record it already made;
    // content changed since then is a new request and gets a new key.
    QString begin(qint64 id, const QByteArray& payload);
    void answered(qint64 id, const QString& number, const QString& marker);
    void clear(qint64 id);
    // nullopt: no entry.
    std::optional<Entry> get(qint64 id);
    // The ids of every entry, ascending.
    QList<qint64> all();

private:
    TDataModule1& m_table;
};

// One entry per committed record of a file that is still being imported: the file's identity and the
// record's ordinal in it, so that a run after a crash goes on with the records not yet in.
class ImportJournal {
public:
    explicit ImportJournal(TDataModule1& table) : m_table(table) {}

    QSet<int> ordinals(const QString& fileKey);
    void add(const QString& fileKey, int ordinal, qint64 recordId);
    void clear(const QString& fileKey);
    // Every file key that has entries.
    QStringList keys();

private:
    TDataModule1& m_table;
};

} // namespace qv
