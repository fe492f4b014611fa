/*
 * Turns SIGTERM and SIGINT into Qt events. The signals stay blocked, so they remain pending, and a
 * signalfd makes them readable. A QSocketNotifier then calls the handler on the watch's thread.
 */
#include "lumo_upl/termination_signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumo_upl {
namespace {

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int open_signal_fd() {
    const sigset_t set = termination_set();
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    return fd;
}

}  // namespace

void block_termination_signals() {
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

termination_watch::termination_watch(std::function<void(int)> on_signal)
    : signals_(open_signal_fd()),
      notifier_(signals_.get(), QSocketNotifier::Read),
      on_signal_(std::move(on_signal)) {
    connect(&notifier_, &QSocketNotifier::activated, this, &termination_watch::read_signals);
}

void termination_watch::read_signals() {
    signalfd_siginfo info{};
    // The fd is nonblocking, so the loop drains every queued signal and stops once read no longer
    // returns a whole record.
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_signal_(static_cast<int>(info.ssi_signo));
    }
}

}  // namespace lumo_upl
