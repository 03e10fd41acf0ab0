// The signed-document reader on arbitrary bytes: every reported range lies inside the document, in
// order, and everything that reads those ranges copes with what it finds.
#include "sign/signedtext.h"
#include "sign/textdocmodule.h"

#include <cstdint>
#include <cstdlib>

using namespace qv::sign;

// Every range is checked before anything slices it, so the slices below stay inside doc. Blocks
// must come in non-decreasing order of their begin line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray doc(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto blocks = readSignatureBlocks(doc);
    int previousBegin = -1;
    for (const QRTSignatureInfo& b : blocks) {
        for (int i = 0; i < QRTSignatureInfo::kRangeCount; ++i) {
            const TextRange r = b.range(i);
            if (r.begin < 0 || r.begin > r.end || r.end > doc.size()) std::abort();
        }
        if (b.beginSignedLine.begin < previousBegin) std::abort();
        previousBegin = b.beginSignedLine.begin;
        // The signed text must lie exactly between the begin and end lines. Extra data, when
        // present, must lie within the signed text.
        if (b.signedText.begin != b.beginSignedLine.end || b.signedText.end != b.endSignedLine.begin)
            std::abort();
        if (b.hasExtraData && (b.extraData.begin < b.signedText.begin || b.extraData.end > b.signedText.end))
            std::abort();
        (void)decodeSignatureValue(
            QByteArrayView(doc).sliced(b.signatureValue.begin, b.signatureValue.length()));
        (void)readDeclaredCertificate(QByteArrayView(doc).sliced(b.extraData.begin, b.extraData.length()));
    }
    // The colourer is attached to the raw bytes with a null first argument, and must then colour
    // the field lines of arbitrary input.
    qv::TQrTColorer colorer;
    colorer.Attach(nullptr, &doc);
    colorer.ColourFieldLines();
    return 0;
}
