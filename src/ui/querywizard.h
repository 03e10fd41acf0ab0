#pragma once
// The query wizards: modal step dialogs in which a query record of the query schema is typed in a
// schema-driven form and sent, and the bureau's answer is shown for choosing. TQueryForm is the step
// machinery, TQueryFrame the query being typed, TQueryResultFrame the answer, TSlotQueryForm the slot query
// for editing or for deletion.
#include "common/errorkit.h"
#include "ui/operatorprompts.h"

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace qv {

class FormBehaviour;
class TSchemaRepository;
class TXMLInspector;
class TXMLNode;

// The query typed in a schema-driven form.
class TQueryFrame : public QWidget, public QuietErrors {
    Q_OBJECT
public:
    explicit TQueryFrame(TSchemaRepository& schemas, QWidget* parent = nullptr);
    ~TQueryFrame() override;

    // A new query of `templateName` of the schema's version; the schema is read again only for another
    // name or version. Failures as the design's texts.
    bool StartQuery(const QString& schemaName, const QString& version, const QString& templateName);
    // The query as stored and sent (Windows-1251 with its declaration).
    QByteArray QueryText() const;
    TXMLNode* Query() const { return m_record.get(); }
    void ExpandQuery();
    bool Commit();
    void ClearQuery();
    TXMLInspector* inspector() const { return m_inspector; }
    FormBehaviour& behaviour() const { return *m_behaviour; }
    // Reads of the schema repository so far (the cache is kept per name and version).
    int schemaReads() const { return m_schemaReads; }
    // Any value change of the query.
    std::function<void()> changed;

private:
    TSchemaRepository& m_schemas;
    TXMLInspector* m_inspector = nullptr;
    std::unique_ptr<FormBehaviour> m_behaviour;
    std::unique_ptr<TXMLNode> m_schemaDoc;
    std::unique_ptr<TXMLNode> m_record;
    QString m_schemaName, m_version, m_template;
    int m_schemaReads = 0;
};

// The bureau's answer, read-only but for its "LoadRecord" flags.
class TQueryResultFrame : public QWidget, public QuietErrors {
    Q_OBJECT
public:
    explicit TQueryResultFrame(TSchemaRepository& schemas, QWidget* parent = nullptr);
    ~TQueryResultFrame() override;

    bool ShowResults(const QByteArray& answer, const QString& schemaName, const QString& templateName,
                     const QString& version);
    TXMLNode* Answer() const { return m_answer.get(); }
    TXMLInspector* inspector() const { return m_inspector; }
    bool Commit();

private:
    TSchemaRepository& m_schemas;
    TXMLInspector* m_inspector = nullptr;
    std::unique_ptr<TXMLNode> m_schemaDoc;
    std::unique_ptr<TXMLNode> m_answer;
    QString m_schemaName, m_version;
};

// The step machinery: "Далее (Ctrl+Enter)" and "Отмена (ESC)" / "Назад (ESC)".
class TQueryForm : public QDialog, public QuietErrors {
    Q_OBJECT
public:
    explicit TQueryForm(QWidget* parent = nullptr);

    // Shows the first step modally (a test seam replaces the modal run). False on a failure when quiet.
    bool RunWizard();
    int step() const { return m_step; }
    void Next();
    void Back();
    // Balloon notes of the wizard (the main window's by default).
    std::function<BalloonResult(const QString&, BalloonKind, BalloonButtons, QWidget*)> balloon;
    // How the dialog runs; the default is exec(). Tests open it and drive it by object names.
    std::function<void(QDialog&)> runModal;

protected:
    void addStep(QWidget* panel);
    void setHeader(const QString& text);
    void setHelp(const QString& text) { m_help = text; }
    virtual bool CanLeaveStep(bool forward) = 0;
    virtual void StepShown() = 0;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showStep(int index);

    QStackedWidget* m_steps = nullptr;
    QLabel* m_header = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_prev = nullptr;
    QString m_help;
    int m_step = 0;
};

// The credit slot query, for editing or for deletion.
class TSlotQueryForm : public TQueryForm {
    Q_OBJECT
public:
    TSlotQueryForm(TSchemaRepository& schemas, bool deletion, QWidget* parent = nullptr);

    bool StartSlotWizard(const QString& schemaName, const QString& version, const QString& templateName);
    // Shows the bureau's answer on the result step (the exchange calls it); throws on a failure.
    void ShowAnswer(const QByteArray& answer);
    bool deletion() const { return m_deletion; }
    TQueryFrame* queryFrame() const { return m_query; }
    TQueryResultFrame* resultFrame() const { return m_result; }
    // The bureau's incoming number of the last query sent (forgotten when the query changes).
    QString number;

    // The main window's exchanges: true lets the wizard go on.
    std::function<bool(TSlotQueryForm&)> sendQuery;
    std::function<bool(TSlotQueryForm&)> loadSelected;

protected:
    bool CanLeaveStep(bool forward) override;
    void StepShown() override;

private:
    TSchemaRepository& m_schemas;
    bool m_deletion;
    TQueryFrame* m_query = nullptr;
    TQueryResultFrame* m_result = nullptr;
    QString m_schemaName, m_version;
};

} // namespace qv
