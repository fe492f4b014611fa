// rtmp_publish_load: many RTMP publishers, each on a stream of its own, the
// load of the ingest benchmark (bench/ingest.sh). Each sends a pre-encoded
// FLV file at its pace, again and again; they start a little apart, publish
// through a warm-up and a measured window, and then it reports what was sent
// in the window, how many publishers kept their pace, and what the server
// process spent. "WINDOW START" and "WINDOW END" lines mark the window as it
// passes, for a script that measures the server beside it.
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/command_line.hpp"
#include "bench/io_lanes.hpp"
#include "bench/load_options.hpp"
#include "bench/load_publisher.hpp"
#include "bench/process_usage.hpp"

namespace {

using namespace std::chrono_literals;
using bench::load_publisher;
using bench::publisher_sample;
using bench::seconds_between;
using bench::steady_clock;
using io_lanes = bench::io_lanes<load_publisher>;

struct options : bench::load_options {
    options() : load_options(/*warmup=*/5, /*min_pace=*/0.97) {}

    std::string stream_prefix = "s";
    std::string sample;
    std::size_t publishers = 10;
    double stagger_ms = 20;
};

constexpr const char* usage_text =
    "Usage: rtmp_publish_load --port PORT --sample FILE.flv [options]\n"
    "\n"
    "Publishes FILE.flv at its pace, looped, on rtmp://HOST:PORT/APP/PREFIXn\n"
    "for n = 1..N, and reports what was sent and the server's CPU time.\n"
    "\n"
    "  --host ADDR          server address (127.0.0.1)\n"
    "  --app NAME           application (live)\n"
    "  --stream-prefix S    stream names are S1, S2, ... (s)\n"
    "  --publishers N       publishers (10)\n"
    "  --threads N          io threads of this client (4)\n"
    "  --stagger-ms MS      between two publishers' starts (20)\n"
    "  --ramp-timeout S     seconds after the last start for every publisher to\n"
    "                       be publishing (60)\n"
    "  --warmup S           seconds published before the window (5)\n"
    "  --window S           the measured window in seconds (20)\n"
    "  --min-pace F         a publisher keeps its pace when its media time\n"
    "                       advanced at least F s a second of the window (0.97)\n"
    "  --server-pid PID     the server process whose CPU time counts\n";

constexpr bench::program program{"rtmp_publish_load", usage_text};

options parse_options(int argc, char** argv) {
    options o;
    program.read_options(argc, argv,
                         o.with({{"--stream-prefix", bench::into(o.stream_prefix)},
                                 {"--sample", bench::into(o.sample)},
                                 {"--publishers", bench::into(o.publishers)},
                                 {"--stagger-ms", bench::into(o.stagger_ms)}}));
    if (o.port == 0) {
        program.usage_error("--port is required");
    }
    if (o.sample.empty()) {
        program.usage_error("--sample is required");
    }
    if (o.window <= 0) {
        program.usage_error("--window must be positive");
    }
    return o;
}

std::chrono::milliseconds milliseconds(double ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Every publisher's sample, lane by lane: the same order every time.
std::vector<publisher_sample> sample_all(io_lanes& lanes) {
    return lanes.of_each_client([](load_publisher& p) { return p.sample(); });
}

// Publishers that are publishing, and those that failed, of `samples`.
std::pair<std::size_t, std::size_t> count_states(const std::vector<publisher_sample>& samples) {
    std::size_t publishing = 0;
    std::size_t failed = 0;
    for (const auto& s : samples) {
        publishing += s.publishing;
        failed += s.failed;
    }
    return {publishing, failed};
}

std::uint64_t total_bytes(const std::vector<publisher_sample>& samples) {
    std::uint64_t total = 0;
    for (const auto& s : samples) {
        total += s.tag_bytes;
    }
    return total;
}

// Seconds until every publisher publishes or has failed; nothing when the
// time runs out first.
std::optional<double> wait_for_ramp(io_lanes& lanes, std::size_t publishers,
                                    steady_clock::time_point from, double timeout) {
    const auto deadline = from + milliseconds(timeout * 1000);
    while (steady_clock::now() < deadline) {
        const auto [publishing, failed] = count_states(sample_all(lanes));
        if (publishing + failed == publishers) {
            return seconds_between(from, steady_clock::now());
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// Stops sending, and waits a while for what was sent to reach the sockets:
// the totals then count what the server was given.
void finish_all(io_lanes& lanes) {
    lanes.on_each([](std::size_t, io_lanes::lane& l) {
        for (auto& p : l.clients) {
            p->finish();
        }
    });
    const auto deadline = steady_clock::now() + 10s;
    while (steady_clock::now() < deadline) {
        bool idle = true;
        lanes.on_each([&idle](std::size_t, io_lanes::lane& l) {
            for (auto& p : l.clients) {
                idle = idle && p->idle();
            }
        });
        if (idle) {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

void mark(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int run(const options& o) {
    const bench::flv_sample sample(o.sample);
    const auto target = o.target();

    io_lanes lanes(o.threads);
    // Publishers are dealt to the lanes round-robin, and start a little
    // apart, as separate encoders would: their keyframes, and so their
    // recordings' segment cuts, do not all fall at once.
    for (std::size_t i = 0; i < o.publishers; ++i) {
        auto& lane = lanes[i];
        lane.clients.push_back(std::make_shared<load_publisher>(
            lane.io, target, lane.pool, sample, o.stream_prefix + std::to_string(i + 1)));
    }
    const auto first_start = steady_clock::now();
    for (std::size_t i = 0; i < o.publishers; ++i) {
        std::this_thread::sleep_until(first_start +
                                      milliseconds(o.stagger_ms * static_cast<double>(i)));
        auto& lane = lanes[i];
        auto publisher = lane.clients[i / lanes.size()];
        boost::asio::post(lane.io, [publisher] { publisher->start(); });
    }
    const auto ramp = wait_for_ramp(lanes, o.publishers, steady_clock::now(), o.ramp_timeout);
    if (!ramp) {
        std::printf("ramp: not every publisher was publishing within %.0f s\n", o.ramp_timeout);
    }

    std::this_thread::sleep_for(milliseconds(o.warmup * 1000));
    mark("WINDOW START");
    bench::cpu_window cpu(o.server_pid);
    const auto window_start = steady_clock::now();
    const auto before = sample_all(lanes);

    std::this_thread::sleep_for(milliseconds(o.window * 1000));
    const auto after = sample_all(lanes);
    const double window = seconds_between(window_start, steady_clock::now());
    cpu.end();
    mark("WINDOW END");

    finish_all(lanes);
    const auto end = sample_all(lanes);
    lanes.stop();

    const std::uint64_t window_bytes = total_bytes(after) - total_bytes(before);
    std::size_t slow = 0;
    std::size_t failed = 0;
    std::string first_failure;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto media_seconds =
            static_cast<double>(after[i].media_ms - before[i].media_ms) / 1000;
        slow += !after[i].publishing || media_seconds < o.min_pace * window;
        if (end[i].failed) {
            ++failed;
            if (first_failure.empty()) {
                first_failure = end[i].failure;
            }
        }
    }
    const double mbps = static_cast<double>(window_bytes) * 8 / 1e6 / window;
    std::printf("publishers %zu, %zu io threads, window %.1f s after a %.1f s warm-up\n",
                o.publishers, o.threads, window, o.warmup);
    if (failed != 0) {
        std::printf("failed: %zu (%s)\n", failed, first_failure.c_str());
    }
    std::string server_fields;
    if (const auto server_cpu = cpu.server_seconds()) {
        char fields[128];
        std::snprintf(fields, sizeof fields, " server_cpu_s=%.3f cpu_s_per_gb=%.3f", *server_cpu,
                      window_bytes ? *server_cpu / (static_cast<double>(window_bytes) / 1e9) : 0.0);
        server_fields = fields;
    }
    std::printf(
        "RESULT publishers=%zu window_s=%.3f window_bytes=%llu ingest_mbps=%.1f slow=%zu "
        "failed=%zu sent_bytes=%llu ramp_s=%.2f client_cpu_pct=%.0f%s\n",
        o.publishers, window, static_cast<unsigned long long>(window_bytes), mbps, slow, failed,
        static_cast<unsigned long long>(total_bytes(end)), ramp.value_or(-1),
        cpu.own_seconds() / window * 100, server_fields.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rtmp_publish_load: %s\n", e.what());
        return 3;
    }
}
