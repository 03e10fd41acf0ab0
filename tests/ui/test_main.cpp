// Widgets need one application object for the whole test binary (offscreen under CTest).
#include <QApplication>

namespace {
int g_argc = 1;
char g_arg0[] = "ui_tests";
char* g_argv[] = {g_arg0, nullptr};
QApplication g_app(g_argc, g_argv);
} // namespace
