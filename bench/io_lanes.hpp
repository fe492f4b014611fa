#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/block_pool.hpp"

namespace bench {

// One io_context per thread, each with the clients it runs and the pool
// their blocks come from. A client's handlers all run on its lane's thread.
template <class Client>
class io_lanes {
  public:
    struct lane {
        // Declared first so that it goes last: clients and handlers hold its
        // blocks.
        block_malloc_array pool;
        boost::asio::io_context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
            io.get_executor()};
        std::vector<std::shared_ptr<Client>> clients;
        std::thread thread;
    };

    explicit io_lanes(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            lanes_.push_back(std::make_unique<lane>());
        }
        for (auto& l : lanes_) {
            l->thread = std::thread([&io = l->io] { io.run(); });
        }
    }

    ~io_lanes() { stop(); }

    io_lanes(const io_lanes&) = delete;
    io_lanes& operator=(const io_lanes&) = delete;

    std::size_t size() const noexcept { return lanes_.size(); }
    lane& operator[](std::size_t i) { return *lanes_[i % lanes_.size()]; }

    // Runs `work(index, lane)` on every lane's thread, all at once, and waits
    // until each has run it.
    void on_each(const std::function<void(std::size_t, lane&)>& work) {
        std::latch done(static_cast<std::ptrdiff_t>(lanes_.size()));
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            boost::asio::post(lanes_[i]->io, [&work, &done, i, &l = *lanes_[i]] {
                work(i, l);
                done.count_down();
            });
        }
        done.wait();
    }

    // Runs `work` on one lane's thread and waits for it.
    void on(lane& l, const std::function<void()>& work) {
        std::latch done(1);
        boost::asio::post(l.io, [&work, &done] {
            work();
            done.count_down();
        });
        done.wait();
    }

    // What `of(client)` tells of every client, taken on the clients' threads
    // lane by lane: the same order every time.
    template <class Of>
    auto of_each_client(const Of& of) {
        using result = std::invoke_result_t<const Of&, Client&>;
        std::vector<std::vector<result>> by_lane(lanes_.size());
        on_each([&](std::size_t index, lane& l) {
            for (auto& c : l.clients) {
                by_lane[index].push_back(of(*c));
            }
        });
        std::vector<result> all;
        for (auto& lane_results : by_lane) {
            std::move(lane_results.begin(), lane_results.end(), std::back_inserter(all));
        }
        return all;
    }

    // Closes every client and lets each lane finish what is under way.
    void stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        on_each([](std::size_t, lane& l) {
            for (auto& c : l.clients) {
                c->stop();
            }
        });
        for (auto& l : lanes_) {
            l->work.reset();
        }
        for (auto& l : lanes_) {
            l->thread.join();
        }
    }

  private:
    std::vector<std::unique_ptr<lane>> lanes_;
    bool stopped_ = false;
};

}  // namespace bench
