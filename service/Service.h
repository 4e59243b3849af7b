// The face of service/: Pemla without a window or tray, run by a service manager or a shell.
#pragma once

#include "Options.h"

namespace Service {

/// Runs the measuring loop until SIGTERM, SIGINT or SIGHUP arrives on signalFd (a
/// signalfd for those signals, blocked in every thread). The settings are loaded already
/// and never written: the service changes none of them. Every message is one line on
/// standard error. Returns the exit status: 0, or 1 when the loop could not run.
int Run(const Pemla::TOptions& options, int signalFd);

} // namespace Service
