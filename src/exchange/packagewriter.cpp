/*
 * Writes a ZIP package in one pass while compressing its entries in parallel. add queues each
 * entry with a QtConcurrent task that raw-deflates it. Once more than kInFlight entries wait, the
 * oldest are written in their order, each waiting for its own task. finish writes what is left,
 * closes the archive, fsyncs the part file, renames it and syncs the folder. A writer that is not
 * finished waits for its tasks, closes and removes the part file. Every failure raises with the
 * package's name.
 */
#include "exchange/packagewriter.h"

#include "common/errorkit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <minizip/zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

namespace qv {

namespace {

// Entries waiting to be written while later ones are deflated: enough to keep both workers busy, little
// enough to hold only a few records in memory.
constexpr size_t kInFlight = 32;

// ok stays false when zlib cannot set up or finish the stream.
struct Deflated {
    QByteArray bytes;
    uLong crc = 0;
    bool ok = false;
};

// Negative window bits give raw deflate with no zlib header, which is the form a ZIP entry stores.
// Sizing the output by deflateBound lets a single Z_FINISH call complete. The CRC is taken over
// the uncompressed input.
Deflated deflateRaw(const QByteArray& in) {
    Deflated out;
    z_stream s{};
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return out;
    out.bytes.resize(qsizetype(deflateBound(&s, uLong(in.size()))));
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    s.avail_in = uInt(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
    s.avail_out = uInt(out.bytes.size());
    out.ok = deflate(&s, Z_FINISH) == Z_STREAM_END;
    out.bytes.resize(qsizetype(s.total_out));
    deflateEnd(&s);
    out.crc = crc32(0L, reinterpret_cast<const Bytef*>(in.constData()), uInt(in.size()));
    return out;
}

// A file written out to the disk, or its folder's entry of it (a rename).
bool syncPath(const QString& path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

struct PackageWriter::Impl {
    struct Pending {
        QByteArray name;
        QDateTime time;
        qint64 size = 0;
        QFuture<Deflated> data;
    };

    QString file;
    QString part;
    zipFile zip = nullptr;
    std::deque<Pending> queue;
    bool finished = false;

    [[noreturn]] void fail() const {
        raise(QStringLiteral("Не удалось записать пакет ") + QDir::toNativeSeparators(file));
    }

    void writeFront() {
        // result() blocks until this entry's deflate task has finished.
        Pending p = std::move(queue.front());
        queue.pop_front();
        const Deflated d = p.data.result();
        if (!d.ok) fail();
        zip_fileinfo info{};
        info.tmz_date.tm_sec = uInt(p.time.time().second());
        info.tmz_date.tm_min = uInt(p.time.time().minute());
        info.tmz_date.tm_hour = uInt(p.time.time().hour());
        info.tmz_date.tm_mday = uInt(p.time.date().day());
        // tm_mon counts from 0; tm_year is the full year.
        info.tmz_date.tm_mon = uInt(p.time.date().month() - 1);
        info.tmz_date.tm_year = uInt(p.time.date().year());
        info.external_fa = 0x20; // the DOS archive attribute
        // General-purpose bit 11 marks the entry names as UTF-8.
        constexpr uLong kUtf8Names = 1u << 11;
        // With raw set, minizip stores the bytes as given. It then cannot compute the size or the
        // CRC, so the raw close supplies both.
        if (zipOpenNewFileInZip4_64(zip, p.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_BEST_COMPRESSION, 1 /* raw: deflated already */, -MAX_WBITS,
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0 /* made by DOS */,
                                    kUtf8Names, 0) != ZIP_OK ||
            zipWriteInFileInZip(zip, d.bytes.constData(), unsigned(d.bytes.size())) != ZIP_OK ||
            zipCloseFileInZipRaw64(zip, ZPOS64_T(p.size), d.crc) != ZIP_OK)
            fail();
    }

    void discard() {
        for (Pending& p : queue)
            p.data.waitForFinished();
        queue.clear();
        if (zip) zipClose(zip, nullptr);
        zip = nullptr;
        QFile::remove(part);
    }
};

PackageWriter::PackageWriter(const QString& fileName) : d(std::make_unique<Impl>()) {
    d->file = fileName;
    d->part = fileName + QStringLiteral(".part");
    // A part file left from an earlier attempt is replaced.
    QFile::remove(d->part);
    d->zip = zipOpen64(QFile::encodeName(d->part).constData(), APPEND_STATUS_CREATE);
    if (!d->zip) d->fail();
}

PackageWriter::~PackageWriter() {
    if (!d->finished) d->discard();
}

void PackageWriter::add(const QByteArray& name, const QByteArray& bytes, const QDateTime& time) {
    // The recorded size is the uncompressed length.
    d->queue.push_back({name, time, bytes.size(), QtConcurrent::run(deflateRaw, bytes)});
    // With kInFlight at 32, the 33rd add writes the first entry.
    while (d->queue.size() > kInFlight)
        d->writeFront();
}

void PackageWriter::finish() {
    while (!d->queue.empty())
        d->writeFront();
    const bool closed = zipClose(d->zip, nullptr) == ZIP_OK;
    // The handle is cleared even if closing failed, so the archive is not closed a second time.
    d->zip = nullptr;
    if (!closed || !syncPath(d->part, O_RDONLY) ||
        std::rename(QFile::encodeName(d->part).constData(), QFile::encodeName(d->file).constData()) != 0)
        d->fail();
    // Set only after the rename, so any failure above leaves the destructor to remove the part
    // file.
    d->finished = true;
    // The rename itself reaches the disk with the folder.
    syncPath(QFileInfo(d->file).absolutePath(), O_RDONLY | O_DIRECTORY);
}

} // namespace qv
