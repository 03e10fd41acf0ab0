/*
 * Prepares lender records for sending and signs documents for TBLogic, working on the loaded XML
 * module and the current table row. PrepareRecord normalises and checks a record against a cached
 * schema view, hashes its attachments and, for credit report queries, builds and signs the consent
 * text. Field problems are gathered through addEntry; when there are any, a failure document takes
 * the place of the record's text document and the record stays where it was. Otherwise the record
 * moves to Out, and its text document and XML are written in one commit before its state is
 * reported to the exporter. PrepareBatch, SignBureauDocuments and SignSelection run these steps
 * over lists of row ids, counting done, failed, skipped and cancelled.
 */
#include "logic/workflowlogic.h"
#include "store/rowupdate.h"

#include "common/cp1251.h"
#include "exchange/export.h"
#include "schema/normalise.h"
#include "schema/recordcheck.h"
#include "schema/xsdschema.h"
#include "sign/cryptoapisigner.h"
#include "sign/signedtext.h"
#include "sign/signermodule.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "vocabulary/vocabulary.h"
#include "xml/xmlnode.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>

namespace qv {

namespace {

// Set as the xmlns:xsi attribute on the root of every prepared record and query.
const QString kXsiNamespace = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");
const QString kBureau = QStringLiteral("БКИ");

// Day.month.year with zero-padded day and month, as shown in the consent date errors.
QString shownDate(const QDate& d) {
    return d.toString(QStringLiteral("dd.MM.yyyy"));
}

// Depth-first search over element children only, in document order: each child is tested before
// its own descendants. The starting node itself is never matched.
const TXMLNode* firstDescendant(const TXMLNode& node, QStringView name) {
    for (const auto& c : node.Children()) {
        if (!c->IsElement()) continue;
        if (c->Name() == name) return c.get();
        if (const TXMLNode* r = firstDescendant(*c, name)) return r;
    }
    return nullptr;
}

// Swaps the argument order to vocabulary's (container first).
QString categoryOf(RecordState state, ContainerType container) {
    return vocabulary::categoryCaption(container, state);
}

// Records in state In, the documents that carry the bureau's signature.
QString signedByBureauCaption() {
    return vocabulary::categoryCaption(ContainerType::Records, RecordState::In);
}
QString signedByUsCaption() {
    return vocabulary::categoryCaption(ContainerType::Records, RecordState::Signed);
}

} // namespace

// The schema view is kept with the document pointer, name and version it was built for.
struct TBLogic::SchemaCache {
    const TXMLNode* document = nullptr;
    QString name, version;
    std::unique_ptr<XSDSchema> view;
};

TBLogic::TBLogic() = default;
TBLogic::~TBLogic() = default;

// Rebuilds the view when the schema document pointer, the cached name or the version differs from
// the kept one. The returned reference is valid only until the next rebuild. A missing schema
// document or template raises.
const XSDSchema& TBLogic::schemaFor(const TXmlRecordModule& xml) {
    const TXMLNode* doc = xml.SchemaDocument();
    if (!doc || !xml.Template()) raise(QStringLiteral("Отсутствует шаблон для полей ввода (схема XML)"));
    if (!m_schema || m_schema->document != doc || m_schema->name != xml.cachedSchemaName() ||
        m_schema->version != xml.cachedSchemaVersion()) {
        auto cache = std::make_unique<SchemaCache>();
        cache->document = doc;
        cache->name = xml.cachedSchemaName();
        cache->version = xml.cachedSchemaVersion();
        cache->view = std::make_unique<XSDSchema>(*doc);
        m_schema = std::move(cache);
    }
    return *m_schema->view;
}

// ---------------------------------------------------------------------------------------------------
// Preparation

void TBLogic::checkPass(const XSDSchema& schema, const TXMLNode* context, TXMLNode& element, int year) {
    // Field problems never raise here; each becomes one formatted entry of m_errors.
    for (const FieldProblem& p : CheckRecordFields(schema, context, element, year))
        addEntry(FormatFieldProblem(p));
}

// Only RecordAttachment elements are handled. A missing name, missing file or unreadable file adds
// an entry and returns, so the record fails its checks. A missing signing facade or a failed
// digest raises and ends preparation. On success hashCode, algorithm and hashProvider are set.
void TBLogic::processAttachment(TXMLNode& attachment) {
    if (attachment.Name() != QLatin1String("RecordAttachment")) return;
    const TXMLNode* nameNode = attachment.Children().FindChild(u"name");
    const QString name = nameNode ? nameNode->GetText() : QString();
    if (name.isEmpty()) {
        addEntry(QStringLiteral("Не указано имя приложения к записи RecordInfo/Attachments\r\n"));
        return;
    }
    const TXMLNode* fileNode = attachment.Children().FindChild(u"fileName");
    const QString fileName = fileNode ? fileNode->GetText() : QString();
    const QString described = QStringLiteral("(name=") + name + QStringLiteral("): ") + fileName;
    // An empty file name gives the same not-found entry, as does a path that is not a regular
    // file.
    if (fileName.isEmpty() || !QFileInfo(fileName).isFile()) {
        addEntry(QStringLiteral("Не найден файл приложения ") + described + QStringLiteral("\r\n"));
        return;
    }
    QFile f(fileName);
    QByteArray bytes;
    // Reading counts as failed if open fails or readAll leaves a device error.
    bool read = f.open(QIODevice::ReadOnly);
    if (read) {
        bytes = f.readAll();
        read = f.error() == QFileDevice::NoError;
    }
    if (!read) {
        addEntry(QStringLiteral("Не удалось открыть файл приложения ") + described + QStringLiteral("\r\n"));
        return;
    }
    const QString failure = QStringLiteral(" - Не удалось вычислить ХЭШ файла приложения ") + described;
    if (!m_facade) raise(QStringLiteral("Модуль подписи не задан") + failure);
    try {
        if (!m_facade->DigestData(bytes)) raise(QStringLiteral("Ошибка вычисления ХЭШ"));
    } catch (const std::exception& e) {
        raise(errorText(e) + failure);
    }
    // Finds or adds the child, so preparing again overwrites the earlier values instead of adding
    // duplicates.
    auto set = [&](const QString& child, const QString& value) {
        TXMLNode* n = attachment.Children().FindChild(child);
        if (!n) n = attachment.Children().AddChild(child);
        n->SetText(value);
    };
    set(QStringLiteral("hashCode"), cp1251::decode(bytes));
    set(QStringLiteral("algorithm"), QStringLiteral("GOST R 34.11-94"));
    set(QStringLiteral("hashProvider"), QStringLiteral("CRYPTO PRO CSP"));
}

// The text starts with the SubjectInnerId line when there is one, then the fixed heading,
// explanation, schema, version and template name, and ends with every gathered entry. The root
// must exist; PrepareRecord checks this before it gets here.
QByteArray TBLogic::failureDocument(TXmlRecordModule& xml) const {
    const TXMLNode* root = xml.Document();
    QString text;
    const QString subject = xml.SubjectInnerId();
    if (!subject.isEmpty()) text += QStringLiteral("  (SubjectInnerId: ") + subject + QStringLiteral(")\r\n");
    text += QStringLiteral("НЕ УДАЛОСЬ ПОДГОТОВИТЬ ЗАПИСЬ\r\n\r\n");
    text += QStringLiteral(
        "Запись не удалось подготовить к отправке, т.к. она содержит ошибки по формату. Запись "
        "необходимо отредактировать в программе или удалить и импортировать заново.\r\n");
    text += QStringLiteral("Схема XML: ") + root->GetAttr(u"schema") + QStringLiteral(", версия: ") +
            root->GetAttr(u"version") + QStringLiteral(", шаблон: ") + root->Name() +
            QStringLiteral("\r\n\r\n");
    text += QStringLiteral("Обнаружены ошибки: \r\n\r\n");
    text += m_errors;
    // Field values may hold characters the code page lacks; they must not cost the whole report.
    QByteArray bytes;
    bytes.reserve(text.size());
    // Each character is converted to code page 1251 one by one; one without a code (negative)
    // becomes '?', so the output has exactly one byte per QChar.
    for (QChar c : text) {
        const int code = cp1251::code(c);
        bytes.append(code >= 0 ? static_cast<char>(code) : '?');
    }
    return bytes;
}

// Built from the current time and the certificate's subject, issuer and serial.
QByteArray TBLogic::signatureLines(const CertSettings& cert) const {
    return sign::composeSignatureLines(now(), cert.subject, cert.issuer, cert.serial);
}

// Does nothing without an exporter, with state export off, or when both the server number and the
// inner id are empty. Otherwise a refused report raises `failure`.
void TBLogic::reportState(TXmlRecordModule& xml, TExportModule* exporter, bool deleted,
                          const QString& failure) {
    if (!exporter || !exporter->recordsStateEnabled()) return;
    const QString server = xml.ServerNumber();
    const QString inner = xml.RecordInnerId();
    if (server.isEmpty() && inner.isEmpty()) return;
    const auto state = xml.State();
    must(
        [&] {
            return exporter->ReportRecordState(server, inner, xml.SubjectInnerId(), xml.ServerResponseCode(),
                                               xml.ServerResponseText(), state, deleted);
        },
        failure);
}

// The kind comes from the parent element's name. NPCHInfoRecordQuery needs only a credit amount
// and gets just the field lines. Every other kind needs both permission dates, today within them,
// a FullName for JPCHRecordQuery and a credit amount. Those kinds get the full consent declaration
// with the organisation and operator names.
QString TBLogic::BuildConsentText(TXMLNode& visualPart, const XSDSchema& schema, const TXMLNode* context) {
    const QString kind = visualPart.Parent() ? visualPart.Parent()->Name() : QString();
    RenderFieldLine render(schema.Prefix());
    // Passed by std::ref so the walk fills this `render` and its text can be read afterwards.
    WalkRecord(&schema, context, visualPart, std::ref(render), false);
    const QString amount = visualPart.GetPathText(u"RequestPurposePart/CreditAmount");
    const QString noAmount = QStringLiteral("Не указана предполагаемая сумма займа");
    if (kind == QLatin1String("NPCHInfoRecordQuery")) {
        if (amount.isEmpty()) raise(noAmount);
        return QStringLiteral("Поля запроса:\r\n") + render.Text() + QStringLiteral("\r\n");
    }
    // A missing element or a value not in yyyy-MM-dd form gives an invalid date, which raises
    // below.
    auto dateOf = [&](QStringView name) {
        const TXMLNode* n = visualPart.Children().FindChild(name);
        return n ? QDate::fromString(n->GetText(), QStringLiteral("yyyy-MM-dd")) : QDate();
    };
    const QDate from = dateOf(u"PermissionDateFrom");
    const QDate to = dateOf(u"PermissionDateTo");
    if (!from.isValid() || !to.isValid())
        raise(QStringLiteral(
            "Необходимо задать дату начала и окончания действия разрешения субъекта Кредитоной "
            "Истории на запрос кредитного отчёта."));
    // For example, permission dates 32 days apart add the note; exactly 31 days apart do not.
    const QString periodNote =
        from.daysTo(to) > 31
            ? QStringLiteral("Разрешение субъекта получено на период более одного месяца.\r\n")
            : QString();
    const QDate today = now().date();
    // Both ends are inclusive: a permission starting or ending today passes.
    if (today < from)
        raise(QStringLiteral("Дата начала действия разрешения ") + shownDate(from) +
              QStringLiteral(" ещё не наступила, сегодня ") + shownDate(today));
    if (today > to)
        raise(QStringLiteral("Дата окончания действия разрешения ") + shownDate(to) +
              QStringLiteral(" уже прошла, сегодня ") + shownDate(today));
    if (kind == QLatin1String("JPCHRecordQuery")) {
        const TXMLNode* fullName = firstDescendant(visualPart, u"FullName");
        if (!fullName || fullName->GetText().isEmpty())
            raise(QStringLiteral("Необходимо указать полное наименование"));
    }
    if (amount.isEmpty()) raise(noAmount);
    return QStringLiteral(
               "Подтверждение наличия согласия субъекта Кредитной Истории на раскрытие информации по "
               "субъекту в БКИ.\r\n") +
           QStringLiteral("Поля запроса:\r\n") + render.Text() + periodNote +
           QStringLiteral("Наименование пользователя кредитной истории: [") + m_operator.organizationName +
           QStringLiteral("]\r\nИмя оператора пользователя КИ: [") + m_operator.operatorName +
           QStringLiteral("]") + QStringLiteral("\r\n") +
           QStringLiteral(
               "Пользователь кредитной истории, запрашивающий кредитный отчёт, гарантирует данным "
               "документом, что он "
               "имеет согласие субъекта кредитной истории на раскрытие основной части кредитной истории "
               "субъекта в "
               "БКИ в результате запроса пользователем кредитного отчёта субъекта в БКИ по указанным полям "
               "запроса, "
               "срок действия полученного согласия не истёк на момент запроса, согласие не отозвано "
               "субъектом. Об "
               "ответственности за совершение административных правонарушений, установленной статьями 5.53 и "
               "14.29 "
               "Кодекса Российской Федерации об административных правонарушениях проинформирован. Документ "
               "сопровождается электронно-цифровой подписью пользователя кредитной истории, запрашивающего "
               "кредитный "
               "отчёт, и имеет юридическую силу.");
}

// With `load`, the record's XML is first loaded from the current row. Credit-history templates are
// normalised, checked and their attachments hashed. The two credit report queries get today's
// ActualClientDate, checks and a signed consent. Any other template only changes state. Gathered
// problems end with ERecordPrepareVerify after storing the failure document. Otherwise the state
// is set to Out, the text document and XML are saved in one commit, and the state is reported.
void TBLogic::PrepareRecord(TXmlRecordModule& xml, TDataModule1& table, bool load, TExportModule* exporter) {
    const QString loadFailure = QStringLiteral("Ошибка при загрузке XML данных из таблицы");
    if (load)
        must(
            [&] {
                return xml.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(),
                                         table.schemaName());
            },
            loadFailure);
    TXMLNode* doc = xml.Document();
    // Also raised when `load` is false and nothing was loaded before.
    if (!doc) raise(loadFailure);
    const RecordTemplate tmpl = xml.TemplateType();
    const int year = now().date().year();
    const QString verifyFailure =
        QStringLiteral("Эта запись неверно заполнена, доп. информация в текстовом документе записи");

    bool replaceText = false;
    QByteArray newText;

    // The ten templates of credit-history records come first.
    if (tmpl <= RecordTemplate::JuridicalDelete) {
        doc->SetAttr(QStringLiteral("xmlns:xsi"), kXsiNamespace);
        TXMLNode* vp = doc->Children().FindChild(u"VisualPart");
        TXMLNode* info = doc->Children().FindChild(u"RecordInfo");
        TXMLNode* attachments = info ? info->Children().FindChild(u"RecordAttachments") : nullptr;
        const XSDSchema* schema = nullptr;
        const TXMLNode* context = nullptr;
        // A schema failure or a missing VisualPart raises before anything is written to the row.
        try {
            schema = &schemaFor(xml);
            context = xml.Template();
            if (!vp) raise(QStringLiteral("В записи нет элемента VisualPart"));
            WalkRecord(schema, context, *vp, NormaliseField, true);
        } catch (const std::exception& e) {
            raise(errorText(e) + QStringLiteral(" - Ошибка при обработке элементов XML"));
        }
        // Cleared just before the checks, so entries from an earlier record do not carry over.
        // Attachment entries join the same list.
        m_errors.clear();
        try {
            checkPass(*schema, context, *vp, year);
            if (info) checkPass(*schema, context, *info, year);
        } catch (const std::exception& e) {
            raise(errorText(e) + QStringLiteral(" - Ошибка при проверке элементов XML"));
        }
        if (attachments) {
            try {
                for (int i = 0; i < attachments->ChildCount(); ++i)
                    processAttachment(*attachments->Child(i));
            } catch (const std::exception& e) {
                raise(errorText(e) + QStringLiteral(" - Ошибка при обработке приложений к записи"));
            }
        }
        // The failure document and the error flag go into one commit; the XML is not saved, so the
        // record keeps its state.
        if (!m_errors.isEmpty()) {
            const QByteArray failure = failureDocument(xml);
            const QString writeFailure = QStringLiteral("Не удалось сохранить выбранную запись");
            RowUpdate update(table, writeFailure);
            must([&] { return table.SetTextDocument(failure); }, writeFailure);
            must([&] { return table.SetError(RecordError::PrepareChecks); }, writeFailure);
            update.commit();
            throw ERecordPrepareVerify(verifyFailure);
        }
        // With `newText` left empty, a stored text document longer than one byte is replaced by an
        // empty one when the record is saved.
        if (table.textDocument().size() > 1) replaceText = true;
    } else if (tmpl == RecordTemplate::NaturalCHQuery || tmpl == RecordTemplate::JuridicalCHQuery) {
        doc->SetAttr(QStringLiteral("xmlns:xsi"), kXsiNamespace);
        TXMLNode* vp = doc->Children().FindChild(u"VisualPart");
        const XSDSchema* schema = nullptr;
        const TXMLNode* context = nullptr;
        try {
            // The empty message is only a way into the catch, which reports the fixed text.
            if (!vp) raise(QString());
            TXMLNode* date = vp->Children().FindChild(u"ActualClientDate");
            if (!date) date = vp->Children().AddChild(QStringLiteral("ActualClientDate"));
            date->SetText(now().date().toString(QStringLiteral("yyyy-MM-dd")));
        } catch (const std::exception&) {
            raise(QStringLiteral("Не удалось зафиксировать актуальную дату в запросе."));
        }
        try {
            schema = &schemaFor(xml);
            context = xml.Template();
            WalkRecord(schema, context, *vp, NormaliseField, true);
        } catch (const std::exception&) {
            raise(QStringLiteral("Ошибка при обработке элементов XML"));
        }
        m_errors.clear();
        try {
            checkPass(*schema, context, *vp, year);
        } catch (const std::exception&) {
            raise(QStringLiteral("Ошибка при проверке элементов XML"));
        }
        // Consent problems become entries, so they appear in the failure document instead of
        // ending preparation.
        QString consent;
        try {
            consent = BuildConsentText(*vp, *schema, context);
        } catch (const std::exception& e) {
            addEntry(errorText(e) + QStringLiteral("\r\n"));
        }
        // Unlike the credit-history branch, only the text document is written here, outside a
        // RowUpdate and without the error flag.
        if (!m_errors.isEmpty()) {
            const QByteArray failure = failureDocument(xml);
            must([&] { return table.SetTextDocument(failure); },
                 QStringLiteral("Не удалось сохранить выбранную запись"));
            throw ERecordPrepareVerify(verifyFailure);
        }
        const QString signFailure = QStringLiteral(" - Не удалось подписать разрешение");
        try {
            newText = SignConsent(consent);
            replaceText = true;
        } catch (const std::exception& e) {
            raise(errorText(e) + signFailure);
        }
    }

    const QString stateFailure = QStringLiteral("Ошибка при установке состояния записи ") +
                                 vocabulary::text(RecordState::Out) + QStringLiteral(" в XML");
    // Set before the save, so the XML written below already carries Out.
    must([&] { return xml.SetState(RecordState::Out); }, stateFailure);

    const QString saveFailure = QStringLiteral("Не удалось сохранить выбранную запись");
    {
        RowUpdate update(table, saveFailure);
        if (replaceText) {
            // A failure to store a signed consent is told with the consent message; otherwise the
            // plain save message is used.
            const QString textFailure = newText.isEmpty()
                                            ? saveFailure
                                            : QStringLiteral("Ошибка при сохранении разрешения в базе") +
                                                  QStringLiteral(" - Не удалось подписать разрешение");
            must([&] { return table.SetTextDocument(newText); }, textFailure);
        }
        must([&] { return table.SaveXml(*doc); }, saveFailure);
        update.commit();
    }
    // Runs after the commit, so a refused report raises while the row is already in Out.
    reportState(xml, exporter, false, QStringLiteral("Не удалось записать состояние запси экспорт "));
}

// The consent is encoded in code page 1251 and handed to Sign with the lines of the client
// certificate; whatever the buffer holds afterwards is returned.
QByteArray TBLogic::SignConsent(const QString& consent) {
    QByteArray document = cp1251::encode(consent);
    if (!m_crypto) raise(QStringLiteral("Модуль создания ЭЦП не задан"));
    must([&] { return m_crypto->Sign(document, signatureLines(m_clientCert)); },
         QStringLiteral("Ошибка при вызове функции подписи у модуля создания ЭЦП"));
    return document;
}

// The query's root name must name a known schema root; otherwise it raises. A new Mail row in
// `state` is written with its XML. A non-empty consent is also stored as its text document with
// the received flag set, all under one commit.
void TBLogic::SaveReportQuery(TDataModule1& table, const TXMLNode& query, RecordState state,
                              const QByteArray& consent) {
    const std::optional<SchemaRoot> root = vocabulary::schemaRootFromText(query.Name());
    if (!root) raise(QStringLiteral("Шаблон сохраняемого запроса не опознан: ") + query.Name());
    NewRow row;
    row.state = state;
    row.tmpl = vocabulary::baseTemplate(*root);
    row.container = ContainerType::Mail;
    row.schemaVersion = query.GetAttr(u"version");
    row.schemaName = query.GetAttr(u"schema");
    row.rootName = query.Name();
    const QString saveFailure = QStringLiteral("Не удалось сохранить запрос в базе");
    RowUpdate update(table, row, saveFailure);
    must([&] { return table.SaveXml(query); }, saveFailure);
    if (!consent.isEmpty()) {
        must([&] { return table.SetTextDocument(consent); },
             QStringLiteral("Не удалось сохранить подписанное разрешение"));
        must([&] { return table.SetReceived(true); },
             QStringLiteral("Не удалось сохранить флаг загрузки разрешения"));
    }
    update.commit(saveFailure);
}

// Each id is checked for a cancel first. Rows that are gone or not in Draft are skipped. A
// verification failure is counted and the batch goes on; any other failure is counted and stops
// the batch. Records state export is opened at the start when enabled. SaveRecordsState is then
// called whenever an exporter is given, its failure shown as a message.
TBLogic::Counters TBLogic::PrepareBatch(const QList<qint64>& ids, TXmlRecordModule& xml, TDataModule1& table,
                                        TExportModule* exporter, IProgress& progress) {
    Counters c;
    const bool stateExport = exporter && exporter->recordsStateEnabled();
    if (stateExport) exporter->OpenRecordsState(); // a failure to open is not the batch's concern
    progress.Begin(QStringLiteral("Подготовка записей к отправке"), static_cast<int>(ids.size()));
    int position = 0;
    for (qint64 id : ids) {
        if (progress.Cancelled()) {
            c.cancelled = true;
            break;
        }
        bool found = false;
        // A read failure leaves `found` false, so the row is skipped.
        bestEffort([&] { found = table.locateAnywhere(id); }); // a row that cannot be read counts as gone
        if (!found || table.state() != RecordState::Draft) {
            ++c.skipped;
            // Skipped rows still advance the progress.
            progress.Step(++position, QString());
            continue;
        }
        const QString prefix = QStringLiteral("[") + table.subjectName() + QStringLiteral("] ");
        try {
            PrepareRecord(xml, table, true, exporter);
            ++c.done;
            message(prefix + QStringLiteral("Запись подготовлена к отправке на проверку в ") + kBureau +
                        QStringLiteral(" и перемещена в [") +
                        vocabulary::categoryCaption(ContainerType::Records, RecordState::Out) +
                        QStringLiteral("]"),
                    MessageKind::Info);
        } catch (const ERecordPrepareVerify& e) {
            ++c.failed;
            message(prefix + e.message(), MessageKind::Error);
        } catch (const std::exception& e) {
            ++c.failed;
            message(prefix + errorText(e) + QStringLiteral(" - Не удалось подготовить запись к отправке"),
                    MessageKind::Error);
            break;
        }
        progress.Step(++position, table.subjectName());
    }
    progress.End();
    if (exporter) {
        try {
            if (!exporter->SaveRecordsState()) raise(QStringLiteral("Ошибка в модуле экспорта"));
        } catch (const std::exception& e) {
            message(errorText(e) + QStringLiteral(" - Ошибка экспорта"), MessageKind::Error);
        }
    }
    return c;
}

// ---------------------------------------------------------------------------------------------------
// Signing

void TBLogic::SignRecord(TXmlRecordModule& xml, TDataModule1& table, bool keepState, bool skipSigning,
                         const CertSettings& cert, TExportModule* exporter) {
    // Loads the row's XML, signs its text document unless `skipSigning`, and sets Signed unless
    // `keepState`. The text document and XML are saved in one commit, then the state is reported.
    must(
        [&] {
            return xml.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(),
                                     table.schemaName());
        },
        QStringLiteral("Ошибка при загрузке XML данных из таблицы"));
    TXMLNode* doc = xml.Document();
    if (!doc) raise(QStringLiteral("Ошибка при загрузке XML данных из таблицы"));

    // Left empty when `skipSigning` is set, and then not written back.
    QByteArray signedDocument;
    if (!skipSigning) {
        signedDocument = table.textDocument();
        if (signedDocument.isEmpty()) raise(QStringLiteral("У этой записи отсутствует текстовый документ"));
        if (!m_crypto) raise(QStringLiteral("Ошибка при вызове функции подписи у модуля создания ЭЦП"));
        must([&] { return m_crypto->Sign(signedDocument, signatureLines(cert)); },
             QStringLiteral("Ошибка при вызове функции подписи у модуля создания ЭЦП"));
    }
    if (!keepState)
        must([&] { return xml.SetState(RecordState::Signed); },
             QStringLiteral("Ошибка при установке состояния записи ") +
                 vocabulary::text(RecordState::Signed) + QStringLiteral(" в XML"));
    const QString saveFailure = QStringLiteral("Не удалось сохранить выбранную запись");
    {
        // The doubly signed document and the new state reach the table together.
        RowUpdate update(table, saveFailure);
        if (!skipSigning)
            must([&] { return table.SetTextDocument(signedDocument); },
                 QStringLiteral("Ошибка при сохранении подписанного клиентом Текстового документа в БД"));
        must([&] { return table.SaveXml(*doc); }, saveFailure);
        update.commit();
    }
    reportState(xml, exporter, false, QStringLiteral("Не удалось инициализировать экспорт состояний запсей"));
}

// Frees the analysis buffer and loads and analyses the current row's text document. Any refusal
// raises, and the signature statuses are read from `analysis` afterwards.
void TBLogic::analyseRow(TTextDocModule& analysis, TDataModule1& table) {
    must([&] { return analysis.FreeDocument(); },
         QStringLiteral("Ошибка при попытке освободить буфер для загрузки Текстового документа"));
    must([&] { return analysis.LoadDocument(table.textDocument()); },
         QStringLiteral("Не удалось загрузить текстовый документ для анализа подписи"));
    must([&] { return analysis.Analyse(nullptr); },
         QStringLiteral("Не удалось проанализировать текстовый документ"));
}

// Takes every In row of `container`. Each must carry a valid bureau signature and no lender
// signature before it is signed with the client certificate and moved to Signed. A failing row is
// counted and reported, and the loop goes on; a cancel ends it.
TBLogic::Counters TBLogic::SignBureauDocuments(ContainerType container, TExportModule* exporter,
                                               TTextDocModule& analysis, TXmlRecordModule& xml,
                                               TDataModule1& table, IProgress& progress) {
    Counters c;
    // The rows are collected first: signing moves them out of the view being walked.
    const QList<qint64> ids = table.idsInView({RecordState::In}, container);

    const QString title =
        QStringLiteral("Подписание документов категории [") + signedByBureauCaption() + QStringLiteral("]");
    progress.Begin(title, static_cast<int>(ids.size()));
    int position = 0;
    RowBatch batch(table); // signing changes nothing at the bureau
    for (qint64 id : ids) {
        batch.tick();
        if (progress.Cancelled()) {
            c.cancelled = true;
            break;
        }
        if (!table.locateAnywhere(id)) {
            ++c.skipped;
            // A skipped row does not advance the progress.
            continue;
        }
        const QString prefix = QStringLiteral("[") + table.subjectName() + QStringLiteral("] ");
        try {
            analyseRow(analysis, table);
            if (analysis.BureauStatus() != TTextDocModule::Valid)
                raise(QStringLiteral("Не удалось проверить подпись БКИ для этого документа, в\\н: ") +
                      table.serverNumber());
            if (analysis.ClientStatus() != TTextDocModule::NotFound)
                raise(QStringLiteral("У документа уже есть подпись клиента, в\\н: ") + table.serverNumber());
            SignRecord(xml, table, false, false, m_clientCert, exporter);
            ++c.done;
            message(prefix + QStringLiteral("Документ подписан нашей цифровой подписью и перемещён в [") +
                        signedByUsCaption() + QStringLiteral("]"),
                    MessageKind::Info);
        } catch (const std::exception& e) {
            ++c.failed;
            message(prefix + errorText(e) + QStringLiteral(" - Не удалось подписать документ"),
                    MessageKind::Error);
        }
        progress.Step(++position, table.subjectName());
    }
    progress.End();
    return c;
}

// Checks each selected row in this order: eligibility, the analysis of its signatures, a one-time
// confirmation, the bureau's signature, an existing lender signature, then signing. Several rows
// are reported as messages; a single one through `op`. A failed signing stops the rest.
TBLogic::Counters TBLogic::SignSelection(const QList<qint64>& ids, TExportModule* exporter,
                                         TTextDocModule& analysis, TXmlRecordModule& xml, TDataModule1& table,
                                         ISignOperator& op, IProgress& progress) {
    Counters c;
    const bool multiple = ids.size() > 1;
    bool first = true;
    bool prepared = false;
    progress.Begin(QStringLiteral("Подписание документов"), static_cast<int>(ids.size()));
    int position = 0;
    for (qint64 id : ids) {
        if (progress.Cancelled()) {
            c.cancelled = true;
            break;
        }
        // Only the very first id can give the eligibility note, even when that id turns out to be
        // gone.
        const bool isFirst = first;
        first = false;
        // The progress moves before the row is handled, starting at 0.
        progress.Step(position++, QString());
        if (!table.locateAnywhere(id)) {
            ++c.skipped;
            continue;
        }
        const QString prefix = QStringLiteral("[") + table.subjectName() + QStringLiteral("] ");
        const RecordState state = table.state();
        const RecordTemplate tmpl = table.recordTemplate();
        // Ready rows of these three templates are acknowledgements: they are signed but keep their
        // state, and their bureau signature is not required.
        const bool acknowledgement = state == RecordState::Ready && (tmpl == RecordTemplate::NaturalCH ||
                                                                     tmpl == RecordTemplate::JuridicalCH ||
                                                                     tmpl == RecordTemplate::InfoMessage);
        // 1. Eligibility.
        if (state != RecordState::In && !acknowledgement) {
            ++c.skipped;
            if (isFirst) {
                // The reason follows the state order: below In there is no bureau signature, Fault
                // cannot be signed, and any other state already carries ours.
                const QString reason =
                    state < RecordState::In ? QStringLiteral("Такие записи ещё не имеют подписи БКИ.")
                    : state == RecordState::Fault ? QStringLiteral("Такие записи нельзя подписывать.")
                                                  : QStringLiteral("Такие записи уже имеют нашу подпись.");
                const QString head = QStringLiteral("Только записи из категории [") +
                                     signedByBureauCaption() +
                                     QStringLiteral("] можно подписать нашей подписью.\r\n\r\n");
                const QString category = categoryOf(state, table.container());
                op.Note(multiple ? head + QStringLiteral("Выделенные записи из категории [") + category +
                                       QStringLiteral("]. ") + reason +
                                       QStringLiteral("\r\nСнять выделение записей можно через пункт меню "
                                                      "Правка\\Снять выделение.")
                                 : head + QStringLiteral("Выбранная запись из категории [") + category +
                                       QStringLiteral("].\r\n") + reason);
            }
            continue;
        }
        // 2. The document's signatures.
        try {
            analyseRow(analysis, table);
        } catch (const EQrtError& e) {
            ++c.failed;
            if (multiple)
                message(prefix + e.message(), MessageKind::Error);
            else
                op.Note(e.message());
            continue;
        }
        // 3. Once, before the first record that may be signed.
        if (!prepared) {
            // BeforeFirstSignature runs only once, before the first row that passed analysis.
            // Refusing it cancels the whole selection, and records state export opens only after
            // it agrees.
            prepared = true;
            if (!op.BeforeFirstSignature(multiple, m_disableServerSignCheck)) {
                c.cancelled = true;
                break;
            }
            if (exporter && exporter->recordsStateEnabled()) exporter->OpenRecordsState();
        }
        // 4. The bureau's signature.
        if (analysis.BureauStatus() != TTextDocModule::Valid && !acknowledgement &&
            !m_disableServerSignCheck) {
            ++c.skipped;
            if (multiple)
                message(prefix + QStringLiteral("Не удалось проверить подпись ") + kBureau +
                            QStringLiteral(" для этого документа, в\\н: ") + table.serverNumber(),
                        MessageKind::Error);
            else
                op.Note(QStringLiteral("Для этого документа не удалось проверить подпись БКИ"));
            continue;
        }
        // 5. A lender signature already there.
        bool skipSigning = false;
        // With several rows an already signed document is skipped with a notice. A single
        // acknowledgement is skipped with a note. A single other document can still be moved to
        // Signed without a second signature if the operator agrees.
        if (analysis.ClientStatus() != TTextDocModule::NotFound) {
            if (multiple) {
                message(prefix + QStringLiteral("У документа уже есть подпись клиента, в\\н: ") +
                            table.serverNumber(),
                        MessageKind::Notice);
                ++c.skipped;
                continue;
            }
            if (acknowledgement) {
                op.Note(QStringLiteral("У этого документа уже есть подпись клиента."));
                ++c.skipped;
                continue;
            }
            if (!op.Ask(QStringLiteral("У этого документа уже есть подпись клиента, Отправить его в [") +
                        signedByUsCaption() + QStringLiteral("]?"))) {
                ++c.skipped;
                continue;
            }
            skipSigning = true;
        }
        // 6. Signing.
        try {
            SignRecord(xml, table, acknowledgement, skipSigning, m_clientCert, exporter);
            ++c.done;
            message(acknowledgement
                        ? prefix + QStringLiteral("Документ подписан нашей цифровой подписью")
                        : prefix +
                              QStringLiteral("Документ подписан нашей цифровой подписью и перемещён в [") +
                              signedByUsCaption() + QStringLiteral("]"),
                    MessageKind::Info);
        } catch (const std::exception& e) {
            ++c.failed;
            message(prefix + errorText(e) + QStringLiteral(" - Не удалось подписать документ"),
                    MessageKind::Error);
            // A signing failure stops the remaining rows.
            break;
        }
    }
    progress.End();
    if (exporter) {
        // Called whenever an exporter is given.
        bestEffort([&] { exporter->SaveRecordsState(); }); // failures are not the batch's concern
    }
    return c;
}

} // namespace qv
