/*
 * Implements the RTMP test helpers: a chunk decoder and encoder separate from the server's, an
 * AMF0 writer and text renderer, the client half of the plain and digest handshakes, and a
 * blocking loopback client. Bytes read by tcp_client go into rtmp_client's chunk_decoder, which
 * reassembles them and appends each whole message to its messages vector. wait_for then scans that
 * vector with a predicate, usually one matched against describe_amf0's text. Outgoing commands are
 * built with amf0_bytes, framed by encode_message at the client's chunk size and written by
 * tcp_client::send. The decoder follows the Set Chunk Size messages it receives, while
 * set_chunk_size changes only what the client sends.
 */
#include "rtmp/tests/rtmp_test_support.hpp"

#include "platform/testing/test_support.hpp"

#include <openssl/evp.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace rtmp_test {

// Big-endian bytes, most significant first: 0x01020304 becomes "\x01\x02\x03\x04". The other
// helpers cut pieces from it.
std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

namespace {

// Reads a byte as unsigned, so bytes of 0x80 and above are not sign-extended when shifted into
// wider values.
std::uint32_t byte(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

std::uint32_t u24(std::string_view s, std::size_t i) {
    return byte(s, i) << 16 | byte(s, i + 1) << 8 | byte(s, i + 2);
}

std::uint32_t u32(std::string_view s, std::size_t i) {
    return byte(s, i) << 24 | u24(s, i + 1);
}

// The low three bytes of be32, as used for 24-bit header fields: 0x123456 gives "\x12\x34\x56".
std::string u24_bytes(std::uint32_t value) {
    return be32(value).substr(1);
}

}  // namespace

// Parses as many complete chunks as the buffer holds. Consumed bytes are erased once at the end
// rather than after each chunk, and a partial chunk stays in input_ for the next feed.
void chunk_decoder::feed(std::string_view bytes) {
    input_.append(bytes);
    while (parse_one()) {
    }
    input_.erase(0, used_);
    used_ = 0;
}

// Parses one chunk at used_, or returns false with no state changed when it is not yet complete.
// The basic header's top two bits give the format. The low six bits give the chunk stream id,
// where 0 and 1 mean one or two more bytes hold the id minus 64. For example, bytes 0x00 0x05 give
// csid 69, and 0x01 0x05 0x01 give 5 + 256 + 64 = 325.
bool chunk_decoder::parse_one() {
    const std::string_view in = std::string_view(input_).substr(used_);
    if (in.empty()) {
        return false;
    }
    const unsigned format = byte(in, 0) >> 6;
    std::uint32_t csid = byte(in, 0) & 0x3f;
    std::size_t at = 1;
    if (csid == 0) {
        if (in.size() < 2) {
            return false;
        }
        csid = byte(in, 1) + 64;
        at = 2;
    } else if (csid == 1) {
        if (in.size() < 3) {
            return false;
        }
        csid = (byte(in, 1) | byte(in, 2) << 8) + 64;
        at = 3;
    }
    // Message header sizes by format: 11 for a full header, 7 without stream id, 3 for the
    // timestamp only, and 0 for a continuation.
    static constexpr std::size_t header_sizes[] = {11, 7, 3, 0};
    if (in.size() < at + header_sizes[format]) {
        return false;
    }
    // Formats 1 to 3 reuse the fields of an earlier chunk, so only format 0 may open a new chunk
    // stream; operator[] below creates the state in that case.
    if (format != 0 && !streams_.contains(csid)) {
        throw std::runtime_error("chunk on an unknown chunk stream");
    }
    // The body so far moves into the working copy and back, so that a chunk
    // costs its own bytes, not a copy of the whole message so far.
    state& stored = streams_[csid];
    std::string body = std::move(stored.current.body);
    state next = stored;
    next.current.body = std::move(body);
    // Work is done on `next`, and `stored` is replaced only once the whole chunk is present.
    // Returning early through this lambda leaves the stream exactly as it was, so the same bytes
    // are parsed again on the next feed.
    const auto wait_for_more = [&] {
        stored.current.body = std::move(next.current.body);
        return false;
    };
    const std::size_t header = at;
    at += header_sizes[format];
    const std::uint32_t field = format <= 2 ? u24(in, header) : 0;
    // A 24-bit field of 0xFFFFFF means a four-byte timestamp follows the message header. Format 3
    // carries no field, so it repeats the flag saved from the stream's last format 0 to 2 chunk.
    const bool extended = format <= 2 ? field == 0xFFFFFF : next.extended;
    std::uint32_t value = field;
    if (extended) {
        if (in.size() < at + 4) {
            return wait_for_more();
        }
        value = u32(in, at);
        at += 4;
    }
    // A format 3 chunk starts a new message only when none is pending on its stream; otherwise it
    // continues the current body.
    const bool starts = format != 3 || !next.pending;
    switch (format) {
        case 0:
            next.current.timestamp = value;
            next.delta = value;
            next.length = u24(in, header + 3);
            next.current.type = static_cast<std::uint8_t>(in[header + 6]);
            // The message stream id is the one field stored little-endian.
            next.current.stream_id = byte(in, header + 7) | byte(in, header + 8) << 8 |
                                     byte(in, header + 9) << 16 | byte(in, header + 10) << 24;
            break;
        case 1:
            next.current.timestamp += value;
            next.delta = value;
            next.length = u24(in, header + 3);
            next.current.type = static_cast<std::uint8_t>(in[header + 6]);
            break;
        case 2:
            next.current.timestamp += value;
            next.delta = value;
            break;
        // A format 3 chunk that starts a message adds the last delta again. After a format 0 at
        // 1000, such a chunk gives 2000. When the stream is extended, the four bytes just read
        // replace the delta. A continuation reads those bytes but leaves the timestamp unchanged.
        default:
            if (starts) {
                next.delta = extended ? value : next.delta;
                next.current.timestamp += next.delta;
            }
            break;
    }
    if (format <= 2) {
        next.extended = extended;
    }
    if (starts) {
        next.current.body.clear();
        next.current.csid = csid;
        next.pending = true;
    }
    // At most one chunk-size worth of the bytes still missing. A zero-length message gives 0 and
    // completes at once. A 300-byte message at size 128 takes 128, 128 and 44.
    const std::size_t payload =
        std::min<std::size_t>(chunk_size_, next.length - next.current.body.size());
    if (in.size() < at + payload) {
        return wait_for_more();
    }
    next.current.body.append(in.substr(at, payload));
    at += payload;
    // Every complete chunk is recorded here, including those that do not finish a message.
    formats.push_back(format);
    if (next.current.body.size() == next.length) {
        next.pending = false;
        messages.push_back(next.current);
        if (next.current.type == 1 && next.current.stream_id == 0) {
            // A Set Chunk Size on stream 0 takes effect from the very next chunk, even within the
            // same feed, since the parse loop rereads chunk_size_.
            chunk_size_ = u32(next.current.body, 0);
        }
    }
    stored = std::move(next);
    used_ += at;
    return true;
}

// String marker 2, then a 16-bit big-endian length: the last two bytes of be32.
amf0_bytes& amf0_bytes::string(std::string_view text) {
    out_.push_back(2);
    out_ += be32(static_cast<std::uint32_t>(text.size())).substr(2);
    out_ += text;
    return *this;
}

// Number marker 0, then the double's IEEE bits as eight big-endian bytes.
amf0_bytes& amf0_bytes::number(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    out_.push_back(0);
    for (int shift = 56; shift >= 0; shift -= 8) {
        out_.push_back(static_cast<char>(bits >> shift));
    }
    return *this;
}

amf0_bytes& amf0_bytes::boolean(bool value) {
    out_.push_back(1);
    out_.push_back(value ? 1 : 0);
    return *this;
}

amf0_bytes& amf0_bytes::null() {
    out_.push_back(5);
    return *this;
}

amf0_bytes& amf0_bytes::undefined() {
    out_.push_back(6);
    return *this;
}

amf0_bytes& amf0_bytes::begin_object() {
    out_.push_back(3);
    return *this;
}

// Object keys carry a 16-bit length but no type marker, unlike string values.
amf0_bytes& amf0_bytes::key(std::string_view name) {
    out_ += be32(static_cast<std::uint32_t>(name.size())).substr(2);
    out_ += name;
    return *this;
}

// An empty key followed by marker 9 closes the object.
amf0_bytes& amf0_bytes::end_object() {
    out_ += std::string("\0\0\x09", 3);
    return *this;
}

// The chain returns a reference to the temporary, and the move keeps the return from copying its
// bytes.
amf0_bytes command(std::string_view name, double transaction) {
    return std::move(amf0_bytes().string(name).number(transaction));
}

namespace {

// Renders one value at `at`; false when the bytes are not understood.
bool render_value(std::string_view in, std::size_t& at, std::string& out) {
    if (at >= in.size()) {
        return false;
    }
    const auto marker = static_cast<std::uint8_t>(in[at++]);
    // Reads a big-endian length of length_size bytes and appends that much text, failing if either
    // runs past the end.
    const auto text = [&](std::size_t length_size) {
        if (at + length_size > in.size()) {
            return false;
        }
        std::size_t length = 0;
        for (std::size_t i = 0; i < length_size; ++i) {
            length = length << 8 | static_cast<std::uint8_t>(in[at++]);
        }
        if (at + length > in.size()) {
            return false;
        }
        out += in.substr(at, length);
        at += length;
        return true;
    };
    switch (marker) {
        case 0: {
            if (at + 8 > in.size()) {
                return false;
            }
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) {
                bits = bits << 8 | static_cast<std::uint8_t>(in[at++]);
            }
            double value;
            std::memcpy(&value, &bits, sizeof value);
            char number[32];
            // %.17g round-trips any double and prints whole numbers bare: 1.0 renders "1" and 0.5
            // renders "0.5". The prefixes matched in create_stream depend on this.
            std::snprintf(number, sizeof number, "%.17g", value);
            out += number;
            return true;
        }
        case 1:
            if (at >= in.size()) {
                return false;
            }
            out += in[at++] ? "true" : "false";
            return true;
        case 2:
            out += "'";
            if (!text(2)) {
                return false;
            }
            out += "'";
            return true;
        case 3: {
            out += "{";
            bool first = true;
            while (true) {
                // The end marker is checked before each key, so an empty object renders "{}" and a
                // key is never read from the terminator.
                if (at + 3 <= in.size() && in.substr(at, 3) == std::string_view("\0\0\x09", 3)) {
                    at += 3;
                    out += "}";
                    return true;
                }
                if (!first) {
                    out += ",";
                }
                first = false;
                if (!text(2)) {
                    return false;
                }
                out += ":";
                if (!render_value(in, at, out)) {
                    return false;
                }
            }
        }
        case 5:
            out += "null";
            return true;
        case 6:
            out += "undefined";
            return true;
        default:
            return false;
    }
}

}  // namespace

// Values are joined by single spaces. On the first unreadable value, the text so far is returned
// with "<?>" appended.
std::string describe_amf0(std::string_view body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        if (!out.empty()) {
            out += " ";
        }
        if (!render_value(body, at, out)) {
            return out + "<?>";
        }
    }
    return out;
}

std::string describe(const message& m) {
    // Every description starts with "csid:stream_id ". The number fields are 32-bit big-endian
    // words read from the body.
    std::string out = std::to_string(m.csid) + ":" + std::to_string(m.stream_id) + " ";
    const auto number_at = [&](std::size_t at) { return std::to_string(u32(m.body, at)); };
    switch (m.type) {
        case 1:
            return out + "chunk " + number_at(0);
        case 3:
            return out + "ack " + number_at(0);
        case 4:
            // A 16-bit event type, then a 32-bit value when the body holds at least six bytes.
            return out + "event " + std::to_string(byte(m.body, 0) << 8 | byte(m.body, 1)) + " " +
                   (m.body.size() >= 6 ? number_at(2) : "");
        case 5:
            return out + "window " + number_at(0);
        case 6:
            return out + "bandwidth " + number_at(0) + " " + std::to_string(byte(m.body, 4));
        case 8:
            return out + "audio " + std::to_string(m.body.size());
        case 9:
            return out + "video " + std::to_string(m.body.size());
        case 18:
            return out + "data " + describe_amf0(m.body);
        case 20:
            return out + "cmd " + describe_amf0(m.body);
        default:
            return out + "type " + std::to_string(m.type);
    }
}

std::string encode_message(std::uint32_t csid, std::uint8_t type, std::uint32_t stream_id,
                           std::uint32_t timestamp, std::string_view body,
                           std::uint32_t chunk_size) {
    // Builds the basic header. Ids below 64 fit in the format byte. Ids below 320 take a second
    // byte holding csid − 64. Larger ids take two little-endian bytes of csid − 64 after a low
    // value of 1: csid 400 gives 0x01, 0x50, 0x01.
    const auto basic = [csid](unsigned format) {
        std::string out;
        if (csid < 64) {
            out.push_back(static_cast<char>(format << 6 | csid));
        } else if (csid < 320) {
            out.push_back(static_cast<char>(format << 6));
            out.push_back(static_cast<char>(csid - 64));
        } else {
            out.push_back(static_cast<char>(format << 6 | 1));
            out.push_back(static_cast<char>((csid - 64) & 0xff));
            out.push_back(static_cast<char>((csid - 64) >> 8));
        }
        return out;
    };
    // Timestamps of 0xFFFFFF and above put 0xFFFFFF in the header and the full value in four bytes
    // after it. Those four bytes are repeated after every format 3 header below.
    const bool extended = timestamp >= 0xFFFFFF;
    std::string out = basic(0);
    out += u24_bytes(extended ? 0xFFFFFF : timestamp);
    out += u24_bytes(static_cast<std::uint32_t>(body.size()));
    out.push_back(static_cast<char>(type));
    out += std::string{static_cast<char>(stream_id), static_cast<char>(stream_id >> 8),
                       static_cast<char>(stream_id >> 16), static_cast<char>(stream_id >> 24)};
    if (extended) {
        out += be32(timestamp);
    }
    std::size_t written = 0;
    // The do-while writes at least one chunk, so an empty body still yields a complete header-only
    // message.
    do {
        if (written != 0) {
            out += basic(3);
            if (extended) {
                out += be32(timestamp);
            }
        }
        const std::size_t n = std::min<std::size_t>(chunk_size, body.size() - written);
        out.append(body.substr(written, n));
        written += n;
    } while (written < body.size());
    return out;
}

std::string unfinished_message(std::uint32_t csid, std::uint32_t size, std::uint32_t chunks,
                               std::uint32_t chunk_size) {
    // Encodes the whole video message with timestamp 0, so no chunk carries extended bytes and
    // every chunk's length is predictable.
    const std::string whole = encode_message(csid, 9, 1, 0, std::string(size, 'u'), chunk_size);
    const std::size_t basic_header = csid < 64 ? 1 : csid < 320 ? 2 : 3;
    // The first chunk costs basic + 11 header bytes plus up to chunk_size of body, and each later
    // one basic + chunk_size. With csid 4, size 1000, chunks 2 and size 128: 12 + 128 + 1 + 128 =
    // 269 bytes.
    std::size_t length = basic_header + 11 + std::min(size, chunk_size);
    for (std::uint32_t i = 1; i < chunks; ++i) {
        length += basic_header + chunk_size;
    }
    // Always drops at least the final byte, so the decoder on the other side never completes the
    // message.
    return whole.substr(0, std::min(length, whole.size() - 1));
}

capture_owner::capture_owner(rtmp::pending_message_budget* budget) {
    callbacks.pending_messages = budget;
    // Copies every run of the item into `sent`, tallies it and then releases the item. The lambdas
    // capture `this`, and copying is deleted so that pointer cannot be left aimed at a moved-from
    // object.
    callbacks.send = [this](rtmp::output_item& item) {
        item.for_each_run([this](const std::uint8_t* data, std::uint32_t size) {
            sent.append(reinterpret_cast<const char*>(data), size);
        });
        ++blocks_sent;
        shared_items += item.has_shared() ? 1 : 0;
        largest_item = std::max<std::size_t>(largest_item, item.size());
        item.reset();
        return true;
    };
    callbacks.allocate = [this](unsigned exponent) { return pool(exponent); };
}

capture_owner::~capture_owner() = default;

// One-shot HMAC-SHA256 through OpenSSL's EVP_Q_mac, giving a 32-byte result or throwing on
// failure.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[32];
    std::size_t size = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                  &size) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string client_key() {
    return hex_bytes("47656e75696e652041646f626520466c61736820506c6179657220303031");
}

std::string server_key() {
    return hex_bytes("47656e75696e652041646f626520466c617368204d656469612053657276657220303031");
}

std::string full_server_key() {
    return server_key() +
           hex_bytes("f0eec24a8068bee82e00d0d1029e7e576eec5d2d29806fab93b8e636cfeb31ae");
}

// Layout a reads four bytes at 8 and layout b at 772. Their sum mod 728, plus that position, plus
// 4, is the offset. Bytes 1, 2, 3, 4 at 8 give 10 + 8 + 4 = 22. At most 772 + 4 + 727 = 1503, so a
// 32-byte digest ends by byte 1535 of the 1536-byte packet.
std::uint32_t digest_offset(std::string_view packet, digest_layout layout) {
    const std::size_t at = layout == digest_layout::a ? 8 : 772;
    const std::uint32_t sum =
        byte(packet, at) + byte(packet, at + 1) + byte(packet, at + 2) + byte(packet, at + 3);
    return sum % 728 + static_cast<std::uint32_t>(at) + 4;
}

// C0 is version byte 3, then C1 begins with the big-endian time and four zero bytes. The rest
// comes from mt19937 seeded with 7, so every run sends the same bytes, keeping only the low byte
// of each draw.
std::string plain_c0c1(std::uint32_t client_time) {
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    c0c1.replace(1, 4, be32(client_time));
    std::mt19937 engine(7);
    for (std::size_t i = 9; i < c0c1.size(); ++i) {
        c0c1[i] = static_cast<char>(engine());
    }
    return c0c1;
}

// The offset and HMAC are computed on C1 alone, without the leading C0 byte. The digest covers C1
// with its own 32 bytes cut out, and is keyed with client_key.
std::string digest_c0c1(digest_layout layout, std::uint32_t version) {
    std::string c0c1 = plain_c0c1();
    c0c1.replace(5, 4, be32(version));
    std::string c1 = c0c1.substr(1);
    const std::uint32_t at = digest_offset(c1, layout);
    const std::string digest = hmac_sha256(client_key(), c1.substr(0, at) + c1.substr(at + 32));
    c1.replace(at, 32, digest);
    return c0c1.substr(0, 1) + c1;
}

tcp_client::tcp_client(unsigned short port, int receive_buffer) : socket_(context_) {
    // The receive buffer is set before connect so that it already applies when the connection is
    // set up.
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer != 0) {
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Non-blocking from here on, so read_some reports would_block instead of hanging; every wait
    // goes through poll with a deadline.
    socket_.non_blocking(true);
}

void tcp_client::send(std::string_view bytes) {
    // Writes switch to blocking for the full write, then back, so a large send neither fails
    // part-way with would_block nor leaves reads blocking.
    socket_.non_blocking(false);
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
    socket_.non_blocking(true);
}

bool tcp_client::try_send(std::string_view bytes) noexcept {
    try {
        send(bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Polls at least once, however little time is left.
bool tcp_client::wait_readable(std::chrono::steady_clock::time_point deadline) {
    // Rounds up, so half a millisecond left becomes 1 rather than 0. Past the deadline the clamp
    // to 0 still makes one immediate poll. Any event counts, including hang-up, and the read that
    // follows tells which it was.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) > 0;
}

std::string tcp_client::receive(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char buffer[65536];
    do {
        if (!wait_readable(deadline)) {
            break;
        }
        boost::system::error_code error;
        // Never reads past `count`, so bytes beyond it stay in the socket for the next call.
        const std::size_t n = socket_.read_some(
            boost::asio::buffer(buffer, std::min(sizeof buffer, count - out.size())), error);
        // would_block is not an error here; end of stream and other errors mark the peer closed
        // and end the loop with what was read.
        if (error && error != boost::asio::error::would_block) {
            peer_closed_ = true;
            break;
        }
        out.append(buffer, n);
    } while (out.size() < count && std::chrono::steady_clock::now() < deadline);
    return out;
}

std::string tcp_client::receive_for(std::chrono::milliseconds time) {
    return receive(SIZE_MAX, time);
}

bool tcp_client::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    do {
        if (!wait_readable(deadline)) {
            return false;
        }
        boost::system::error_code error;
        // Data is read and dropped only to reach the end of stream; a read error, end of stream
        // included, is taken as the close.
        socket_.read_some(boost::asio::buffer(buffer), error);
        if (error && error != boost::asio::error::would_block) {
            peer_closed_ = true;
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool tcp_client::finish(std::chrono::milliseconds timeout) {
    boost::system::error_code error;
    // Sends FIN but keeps reading. A failed shutdown returns false without waiting.
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
    return !error && wait_closed(timeout);
}

std::string tcp_client::handshake(const std::string& c0c1) {
    send(c0c1);
    // S0 + S1 + S2 is 1 + 1536 + 1536 = 3073 bytes. C2 is sent only when all of it arrived,
    // echoing S1 from bytes 1 to 1536. A short answer is returned as it is.
    std::string answer = receive(3073);
    if (answer.size() == 3073) {
        send(answer.substr(1, 1536));
    }
    return answer;
}

void rtmp_client::receive(std::size_t max_bytes, std::chrono::milliseconds timeout) {
    decoder_.feed(socket_.receive(max_bytes, timeout));
}

std::optional<message> rtmp_client::wait_for(const std::function<bool(const message&)>& fits,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // seen_ moves past non-matching messages too, so a later wait_for never offers them again;
        // received() still holds them. The match is returned and skipped as well.
        for (; seen_ < decoder_.messages.size(); ++seen_) {
            if (fits(decoder_.messages[seen_])) {
                return decoder_.messages[seen_++];
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // duration_cast truncates, so less than a millisecond left counts as none.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        const std::size_t before = decoder_.messages.size();
        // Reads in slices of at most 50 ms so the deadline is checked often. It gives up early
        // only when a read added no message and the peer has closed.
        receive(65536, std::min(left, std::chrono::milliseconds(50)));
        if (decoder_.messages.size() == before && socket_.peer_closed()) {
            return std::nullopt;
        }
    }
}

bool rtmp_client::wait_for_status(std::string_view code, std::chrono::milliseconds timeout) {
    // describe_amf0 renders object entries as key:value, so a status object's code appears as
    // code:'X'.
    const std::string wanted = "code:'" + std::string(code) + "'";
    return wait_for(
               [&](const message& m) {
                   return m.type == 20 && describe_amf0(m.body).find(wanted) != std::string::npos;
               },
               timeout)
        .has_value();
}

void rtmp_client::receive_for(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
        receive(65536, 10ms);
    }
}

void rtmp_client::send(std::uint8_t type, std::uint32_t stream_id, std::uint32_t timestamp,
                       std::string_view body) {
    // Media types 8 and 9 go on chunk stream 4 + stream id and all others on 3 + stream id, so
    // commands and media on one stream keep separate header state.
    const std::uint32_t csid = (type == 8 || type == 9 ? 4 : 3) + stream_id;
    socket_.send(encode_message(csid, type, stream_id, timestamp, body, chunk_size_));
}

void rtmp_client::set_chunk_size(std::uint32_t size) {
    // Sent on chunk stream 2 at the default size; the four-byte body fits in one chunk.
    // chunk_size_ changes only afterwards, so later sends use the new size.
    socket_.send(encode_message(2, 1, 0, 0, be32(size)));
    chunk_size_ = size;
}

void rtmp_client::connect(std::string_view app) {
    socket_.handshake();
    // The first connect gets transaction 1, which the reply prefix below expects. The wait's
    // result is not checked.
    send_command(0, command("connect", transaction_++)
                        .begin_object()
                        .key("app")
                        .string(app)
                        .key("tcUrl")
                        .string("rtmp://127.0.0.1/" + std::string(app))
                        .end_object());
    wait_for([](const message& m) {
        return m.type == 20 && describe_amf0(m.body).rfind("'_result' 1 ", 0) == 0;
    });
}

bool rtmp_client::connect_url(std::string_view tc_url) {
    socket_.handshake();
    send_command(0, command("connect", transaction_++)
                        .begin_object()
                        .key("app")
                        .string("app")
                        .key("tcUrl")
                        .string(tc_url)
                        .end_object());
    // Stops at either answer so a refusal does not wait for the full timeout.
    const auto reply = wait_for([](const message& m) {
        const std::string values = describe_amf0(m.body);
        return m.type == 20 &&
               (values.rfind("'_result' 1 ", 0) == 0 || values.rfind("'_error' ", 0) == 0);
    });
    return reply && describe_amf0(reply->body).rfind("'_result' 1 ", 0) == 0;
}

std::uint32_t rtmp_client::create_stream() {
    const double transaction = transaction_++;
    send_command(0, command("createStream", transaction).null());
    char head[64];
    // The same %.17g form describe_amf0 uses, so transaction 2 gives "'_result' 2 null " and the
    // stream id follows it.
    std::snprintf(head, sizeof head, "'_result' %.17g null ", transaction);
    const std::string prefix = head;
    const auto reply = wait_for([&](const message& m) {
        return m.type == 20 && (describe_amf0(m.body).rfind(prefix, 0) == 0 ||
                                describe_amf0(m.body).rfind("'_error'", 0) == 0);
    });
    // 0 for a timeout, a closed peer or an '_error' reply.
    if (!reply || describe_amf0(reply->body).rfind(prefix, 0) != 0) {
        return 0;
    }
    // stod reads the leading number of the rest and stops at the space before any following value:
    // "1 …" gives 1.
    return static_cast<std::uint32_t>(std::stod(describe_amf0(reply->body).substr(prefix.size())));
}

void rtmp_client::publish(std::uint32_t stream_id, std::string_view name) {
    // Transaction 0, a null command object, the stream name, then the publish type "live".
    send_command(stream_id, command("publish", 0).null().string(name).string("live"));
}

void rtmp_client::play(std::uint32_t stream_id, std::string_view name, double start) {
    send_command(stream_id, command("play", 0).null().string(name).number(start));
}

}  // namespace rtmp_test
