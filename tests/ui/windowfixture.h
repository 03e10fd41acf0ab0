#pragma once
// A main window over a program folder of its own (QUORVEL_HOME). The test starts the window once it has put
// what it needs into the folder; the window and the modules end with the test.
#include "app/appmodules.h"
#include "app/startupsink.h"
#include "ui/mainform.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace qv::test {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        qputenv("QUORVEL_HOME", dir.path().toUtf8());
        if (const QByteArray components = componentsFolder(); !components.isEmpty())
            qputenv("QUORVEL_COMPONENTS", components);
    }
    void TearDown() override {
        window.reset();
        if (modules) modules->End();
        modules.reset();
        qunsetenv("QUORVEL_HOME");
        qunsetenv("QUORVEL_COMPONENTS");
    }
    // The folder of the signature and communication components; empty leaves the program's own.
    virtual QByteArray componentsFolder() const { return {}; }
    // A folder without components: every check of a component fails.
    QByteArray noComponents() const { return (dir.path() + QStringLiteral("/no-components")).toUtf8(); }
    void startWindow(const StartupOptions& options = {}) {
        modules = std::make_unique<AppModules>(options, sink);
        window = std::make_unique<TMainForm>(*modules);
    }

    QTemporaryDir dir;
    BufferedMessageSink sink{false};
    std::unique_ptr<AppModules> modules;
    std::unique_ptr<TMainForm> window;
};

} // namespace qv::test
