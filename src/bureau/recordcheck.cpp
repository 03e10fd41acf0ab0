/*
 * Checks a received record against the schema catalog in a fixed series of steps, each refusing
 * with its own code from 101 to 106; the first step that fails decides the outcome. checkRecord
 * parses the bytes, looks up the schema named by the root's attributes and finds the record's
 * template declaration. It then requires VisualPart and RecordInfo, requires at least one filled
 * leaf, and finally runs the schema's field checks. renderFieldLines walks a record part against
 * the matching declaration and collects the rendered field lines.
 */
#include "bureau/recordcheck.h"

#include "bureau/schemacatalog.h"
#include "common/errors.h"
#include "schema/normalise.h"
#include "schema/recordcheck.h"
#include "xml/xmlnode.h"

namespace qv::bureau {

namespace {

// True when some leaf element at or below node has non-blank text. An element with child elements
// counts only through them, so its own text is ignored. For example, <A><B> </B><C>x</C></A> is
// filled through C, while <A><B/></A> is not.
bool anyFilled(const TXMLNode& node) {
    bool element = false;
    for (const auto& c : node.Children()) {
        if (!c->IsElement()) continue;
        element = true;
        if (anyFilled(*c)) return true;
    }
    return !element && !node.GetText().trimmed().isEmpty();
}

} // namespace

CheckOutcome checkRecord(const QByteArray& recordXml, const SchemaCatalog& schemas) {
    CheckOutcome out;
    std::unique_ptr<TXMLNode> root;
    try {
        root = TXMLNode::FromBytes(recordXml);
    } catch (const EQrtError& e) {
        out.code = 101;
        out.text = QStringLiteral("Запись не является правильным XML документом: ") + e.message();
        return out;
    }
    // Both attributes must match a catalogued entry exactly, name and version alike.
    const QString name = root->GetAttr(u"schema");
    const QString version = root->GetAttr(u"version");
    const SchemaEntry* schema = schemas.find(name, version);
    if (!schema) {
        out.code = 102;
        out.text = QStringLiteral("Схема записи не поддерживается БКИ: %1, версия: %2").arg(name, version);
        return out;
    }
    // A record template declares its data part; a file's wrapper (IQRT_QV, CH_QUERY) does not. A schema may
    // be named after its one record (ForeignMP).
    const TXMLNode* decl = schema->topElement(root->Name());
    // A top-level declaration counts as a record template only when it declares a VisualPart
    // element somewhere inside it; otherwise decl is cleared and the record is refused with 103.
    if (decl && !decl->FindDeep(schema->prefix + QStringLiteral("element"), u"name", u"VisualPart"))
        decl = nullptr;
    if (!decl) {
        out.code = 103;
        out.text = QStringLiteral("В схеме %1 %2 нет шаблона записи %3").arg(name, version, root->Name());
        return out;
    }
    const TXMLNode* vp = root->Children().FindChild(u"VisualPart");
    if (!vp || !root->Children().FindChild(u"RecordInfo")) {
        out.code = 104;
        out.text = QStringLiteral("В записи нет элемента VisualPart или RecordInfo");
        return out;
    }
    if (!anyFilled(*vp)) {
        out.code = 105;
        out.text = QStringLiteral("В записи не заполнено ни одного поля");
        return out;
    }
    QList<FieldProblem> problems;
    try {
        problems = CheckRecordFields(*schema->xsd, decl, *vp);
    } catch (const EQrtError& e) {
        out.code = 106;
        out.text = e.message();
        return out;
    }
    if (!problems.isEmpty()) {
        out.code = 106;
        // The problems are concatenated in the order the check returned them, and the result is
        // trimmed of surrounding whitespace.
        for (const auto& p : problems)
            out.text += FormatFieldProblem(p);
        out.text = out.text.trimmed();
        return out;
    }
    out.ok = true;
    return out;
}

QString renderFieldLines(TXMLNode& visualPart, const SchemaEntry* schema) {
    const TXMLNode* root = visualPart.Parent();
    // The template declaration named by the record's root (visualPart's parent) is the walk's
    // context. Without a schema or a parent, the walk gets no declarations and the renderer gets
    // an empty prefix.
    const TXMLNode* context = schema && root ? schema->topElement(root->Name()) : nullptr;
    RenderFieldLine render(schema ? schema->prefix : QString());
    WalkRecord(
        schema ? schema->xsd.get() : nullptr, context, visualPart,
        [&render](TXMLNode& node, const TXMLNode* declaration, const QString& type, const QString& nillable,
                  const QString& documentation) { render(node, declaration, type, nillable, documentation); },
        false);
    return render.Text();
}

} // namespace qv::bureau
