/*
 * Publishes a preloaded FLV file as a live stream at real-time pace, looping it without end.
 * `flv_sample` reads every tag into memory once and works out how long one pass lasts; a
 * `load_publisher` sends the publish command after createStream, starts its clock on
 * NetStream.Publish.Start, and from then on `send_due` sends every tag whose media time has
 * passed. A steady timer wakes it for the next tag, and while a write is in flight it waits for
 * `on_drained` instead, so the queue never grows past what the socket takes.
 */
#include "bench/load_publisher.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "foundation/amf0.hpp"
#include "foundation/buffer.hpp"
#include "foundation/media_source_callbacks.hpp"
#include "rtmp/flv_stream_source.hpp"

namespace bench {

namespace {

namespace message_type = rtmp::message_type;

constexpr std::uint32_t publish_csid = 8;
constexpr std::uint32_t audio_csid = 4;
constexpr std::uint32_t video_csid = 6;
constexpr std::uint32_t data_csid = 5;
// An FLV tag's header and the size word after it.
constexpr std::uint64_t tag_framing_bytes = 11 + 4;

bool is_sequence_header(std::uint8_t type, const std::vector<std::uint8_t>& body) {
    if (body.size() < 2) {
        return false;
    }
    if (type == message_type::video) {
        return (body[0] & 0x0F) == 7 && body[1] == 0;
    }
    return type == message_type::audio && (body[0] >> 4) == 10 && body[1] == 0;
}

}  // namespace

flv_sample::flv_sample(const std::filesystem::path& file) {
    rtmp::flv_stream_source source(file);
    std::uint32_t last_video = 0;
    std::uint32_t video_step = 0;
    for (;;) {
        std::uint32_t size = 0;
        std::uint32_t timestamp = 0;
        std::uint8_t type = 0;
        std::int32_t status = 0;
        const std::uint8_t* body = source.read_tag(size, timestamp, type, status);
        if (body == nullptr) {
            break;
        }
        tag t{type, timestamp, std::vector<std::uint8_t>(body, body + size), false};
        t.setup = type == message_type::data_amf0 || is_sequence_header(type, t.body);
        if (type == message_type::video && !t.setup) {
            // Keeps the last forward step between media video frames; steps back or repeated
            // timestamps leave it unchanged.
            if (timestamp > last_video) {
                video_step = timestamp - last_video;
            }
            last_video = timestamp;
        }
        round_ms = std::max(round_ms, timestamp);
        tags.push_back(std::move(t));
    }
    if (std::none_of(tags.begin(), tags.end(), [](const tag& t) { return !t.setup; })) {
        throw std::runtime_error(file.string() + ": no media");
    }
    // A pass lasts up to the latest timestamp plus one video step, so the next pass starts one
    // frame after the last: frames every 40 ms up to 9960 give a round of 10000 ms.
    round_ms += video_step;
}

load_publisher::load_publisher(boost::asio::io_context& io, const load_target& target,
                               block_malloc_array& pool, const flv_sample& sample,
                               std::string stream_name)
    : load_connection(io, target, pool),
      sample_(sample),
      stream_name_(std::move(stream_name)),
      timer_(io) {}

publisher_sample load_publisher::sample() const {
    publisher_sample s;
    s.publishing = publishing();
    s.failed = current_state() == state::failed;
    s.failure = failure_;
    s.tag_bytes = tag_bytes_;
    s.media_ms = media_ms_;
    return s;
}

void load_publisher::finish() {
    finished_ = true;
    // Cancelling aborts the pending wait, whose handler then does nothing; `finished_` also stops
    // a later `on_drained` from sending.
    timer_.cancel();
}

void load_publisher::on_stream_created(std::uint32_t stream_id) {
    stream_id_ = stream_id;
    // Larger chunks than the default 128 bytes, as encoders send.
    chunks().send_chunk_size();
    own_buffer_writer body;
    amf0_string("publish").write(body);
    amf0_number(0).write(body);
    amf0_null().write(body);
    amf0_string(stream_name_).write(body);
    amf0_string("live").write(body);
    chunks().write_message(chunks().open_output_stream(publish_csid), message_type::command_amf0,
                           stream_id, 0, body.data, body.size);
    chunks().flush();
}

void load_publisher::on_status(const std::string& code) {
    // Answers only the first Publish.Start; a repeat would restart the clock.
    if (code != "NetStream.Publish.Start" || publishing()) {
        return;
    }
    set_streaming();
    // Media time zero is this moment: a tag is due when its round's start plus its timestamp has
    // elapsed.
    started_ = steady_clock::now();
    send_due();
}

void load_publisher::on_drained() {
    if (waiting_) {
        waiting_ = false;
        send_due();
    }
}

void load_publisher::send_due() {
    if (finished_ || stopped() || current_state() == state::failed) {
        return;
    }
    // While a write is in flight, nothing more is queued and no timer is armed; `on_drained`
    // resumes sending.
    if (writing()) {
        waiting_ = true;
        return;
    }
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started_)
            .count();
    bool sent = false;
    for (;;) {
        // Wrapping happens here, before the tag is read, so `next_` is always a valid index for
        // `await_next`.
        if (next_ == sample_.tags.size()) {
            next_ = 0;
            first_round_ = false;
            round_start_ms_ += sample_.round_ms;
        }
        const auto& tag = sample_.tags[next_];
        // Metadata and sequence headers are sent in the first pass only; the server keeps them for
        // later players.
        if (tag.setup && !first_round_) {
            ++next_;
            continue;
        }
        const std::int64_t media_ms = round_start_ms_ + tag.timestamp;
        if (media_ms > elapsed_ms) {
            break;
        }
        send(tag, media_ms);
        sent = true;
        ++next_;
    }
    if (sent) {
        chunks().flush();
    }
    await_next();
}

void load_publisher::send(const flv_sample::tag& tag, std::int64_t media_ms) {
    const auto timestamp = static_cast<std::uint32_t>(media_ms);
    if (tag.type == message_type::data_amf0) {
        // A stream's metadata is published as "@setDataFrame" for the server
        // to keep; the file's tag is what follows it.
        own_buffer_writer body;
        amf0_string("@setDataFrame").write(body);
        body.write_bytes(tag.body.data(), static_cast<std::uint32_t>(tag.body.size()));
        chunks().write_message(chunks().open_output_stream(data_csid), tag.type, stream_id_,
                               timestamp, body.data, body.size);
    } else {
        chunks().write_message(
            chunks().open_output_stream(tag.type == message_type::video ? video_csid : audio_csid),
            tag.type, stream_id_, timestamp, tag.body.data(),
            static_cast<std::uint32_t>(tag.body.size()));
        media_ms_ = std::max(media_ms_, media_ms);
    }
    // Counts bytes as the FLV file holds them, so a data tag counts its file body and not the
    // added "@setDataFrame" name.
    tag_bytes_ += tag_framing_bytes + tag.body.size();
}

void load_publisher::await_next() {
    const auto& tag = sample_.tags[next_];
    // The expiry is absolute from `started_`, so late wakeups do not accumulate drift.
    timer_.expires_at(started_ + std::chrono::milliseconds(round_start_ms_ + tag.timestamp));
    timer_.async_wait([self = std::static_pointer_cast<load_publisher>(shared_from_this())](
                          const boost::system::error_code& error) {
        if (!error) {
            self->send_due();
        }
    });
}

}  // namespace bench
