// Qt SQL loads its drivers through the application object; one exists for the whole test binary.
#include <QCoreApplication>

namespace {
int g_argc = 1;
char g_arg0[] = "store_tests";
char* g_argv[] = {g_arg0, nullptr};
QCoreApplication g_app(g_argc, g_argv);
} // namespace
