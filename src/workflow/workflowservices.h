#pragma once
// What the workflow needs from the program, window or none: the long-lived modules a session, a batch
// and an import work on, the configuration they read and the automatic mode. The composition root
// implements it.
#include <QString>

namespace qv {

class TDataModule1;
class TSchemaRepository;
class TXmlRecordModule;
class TTextDocModule;
class TCommModule;
class ReadinessCheck;
class TExportModule;
class TBLogic;
class TImportModule;
class IProfile;
class ProxyPasswordRule;
struct ConfigValues;

class WorkflowServices {
public:
    virtual ~WorkflowServices() = default;

    // The long-lived modules.
    virtual TDataModule1& recordTable() = 0;
    virtual TSchemaRepository& schemaRepository() = 0;
    // The first serves the record the operator sees; the second background work (session, import).
    virtual TXmlRecordModule& recordXml() = 0;
    virtual TXmlRecordModule& backgroundRecordXml() = 0;
    virtual TTextDocModule& textDocuments() = 0;
    virtual TCommModule& comm() = 0;
    virtual TExportModule& exporter() = 0;
    virtual ReadinessCheck& readiness() = 0;
    virtual TBLogic& logic() = 0;
    virtual TImportModule& importer() = 0;

    // The configuration.
    virtual IProfile* configFile() = 0;
    virtual const ConfigValues& config() const = 0;
    virtual ProxyPasswordRule& proxyPasswordRule() = 0;
    // Shared with AutoModeAction, which may switch it later.
    virtual bool autoMode() const = 0;
    virtual void setAutoMode(bool on) = 0;
};

} // namespace qv
