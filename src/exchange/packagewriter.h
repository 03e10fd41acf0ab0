#pragma once
// A ZIP volume written in one pass. Entries are deflated (at the maximum level the package format asks
// for) on worker threads while the earlier ones are written in their order; the archive is written under
// "<name>.part" and renamed to its name once complete and on the disk, so that neither a crash nor a
// cancel leaves a half-written package under the name the operator chose.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

namespace qv {

class PackageWriter {
public:
    // Creates the part file; raises with the package's name when it cannot.
    explicit PackageWriter(const QString& fileName);
    // Unless finished: the part file is removed and a file of the package's name stays as it was.
    ~PackageWriter();
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    // Queues an entry (its name as stored, in UTF-8); the DOS archive attribute and `time` are stamped.
    void add(const QByteArray& name, const QByteArray& bytes, const QDateTime& time);
    // Writes what is queued, closes the archive, makes it durable and gives it its name.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace qv
