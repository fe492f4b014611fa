#include "bench/process_usage.hpp"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

namespace {

// User and system time of the process or thread whose /proc stat file this
// is; nothing when it is gone.
std::optional<double> stat_cpu_seconds(const std::filesystem::path& stat_file) {
    std::ifstream in(stat_file);
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    // The command name may hold spaces and parentheses: the fields we want
    // count from the last ')'. utime and stime are the 14th and 15th fields;
    // the state, the 3rd, comes first after it.
    const auto end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(end_of_name + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field) {
        fields >> skipped;
    }
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) {
        return std::nullopt;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

std::optional<double> process_cpu_seconds(pid_t pid) {
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

double threads_cpu_seconds(const std::string& prefix) {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) {
            total += stat_cpu_seconds(task.path() / "stat").value_or(0);
        }
    }
    return total;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

// A size field of /proc/PID/status ("VmHWM:", "VmRSS:"), in bytes.
std::optional<std::uint64_t> status_bytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            std::uint64_t kilobytes = 0;
            if (in >> kilobytes) {
                return kilobytes * 1024;
            }
            return std::nullopt;
        }
        std::getline(in, key);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_peak_rss(pid_t pid) {
    return status_bytes(pid, "VmHWM:");
}

std::optional<std::uint64_t> process_rss(pid_t pid) {
    return status_bytes(pid, "VmRSS:");
}

namespace {

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

double own_cpu_seconds() {
    return cpu_seconds(RUSAGE_SELF);
}

double children_cpu_seconds() {
    return cpu_seconds(RUSAGE_CHILDREN);
}

cpu_window::cpu_window(pid_t server)
    : server_(server),
      server_start_(server ? process_cpu_seconds(server) : std::nullopt),
      own_start_(own_cpu_seconds()) {}

void cpu_window::end() {
    if (server_) {
        server_end_ = process_cpu_seconds(server_);
        server_peak_rss_ = process_peak_rss(server_);
    }
    own_end_ = own_cpu_seconds();
}

std::optional<double> cpu_window::server_seconds() const {
    if (!server_start_ || !server_end_) {
        return std::nullopt;
    }
    return *server_end_ - *server_start_;
}

}  // namespace bench
