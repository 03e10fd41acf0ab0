#pragma once
// The root-node table of an import file: where each record element lies in the file, found without
// parsing the file as a whole. A file is mapped and its bytes are searched where they lie; any other
// device (or a file that cannot be mapped) is read in 8192-byte windows that overlap by less than 256
// bytes, so memory stays small whatever the size of the file or of its records.
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <vector>

class QIODevice;

namespace qv {

// One record element of a file: the position of its "<", its length in bytes up to and including the
// ">" of its closing tag, and its name.
struct TFilePair {
    qint64 position = 0;
    qint64 length = 0;
    QString name;
};

// Grows by 1024 entries or more at a time; the vector's size ends it.
using TRootNodesTable = std::vector<TFilePair>;

enum class ForeignKind { None, MP, IP };

// How a file is read: mapped, or in windows (what any other device gets; kept for comparison).
enum class ScanRead { Map, Windows };

struct RootScan {
    QString rootName;
    ForeignKind foreign = ForeignKind::None;
    TRootNodesTable entries;
};

class RootNodeScanner {
public:
    static constexpr qint64 kWindow = 8192;
    static constexpr qint64 kOverlap = 256;
    static constexpr int kMaxName = 64;

    // Scans the device from its start. Raises EQrtError with the operator's message on bad input, and
    // on a mapped file that was cut short during the scan.
    static RootScan Scan(QIODevice& device, ScanRead how = ScanRead::Map);
    // The same rules over bytes in memory.
    static RootScan Scan(QByteArrayView bytes);
};

} // namespace qv
