#include "platform/platform_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36's header lacks its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace platform {
namespace {

// The file a program name stands for: a name without a "/" is looked up
// along PATH as a shell looks it up, the first executable file found.
std::optional<std::string> program_file(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    for (;;) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        // An empty entry stands for the working folder.
        const std::string candidate =
            (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        folders.remove_prefix(colon + 1);
    }
}

struct child_start {
    const char* program;
    char* const* arguments;
    char* const* environment;
    int report_fd;  // close-on-exec; gets errno when the start fails
    int parent_death_signal;
    pid_t parent;
};

// Runs in the forked child of a process that may have other threads: only
// system calls from here to the exec.
[[noreturn]] void become_child(const child_start& start) {
    // A handled or ignored signal would survive into the child; its
    // handlers are ours. All signals are blocked until this is done.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::sigaction(signal_number, &default_action, nullptr);
    }
    ::setpgid(0, 0);
    if (start.parent_death_signal != 0) {
        // A parent that ended before the request would never signal.
        if (::prctl(PR_SET_PDEATHSIG, start.parent_death_signal) != 0 ||
            ::getppid() != start.parent) {
            ::_exit(127);
        }
    }
    // Sockets of the parent are not close-on-exec.
    if (start.report_fd > STDERR_FILENO + 1) {
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(start.report_fd) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(start.report_fd) + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.program, start.arguments, start.environment);
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(start.report_fd, &error, sizeof error);
    ::_exit(127);
}

// Blocks every signal of the calling thread for its lifetime.
class all_signals_blocked {
  public:
    all_signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~all_signals_blocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    all_signals_blocked(const all_signals_blocked&) = delete;
    all_signals_blocked& operator=(const all_signals_blocked&) = delete;

  private:
    sigset_t previous_;
};

// The environment a child gets: ours, without the service manager's
// notification socket, which would take the child's reports for ours.
std::vector<char*> child_environment() {
    static constexpr std::string_view notify_socket = "NOTIFY_SOCKET=";
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).substr(0, notify_socket.size()) != notify_socket) {
            environment.push_back(*entry);
        }
    }
    environment.push_back(nullptr);
    return environment;
}

}  // namespace

platform_process::platform_process(std::vector<std::string> argv, bool wait_on_destroy)
    : argv_(std::move(argv)), wait_on_destroy_(wait_on_destroy) {
    if (argv_.empty()) {
        throw std::invalid_argument("platform_process: no program");
    }
}

platform_process::~platform_process() {
    if (!pidfd_) {
        return;
    }
    int status = 0;
    if (wait_on_destroy_) {
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        ::waitpid(pid_, &status, WNOHANG);
    }
}

bool platform_process::run() {
    if (pid_ != -1) {
        throw std::logic_error("The process has run already");
    }

    const auto program = program_file(argv_[0]);
    if (!program) {
        return false;
    }
    std::vector<char*> arguments;
    for (auto& argument : argv_) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);
    std::vector<char*> environment = child_environment();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    unique_fd report_read(report[0]);
    unique_fd report_write(report[1]);
    const child_start start{program->c_str(),   arguments.data(),     environment.data(),
                            report_write.get(), parent_death_signal_, ::getpid()};
    pid_t pid = -1;
    {
        const all_signals_blocked blocked;
        pid = ::fork();
        if (pid == 0) {
            become_child(start);
        }
    }
    if (pid < 0) {
        return false;
    }
    report_write.reset();
    // The report's end closes at the exec; an errno before it means none.
    int child_error = 0;
    ssize_t got = 0;
    while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 &&
           errno == EINTR) {
    }
    if (got != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    // Nobody but us reaps the child, so the pid still names it here.
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    pid_ = pid;
    pidfd_.reset(pidfd);
    return true;
}

void platform_process::check_started() const {
    if (pid_ == -1) {
        throw std::logic_error("The process has not run");
    }
}

std::optional<int> platform_process::try_exit_code() {
    check_started();
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, its pid still ours.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitid");
        }
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

bool platform_process::wait_for_exit(std::chrono::milliseconds timeout) {
    check_started();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto poll_ms = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX);
        pollfd watched{.fd = pidfd_.get(), .events = POLLIN};
        const int ready = ::poll(&watched, 1, static_cast<int>(poll_ms));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
    }
}

bool platform_process::signal(int signal_number) {
    check_started();
    return pidfd_send_signal(pidfd_.get(), signal_number, nullptr, 0) == 0;
}

void platform_process::terminate() {
    check_started();
    ::kill(-pid_, SIGKILL);
}

}  // namespace platform
