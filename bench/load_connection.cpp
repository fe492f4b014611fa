/*
 * Drives the client side of one RTMP connection from TCP connect through the plain handshake,
 * connect and createStream, then hands the stream to a subclass through its hooks. Reads go
 * through one fixed buffer into either the handshake collector or, once that is done, the chunk
 * layer, whose messages are routed by type. Every outgoing byte, handshake packets and chunk layer
 * output alike, passes through `queue`, which keeps one async_write in flight at a time. Any
 * exception from parsing ends in `fail`, which records the reason and closes the socket.
 */
#include "bench/load_connection.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "bench/amf0_fields.hpp"
#include "foundation/amf0.hpp"
#include "foundation/buffer.hpp"
#include "rtmp/rtmp_handshake.hpp"

namespace bench {

namespace {

using rtmp::rtmp_handshake;
namespace message_type = rtmp::message_type;

constexpr std::size_t read_size = 16384;
constexpr double connect_transaction = 1;
constexpr double create_stream_transaction = 2;
constexpr std::uint32_t command_csid = 3;

// The bytes of a block taken from the pool.
block_buffer block_of(block_malloc_array& pool, const void* data, std::uint32_t size) {
    // Picks the smallest power of two no smaller than `size`, starting at the pool's base: with a
    // base below 12, a size of 3000 gets exponent 12, a 4096-byte block.
    unsigned exponent = block_malloc_array::base_exponent;
    while ((1u << exponent) < size) {
        ++exponent;
    }
    block_buffer block = pool(exponent);
    std::memcpy(block.data(), data, size);
    block.set_size(size);
    return block;
}

// A plain C0+C1: version 3, time 0, a zero version word and filler.
std::vector<std::uint8_t> plain_c0c1() {
    // Bytes 1 to 8, the time and the zero word, stay zero; only index 9 onward gets filler.
    std::vector<std::uint8_t> bytes(rtmp_handshake::c0c1_size, 0);
    bytes[0] = 3;
    std::minstd_rand filler(std::random_device{}());
    for (std::size_t i = 9; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(filler());
    }
    return bytes;
}

}  // namespace

load_connection::load_connection(boost::asio::io_context& io, const load_target& target,
                                 block_malloc_array& pool)
    : socket_(io), target_(target), pool_(pool), read_buffer_(read_size) {
    // The chunk layer takes its blocks from the same pool as the handshake packets.
    callbacks_.allocate = [this](unsigned exponent) { return pool_(exponent); };
    // The client's chunk layer writes every message into its blocks: an
    // item is its block alone.
    callbacks_.send = [this](rtmp::output_item& item) {
        // The block is moved out and the item reset, so the item no longer holds what the write
        // queue now owns.
        queue(std::move(item.block()));
        item.reset();
        return true;
    };
}

void load_connection::start() {
    // The handler holds `self`, keeping the connection alive until the connect completes even if
    // every other owner lets go.
    socket_.async_connect(target_.endpoint,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                              if (error) {
                                  self->fail("connect: " + error.message());
                              } else {
                                  self->on_connected();
                              }
                          });
}

void load_connection::stop() {
    // Closing cancels pending reads and writes; their handlers then call `fail`, which returns at
    // once because `stopped_` is set, so a stop is never recorded as a failure.
    stopped_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void load_connection::on_connected() {
    if (stopped_) {
        return;
    }
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    state_ = state::handshaking;
    const auto c0c1 = plain_c0c1();
    // C0+C1 is queued before the first read so the server gets it while the client waits for S0.
    queue(block_of(pool_, c0c1.data(), static_cast<std::uint32_t>(c0c1.size())));
    read_more();
}

void load_connection::read_more() {
    socket_.async_read_some(
        boost::asio::buffer(read_buffer_),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
            if (error) {
                // End of stream is reported plainly; any other error, including the abort after
                // `fail` closed the socket, goes to `fail`, which ignores repeats.
                self->fail(error == boost::asio::error::eof ? "closed by the server"
                                                            : "read: " + error.message());
                return;
            }
            self->on_read(count);
        });
}

void load_connection::on_read(std::size_t count) {
    if (stopped_) {
        return;
    }
    bytes_received_ += count;
    try {
        // `chunks_` exists only once the handshake is complete, so it tells which phase the bytes
        // belong to.
        if (chunks_) {
            chunks_->on_data(read_buffer_.data(), static_cast<std::uint32_t>(count));
        } else {
            on_handshake_bytes(read_buffer_.data(), count);
        }
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    // No new read is started after a failure; the socket is already closed.
    if (current_state() != state::failed) {
        read_more();
    }
}

void load_connection::on_handshake_bytes(const std::uint8_t* data, std::size_t count) {
    // Takes only what is still missing of S0+S1+S2, so bytes after S2 in the same read are left
    // for the chunk layer.
    const std::size_t wanted = rtmp_handshake::answer_size - handshake_.size();
    const std::size_t taken = std::min(wanted, count);
    handshake_.insert(handshake_.end(), data, data + taken);
    if (handshake_.size() < rtmp_handshake::answer_size) {
        return;
    }
    if (handshake_[0] != 3) {
        throw std::runtime_error("handshake: S0 is not version 3");
    }
    // C2 echoes S1.
    queue(block_of(pool_, handshake_.data() + 1, rtmp_handshake::packet_size));
    handshake_.clear();
    // The collector is released for good; it is never needed again on this connection.
    handshake_.shrink_to_fit();

    chunks_ = std::make_unique<rtmp::rtmp_chunkstreams>(callbacks_, 0);
    chunks_->message_handler = [this](const std::uint8_t* body, std::uint32_t size,
                                      std::uint32_t timestamp, std::uint8_t type,
                                      std::uint32_t) { on_message(body, size, timestamp, type); };
    state_ = state::connecting_app;
    // connect is queued behind C2, so the server sees C2 first.
    send_connect();
    // Bytes that arrived with S2 are the server's first chunks; feeding them only after the
    // message handler is set keeps them from being lost.
    if (count > taken) {
        chunks_->on_data(data + taken, static_cast<std::uint32_t>(count - taken));
    }
}

void load_connection::queue(block_buffer block) {
    if (stopped_ || current_state() == state::failed) {
        return;
    }
    // Only the front block is ever being written; later blocks wait in order behind it.
    out_.push_back(std::move(block));
    if (!writing_) {
        write_next();
    }
}

void load_connection::write_next() {
    writing_ = true;
    // The front stays in the deque until its write completes, so the buffer handed to async_write
    // remains valid.
    const block_buffer& front = out_.front();
    boost::asio::async_write(
        socket_, boost::asio::buffer(front.data(), front.size()),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            // Cleared before any further step so `writing()` is accurate when `on_drained` runs.
            self->writing_ = false;
            if (error) {
                self->fail("write: " + error.message());
                return;
            }
            self->out_.pop_front();
            if (!self->out_.empty()) {
                self->write_next();
            } else {
                // Fires only when the queue is empty, which lets a subclass wait for back pressure
                // to clear.
                self->on_drained();
            }
        });
}

void load_connection::fail(std::string why) {
    // Keeps the first reason only, and records none after `stop`.
    if (stopped_ || current_state() == state::failed) {
        return;
    }
    failure_ = std::move(why);
    state_ = state::failed;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void load_connection::on_message(const std::uint8_t* body, std::uint32_t size,
                                 std::uint32_t timestamp, std::uint8_t type) {
    switch (type) {
        case message_type::command_amf0:
            on_command(body, size);
            break;
        case message_type::audio:
        case message_type::video:
            on_media(type, body, size, timestamp);
            break;
        case message_type::data_amf0:
            on_data(body, size);
            break;
        default:
            break;
    }
}

void load_connection::on_media(std::uint8_t, const std::uint8_t*, std::uint32_t, std::uint32_t) {}

void load_connection::on_data(const std::uint8_t*, std::uint32_t) {}

void load_connection::on_command(const std::uint8_t* body, std::uint32_t size) {
    buffer_reader in(body, size);
    const std::string name = text_of(amf0_read_value(in).get());
    const auto transaction = number_of(amf0_read_value(in).get());
    // The transaction numbers tell the two _result answers apart: 1 answers connect, 2 answers
    // createStream.
    if (name == "_result" && transaction == connect_transaction) {
        state_ = state::creating_stream;
        send_create_stream();
    } else if (name == "_result" && transaction == create_stream_transaction) {
        amf0_read_value(in);  // the null command object
        const auto stream_id = number_of(amf0_read_value(in).get());
        // A missing or zero stream id is treated as a failed createStream.
        if (!stream_id || *stream_id < 1) {
            throw std::runtime_error("createStream: no stream id");
        }
        on_stream_created(static_cast<std::uint32_t>(*stream_id));
    } else if (name == "_error") {
        amf0_read_value(in);
        // The first value after the name is the transaction number, then the null; the reason
        // comes from the status object's code.
        throw std::runtime_error("_error " + status_of(amf0_read_value(in).get()).first);
    } else if (name == "onStatus") {
        amf0_read_value(in);
        const auto [code, level] = status_of(amf0_read_value(in).get());
        // Only an error-level status ends the connection; any other level goes to the subclass.
        if (level == "error") {
            throw std::runtime_error(code);
        }
        on_status(code);
    }
}

void load_connection::send_connect() {
    own_buffer_writer body;
    amf0_string("connect").write(body);
    amf0_number(connect_transaction).write(body);
    amf0_object command;
    command.insert("app", std::make_unique<amf0_string>(target_.app));
    command.insert("flashVer", std::make_unique<amf0_string>("LNX 9,0,124,2"));
    command.insert("tcUrl", std::make_unique<amf0_string>(target_.tc_url));
    command.insert("fpad", std::make_unique<amf0_bool>(false));
    command.insert("capabilities", std::make_unique<amf0_number>(15));
    command.insert("audioCodecs", std::make_unique<amf0_number>(4071));
    command.insert("videoCodecs", std::make_unique<amf0_number>(252));
    command.insert("videoFunction", std::make_unique<amf0_number>(1));
    command.write(body);
    // Sent on stream id 0 with timestamp 0; `flush` pushes the chunks through `callbacks_.send`
    // into the write queue.
    chunks_->write_message(chunks_->open_output_stream(command_csid), message_type::command_amf0, 0,
                           0, body.data, body.size);
    chunks_->flush();
}

void load_connection::send_create_stream() {
    own_buffer_writer body;
    amf0_string("createStream").write(body);
    amf0_number(create_stream_transaction).write(body);
    amf0_null().write(body);
    chunks_->write_message(chunks_->open_output_stream(command_csid), message_type::command_amf0, 0,
                           0, body.data, body.size);
    // The message after the transaction number is a single null command object.
    chunks_->flush();
}

}  // namespace bench
