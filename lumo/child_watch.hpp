#pragma once

#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform_process.hpp"

namespace lumo {

// What is known of one child's end: whether somebody asked for it, and
// whether it has been told already. Shared between the watch and the
// child's owner, each of whom may be the first to see the end.
struct child_end {
    explicit child_end(std::string child_name) : name(std::move(child_name)) {}

    const std::string name;
    std::atomic<bool> requested{false};
    std::atomic<bool> told{false};
};

// How a process ended ("with exit code N", "by signal N (SIGNAME)"), while it
// is still unreaped; nothing while it runs or once it is reaped.
std::optional<std::string> end_of(pid_t pid);

// The thread the supervisor's children are started from and watched on.
//
// A child started here ends with the supervisor however the supervisor
// ends: it gets SIGTERM when this thread ends, so the thread lives as long
// as the children's owner. A child that ends without being asked to is told
// to the log at once, with its exit code or signal.
class child_watch {
  public:
    using log_function = std::function<void(const std::string&)>;

    // `log` is called on this object's thread and on its owner's; it must
    // not block for long.
    explicit child_watch(log_function log);
    // Ends the thread: every child still running gets SIGTERM.
    ~child_watch();

    child_watch(const child_watch&) = delete;
    child_watch& operator=(const child_watch&) = delete;

    // Runs `process` from this object's thread, the caller waiting, and
    // watches it while it runs; the result is that of run().
    bool start(platform::platform_process& process, std::shared_ptr<child_end> end);

    // Tells the end of the child with that pid unless it was requested or
    // told already. For the owner, who may see the end before the watch.
    void tell_end(pid_t pid, child_end& end) const;

    // One line in the log.
    void log(const std::string& text) const { log_(text); }

  private:
    void watch(pid_t pid, std::shared_ptr<child_end> end);

    log_function log_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace lumo
