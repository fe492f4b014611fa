#pragma once

#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/unique_fd.hpp"

// An output file stream that keeps every other exclusive opener out while
// it is open, in this process or another: lock files and marker files rely
// on it. The file is opened for binary writing and truncated, but only once
// the lock is held; when another opener holds it, nothing is changed and the
// stream is left in the failed state (callers test the state, or enable
// exceptions on failbit before open).
//
// The lock is an flock(2) lock, so ordinary openers are not kept out; only
// other exclusive_ofstreams are.
class exclusive_ofstream : public std::basic_ofstream<char> {
  public:
    exclusive_ofstream() = default;
    explicit exclusive_ofstream(const std::filesystem::path& path) { open(path); }
    ~exclusive_ofstream() override;

    exclusive_ofstream(const exclusive_ofstream&) = delete;
    exclusive_ofstream& operator=(const exclusive_ofstream&) = delete;

    void open(const std::filesystem::path& path);
    // Why the last open failed: resource_unavailable_try_again when another
    // opener holds the file, else the system's reason.
    std::error_code open_error() const noexcept { return open_error_; }
    // Flushes and closes the file, then lets the next opener in.
    void close();

  private:
    void fail_open(std::error_code why);

    unique_fd lock_;
    std::error_code open_error_;
};
