/*
 * Adapts the loaded IQRTCommunicator object to the program's calls and exceptions. The object
 * comes either from an injected factory or from the component library, and Connect creates it and
 * pushes the address, time-outs, proxy and client certificate into it. Each operation copies its
 * inputs, calls the object through invoke, then converts every output with eightBit or bytesOut
 * before assigning any of the caller's references. invoke lets one call run at a time through
 * m_running; network calls made on the application thread run on a worker thread while a local
 * event loop keeps the interface alive, and Cancel or Disconnect from elsewhere reach the object
 * under m_objectMutex. Call results become exceptions in CheckCallResult; server results are
 * checked separately by CheckServerResult.
 */
#include "comm/commmodule.h"

#include "comm/commcomponent.h"
#include "common/cp1251.h"
#include "common/errors.h"
#include "sign/componentloader.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLibrary>
#include <QThread>

#include <exception>
#include <thread>

namespace qv {

using namespace comm;

namespace {

// QString::utf16 returns a zero-terminated buffer owned by the QString, so the pointer is valid
// only while that string lives and is unchanged.
const char16_t* wide(const QString& text) {
    return reinterpret_cast<const char16_t*>(text.utf16());
}

QrtBytes bytesIn(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), size_t(bytes.size())};
}

// A text the component hands back, as the program keeps it: it must be one the program's 8-bit
// code page can hold (never replaced silently).
QString eightBit(const QrtText& text) {
    // The encoded bytes are thrown away; the call is made only for its check of the text against
    // the code page, and s is returned as it came.
    const QString s = text.data ? QString::fromUtf16(text.data, qsizetype(text.length)) : QString();
    cp1251::encode(s);
    return s;
}

QByteArray bytesOut(const QrtBytes& bytes) {
    // A null array from the component becomes a non-null empty QByteArray, unlike QByteArray(),
    // which is null.
    return bytes.data ? QByteArray(reinterpret_cast<const char*>(bytes.data), qsizetype(bytes.length))
                      : QByteArray("");
}

// Hands the key of the coming call to the component; a call without one never touches the method,
// so that it works as before.
int withRequestId(IQRTCommunicator& c, const QString& requestId) {
    return requestId.isEmpty() ? int(QRT_COMM_OK) : c.SetRequestId(wide(requestId));
}

QString notLoaded() {
    return QStringLiteral("Модуль связи Коммуникатор не загружен");
}

} // namespace

TCommModule::TCommModule() = default;

// The factory replaces loading the library in Connect.
TCommModule::TCommModule(Factory factory) : m_factory(std::move(factory)) {}

TCommModule::~TCommModule() {
    // A running call is stopped first so the object is not released while a worker still uses it.
    Cancel();
    releaseObject();
}

void TCommModule::releaseObject() {
    // Cancel() may run on another thread and must never reach a released object.
    std::lock_guard lock(m_objectMutex);
    // Holding m_objectMutex here keeps Cancel, which takes the same lock, from calling a released
    // object.
    if (m_object) m_object->Release();
    m_object = nullptr;
}

bool TCommModule::LoadComponent(QString* error) {
    // The library is loaded once; later calls return at once with the cached component.
    if (m_component) return true;
    QString failure;
    m_component = sign::loadComponent<QrtCommComponent>(kCommLibraryName, kCommEntryPoint, kCommInterfaceId,
                                                        m_info, failure);
    if (!m_component && error) *error = failure;
    return m_component != nullptr;
}

void TCommModule::Configure(const CommSettings& s) {
    Configure(s.serviceUrl, s.useProxy, s.proxyHost, s.proxyPort, s.proxyUserName, s.proxyPassword,
              s.clientCertPath);
}

void TCommModule::Configure(const QString& url, bool useProxy, const QString& proxyHost, int proxyPort,
                            const QString& proxyUser, const QString& proxyPassword, const QString& certPath) {
    m_url = url;
    m_useProxy = useProxy;
    m_proxyHost = proxyHost;
    m_proxyPort = proxyPort;
    m_proxyUser = proxyUser;
    m_proxyPassword = proxyPassword;
    m_certPath = certPath;
}

void TCommModule::SetTimeouts(int connectMs, int requestMs) {
    m_connectTimeoutMs = connectMs;
    m_requestTimeoutMs = requestMs;
}

IQRTCommunicator& TCommModule::object() {
    if (!m_object) throw EQrtError(notLoaded());
    return *m_object;
}

bool TCommModule::Connect() {
    return quietly(false, [&] {
        // A running call still owns the object, so reconfiguring it now is refused before anything
        // is created.
        if (m_running.load())
            throw EQrtError(QStringLiteral("Модуль связи Коммуникатор занят другим запросом"));
        try {
            if (!m_object) {
                IQRTCommunicator* created = nullptr;
                // An injected factory skips the library entirely.
                if (m_factory) {
                    created = m_factory();
                } else {
                    QString error;
                    if (!LoadComponent(&error))
                        throw EQrtError(QStringLiteral("Не удалось создать модуль QRT Communicator: ") +
                                        error);
                    created = m_component->createCommunicator();
                }
                if (!created) throw EQrtError(QStringLiteral("Не удалось создать модуль QRT Communicator"));
                m_object = created;
                // A new object must report "no error" in any letter case; an empty text, which
                // LastCommError also returns when the query fails, counts as an error.
                const QString error = LastCommError();
                if (error.toLower() != u"no error")
                    throw EQrtError(
                        QStringLiteral("Ошибка при инициализации модуля QRT Communicator, LastCommError: ") +
                        error);
            }
            const QString url = m_url;
            invoke(
                QStringLiteral("Не удалось задать адрес сервиса в модуле QRT Communicator"),
                [&](IQRTCommunicator& c) { return c.SetServiceUrl(wide(url)); }, false);
            // When both time-outs are 0 or below, SetTimeouts is never called and the component
            // keeps its defaults.
            if (m_connectTimeoutMs > 0 || m_requestTimeoutMs > 0) {
                invoke(
                    QStringLiteral("Не удалось задать время ожидания в модуле QRT Communicator"),
                    [&](IQRTCommunicator& c) {
                        return c.SetTimeouts(m_connectTimeoutMs, m_requestTimeoutMs);
                    },
                    false);
            }
            // Proxy texts go as UTF-8; an empty user or password is no text at all.
            const QByteArray host = m_proxyHost.toUtf8();
            // The UTF-8 copies must outlive the SetProxy call, because only their data pointers
            // are handed over.
            const QByteArray user = m_proxyUser.toUtf8();
            const QByteArray password = m_proxyPassword.toUtf8();
            invoke(
                QStringLiteral("Не удалось загрузить настройки прокси сервера в модуль QRT Communicator"),
                [&](IQRTCommunicator& c) {
                    // The scheme is always "http"; an empty user or password is passed as a null
                    // pointer, as the interface requires.
                    return c.SetProxy(m_useProxy ? 1 : 0, "http", host.constData(), m_proxyPort,
                                      user.isEmpty() ? nullptr : user.constData(),
                                      password.isEmpty() ? nullptr : password.constData());
                },
                false);
            // url and certPath are copied into locals so that the wide pointers stay valid for the
            // whole call.
            const QString certPath = m_certPath;
            invoke(
                QStringLiteral("Не удалось загрузить клиентский сертификат в модуль QRT Communicator"),
                [&](IQRTCommunicator& c) { return c.LoadClientCertificate(wide(certPath)); }, false);
        } catch (...) {
            // Any failure during creation or setup releases the object, so the next Connect starts
            // from scratch.
            Disconnect();
            throw;
        }
        return true;
    });
}

void TCommModule::Disconnect() {
    if (!m_object) return;
    // A call in progress still uses the object, so release is left to invoke once the call
    // returns.
    if (m_running.load()) {
        // The worker still uses the object; it is released when the call returns.
        m_releasePending = true;
        Cancel();
        return;
    }
    releaseObject();
}

void TCommModule::Cancel() {
    // The lock keeps the object from being released between the m_running test and the object's
    // own Cancel.
    std::lock_guard lock(m_objectMutex);
    if (!m_running.load()) return;
    m_cancelled.store(true);
    if (m_object) m_object->Cancel();
}

int TCommModule::runBlocking(const std::function<int()>& call) {
    // exchange sets the flag and reports whether it was already set, so two calls cannot both get
    // past this point.
    if (m_running.exchange(true))
        throw EQrtError(QStringLiteral("Модуль связи Коммуникатор занят другим запросом"));
    // Done clears m_running on every exit from runBlocking, including exceptions.
    struct Done {
        TCommModule& m;
        ~Done() { m.m_running.store(false); }
    } done{*this};
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application, or off its main thread, nothing needs to stay responsive, so the
    // call simply runs on this thread.
    if (!app || QThread::currentThread() != app->thread()) return call();

    QEventLoop loop;
    // result starts as a failure, so a worker that throws never leaves an uninitialised value
    // behind.
    int result = int(QRTCommResultEnum::Failure);
    std::exception_ptr failure;
    // The worker captures this frame by reference, which is safe only because join() below waits
    // for it before returning.
    std::thread worker([&] {
        try {
            result = call();
        } catch (...) {
            failure = std::current_exception();
        }
        // The queued quit is processed by loop.exec even when the worker finishes before the loop
        // has started.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    // An exception from the component call is rethrown here on the calling thread.
    if (failure) std::rethrow_exception(failure);
    return result;
}

void TCommModule::invoke(const QString& message, const std::function<int(IQRTCommunicator&)>& call,
                         bool network) {
    // object() throws when no object exists, so a call before Connect fails with the "not loaded"
    // message.
    IQRTCommunicator& c = object();
    if (m_running.load()) throw EQrtError(QStringLiteral("Модуль связи Коммуникатор занят другим запросом"));
    m_retry = false;
    m_lastResult = int(QRTCommResultEnum::Failure);
    // The cancel flag is cleared before the call so that an old Cancel does not cancel this one.
    m_cancelled.store(false);
    // Settings only change the object: no worker thread and no event loop for them.
    const int result = network ? runBlocking([&] { return call(c); }) : call(c);
    m_lastResult = result;
    // A Disconnect made during the call is completed here, after the worker has stopped using the
    // object.
    if (m_releasePending) {
        m_releasePending = false;
        releaseObject();
    }
    // Cancellation is checked before the result, so a cancelled call raises EUserCancel even if it
    // also lost the connection.
    if (m_cancelled.exchange(false) || result == QRT_COMM_CANCELLED)
        throw EUserCancel(QStringLiteral("Обмен с БКИ прерван пользователем"));
    CheckCallResult(message);
}

void TCommModule::CheckCallResult(const QString& message) {
    m_retry = false;
    // Only a lost connection marks the call as worth retrying; every other failed result leaves
    // m_retry false.
    if (m_lastResult == int(QRTCommResultEnum::NoConnection)) {
        m_retry = true;
        throw EConnectionProblem(QStringLiteral("НЕТ СВЯЗИ С БКИ. ") + message);
    }
    if (m_lastResult == int(QRTCommResultEnum::Success)) return;
    // The message carries the numeric result and the component's last error text.
    throw EQrtError(message + QStringLiteral(" (QRTCommResultEnum: ") + QString::number(m_lastResult) +
                    QStringLiteral(", LastCommError: ") + LastCommError() + QLatin1Char(')'));
}

QString TCommModule::LastCommError() {
    // While a call runs the worker owns the object, so no error text is asked for then.
    if (!m_object || m_running.load()) return {};
    QrtText text;
    if (m_object->GetLastCommError(&text) != QRT_COMM_OK || !text.data) return {};
    return QString::fromUtf16(text.data, qsizetype(text.length));
}

int TCommModule::serverResult() {
    std::int32_t code = 0;
    // A failing query counts as server result 0, which CheckServerResult treats as no problem.
    if (object().GetServerResult(&code) != QRT_COMM_OK) return 0;
    return code;
}

bool TCommModule::CheckServerResult() {
    // Each check asks the component again. The order is 1, 3, 4, 90, 5, 6, 7, 2, 8; for example 6
    // raises EServerBusy, and 0 or any unlisted code returns true.
    return quietly(false, [&] {
        if (!m_object) throw EQrtError(notLoaded());
        if (serverResult() == 1) throw EAccessDenied(QStringLiteral("Сервер БКИ отказал в доступе"));
        if (serverResult() == 3)
            throw EQrtError(
                QStringLiteral("На сервере ещё не сформирован текстовый документ для этой записи"));
        if (serverResult() == 4)
            throw ENoTicket(QStringLiteral("На сервере ещё не сформирована квитанция для этой записи"));
        if (serverResult() == 90)
            throw EQrtError(QStringLiteral(
                "При выполнении операции на сервере произошла ошибка, повторите сеанс связи позже"));
        if (serverResult() == 5)
            throw EReplicationTimeout(QStringLiteral("Нет возможности определить состояние записи на сервере "
                                                     "по причине незавершённости репликации между "
                                                     "базами БКИ, повторите сеанс связи позже"));
        if (serverResult() == 6)
            throw EServerBusy(
                QStringLiteral("Сервер в данный момент перегружен запросами, повторите сеанс связи позже"));
        if (serverResult() == 7)
            throw EServerBusy(QStringLiteral("В данный момент в БКИ проводят техническое обслуживание "
                                             "сервера, повторите сеанс связи позже"));
        if (serverResult() == 2)
            throw ERollbackRecord(QStringLiteral("На сервере не найдена запись с таким входящим номером"));
        if (serverResult() == 8)
            throw ETextDocExists(QStringLiteral("На сервере уже есть текстовый документ с двумя подписями"));
        return true;
    });
}

void TCommModule::SetRequestId(const QString& requestId) {
    m_requestId = requestId;
}

bool TCommModule::SendRecord(QByteArray& recordXml, QString& serverNumber, QString& marker) {
    // The key is taken out before the call, so it applies to this call only even when the call
    // fails.
    const QString requestId = std::exchange(m_requestId, QString());
    return quietly(false, [&] {
        // The caller's array is emptied whether or not the send succeeds.
        const QByteArray xml = std::exchange(recordXml, QByteArray());
        if (xml.isEmpty())
            throw EQrtError(QStringLiteral("У этой записи нет значений полей формы ввода (нет XML)"));
        QrtText markerOut, number;
        const QString markerIn = marker;
        invoke(QStringLiteral("Неуспешный вызов отправки данных"), [&](IQRTCommunicator& c) {
            // A failing SetRequestId stops the call, and its result becomes the call result.
            if (const int r = withRequestId(c, requestId); r != QRT_COMM_OK) return r;
            return c.SendRecord(wide(markerIn), bytesIn(xml), &markerOut, &number);
        });
        // Both outputs are converted before either is assigned, so a conversion failure leaves
        // marker and serverNumber unchanged.
        QString m = eightBit(markerOut), n = eightBit(number);
        marker = m;
        serverNumber = n;
        return true;
    });
}

bool TCommModule::GetDocumentState(const QString& serverNumber, QString& marker) {
    return quietly(false, [&] {
        QrtText markerOut, responseText;
        std::int32_t state = 0, responseCode = 0, signedCopy = 0, reserved = 0;
        const QString markerIn = marker;
        invoke(QStringLiteral("Неуспешный запрос состояния документа"), [&](IQRTCommunicator& c) {
            return c.GetDocumentState(wide(markerIn), wide(serverNumber), &markerOut, &state, &responseCode,
                                      &responseText, &signedCopy, &reserved);
        });
        RecordState mapped;
        // States 1 and 3 both map to Fault; a value outside 0 to 4 raises an error and changes no
        // member.
        switch (state) {
        case 0:
            mapped = RecordState::Sent;
            break;
        case 1:
            mapped = RecordState::Fault;
            break;
        case 2:
            mapped = RecordState::In;
            break;
        case 3:
            mapped = RecordState::Fault;
            break;
        case 4:
            mapped = RecordState::Ready;
            break;
        default:
            throw EQrtError(QStringLiteral("Неуспешный запрос состояния документа (QRTDocumentStateEnum: ") +
                            QString::number(state) + QLatin1Char(')'));
        }
        const QString m = eightBit(markerOut);
        const QString text = eightBit(responseText);
        marker = m;
        m_docState = mapped;
        m_signedCopyReceived = signedCopy == 1;
        m_serverResponseCode = responseCode;
        m_serverResponseText = text;
        return true;
    });
}

bool TCommModule::GetDocument(const QString& serverNumber, QByteArray& document, QString& marker) {
    return quietly(false, [&] {
        QrtText markerOut;
        QrtBytes doc;
        const QString markerIn = marker;
        invoke(QStringLiteral("Неуспешный запрос документа"), [&](IQRTCommunicator& c) {
            return c.GetTextDocument(wide(markerIn), wide(serverNumber), &markerOut, &doc);
        });
        const QString m = eightBit(markerOut);
        marker = m;
        // A document the component does not return arrives as an empty, non-null array.
        document = bytesOut(doc);
        return true;
    });
}

bool TCommModule::GetTicket(const QString& serverNumber, QByteArray& ticket, QString& marker) {
    return quietly(false, [&] {
        QrtText markerOut;
        QrtBytes t;
        const QString markerIn = marker;
        invoke(QStringLiteral("Неуспешный запрос квитанции"), [&](IQRTCommunicator& c) {
            return c.GetTicket(wide(markerIn), wide(serverNumber), &markerOut, &t);
        });
        const QString m = eightBit(markerOut);
        marker = m;
        ticket = bytesOut(t);
        return true;
    });
}

bool TCommModule::SendSignedDocument(const QString& serverNumber, QByteArray& document, QString& marker) {
    return quietly(false, [&] {
        // The caller's document is emptied before sending, whatever the outcome.
        const QByteArray doc = std::exchange(document, QByteArray());
        QrtText markerOut;
        const QString markerIn = marker;
        invoke(QStringLiteral("Неуспешная отправка документа с двумя подписями"), [&](IQRTCommunicator& c) {
            return c.SendSignedDocument(wide(markerIn), wide(serverNumber), bytesIn(doc), &markerOut);
        });
        const QString m = eightBit(markerOut);
        marker = m;
        return true;
    });
}

bool TCommModule::GetServiceVersion(QString& serviceVersion, QString& programVersion,
                                    QString& componentVersion) {
    // The preset stays in serviceVersion when the call fails before the assignment below.
    serviceVersion = QStringLiteral("0.0.0.0");
    return quietly(false, [&] {
        QrtText programOut, componentOut, serviceOut;
        const QString p = programVersion, cv = componentVersion;
        invoke(QStringLiteral("Не удалось определить версию Web-сервиса"), [&](IQRTCommunicator& c) {
            return c.GetServiceVersion(wide(p), wide(cv), &programOut, &componentOut, &serviceOut);
        });
        const QString po = eightBit(programOut), co = eightBit(componentOut), so = eightBit(serviceOut);
        programVersion = po;
        componentVersion = co;
        serviceVersion = so;
        return true;
    });
}

bool TCommModule::TestClientCertificate(QString& certificateText, ClientCertRights& rights) {
    return quietly(false, [&] {
        QrtText text;
        // Zero-initialised, so a flag the component leaves unset reads as false.
        std::uint8_t flags[kClientCertFlagCount] = {};
        invoke(QStringLiteral("Не удалось протестировать сертификат клиента на сервере"),
               [&](IQRTCommunicator& c) { return c.TestClientCertificate(&text, flags); });
        const QString t = eightBit(text);
        certificateText = t;
        // The nine flags are copied in the answer's order, flag 0 first.
        rights = {flags[0] != 0, flags[1] != 0, flags[2] != 0, flags[3] != 0, flags[4] != 0,
                  flags[5] != 0, flags[6] != 0, flags[7] != 0, flags[8] != 0};
        return true;
    });
}

bool TCommModule::GetConfiguration(QByteArray& configurationXml, QString& marker) {
    return quietly(false, [&] {
        QrtText markerOut;
        QrtBytes xml;
        const QString markerIn = marker;
        invoke(QStringLiteral("Неуспешный запрос конфигурации"),
               [&](IQRTCommunicator& c) { return c.GetConfiguration(wide(markerIn), &markerOut, &xml); });
        const QString m = eightBit(markerOut);
        marker = m;
        configurationXml = bytesOut(xml);
        return true;
    });
}

bool TCommModule::GetCertificateList(QByteArray& listXml) {
    return quietly(false, [&] {
        QrtBytes xml;
        invoke(QStringLiteral("Неуспешный запрос списка сертификатов"),
               [&](IQRTCommunicator& c) { return c.GetCertificateList(&xml); });
        listXml = bytesOut(xml);
        return true;
    });
}

bool TCommModule::GetValueList(const QString& name, QByteArray& listXml) {
    return quietly(false, [&] {
        QrtBytes xml;
        invoke(QStringLiteral("Неуспешный запрос списка значений"),
               [&](IQRTCommunicator& c) { return c.GetValueList(wide(name), &xml); });
        listXml = bytesOut(xml);
        return true;
    });
}

bool TCommModule::GetRecordByQuery(const QString& queryServerNumber, const QString& itemId, QString& marker,
                                   QByteArray& recordXml) {
    return quietly(false, [&] {
        QrtText markerOut;
        QrtBytes xml;
        const QString markerIn = marker;
        invoke(QStringLiteral("Не удалось получить запись по запросу в БКИ"), [&](IQRTCommunicator& c) {
            return c.GetRecordByQuery(wide(markerIn), wide(queryServerNumber), wide(itemId), &markerOut,
                                      &xml);
        });
        const QString m = eightBit(markerOut);
        marker = m;
        recordXml = bytesOut(xml);
        return true;
    });
}

bool TCommModule::GetCorrespondence(QString& registrationNumber, QByteArray& messageXml, QString& marker,
                                    QByteArray& messageDocument, const QStringList& acknowledged,
                                    const QString& after) {
    return quietly(false, [&] {
        QrtText markerOut, number;
        QrtBytes xml, doc;
        const QString markerIn = marker;
        // For example, acknowledged {"12", "15"} becomes "12 15".
        const QString acknowledgedText = acknowledged.join(u' ');
        invoke(QStringLiteral("Неуспешный запрос корреспонденции в БКИ"), [&](IQRTCommunicator& c) {
            // A walk without a cursor never touches the method, so that it works as before.
            if (!acknowledgedText.isEmpty() || !after.isEmpty()) {
                // A failing SetCorrespondenceCursor ends the call with its result, and
                // GetCorrespondence is not called then.
                if (const int r = c.SetCorrespondenceCursor(wide(acknowledgedText), wide(after));
                    r != QRT_COMM_OK)
                    return r;
            }
            return c.GetCorrespondence(wide(markerIn), &markerOut, &number, &xml, &doc);
        });
        const QString m = eightBit(markerOut), n = eightBit(number);
        marker = m;
        registrationNumber = n;
        messageXml = bytesOut(xml);
        messageDocument = bytesOut(doc);
        return true;
    });
}

bool TCommModule::SendRecordRequest(QString& serverNumber, const QByteArray& requestXml, QString& marker,
                                    QByteArray& answerText2, QByteArray& answerXml,
                                    const QByteArray& requestText2) {
    return quietly(false, [&] {
        QrtText markerOut, numberOut;
        QrtBytes answer, answer2;
        // Copies keep the wide pointers valid even though marker and serverNumber are overwritten
        // afterwards.
        const QString markerIn = marker, numberIn = serverNumber;
        invoke(QStringLiteral("Неуспешный запрос записи в БКИ"), [&](IQRTCommunicator& c) {
            return c.SendRecordRequest(wide(markerIn), wide(numberIn), bytesIn(requestXml),
                                       bytesIn(requestText2), &markerOut, &numberOut, &answer, &answer2);
        });
        const QString m = eightBit(markerOut), n = eightBit(numberOut);
        marker = m;
        serverNumber = n;
        answerXml = bytesOut(answer);
        answerText2 = bytesOut(answer2);
        return true;
    });
}

bool TCommModule::GetSchemaList(QByteArray& listXml) {
    return quietly(false, [&] {
        QrtBytes xml;
        invoke(QStringLiteral("Неуспешный запрос списка схем записей в БКИ"),
               [&](IQRTCommunicator& c) { return c.GetSchemaList(&xml); });
        listXml = bytesOut(xml);
        return true;
    });
}

bool TCommModule::GetSchema(const QString& name, const QString& version, QByteArray& schemaText) {
    return quietly(false, [&] {
        QrtBytes xsd;
        invoke(QStringLiteral("Неуспешный запрос схемы в БКИ"),
               [&](IQRTCommunicator& c) { return c.GetSchema(wide(name), wide(version), &xsd); });
        // As in the other calls, the output is assigned only after invoke returned without an
        // exception.
        schemaText = bytesOut(xsd);
        return true;
    });
}

bool TCommModule::GetReport(QString& serverNumber, QByteArray& queryXml, QString& marker,
                            QByteArray& reportDocument, QByteArray& reportXml, QByteArray& queryDocument) {
    // The key is consumed here whatever happens next, as in SendRecord.
    const QString requestId = std::exchange(m_requestId, QString());
    return quietly(false, [&] {
        // Both query arrays are taken from the caller before the call.
        const QByteArray query = std::exchange(queryXml, QByteArray());
        const QByteArray queryDoc = std::exchange(queryDocument, QByteArray());
        QrtText markerOut, numberOut;
        QrtBytes report, reportDoc;
        const QString markerIn = marker, numberIn = serverNumber;
        invoke(QStringLiteral("Неуспешный запрос отчёта в БКИ"), [&](IQRTCommunicator& c) {
            if (const int r = withRequestId(c, requestId); r != QRT_COMM_OK) return r;
            return c.GetReport(wide(markerIn), wide(numberIn), bytesIn(query), bytesIn(queryDoc), &markerOut,
                               &numberOut, &report, &reportDoc);
        });
        const QString m = eightBit(markerOut), n = eightBit(numberOut);
        marker = m;
        serverNumber = n;
        reportXml = bytesOut(report);
        reportDocument = bytesOut(reportDoc);
        return true;
    });
}

bool TCommModule::SendAttachment(const QString& attachmentId, QByteArray& data) {
    return quietly(false, [&] {
        // Only a null array is refused; an empty but non-null attachment is sent.
        if (data.isNull()) throw EQrtError(QStringLiteral("Не найдено приложение к записи при отправке"));
        const QByteArray bytes = std::exchange(data, QByteArray());
        invoke(QStringLiteral("Неуспешный вызов отправки данных"),
               [&](IQRTCommunicator& c) { return c.SendAttachment(wide(attachmentId), bytesIn(bytes)); });
        return true;
    });
}

} // namespace qv
