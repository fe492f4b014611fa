/*
 * Tests of a channel's life cycle against a fixture's configuration and media folders. While
 * another process holds a channel's lock file, delete, stop, fake live and conversion are all
 * refused and leave the tree as it was. lock_channel keeps the lock until its object ends. Delete
 * only accepts channel folders. A new manager removes temporary settings files left by killed
 * writes. Stop marks the channel, turns publishing off and gives the recording's segment indexes a
 * start time. The refusal checks compare a tree snapshot taken before the call with changes_since
 * afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "foundation/segment_index.hpp"
#include "lumo/tests/channel_test_support.hpp"

namespace {

using namespace channel_testing;
using namespace std::chrono_literals;

// The whole text, code and message, that the manager reports when another process holds the
// channel's lock file.
const std::string locked = "CHANNEL_IS_LOCKED:The channel is locked by other process";
const std::string not_exists = "CHANNEL_NOT_EXISTS:Channel does not exist";

// Folds a call's result and its error into one string, so one EXPECT_EQ checks both. A success
// reads "(succeeded)", so an unexpected success fails with a readable value instead of a stale
// error.
std::string error_of(bool ok, const std::string& error) {
    return ok ? "(succeeded)" : error;
}

// Another process holding a file open as the media server's recorder does.
class lock_holder {
  public:
    // Starts EXCLUSIVE_OPEN_PROGRAM in hold mode and polls its standard output every 10 ms until
    // "held" appears, so the file is held before the constructor returns. If 30 s pass or the
    // child exits first, the test gets a failure carrying the child's stderr, and the constructor
    // still returns.
    explicit lock_holder(const fs::path& file)
        : process_({EXCLUSIVE_OPEN_PROGRAM, file.string(), "hold"}) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (process_.stdout_text().find("held") == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up || !process_.running()) {
                ADD_FAILURE() << "the lock holder did not start: " << process_.stderr_text();
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // SIGKILL ends the holder without any orderly unlock, then the call waits up to 30 s for it to
    // exit.
    void release() {
        process_.signal(SIGKILL);
        process_.wait_for_exit(30s);
    }

  private:
    platform::testing::child_process process_;
};

// Whether another process may take the lock now.
bool others_may_lock(const fs::path& file) {
    // Runs the program once without "hold"; exit code 0 means it could open the file exclusively,
    // and any other outcome counts as locked.
    return platform::testing::run({EXCLUSIVE_OPEN_PROGRAM, file.string()}, 30s).exit_code == 0;
}

// The recording and the stopped marker give each guarded operation something to change. With the
// lock held, all four calls must fail with the lock error. Once the lock is released, the same
// calls must succeed in this order.
TEST(ChannelLife, APublishersLockKeepsEveryChangeOut) {
    channel_fixture f;
    const std::string path = f.create(0, "abc").at("virtualPath");
    const fs::path dir = f.media / "live/63/54/5/abc";
    record(dir, "abc");
    write_file(dir / "abc.stopped", "");

    lock_holder publisher(dir / "abc.locked");
    const tree_snapshot before = snapshot(f.dir.path());
    std::string error;
    string_map info;
    EXPECT_EQ(error_of(f.manager->delete_channel(path, error), error), locked);
    EXPECT_EQ(error_of(f.manager->stop_channel(path, error), error), locked);
    EXPECT_EQ(error_of(f.manager->enableFakeLiveForVod(path, true, 100, true, error), error),
              locked);
    EXPECT_EQ(error_of(f.manager->convertLiveChannelToVod(path, info, error), error), locked);
    // An empty list of changes proves that no refused call wrote, renamed or removed anything.
    EXPECT_EQ(changes_since(before, f.dir.path()), std::vector<std::string>{});
    // info must stay empty after the refused conversion, since on success it supplies the
    // converted channel's path.
    EXPECT_TRUE(info.empty());

    publisher.release();
    ASSERT_TRUE(f.manager->stop_channel(path, error)) << error;
    ASSERT_TRUE(f.manager->enableFakeLiveForVod(path, true, 100, true, error)) << error;
    ASSERT_TRUE(f.manager->convertLiveChannelToVod(path, info, error)) << error;
    // After conversion the channel is reached through the path reported in info, not the old live
    // path; deleting it must also remove its vod folder.
    ASSERT_TRUE(f.manager->delete_channel(info.at("virtualPath"), error)) << error;
    EXPECT_FALSE(fs::exists(f.media / "vod/63/54/5/abc"));
}

TEST(ChannelLife, TheLockIsHeldUntilTheChangeIsDone) {
    channel_fixture f;
    f.create(0, "abc");
    const std::string dir = (f.media / "live/63/54/5/abc").string();
    // The lock file's path inside the channel folder, built from the same string handed to
    // lock_channel.
    const fs::path file = dir + "/abc.locked";
    {
        // lock_channel fills this object. Leaving the block ends it, and the check after the block
        // shows that this is what lets others lock again.
        lumo::channel_lock lock;
        std::string error;
        // Taken even before any publisher has made the file.
        ASSERT_TRUE(f.manager->lock_channel("abc", dir, lock, error)) << error;
        EXPECT_TRUE(lock.held());
        // The other process's exclusive open must fail while the lock is held.
        EXPECT_FALSE(others_may_lock(file)) << "a publisher would start meanwhile";
        lumo::channel_lock second;
        // A second lock_channel in the same process is refused with the same error as a foreign
        // holder.
        EXPECT_FALSE(f.manager->lock_channel("abc", dir, second, error));
        EXPECT_EQ(error, locked);
    }
    EXPECT_TRUE(others_may_lock(file));
}

TEST(ChannelLife, DeleteRemovesChannelsAndNothingElse) {
    channel_fixture f;
    const std::string path = f.create(0, "abc").at("virtualPath");
    // A vod channel of the same name, whose folder must survive the deletion of the live one.
    f.create(1, "abc");
    fs::create_directories(f.media / "x/y");
    fs::create_directories(f.media / "live/63/54/5/settingless");
    write_file(f.media / "live/63/54/5/settingless/keep", "data");

    // Paths that are not channels: an ancestor, the folder holding channels, a folder outside live
    // and vod, a folder without settings, and a path that does not exist. Each must be refused as
    // not existing.
    const std::string not_channels[] = {
        "/media/live/63",
        "/media/live/63/54/5",
        "/media/x/y",
        "/media/live/63/54/5/settingless",
        "/media/live/63/54/5/missing",
    };
    const tree_snapshot before = snapshot(f.dir.path());
    for (const auto& p : not_channels) {
        std::string error;
        EXPECT_EQ(error_of(f.manager->delete_channel(p, error), error), not_exists) << p;
    }
    EXPECT_EQ(changes_since(before, f.dir.path()), std::vector<std::string>{});

    std::string error;
    ASSERT_TRUE(f.manager->delete_channel(path, error)) << error;
    EXPECT_FALSE(fs::exists(f.media / "live/63/54/5/abc"));
    // The settings-less folder beside the channel stays, so delete removes only the channel's own
    // folder.
    EXPECT_TRUE(fs::exists(f.media / "live/63/54/5/settingless/keep"));
    EXPECT_TRUE(fs::exists(f.media / "vod/63/54/5/abc/.flaccess"));
    // Deleting the same path a second time finds nothing and reports not_exists rather than
    // succeeding.
    EXPECT_EQ(error_of(f.manager->delete_channel(path, error), error), not_exists);
}

TEST(ChannelLife, AStartRemovesWhatKilledWritesOfChannelFilesLeftAndNothingElse) {
    channel_fixture f;
    f.create(0, "abc", {{"publish_password", "secret"}});
    const fs::path channel = f.media / "live/63/54/5/abc";
    // Names shaped like the manager's interrupted settings writes: a settings file name, a dot,
    // twelve hex digits and ".tmp", in a channel folder and in the virtual directory's vod folder.
    const fs::path leftovers[] = {
        channel / ".htaccess.0123456789ab.tmp",
        channel / ".htpasswd.a1b2c3d4e5f6.tmp",
        channel / ".flaccess.00112233aabb.tmp",
        f.media / "vod/.flaccess.ffeeddccbbaa.tmp",
    };
    for (const auto& file : leftovers) {
        write_file(file, "half");
    }
    // Near misses that must survive the cleanup: another file's name with the same suffix, a
    // suffix that is not twelve hex digits, a directory with a matching name, and a matching name
    // outside any virtual directory.
    const fs::path others[] = {
        channel / "abc.flv.0123456789ab.tmp",  // not a file of ours
        channel / ".htaccess.notours.tmp",
        f.media / "live/63/.flaccess.0123456789ab.tmp/inside",  // a folder
        f.www / ".flaccess.0123456789ab.tmp",                   // no virtual directory
    };
    for (const auto& file : others) {
        fs::create_directories(file.parent_path());
        write_file(file, "kept");
    }

    const tree_snapshot before = snapshot(f.dir.path());
    // The old manager is destroyed before a new one is built on the same configuration. No other
    // call follows, so the cleanup happens in construction.
    f.manager.reset();
    f.manager = std::make_unique<lumo::lumo_channel_manager>(*f.config, f.config_lock);
    // Expected lines are "removed " plus the path relative to the test folder, sorted, because the
    // whole list is compared with changes_since in one check.
    std::vector<std::string> removed;
    for (const auto& file : leftovers) {
        removed.push_back("removed " + fs::relative(file, f.dir.path()).string());
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(changes_since(before, f.dir.path()), removed);
}

TEST(ChannelLife, StopMarksTheChannelAndGivesTheRecordingAStartTime) {
    channel_fixture f;
    const std::string path = f.create(0, "abc").at("virtualPath");
    const fs::path dir = f.media / "live/63/54/5/abc";
    record(dir, "abc");

    // Seconds since the epoch just before the stop. Each index's start time must fall between this
    // and 600 s later.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    // Preset so the check below shows that a successful stop clears the error string instead of
    // leaving it as it was.
    std::string error = "left over";
    ASSERT_TRUE(f.manager->stop_channel(path, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::exists(dir / "abc.stopped"));
    const auto app = f.app_at(path);
    ASSERT_TRUE(app);
    // Reading with a default of true makes a missing allow_publish fail the check, so stop must
    // write false explicitly.
    EXPECT_FALSE(app->get<bool>("allow_publish", true));
    // Both segment indexes of the recording must stop being live and gain a start time.
    for (const char* file : {"abc.livesegments", "abc.zpksegments"}) {
        segment_index index;
        index.load(dir / file);
        EXPECT_FALSE(index.live) << file;
        EXPECT_TRUE(index.has_start_time) << file;
        EXPECT_GE(index.start_time, now) << file;
        EXPECT_LE(index.start_time, now + 600) << file;
    }

    // Stopping again keeps the start time the recording has.
    segment_index index;
    index.load(dir / "abc.livesegments");
    // 12345 is written into the live index only. After a second stop the zpk index holds 12345
    // too, so an existing start time is carried over instead of being replaced by the clock.
    index.start_time = 12345;
    index.save(dir / "abc.livesegments");
    ASSERT_TRUE(f.manager->stop_channel(path, error)) << error;
    index.load(dir / "abc.zpksegments");
    EXPECT_EQ(index.start_time, 12345u);

    // Without a recording there is nothing to turn into fake live.
    const std::string empty = f.create(0, "test").at("virtualPath");
    const fs::path empty_dir = f.media / "live/55/22/40/test";
    error = "left over";
    ASSERT_TRUE(f.manager->stop_channel(empty, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::exists(empty_dir / "test.stopped"));
    EXPECT_FALSE(f.app_at(empty)->get<bool>("allow_publish", true));
    // Without a recording, stop must not create segment indexes.
    EXPECT_FALSE(fs::exists(empty_dir / "test.livesegments"));
    EXPECT_FALSE(fs::exists(empty_dir / "test.zpksegments"));

    // A folder above the channels is refused, and no stopped marker is written in it.
    EXPECT_EQ(error_of(f.manager->stop_channel("/media/live/63", error), error), not_exists);
    EXPECT_FALSE(fs::exists(f.media / "live/63/63.stopped"));
}

// A channel whose .flaccess does not hold settings cannot have its publishing turned off, so stop
// must report failure.
TEST(ChannelLife, AStopThatCannotRefusePublishersFails) {
    channel_fixture f;
    const std::string path = f.create(0, "abc").at("virtualPath");
    write_file(f.media / "live/63/54/5/abc/.flaccess", "not settings");
    std::string error;
    EXPECT_FALSE(f.manager->stop_channel(path, error));
    // rfind at position 0 checks only that the error starts with this prefix; the rest of the
    // message may vary.
    EXPECT_EQ(error.rfind("EXCEPTION:Exception occurs when updating the channel: ", 0), 0u)
        << error;
}

}  // namespace
