/*
 * Drives one RTMP net stream as a live or recorded player or as a publisher. bind gives the net
 * stream callbacks that each own the handler, and the handler keeps a mode of idle, playing or
 * publishing: play and publish refuse each other's mode, call stop() to end what ran before, then
 * set their own. A recorded publish is asynchronous: its answer is deferred until the finisher and
 * a writer lane have opened a recorder, and publish_attempt_ lets a late result see that the
 * stream was stopped or published again meanwhile. Publisher media goes to the live stream, whose
 * players include the recorder's sinks.
 */
#include "qen/qen_stream_handler.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "qen/stream_policy.hpp"

namespace qen {
namespace {

// A recorded player paces against the client's buffer, within these bounds.
std::uint32_t recorded_buffer_length(std::uint32_t milliseconds) {
    // E.g. a client buffer of 1000 ms gives 5000, 30000 stays 30000, 120000 gives 60000.
    return std::clamp<std::uint32_t>(milliseconds, 5000, 60000);
}

}  // namespace

qen_stream_handler::qen_stream_handler(rtmp::rtmp_live_streams& live_streams,
                                       recording_services& recordings,
                                       std::shared_ptr<qen_connection_context> context,
                                       rtmp::rtmp_server_netstream& netstream,
                                       rtmp::rtmp_server_connection& connection)
    : live_streams_(live_streams),
      recordings_(recordings),
      connection_(connection),
      netstream_(netstream),
      context_(std::move(context)) {
    // Every play and publish dereferences context_->app, so a handler without one fails here and
    // the throw leaves on_create_netstream.
    if (!context_ || !context_->app) {
        throw std::runtime_error("App not set");
    }
}

qen_stream_handler::~qen_stream_handler() = default;

void qen_stream_handler::bind(const std::shared_ptr<qen_stream_handler>& handler) {
    rtmp::rtmp_server_netstream& s = handler->netstream_;
    // The calls go through h; keep is captured only to own the handler.
    qen_stream_handler* h = handler.get();
    // Every callback holds the handler; the net stream drops them when it is
    // destroyed, after destroy_handler has stopped what the handler ran.
    auto keep = handler;
    s.play_handler = [keep, h](light_string name, double start, double duration, bool reset) {
        return h->on_play(name, start, duration, reset);
    };
    s.pause_handler = [keep, h](bool pause, bool toggle, double ms) {
        h->on_pause(pause, toggle, ms);
    };
    s.close_stream_handler = [keep, h] { h->on_close(); };
    s.destroy_handler = [keep, h] { h->stop(); };
    s.publish_handler = [keep, h](light_string name, light_string type) {
        return h->on_publish(name, type);
    };
    s.video_handler = [keep, h](const std::uint8_t* data, std::uint32_t size, std::uint32_t time) {
        h->on_video(data, size, time);
    };
    s.audio_handler = [keep, h](const std::uint8_t* data, std::uint32_t size, std::uint32_t time) {
        h->on_audio(data, size, time);
    };
    s.data_handler = [keep, h](buffer_reader& message, std::uint32_t time) {
        h->on_data(message, time);
    };
    s.data_amf3_handler = [keep, h](buffer_reader& message, std::uint32_t time) {
        h->on_data_amf3(message, time);
    };
    s.buffer_length_handler = [keep, h](std::uint32_t ms) { h->on_set_buffer_length(ms); };
    s.receive_video_handler = [keep, h](bool receive) { h->on_receive_video(receive); };
    s.receive_audio_handler = [keep, h](bool receive) { h->on_receive_audio(receive); };
    s.seek_handler = [keep, h](double ms) { return h->on_seek(ms); };
    s.pause_raw_handler = [keep, h](bool pause, double ms) { h->on_pause_raw(pause, ms); };
    s.call_handler = [keep, h](light_string name, double transaction, buffer_reader& args) {
        h->on_call(name, transaction, args);
    };
}

void qen_stream_handler::refuse(const policy_refusal& refusal) {
    // A status-level message with the refusal's code and description; the play or publish itself
    // then returns false.
    netstream_.send_status(refusal.code, refusal.description, "status");
}

// Refused while publishing, on an empty name, by the app's play policy for the connect query, or
// for a name parse_play_name rejects. A negative start tries the live stream first; a live stream
// that play() declines, or any start of 0 or more, falls back to a recorded file.
bool qen_stream_handler::on_play(light_string name, double start, double, bool) {
    if (mode_ == mode::publishing || name.empty()) {
        return false;
    }
    const qen_app& app = *context_->app;
    if (const auto refusal = play_refusal(app, context_->query)) {
        refuse(*refusal);
        return false;
    }
    // Ends a previous play of this stream, so a second play replaces the first.
    stop();

    const auto request = parse_play_name(name.view());
    if (!request) {
        return false;
    }
    mode_ = mode::playing;

    if (start < 0) {
        auto player = std::make_unique<rtmp::rtmp_live_stream_player>(
            live_streams_, connection_.send_queue(), netstream_, connection_.context());
        player->set_buffer_length(buffer_length_);
        // Live streams are keyed by application key and bare name, e.g. key "app" and name "cam1"
        // give "app/cam1", the key publish_live uses.
        if (player->play(start, app.key() + "/" + request->bare_name)) {
            live_player_ = std::move(player);
            return true;
        }
    }
    // A client that asks to start later (rtmpdump -A) starts at the keyframe
    // at or before that time.
    return play_recorded(request->file_name, request->format, rtmp::wire_uint32(start).value_or(0));
}

bool qen_stream_handler::play_recorded(const std::string& file_name, const std::string& format,
                                       std::uint32_t from) {
    try {
        auto source = open_file_source(context_->app->directory() + "/" + file_name, format);
        auto player = std::make_shared<rtmp::rtmp_recorded_stream_player>(source->callbacks(),
                                                                          netstream_, connection_);
        // The recorded player gets the clamped length; the live player takes the client's value as
        // it is.
        player->set_buffer_length(recorded_buffer_length(buffer_length_));
        if (!player->start(from)) {
            return false;  // no room for the media chunk streams
        }
        // Player and source are kept only once start succeeds; otherwise both go with the locals.
        recorded_player_ = std::move(player);
        media_source_ = std::move(source);
        return true;
    } catch (const std::exception&) {
        // An unknown format or a missing or invalid file: a plain refusal.
        return false;
    }
}

// True when a live publish without recording succeeded or when the answer was deferred; false is
// an immediate refusal.
bool qen_stream_handler::on_publish(light_string name, light_string) {
    if (mode_ == mode::playing || name.empty()) {
        return false;
    }
    const qen_app& app = *context_->app;
    if (const auto refusal = publish_refusal(app, context_->query)) {
        refuse(*refusal);
        return false;
    }
    stop();
    mode_ = mode::publishing;

    const auto checked_name = publish_stream_name(app, name.view());
    if (!checked_name) {
        return false;
    }
    const std::string& stream_name = *checked_name;
    // The app's publish_format, "zpk" when unset, chooses the recording format; "none" publishes
    // live without a recorder.
    const std::string format = app.get<std::string>("publish_format", "zpk");
    if (format == "none") {
        return publish_live(stream_name, nullptr);
    }
    // The recording is opened on a writer lane's file thread (its lock
    // file, its writer, the resume of its index), once the name's last
    // recording, which a publish that has just ended may still be finishing,
    // is complete; the publish is answered then, on this thread, which goes
    // on serving its other connections meanwhile.
    const std::uint64_t attempt = ++publish_attempt_;
    netstream_.defer_publish_answer();
    const std::string base_path = app.directory() + "/" + stream_name;
    recording_services& recordings = recordings_;
    // The handler is held only weakly, so a net stream destroyed while its recording opens does
    // not keep its handler alive.
    recordings.finisher.after_finished(base_path, [&recordings, handler = weak_from_this(), attempt,
                                                   stream_name, format, base_path,
                                                   thread = connection_.executor()] {
        qen_stream_recorder::open(
            recordings.writers, {format}, base_path, recordings.options,
            [handler, attempt, stream_name, thread](
                std::unique_ptr<qen_stream_recorder> recorder,
                const qen_stream_recorder::open_failure& failure) {
                // Back to the connection's executor, so publish_recorded runs on the thread that
                // serves this net stream.
                boost::asio::post(thread, [handler, attempt, stream_name, failure,
                                           recorder = std::move(recorder)]() mutable {
                    if (const auto self = handler.lock()) {
                        self->publish_recorded(attempt, stream_name, std::move(recorder), failure);
                    }
                });
            });
    });
    return true;
}

void qen_stream_handler::publish_recorded(std::uint64_t attempt, const std::string& stream_name,
                                          std::unique_ptr<qen_stream_recorder> recorder,
                                          const qen_stream_recorder::open_failure& failure) {
    if (attempt != publish_attempt_) {
        // The stream stopped, or was published again meanwhile.
        recordings_.finisher.finish(std::move(recorder));
        return;
    }
    // Refused with the Failed status and logged, unlike a recorder refused for its name.
    if (!recorder && failure.unwritable) {
        // Not the client's fault, nor the name's: the operator must act.
        std::cerr << "Publish of " << context_->app->key() << "/" << stream_name
                  << " refused, its recording cannot be written: " << failure.reason << std::endl;
        netstream_.refuse_publish("NetStream.Publish.Failed", "The recording cannot be written");
        return;
    }
    if (!recorder) {
        // Another publisher holds the name's lock, or its recording has
        // ended: refused as a bad name.
        netstream_.answer_publish(false);
        return;
    }
    // publish_live may still refuse when another publisher took the name first; the recorder then
    // goes to the finisher and the answer is false.
    netstream_.answer_publish(publish_live(stream_name, std::move(recorder)));
}

bool qen_stream_handler::publish_live(const std::string& stream_name,
                                      std::unique_ptr<qen_stream_recorder> recorder) {
    rtmp::rtmp_live_stream* stream =
        live_streams_.publish(context_->app->key() + "/" + stream_name);
    if (!stream) {
        // Someone else publishes the name.
        recordings_.finisher.finish(std::move(recorder));
        return false;
    }
    published_ = stream;
    if (recorder) {
        // The recorder joins the stream as one more player; its index lets stop() remove it.
        recorder_sink_ = stream->add_player(recorder->sinks());
        recorder_ = std::move(recorder);
        wake_recorder();
    }
    return true;
}

// From idle only the sink index, the attempt and the mode change, so calling it twice does nothing
// more.
void qen_stream_handler::stop() {
    if (mode_ == mode::playing) {
        live_player_.reset();
        if (recorded_player_) {
            recorded_player_->stop();
            recorded_player_.reset();
        }
        // No call reaches the source once its player has stopped.
        media_source_.reset();
    } else if (mode_ == mode::publishing && published_) {
        // The sinks leave the stream before the recorder goes to the finisher, so no message
        // reaches a recorder that is finishing.
        if (recorder_sink_ != -1) {
            published_->remove_player(recorder_sink_);
        }
        recordings_.finisher.finish(std::move(recorder_));
        // The stream is unpublished after its sinks are removed, and published_ is cleared so
        // media that still arrives is dropped.
        published_->unpublish(live_streams_);
        published_ = nullptr;
    }
    recorder_sink_ = -1;
    // Invalidates any recording still being opened for an earlier publish.
    ++publish_attempt_;
    mode_ = mode::idle;
}

// The recorder's sinks only queue under the live stream's lock; what they
// leave to do (a wake of its writer) is done here, once that lock is
// released.
void qen_stream_handler::wake_recorder() {
    if (recorder_) {
        recorder_->after_sinks();
    }
}

void qen_stream_handler::on_close() {
    stop();
}

void qen_stream_handler::on_video(const std::uint8_t* data, std::uint32_t size,
                                  std::uint32_t timestamp) {
    // Media on a stream that is not publishing is dropped; the writer wake follows each message,
    // outside the live stream's lock.
    if (published_) {
        published_->on_video(data, size, timestamp);
        wake_recorder();
    }
}

void qen_stream_handler::on_audio(const std::uint8_t* data, std::uint32_t size,
                                  std::uint32_t timestamp) {
    if (published_) {
        published_->on_audio(data, size, timestamp);
        wake_recorder();
    }
}

void qen_stream_handler::on_data(buffer_reader& message, std::uint32_t timestamp) {
    if (published_) {
        published_->on_data(message, timestamp);
        wake_recorder();
    }
}

void qen_stream_handler::on_data_amf3(buffer_reader& message, std::uint32_t timestamp) {
    if (published_) {
        published_->on_data_amf3(message, timestamp);
        wake_recorder();
    }
}

void qen_stream_handler::on_set_buffer_length(std::uint32_t milliseconds) {
    if (live_player_) {
        live_player_->set_buffer_length(milliseconds);
    } else if (recorded_player_) {
        recorded_player_->set_buffer_length(recorded_buffer_length(milliseconds));
    }
    // Stored even without a player, so the next play starts with it.
    buffer_length_ = milliseconds;
}

void qen_stream_handler::on_receive_video(bool receive) {
    if (!live_player_) {
        return;
    }
    live_player_->set_receive_video(receive);
    if (!receive) {
        // Tells the client's decoder that no more pictures follow for now.
        netstream_.send_end_of_sequence_video();
        netstream_.flush();
    }
}

void qen_stream_handler::on_receive_audio(bool receive) {
    if (!live_player_) {
        return;
    }
    live_player_->set_receive_audio(receive);
    if (!receive) {
        // Flushed at once, like the video case, so the client does not wait for more media to see
        // it.
        netstream_.send_empty_audio();
        netstream_.flush();
    }
}

void qen_stream_handler::on_pause(bool pause, bool toggle, double milliseconds) {
    if (mode_ == mode::publishing) {
        return;
    }
    if (live_player_) {
        live_player_->pause(pause, toggle);
    } else if (recorded_player_) {
        // A time wire_uint32 gives no value for becomes 0.
        recorded_player_->pause(pause, toggle, rtmp::wire_uint32(milliseconds).value_or(0));
    }
}

// Refused while publishing, for a time wire_uint32 gives no value for, or with no player;
// otherwise the running player seeks and the seek counts as done.
bool qen_stream_handler::on_seek(double milliseconds) {
    if (mode_ == mode::publishing) {
        return false;
    }
    const auto target = rtmp::wire_uint32(milliseconds);
    if (!target) {
        return false;
    }
    if (live_player_) {
        live_player_->seek(*target);
        return true;
    }
    if (recorded_player_) {
        recorded_player_->seek(*target);
        return true;
    }
    return false;
}

void qen_stream_handler::on_pause_raw(bool pause, double milliseconds) {
    // Only a recorded player takes a raw pause; on a live stream it is ignored.
    if (mode_ != mode::publishing && recorded_player_) {
        recorded_player_->pause_raw(pause, rtmp::wire_uint32(milliseconds).value_or(0));
    }
}

void qen_stream_handler::on_call(light_string name, double, buffer_reader&) {
    // Any other call name is ignored.
    if (light_string_equals(name, "endThisPublishAsVod")) {
        end_recording(true);
    } else if (light_string_equals(name, "endThisPublishAsFakeLive")) {
        end_recording(false);
    }
}

// The recorder takes the end after the messages the publisher sent before
// it, on its lane: this thread, the publisher's, queues them all.
void qen_stream_handler::end_recording(bool as_vod) {
    if (!recorder_ || !published_) {
        return;
    }
    // Only the recording's ending is chosen here; the publish itself goes on until stop().
    if (as_vod) {
        recorder_->end_as_vod();
    } else {
        recorder_->end_as_fake_live();
    }
}

}  // namespace qen
