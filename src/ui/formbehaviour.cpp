/*
 * Gives the XML inspector its form-specific behaviour: the constructor hooks one handler into each
 * callback of the inspector and its context, and those handlers colour required rows, refuse edits
 * to read-only values, tidy entered values, explain rejected values in balloons and supply value
 * lists. Selection and key handling share the last selected row, its level and the last key, so
 * that leaving a nested list with Enter can offer to add another element to an enclosing list. The
 * loading flag silences selection handling while the code moves the selection itself. Balloons,
 * commands, dictionaries, hints and today's date come through optional callbacks, each checked
 * before use.
 */
#include "ui/formbehaviour.h"

#include "common/errorkit.h"
#include "schema/normalise.h"
#include "schema/schemaeditor.h"
#include "ui/uicolors.h"
#include "ui/xmlinspector.h"

#include <QApplication>
#include <QFont>
#include <QKeyEvent>

#include <climits>

namespace qv {

namespace {

// Colours for the row painting below, stored as packed numbers and converted by colorFromBgr where
// they are used.
constexpr quint32 kGroupBgr = 10616832;
constexpr quint32 kFilledRequiredBgr = 329088;
constexpr quint32 kEmptyRequiredBgr = 208;
constexpr quint32 kSameCaptionBgr = 15658734;

// maxOccurs as the element prompts read it: 0 when absent or not a number.
int maxOccurs(const TXMLNode* decl) {
    const QString text = decl->GetAttr(u"maxOccurs");
    // unbounded is read as 10000, so it compares greater than any ordinary limit in canAddBelow
    // and canRemove.
    if (text == QLatin1String("unbounded")) return 10000;
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok ? n : 0;
}

int minOccurs(const TXMLNode* decl) {
    // A missing minOccurs counts as 1; text that is not a number reads as 0 through toInt.
    if (!decl->HasAttr(u"minOccurs")) return 1;
    return decl->GetAttr(u"minOccurs").toInt();
}

bool isEnter(const QKeyEvent& key) {
    return key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter;
}

// The caption is quoted on its own line, between the lead question and the note on removal.
QString addPrompt(const QString& lead, const QString& caption) {
    return lead + QStringLiteral("\r\n  \"") + caption +
           QStringLiteral("\" ?\r\nЭлемент можно будет удалить из меню Правка.");
}

} // namespace

// Gives null for rows whose editor is not a schema row; every handler checks for this before it
// uses schema data.
TXSDSchemaEditor* schemaRow(TXMLPropEditor* prop) {
    return dynamic_cast<TXSDSchemaEditor*>(prop);
}

// The handlers capture this, so the FormBehaviour must outlive the inspector's use of them.
FormBehaviour::FormBehaviour(TXMLInspector& inspector) : m_inspector(inspector) {
    inspector.OnDrawProperty = [this](TXMLInspector&, int row, TXMLPropEditor& prop, QFont& font,
                                      QColor& background, QColor& caption) {
        drawProperty(row, prop, font, background, caption);
    };
    inspector.OnChanging = [this](TXMLInspector&, TXMLPropEditor& prop, bool& canChange, QString& value) {
        changing(prop, canChange, value);
    };
    inspector.OnGetMaskEvent = [this](TXMLInspector&, TXMLPropEditor& prop, QString& mask) {
        getMask(prop, mask);
    };
    inspector.OnSelectNode = [this](TXMLInspector&, TXMLPropEditor& prop) { selectNode(prop); };
    inspector.OnKeyDown = [this](TXMLInspector&, QKeyEvent& key) { return keyDown(key); };
    XMLInspectorContext& context = inspector.Context();
    context.OnGetDictionary = [this](const QString& name) { return getDictionary(name); };
    context.OnPatternError = [this](TXSDSchemaEditor&, const QString&, const QString& explanation, QString&,
                                    bool& useNewValue) { patternError(explanation, useNewValue); };
    context.OnNotInListError = [this](TXSDSchemaEditor&, const QStringList*, QString&, bool& useNewValue) {
        notInListError(useNewValue);
    };
    context.OnChangeValue = [this](TXSDSchemaEditor& editor) { changeValue(editor); };
}

QString FormBehaviour::readOnlyText() {
    return QStringLiteral("Это значение нельзя изменить");
}

QString FormBehaviour::patternText() {
    return QStringLiteral("Значение не соответствует формату");
}

QString FormBehaviour::notInListText() {
    return QStringLiteral(
        "Недопустимое значение, нажмите Alt+<стрелка вниз>\r\nдля просмотра списка возможных "
        "значений.\r\nЕсли значения начинаются с цифр, можно выбрать нужное,\r\nнажав на "
        "цифру, даже не отркрывая список.");
}

// With m_lastRow at -1 the next selection cannot be taken as leaving a list with Enter.
void FormBehaviour::reset() {
    m_lastRow = -1;
    m_lastLevel = 0;
    m_lastKey = 0;
}

BalloonResult FormBehaviour::ask(const QString& text, BalloonKind kind, BalloonButtons buttons,
                                 QWidget* anchor) {
    // Without a balloon callback a yes/no question counts as No, so nothing gets added; every
    // other question counts as Ok.
    if (!balloon) return buttons == BalloonButtons::YesNo ? BalloonResult::No : BalloonResult::Ok;
    return balloon(text, kind, buttons, anchor);
}

void FormBehaviour::tell(const QString& text, BalloonKind kind) {
    ask(text, kind, BalloonButtons::Ok, m_inspector.Editors().edit());
}

// keyDown consults m_addEnabled for Space; the command's state changes only when enableCommand is
// set.
void FormBehaviour::setAdd(bool enabled) {
    m_addEnabled = enabled;
    if (enableCommand) enableCommand(QStringLiteral("AddElementAction"), enabled);
}

void FormBehaviour::setRemove(bool enabled) {
    m_removeEnabled = enabled;
    if (enableCommand) enableCommand(QStringLiteral("RemoveElementAction"), enabled);
}

void FormBehaviour::selectMuted(int row) {
    // loading makes selectNode ignore this selection change. The previous value is restored rather
    // than cleared, so nested calls keep an outer silence; a negative row is raised to 0.
    const bool was = std::exchange(loading, true);
    m_inspector.SetCurrent(std::max(0, row));
    loading = was;
}

// ---------------------------------------------------------------------------------------------------
void FormBehaviour::drawProperty(int row, TXMLPropEditor& prop, QFont& font, QColor& background,
                                 QColor& caption) {
    TXMLInspector& in = m_inspector;
    // In a read-only inspector without focus, rows sharing the current row's caption get the
    // same-caption background.
    if (in.ReadOnly() && row != in.Current()) {
        const QWidget* focus = QApplication::focusWidget();
        const bool focused = focus && (focus == &in || in.isAncestorOf(focus));
        TXMLPropEditor* current = in.CurrentEditor();
        if (!focused && current && current->GetCaption() == prop.GetCaption())
            background = colorFromBgr(kSameCaptionBgr);
    }
    const bool group = in.RowExpandable(row);
    if (group) {
        font.setBold(true);
        caption = colorFromBgr(kGroupBgr);
    }
    TXSDSchemaEditor* x = schemaRow(&prop);
    // Only required schema rows with fewer than two child nodes get the filled or empty caption
    // colour.
    if (!x || !x->Info().required || x->Node()->ChildCount() >= 2) return;
    QString shown;
    try {
        shown = prop.GetDisplayValue();
    } catch (const std::exception&) {
        return; // painting goes on; the row's own failure shows where it is edited
    }
    bool filled = !shown.isEmpty();
    if (group) {
        // A group's summary lists its children: it counts as filled only when some child has data.
        shown.remove(QStringLiteral("нет данных"));
        // For a group summary "(нет данных, нет данных)" only brackets, a comma and spaces remain,
        // so it counts as empty; "(5, нет данных)" keeps the 5 and counts as filled.
        filled = false;
        for (QChar c : std::as_const(shown))
            if (c != u'(' && c != u')' && c != u',' && c != u' ') {
                filled = true;
                break;
            }
    }
    caption = colorFromBgr(filled ? kFilledRequiredBgr : kEmptyRequiredBgr);
}

void FormBehaviour::changing(TXMLPropEditor& prop, bool& canChange, QString& value) {
    TXSDSchemaEditor* x = schemaRow(&prop);
    if (!x) return;
    // A read-only type refuses the change outright and tells the operator, before any tidying.
    if (x->Info().typeText == QLatin1String("ReadOnlyType")) {
        canChange = false;
        tell(readOnlyText(), BalloonKind::Information);
        return;
    }
    // The value is normalised by the declaration's normaliseType and written back only when
    // normalising changed it.
    const QString tidy = NormaliseValue(value, x->Info().normaliseType);
    if (tidy != value) value = tidy;
}

void FormBehaviour::patternError(const QString& explanation, bool& useNewValue) {
    // The rejected value is not used; an empty explanation falls back to the generic format text.
    useNewValue = false;
    tell(explanation.isEmpty() ? patternText() : explanation, BalloonKind::Information);
}

void FormBehaviour::notInListError(bool& useNewValue) {
    useNewValue = false;
    tell(notInListText(), BalloonKind::Information);
}

void FormBehaviour::getMask(TXMLPropEditor& prop, QString& mask) {
    TXSDSchemaEditor* x = schemaRow(&prop);
    // Only editable rows declared as ITime get a digits-colon-digits input mask; other rows keep
    // whatever mask they had.
    if (x && !m_inspector.ReadOnly() && x->Info().name == QLatin1String("ITime"))
        mask = QStringLiteral("!99:99;1;_");
}

TXMLDictionary* FormBehaviour::getDictionary(const QString& name) {
    // A user cancel passes through; any other failure is reported through errorLine when it is
    // set, and the field simply gets no list.
    try {
        return dictionary ? dictionary(name) : nullptr;
    } catch (const EUserCancel&) {
        throw;
    } catch (const std::exception& e) {
        if (errorLine)
            errorLine(errorText(e) +
                      QStringLiteral(" - Не удалось загрузить список значений для данного поля"));
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------
bool FormBehaviour::canAddBelow(int row) const {
    TXSDSchemaEditor* x = schemaRow(m_inspector.Row(row));
    if (!x || x->IsAttributeRow()) return false;
    const XSDSchema& schema = x->Schema();
    const TXMLNode* decl = x->Declaration();
    // A group declared with `type=` holds its elements in the named type.
    const TXMLNode* content = schema.TypeNodeOf(decl);
    if (!content) content = decl;
    // The first element declaration in the content decides: a new element can be added only when
    // its maxOccurs exceeds 1, so an absent value (0) or 1 forbids it and unbounded allows it.
    const TXMLNode* first = content->FindDeep(schema.Tag().element, {}, {});
    return first && maxOccurs(first) > 1;
}

bool FormBehaviour::canRemove(int row) const {
    TXSDSchemaEditor* x = schemaRow(m_inspector.Row(row));
    if (!x || x->IsAttributeRow()) return false;
    // A reference's own occurrence limits take precedence over those of the declaration it refers
    // to. Examples: minOccurs 0 with maxOccurs 1 gives 0 < 1, so the row is removable; with both
    // absent it gives 1 < 0, so it is not.
    const TXMLNode* decl = x->ReferencingDeclaration() ? x->ReferencingDeclaration() : x->Declaration();
    return minOccurs(decl) < maxOccurs(decl);
}

QString FormBehaviour::captionBelow(int row) const {
    // Uses the documentation of the row just after row as the caption in the add prompt.
    TXSDSchemaEditor* x = schemaRow(m_inspector.Row(row + 1));
    return x ? x->Info().documentation : QString();
}

void FormBehaviour::selectNode(TXMLPropEditor& prop) {
    // Selections made through selectMuted are ignored entirely.
    if (loading) return;
    TXMLInspector& in = m_inspector;
    const int current = in.Current();
    const int level = in.RowLevel(current);
    if (!in.ReadOnly()) {
        // The offer is made only when moving exactly one row down with Enter took the selection at
        // least two levels shallower. Example: going from row 10 at level 4 to row 11 at level 2
        // offers, while reaching level 3 does not.
        if (m_lastRow >= 0 && m_lastLevel - level >= 2 && current == m_lastRow + 1 &&
            (m_lastKey == Qt::Key_Return || m_lastKey == Qt::Key_Enter)) {
            offerAnotherElement(m_lastLevel);
            if (in.Current() != current) return; // an element was added
        }
        // The add and remove states and the remembered row are refreshed only in an editable
        // inspector.
        setAdd(canAddBelow(current));
        setRemove(canRemove(current));
        m_lastRow = current;
        m_lastLevel = level;
    }
    TXSDSchemaEditor* x = schemaRow(&prop);
    if (!x) return;
    // Date defaults and the hint each run in their own bestEffort call.
    bestEffort([&] { dateDefaults(*x); });
    bestEffort([&] { contextHelp(*x); });
}

void FormBehaviour::offerAnotherElement(int previousLevel) {
    TXMLInspector& in = m_inspector;
    const int current = in.Current();
    // drop is how many levels the selection fell. The walk starts two rows up, past the row just
    // left, and stops at the first row shallower than the current one: going from level 4 to level
    // 2 (drop 2), a row at level 1 ends it.
    const int drop = previousLevel - in.RowLevel(current);
    int shallowest = INT_MAX;
    for (int row = current - 2; row >= 0; --row) {
        const int level = in.RowLevel(row);
        if (previousLevel - level > drop) break;
        // Only the first row met at each shallower level is tried, which is the nearest row of
        // that level above.
        if (level >= shallowest) continue;
        shallowest = level;
        if (!canAddBelow(row)) continue;
        setAdd(true);
        const QString caption = captionBelow(row);
        // The candidate becomes current silently, stepping through the row before it first.
        selectMuted(row - 1);
        selectMuted(row);
        if (ask(addPrompt(QStringLiteral("Добавить в список ещё один элемент:"), caption),
                BalloonKind::Question, BalloonButtons::YesNo, in.Editors().edit()) == BalloonResult::Yes) {
            if (runCommand) runCommand(QStringLiteral("AddElementAction"));
            return;
        }
    }
    // When every offer is declined or none applies, the selection goes back to the row the
    // operator reached.
    selectMuted(current);
}

bool FormBehaviour::keyDown(QKeyEvent& key) {
    // Recorded before any other check, even in a read-only inspector, so selectNode can tell
    // whether a move came from Enter.
    m_lastKey = key.key();
    TXMLInspector& in = m_inspector;
    if (in.ReadOnly() || in.Current() < 0) return false;
    // Keypad keys count as plain keys.
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    // Space asks to add only while adding is enabled; a No answer returns false and leaves the key
    // unhandled.
    if (key.key() == Qt::Key_Space && mods == Qt::NoModifier && m_addEnabled) {
        TXSDSchemaEditor* x = schemaRow(in.CurrentEditor());
        const QString caption = x ? x->Info().documentation : QString();
        if (ask(addPrompt(QStringLiteral("Добавить в этот список новый элемент:"), caption),
                BalloonKind::Question, BalloonButtons::YesNo, in.Editors().edit()) == BalloonResult::Yes) {
            if (runCommand) runCommand(QStringLiteral("AddElementAction"));
            return true;
        }
        return false;
    }
    // Ctrl+Enter is always consumed, whether or not any row could take a new element.
    if (isEnter(key) && mods == Qt::ControlModifier) {
        addAtAncestor();
        return true;
    }
    return false;
}

bool FormBehaviour::addAtAncestor() {
    TXMLInspector& in = m_inspector;
    const int current = in.Current();
    int shallowest = INT_MAX;
    // Unlike offerAnotherElement, this starts at the current row itself, asks nothing, and adds at
    // the first row, at ever shallower levels, that allows it; row 0 is never tried.
    for (int row = current; row >= 1; --row) {
        const int level = in.RowLevel(row);
        if (level >= shallowest) continue;
        shallowest = level;
        if (!canAddBelow(row)) continue;
        setAdd(true);
        selectMuted(row - 1);
        selectMuted(row);
        if (runCommand) runCommand(QStringLiteral("AddElementAction"));
        return true;
    }
    selectMuted(current);
    return false;
}

void FormBehaviour::dateDefaults(TXSDSchemaEditor& editor) {
    const XSDDeclInfo& info = editor.Info();
    // Only an empty field gets a default.
    if (!editor.GetDisplayValue().isEmpty()) return;
    const QDate now = today ? today() : QDate::currentDate();
    QLineEdit* edit = m_inspector.Editors().edit();
    if (info.typeText == editor.SchemaPrefix() + QLatin1String("date")) {
        const bool birth =
            info.name.contains(QLatin1String("Born")) || info.name.contains(QLatin1String("Birth"));
        // A birth date suggests the year 36 years back and any other date the current year; day
        // and month stay blank.
        const int year = birth ? now.year() - 36 : now.year();
        // Blank places of the mask are shown by its blank character.
        QString text = QStringLiteral("  .  .") + QString::number(year);
        if (!edit->inputMask().isEmpty()) text.replace(u' ', edit->inputMask().back());
        edit->setText(text);
        // Typing starts at the day and runs over the suggested year.
        edit->setCursorPosition(0);
    }
    static const QStringList kToday = {QStringLiteral("FactDate"), QStringLiteral("ContractDate"),
                                       QStringLiteral("IDate")};
    // The listed fields are set to today, written into the node and touched in the context, only
    // in an editable inspector; when such a field is also date-typed, this text replaces the
    // blank-date text set above.
    if (kToday.contains(info.name) && !m_inspector.ReadOnly()) {
        const QString text = now.toString(QStringLiteral("dd.MM.yyyy"));
        editor.SetValue(text);
        m_inspector.Context().touch();
        edit->setText(text);
        m_inspector.viewport()->update();
    }
}

void FormBehaviour::contextHelp(TXSDSchemaEditor& editor) {
    if (!showHint) return;
    const XSDSchema::Tags& tags = editor.Schema().Tag();
    const TXMLNode* appinfo = XSDSchema::ChildPath(editor.Declaration(), {&tags.annotation, &tags.appinfo});
    QString text = appinfo ? appinfo->GetText() : QString();
    // Trailing tabs and line breaks are stripped; a declaration without appinfo gives empty text,
    // which is still passed to showHint.
    while (!text.isEmpty() && (text.back() == u'\t' || text.back() == u'\r' || text.back() == u'\n'))
        text.chop(1);
    showHint(text);
}

void FormBehaviour::changeValue(TXSDSchemaEditor& editor) {
    // Only a CertificateId element row reacts to a change.
    if (editor.IsAttributeRow() || editor.Node()->Name() != QLatin1String("CertificateId")) return;
    try {
        if (!haveDictionaries || !haveDictionaries()) raise(QStringLiteral("Словари не загружены"));
        // The list is named by the row's id without its first character.
        const QString name = editor.Info().id.mid(1);
        TXMLDictionary* list = dictionary ? dictionary(name) : nullptr;
        if (!list) raise(QStringLiteral("Список значений \"") + name + QStringLiteral("\" не найден"));
        const TXMLNode* item = list->Find(editor.StoredValue());
        if (!item) raise(QStringLiteral("Элемент не найден в списке значений"));
        TXMLNode* parent = editor.Node()->Parent();
        // Each element child of the found item, except CertificateId itself, copies its text into
        // the node FindDeep finds by that name under the row's parent; names without a match are
        // skipped.
        for (const auto& child : item->Children()) {
            if (!child->IsElement() || child->Name() == QLatin1String("CertificateId")) continue;
            if (TXMLNode* target = parent ? parent->FindDeep(child->Name(), {}, {}) : nullptr)
                target->SetText(child->GetText());
        }
        m_inspector.Context().touch();
        m_inspector.viewport()->update();
    } catch (const std::exception& e) {
        // Any failure, the dictionaries not being loaded among them, is shown as an error balloon.
        tell(errorText(e), BalloonKind::Error);
    }
}

} // namespace qv
