/*
 * Decides from an application's settings whether a client may play or publish, and turns the names
 * clients send into checked names. The refusal functions test in a fixed order, so the first
 * failing check picks the status code: unreadable settings or a false allow switch, then (for play
 * only) the concurrent limit, then the password. The name functions drop everything from the first
 * '?' and reject any name that is_valid_file_name refuses.
 */
#include "qen/stream_policy.hpp"

#include "foundation/file_name.hpp"

namespace qen {

// An unset key imposes nothing. A configured password with no entry in the query passes only when
// it is empty: "" with no query passes, "s3cret" with no query fails. Otherwise the query value
// must equal it exactly.
bool password_matches(const qen_app& app, const query_map& query, const std::string& key) {
    const auto configured = app.get_optional<std::string>(key);
    if (!configured) {
        return true;
    }
    const auto given = query.find(key);
    if (given == query.end()) {
        return configured->empty();
    }
    return given->second == *configured;
}

bool exceeds_max_concurrents(const qen_app& app) {
    // A limit of 0 means no limit. Otherwise the client count must exceed it: with limit 1, two
    // clients of the application refuse the play and one does not.
    const long long limit = app.get<int>(std::string(folder_settings::max_concurrents.key), 0);
    return limit != 0 && static_cast<long long>(app.clients()->value()) > limit;
}

std::optional<policy_refusal> play_refusal(const qen_app& app, const query_map& query) {
    // Settings that could not be read refuse with the same code as allow_play false.
    if (app.settings_unknown() || !app.get(folder_settings::allow_play)) {
        return policy_refusal{"NetStream.Play.NotAllow", "The stream is not allowed to play"};
    }
    if (exceeds_max_concurrents(app)) {
        return policy_refusal{"NetStream.Play.TooMany", "Too many concurrent connections"};
    }
    if (!password_matches(app, query, "play_password")) {
        return policy_refusal{"NetStream.Play.BadPassword", "The stream needs password to play"};
    }
    return std::nullopt;
}

std::optional<policy_refusal> publish_refusal(const qen_app& app, const query_map& query) {
    if (app.settings_unknown() || !app.get(folder_settings::allow_publish)) {
        return policy_refusal{"NetStream.Publish.NotAllow", "The stream is not allowed to publish"};
    }
    if (!password_matches(app, query, "publish_password")) {
        return policy_refusal{"NetStream.Publish.BadPassword",
                              "The stream needs password to publish"};
    }
    return std::nullopt;
}

std::optional<play_request> parse_play_name(std::string_view name) {
    // Cutting at '?' keeps a password out of the play name: "clip?play_password=s3cret" becomes
    // "clip", and only the connection's query is checked.
    name = name.substr(0, name.find('?'));
    if (name.empty()) {
        return std::nullopt;
    }
    play_request request;
    // The first colon splits off a format: "mp3:clip.flv" gives format "mp3" and name "clip.flv".
    // A prefix with nothing after it, such as "flv:", is refused.
    const auto colon = name.find(':');
    if (colon != std::string_view::npos) {
        request.format = std::string(name.substr(0, colon));
        name = name.substr(colon + 1);
        if (name.empty()) {
            return std::nullopt;
        }
    }
    request.bare_name = std::string(name);
    if (!is_valid_file_name(request.bare_name)) {
        return std::nullopt;
    }
    // Without a prefix the format is flv and ".flv" is added ("clip" opens "clip.flv"). With a
    // prefix, the name is used as given.
    if (request.format.empty()) {
        request.format = "flv";
        request.file_name = request.bare_name + ".flv";
    } else {
        request.file_name = request.bare_name;
    }
    return request;
}

std::optional<std::string> publish_stream_name(const qen_app& app, std::string_view name) {
    std::string stream_name(name.substr(0, name.find('?')));
    if (stream_name.empty() || !is_valid_file_name(stream_name)) {
        return std::nullopt;
    }
    // The comparison uses the name after the query is cut, so "cam?x=1" matches only_publish_name
    // "cam".
    if (const auto only = app.get_optional<std::string>("only_publish_name");
        only && *only != stream_name) {
        return std::nullopt;
    }
    return stream_name;
}

}  // namespace qen
