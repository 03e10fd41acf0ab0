#pragma once
// The conveniences of data entry in a record's form, attached to any inspector that shows one (the input
// form, the query wizards): row painting, read-only types, value tidying, refusal notes, time masks,
// date defaults, context help, the add/remove element commands and the prompts that offer another
// element of a repeatable group.
#include "workflow/operatorprompts.h"

#include <QDate>
#include <QString>

#include <functional>

class QFont;
class QColor;
class QKeyEvent;
class QWidget;

namespace qv {

class TXMLInspector;
class TXMLNode;
class TXMLPropEditor;
class TXMLDictionary;
class TXSDSchemaEditor;

class FormBehaviour {
public:
    // Installs its handlers on `inspector` (which must outlive it).
    explicit FormBehaviour(TXMLInspector& inspector);
    FormBehaviour(const FormBehaviour&) = delete;
    FormBehaviour& operator=(const FormBehaviour&) = delete;

    // ---- What the behaviour asks of its owner (all optional).
    std::function<BalloonResult(const QString& text, BalloonKind kind, BalloonButtons buttons,
                                QWidget* anchor)>
        balloon;
    std::function<void(const QString& text)> errorLine;
    std::function<void(const QString& text)> showHint;
    std::function<void(const QString& action, bool enabled)> enableCommand;
    std::function<void(const QString& action)> runCommand;
    // A value dictionary by name; nullptr when there is none. May throw: the failure goes to errorLine.
    std::function<TXMLDictionary*(const QString& name)> dictionary;
    // Whether any dictionary was ever registered (the "no value lists loaded" note).
    std::function<bool()> haveDictionaries;
    // Today (tests fix it).
    std::function<QDate()> today;

    // While set, selections are the owner's own moves and are not handled.
    bool loading = false;

    TXMLInspector& inspector() const { return m_inspector; }
    bool addEnabled() const { return m_addEnabled; }
    bool removeEnabled() const { return m_removeEnabled; }
    // Forgets the remembered selection (a new record is shown).
    void reset();

    // ---- The handlers (public so that an owner can chain them).
    void drawProperty(int row, TXMLPropEditor& prop, QFont& font, QColor& background, QColor& caption);
    void changing(TXMLPropEditor& prop, bool& canChange, QString& value);
    void patternError(const QString& explanation, bool& useNewValue);
    void notInListError(bool& useNewValue);
    void getMask(TXMLPropEditor& prop, QString& mask);
    void selectNode(TXMLPropEditor& prop);
    bool keyDown(QKeyEvent& key);
    void changeValue(TXSDSchemaEditor& editor);
    TXMLDictionary* getDictionary(const QString& name);

    // Whether the row's declaration allows another element below it (the first element declaration below
    // its declaration, or below the type it names, repeats).
    bool canAddBelow(int row) const;
    // Whether the current row's element may be removed (fewer required than allowed).
    bool canRemove(int row) const;

    // The texts of the refusals.
    static QString readOnlyText();
    static QString patternText();
    static QString notInListText();

private:
    BalloonResult ask(const QString& text, BalloonKind kind, BalloonButtons buttons, QWidget* anchor);
    void tell(const QString& text, BalloonKind kind);
    void setAdd(bool enabled);
    void setRemove(bool enabled);
    void selectMuted(int row);
    void offerAnotherElement(int previousLevel);
    bool addAtAncestor();
    void dateDefaults(TXSDSchemaEditor& editor);
    void contextHelp(TXSDSchemaEditor& editor);
    QString captionBelow(int row) const;

    TXMLInspector& m_inspector;
    int m_lastRow = -1;
    int m_lastLevel = 0;
    int m_lastKey = 0;
    bool m_addEnabled = false;
    bool m_removeEnabled = false;
};

// The declaration a row stands for, or nullptr for a row without one.
TXSDSchemaEditor* schemaRow(TXMLPropEditor* prop);

} // namespace qv
