// Imports the import folder once into the table of a data folder; the crash test kills it midway.
//   import_child <data folder> <import folder> [group budget ms]
#include "exchange/export.h"
#include "import/importmodule.h"
#include "logic/workflowlogic.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 4) return 2;
    const QString data = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    using namespace qv;
    TSchemaRepository schemas;
    schemas.Configure(data, QStringLiteral("IQRT_QV"));
    if (!schemas.Connect() || !schemas.OpenTable()) return 3;
    TDataModule1 table;
    table.setSchemaSource(&schemas);
    table.Configure(data, false);
    if (!table.Connect() || !table.Load()) return 4;
    TXmlRecordModule xml(&schemas);
    TBLogic logic;
    TExportModule exporter;
    // One line per record reported, so that the test can kill the child in the middle of the file.
    struct LineSink : IMessageSink {
        void AddMessage(const QString& text, MessageKind) override {
            if (text.startsWith(u'[')) {
                std::fputs("record\n", stdout);
                std::fflush(stdout);
            }
        }
    } sink;
    TImportModule importer(table, xml, logic, &exporter, &sink);
    importer.Configure(folder, QString(), true, false, false);
    // Groups short enough that a kill falls between commits of one file, not after the whole file.
    if (argc == 4) importer.setGroupBudgetMs(std::atoi(argv[3]));
    // Two looks: the first only notes the file's size and time.
    importer.ImportFolder(QString(), true);
    importer.ImportFolder(QString(), true);
    return 0;
}
