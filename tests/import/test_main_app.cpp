// Qt SQL and the folder watcher need an application object; one exists for the whole test binary.
#include <QCoreApplication>

namespace {
int g_argc = 1;
char g_arg0[] = "import_tests";
char* g_argv[] = {g_arg0, nullptr};
QCoreApplication g_app(g_argc, g_argv);
} // namespace
