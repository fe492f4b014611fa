#include "bench/load_player.hpp"

#include <algorithm>
#include <exception>

#include "bench/amf0_fields.hpp"
#include "foundation/amf0.hpp"
#include "foundation/buffer.hpp"

namespace bench {

namespace {

namespace message_type = rtmp::message_type;

constexpr std::uint32_t play_csid = 8;
// Live, or recorded when nothing of that name is live.
constexpr double play_live_or_recorded = -2000;

std::int64_t milliseconds_of(steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Sequence headers are replayed to every joining player out of their time:
// they say nothing about how live the stream is.
bool is_sequence_header(std::uint8_t type, const std::uint8_t* body, std::uint32_t size) {
    if (size < 2) {
        return false;
    }
    if (type == message_type::video) {
        return (body[0] & 0x0F) == 7 && body[1] == 0;
    }
    return (body[0] >> 4) == 10 && body[1] == 0;
}

}  // namespace

void load_player::on_status(const std::string& code) {
    if (code == "NetStream.Play.Start") {
        set_streaming();
    }
}

// Data messages are the publisher's: one we cannot read is skipped, as a
// player does.
void load_player::on_data(const std::uint8_t* body, std::uint32_t size) try {
    buffer_reader in(body, size);
    if (text_of(amf0_read_value(in).get()) != "onMetaData") {
        return;
    }
    const auto values = amf0_read_value(in);
    if (values && (values->marker == amf0_object::type_marker ||
                   values->marker == amf0_mixed_array::type_marker)) {
        const auto& metadata = static_cast<const amf0_keyed&>(*values);
        framerate_ = number_of(metadata.find("framerate")).value_or(framerate_);
    }
} catch (const std::exception&) {
}

void load_player::on_media(std::uint8_t type, const std::uint8_t* body, std::uint32_t size,
                           std::uint32_t timestamp) {
    ++(type == message_type::video ? video_frames_ : audio_frames_);
    if (is_sequence_header(type, body, size)) {
        return;
    }
    const std::int64_t now = milliseconds_of(steady_clock::now());
    if (!has_media_) {
        last_timestamp_ = newest_timestamp_ = timestamp;
        best_offset_ = now - timestamp;
        last_arrival_ = now;
        has_media_ = true;
    } else {
        // Audio and video interleave a little out of order: a step back is
        // a step back, not a wrap.
        last_timestamp_ += static_cast<std::int32_t>(timestamp - last_raw_timestamp_);
        newest_timestamp_ = std::max(newest_timestamp_, last_timestamp_);
        best_offset_ = std::min(best_offset_, now - last_timestamp_);
        longest_gap_ = std::max(longest_gap_, now - last_arrival_);
        last_arrival_ = now;
    }
    last_raw_timestamp_ = timestamp;
}

player_sample load_player::sample(steady_clock::time_point at) {
    const std::int64_t now = milliseconds_of(at);
    player_sample s;
    s.playing = current_state() == state::streaming;
    s.failed = current_state() == state::failed;
    s.failure = failure_;
    s.bytes = bytes_received_;
    s.video_frames = video_frames_;
    s.audio_frames = audio_frames_;
    s.has_media = has_media_;
    s.newest_media_ms = newest_timestamp_;
    s.framerate = framerate_;
    if (has_media_) {
        s.lag_ms = std::max<std::int64_t>(0, now - newest_timestamp_ - best_offset_);
        s.longest_gap_ms = std::max(longest_gap_, now - last_arrival_);
    }
    longest_gap_ = 0;
    return s;
}

void load_player::on_stream_created(std::uint32_t stream_id) {
    own_buffer_writer body;
    amf0_string("play").write(body);
    amf0_number(0).write(body);
    amf0_null().write(body);
    amf0_string(target().stream).write(body);
    amf0_number(play_live_or_recorded).write(body);
    chunks().write_message(chunks().open_output_stream(play_csid), message_type::command_amf0,
                           stream_id, 0, body.data, body.size);

    // Set Buffer Length, a user control event on the control stream.
    own_buffer_writer event;
    event.write_u16_be(rtmp::user_control::set_buffer_length);
    event.write_u32_be(stream_id);
    event.write_u32_be(target().buffer_ms);
    chunks().write_message(chunks().open_output_stream(rtmp::rtmp_chunkstreams::control_csid),
                           message_type::user_control, 0, 0, event.data, event.size);
    chunks().flush();
}

}  // namespace bench
