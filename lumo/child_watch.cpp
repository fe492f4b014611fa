#include "lumo/child_watch.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

// glibc 2.36's header lacks its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <future>

namespace lumo {

std::optional<std::string> end_of(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child to its owner, who reaps it.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (info.si_pid == 0) {
        return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) {
        return "with exit code " + std::to_string(info.si_status);
    }
    const char* name = ::sigabbrev_np(info.si_status);
    return "by signal " + std::to_string(info.si_status) +
           (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string());
}

child_watch::child_watch(log_function log)
    : log_(std::move(log)), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

child_watch::~child_watch() {
    work_.reset();
    io_.stop();
    thread_.join();
}

bool child_watch::start(platform::platform_process& process, std::shared_ptr<child_end> end) {
    process.end_with_parent(SIGTERM);
    auto task = std::make_shared<std::packaged_task<bool()>>([this, &process, end] {
        if (!process.run()) {
            return false;
        }
        watch(process.id(), end);
        return true;
    });
    auto result = task->get_future();
    boost::asio::post(io_, [task] { (*task)(); });
    return result.get();
}

void child_watch::tell_end(pid_t pid, child_end& end) const {
    if (end.requested || end.told) {
        return;
    }
    const auto how = end_of(pid);
    if (how && !end.told.exchange(true)) {
        log_(end.name + " process (pid " + std::to_string(pid) + ") ended " + *how);
    }
}

// Runs on the thread, right after the start: the child is unreaped, so the
// pid is still its own.
void child_watch::watch(pid_t pid, std::shared_ptr<child_end> end) {
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        return;  // its owner still tells its end when it sees it
    }
    auto descriptor = std::make_shared<boost::asio::posix::stream_descriptor>(io_, pidfd);
    descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [this, pid, end, descriptor](const boost::system::error_code& error) {
                               if (!error) {
                                   tell_end(pid, *end);
                               }
                           });
}

}  // namespace lumo
