#pragma once

#include <sys/types.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <iterator>
#include <string>

#include "bench/command_line.hpp"
#include "bench/load_connection.hpp"

namespace bench {

// What every RTMP load program is told: the server, this client's io
// threads, the warm-up and the measured window, and the pace a client must
// keep.
struct load_options {
    load_options(double warmup_default, double min_pace_default)
        : warmup(warmup_default), min_pace(min_pace_default) {}

    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string app = "live";
    std::size_t threads = 4;
    double ramp_timeout = 60;
    double warmup;
    double window = 20;
    double min_pace;
    pid_t server_pid = 0;

    // These options, with the program's own after them.
    option_table with(option_table own) {
        option_table table{
            {"--host", into(host)},
            {"--port", into(port)},
            {"--app", into(app)},
            {"--threads",
             [this](const std::string& value) {
                 threads = std::max<std::size_t>(1, std::stoul(value));
             }},
            {"--ramp-timeout", into(ramp_timeout)},
            {"--warmup", into(warmup)},
            {"--window", into(window)},
            {"--min-pace", into(min_pace)},
            {"--server-pid", into(server_pid)},
        };
        std::move(own.begin(), own.end(), std::back_inserter(table));
        return table;
    }

    // The server's application, without a stream.
    load_target target() const {
        load_target t;
        t.endpoint = {boost::asio::ip::make_address(host), port};
        t.app = app;
        t.tc_url = "rtmp://" + host + ":" + std::to_string(port) + "/" + app;
        return t;
    }
};

}  // namespace bench
