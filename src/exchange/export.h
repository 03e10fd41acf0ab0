#pragma once
// The one writer of every file records leave the program in: single record XML, text documents and
// tickets, XML group files, text lists and CSV lists, ZIP packages, and the records-state file that
// tells the lender's own systems which records came back to draft or fault.
//
// Every file is written as the Windows-1251 bytes it is given, with no byte-order mark. Operations
// return a success flag; with QuietErrors clear a failure raises EQrtError carrying the message
// instead. A cancellation raises EUserCancel in either mode.
#include "common/errorkit.h"
#include "vocabulary/vocabulary.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>

#include <memory>

namespace qv {

class TXMLNode;
class PackageWriter;

class TExportModule : public QuietErrors {
public:
    TExportModule();
    ~TExportModule();
    TExportModule(const TExportModule&) = delete;
    TExportModule& operator=(const TExportModule&) = delete;

    // The export folder loses every trailing "\" (and "/").
    bool Configure(const QString& exportFolder, const QString& recordsStateFile, bool recordsStateEnabled);
    QString exportFolder() const { return m_exportFolder; }
    QString recordsStateFile() const { return m_recordsStateFile; }
    bool recordsStateEnabled() const { return m_recordsStateEnabled; }

    // A group file or a package is open.
    bool busy() const { return m_busy; }
    // The operator's Escape: honoured while busy, before the next record.
    void RequestCancel() {
        if (m_busy) m_cancel = true;
    }
    bool cancelRequested() const { return m_cancel; }
    // The program is closing: every add fails as cancelled.
    void setApplicationEnding(bool ending) { m_ending = ending; }

    bool WriteRecordXml(const QByteArray& xml, const QString& fileName);
    bool WriteText(const QByteArray& text, const QString& fileName);

    // Everything written into the folder's file system reaches the disk (a folder export before its records
    // may be deleted).
    bool SyncFolder(const QString& folder);

    bool BeginXmlGroup(const QString& fileName, const QString& groupName);
    bool AddXmlToGroup(const QByteArray& xml);
    bool EndXmlGroup();

    bool BeginTextGroup(const QString& fileName);
    bool AddTextToGroup(const QByteArray& textDocument, const QString& fullName);
    bool AddCsvToGroup(const QByteArray& textDocument, const QString& fullName);
    bool EndTextGroup();

    // A package is written into "<fileName>.part" and appears under its name, complete and on the disk, at
    // EndPackage; a failure or a cancel removes the part and leaves an older file of that name as it was.
    bool BeginPackage(const QString& fileName, int expectedRecords);
    // Adds "<name>1.xml", "<name>.chip" and "<name>.chit" for the texts that are not empty. The name is
    // made safe (no folders) and unique within the package. `usedName` receives the name used.
    bool AddToPackage(const QString& entryName, const QByteArray& xml, const QByteArray& textDocument,
                      const QByteArray& ticket, QString* usedName = nullptr);
    bool EndPackage();
    bool packageOpen() const { return m_package != nullptr; }

    bool OpenRecordsState();
    bool ReportRecordState(const QString& serverNumber, const QString& recordInnerId,
                           const QString& subjectInnerId, const QString& responseCode,
                           const QString& responseText, RecordState state, bool deleted);
    bool SaveRecordsState();
    bool recordsStateOpen() const { return m_state != nullptr; }

    // ---- File names made of record data.
    // The record's safe file name (its full name through SanitiseFileName); never empty: a name with
    // nothing usable left becomes "record".
    static QString SafeFileName(const QString& fullName);
    // folder + "/" + safe name + extension, checked to lie directly in the folder.
    static QString FileInFolder(const QString& folder, const QString& fullName, const QString& extension);
    // The base name of a record's files in a folder export: folder + "/" + safe name, with " - " and a
    // random number while any file of that base name and any extension exists.
    static QString UniqueBaseInFolder(const QString& folder, const QString& fullName);

private:
    template <typename F> bool quietly(F&& body);
    template <typename F> bool inGroup(F&& body);
    template <typename F> bool inPackage(F&& body);
    void checkAddAllowed() const;
    void writeGroup(const QByteArray& bytes);
    void closeGroup();
    void releasePackage();
    QString uniqueEntryName(const QString& name);

    QString m_exportFolder;
    QString m_recordsStateFile;
    bool m_recordsStateEnabled = false;
    bool m_busy = false;
    bool m_cancel = false;
    bool m_ending = false;

    std::unique_ptr<QFile> m_group;
    QString m_groupName;
    std::unique_ptr<PackageWriter> m_package;
    QSet<QString> m_packageNames; // folded to lower case: names that differ in case only collide on unpacking
    std::unique_ptr<TXMLNode> m_state;
};

} // namespace qv
