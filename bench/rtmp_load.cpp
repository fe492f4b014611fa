// rtmp_load: many RTMP players of one live stream, the load of the fan-out
// benchmark (bench/fanout.sh). It waits until the stream is live, connects
// every player in one burst, lets them play through a warm-up and then a
// measured window, and reports what was delivered in that window, how many
// players kept up with the publisher, and what the server process spent.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/command_line.hpp"
#include "bench/io_lanes.hpp"
#include "bench/load_options.hpp"
#include "bench/load_player.hpp"
#include "bench/process_usage.hpp"

namespace {

using namespace std::chrono_literals;
using bench::load_player;
using bench::player_sample;
using bench::seconds_between;
using bench::steady_clock;

// Player-load settings on top of the shared load options. The base gets this program's defaults of
// a 3 s warm-up and a minimum pace of 0.95. The fields add what only players need and are read by
// parse_options under the flags in usage_text.
struct options : bench::load_options {
    options() : load_options(/*warmup=*/3, /*min_pace=*/0.95) {}

    std::string stream = "s";
    std::size_t players = 10;
    // Seconds. It becomes a deadline through seconds(), which truncates to whole milliseconds.
    double wait_stream = 30;
    std::uint32_t buffer_ms = 3000;
    // Compared with a player's lag_ms in shortfall with a strict greater-than, so a lag of exactly
    // 3000 still keeps up.
    std::int64_t max_lag_ms = 3000;
    // Compared with the player's longest_gap_ms, also strictly, so a 2000 ms wait still passes.
    std::int64_t max_stall_ms = 2000;
    // A fraction of the expected frames, which are frame rate times media seconds. At 30 fps and
    // 20 media seconds, 0.95 requires 570 frames.
    double min_frames = 0.95;
};

constexpr const char* usage_text =
    "Usage: rtmp_load --port PORT [options]\n"
    "       rtmp_load --free-port      (prints a free loopback port)\n"
    "\n"
    "Plays rtmp://HOST:PORT/APP/STREAM with N players and reports delivered\n"
    "throughput, players that kept up, and the server's CPU time.\n"
    "\n"
    "  --host ADDR          server address (127.0.0.1)\n"
    "  --app NAME           application (live)\n"
    "  --stream NAME        stream name (s)\n"
    "  --players N          players connected in one burst (10)\n"
    "  --threads N          io threads of this client (4)\n"
    "  --wait-stream S      seconds to wait for the stream to be live (30)\n"
    "  --ramp-timeout S     seconds for every player to receive media (60)\n"
    "  --warmup S           seconds played before the window (3)\n"
    "  --window S           the measured window in seconds (20)\n"
    "  --buffer-ms MS       buffer length the players announce (3000)\n"
    "  --server-pid PID     the server process whose CPU time and peak RSS count\n"
    "\n"
    "A player keeps up when it plays through the window and\n"
    "  --max-lag-ms MS      its newest media is at most this far behind the pace\n"
    "                       it had at its best (3000)\n"
    "  --max-stall-ms MS    it never waits longer for media (2000)\n"
    "  --min-pace F         its media time advances at least F times as fast as\n"
    "                       real time (0.95)\n"
    "  --min-frames F       it gets at least F of the video frames of that media\n"
    "                       time, at the onMetaData frame rate (0.95)\n";

// Supplies the name and usage text that read_options and usage_error work with.
constexpr bench::program program{"rtmp_load", usage_text};

// Fills an options value from argv: the flags listed here plus those the base adds through with().
// It then rejects a zero port or a non-positive window through usage_error.
options parse_options(int argc, char** argv) {
    options o;
    program.read_options(argc, argv,
                         o.with({{"--stream", bench::into(o.stream)},
                                 {"--players", bench::into(o.players)},
                                 {"--wait-stream", bench::into(o.wait_stream)},
                                 {"--buffer-ms", bench::into(o.buffer_ms)},
                                 {"--max-lag-ms", bench::into(o.max_lag_ms)},
                                 {"--max-stall-ms", bench::into(o.max_stall_ms)},
                                 {"--min-frames", bench::into(o.min_frames)}}));
    if (o.port == 0) {
        program.usage_error("--port is required");
    }
    // The window divides every throughput and CPU figure later, so zero or a negative value would
    // make them meaningless.
    if (o.window <= 0) {
        program.usage_error("--window must be positive");
    }
    return o;
}

// Truncates toward zero, so 2.5 becomes 2500 ms and 0.0015 becomes 1 ms.
std::chrono::milliseconds seconds(double s) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000));
}

using io_lanes = bench::io_lanes<load_player>;

// Plays the stream with one player until media arrives: the players of the
// burst must find it live.
bool wait_for_stream(io_lanes& lanes, const bench::load_target& target, double timeout) {
    // One deadline covers all probes, not each attempt.
    const auto deadline = steady_clock::now() + seconds(timeout);
    std::string last_failure = "no answer";
    while (steady_clock::now() < deadline) {
        // Probes always run on the first lane. The burst players do not exist yet.
        auto& lane = lanes[0];
        auto probe = std::make_shared<load_player>(lane.io, target, lane.pool);
        // The start runs on the lane's io thread, while this thread only polls the probe's state.
        boost::asio::post(lane.io, [probe] { probe->start(); });
        // Polls every 20 ms until media arrives, the probe fails or the deadline passes.
        while (steady_clock::now() < deadline && !probe->receiving_media() &&
               probe->current_state() != load_player::state::failed) {
            std::this_thread::sleep_for(20ms);
        }
        const bool live = probe->receiving_media();
        player_sample last;
        // The sample and stop go through the lane. last is read right after, so the code expects
        // on() to have run the lambda by the time it returns.
        lanes.on(lane, [&] {
            last = probe->sample(steady_clock::now());
            probe->stop();
        });
        // The probe is stopped whether or not it found the stream live. Only its failure text
        // outlives it.
        if (live) {
            return true;
        }
        // An empty failure keeps the earlier text, so the final message names the latest known
        // failure or "no answer".
        if (!last.failure.empty()) {
            last_failure = last.failure;
        }
        // Pauses before the next probe so a dead stream is not hammered with connections.
        std::this_thread::sleep_for(250ms);
    }
    std::fprintf(stderr, "rtmp_load: the stream did not go live within %.0f s (%s)\n", timeout,
                 last_failure.c_str());
    return false;
}

// Every player's sample, lane by lane: the same order every time.
std::vector<player_sample> sample_all(io_lanes& lanes) {
    // One time point serves every player, so time-based values such as lag are taken at the same
    // instant.
    const auto now = steady_clock::now();
    return lanes.of_each_client([now](load_player& p) { return p.sample(now); });
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    // The min keeps p above 1 from indexing past the end.
    return values[std::min(at, values.size() - 1)];
}

// Why a player did not keep up through the window, or nothing when it did.
std::optional<std::string> shortfall(const options& o, const player_sample& a,
                                     const player_sample& b, double window,
                                     double reference_framerate) {
    // The checks run in a fixed order, and only the first that fires is reported. A failed player
    // is never judged on lag or pace.
    if (b.failed) {
        return "failed: " + b.failure;
    }
    // a is the sample before the window and b the one after. The player needs media before it and
    // must still be playing at its end.
    if (!a.has_media || !b.playing) {
        return std::string("not playing through the window");
    }
    if (b.lag_ms > o.max_lag_ms) {
        return std::string("fell behind");
    }
    if (b.longest_gap_ms > o.max_stall_ms) {
        return std::string("stalled");
    }
    // With a 20 s window and min_pace 0.95, media time must advance at least 19 s between the two
    // samples.
    const double media_seconds = static_cast<double>(b.newest_media_ms - a.newest_media_ms) / 1000;
    if (media_seconds < o.min_pace * window) {
        return std::string("media slower than real time");
    }
    // The onMetaData rate wins when the player saw one. Otherwise the best rate measured among all
    // players stands in.
    const double framerate = b.framerate > 0 ? b.framerate : reference_framerate;
    const auto frames = static_cast<double>(b.video_frames - a.video_frames);
    // If the reference rate is 0, this test can never fail.
    if (frames < o.min_frames * framerate * media_seconds) {
        return std::string("video frames missing");
    }
    return std::nullopt;
}

// What the players received in the window, and how many kept up.
struct window_figures {
    // The measured length of the window, not the requested one.
    double seconds = 0;
    std::uint64_t delivered = 0;
    std::size_t kept_up = 0;
    std::map<std::string, std::size_t> shortfalls;
    // mbps gets an entry for every player. The other lists only get entries for players that had
    // media at both samples, so their medians can cover fewer players.
    std::vector<double> mbps, pace, frame_rates, lags, gaps;
    // The largest onMetaData rate any player reported, or 0 when none did.
    double stream_framerate = 0;
};

// before and after must list the players in the same order. sample_all gives that, since it goes
// lane by lane both times.
window_figures judge(const options& o, const std::vector<player_sample>& before,
                     const std::vector<player_sample>& after, double window) {
    window_figures f;
    f.seconds = window;
    // Without onMetaData the best-served player tells the frame rate.
    double best_rate = 0;
    // A player with 600 new frames over 20000 ms of new media time gives 600*1000/20000 = 30 fps.
    // Players whose media time did not advance are skipped, which avoids dividing by zero.
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto media_ms = after[i].newest_media_ms - before[i].newest_media_ms;
        if (media_ms > 0) {
            best_rate = std::max(
                best_rate, static_cast<double>(after[i].video_frames - before[i].video_frames) *
                               1000 / static_cast<double>(media_ms));
        }
        f.stream_framerate = std::max(f.stream_framerate, after[i].framerate);
    }
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto& a = before[i];
        const auto& b = after[i];
        const std::uint64_t bytes = b.bytes - a.bytes;
        f.delivered += bytes;
        // Mbit/s over the window: 2,500,000 bytes in 20 s gives 2.5e6*8/1e6/20 = 1.0.
        f.mbps.push_back(static_cast<double>(bytes) * 8 / 1e6 / window);
        if (b.has_media && a.has_media) {
            const double media_seconds =
                static_cast<double>(b.newest_media_ms - a.newest_media_ms) / 1000;
            f.pace.push_back(media_seconds / window);
            f.frame_rates.push_back(media_seconds > 0
                                        ? static_cast<double>(b.video_frames - a.video_frames) /
                                              media_seconds
                                        : 0);
            f.lags.push_back(static_cast<double>(b.lag_ms));
            f.gaps.push_back(static_cast<double>(b.longest_gap_ms));
        }
        // Every player is counted once, either in kept_up or under the reason shortfall gave
        // first.
        if (const auto why = shortfall(o, a, b, window, best_rate)) {
            ++f.shortfalls[*why];
        } else {
            ++f.kept_up;
        }
    }
    return f;
}

// Prints readable lines, then one RESULT line of key=value fields that a script can parse.
void print_figures(const options& o, const window_figures& f, std::optional<double> ramp_seconds,
                   const bench::cpu_window& cpu) {
    const double window = f.seconds;
    const double total_mbps = static_cast<double>(f.delivered) * 8 / 1e6 / window;
    std::printf("players %zu, %zu io threads, window %.1f s after a %.1f s warm-up\n", o.players,
                o.threads, window, o.warmup);
    if (ramp_seconds) {
        std::printf("ramp: every player received media %.2f s after the burst\n", *ramp_seconds);
    } else {
        std::printf("ramp: not every player received media within %.0f s\n", o.ramp_timeout);
    }
    std::printf("delivered: %.1f Mbit/s in all, per player median %.3f min %.3f max %.3f\n",
                total_mbps, percentile(f.mbps, 0.5), percentile(f.mbps, 0), percentile(f.mbps, 1));
    std::printf("media seconds per second: median %.3f min %.3f\n", percentile(f.pace, 0.5),
                percentile(f.pace, 0));
    std::printf("video frames per media second: median %.2f min %.2f (onMetaData: %.2f)\n",
                percentile(f.frame_rates, 0.5), percentile(f.frame_rates, 0), f.stream_framerate);
    std::printf("lag at the end (ms): median %.0f p99 %.0f max %.0f\n", percentile(f.lags, 0.5),
                percentile(f.lags, 0.99), percentile(f.lags, 1));
    std::printf("longest wait for media (ms): median %.0f p99 %.0f max %.0f\n",
                percentile(f.gaps, 0.5), percentile(f.gaps, 0.99), percentile(f.gaps, 1));
    std::printf("kept up: %zu / %zu\n", f.kept_up, o.players);
    for (const auto& [why, count] : f.shortfalls) {
        std::printf("  %zu x %s\n", count, why.c_str());
    }

    // Percent of one core: 10 s of CPU over a 20 s window gives 50%.
    const double client_cpu_pct = cpu.own_seconds() / window * 100;
    std::string server_fields;
    // The server fields appear in RESULT only when the server's CPU time could be read.
    if (const auto server_cpu = cpu.server_seconds()) {
        const double server = *server_cpu;
        // 4 s of server CPU for 2e9 delivered bytes gives 2 s per GB. Nothing delivered gives 0
        // rather than a division by zero.
        const double per_gb =
            f.delivered > 0 ? server / (static_cast<double>(f.delivered) / 1e9) : 0;
        const auto peak_rss = cpu.server_peak_rss();
        // Bytes to MiB, or 0 when no peak was read.
        const double rss_mib = peak_rss ? static_cast<double>(*peak_rss) / 1048576 : 0;
        std::printf(
            "server: %.2f s CPU in the window (%.0f%% of one core), %.2f s per "
            "delivered GB, peak RSS %.1f MiB\n",
            server, server / window * 100, per_gb, rss_mib);
        char fields[256];
        std::snprintf(fields, sizeof fields,
                      " server_cpu_s=%.2f server_cpu_pct=%.0f cpu_s_per_gb=%.2f "
                      "server_peak_rss_mib=%.1f",
                      server, server / window * 100, per_gb, rss_mib);
        server_fields = fields;
    } else if (o.server_pid != 0) {
        std::printf("server: process %d could not be read (gone?)\n",
                    static_cast<int>(o.server_pid));
    }
    std::printf("client: %.0f%% of one core\n", client_cpu_pct);
    // ramp_s is -1 when the ramp timed out. The per-player figure divides by the configured player
    // count, not by the players that kept up.
    std::printf(
        "RESULT players=%zu kept_up=%zu total_mbps=%.1f per_player_mbps=%.3f "
        "ramp_s=%.2f client_cpu_pct=%.0f%s\n",
        o.players, f.kept_up, total_mbps,
        o.players ? total_mbps / static_cast<double>(o.players) : 0.0, ramp_seconds.value_or(-1),
        client_cpu_pct, server_fields.c_str());
}

// Seconds from the burst until every player receives media or has failed;
// nothing when the time runs out first.
std::optional<double> wait_for_ramp(io_lanes& lanes, std::size_t players,
                                    steady_clock::time_point burst, double timeout) {
    // Counted from the burst, so the time spent dispatching starts is included.
    const auto deadline = burst + seconds(timeout);
    while (steady_clock::now() < deadline) {
        std::size_t settled = 0;
        for (std::size_t i = 0; i < players; ++i) {
            // Player i is the (i / lane count)-th client of lanes[i], matching how run dealt them.
            // With 4 lanes, player 6 is client 1 of the lane lanes[6] names.
            const auto& p = *lanes[i].clients[i / lanes.size()];
            settled += p.receiving_media() || p.current_state() == load_player::state::failed;
        }
        // Failed players count as settled, so a ramp time can be reported even when some failed.
        // Those players show up later among the shortfalls.
        if (settled == players) {
            return seconds_between(burst, steady_clock::now());
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Returns 2 when the stream never went live and 0 once the figures are printed. Whether players
// kept up shows in the output, not in the exit code.
int run(const options& o) {
    auto target = o.target();
    target.stream = o.stream;
    target.buffer_ms = o.buffer_ms;

    io_lanes lanes(o.threads);
    // The stream is probed live first so the burst measures connecting players, not waiting for a
    // publisher.
    if (!wait_for_stream(lanes, target, o.wait_stream)) {
        return 2;
    }

    // Players are dealt to the lanes round-robin.
    for (std::size_t i = 0; i < o.players; ++i) {
        auto& lane = lanes[i];
        lane.clients.push_back(std::make_shared<load_player>(lane.io, target, lane.pool));
    }
    // Taken before the start calls are dispatched, so ramp time includes the dispatch.
    const auto burst = steady_clock::now();
    // Each lane starts its own players, so starts on different lanes are not done one after
    // another by a single thread.
    lanes.on_each([](std::size_t, io_lanes::lane& l) {
        for (auto& p : l.clients) {
            p->start();
        }
    });
    // A timed-out ramp does not stop the run. The warm-up and window follow regardless.
    const auto ramp_seconds = wait_for_ramp(lanes, o.players, burst, o.ramp_timeout);

    std::this_thread::sleep_for(seconds(o.warmup));
    // CPU accounting starts after the warm-up, so connection setup is left out of the window.
    bench::cpu_window cpu(o.server_pid);
    const auto window_start = steady_clock::now();
    const auto before = sample_all(lanes);

    std::this_thread::sleep_for(seconds(o.window));
    cpu.end();
    const auto after = sample_all(lanes);
    // The real elapsed time, since the sleep and the sampling can overrun o.window.
    const double window = seconds_between(window_start, steady_clock::now());
    // The lanes stop only after both samples are taken, because judge needs nothing more from the
    // players.
    lanes.stop();

    print_figures(o, judge(o, before, after, window), ramp_seconds, cpu);
    return 0;
}

// Port 0 lets the system pick a free loopback port. It is printed, and the acceptor closes it on
// return, so a later bind can take it.
int print_free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(0)});
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Only an exact lone "--free-port" skips option parsing.
        if (argc == 2 && std::string(argv[1]) == "--free-port") {
            return print_free_port();
        }
        return run(parse_options(argc, argv));
    } catch (const std::exception& e) {
        // Any exception ends the program with exit code 3, distinct from 2 for a stream that never
        // went live.
        std::fprintf(stderr, "rtmp_load: %s\n", e.what());
        return 3;
    }
}
