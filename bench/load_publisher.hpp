#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/load_connection.hpp"

namespace bench {

// The tags of a pre-encoded FLV file in memory, which every publisher of a
// load sends again and again.
struct flv_sample {
    struct tag {
        std::uint8_t type;
        std::uint32_t timestamp;
        std::vector<std::uint8_t> body;
        // The onMetaData message and the sequence headers: sent once, before
        // the first round, as an encoder that sends one stream does.
        bool setup;
    };

    // Throws when the file is no FLV file or holds no media.
    explicit flv_sample(const std::filesystem::path& file);

    std::vector<tag> tags;
    // Where the next round's timestamps start: the last tag's time and one
    // video frame more.
    std::uint32_t round_ms = 0;
};

// A publisher's counters at one moment, totals since it started.
struct publisher_sample {
    bool publishing = false;
    bool failed = false;
    std::string failure;
    // The FLV tags sent (header, body and trailer, as a file would hold
    // them), so that a recording's bytes compare with them.
    std::uint64_t tag_bytes = 0;
    // The media time sent, from the first tag.
    std::int64_t media_ms = 0;
};

// One RTMP publisher: publish on the stream its connection created, and then
// the sample's tags, each when its time has come since publishing started,
// as `ffmpeg -re -stream_loop -1 -c copy` does. A tag that is due while the
// socket has not taken the last ones waits for it, so a server that does not
// keep up holds the publisher back instead of filling its memory.
class load_publisher : public load_connection {
  public:
    load_publisher(boost::asio::io_context& io, const load_target& target, block_malloc_array& pool,
                   const flv_sample& sample, std::string stream_name);

    // On the publisher's thread.
    publisher_sample sample() const;
    // Sends nothing more; on the publisher's thread. What is sent goes on
    // reaching the socket: `idle()` tells when it has.
    void finish();
    bool idle() const noexcept { return !writing(); }

    bool publishing() const noexcept { return current_state() == state::streaming; }

  private:
    void on_stream_created(std::uint32_t stream_id) override;
    void on_status(const std::string& code) override;
    void on_drained() override;

    void send_due();
    void send(const flv_sample::tag& tag, std::int64_t media_ms);
    void await_next();

    const flv_sample& sample_;
    const std::string stream_name_;
    boost::asio::steady_timer timer_;
    std::uint32_t stream_id_ = 0;
    bool finished_ = false;
    bool waiting_ = false;

    steady_clock::time_point started_;
    std::size_t next_ = 0;
    std::int64_t round_start_ms_ = 0;
    bool first_round_ = true;

    std::uint64_t tag_bytes_ = 0;
    std::int64_t media_ms_ = 0;
};

}  // namespace bench
