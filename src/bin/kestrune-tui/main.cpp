// The process entry: the task runtime first, then the main body on this thread, then the runtime's
// shutdown and the exit status (0 quit, 1 error, 2 bad command line, 101 no runtime).
// The runtime is one thread: every cycle's feed tasks and forwarders run on it, so a record handed
// from a feed to its forwarder is a queue push, not a wake-up of another thread. The UI loop runs on
// this thread, apart from it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/cycles.hpp"
#include "app/main_loop.hpp"
#include "config/args.hpp"
#include "core/printable.hpp"
#include "logging/log.hpp"
#include "logging/log_file.hpp"
#include "runtime/runtime.hpp"
#include "tui/toolkit/signals.hpp"

int main(int argc, char** argv) {
    using namespace kestrune;
    // A network program: a connection whose peer is gone is an error of that connection, never the
    // end of the viewer.
    tui::ignore_broken_pipes();
    auto runtime = runtime::Runtime::create(1);
    if (!runtime) {
        log::write_stderr_line("Failed building the Runtime: " + printable(runtime.error().message));
        return 101;
    }
    config::Args args = config::parse_args_or_exit(argc, argv);
    Result<void> result = app::app_main(std::move(args), app::make_cycle_runners(runtime.value()->executor()));
    runtime.value()->shutdown();
    int status = 0;
    if (!result) {
        const std::string report = app::format_error_report(result.error());
        log::write_stderr(report);
        status = 1;
    }
    // The workers have stopped; tasks the last cycle left behind never run again. Their suspended
    // frames are not torn down one by one: the process ends here and the system takes the memory.
    log::flush_log();
    std::fflush(nullptr);
    std::_Exit(status);
}
