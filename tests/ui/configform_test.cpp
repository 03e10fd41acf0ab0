/*
 * Tests the settings dialog TConfigForm and the ConfigAction of the main window that opens it.
 * ConfigFormTest writes a settings file, fills the dialog from it with FillSettingsDialog, reads
 * what the controls show and, once OK is accepted, writes form.values() back with
 * WriteSettingsDialog. Certificate stores come from storeContents through a replaced lister, and
 * the folder and file choosers are replaced with lambdas. ConfigActionTest starts the real main
 * window and replaces the dialog's modal run with execHook, which shows the form, runs operatorAct
 * and returns the dialog's result. This is how cancel, the first start and a change of data folder
 * are checked against the file on disk and the running modules.
 */
#include "app/appmodules.h"
#include "app/startupsink.h"
#include "config/configuration.h"
#include "config/inifile.h"
#include "config/protectedtext.h"
#include "config/settingsexchange.h"
#include "import/importmodule.h"
#include "readiness/readinesscheck.h"
#include "store/recordtable.h"
#include "ui/cattree.h"
#include "ui/configform.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"

#include "operatorclicks.h"
#include "testsupport.h"
#include "uifixtures.h"
#include "windowfixture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

// The two stores the dialog offers, each with a code and a title; the combo box shows "title
// (code)".
const QList<TConfigForm::StoreItem> kStores = {
    {u"MY"_s, u"Личное"_s, false}, {u"TRUST"_s, u"Доверительные отношения в предприятии"_s, false}};

// MY holds a renewal: two certificates of one subject, and one more from another issuer with the same
// serial number as the newest.
QList<CertificateChoice> storeContents(const QString& store) {
    // Fixed UTC times. The oldest certificate is moved two years back, to a period from 2023 to
    // 2025.
    const QDateTime from(QDate(2025, 1, 10), QTime(9, 0), Qt::UTC);
    const QDateTime to(QDate(2027, 1, 10), QTime(9, 0), Qt::UTC);
    if (store == u"MY"_s)
        return {
            {u"Банк"_s, u"CN=Банк, O=Банк"_s, u"01:02"_s, u"CN=Old CA"_s, from.addYears(-2), to.addYears(-2)},
            {u"Банк"_s, u"CN=Банк, O=Банк"_s, u"0A:0B"_s, u"CN=Other CA"_s, from, to},
            {u"Банк"_s, u"CN=Банк, O=Банк"_s, u"0A:0B"_s, u"CN=Test CA"_s, from, to}};
    // TRUST holds a single certificate, so choosing that store makes its first and only entry the
    // current one.
    if (store == u"TRUST"_s) return {{u"БКИ"_s, u"CN=БКИ"_s, u"7F"_s, u"CN=Test CA"_s, from, to}};
    // Any other store fails like an unreadable system store; the BROKEN store in the certificate
    // test relies on this.
    throw EQrtError(u"Can not open system store"_s);
}

// The text a control shows, whatever its kind: check boxes and options as "1" or "0".
QString shown(QWidget* w) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return e->toPlainText();
    // Covers check boxes, radio buttons and tool buttons alike: any checkable button reads as "1"
    // or "0".
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->isChecked() ? u"1"_s : u"0"_s;
    if (auto* s = qobject_cast<QSpinBox*>(w)) return QString::number(s->value());
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    // A widget kind with no reading is recorded as a test failure and reads as empty.
    ADD_FAILURE() << "no reading for " << w->objectName().toStdString();
    return {};
}

// Sets a control the way the table tests describe it: "1" checks a button, and any other text
// unchecks it. Spin boxes take the number, and text that is not a number gives 0.
void enter(QWidget* w, const QString& value) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(value);
        // setText does not emit textEdited, so it is emitted by hand to run the dialog's reactions
        // to the operator's typing.
        Q_EMIT e->textEdited(value);
    } else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
        e->setPlainText(value);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        // On a radio button in an exclusive group, checking it unchecks the others, so "1" on one
        // option is enough to choose it.
        b->setChecked(value == u"1"_s);
    } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
        s->setValue(value.toInt());
    } else {
        ADD_FAILURE() << "no entry for " << w->objectName().toStdString();
    }
}

class ConfigFormTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Ends with a slash, so the standard places are built as program + "db", program +
        // "auto_import" and so on.
        program = dir.path() + u"/program/"_s;
        form.setProgramFolder(program);
        // Records every store asked for, so that tests can see which stores the dialog read.
        form.setCertificateLister([this](const QString& store, bool) {
            listed << store;
            return storeContents(store);
        });
        // Two schemas, with iqrt as the main one, which the schema list ticks first.
        form.setSchemas({u"iqrt"_s, u"ch_query"_s}, u"iqrt"_s);
    }
    // The settings file sits at the root of the temporary folder, not inside the program folder.
    QString file() const { return dir.filePath(u"QRTclient.config"_s); }
    // The dialog filled from a file of this text, as ConfigAction fills it.
    void fillFrom(const QByteArray& text) {
        test::writeAll(file(), text);
        IniFile ini(file());
        form.Fill(FillSettingsDialog(ini, {}, sink), kStores);
    }
    // OK pressed; the values written when the dialog took them.
    bool confirm() {
        form.show();
        QTest::mouseClick(child<QPushButton>("OkButton"), Qt::LeftButton);
        // A refused OK leaves the dialog open and not Accepted, and in that case nothing is
        // written.
        if (form.result() != QDialog::Accepted) return false;
        IniFile ini(file());
        // The version is passed in here and lands in Common/ClientVer.
        return WriteSettingsDialog(ini, form.values(), u"9.9.9.9"_s, sink, {});
    }
    QString stored(const QString& section, const QString& key) const {
        // "<absent>" tells a missing key apart from a key with an empty value.
        return IniFile(file()).readString(section, key, u"<absent>"_s);
    }
    // On a missing control the failure is recorded but null is returned, so callers guard the
    // result before using it.
    template <typename W = QWidget> W* child(const char* name) {
        auto* w = form.findChild<W*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    QTemporaryDir dir;
    // Set before the form is built and restored only after it, since members are destroyed in
    // reverse order: form first, then sink, xdg and finally the temporary folder.
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", QDir(dir.path()).filePath(u"xdg"_s).toUtf8()};
    QString program;
    test::CapturingSink sink;
    TConfigForm form;
    QStringList listed;
};

// Every control shows its key, and OK writes back what it showed; keys the dialog has no control for
// are left as they were.
TEST_F(ConfigFormTest, EveryPageRoundTripsThroughTheFileAndHiddenKeysSurvive) {
    // The file holds the password only in protected form; the dialog must show it unprotected.
    const QString password = protectedtext::protect(u"пароль-1"_s);
    fillFrom(
        QByteArray(
            "[Organization]\nOperatorName=Петров П.П.\nOperatorPhone=+7 495 1234567\nOrganizationName=Банк "
            "Север\nOrganizationFeedback=Москва, ул. Тверская, 1\nOperatorGuid={0A1B2C3D-0000-1111-2222-"
            "333344445555}\n"
            "[Certificates]\nClientCertStore=my\nCurrentClientCertSN=0a:0b\nCurrentClientCertIssuer=CN=Test "
            "CA\n"
            "CurrentClientCertCN=Банк\nCurrentClientCertSubject=CN=Банк, O=Банк\nDatabaseCertStore=my\n"
            "[NetConnect]\nServiceURL=https://bureau.example:8443/svc\nUseProxy=1\nProxyHost=proxy.local\n"
            "ProxyPort=3128\nProxyUserName=ivanov\nProxyPassword=" +
            password.toUtf8() +
            "\nAskForProxyPassword=1\nAutoConnectInterval=45\n"
            "[LocalDB]\nDataFolder=/srv/qv/db\nClearOldSlotIdRecords=0\nPackDBOnExit=1\nMainSchema=/srv/"
            "schemas/iqrt.xsd\n"
            "[Import]\nImportFolder=/srv/in\nImportReadyFolder=LOCAL\nAutoSearchInImportFolder=1\n"
            "CopyImportedToReadyFolder=1\nImportErrorToFaultFolder=0\n"
            "[Export]\nExportRecordsState=1\nExportRecordsStateFile=/srv/out/state.xml\nExportFolder=/srv/"
            "out\n"
            "[Common]\nDebugMode=1\nCheckModulesAtStartUp=0\nStatusMessagesMode=important\n"
            "DisableServerSignCheck=1\n[Custom]\nNote=оставить\n")
            .replace("\n", "\r\n"));
    struct Row {
        const char* control;
        QString shows;
        QString section, key, stays; // the key written back (empty: not one key of its own)
    };
    // Some values are normalised in both directions. "my" shows as "Личное (MY)" and is written as
    // "MY". The chosen certificate shows its name but writes its issuer. "LOCAL" shows as the
    // standard option and is written as "local". Rows with an empty key (the password and the
    // "Выбрать:" options) have no single key of their own.
    const Row rows[] = {
        {"OperatorName", u"Петров П.П."_s, u"Organization"_s, u"OperatorName"_s, u"Петров П.П."_s},
        {"OperatorPhone", u"+7 495 1234567"_s, u"Organization"_s, u"OperatorPhone"_s, u"+7 495 1234567"_s},
        {"OrganizationName", u"Банк Север"_s, u"Organization"_s, u"OrganizationName"_s, u"Банк Север"_s},
        {"OrganizationFeedback", u"Москва, ул. Тверская, 1"_s, u"Organization"_s, u"OrganizationFeedback"_s,
         u"Москва, ул. Тверская, 1"_s},
        {"OperatorGuid", u"{0A1B2C3D-0000-1111-2222-333344445555}"_s, u"Organization"_s, u"OperatorGuid"_s,
         u"{0A1B2C3D-0000-1111-2222-333344445555}"_s},
        {"ClientCertStore", u"Личное (MY)"_s, u"Certificates"_s, u"ClientCertStore"_s, u"MY"_s},
        {"CurrentClientCert", u"Банк"_s, u"Certificates"_s, u"CurrentClientCertIssuer"_s, u"CN=Test CA"_s},
        {"DatabaseCertStore", u"Личное (MY)"_s, u"Certificates"_s, u"DatabaseCertStore"_s, u"MY"_s},
        {"ServiceURL", u"https://bureau.example:8443/svc"_s, u"NetConnect"_s, u"ServiceURL"_s,
         u"https://bureau.example:8443/svc"_s},
        {"UseProxy", u"1"_s, u"NetConnect"_s, u"UseProxy"_s, u"1"_s},
        {"ProxyHost", u"proxy.local"_s, u"NetConnect"_s, u"ProxyHost"_s, u"proxy.local"_s},
        {"ProxyPort", u"3128"_s, u"NetConnect"_s, u"ProxyPort"_s, u"3128"_s},
        {"ProxyUserName", u"ivanov"_s, u"NetConnect"_s, u"ProxyUserName"_s, u"ivanov"_s},
        {"ProxyPassword", u"пароль-1"_s, {}, {}, {}},
        {"AskForProxyPassword", u"1"_s, u"NetConnect"_s, u"AskForProxyPassword"_s, u"1"_s},
        {"AutoConnectInterval", u"45"_s, u"NetConnect"_s, u"AutoConnectInterval"_s, u"45"_s},
        {"DataFolderChoose", u"1"_s, {}, {}, {}},
        {"DataFolder", u"/srv/qv/db"_s, u"LocalDB"_s, u"DataFolder"_s, u"/srv/qv/db"_s},
        {"ClearOldSlotIdRecords", u"0"_s, u"LocalDB"_s, u"ClearOldSlotIdRecords"_s, u"0"_s},
        {"PackDBOnExit", u"1"_s, u"LocalDB"_s, u"PackDBOnExit"_s, u"1"_s},
        {"ImportFolderChoose", u"1"_s, {}, {}, {}},
        {"ImportFolder", u"/srv/in"_s, u"Import"_s, u"ImportFolder"_s, u"/srv/in"_s},
        {"ImportReadyFolderStandard", u"1"_s, u"Import"_s, u"ImportReadyFolder"_s, u"local"_s},
        {"AutoSearchInImportFolder", u"1"_s, u"Import"_s, u"AutoSearchInImportFolder"_s, u"1"_s},
        {"CopyImportedToReadyFolder", u"1"_s, u"Import"_s, u"CopyImportedToReadyFolder"_s, u"1"_s},
        {"ImportErrorToFaultFolder", u"0"_s, u"Import"_s, u"ImportErrorToFaultFolder"_s, u"0"_s},
        {"ExportRecordsState", u"1"_s, u"Export"_s, u"ExportRecordsState"_s, u"1"_s},
        {"ExportRecordsStateFile", u"/srv/out/state.xml"_s, u"Export"_s, u"ExportRecordsStateFile"_s,
         u"/srv/out/state.xml"_s},
        {"DebugMode", u"1"_s, u"Common"_s, u"DebugMode"_s, u"1"_s},
        {"CheckModulesAtStartUp", u"0"_s, u"Common"_s, u"CheckModulesAtStartUp"_s, u"0"_s},
        {"MessagesImportant", u"1"_s, u"Common"_s, u"StatusMessagesMode"_s, u"important"_s},
    };
    for (const Row& r : rows)
        if (QWidget* w = child(r.control)) {
            EXPECT_EQ(shown(w), r.shows) << r.control;
        }
    // The store typed "my" matches MY regardless of case, and TRUST is not read while filling.
    EXPECT_EQ(listed, QStringList{u"MY"_s}); // the store typed "my" is found

    ASSERT_TRUE(confirm()) << form.refusal().toStdString();
    for (const Row& r : rows)
        if (!r.key.isEmpty()) {
            EXPECT_EQ(stored(r.section, r.key), r.stays) << r.control;
        }
    const QString password2 = stored(u"NetConnect"_s, u"ProxyPassword"_s);
    EXPECT_TRUE(protectedtext::isProtected(password2)) << "never in the clear";
    EXPECT_EQ(protectedtext::unprotect(password2), u"пароль-1"_s);
    // The serial comes from the chosen certificate, so the file's "0a:0b" is written back as
    // "0A:0B".
    EXPECT_EQ(stored(u"Certificates"_s, u"CurrentClientCertSN"_s), u"0A:0B"_s);
    EXPECT_EQ(stored(u"Common"_s, u"ClientVer"_s), u"9.9.9.9"_s);
    // Keys with no control keep their values, and a key that was absent stays absent after
    // writing.
    const std::pair<QString, QString> hidden[] = {{u"LocalDB/MainSchema"_s, u"/srv/schemas/iqrt.xsd"_s},
                                                  {u"Export/ExportFolder"_s, u"/srv/out"_s},
                                                  {u"Certificates/DatabaseCertStoreLocal"_s, u"<absent>"_s},
                                                  {u"Common/DisableServerSignCheck"_s, u"1"_s},
                                                  {u"Custom/Note"_s, u"оставить"_s}};
    for (const auto& [key, value] : hidden)
        EXPECT_EQ(stored(key.section(u'/', 0, 0), key.section(u'/', 1)), value) << key.toStdString();
    // A clean round trip reports nothing to the startup sink.
    EXPECT_TRUE(sink.messages.isEmpty()) << sink.texts().join(u'|').toStdString();
}

// What the operator changes on each page reaches its key.
TEST_F(ConfigFormTest, EditedControlsReachTheirKeys) {
    fillFrom("[Organization]\nOperatorName=Петров\nOrganizationName=Банк\n");
    struct Edit {
        const char* control;
        QString value;
        QString section, key, expected;
    };
    const Edit edits[] = {
        {"OperatorName", u"Сидоров С.С."_s, u"Organization"_s, u"OperatorName"_s, u"Сидоров С.С."_s},
        {"OrganizationFeedback", u"Тверь"_s, u"Organization"_s, u"OrganizationFeedback"_s, u"Тверь"_s},
        {"ServiceURL", u"https://10.0.0.5:8443/in"_s, u"NetConnect"_s, u"ServiceURL"_s,
         u"https://10.0.0.5:8443/in"_s},
        {"UseProxy", u"1"_s, u"NetConnect"_s, u"UseProxy"_s, u"1"_s},
        {"ProxyPort", u"81"_s, u"NetConnect"_s, u"ProxyPort"_s, u"81"_s},
        {"AutoConnectInterval", u"120"_s, u"NetConnect"_s, u"AutoConnectInterval"_s, u"120"_s},
        {"PackDBOnExit", u"1"_s, u"LocalDB"_s, u"PackDBOnExit"_s, u"1"_s},
        {"ImportFolderChoose", u"1"_s, u"Import"_s, u"ImportFolder"_s, {}}, // the full standard path
        {"AutoSearchInImportFolder", u"1"_s, u"Import"_s, u"AutoSearchInImportFolder"_s, u"1"_s},
        {"ExportRecordsStateFileChoose", u"1"_s, {}, {}, {}},
        {"ExportRecordsStateFile", u"/tmp/state.xml"_s, u"Export"_s, u"ExportRecordsStateFile"_s,
         u"/tmp/state.xml"_s},
        {"MessagesFull", u"1"_s, u"Common"_s, u"StatusMessagesMode"_s, u"full"_s},
    };
    // Applied in table order; each option comes before the field it unlocks.
    for (const Edit& e : edits)
        if (QWidget* w = child(e.control)) enter(w, e.value);
    ASSERT_TRUE(confirm()) << form.refusal().toStdString();
    for (const Edit& e : edits)
        if (!e.key.isEmpty()) {
            EXPECT_EQ(stored(e.section, e.key),
                      e.expected.isEmpty() ? program + u"auto_import"_s : e.expected)
                << e.control;
        }
}

// OK with invalid input stays open on the page of the field, with the focus on it and the reason shown.
TEST_F(ConfigFormTest, InvalidInputIsRefusedOnItsPageWithTheFocusOnTheField) {
    struct Case {
        const char* what;
        std::function<void(ConfigFormTest&)> spoil;
        int page;
        const char* field;
    };
    // Builds a step that enters one value into one named control.
    auto set = [](const char* name, const QString& value) {
        return [name, value](ConfigFormTest& t) {
            if (QWidget* w = t.child(name)) enter(w, value);
        };
    };
    // Runs two steps in order. The proxy box is ticked before its port or host is spoiled; the
    // final sound file has no proxy host and still passes, so proxy fields count only while the
    // box is ticked.
    auto both = [](auto a, auto b) {
        return [a, b](ConfigFormTest& t) {
            a(t);
            b(t);
        };
    };
    // Blank text counts as missing, a service address needs an http-style scheme, a port above
    // 65535 is refused, and every chosen folder or file must be an absolute path.
    const Case cases[] = {
        {"no operator", set("OperatorName", u"  "_s), TConfigForm::OperatorPage, "OperatorName"},
        {"no organisation", set("OrganizationName", QString()), TConfigForm::OperatorPage,
         "OrganizationName"},
        {"address without scheme", set("ServiceURL", u"bureau:8443/in"_s), TConfigForm::NetworkPage,
         "ServiceURL"},
        {"ftp address", set("ServiceURL", u"ftp://bureau/in"_s), TConfigForm::NetworkPage, "ServiceURL"},
        {"proxy without port", both(set("UseProxy", u"1"_s), set("ProxyPort", QString())),
         TConfigForm::NetworkPage, "ProxyPort"},
        {"proxy port too big", both(set("UseProxy", u"1"_s), set("ProxyPort", u"70000"_s)),
         TConfigForm::NetworkPage, "ProxyPort"},
        {"proxy without host", both(set("UseProxy", u"1"_s), set("ProxyHost", QString())),
         TConfigForm::NetworkPage, "ProxyHost"},
        {"relative data folder", both(set("DataFolderChoose", u"1"_s), set("DataFolder", u"db2"_s)),
         TConfigForm::DatabasePage, "DataFolder"},
        {"relative import folder", both(set("ImportFolderChoose", u"1"_s), set("ImportFolder", u"in"_s)),
         TConfigForm::ImportPage, "ImportFolder"},
        {"relative ready folder",
         both(set("ImportReadyFolderChoose", u"1"_s), set("ImportReadyFolder", u"./done"_s)),
         TConfigForm::ImportPage, "ImportReadyFolder"},
        {"relative state file",
         both(set("ExportRecordsStateFileChoose", u"1"_s), set("ExportRecordsStateFile", u"state.xml"_s)),
         TConfigForm::ExportPage, "ExportRecordsStateFile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The proxy host is filled, so each case fails only for its own defect.
        fillFrom("[Organization]\nOperatorName=Петров\nOrganizationName=Банк\n[NetConnect]\nProxyHost=p\n");
        const QByteArray before = test::readAll(file());
        // Starts on another page, so the jump to the failing field's page can be seen.
        form.ShowPage(TConfigForm::CommonPage);
        c.spoil(*this);
        EXPECT_FALSE(confirm());
        EXPECT_EQ(form.currentPage(), c.page);
        ASSERT_NE(form.focusWidget(), nullptr);
        EXPECT_EQ(form.focusWidget()->objectName(), QLatin1String(c.field));
        EXPECT_FALSE(form.refusal().isEmpty());
        // The refused OK must not touch the file.
        EXPECT_EQ(test::readAll(file()), before);
        // Hidden, so that the next confirm shows the dialog afresh.
        form.hide();
    }
    // The relative path is named in the refusal.
    EXPECT_TRUE(form.refusal().contains(u"state.xml"_s)) << form.refusal().toStdString();
    // Sound input is taken, and the refusal goes away.
    fillFrom("[Organization]\nOperatorName=Петров\nOrganizationName=Банк\n");
    EXPECT_TRUE(confirm());
    EXPECT_TRUE(form.refusal().isEmpty());
}

// The four folder and file choices: standard place, "Выбрать:", the chooser and typed "local".
TEST_F(ConfigFormTest, FolderChoicesFollowTheirRules) {
    fillFrom("[Organization]\nOperatorName=Петров\nOrganizationName=Банк\n");
    QStringList captions;
    QString folderAnswer;
    // Returns folderAnswer as the operator's choice; an empty answer stands for a cancelled
    // chooser.
    form.chooseFolder = [&](const QString& caption, const QString&) {
        captions << caption;
        return folderAnswer;
    };
    form.chooseFile = [&](const QString& title, const QString& filter, const QString& proposed) {
        captions << title + u'|' + filter + u'|' + proposed;
        return u"/srv/out/state.xml"_s;
    };
    auto* dataEdit = child<QLineEdit>("DataFolder");
    auto* dataBrowse = child<QToolButton>("DataFolderBrowse");
    // The file had none of them: all standard, the field says "local" and cannot be edited.
    EXPECT_TRUE(child<QRadioButton>("DataFolderStandard")->isChecked());
    EXPECT_EQ(dataEdit->text(), u"local"_s);
    EXPECT_FALSE(dataEdit->isEnabled());
    EXPECT_FALSE(dataBrowse->isEnabled());

    child<QRadioButton>("DataFolderChoose")->click();
    // Switching to "Выбрать:" turns "local" into the full path of the standard place.
    EXPECT_EQ(dataEdit->text(), program + u"db"_s); // the full path of the standard place
    EXPECT_TRUE(dataEdit->isEnabled());
    EXPECT_TRUE(dataBrowse->isEnabled());
    dataEdit->clear();
    // Typing "local" in any letter case switches back to the standard option and locks the field.
    QTest::keyClicks(dataEdit, u"LoCaL"_s);
    EXPECT_TRUE(child<QRadioButton>("DataFolderStandard")->isChecked());
    EXPECT_FALSE(dataEdit->isEnabled());

    // The chooser: the program's own folder is "local"; paths differ by letter case on this system.
    child<QRadioButton>("ImportFolderChoose")->click();
    auto* importEdit = child<QLineEdit>("ImportFolder");
    // The program's own import folder, with or without a trailing slash, is written as "local".
    // The upper-case name is a different folder on a case-sensitive file system and is kept as a
    // path. A cancelled chooser leaves the previous text.
    const std::pair<QString, QString> answers[] = {{program + u"auto_import"_s, u"local"_s},
                                                   {program + u"auto_import/"_s, u"local"_s},
                                                   {program + u"AUTO_IMPORT"_s, program + u"AUTO_IMPORT"_s},
                                                   {u"/srv/in"_s, u"/srv/in"_s},
                                                   {QString(), u"/srv/in"_s}}; // cancelled: unchanged
    for (const auto& [answer, field] : answers) {
        folderAnswer = answer;
        child<QToolButton>("ImportFolderBrowse")->click();
        EXPECT_EQ(importEdit->text(), field) << answer.toStdString();
    }
    // The first chooser opened was the import folder's, so its caption comes first.
    EXPECT_EQ(captions.first(), u"Папка для поиска импортируемых записей"_s);

    child<QRadioButton>("ExportRecordsStateFileChoose")->click();
    child<QToolButton>("ExportRecordsStateFileBrowse")->click();
    // The file chooser gets a title, an XML filter and the standard file as its proposal: program
    // + "export/records_state.xml".
    EXPECT_EQ(captions.last(), u"Выберите файл для экспорта состояния записей|XML (*.xml)|"_s + program +
                                   u"export/records_state.xml"_s);
    EXPECT_EQ(child<QLineEdit>("ExportRecordsStateFile")->text(), u"/srv/out/state.xml"_s);

    // An emptied "Выбрать:" field is the built-in place, never the working directory.
    child<QRadioButton>("ImportReadyFolderChoose")->click();
    child<QLineEdit>("ImportReadyFolder")->clear();
    // An emptied "Выбрать:" field and a field set back by typing "LoCaL" both give "local" in
    // values(), while the import folder keeps the last chooser answer.
    const SettingsDialogValues v = form.values();
    EXPECT_EQ(v.importReadyFolder, u"local"_s);
    EXPECT_EQ(v.dataFolder, u"local"_s);
    EXPECT_EQ(v.importFolder, u"/srv/in"_s);
}

TEST_F(ConfigFormTest, ReadyFolderIsOfferedOnlyWhileImportedFilesAreKept) {
    // The file does not mention CopyImportedToReadyFolder, yet the box starts ticked.
    fillFrom("[Import]\nImportReadyFolder=/srv/done\n");
    auto* keep = child<QCheckBox>("CopyImportedToReadyFolder");
    QWidget* parts[] = {child("ImportReadyFolderStandard"), child("ImportReadyFolderChoose"),
                        child("ImportReadyFolder"), child("ImportReadyFolderBrowse")};
    ASSERT_TRUE(keep->isChecked());
    for (QWidget* w : parts)
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    keep->click();
    for (QWidget* w : parts)
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    keep->click();
    // With the box ticked again and the standard option chosen, the options are enabled but the
    // path field and its browse button stay locked.
    child<QRadioButton>("ImportReadyFolderStandard")->click();
    EXPECT_TRUE(child("ImportReadyFolderChoose")->isEnabled());
    EXPECT_FALSE(child("ImportReadyFolder")->isEnabled());
}

TEST_F(ConfigFormTest, ProxyFieldsFollowTheCheckBoxAndTheUserName) {
    struct Case {
        bool proxy;
        const char* user;
        bool server, password;
    };
    // Host, port and user name follow the proxy box. The password and the ask-for-password box
    // also need a user name, so only the last case enables them.
    const Case cases[] = {{false, "", false, false},
                          {false, "ivanov", false, false},
                          {true, "", true, false},
                          {true, "ivanov", true, true}};
    for (const Case& c : cases) {
        // Refilled each time, so the proxy box starts unticked and the user name starts empty.
        fillFrom("[NetConnect]\nUseProxy=0\n");
        if (c.proxy) child<QCheckBox>("UseProxy")->click();
        QTest::keyClicks(child<QLineEdit>("ProxyUserName"), QString::fromUtf8(c.user));
        SCOPED_TRACE(std::string(c.proxy ? "proxy " : "direct ") + c.user);
        for (const char* name : {"ProxyHost", "ProxyPort", "ProxyUserName"})
            EXPECT_EQ(child(name)->isEnabled(), c.server) << name;
        for (const char* name : {"ProxyPassword", "AskForProxyPassword"})
            EXPECT_EQ(child(name)->isEnabled(), c.password) << name;
    }
    EXPECT_EQ(child<QLineEdit>("ProxyPassword")->echoMode(), QLineEdit::Password);

    auto* port = child<QLineEdit>("ProxyPort");
    port->clear();
    // The port field keeps digits only, whether the text is typed or pasted: "8a0x8" becomes "808"
    // and "31-28z" becomes "3128".
    QTest::keyClicks(port, u"8a0x8"_s);
    EXPECT_EQ(port->text(), u"808"_s);
    port->selectAll();
    port->insert(u"31-28z"_s); // pasted
    EXPECT_EQ(port->text(), u"3128"_s);

    auto* interval = child<QSpinBox>("AutoConnectInterval");
    // The reconnect interval runs from 5 to 2000 in steps of 5.
    EXPECT_EQ(interval->minimum(), 5);
    EXPECT_EQ(interval->maximum(), 2000);
    EXPECT_EQ(interval->singleStep(), 5);
}

TEST_F(ConfigFormTest, CertificatesAreListedPerStoreWithTheirDetails) {
    // The store name differs in case. The serial matches both newer certificates, so the issuer
    // decides between them.
    fillFrom(
        "[Certificates]\nClientCertStore=My\nCurrentClientCertSN=0A:0B\nCurrentClientCertIssuer=CN=Test CA\n"
        "CurrentClientCertSubject=CN=Банк, O=Банк\n");
    auto* store = child<QComboBox>("ClientCertStore");
    auto* certificate = child<QComboBox>("CurrentClientCert");
    auto* details = child<QPlainTextEdit>("CertificateDetails");
    EXPECT_EQ(store->currentIndex(), 0);
    ASSERT_EQ(certificate->count(), 3);
    // Index 0 shares the subject, index 1 the serial; only index 2 matches both serial and issuer.
    EXPECT_EQ(certificate->currentIndex(), 2); // issuer and serial, not the first of that subject
    const QStringList lines = details->toPlainText().split(u'\n');
    // Validity period, full subject name and issuer, one to a line.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(u"Действителен с "_s) && lines[0].contains(u" по "_s) &&
                lines[0].contains(u"2027"_s))
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], u"Полное наименование: CN=Банк, O=Банк"_s);
    EXPECT_EQ(lines[2], u"Выдан: CN=Test CA"_s);
    EXPECT_TRUE(certificate->itemData(2, Qt::ToolTipRole).toString().contains(u"CN=Test CA"_s));

    // Choosing another certificate updates the details and the chosen index in values().
    certificate->setCurrentIndex(1);
    EXPECT_TRUE(details->toPlainText().endsWith(u"Выдан: CN=Other CA"_s));
    SettingsDialogValues v = form.values();
    EXPECT_EQ(v.chosenCertificate, 1);
    EXPECT_EQ(v.certificates.at(1).issuer, u"CN=Other CA"_s);

    // The view is asked for the chosen certificate; its failure changes nothing.
    QString viewed;
    // Records what the viewer was asked for and then fails. The click below must return normally
    // for the test to go on.
    form.showCertificate = [&](const QString& s, bool, const CertificateChoice& c) {
        viewed = s + u'|' + c.serial + u'|' + c.issuer;
        throw EQrtError(u"Ошибка при показе сертификата"_s);
    };
    child<QToolButton>("ViewCertificateButton")->click();
    // The viewer receives the store code, not its title, along with the chosen certificate's
    // serial and issuer.
    EXPECT_EQ(viewed, u"MY|0A:0B|CN=Other CA"_s);

    // Another store: its certificates, the first chosen.
    store->setCurrentIndex(1);
    ASSERT_EQ(certificate->count(), 1);
    EXPECT_EQ(certificate->currentText(), u"БКИ"_s);
    EXPECT_TRUE(details->toPlainText().contains(u"Полное наименование: CN=БКИ"_s));
    v = form.values();
    EXPECT_EQ(v.clientCertStore, u"TRUST"_s);
    EXPECT_EQ(v.chosenCertificate, 0);

    // A store that cannot be read shows nothing, and the dialog still works.
    form.Fill(v, kStores + QList<TConfigForm::StoreItem>{{u"BROKEN"_s, QString(), false}});
    // Store names match regardless of case; the call reports that the store was found.
    EXPECT_TRUE(form.SelectStoreByName(u"broken"_s));
    EXPECT_EQ(certificate->count(), 0);
    EXPECT_TRUE(details->toPlainText().isEmpty());
    // With no certificate, the view button is disabled.
    EXPECT_FALSE(child("ViewCertificateButton")->isEnabled());
}

TEST_F(ConfigFormTest, SchemaListKeepsExactlyOneTick) {
    // An empty settings file.
    fillFrom({});
    auto* list = child<QListWidget>("SchemaList");
    ASSERT_EQ(list->count(), 2);
    // The main schema is ticked at first.
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked); // the main schema
    EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
    // Ticking another schema unticks the previous one.
    list->item(1)->setCheckState(Qt::Checked);
    EXPECT_EQ(list->item(0)->checkState(), Qt::Unchecked);
    // Unticking the only ticked schema is undone, so one tick always remains.
    list->item(1)->setCheckState(Qt::Unchecked); // a second click does not untick
    EXPECT_EQ(list->item(1)->checkState(), Qt::Checked);
}

TEST_F(ConfigFormTest, PagesAndTheEnterKeyOfTheContactDetails) {
    fillFrom("[Organization]\nOperatorName=Петров\n");
    auto* pages = child<QListWidget>("PageList");
    // The row order is the page index; the second title ends with a space.
    const QStringList entries = {u"Настройки оператора"_s, u"Сертификаты ЭЦП "_s, u"Связь с БКИ"_s,
                                 u"База данных"_s,         u"Импорт"_s,           u"Экспорт"_s,
                                 u"Общие настройки"_s};
    ASSERT_EQ(pages->count(), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(pages->item(i)->text(), entries[i]);
        pages->setCurrentRow(i);
        EXPECT_EQ(form.currentPage(), i);
    }
    EXPECT_EQ(form.size(), QSize(TConfigForm::kWidth, TConfigForm::kHeight));
    EXPECT_EQ(form.windowTitle(), u"Настройки"_s);

    auto* feedback = child<QPlainTextEdit>("OrganizationFeedback");
    feedback->setPlainText(u"Москва"_s);
    feedback->moveCursor(QTextCursor::End);
    // Return in the contact details inserts no line break.
    QTest::keyClick(feedback, Qt::Key_Return);
    EXPECT_EQ(feedback->toPlainText(), u"Москва"_s);
}

// ---- ConfigAction from the main window.

class ConfigActionTest : public test::WindowTest {
protected:
    QByteArray componentsFolder() const override { return noComponents(); }
    void start() {
        startWindow();
        // Confirmation balloons are answered Cancel, and all others Ok.
        window->balloonHook = [this](const QString& text, BalloonKind, BalloonButtons buttons) {
            balloons << text;
            return buttons == BalloonButtons::OkCancel ? BalloonResult::Cancel : BalloonResult::Ok;
        };
        // Replaces the modal run: the dialog is shown, operatorAct acts on it, and whatever result
        // its buttons left is returned.
        window->configForm()->execHook = [this](TConfigForm& form) {
            ++opened;
            form.show();
            if (operatorAct) operatorAct(form);
            form.hide();
            return form.result();
        };
    }
    static void press(TConfigForm& form, const char* button) {
        QTest::mouseClick(form.findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton);
    }
    static void type(TConfigForm& form, const char* field, const QString& text) {
        test::typeInto(form, field, text);
    }
    QString configFile() const { return dir.filePath(u"QRTclient.config"_s); }
    int drafts() {
        auto* tree = window->treeFrame();
        // Counts the rows under the first Records category of the tree.
        return tree->model().rowCount(tree->model().categoryIndex(ContainerType::Records, 0));
    }

    test::ScopedEnv xdg{"XDG_CONFIG_HOME", QDir(dir.path()).filePath(u"xdg"_s).toUtf8()};
    QStringList balloons;
    int opened = 0;
    std::function<void(TConfigForm&)> operatorAct;
};

TEST_F(ConfigActionTest, CancelChangesNothingOnDisk) {
    // Writes a program home whose settings name the operator Сидоров, as the title check below
    // shows.
    ASSERT_NO_FATAL_FAILURE(test::writeWindowHome(dir.path()));
    start();
    window->show();
    const QByteArray before = test::readAll(configFile());
    operatorAct = [](TConfigForm& form) {
        type(form, "OperatorName", u"Другой"_s);
        form.findChild<QCheckBox*>(u"DebugMode"_s)->click();
        press(form, "CancelButton");
    };
    window->findChild<QAction*>(u"ConfigAction"_s)->trigger();
    EXPECT_EQ(opened, 1);
    // Cancel leaves the file byte for byte as it was, and the running configuration keeps the old
    // operator.
    EXPECT_EQ(test::readAll(configFile()), before);
    EXPECT_EQ(window->windowTitle(), u"Quorvel Ventra (оператор: Сидоров)"_s);
    EXPECT_EQ(modules->config().operatorInfo.operatorName, u"Сидоров"_s);
}

// An empty program folder: the first start opens the dialog on the operator page with the focus on the
// operator's name; OK writes the file and the window works with it at once.
TEST_F(ConfigActionTest, FirstStartOpensTheDialogAndItsValuesApplyAtOnce) {
    int page = -1;
    QString focused;
    // Set before start, because the first start opens the dialog on its own while the window
    // starts.
    operatorAct = [&](TConfigForm& form) {
        page = form.currentPage();
        focused = form.focusWidget() ? form.focusWidget()->objectName() : QString();
        type(form, "OperatorName", u"Петров П.П."_s);
        type(form, "OrganizationName", u"Банк Север"_s);
        form.findChild<QRadioButton*>(u"MessagesImportant"_s)->click();
        press(form, "OkButton");
    };
    start();
    window->show();
    // Waits up to ten seconds for the first start to finish.
    QTRY_VERIFY_WITH_TIMEOUT(window->firstStartDone(), 10000);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(page, int(TConfigForm::OperatorPage));
    EXPECT_EQ(focused, u"OperatorName"_s);
    EXPECT_EQ(window->windowTitle(), u"Quorvel Ventra (оператор: Петров П.П.)"_s);
    EXPECT_FALSE(modules->firstStart());
    EXPECT_EQ(modules->config().messagesMode, StatusMessagesMode::Important);
    IniFile ini(configFile());
    EXPECT_EQ(ini.readString(u"Organization"_s, u"OrganizationName"_s), u"Банк Север"_s);
    // An operator GUID is generated even though the operator never entered one.
    EXPECT_FALSE(ini.readString(u"Organization"_s, u"OperatorGuid"_s).isEmpty());
    // Keys the operator did not touch get their defaults: the service address and the MY store.
    EXPECT_EQ(ini.readString(u"NetConnect"_s, u"ServiceURL"_s), config::defaultServiceUrl());
    EXPECT_EQ(ini.readString(u"Certificates"_s, u"ClientCertStore"_s), u"MY"_s);
}

// Another data folder is another table: the tree shows it, and the import works into it.
TEST_F(ConfigActionTest, AnotherDataFolderReopensTheTableForTheTreeAndTheImport) {
    ASSERT_NO_FATAL_FAILURE(test::writeWindowHome(dir.path()));
    start();
    window->show();
    ASSERT_NO_FATAL_FAILURE(test::addBureauSchemas(modules->schemaRepository()));
    // A record is dropped into the program's import folder and imported into the built-in table.
    ASSERT_NO_FATAL_FAILURE(test::dropImportRecord(dir.path() + u"/auto_import"_s));
    window->folderHook = test::acceptStartFolder;
    window->findChild<QAction*>(u"ImportFolderAction"_s)->trigger();
    auto* tree = window->treeFrame();
    // The second Records category, where the imported record appears.
    const QModelIndex outgoing = tree->model().categoryIndex(ContainerType::Records, 1);
    ASSERT_EQ(tree->model().rowCount(outgoing), 1)
        << window->statusFrame()->log()->toPlainText().toStdString();

    const QString other = dir.path() + u"/other-db"_s;
    ASSERT_TRUE(QDir().mkpath(other));
    operatorAct = [&](TConfigForm& form) {
        form.findChild<QRadioButton*>(u"DataFolderChoose"_s)->click();
        type(form, "DataFolder", other);
        press(form, "OkButton");
    };
    window->findChild<QAction*>(u"ConfigAction"_s)->trigger();
    EXPECT_EQ(modules->config().dataFolder, other);
    // After OK, the tree shows the table in the new folder, which is still empty.
    EXPECT_EQ(tree->model().rowCount(outgoing), 0) << "the tree shows the new, empty table";
    EXPECT_TRUE(modules->readiness().databaseReady());
    // The table files were created in the new folder.
    EXPECT_FALSE(QDir(other).entryList(QDir::Files).isEmpty());

    ASSERT_NO_FATAL_FAILURE(test::addBureauSchemas(modules->schemaRepository()));
    // A fresh record for the second import, this time into the new table.
    ASSERT_NO_FATAL_FAILURE(test::dropImportRecord(dir.path() + u"/auto_import"_s));
    window->findChild<QAction*>(u"ImportFolderAction"_s)->trigger();
    EXPECT_EQ(tree->model().rowCount(outgoing), 1)
        << window->statusFrame()->log()->toPlainText().toStdString();

    // Back to the built-in folder: its record again.
    operatorAct = [](TConfigForm& form) {
        form.findChild<QRadioButton*>(u"DataFolderStandard"_s)->click();
        press(form, "OkButton");
    };
    window->findChild<QAction*>(u"ConfigAction"_s)->trigger();
    // The standard option resolves to the db folder under the program home.
    EXPECT_EQ(modules->config().dataFolder, dir.path() + u"/db"_s);
    // The built-in table still has its record, and the first Records category stays empty.
    EXPECT_EQ(tree->model().rowCount(outgoing), 1);
    EXPECT_EQ(drafts(), 0);
}

} // namespace
