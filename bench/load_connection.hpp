#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/block_pool.hpp"
#include "rtmp/connection_callbacks.hpp"
#include "rtmp/rtmp_chunkstreams.hpp"

namespace bench {

using steady_clock = std::chrono::steady_clock;

inline double seconds_between(steady_clock::time_point a, steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Where the load's clients go and which stream they play or publish.
struct load_target {
    boost::asio::ip::tcp::endpoint endpoint;
    std::string app = "live";
    std::string tc_url;
    std::string stream = "s";
    // Sent as the stream's buffer length, as a player's client does.
    std::uint32_t buffer_ms = 3000;
};

// The client side of one RTMP connection of a load: the plain handshake,
// connect and createStream, and then what the stream's user (a player, a
// publisher) makes of it through the hooks below.
//
// Every handler of a connection runs on its io_context, which one thread
// runs: a connection needs no lock. Other threads read only its state.
class load_connection : public std::enable_shared_from_this<load_connection> {
  public:
    enum class state {
        connecting,
        handshaking,
        connecting_app,
        creating_stream,
        streaming,
        failed
    };

    load_connection(boost::asio::io_context& io, const load_target& target,
                    block_malloc_array& pool);
    virtual ~load_connection() = default;

    load_connection(const load_connection&) = delete;
    load_connection& operator=(const load_connection&) = delete;

    void start();
    // Closes the connection; what follows is no failure. On its thread.
    void stop();

    state current_state() const noexcept { return state_.load(std::memory_order_relaxed); }

  protected:
    // createStream was answered: the stream is the user's.
    virtual void on_stream_created(std::uint32_t stream_id) = 0;
    // An onStatus of the stream that is no error.
    virtual void on_status(const std::string& code) = 0;
    virtual void on_media(std::uint8_t type, const std::uint8_t* body, std::uint32_t size,
                          std::uint32_t timestamp);
    virtual void on_data(const std::uint8_t* body, std::uint32_t size);
    // Every write queued before has reached the socket.
    virtual void on_drained() {}

    void set_streaming() noexcept { state_ = state::streaming; }
    void fail(std::string why);
    bool stopped() const noexcept { return stopped_; }
    bool writing() const noexcept { return writing_; }
    rtmp::rtmp_chunkstreams& chunks() { return *chunks_; }
    const load_target& target() const noexcept { return target_; }

    std::string failure_;
    // Bytes read from the server.
    std::uint64_t bytes_received_ = 0;

  private:
    void on_connected();
    void read_more();
    void on_read(std::size_t count);
    void on_handshake_bytes(const std::uint8_t* data, std::size_t count);
    void queue(block_buffer block);
    void write_next();

    void on_message(const std::uint8_t* body, std::uint32_t size, std::uint32_t timestamp,
                    std::uint8_t type);
    void on_command(const std::uint8_t* body, std::uint32_t size);
    void send_connect();
    void send_create_stream();

    boost::asio::ip::tcp::socket socket_;
    const load_target& target_;
    block_malloc_array& pool_;
    rtmp::connection_callbacks callbacks_;
    std::unique_ptr<rtmp::rtmp_chunkstreams> chunks_;

    std::vector<std::uint8_t> read_buffer_;
    // S0+S1+S2 while it arrives.
    std::vector<std::uint8_t> handshake_;
    std::deque<block_buffer> out_;
    bool writing_ = false;
    bool stopped_ = false;

    std::atomic<state> state_{state::connecting};
};

}  // namespace bench
