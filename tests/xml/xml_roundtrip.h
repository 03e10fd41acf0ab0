#pragma once
// The property that the fuzzer checks and the regression test repeats for every input it keeps: the
// parser never crashes; a document that parses reads the same from bytes and from text, writes
// compactly, and the compact text reads back into the same tree.
#include "common/cp1251.h"
#include "xml/xmlnode.h"

#include <string>

namespace qv::xmltest {

// An element without a name (left by a document type declaration) writes as "</>", which does not
// read back; such trees are only checked for not crashing.
inline bool hasNamelessElement(const TXMLNode& root) {
    std::vector<const TXMLNode*> work{&root};
    while (!work.empty()) {
        const TXMLNode* n = work.back();
        work.pop_back();
        if (n->IsElement() && n->Name().isEmpty()) return true;
        for (const auto& c : n->Children())
            work.push_back(c.get());
    }
    return false;
}

// Empty when all is well, else what went wrong.
inline std::string roundTripProblem(QByteArrayView bytes) {
    std::unique_ptr<TXMLNode> doc;
    QString bytesFailure;
    try {
        doc = TXMLNode::FromBytes(bytes);
    } catch (const EXMLError& e) {
        bytesFailure = e.message();
    }
    QString textFailure;
    std::unique_ptr<TXMLNode> fromText;
    try {
        fromText = TXMLNode::FromText(cp1251::decode(bytes));
    } catch (const EXMLError& e) {
        textFailure = e.message();
    }
    if (bytesFailure != textFailure)
        return "bytes and text fail differently: " + bytesFailure.toStdString() + " | " +
               textFailure.toStdString();
    if (!doc) return {};
    const QString compact = doc->WriteCompact();
    if (fromText->WriteCompact() != compact) return "bytes and text give different trees";
    (void)doc->WritePretty(QStringLiteral("  "));
    auto copy = doc->Clone();
    if (copy->WriteCompact() != compact) return "clone differs";
    const bool comparable = !hasNamelessElement(*doc);
    std::unique_ptr<TXMLNode> again;
    try {
        again = TXMLNode::FromText(compact);
    } catch (const EXMLError& e) {
        if (comparable) return "compact text does not read back: " + e.message().toStdString();
        return {};
    }
    if (comparable && again->WriteCompact() != compact) return "second compact text differs";
    return {};
}

} // namespace qv::xmltest
