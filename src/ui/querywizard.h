#pragma once
// The query wizards: modal step dialogs in which a query record of the query schema is typed in a
// schema-driven form and sent, and the bureau's answer is shown for choosing. TQueryForm is the step
// machinery, TQueryFrame the query being typed, TQueryResultFrame the answer, TSlotQueryForm the slot query
// for editing or for deletion.
#include "common/errorkit.h"
#include "vocabulary/vocabulary.h"
#include "workflow/operatorprompts.h"

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTextEdit;

namespace qv {

class FormBehaviour;
class TSchemaRepository;
class TXMLInspector;
class TXMLNode;
class TXmlRecordModule;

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
    // The schema the query was built from and its template's declaration (null before a start).
    const TXMLNode* SchemaDocument() const { return m_schemaDoc.get(); }
    const TXMLNode* TemplateDeclaration() const;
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
    // A button of the wizard's own beside the navigation.
    void addButton(QPushButton* button);
    // Ctrl+Enter inside the query adds an element in a record's form; in a wizard the navigation wins.
    void navigateFrom(TQueryFrame& query);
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
    QHBoxLayout* m_buttons = nullptr;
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

// The consent of the credit report's subject, signed by the lender before the query goes.
class TQueryPermissionFrame : public QWidget {
    Q_OBJECT
public:
    explicit TQueryPermissionFrame(QWidget* parent = nullptr);

    // `needed`: the document must be signed before the query goes.
    void ShowConsent(const QString& text, bool needed);
    void SignConsent();
    // The document as sent and stored: the signed bytes after signing, else the shown text.
    QByteArray ConsentText() const;
    // Signed, or needing no signature.
    bool countsAsSigned() const { return m_signed; }
    bool signatureNeeded() const { return m_needed; }
    void setCaption(const QString& text);
    QTextEdit* document() const { return m_edit; }
    QPushButton* signButton() const { return m_sign; }

    // The lender's signature under the text (raises with the reason).
    std::function<QByteArray(const QString&)> sign;
    std::function<BalloonResult(const QString&, BalloonKind, BalloonButtons, QWidget*)> balloon;

private:
    void setBackground(int bgr);

    QLabel* m_caption = nullptr;
    QTextEdit* m_edit = nullptr;
    QPushButton* m_sign = nullptr;
    QString m_text;
    QByteArray m_signedDocument;
    bool m_needed = true;
    bool m_signed = false;
};

// The credit report query: the query, then the consent to sign, then the report into the mail.
class TCHQueryForm : public TQueryForm {
    Q_OBJECT
public:
    // `xml` stamps the query's operator, times, state and client (null: not stamped).
    TCHQueryForm(TSchemaRepository& schemas, TXmlRecordModule* xml, QWidget* parent = nullptr);

    bool StartCreditReportWizard(const QString& schemaName, const QString& version, bool fullAllowed,
                                 const QString& templateName);
    TQueryFrame* queryFrame() const { return m_query; }
    TQueryPermissionFrame* permissionFrame() const { return m_permission; }
    // The key the bureau knows this query by: kept while the query and its consent stay the same in
    // this run, so that sending again is answered with the query already numbered (and billed).
    QString requestKey();
    // The bureau's incoming number of the last query sent.
    QString number;

    // The consent document of the query (raises with what is missing).
    std::function<QString(TXMLNode& visualPart, const TXMLNode& schema, const TXMLNode* templateDecl)>
        composeConsent;
    // The main window's credit report exchange: true lets the wizard close.
    std::function<bool(TCHQueryForm&)> sendQuery;
    // The main window's save command for the query in `state`: true when stored.
    std::function<bool(TCHQueryForm&, RecordState state)> saveQuery;

protected:
    bool CanLeaveStep(bool forward) override;
    void StepShown() override;
    // F11 on the consent step signs it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool prepareConsent();
    void saveClicked();
    void setQueryState(RecordState state);

    TXmlRecordModule* m_xml;
    TQueryFrame* m_query = nullptr;
    TQueryPermissionFrame* m_permission = nullptr;
    QCheckBox* m_full = nullptr;
    QString m_schemaName, m_version;
    QString m_stepOne, m_stepTwo;
    QByteArray m_keyDigest;
    QString m_key;
    bool m_saved = false;
};

} // namespace qv
