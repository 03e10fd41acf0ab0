#pragma once
// quorvel -service: the automatic workflow without a window, for a machine nobody looks at. The same
// modules, configuration and workflow controller as the window's automatic mode; the message panel is
// standard output. With -once it runs one round (the waiting imports, one session) and ends.
#include "app/commandline.h"

namespace qv {

class SingleInstance;

// Exit codes of a round.
inline constexpr int kServiceOk = 0;
inline constexpr int kServiceFailed = 1;
inline constexpr int kServiceUsage = 2;

// Creates the application object itself (no display is needed) and returns the exit code. `instance`
// already holds the place (or the rule is off, `listening` false).
int RunService(const StartupOptions& options, SingleInstance& instance, bool claimed, int argc, char** argv);

} // namespace qv
