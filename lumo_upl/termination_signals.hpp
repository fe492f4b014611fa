#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>

#include "foundation/unique_fd.hpp"

// SIGTERM and SIGINT taken as a request to end, like closing the window
// without the question: the event loop ends, and the main window's
// destruction stops the workers, saves the task file and removes the
// site's queue. Left to their default, the signals would end the process
// with the tasks of the last seconds unsaved and the queue left behind.
namespace lumo_upl {

// Blocks both signals in the calling thread and in every thread it starts
// from then on, so that only the watch receives them. Call it first in
// main, before any thread exists.
void block_termination_signals();

class termination_watch : public QObject {
  public:
    // Calls `on_signal` with the signal's number, on this thread, for each
    // one that arrives while the watch lives. Throws std::system_error when
    // the signals cannot be watched.
    explicit termination_watch(std::function<void(int)> on_signal);

  private:
    void read_signals();

    unique_fd signals_;
    QSocketNotifier notifier_;
    std::function<void(int)> on_signal_;
};

}  // namespace lumo_upl
