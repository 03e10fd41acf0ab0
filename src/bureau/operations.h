#pragma once
// The operations of the input service as docs/protocol.md lists them: names, parameters and their kinds.
// The dispatcher, the WSDL and the tests all read this one table.
#include <QByteArray>
#include <QList>
#include <QString>

namespace qv::bureau {

enum class ParamKind { Text, Base64, Int, Bool };

struct ParamDef {
    const char* name;
    ParamKind kind;
};

struct OperationDef {
    const char* name;
    int callNumber; // the communicator interface's operation number
    QList<ParamDef> inputs;
    QList<ParamDef> outputs; // after ServerResult
};

const QList<OperationDef>& operations();
// nullptr for an unknown name.
const OperationDef* findOperation(const QString& name);

// The service description served at ?wsdl; `address` is the endpoint URL written into it.
QByteArray wsdlDocument(const QString& address);

} // namespace qv::bureau
