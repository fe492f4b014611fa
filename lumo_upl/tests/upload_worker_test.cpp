// The upload thread against the fake site: every reply status of each
// action, transport failures, the progress, the upload limit, resuming in
// a later run and removal. Tasks start transcoded, with a copy of one
// recording made per test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumo_upl/task_file.hpp"
#include "lumo_upl/tests/media_samples.hpp"
#include "lumo_upl/tests/worker_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace lumo_upl;
using namespace lumo_upl_testing;
using platform::testing::eventually;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Parses one script entry, written in the tests as JSON text, with the jsoncpp stream reader.
Json::Value json(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    in >> value;
    return value;
}

// Splits the log at each "\r\n". Text after the last separator is dropped, but append_log ends
// every line with one. Example: "a\r\nb\r\n" gives {"a", "b"}, and an empty log gives an empty
// vector.
std::vector<std::string> log_lines(const upload_task& task) {
    std::vector<std::string> lines;
    const std::string log = task.log_text();
    for (std::size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(log.substr(at, end - at));
    }
    return lines;
}

// Joins the parts in the order given and keeps duplicates, so a request that is sent twice is
// expected twice.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The requests of an upload of the three-block recording, from block
// `first` on.
std::vector<std::string> blocks_from(int first) {
    // The loop stops at 3, the recording's block count. For example, blocks_from(1) is
    // {"uploadBlock 1", "uploadBlock 2"}, and blocks_from(3) is empty.
    std::vector<std::string> requests;
    for (int block = first; block < 3; ++block) {
        requests.push_back("uploadBlock " + std::to_string(block));
    }
    return requests;
}
// Thumbnails are numbered from 1, unlike blocks. They are sent in order after the last block.
const std::vector<std::string> thumbnails = {"uploadThumbnail 1", "uploadThumbnail 2",
                                             "uploadThumbnail 3", "uploadThumbnail 4",
                                             "uploadThumbnail 5", "uploadThumbnail 6"};
const std::vector<std::string> completion = {"completeUpload"};
const std::vector<std::string> create = {"createUpload"};
// A full upload with nothing going wrong has 1 + 3 + 6 + 1 = 11 requests.
const std::vector<std::string> whole_upload =
    concat({create, blocks_from(0), thumbnails, completion});

// The exact log lines the task writes. Tests compare whole lines against them, so any change to
// the wording must be made here too.
const std::string changed_block = "Current block does not match, change to the new block";
const std::string abort_line =
    "Current block does not match, but server reports a incorrect block no, upload abort";
const std::string no_stream = "Server reports that stream does not exist, stop";
const std::string complete = "Server reports that stream is complete";
const std::string bad_password = "Bad auth password, retry later";

// One scripted site and what the task does with it.
struct reaction {
    const char* what;
    // Fed to fake_site::script in order before the task is added.
    std::vector<std::string> script;  // entries of fake_site::script, as JSON
    // The run waits until the task reaches this state, then stops the list and checks the rest.
    std::int32_t state;               // where the task ends
    std::vector<std::string> log;
    std::vector<std::string> requests;  // upload_requests of the whole run
    bool completes = false;             // the site holds the whole upload
    // How many times the need-password callback fired during the run.
    int password_requests = 0;
    // Used as the session's retry_pause. A case that must show no pause sets it longer than the 30
    // s wait.
    std::chrono::milliseconds pause = 50ms;
    // Runs while the site holds the first upload request ("hold" in the
    // script), before it is released.
    std::function<void(worker_session&)> while_held = {};
    // Runs on the freshly added task before any scheduling, for example to remove one of its
    // files.
    std::function<void(upload_task&)> prepare = {};
};

// Runs one case in a fresh session with one transcoded task, T1. It schedules until the expected
// state, joins the worker, and then compares the requests, the log lines and the password prompts.
// If the case says the upload completes, it also checks that the site holds it.
void expect_reaction(const reaction& expected) {
    SCOPED_TRACE(expected.what);
    worker_session session({.retry_pause = expected.pause});
    // Atomic because the callback fires on the upload thread while this thread reads the count.
    std::atomic<int> password_requests = 0;
    session.tasks.set_need_password([&] { ++password_requests; });
    for (const std::string& entry : expected.script) {
        session.site.script(json(entry));
    }
    add_task_records(session.tasks, {place_transcoded_task(session.work_folder, "T1")});
    upload_task& task = session.tasks.task_at(0);
    if (expected.prepare) {
        expected.prepare(task);
    }
    // The script holds the first request, so the task is stuck waiting for that reply while
    // while_held runs. Release comes only afterwards.
    if (expected.while_held) {
        ASSERT_TRUE(
            schedule_until(session.tasks, [&] { return !upload_requests(session.site).empty(); }));
        expected.while_held(session);
        session.site.release();
    }
    // The empty argument means no check between scheduling steps. 30 s leaves room for retry
    // pauses.
    ASSERT_TRUE(schedule_until(
        session.tasks, [&] { return task.state() == expected.state; }, {}, 30s))
        << "state " << task.state() << ", log:\n"
        << task.log_text();
    // Joined: what follows is all that the thread did.
    session.tasks.stop();

    EXPECT_EQ(upload_requests(session.site), expected.requests);
    EXPECT_EQ(log_lines(task), expected.log);
    EXPECT_EQ(password_requests, expected.password_requests);
    EXPECT_THAT(session.site.violations(), IsEmpty());
    if (expected.completes) {
        EXPECT_TRUE(site_holds_upload(session.site, task));
        EXPECT_EQ(task.progress(), 100);
    }
    // The last request of the upload went with the list's code of the
    // moment.
    const auto requests = session.site.requests();
    const auto last = std::find_if(requests.rbegin(), requests.rend(), [](const auto& request) {
        return request.action != "getFreeSize" && request.action != "getCategoryList";
    });
    ASSERT_NE(last, requests.rend());
    EXPECT_EQ(last->fields.at("authToken"), session.tasks.get_launch_code());
}

// Each test needs the sample media; shared_recording prepares the recording that
// place_transcoded_task copies.
class UploadWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_MEDIA();
        shared_recording();
    }
};

TEST_F(UploadWorker, CreateUploadReactions) {
    // In every case createUpload fails once, one line is logged, and a later attempt runs the
    // whole upload from createUpload. That gives 12 requests in all.
    const reaction cases[] = {
        {.what = "refused, and a later launch brings a new code: no password asked",
         .script = {R"({"action": "createUpload", "call": 1, "hold": true,
                        "reply": {"status": "2", "msg": "Authentication failed"}})"},
         .state = task_state::uploaded,
         .log = {"Need auth, bad password? retry later."},
         .requests = concat({create, whole_upload}),
         .completes = true,
         .while_held =
             [](worker_session& session) {
                 // A new code accepted by the site while the refused request is held: the refusal
                 // is then not put down to the password.
                 session.tasks.set_launch_code(accepted_code(session.site, "changed"));
             }},
        {.what = "refused with no newer code: the password is asked for",
         .script = {R"({"action": "createUpload", "call": 1,
                        "reply": {"status": "2", "msg": "Authentication failed"}})"},
         .state = task_state::uploaded,
         .log = {"Need auth, bad password? retry later."},
         .requests = concat({create, whole_upload}),
         .completes = true,
         .password_requests = 1},
        {.what = "another failure",
         .script = {R"({"action": "createUpload", "call": 1,
                        "reply": {"status": "6", "msg": "Too many uploads"}})"},
         .state = task_state::uploaded,
         .log = {"createUpload failed, retry later: Too many uploads"},
         .requests = concat({create, whole_upload}),
         .completes = true},
        {.what = "success without a name",
         .script = {R"({"action": "createUpload", "call": 1, "reply": {"status": "1"}})"},
         .state = task_state::uploaded,
         .log = {"createUpload failed, retry later: "},
         .requests = concat({create, whole_upload}),
         .completes = true},
        {.what = "no usable reply at all",
         .script = {R"({"action": "createUpload", "call": 1, "body": "<html>busy</html>"})"},
         .state = task_state::uploaded,
         .log = {"createUpload failed, retry later: Bad json format"},
         .requests = concat({create, whole_upload}),
         .completes = true},
    };
    // Each case gets its own session, so one case's site state cannot leak into the next.
    for (const reaction& expected : cases) {
        expect_reaction(expected);
    }
}

TEST_F(UploadWorker, UploadBlockReactions) {
    // Status 7 carries the block the site wants. Values from 0 to countBlock (3) are followed;
    // countBlock + 1 or a negative value aborts with upload_failed. Status 3 fails, 9 ends as
    // uploaded without the rest being sent, 2 prompts for the password, and any other status is
    // logged. After 2 or another status the same block is sent again.
    const reaction cases[] = {
        {.what = "7 with countBlock: on to the thumbnails; the site then wants block 0",
         .script = {R"({"action": "uploadBlock", "call": 1,
                        "reply": {"status": "7", "msg": "", "currentBlock": "3"}})"},
         .state = task_state::uploaded,
         .log = {changed_block, changed_block},
         .requests = concat({create,
                             {"uploadBlock 0"},
                             thumbnails,
                             completion,
                             blocks_from(0),
                             thumbnails,
                             completion}),
         .completes = true},
        {.what = "7 with countBlock + 1",
         .script = {R"({"action": "uploadBlock", "call": 1,
                        "reply": {"status": "7", "msg": "", "currentBlock": "4"}})"},
         .state = task_state::upload_failed,
         .log = {abort_line},
         .requests = {"createUpload", "uploadBlock 0"}},
        {.what = "7 with -1",
         .script = {R"({"action": "uploadBlock", "call": 1,
                        "reply": {"status": "7", "msg": "", "currentBlock": "-1"}})"},
         .state = task_state::upload_failed,
         .log = {abort_line},
         .requests = {"createUpload", "uploadBlock 0"}},
        {.what = "7 with an earlier block: back to it (which the site then has)",
         .script = {R"({"action": "uploadBlock", "call": 2,
                        "reply": {"status": "7", "msg": "", "currentBlock": "0"}})"},
         .state = task_state::uploaded,
         .log = {changed_block, changed_block},
         .requests = concat({create,
                             {"uploadBlock 0", "uploadBlock 1", "uploadBlock 0"},
                             blocks_from(1),
                             thumbnails,
                             completion}),
         .completes = true},
        {.what = "3: the stream is gone",
         .script = {R"({"action": "uploadBlock", "call": 2,
                        "reply": {"status": "3", "msg": "Stream does not exist"}})"},
         .state = task_state::upload_failed,
         .log = {no_stream},
         .requests = {"createUpload", "uploadBlock 0", "uploadBlock 1"}},
        {.what = "9: the stream is complete",
         .script = {R"({"action": "uploadBlock", "call": 2,
                        "reply": {"status": "9", "msg": "Stream is complete"}})"},
         .state = task_state::uploaded,
         .log = {complete},
         .requests = {"createUpload", "uploadBlock 0", "uploadBlock 1"}},
        {.what = "2: the password is asked for, the block tried again",
         .script = {R"({"action": "uploadBlock", "call": 2,
                        "reply": {"status": "2", "msg": "Authentication failed"}})"},
         .state = task_state::uploaded,
         .log = {bad_password},
         .requests = concat(
             {create, {"uploadBlock 0", "uploadBlock 1"}, blocks_from(1), thumbnails, completion}),
         .completes = true,
         .password_requests = 1},
        {.what = "another status: logged, the block tried again",
         .script = {R"({"action": "uploadBlock", "call": 2,
                        "reply": {"status": "5", "msg": "Disk busy"}})"},
         .state = task_state::uploaded,
         .log = {"Server reports error: Disk busy"},
         .requests = concat(
             {create, {"uploadBlock 0", "uploadBlock 1"}, blocks_from(1), thumbnails, completion}),
         .completes = true},
    };
    // Cases are traced with SCOPED_TRACE inside expect_reaction, so a failure names its case.
    for (const reaction& expected : cases) {
        expect_reaction(expected);
    }
}

TEST_F(UploadWorker, UploadThumbnailReactions) {
    // Same statuses as for blocks, except 7: for a thumbnail it is an ordinary error, and
    // currentBlock is ignored.
    const reaction cases[] = {
        {.what = "a thumbnail that was not made leaves its number out",
         .state = task_state::uploaded,
         .requests = concat({create,
                             blocks_from(0),
                             {"uploadThumbnail 1", "uploadThumbnail 2", "uploadThumbnail 3",
                              "uploadThumbnail 5", "uploadThumbnail 6"},
                             completion}),
         .completes = true,
         .prepare = [](upload_task& task) { fs::remove(task.thumbnail_path(4)); }},
        {.what = "3: the stream is gone",
         .script = {R"({"action": "uploadThumbnail", "call": 2,
                        "reply": {"status": "3", "msg": "Stream does not exist"}})"},
         .state = task_state::upload_failed,
         .log = {no_stream},
         .requests = concat({create, blocks_from(0), {"uploadThumbnail 1", "uploadThumbnail 2"}})},
        {.what = "9: the stream is complete",
         .script = {R"({"action": "uploadThumbnail", "call": 1,
                        "reply": {"status": "9", "msg": "Stream is complete"}})"},
         .state = task_state::uploaded,
         .log = {complete},
         .requests = concat({create, blocks_from(0), {"uploadThumbnail 1"}})},
        {.what = "7 is no block number here: logged, the thumbnail tried again",
         .script = {R"({"action": "uploadThumbnail", "call": 3,
                        "reply": {"status": "7", "msg": "Odd", "currentBlock": "0"}})"},
         .state = task_state::uploaded,
         .log = {"Server reports error: Odd"},
         .requests = concat(
             {create,
              blocks_from(0),
              {"uploadThumbnail 1", "uploadThumbnail 2", "uploadThumbnail 3", "uploadThumbnail 3",
               "uploadThumbnail 4", "uploadThumbnail 5", "uploadThumbnail 6"},
              completion}),
         .completes = true},
    };
    // Each case starts from a fresh transcoded copy, so the file removed by prepare in the first
    // case is back for the rest.
    for (const reaction& expected : cases) {
        expect_reaction(expected);
    }
}

TEST_F(UploadWorker, CompleteUploadReactions) {
    // Status 4 from completeUpload names the block to resend from. Blocks currentBlock to 2 are
    // sent again, then thumbnails and completion. currentBlock equal to 3 sends no blocks; values
    // outside 0 to 3 abort.
    const reaction cases[] = {
        {.what = "4 with block 1: blocks 1 on again at once, then complete",
         // The site has every block; it is made to want two again.
         .script = {R"({"action": "completeUpload", "call": 1,
                        "reply": {"status": "4", "msg": "", "currentBlock": "1"}})",
                    R"({"action": "uploadBlock", "call": 4, "reply": {"status": "1", "msg": ""}})",
                    R"({"action": "uploadBlock", "call": 5, "reply": {"status": "1", "msg": ""}})"},
         .state = task_state::uploaded,
         .log = {changed_block},
         .requests = concat({whole_upload, blocks_from(1), thumbnails, completion}),
         .completes = true,
         // No pause on this road: one would outlast the test.
         .pause = 120s},
        {.what = "4 beyond countBlock",
         .script = {R"({"action": "completeUpload", "call": 1,
                        "reply": {"status": "4", "msg": "", "currentBlock": "4"}})"},
         .state = task_state::upload_failed,
         .log = {abort_line},
         .requests = whole_upload},
        {.what = "4 below 0",
         .script = {R"({"action": "completeUpload", "call": 1,
                        "reply": {"status": "4", "msg": "", "currentBlock": "-1"}})"},
         .state = task_state::upload_failed,
         .log = {abort_line},
         .requests = whole_upload},
        {.what = "4 with countBlock: nothing to send; asked again after the pause",
         .script = {R"({"action": "completeUpload", "call": 1,
                        "reply": {"status": "4", "msg": "", "currentBlock": "3"}})"},
         .state = task_state::uploaded,
         .log = {changed_block},
         .requests = concat({whole_upload, thumbnails, completion}),
         .completes = true},
        {.what = "3: the stream is gone",
         .script = {R"({"action": "completeUpload", "call": 1,
                        "reply": {"status": "3", "msg": "Stream does not exist"}})"},
         .state = task_state::upload_failed,
         .log = {no_stream},
         .requests = whole_upload},
        {.what = "9: the stream is complete",
         .script = {R"({"action": "completeUpload", "call": 1,
                        "reply": {"status": "9", "msg": "Stream is complete"}})"},
         .state = task_state::uploaded,
         .log = {complete},
         .requests = whole_upload},
        {.what = "2: the password is asked for, completion tried again",
         .script = {R"({"action": "completeUpload", "call": 1,
                        "reply": {"status": "2", "msg": "Authentication failed"}})"},
         .state = task_state::uploaded,
         .log = {bad_password},
         .requests = concat({whole_upload, completion}),
         .completes = true,
         .password_requests = 1},
        {.what = "another status: logged, completion tried again",
         .script = {R"({"action": "completeUpload", "call": 1,
                        "reply": {"status": "8", "msg": "Index damaged"}})"},
         .state = task_state::uploaded,
         .log = {"Server reports error: Index damaged"},
         .requests = concat({whole_upload, completion}),
         .completes = true},
    };
    // As with the other actions, 2 and other statuses retry the same action and 3 and 9 end the
    // task.
    for (const reaction& expected : cases) {
        expect_reaction(expected);
    }
}

TEST_F(UploadWorker, ASuccessWithoutAStreamNameIsAskedForAgainOnlyAfterThePause) {
    // With a 2 s pause, a retry sent without waiting would show up well inside the 500 ms sleep
    // below.
    worker_session session({.retry_pause = 2s});
    session.site.script(json(R"({"action": "createUpload", "call": 1, "reply": {"status": "1"}})"));
    add_task_records(session.tasks, {place_transcoded_task(session.work_folder, "T1")});
    const upload_task& task = session.tasks.task_at(0);
    session.tasks.schedule();
    ASSERT_TRUE(eventually([&] { return !upload_requests(session.site).empty(); }, 20s));
    // However slow the machine, no second request comes before the pause
    // has run out.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(upload_requests(session.site), create);
    ASSERT_TRUE(eventually([&] { return task.state() == task_state::uploaded; }, 30s));
    // The retry after a nameless success begins again with createUpload, giving 12 requests.
    EXPECT_EQ(upload_requests(session.site), concat({create, whole_upload}));
}

TEST_F(UploadWorker, TransportFailuresAreTriedAgainUntilTheBlocksAreThere) {
    // Default session: unlike expect_reaction, nothing here sets the retry pause.
    worker_session session;
    // Scripted by uploadBlock call number. Call 4 is the resend of block 0 after the cut reply,
    // and call 7 is the resend of block 2 after the lost reply.
    for (const char* entry : {
             // An HTTP error with a page of its own.
             R"({"action": "uploadBlock", "call": 1, "status_line": "HTTP/1.0 500 Internal Error",
                 "content_type": "text/html", "body": "<html>Internal error</html>"})",
             // Cut while the block is sent.
             R"({"action": "uploadBlock", "call": 2, "close_after_bytes": 600})",
             // Stored, but the reply is cut short ...
             R"({"action": "uploadBlock", "call": 3, "cut_reply_after_bytes": 100})",
             // ... so the site says it has it when the block comes again.
             // A slow reply is waited for.
             R"({"action": "uploadBlock", "call": 5, "delay_ms": 2500})",
             // Stored, and the reply lost whole.
             R"({"action": "uploadBlock", "call": 6, "close_before_reply": true})",
         }) {
        session.site.script(json(entry));
    }
    add_task_records(session.tasks, {place_transcoded_task(session.work_folder, "T1")});
    upload_task& task = session.tasks.task_at(0);
    ASSERT_TRUE(schedule_until(session.tasks, [&] { return task.state() == task_state::uploaded; }))
        << task.log_text();
    session.tasks.stop();

    // Call 2 was cut while the block was being sent, and the site lists it as "uploadBlock ?".
    // Block 0 is then sent three times and block 2 twice. The 2.5 s delay on block 1 costs no
    // extra request.
    EXPECT_EQ(upload_requests(session.site),
              concat({create,
                      {"uploadBlock 0", "uploadBlock ?", "uploadBlock 0", "uploadBlock 0",
                       "uploadBlock 1", "uploadBlock 2", "uploadBlock 2"},
                      thumbnails,
                      completion}));
    EXPECT_TRUE(site_holds_upload(session.site, task));
    const std::vector<std::string> lines = log_lines(task);
    // Six lines: call 1 gives Bad json format, calls 2, 3 and 6 give transport errors, and calls 4
    // and 7 give changed_block, because the site already had the block sent again.
    ASSERT_EQ(lines.size(), 6u) << task.log_text();
    EXPECT_EQ(lines[0], "Server reports error: Bad json format");
    for (std::size_t i : {1, 2, 4}) {
        EXPECT_TRUE(lines[i].starts_with("Server reports error: ")) << lines[i];
    }
    EXPECT_EQ(lines[3], changed_block);
    EXPECT_EQ(lines[5], changed_block);
    EXPECT_THAT(session.site.violations(), IsEmpty());
}

TEST_F(UploadWorker, ARecordingThatCannotBeReadEndsTheUploadAsFailed) {
    // Each case damages the task's files before it is scheduled, then expects upload_failed, no
    // request at all, and one log line naming the file.
    struct damage {
        const char* what;
        std::function<void(const fs::path& task_folder)> apply;
        std::string named;  // the file the log names
        std::int32_t current_block = 0;
        // With a stream and a current block set, the task is resumed, yet the missing block still
        // stops it before any request.
        std::string stream;  // the site's, as a resumed upload has one
    };
    // Builds an apply step that removes one path inside the task folder.
    const auto remove = [](const char* file) {
        return [file](const fs::path& folder) { fs::remove_all(folder / file); };
    };
    const damage cases[] = {
        {"the task's folder gone", [](const fs::path& folder) { fs::remove_all(folder); },
         "T1.zpksegments"},
        {"the index gone", remove("T1.zpksegments"), "T1.zpksegments"},
        {"a block gone", remove("T1.segments/2.zpksegment"), "2.zpksegment"},
        {"a block that is a folder",
         [](const fs::path& folder) {
             // The block is replaced by a folder of the same name, so the path exists but cannot
             // be read as a file.
             fs::remove(folder / "T1.segments/1.zpksegment");
             fs::create_directory(folder / "T1.segments/1.zpksegment");
         },
         "1.zpksegment"},
        {"a block gone of a resumed upload", remove("T1.segments/1.zpksegment"), "1.zpksegment", 1,
         "stream9"},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        worker_session session;
        task_record record = place_transcoded_task(session.work_folder, "T1");
        record.current_block = c.current_block;
        record.stream_name = c.stream;
        add_task_records(session.tasks, {record});
        upload_task& task = session.tasks.task_at(0);
        c.apply(session.work_folder / "T1");
        ASSERT_TRUE(schedule_until(
            session.tasks, [&] { return task.state() == task_state::upload_failed; }, {}, 30s))
            << "state " << task.state() << ", log:\n"
            << task.log_text();
        session.tasks.stop();
        // Block 2 missing fails even though the upload would start at block 0. Every block is read
        // before the site is contacted.
        EXPECT_THAT(upload_requests(session.site), IsEmpty());
        EXPECT_THAT(log_lines(task),
                    ElementsAre(AllOf(StartsWith("Can't read "), HasSubstr(c.named))));
    }

    // One that goes while the upload runs ends it where it is missing.
    worker_session session;
    // Holding block 0 lets the test delete block 2 after the upload has begun.
    session.site.script(json(R"({"action": "uploadBlock", "call": 1, "hold": true})"));
    add_task_records(session.tasks, {place_transcoded_task(session.work_folder, "T1")});
    upload_task& task = session.tasks.task_at(0);
    ASSERT_TRUE(
        schedule_until(session.tasks, [&] { return upload_requests(session.site).size() == 2; }));
    fs::remove(session.work_folder / "T1/T1.segments/2.zpksegment");
    session.site.release();
    ASSERT_TRUE(schedule_until(
        session.tasks, [&] { return task.state() == task_state::upload_failed; }, {}, 30s))
        << task.log_text();
    session.tasks.stop();
    // Block 1, still on disk, is sent; the upload stops at the removed block 2 without sending it.
    EXPECT_EQ(upload_requests(session.site), concat({create, {"uploadBlock 0", "uploadBlock 1"}}));
    EXPECT_THAT(log_lines(task),
                ElementsAre(AllOf(StartsWith("Can't read "), HasSubstr("2.zpksegment"))));
}

TEST_F(UploadWorker, ProgressGoesWithTheBlocksThenTheThumbnailsThenCompletion) {
    worker_session session;
    // Every request of these three actions is held, so progress can be read while the task waits
    // on each reply.
    for (const char* action : {"uploadBlock", "uploadThumbnail", "completeUpload"}) {
        Json::Value hold;
        hold["action"] = action;
        hold["hold"] = true;
        session.site.script(hold);
    }
    add_task_records(session.tasks, {place_transcoded_task(session.work_folder, "T1")});
    upload_task& task = session.tasks.task_at(0);
    session.tasks.schedule();

    const std::vector<std::string> requests = concat({blocks_from(0), thumbnails, completion});
    // Expected progress while each request is held. Blocks give 30 per finished block of three (0,
    // 30, 60). Thumbnail n reads 90 + 1.5 n, so thumbnail 1 is 91.5 and thumbnail 6 is 99.
    // Completion stays at 99, and only the finished task reads 100.
    const double progress[] = {0, 30, 60, 91.5, 93, 94.5, 96, 97.5, 99, 99};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // The task waits for this reply: its progress stands still.
        ASSERT_TRUE(eventually([&] { return upload_requests(session.site).size() == i + 2; }, 20s))
            << requests[i];
        EXPECT_EQ(upload_requests(session.site).back(), requests[i]);
        EXPECT_EQ(task.progress(), progress[i]) << requests[i];
        session.site.release();
    }
    ASSERT_TRUE(eventually([&] { return task.state() == task_state::uploaded; }, 20s));
    EXPECT_EQ(task.progress(), 100);
}

TEST_F(UploadWorker, AtMostFourTasksUploadAtOnceInListOrder) {
    worker_session session;
    // Holds the first four uploadBlock calls: block 0 of each of the first four tasks to start.
    for (int call = 1; call <= 4; ++call) {
        Json::Value hold;
        hold["action"] = "uploadBlock";
        hold["call"] = call;
        hold["hold"] = true;
        session.site.script(hold);
    }
    std::vector<task_record> records;
    for (int i = 0; i < 5; ++i) {
        records.push_back(
            place_transcoded_task(session.work_folder, std::string("T").append(std::to_string(i))));
    }
    add_task_records(session.tasks, records);
    const auto state = [&](std::size_t i) { return session.tasks.task_at(i).state(); };
    // Runs after each scheduling step. No more than four may upload, and T4 may leave transcoded
    // only after another task has reached uploaded.
    const auto check = [&] {
        ASSERT_LE(session.tasks.count_uploading(), 4);
        // The fifth starts only when one of the others is done (and done
        // stays done).
        if (state(4) != task_state::transcoded) {
            ASSERT_TRUE(state(0) == task_state::uploaded || state(1) == task_state::uploaded ||
                        state(2) == task_state::uploaded || state(3) == task_state::uploaded);
        }
    };

    // The first four each wait for their first block's reply.
    ASSERT_TRUE(schedule_until(
        session.tasks, [&] { return upload_requests(session.site).size() == 8; }, check));
    // Extra rounds with all four still waiting, to show the fifth is not started by further
    // scheduling.
    for (int i = 0; i < 20; ++i) {
        session.tasks.schedule();
        check();
    }
    EXPECT_EQ(state(4), task_state::transcoded);
    // Releases the four held requests.
    session.site.release(4);
    ASSERT_TRUE(schedule_until(
        session.tasks, [&] { return all_in_state(session.tasks, task_state::uploaded); }, check));
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(site_holds_upload(session.site, session.tasks.task_at(i)));
    }
}

TEST_F(UploadWorker, AStoppedUploadGoesOnInTheNextRunWhereItWas) {
    worker_session session;
    // Used as the save file's instance key for both runs.
    const std::string instance(64, 'A');
    session.site.script(json(R"({"action": "uploadBlock", "call": 2, "hold": true})"));
    add_task_records(session.tasks, {place_transcoded_task(session.work_folder, "T1")});
    const upload_task& task = session.tasks.task_at(0);
    ASSERT_TRUE(schedule_until(session.tasks, [&] {
        // Block 1 is the held request, so block 1 is the last one sent in this run.
        return upload_requests(session.site).size() == 3;  // createUpload, blocks 0 and 1
    }));

    // The end of the program: the workers are told to stop (this one while
    // it waits for its reply, which it then takes), the list is saved.
    session.tasks.task_at(0).request_stop();
    // stop joins the upload thread, which cannot end until the held reply is released. It
    // therefore runs on another thread while this one releases the reply.
    auto stopped = std::async(std::launch::async, [&] { session.tasks.stop(); });
    session.site.release();
    stopped.get();
    // Stopped after block 1's reply: the state is still uploading and the next block to send is 2.
    EXPECT_EQ(task.state(), task_state::uploading);
    EXPECT_EQ(task.current_block(), 2);
    ASSERT_TRUE(save_task_file(session.tasks, instance));
    EXPECT_TRUE(fs::exists(task.segment_path(2)));
    EXPECT_EQ(upload_requests(session.site), concat({create, {"uploadBlock 0", "uploadBlock 1"}}));

    // A second list over the same work folder, standing for the next start of the program.
    upload_tasks next_run(session.work_folder.string(), 2, 4, 50ms);
    std::int32_t status = 0;
    std::string msg;
    ASSERT_TRUE(next_run.login(session.site.address(), session.code, status, msg));
    ASSERT_EQ(load_task_file(next_run, instance).source, task_file_source::task_file);
    upload_task& resumed = next_run.task_at(0);
    // read_task_record turns a saved uploading state back into transcoded, so the scheduler starts
    // it again.
    EXPECT_EQ(resumed.state(), task_state::transcoded);
    EXPECT_EQ(resumed.current_block(), 2);
    ASSERT_TRUE(schedule_until(next_run, [&] { return resumed.state() == task_state::uploaded; }));
    // The same stream, from block 2 on.
    EXPECT_EQ(upload_requests(session.site), whole_upload);
    EXPECT_TRUE(site_holds_upload(session.site, resumed));
    EXPECT_THAT(session.site.violations(), IsEmpty());
}

TEST_F(UploadWorker, RemovingAnUploadingTaskCancelsItsUploadAndRemovesItsFilesAlone) {
    worker_session session;
    session.site.script(json(R"({"action": "uploadBlock", "call": 2, "hold": true})"));
    // A second task marked upload_failed is never scheduled and must survive the removal with its
    // files.
    task_record failed = place_transcoded_task(session.work_folder, "T2");
    failed.state = task_state::upload_failed;
    add_task_records(session.tasks, {place_transcoded_task(session.work_folder, "T1"), failed});
    ASSERT_TRUE(
        schedule_until(session.tasks, [&] { return upload_requests(session.site).size() == 3; }));
    // Read while block 1 is held, so the stream already exists on the site.
    const std::string stream = session.tasks.task_at(0).stream_name();
    ASSERT_FALSE(stream.empty());

    // Told at once, while it waits for its reply; joined once it has it.
    session.tasks.task_at(0).request_stop();
    // remove_task joins the upload thread, which waits on the held reply, so it runs apart while
    // the reply is released.
    auto removed = std::async(std::launch::async, [&] { session.tasks.remove_task(0); });
    session.site.release();
    removed.get();
    EXPECT_EQ(session.tasks.count(), 1u);
    EXPECT_FALSE(fs::exists(session.work_folder / "T1"));
    // Index 0 is now T2; its block 0 file is checked to be still there.
    EXPECT_TRUE(fs::exists(session.tasks.task_at(0).segment_path(0)));
    EXPECT_EQ(upload_requests(session.site),
              concat({create, {"uploadBlock 0", "uploadBlock 1", "cancelUpload"}}));
    // cancelUpload names the stream the task had, and the site no longer lists it.
    EXPECT_EQ(session.site.requests().back().fields.at("streamName"), stream);
    EXPECT_FALSE(session.site.streams().isMember(stream));
}

}  // namespace
