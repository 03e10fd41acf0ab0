#include "schema/xsdschema.h"

#include "common/errors.h"
#include "xml/textutils.h"

namespace qv {

namespace {
const QString kName = QStringLiteral("name");
const QString kType = QStringLiteral("type");
const QString kRef = QStringLiteral("ref");
const QString kMinOccurs = QStringLiteral("minOccurs");
const QString kMaxOccurs = QStringLiteral("maxOccurs");
const QString kBase = QStringLiteral("base");
const QString kValue = QStringLiteral("value");
const QString kId = QStringLiteral("id");
} // namespace

XSDSchema::XSDSchema(const TXMLNode& schemaRoot) : m_root(&schemaRoot), m_prefix(schemaRoot.SchemaPrefix()) {
    const auto t = [this](const char16_t* local) { return m_prefix + QString::fromUtf16(local); };
    m_tags = Tags{t(u"element"),
                  t(u"attribute"),
                  t(u"complexType"),
                  t(u"simpleType"),
                  t(u"simpleContent"),
                  t(u"complexContent"),
                  t(u"extension"),
                  t(u"restriction"),
                  t(u"sequence"),
                  t(u"choice"),
                  t(u"all"),
                  t(u"annotation"),
                  t(u"documentation"),
                  t(u"appinfo"),
                  t(u"enumeration"),
                  t(u"pattern"),
                  t(u"maxLength"),
                  t(u"boolean"),
                  t(u"date"),
                  t(u"dateTime"),
                  t(u"time"),
                  t(u"integer"),
                  t(u"positiveInteger"),
                  t(u"nonNegativeInteger"),
                  t(u"float"),
                  t(u"decimal")};
    for (const auto& child : schemaRoot.Children()) {
        const TXMLNode* c = child.get();
        if (!c->IsElement()) continue;
        const QString n = c->GetAttr(kName);
        if (n.isEmpty()) continue;
        if (!m_globals.contains(n)) m_globals.insert(n, c);
        if (c->Name() == m_tags.element && !m_globalElements.contains(n)) m_globalElements.insert(n, c);
    }
}

const TXMLNode* XSDSchema::Global(QStringView name) const {
    if (name.isEmpty()) return nullptr;
    return m_globals.value(name.toString(), nullptr);
}

const TXMLNode* XSDSchema::GlobalElement(QStringView name) const {
    if (name.isEmpty()) return nullptr;
    return m_globalElements.value(name.toString(), nullptr);
}

const TXMLNode* XSDSchema::ResolveRef(const TXMLNode* declaration) const {
    if (!declaration) return nullptr;
    const TXMLNode* refAttr = declaration->GetAttrNode(kRef);
    if (!refAttr) return declaration;
    const TXMLNode* target = Global(refAttr->Value());
    if (!target)
        throw EQrtError(
            QStringLiteral("Error in XSD Schema: referenced type %1 not found").arg(refAttr->Value()));
    return target;
}

const TXMLNode* XSDSchema::ChildTag(const TXMLNode* node, const QString& tag) {
    return node ? node->Children().FindChild(tag) : nullptr;
}

const TXMLNode* XSDSchema::ChildPath(const TXMLNode* node, std::initializer_list<const QString*> tags) {
    for (const QString* tag : tags) {
        if (!node) return nullptr;
        node = node->Children().FindChild(*tag);
    }
    return node;
}

void XSDSchema::Inspect(const TXMLNode* node, BaseTypeInfo& b) const {
    if (const TXMLNode* ext = ChildTag(node, m_tags.extension)) {
        b.name = ext->GetAttr(kBase);
        b.isExtension = true;
    } else if (const TXMLNode* res = ChildTag(node, m_tags.restriction)) {
        b.name = res->GetAttr(kBase);
    }
}

BaseTypeInfo XSDSchema::BaseTypeOf(const TXMLNode* declaration) const {
    BaseTypeInfo b;
    if (!declaration) return b;
    const QString type = declaration->GetAttr(kType);
    if (!type.isEmpty()) {
        b.name = type;
        if (!text::startsWith(type, m_prefix)) {
            if (const TXMLNode* g = Global(type)) {
                if (const TXMLNode* ext = ChildTag(g, m_tags.extension))
                    b.name = ext->GetAttr(kBase);
                else if (const TXMLNode* res = ChildTag(g, m_tags.restriction))
                    b.name = res->GetAttr(kBase);
            }
        }
        return b;
    }
    if (declaration->Name() == m_tags.simpleType) {
        Inspect(declaration, b);
        return b;
    }
    for (const auto& child : declaration->Children()) {
        const TXMLNode* c = child.get();
        if (c->Name() == m_tags.simpleType) {
            Inspect(c, b);
            break;
        }
        if (c->Name() == m_tags.complexType) {
            b.name = m_tags.complexType;
            if (const TXMLNode* sc = ChildTag(c, m_tags.simpleContent)) Inspect(sc, b);
            break;
        }
        if (c->Name() == m_tags.simpleContent) Inspect(c, b);
    }
    return b;
}

const TXMLNode* XSDSchema::TypeNodeOf(const TXMLNode* declaration) const {
    const TXMLNode* typeAttr = declaration->GetAttrNode(kType);
    if (typeAttr && !typeAttr->Value().isEmpty() && !text::startsWith(typeAttr->Value(), m_prefix))
        return Global(typeAttr->Value());
    const QString ref = declaration->GetAttr(kRef);
    if (!ref.isEmpty()) return Global(ref);
    return declaration;
}

const TXMLNode* XSDSchema::EnumerationOf(const TXMLNode* node) const {
    if (!node) return nullptr;
    if (const TXMLNode* e = ChildPath(node, {&m_tags.simpleType, &m_tags.restriction, &m_tags.enumeration}))
        return e;
    if (node->Name() == m_tags.simpleType) return ChildPath(node, {&m_tags.restriction, &m_tags.enumeration});
    return nullptr;
}

const XSDDeclInfo& XSDSchema::Info(const TXMLNode* declaration) const {
    auto it = m_info.find(declaration);
    if (it != m_info.end()) return **it;
    auto info = std::make_shared<XSDDeclInfo>();
    info->decl = declaration;
    if (declaration) FillInfo(*info);
    return **m_info.insert(declaration, std::move(info));
}

void XSDSchema::FillInfo(XSDDeclInfo& info) const {
    const TXMLNode* d = info.decl;
    const Tags& t = m_tags;
    info.isAttribute = d->Name() == t.attribute;
    info.name = d->GetAttr(kName);
    info.typeText = d->GetAttr(kType);
    info.id = d->GetAttr(kId);
    info.nillable = d->GetAttr(QStringLiteral("nillable"));
    info.use = d->GetAttr(QStringLiteral("use"));
    if (const TXMLNode* doc = ChildPath(d, {&t.annotation, &t.documentation}))
        info.documentation = doc->GetText();
    info.caption = info.documentation.isEmpty() ? info.name : info.documentation;
    info.base = BaseTypeOf(d);
    info.isBoolean = info.base.name == Builtin(u"boolean");
    info.isDate = info.base.name == Builtin(u"date");
    info.isDateTime = info.base.name == Builtin(u"dateTime");
    if (info.id.startsWith(u'_')) info.dictionaryName = info.id.mid(1);
    if (info.id.startsWith(QLatin1String("localDict_"))) info.localListName = info.id.mid(10);
    info.required = info.nillable == QLatin1String("false") || info.use == QLatin1String("required");

    // Row flags and the value list come from the type definition.
    if (const TXMLNode* node = TypeNodeOf(d)) {
        const BaseTypeInfo b = BaseTypeOf(node);
        XMLPropAttrs a = 0;
        if (b.name == Builtin(u"anyURI")) {
            a = paButtonEdit;
        } else if (b.name == Builtin(u"anySimpleType")) {
            a = paReadOnlyValue;
        } else {
            bool complex = node->Name() == t.complexType;
            if (!complex) {
                const TXMLNode* ct = ChildTag(node, t.complexType);
                complex = ct && ChildTag(ct, t.sequence);
            }
            static const char16_t* const kSimple[] = {u"string",   u"date",      u"NMTOKEN",
                                                      u"NMTOKENS", u"gMonthDay", u"boolean",
                                                      u"float",    u"integer",   u"decimal"};
            const auto isSimple = [&](const QString& name) {
                for (const char16_t* s : kSimple)
                    if (name == Builtin(QStringView(s))) return true;
                return false;
            };
            bool simpleBase = isSimple(b.name);
            // Simple content extending a named simple type of the schema (an amount with its currency)
            // holds a typed value all the same: follow the named types down to the built-in base.
            QString named = b.isExtension ? b.name : QString();
            for (int depth = 0; !simpleBase && !named.isEmpty() && depth < 16; ++depth) {
                const TXMLNode* def = Global(named);
                const TXMLNode* restriction =
                    def && def->Name() == t.simpleType ? ChildTag(def, t.restriction) : nullptr;
                named = restriction ? restriction->GetAttr(u"base") : QString();
                simpleBase = isSimple(named);
            }
            if (complex && !simpleBase)
                a = paHasChildren | paReadOnlyValue;
            else
                a = b.isExtension ? paHasChildren : 0;
        }
        const TXMLNode* e = EnumerationOf(node);
        info.hasEnumeration = e != nullptr;
        if (e) {
            for (const auto& sibling : e->Parent()->Children())
                if (sibling->Name() == t.enumeration) info.enumeration << sibling->GetAttr(kValue);
        }
        if (b.name == Builtin(u"boolean") || info.hasEnumeration || info.id.startsWith(u'_') ||
            !info.localListName.isEmpty())
            a |= paValueList;
        info.attrs = a;
    }

    bool ok = false;
    if (const TXMLNode* ml = ChildPath(d, {&t.simpleType, &t.restriction, &t.maxLength})) {
        const int n = ml->GetAttr(kValue).toInt(&ok);
        if (ok) info.editMaxLength = n;
    }

    const QString& bn = info.base.name;
    if (bn == t.xsInteger || bn == t.xsPositiveInteger || bn == t.xsNonNegativeInteger)
        info.valueKind = ValueKind::Integer;
    else if (bn == t.xsFloat || bn == t.xsDecimal)
        info.valueKind = ValueKind::Float;
    else if (info.isDate)
        info.valueKind = ValueKind::Date;
    if (bn == Builtin(u"integer"))
        info.validChars = QStringLiteral("-0123456789");
    else if (bn == Builtin(u"number") || bn == Builtin(u"float") || bn == Builtin(u"decimal"))
        info.validChars = QStringLiteral("-0123456789.eE");
    else if (bn == Builtin(u"nonNegativeInteger") || bn == Builtin(u"positiveInteger"))
        info.validChars = QStringLiteral("0123456789");

    // Facets for the value check: inline, then the named type, then the named base of the inline type.
    // The explanation of a pattern is looked for in the same order, whichever of them gave the pattern.
    const auto facetsOf = [&](const TXMLNode* restriction, bool fill, QString& explanation) {
        if (!restriction) return;
        const TXMLNode* p = ChildTag(restriction, t.pattern);
        if (fill && info.pattern.isEmpty() && p) info.pattern = p->GetAttr(kValue);
        if (fill && info.maxLengthText.isEmpty())
            if (const TXMLNode* m = ChildTag(restriction, t.maxLength))
                info.maxLengthText = m->GetAttr(kValue);
        if (p)
            if (const TXMLNode* doc = ChildPath(p, {&t.annotation, &t.documentation}))
                explanation = doc->GetText();
    };
    const auto missing = [&] { return info.pattern.isEmpty() || info.maxLengthText.isEmpty(); };
    QString explInline, explType, explBase;
    const TXMLNode* inlineRestriction = ChildPath(d, {&t.simpleType, &t.restriction});
    facetsOf(inlineRestriction, true, explInline);
    if (!info.typeText.isEmpty())
        facetsOf(ChildTag(Global(info.typeText), t.restriction), missing(), explType);
    if (inlineRestriction && !inlineRestriction->GetAttr(kBase).isEmpty())
        facetsOf(ChildTag(Global(inlineRestriction->GetAttr(kBase)), t.restriction), missing(), explBase);
    if (d->HasAttr(kType))
        info.walkTypeDef = Global(info.typeText);
    else if (d->HasAttr(kRef))
        info.walkTypeDef = Global(d->GetAttr(kRef));
    else
        info.walkTypeDef = d;
    info.walkTypeDefIsComplex = ContainsComplexType(info.walkTypeDef);
    info.normaliseType = info.typeText;
    if (info.normaliseType.isEmpty() && inlineRestriction)
        info.normaliseType = inlineRestriction->GetAttr(kBase);
    info.patternExplanation = !explInline.isEmpty() ? explInline : !explType.isEmpty() ? explType : explBase;
    const int limit = info.maxLengthText.toInt(&ok);
    info.maxLengthLimit = ok ? limit : 65535;
}

void XSDSchema::Flatten(const TXMLNode* source, XSDContent& out) const {
    const Tags& t = m_tags;
    const bool choice = source->Name() == t.choice;
    for (const auto& childPtr : source->Children()) {
        const TXMLNode* c = childPtr.get();
        const QString& tag = c->Name();
        // A particle that may occur no time (minOccurs and maxOccurs "0", compared as texts as the
        // record's creation does) holds the template markers of a template root: no row, no place.
        if (c->GetAttr(kMinOccurs) == u"0" && c->GetAttr(kMaxOccurs) == u"0") continue;
        if (tag == t.attribute) {
            XSDParticle p;
            p.decl = c;
            p.isAttribute = true;
            p.name = c->GetAttr(kName);
            p.inChoice = choice;
            out.push_back(std::move(p));
        } else if (tag == t.element) {
            XSDParticle p;
            p.decl = c;
            p.name = c->GetAttr(kName);
            if (p.name.isEmpty()) p.name = c->GetAttr(kRef);
            const QString minText = c->GetAttr(kMinOccurs);
            p.minOccurs = minText.isEmpty() ? 1 : minText.toInt();
            const QString maxText = c->GetAttr(kMaxOccurs);
            p.maxOccurs = maxText.isEmpty()                       ? 1
                          : maxText == QLatin1String("unbounded") ? 10000
                                                                  : maxText.toInt();
            p.inChoice = choice;
            out.push_back(std::move(p));
        } else if (tag == t.complexType) {
            if (!c->HasAttr(kName)) Flatten(c, out);
        } else if (tag == t.simpleContent || tag == t.extension || tag == t.restriction ||
                   tag == t.sequence || tag == t.choice) {
            Flatten(c, out);
        }
    }
}

const XSDContent* XSDSchema::ContentOf(const TXMLNode* declaration) const {
    if (!declaration) return nullptr;
    auto it = m_content.constFind(declaration);
    if (it != m_content.constEnd()) return it->get();
    const TXMLNode* source = declaration;
    if (const TXMLNode* typeAttr = declaration->GetAttrNode(kType))
        source = Global(typeAttr->Value());
    else if (const TXMLNode* refAttr = declaration->GetAttrNode(kRef))
        source = Global(refAttr->Value());
    std::shared_ptr<XSDContent> content;
    if (source) {
        content = std::make_shared<XSDContent>();
        Flatten(source, *content);
    }
    m_content.insert(declaration, content);
    return content.get();
}

const TXMLNode* XSDSchema::FindDeclBelow(const TXMLNode* from, bool attribute, const QString& name) const {
    if (!from) return nullptr;
    auto& cache = attribute ? m_attributeBelow : m_elementBelow;
    const std::pair<const TXMLNode*, QString> key(from, name);
    auto it = cache.constFind(key);
    if (it != cache.constEnd()) return *it;
    const TXMLNode* found = from->FindDeep(attribute ? m_tags.attribute : m_tags.element, kName, name);
    cache.insert(key, found);
    return found;
}

bool XSDSchema::IsReferenced(const QString& name) const {
    if (!m_referenced) {
        m_referenced = std::make_unique<QSet<QString>>();
        std::vector<const TXMLNode*> pending{m_root};
        while (!pending.empty()) {
            const TXMLNode* n = pending.back();
            pending.pop_back();
            for (const auto& c : n->Children()) {
                if (c->Name() == m_tags.element)
                    if (const TXMLNode* ref = c->GetAttrNode(kRef)) m_referenced->insert(ref->Value());
                pending.push_back(c.get());
            }
        }
    }
    return m_referenced->contains(name);
}

bool XSDSchema::PatternMatches(const XSDDeclInfo& info, QStringView value) const {
    if (!info.patternRegex) info.patternRegex = &CompiledXsdPattern(info.pattern);
    return info.patternRegex->match(value).hasMatch();
}

bool XSDSchema::PatternMatches(const QString& pattern, QStringView value) const {
    return CompiledXsdPattern(pattern).match(value).hasMatch();
}

bool XSDSchema::ContainsComplexType(const TXMLNode* node) const {
    if (!node) return false;
    auto it = m_hasComplex.constFind(node);
    if (it != m_hasComplex.constEnd()) return *it;
    bool found = false;
    for (const auto& child : node->Children()) {
        if (child->Name() == m_tags.complexType || ContainsComplexType(child.get())) {
            found = true;
            break;
        }
    }
    m_hasComplex.insert(node, found);
    return found;
}

} // namespace qv
