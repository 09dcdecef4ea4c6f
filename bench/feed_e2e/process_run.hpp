#pragma once
// The real program at a paced rate, beside the bare loop: the binary in a terminal (a private tmux
// server), pinned to the same CPUs, and what a process costs per second over a window: CPU, voluntary
// context switches (wake-ups), and from perf's syscall counters epoll_wait calls and socket reads.
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrune::bench {

struct RateFigures {
    double seconds = 0;
    double cpu = 0;           // CPU seconds used per second
    double vcsw = 0;          // voluntary context switches per second, every thread
    double epoll_waits = -1;  // per second; -1 without perf
    double reads = -1;        // recvmsg and read calls per second; -1 without perf
};

// Counts a process's epoll_wait calls and reads (recvmsg, read) from start to stop, with `perf stat -p`.
class SyscallCount {
public:
    explicit SyscallCount(pid_t pid);
    ~SyscallCount();
    SyscallCount(const SyscallCount&) = delete;
    SyscallCount& operator=(const SyscallCount&) = delete;
    // Ends the count: epoll_wait calls and reads, or -1 each when perf could not count.
    void stop(double& epoll_waits, double& reads);

private:
    pid_t perf_ = -1;
    std::string out_;
};

// Every thread of `pid`: CPU nanoseconds and voluntary switches so far.
bool sample_process(pid_t pid, double& cpu_ns, double& vcsw);

// Starts `binary` (args after it) in a private tmux server of 200x60 with HOME and the log in a
// temporary folder, pinned to `cpus`, waits `warmup_s`, then measures it for `window_s` and stops
// it. Failure: seconds 0.
RateFigures run_binary_in_terminal(const std::string& binary, const std::vector<std::string>& args,
                                   const std::vector<int>& cpus, const std::vector<std::string>& env, double warmup_s,
                                   double window_s);

void print_rates(const char* label, std::size_t cpus, const RateFigures& r, double bare_cpu);

}  // namespace kestrune::bench
