#pragma once
// The root-node table of an import file: where each record element lies in the file, found without
// parsing the file as a whole. The file is read in 8192-byte windows that overlap by less than 256
// bytes, so memory stays small whatever the size of the file or of its records.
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

// Grows 1024 entries at a time; the vector's size ends it.
using TRootNodesTable = std::vector<TFilePair>;

enum class ForeignKind { None, MP, IP };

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

    // Scans the device from its start. Raises EQrtError with the operator's message on bad input.
    static RootScan Scan(QIODevice& device);
};

} // namespace qv
