// recording_floor: what writing recordings costs the machine when nothing
// else is done, the floor beside which the ingest benchmark judges recording
// (bench/ingest.sh). R recordings, dealt to L writer threads as the server
// deals its recordings to its lanes, each given the bytes of a file at a
// steady rate: each turn a thread makes one write per recording of what
// arrived since its last, and each recording moves to a new file every
// segment's length and keeps a second file open for its life, as a
// recording does its lock. Prints the process's CPU time over the window per
// GB written. The files are removed at the end.
//
//   recording_floor --recordings R --bytes-per-second B --source FILE --dir DIR
//       [--lanes L] [--turn-ms MS] [--segment-seconds S] [--warmup S] [--window S]
#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/command_line.hpp"
#include "bench/process_usage.hpp"
#include "foundation/file_io.hpp"
#include "foundation/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct options {
    std::size_t recordings = 50;
    std::size_t lanes = 4;
    double bytes_per_second = 250000;
    fs::path source;
    fs::path dir;
    std::chrono::milliseconds turn{200};
    double segment_seconds = 11;
    double warmup = 5;
    double window = 20;
};

void usage() {
    std::fputs(
        "Usage: recording_floor --recordings R --bytes-per-second B --source FILE --dir DIR\n"
        "           [--lanes L] [--turn-ms MS] [--segment-seconds S] [--warmup S] [--window S]\n",
        stderr);
    std::exit(1);
}

unique_fd create(const fs::path& file) {
    unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        throw_file_error("Can't create file", file);
    }
    return fd;
}

const fs::path& made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
}

// One recording's files and how far its bytes have been written.
class floor_recording {
  public:
    floor_recording(fs::path folder, clock_type::time_point start, double segment_seconds)
        : folder_(std::move(folder)),
          lock_(create(made(folder_) / "lock")),
          start_(start),
          segment_length_(std::chrono::duration_cast<clock_type::duration>(
              std::chrono::duration<double>(segment_seconds))) {}

    // Writes what arrived since the last turn in one write, in a new file
    // once the segment's length has passed.
    std::uint64_t serve(clock_type::time_point now, double bytes_per_second,
                        const std::vector<std::uint8_t>& source) {
        if (now < start_) {
            return 0;
        }
        if (!segment_ || now >= segment_end_) {
            segment_file_ = folder_ / (std::to_string(segments_++) + ".segment");
            segment_ = create(segment_file_);
            segment_end_ = (segment_end_ == clock_type::time_point{} ? start_ : segment_end_) +
                           segment_length_;
        }
        const auto due = static_cast<std::uint64_t>(
            std::chrono::duration<double>(now - start_).count() * bytes_per_second);
        const std::uint64_t count = std::min<std::uint64_t>(due - written_, source.size() / 2);
        const std::size_t at = written_ % (source.size() / 2);
        std::vector<iovec> piece{{const_cast<std::uint8_t*>(source.data() + at), count}};
        write_gathered(segment_.get(), piece, segment_file_);
        written_ += count;
        return count;
    }

  private:
    fs::path folder_;
    unique_fd lock_;
    unique_fd segment_;
    fs::path segment_file_;
    clock_type::time_point start_;
    clock_type::duration segment_length_;
    clock_type::time_point segment_end_{};
    std::uint32_t segments_ = 0;
    std::uint64_t written_ = 0;
};

// A writer thread and its share of the recordings, served each turn.
class floor_lane {
  public:
    floor_lane(const options& o, const std::vector<std::uint8_t>& source)
        : options_(o), source_(source) {}

    void add(fs::path folder, clock_type::time_point start) {
        recordings_.emplace_back(std::move(folder), start, options_.segment_seconds);
    }

    void run(clock_type::time_point until) {
        thread_ = std::thread([this, until] {
            for (auto turn = clock_type::now(); turn < until; turn += options_.turn) {
                std::this_thread::sleep_until(turn);
                const auto now = clock_type::now();
                std::uint64_t bytes = 0;
                for (auto& r : recordings_) {
                    bytes += r.serve(now, options_.bytes_per_second, source_);
                }
                written_.fetch_add(bytes, std::memory_order_relaxed);
            }
        });
    }

    void join() { thread_.join(); }
    std::uint64_t written() const noexcept { return written_.load(std::memory_order_relaxed); }

  private:
    const options& options_;
    const std::vector<std::uint8_t>& source_;
    std::vector<floor_recording> recordings_;
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

std::uint64_t total_written(const std::vector<std::unique_ptr<floor_lane>>& lanes) {
    std::uint64_t total = 0;
    for (const auto& l : lanes) {
        total += l->written();
    }
    return total;
}

int run(const options& o) {
    std::ifstream in(o.source, std::ios::binary);
    std::vector<std::uint8_t> source((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // Twice what a turn writes at most, so that every write is one piece.
    const auto most_a_turn =
        static_cast<std::size_t>(o.bytes_per_second * 2 *
                                 std::chrono::duration<double>(o.turn).count()) +
        1;
    if (source.size() < 2 * most_a_turn) {
        throw std::runtime_error(o.source.string() + " is too short");
    }

    std::vector<std::unique_ptr<floor_lane>> lanes;
    for (std::size_t i = 0; i < o.lanes; ++i) {
        lanes.push_back(std::make_unique<floor_lane>(o, source));
    }
    // Recordings start a little apart, as publishers do: their cuts do not
    // all fall in one turn.
    const auto start = clock_type::now();
    const auto spread = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(o.segment_seconds));
    for (std::size_t i = 0; i < o.recordings; ++i) {
        const auto offset =
            spread * static_cast<clock_type::rep>(i) / static_cast<clock_type::rep>(o.recordings);
        lanes[i % o.lanes]->add(o.dir / std::to_string(i + 1), start + offset);
    }
    const auto window_start =
        start + spread +
        std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.warmup));
    const auto window_end = window_start + std::chrono::duration_cast<clock_type::duration>(
                                               std::chrono::duration<double>(o.window));
    for (auto& l : lanes) {
        l->run(window_end);
    }

    std::this_thread::sleep_until(window_start);
    bench::cpu_window cpu_window;
    const std::uint64_t bytes_before = total_written(lanes);
    std::this_thread::sleep_until(window_end);
    cpu_window.end();
    const double cpu = cpu_window.own_seconds();
    const std::uint64_t bytes = total_written(lanes) - bytes_before;
    for (auto& l : lanes) {
        l->join();
    }
    lanes.clear();
    fs::remove_all(o.dir);

    const double gb = static_cast<double>(bytes) / 1e9;
    std::printf(
        "RESULT recordings=%zu lanes=%zu window_s=%.1f written_mbps=%.1f cpu_pct=%.1f "
        "cpu_s_per_gb=%.3f\n",
        o.recordings, o.lanes, o.window, static_cast<double>(bytes) * 8 / 1e6 / o.window,
        cpu / o.window * 100, gb > 0 ? cpu / gb : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        options o;
        bench::for_each_option(argc, argv, usage,
                               {{"--recordings", bench::into(o.recordings)},
                                {"--lanes",
                                 [&o](const std::string& value) {
                                     o.lanes = std::max<std::size_t>(1, std::stoul(value));
                                 }},
                                {"--bytes-per-second", bench::into(o.bytes_per_second)},
                                {"--source", bench::into(o.source)},
                                {"--dir", bench::into(o.dir)},
                                {"--turn-ms",
                                 [&o](const std::string& value) {
                                     o.turn = std::chrono::milliseconds(std::stol(value));
                                 }},
                                {"--segment-seconds", bench::into(o.segment_seconds)},
                                {"--warmup", bench::into(o.warmup)},
                                {"--window", bench::into(o.window)}});
        if (o.source.empty() || o.dir.empty() || o.recordings == 0) {
            usage();
        }
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recording_floor: %s\n", e.what());
        return 3;
    }
}
