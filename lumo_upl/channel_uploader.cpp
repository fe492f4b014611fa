/*
 * Sends each site action as one multipart form POST and turns the JSON reply into the status and
 * message that the uploader object keeps. call is the one path to the network: it resolves the
 * endpoint from the site address, adds the auth token to the fields, posts, strips a UTF-8 byte
 * order mark, parses the reply, and records status and msg. Each action method builds its fields
 * and calls it. It reads its one value from the reply only when the status is the one it expects,
 * through read_reply, so a malformed value becomes a local failure. Every action clears status_
 * and msg_ first, so they describe the last action.
 */
#include "lumo_upl/channel_uploader.hpp"

#include <json/reader.h>

#include <boost/algorithm/string/predicate.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "lumo_upl/decimal_text.hpp"
#include "qen/qen_url.hpp"
#include "vornebased/mhttp.hpp"

namespace lumo_upl {
namespace {

// Handed to PostForm with every request as its reply limit.
constexpr int reply_limit = 8192;
// The UTF-8 byte order mark, which call removes from the front of a reply before parsing.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// A whole decimal number, as the site writes numbers into its JSON
// strings; anything else is "bad cast".
template <typename Integer>
Integer decimal(std::string_view text) {
    // Text that decimal_value rejects throws "bad cast"; call and read_reply catch the throw and
    // record it as a local failure.
    const std::optional<Integer> value = decimal_value<Integer>(text);
    if (!value) {
        throw std::runtime_error("bad cast");
    }
    return *value;
}

// A reply key that the site sends as a string of digits.
template <typename Integer>
Integer decimal_member(const Json::Value& reply, const char* key) {
    // A missing key reads as "0", so an absent member yields zero rather than an error, while a
    // present member that is not digits throws.
    return decimal<Integer>(reply.get(key, "0").asString());
}

std::int32_t status_of(const Json::Value& status) {
    // The status may come as a JSON number or as digits in a string, and both give the same value:
    // 7 and "7" each give 7.
    if (status.isInt()) {
        return status.asInt();
    }
    return decimal<std::int32_t>(status.asString());
}

bool parse_json(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    // Comments in the reply are tolerated; the parser's error text is discarded, so only success
    // or failure reaches the caller.
    builder["allowComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

}  // namespace

std::optional<site_endpoint> site_endpoint_of(const std::string& site_address) {
    qen::url_parts parts;
    if (!qen::split_url(site_address, parts) || !boost::iequals(parts.protocol, "http")) {
        return std::nullopt;
    }
    site_endpoint endpoint;
    endpoint.host = parts.host;
    if (parts.port != 0) {
        endpoint.port = static_cast<std::uint16_t>(parts.port);
    }
    return endpoint;
}

lumo_channel_uploader::lumo_channel_uploader(std::string site_address)
    : site_address_(std::move(site_address)) {}

lumo_channel_uploader::~lumo_channel_uploader() = default;

// Records a failure on this side as status 100, with the given text as msg.
void lumo_channel_uploader::fail(const std::string& text) {
    status_ = status_local_failure;
    msg_ = text;
}

bool lumo_channel_uploader::call(const std::string& query, const text_fields& fields,
                                 const file_parts& files, Json::Value& reply) {
    // Cleared first, so neither a failure nor a success below leaves the previous action's values
    // visible.
    status_ = 0;
    msg_.clear();
    try {
        const std::optional<site_endpoint> endpoint = site_endpoint_of(site_address_);
        if (!endpoint) {
            fail("Bad server address");
            return false;
        }
        VorneBased::CHttpForm form;
        // The caller's fields are copied so authToken can be added; because it is assigned after
        // the copy, a caller's own authToken field is replaced by the stored token.
        text_fields sent = fields;
        sent["authToken"] = auth_token_;
        // Fields come out of the map in key order, so the form's parts are sorted by name rather
        // than kept in the order the caller listed them.
        for (const auto& [name, value] : sent) {
            form.AddField(name, value);
        }
        for (const auto& [name, path] : files) {
            form.AddFile(name, path);
        }
        VorneBased::CTCPHttp client(endpoint->host, endpoint->port);
        std::string body = client.PostForm(site_address_ + "?" + query, form, reply_limit);
        // An empty body is treated as a failure here and is never passed to the parser.
        if (body.empty()) {
            fail("Server return empty response");
            return false;
        }
        if (body.starts_with(byte_order_mark)) {
            body.erase(0, byte_order_mark.size());
        }
        Json::Value root;
        if (!parse_json(body, root)) {
            fail("Bad json format");
            return false;
        }
        // A reply that parses but is not an object with a status, such as a bare array, counts as
        // a local failure.
        if (!root.isObject() || !root.isMember("status")) {
            fail("Bad server response");
            return false;
        }
        // From here the site's own status is stored even when it reports an error; the method
        // still returns true, and each action checks status_ itself.
        status_ = status_of(root["status"]);
        msg_ = root.get("msg", "").asString();
        // reply is written only on this path, so on any false return it keeps what the caller
        // passed in.
        reply = std::move(root);
        return true;
    } catch (const std::exception& error) {
        fail(error.what());
        return false;
    }
}

std::optional<std::string> lumo_channel_uploader::size_of(const std::string& file) {
    status_ = 0;
    msg_.clear();
    try {
        // The size is sent as decimal text, so a 1048576-byte block gives "1048576"; a missing or
        // unreadable file makes file_size throw, which is recorded as a local failure.
        return std::to_string(std::filesystem::file_size(file));
    } catch (const std::exception& error) {
        fail(error.what());
        return std::nullopt;
    }
}

template <typename Read>
void lumo_channel_uploader::read_reply(const Json::Value& reply, Read&& read) {
    try {
        // Runs only after the caller saw its expected status; a throw replaces that status with
        // 100, so status() then reports the read failure instead of the site's answer.
        read(reply);
    } catch (const std::exception& error) {
        fail(error.what());
    }
}

std::int64_t lumo_channel_uploader::get_free_size() {
    Json::Value reply;
    std::int64_t size = 0;
    // The size is read only on status 1; otherwise it stays 0, and a size that is not digits also
    // leaves 0, with status 100.
    if (call("c=api&a=getFreeSize", {}, {}, reply) && status_ == status_success) {
        read_reply(reply,
                   [&](const Json::Value& r) { size = decimal_member<std::int64_t>(r, "size"); });
    }
    return size;
}

std::string lumo_channel_uploader::create_upload(const std::string& stream_name,
                                                 std::int32_t count_block) {
    Json::Value reply;
    std::string registered;
    if (call("c=api&a=createUpload",
             {{"streamName", stream_name}, {"countBlock", std::to_string(count_block)}}, {},
             reply) &&
        status_ == status_success) {
        // The name is taken from the reply, not from the request; a reply without one gives an
        // empty string.
        read_reply(reply,
                   [&](const Json::Value& r) { registered = r.get("streamName", "").asString(); });
    }
    return registered;
}

std::int32_t lumo_channel_uploader::upload_block(const std::string& stream_name,
                                                 std::int32_t current_block,
                                                 const std::string& block_file) {
    // The block file's size is needed before any request, so a missing file fails locally and
    // nothing is sent.
    const std::optional<std::string> size = size_of(block_file);
    if (!size) {
        return 0;
    }
    Json::Value reply;
    std::int32_t expected = 0;
    // Only status 7 carries a block number here; status 1, 9 or any error returns 0, so the caller
    // must read status() to tell them apart.
    if (call("c=api&a=uploadBlock",
             {{"streamName", stream_name},
              {"currentBlock", std::to_string(current_block)},
              {"blockSize", *size}},
             {{"uploadBlock", block_file}}, reply) &&
        status_ == status_block_expected) {
        read_reply(reply, [&](const Json::Value& r) {
            expected = decimal_member<std::int32_t>(r, "currentBlock");
        });
    }
    return expected;
}

void lumo_channel_uploader::cancel_upload(const std::string& stream_name) {
    Json::Value reply;
    // The outcome is left only in status() and msg().
    call("c=api&a=cancelUpload", {{"streamName", stream_name}}, {}, reply);
}

std::int32_t lumo_channel_uploader::complete_upload(const std::string& stream_name,
                                                    const upload_description& description,
                                                    const std::string& index_file) {
    // As with blocks, without the index file's size the result is 0 with status 100, and nothing
    // is sent.
    const std::optional<std::string> size = size_of(index_file);
    if (!size) {
        return 0;
    }
    // Every number is sent as decimal text under the site's key names: labels go as tag and note
    // as description.
    const text_fields fields = {
        {"streamName", stream_name},
        {"title", description.title},
        {"cat", description.category},
        {"tag", description.labels},
        {"description", description.note},
        {"width", std::to_string(description.width)},
        {"height", std::to_string(description.height)},
        {"framerate", std::to_string(description.framerate)},
        {"duration", std::to_string(description.duration_ms)},
        {"videoBitrate", std::to_string(description.video_kbps)},
        {"audioBitrate", std::to_string(description.audio_kbps)},
        {"bitrate", std::to_string(description.total_bitrate)},
        {"indexFileSize", *size},
    };
    Json::Value reply;
    std::int32_t expected = 0;
    // Status 4 carries the block to send next; success or any other status returns 0.
    if (call("c=api&a=completeUpload", fields, {{"indexFile", index_file}}, reply) &&
        status_ == status_blocks_missing) {
        read_reply(reply, [&](const Json::Value& r) {
            expected = decimal_member<std::int32_t>(r, "currentBlock");
        });
    }
    return expected;
}

void lumo_channel_uploader::upload_thumbnail(const std::string& stream_name,
                                             std::int32_t image_number,
                                             const std::string& image_file) {
    Json::Value reply;
    // As with cancel_upload, the result is left in status() and msg().
    call("c=api&a=uploadThumbnail",
         {{"streamName", stream_name}, {"imgNo", std::to_string(image_number)}},
         {{"fileImg", image_file}}, reply);
}

std::vector<std::string> lumo_channel_uploader::get_category_list() {
    Json::Value reply;
    std::vector<std::string> names;
    if (call("c=api&a=getCategoryList", {}, {}, reply) && status_ == status_success) {
        read_reply(reply, [&](const Json::Value& r) {
            const Json::Value& list = r["categoryList"];
            // A missing, non-array or empty list is a local failure, so a successful read always
            // returns at least one name.
            if (!list.isArray() || list.empty()) {
                throw std::runtime_error("Category list is empty");
            }
            std::vector<std::string> read;
            for (const Json::Value& name : list) {
                read.push_back(name.asString());
            }
            // Names are collected in a local vector and moved out only after every element has
            // converted, so a failure part way through leaves names empty.
            names = std::move(read);
        });
    }
    return names;
}

}  // namespace lumo_upl
