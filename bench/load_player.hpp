#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bench/load_connection.hpp"

namespace bench {

// A player's counters at one moment. Byte and frame counts are totals since
// it started; the gap is the longest wait for media since the sample before.
struct player_sample {
    bool playing = false;
    bool failed = false;
    std::string failure;
    std::uint64_t bytes = 0;
    std::uint64_t video_frames = 0;
    std::uint64_t audio_frames = 0;
    bool has_media = false;
    // The newest media timestamp, unwrapped (ms).
    std::int64_t newest_media_ms = 0;
    // The stream's video frame rate from its onMetaData; 0 when not told.
    double framerate = 0;
    // How far the newest media received is behind the pace at which media
    // arrived at its best: 0 for a player that keeps up, growing for one that
    // falls behind, and growing too while nothing arrives.
    std::int64_t lag_ms = 0;
    std::int64_t longest_gap_ms = 0;
};

// One RTMP player connection: play on the stream its connection created,
// and then reading the stream as a client does (acknowledgements included),
// counting what arrives.
//
// Other threads read only its state and `receiving_media()`; samples are
// taken by a handler posted to the player's context.
class load_player : public load_connection {
  public:
    load_player(boost::asio::io_context& io, const load_target& target, block_malloc_array& pool)
        : load_connection(io, target, pool) {}

    // On the player's thread; starts the next gap measurement.
    player_sample sample(steady_clock::time_point now);

    bool receiving_media() const noexcept { return has_media_.load(std::memory_order_relaxed); }

  private:
    void on_stream_created(std::uint32_t stream_id) override;
    void on_status(const std::string& code) override;
    void on_data(const std::uint8_t* body, std::uint32_t size) override;
    void on_media(std::uint8_t type, const std::uint8_t* body, std::uint32_t size,
                  std::uint32_t timestamp) override;

    std::atomic<bool> has_media_{false};

    std::uint64_t video_frames_ = 0;
    std::uint64_t audio_frames_ = 0;
    double framerate_ = 0;
    // Media timestamps unwrapped to 64 bits, and arrival times, in ms.
    std::uint32_t last_raw_timestamp_ = 0;
    std::int64_t last_timestamp_ = 0;
    std::int64_t newest_timestamp_ = 0;
    std::int64_t best_offset_ = 0;
    std::int64_t last_arrival_ = 0;
    std::int64_t longest_gap_ = 0;
};

}  // namespace bench
