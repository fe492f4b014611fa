#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

// CPU time a process has used, user and system, in seconds; nothing when the
// process is gone.
std::optional<double> process_cpu_seconds(pid_t pid);

// The peak resident set size of a process in bytes (VmHWM); nothing when the
// process is gone.
std::optional<std::uint64_t> process_peak_rss(pid_t pid);

// The resident set size of a process in bytes (VmRSS); nothing when the
// process is gone.
std::optional<std::uint64_t> process_rss(pid_t pid);

// CPU time of this process's threads whose names begin with `prefix`, user
// and system, in seconds.
double threads_cpu_seconds(const std::string& prefix);

// CPU time the calling thread has used, in seconds.
double thread_cpu_seconds();

// CPU time this process has used, user and system, in seconds.
double own_cpu_seconds();

// CPU time of this process's children that have ended and been waited for,
// user and system, in seconds.
double children_cpu_seconds();

// The CPU time this process, and a server process when it is given one (a
// pid other than 0), spend over a measured window: from its construction to
// `end()`.
class cpu_window {
  public:
    explicit cpu_window(pid_t server = 0);

    void end();

    double own_seconds() const noexcept { return own_end_ - own_start_; }

    // Nothing without a server, or when it could not be read (gone?).
    std::optional<double> server_seconds() const;

    // The server's peak resident set size at the end.
    std::optional<std::uint64_t> server_peak_rss() const noexcept { return server_peak_rss_; }

  private:
    pid_t server_;
    std::optional<double> server_start_;
    std::optional<double> server_end_;
    std::optional<std::uint64_t> server_peak_rss_;
    double own_start_;
    double own_end_ = 0;
};

}  // namespace bench
