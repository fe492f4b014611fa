/*
 * Tests how an upload task list is saved to and loaded from its per-instance XML task file and its
 * backup, and how settings are kept in a separate file. Each test gets a scoped home and a fresh
 * upload_tasks list. xml_of builds task files in the layout a save is expected to write, and
 * records_of reads a list back as records so whole lists can be compared. The tests cover round
 * trips of every key, the exact one-line layout, odd values and damaged files, the backup taking
 * the previous file on each save, and a save killed midway still leaving one whole list in both
 * files.
 */
#include "lumo_upl/task_file.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumo_upl/tests/fake_site.hpp"
#include "lumo_upl/tests/task_lists.hpp"
#include "lumo_upl/upload_tasks.hpp"
#include "platform/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace std::chrono_literals;
using namespace lumo_upl;
using lumo_upl_testing::captions_of;
using lumo_upl_testing::captions_of_list;
using lumo_upl_testing::fill_task_list;
using lumo_upl_testing::scoped_home;
using platform::testing::read_file;
using platform::testing::write_file;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;

// Instance name that the task file and backup are named after; the set-aside names the tests
// expect are built from it with .xml and .bak suffixes.
constexpr const char* instance = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Renders records as a tasks root with one task child per record, so the text can be compared byte
// for byte with a saved file.
std::string xml_of(const std::vector<task_record>& records) {
    pt::ptree tree;
    // Putting the root first keeps an empty tasks element in the text when records is empty.
    tree.put_child("tasks", pt::ptree());
    for (const task_record& record : records) {
        // add_child appends a new task each time, so records keep their order and equal records
        // stay separate.
        write_task_record(record, tree.add_child("tasks.task", pt::ptree()));
    }
    std::ostringstream text;
    // An indent count of 0 gives the single-line body checked in
    // IsWrittenAsOneLineUnderItsDeclaration.
    pt::write_xml(text, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return text.str();
}

// Reads the list back in index order as plain records, so whole lists compare with == and
// ElementsAre.
std::vector<task_record> records_of(const upload_tasks& tasks) {
    std::vector<task_record> records;
    for (std::size_t i = 0; i < tasks.count(); ++i) {
        records.push_back(tasks.task_at(i).record());
    }
    return records;
}

// A task with every key set to a value of its own.
task_record full_record(std::int32_t state) {
    task_record record;
    record.state = state;
    // The caption, category and labels hold XML special characters and non-ASCII text, and the
    // note holds CR LF and spaces at both ends, so a round trip shows that escaping and whitespace
    // survive.
    record.info = {.caption = "标题 <" + std::to_string(state) + "> & \"quoted\" 'too'",
                   .path = "/videos/视频 " + std::to_string(state) + ".mp4",
                   .preset_index = state % 3,
                   .category = "新闻&体育",
                   .labels = "a<b, c>d",
                   .note = "第一行\r\n  second line  ",
                   .duration_ms = 3600000 + state};
    // Every number is offset by state, so no two states share a value. For example, state 4 gives
    // width 644, current block 14, count block 24 and preset 4 % 3 = 1, which are the texts the
    // odd-entry test replaces.
    record.converted = {.width = 640 + state,
                        .height = 480 + state,
                        .video_kbps = 600 + state,
                        .audio_kbps = 96 + state,
                        .duration_ms = 3599000.0 + state,
                        .framerate = 25 + state,
                        .total_bitrate = 696000 + state};
    record.stream_name = "stream" + std::to_string(state);
    record.local_file_name = "T1700000000" + std::to_string(1000 + state);
    record.current_block = 10 + state;
    record.count_block = 20 + state;
    return record;
}

// home_ is declared before tasks_, so the scoped home is in place before the list is built, and it
// is destroyed after the list. fresh_list repeats the same constructor arguments for every further
// list a test needs.
class TaskFile : public ::testing::Test {
  protected:
    upload_tasks fresh_list() const { return upload_tasks("/work/lumo_work_folder", 2, 4); }

    scoped_home home_;
    upload_tasks tasks_ = fresh_list();
};

// Writes one full record for each state from 0 to 6, then loads them. The two in-progress states
// come back reset: transcoding becomes queued and uploading becomes transcoded. Every other key
// stays as written. A save followed by a load must give the same reset records.
TEST_F(TaskFile, TasksInEveryStateComeBackWithEveryKey) {
    std::vector<task_record> written;
    for (std::int32_t state = 0; state <= 6; ++state) {
        written.push_back(full_record(state));
    }
    fs::create_directories(data_folder());
    write_file(task_file_path(instance), xml_of(written));

    ASSERT_EQ(load_task_file(tasks_, instance).source, task_file_source::task_file);
    std::vector<task_record> expected = written;
    // Indexing by state works because written[i] was built with state i.
    expected[task_state::transcoding].state = task_state::queued;
    expected[task_state::uploading].state = task_state::transcoded;
    EXPECT_EQ(records_of(tasks_), expected);

    // And through our own save.
    ASSERT_TRUE(save_task_file(tasks_, instance));
    upload_tasks again = fresh_list();
    ASSERT_EQ(load_task_file(again, instance).source, task_file_source::task_file);
    EXPECT_EQ(records_of(again), expected);
}

// Checks the exact text of a save: the XML declaration, a newline, then the whole list on one
// line. Special characters are escaped, task_info keys appear in alphabetical order, and empty
// strings are written as self-closing elements. A task saved while uploading keeps state 3 in the
// file; only loading resets it.
TEST_F(TaskFile, IsWrittenAsOneLineUnderItsDeclaration) {
    std::string error;
    ASSERT_TRUE(tasks_.add_task({.caption = "a<b>&c",
                                 .path = "/v/a.mp4",
                                 .preset_index = 1,
                                 .category = "新闻",
                                 .labels = "l",
                                 .note = "n",
                                 .duration_ms = 61000},
                                error));
    upload_task& task = tasks_.task_at(0);
    task.set_state(task_state::uploading);
    task.set_converted({640, 480, 600, 96, 60999.5, 25, 696000});
    task.set_stream_name("stream7");
    task.set_current_block(3);
    task.set_count_block(9);
    // A task given only a caption shows the zero or empty default of every other key in the
    // expected text below.
    ASSERT_TRUE(tasks_.add_task({.caption = "b"}, error));

    ASSERT_TRUE(save_task_file(tasks_, instance));
    EXPECT_EQ(read_file(data_folder() / (std::string(instance) + ".xml")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<tasks><task><state>3</state><task_info><caption>a&lt;b&gt;&amp;c</caption>"
              "<cat>新闻</cat><duration>61000</duration><labels>l</labels><note>n</note>"
              "<path>/v/a.mp4</path><presetIndex>1</presetIndex></task_info>"
              "<convertedWidth>640</convertedWidth><convertedHeight>480</convertedHeight>"
              "<convertedVideoBtr>600</convertedVideoBtr><convertedAudioBtr>96</convertedAudioBtr>"
              "<convertedDuration>60999.5</convertedDuration>"
              "<convertedFramerate>25</convertedFramerate><totalBitrate>696000</totalBitrate>"
              "<streamName>stream7</streamName><localFileName/><currentBlock>3</currentBlock>"
              "<countBlock>9</countBlock></task>"
              "<task><state>0</state><task_info><caption>b</caption><cat/><duration>0</duration>"
              "<labels/><note/><path/><presetIndex>0</presetIndex></task_info>"
              "<convertedWidth>0</convertedWidth><convertedHeight>0</convertedHeight>"
              "<convertedVideoBtr>0</convertedVideoBtr><convertedAudioBtr>0</convertedAudioBtr>"
              "<convertedDuration>0</convertedDuration><convertedFramerate>0</convertedFramerate>"
              "<totalBitrate>0</totalBitrate><streamName/><localFileName/>"
              "<currentBlock>0</currentBlock><countBlock>0</countBlock></task></tasks>");
}

// The first save leaves no backup. The second moves the first file into the backup and writes the
// second list. No temporary file remains, so the folder holds exactly two entries.
TEST_F(TaskFile, AfterTwoSavesTheBackupHoldsTheFirstList) {
    upload_tasks first = fresh_list();
    fill_task_list(first, 0);
    upload_tasks second = fresh_list();
    fill_task_list(second, 1);
    ASSERT_TRUE(save_task_file(first, instance));
    EXPECT_FALSE(fs::exists(task_backup_path(instance)));
    ASSERT_TRUE(save_task_file(second, instance));

    EXPECT_EQ(read_file(task_backup_path(instance)), xml_of(records_of(first)));
    EXPECT_EQ(read_file(task_file_path(instance)), xml_of(records_of(second)));
    // Nothing else is left in the data folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_folder()), fs::directory_iterator()), 2);
}

// The task file with a replacement in its last task.
std::string with(const std::vector<task_record>& records, const std::string& from,
                 const std::string& to) {
    std::string text = xml_of(records);
    // rfind picks the last match, so only the second task of a two-task list changes. When there
    // is no match, the calling test fails through EXPECT_NE.
    const std::size_t at = text.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Each entry writes a task file whose second task has one odd value. The load must keep the first
// task whole, set nothing aside, and read the second task as read_as says. Unknown states and
// presets are kept as numbers, a non-numeric state becomes queued, and negative blocks, a width
// past 32 bits or a non-numeric duration become 0. After two saves, the task file and the backup,
// each read alone, must both give the same two tasks.
TEST_F(TaskFile, OddEntriesCostNoGoodTaskAcrossAStartAndTwoSaves) {
    const task_record good = full_record(task_state::upload_failed);
    const task_record other = full_record(task_state::uploaded);
    const std::vector<task_record> list = {good, other};
    struct odd_entry {
        const char* what;
        std::string task_file;
        std::function<void(task_record&)> read_as;  // how `other` reads
    };
    const auto with_other = [&](const std::string& from, const std::string& to) {
        return with(list, from, to);
    };
    std::string newer_layout = xml_of(list);
    // 7 is the length of "<tasks>". The group element is placed ahead of the real tasks, and the
    // expectation below shows its nested task is not read as a task.
    newer_layout.replace(newer_layout.find("<tasks>"), 7,
                         "<tasks><group><task><state>2</state></task></group>");
    const std::vector<odd_entry> entries = {
        {"preset 7", with_other("<presetIndex>1</presetIndex>", "<presetIndex>7</presetIndex>"),
         [](task_record& r) { r.info.preset_index = 7; }},
        {"preset -1", with_other("<presetIndex>1</presetIndex>", "<presetIndex>-1</presetIndex>"),
         [](task_record& r) { r.info.preset_index = -1; }},
        {"state 9", with_other("<state>4</state>", "<state>9</state>"),
         [](task_record& r) { r.state = 9; }},
        {"state -1", with_other("<state>4</state>", "<state>-1</state>"),
         [](task_record& r) { r.state = -1; }},
        {"state no number", with_other("<state>4</state>", "<state>four</state>"),
         [](task_record& r) { r.state = task_state::queued; }},
        {"negative block",
         with_other("<currentBlock>14</currentBlock>", "<currentBlock>-1</currentBlock>"),
         [](task_record& r) { r.current_block = 0; }},
        {"negative count",
         with_other("<countBlock>24</countBlock>", "<countBlock>-24</countBlock>"),
         [](task_record& r) { r.count_block = 0; }},
        {"width past 32 bits",
         with_other("<convertedWidth>644</convertedWidth>",
                    "<convertedWidth>4294967940</convertedWidth>"),
         [](task_record& r) { r.converted.width = 0; }},
        {"duration no number",
         with_other("<convertedDuration>3599004</convertedDuration>",
                    "<convertedDuration>x</convertedDuration>"),
         [](task_record& r) { r.converted.duration_ms = 0; }},
        {"an element of a newer layout", newer_layout, [](task_record&) {}},
    };
    for (const odd_entry& entry : entries) {
        SCOPED_TRACE(entry.what);
        // Each entry starts from an empty folder, so no backup left by the previous entry can be
        // loaded in its place.
        fs::remove_all(data_folder());
        fs::create_directories(data_folder());
        write_file(task_file_path(instance), entry.task_file);
        task_record odd = other;
        entry.read_as(odd);

        upload_tasks started = fresh_list();
        const task_file_load load = load_task_file(started, instance);
        EXPECT_EQ(load.source, task_file_source::task_file);
        EXPECT_TRUE(load.set_aside.empty());
        EXPECT_THAT(records_of(started), ElementsAre(good, odd));
        ASSERT_TRUE(save_task_file(started, instance));
        // Two saves make the backup a saved copy of this list rather than the hand-written file.
        ASSERT_TRUE(save_task_file(started, instance));

        for (const fs::path& file : {task_file_path(instance), task_backup_path(instance)}) {
            // Moving one file away leaves the other as the only source, so each file is checked on
            // its own. The file is moved back before the next one is tried.
            fs::rename(file, data_folder() / "read alone");
            upload_tasks saved = fresh_list();
            load_task_file(saved, instance);
            EXPECT_THAT(records_of(saved), ElementsAre(good, odd)) << file;
            fs::rename(data_folder() / "read alone", file);
        }
    }
}

TEST_F(TaskFile, AnUnreadableFileIsSetAsideAndTheBackupTaken) {
    upload_tasks backup_list = fresh_list();
    fill_task_list(backup_list, 0);
    const std::string backup = xml_of(records_of(backup_list));
    const std::string good_task = xml_of({full_record(2)});
    const std::vector<std::pair<std::string, std::optional<std::string>>> damaged = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"not XML", "tasks: none"},
        {"random bytes", "\x8f\x03\xff\xfe<\x01zz\xc3"},
        {"truncated", good_task.substr(0, good_task.size() / 2)},
        {"last tag cut", good_task.substr(0, good_task.size() - 1)},
        {"another root", "<?xml version=\"1.0\"?>\n<lists><task/></lists>"},
    };
    for (const auto& [what, task_file] : damaged) {
        SCOPED_TRACE(what);
        fs::remove_all(data_folder());
        fs::create_directories(data_folder());
        write_file(task_backup_path(instance), backup);
        if (task_file) {
            write_file(task_file_path(instance), *task_file);
        }
        upload_tasks loaded = fresh_list();
        const task_file_load load = load_task_file(loaded, instance);
        EXPECT_EQ(load.source, task_file_source::backup);
        EXPECT_EQ(captions_of(loaded), captions_of_list(0));
        // The two saves come before the set-aside copy is read, so the check below also shows that
        // saving does not overwrite it.
        ASSERT_TRUE(save_task_file(loaded, instance));
        ASSERT_TRUE(save_task_file(loaded, instance));
        if (task_file) {
            ASSERT_THAT(load.set_aside,
                        ElementsAre(data_folder() / (std::string(instance) + ".xml.unreadable")));
            EXPECT_EQ(read_file(load.set_aside.front()), *task_file);
        } else {
            EXPECT_TRUE(load.set_aside.empty());
        }
    }
}

// When both the task file and the backup are unreadable, the load reports no source, the list
// stays empty, and both files are set aside. The earlier .xml.unreadable keeps its name and
// content, so the new one takes the suffix 1.
TEST_F(TaskFile, WithBothFilesUnreadableBothAreKeptAndTheListStaysEmpty) {
    fs::create_directories(data_folder());
    // One set aside by an earlier start keeps its name.
    write_file(data_folder() / (std::string(instance) + ".xml.unreadable"), "earlier");
    write_file(task_file_path(instance), "<tasks><task>");
    write_file(task_backup_path(instance), "\x01\x02 no list");

    const task_file_load load = load_task_file(tasks_, instance);
    EXPECT_EQ(load.source, task_file_source::none);
    EXPECT_EQ(tasks_.count(), 0u);
    fill_task_list(tasks_, 0);
    ASSERT_TRUE(save_task_file(tasks_, instance));
    ASSERT_TRUE(save_task_file(tasks_, instance));

    const std::string name = instance;
    ASSERT_THAT(load.set_aside, ElementsAre(data_folder() / (name + ".xml.unreadable1"),
                                            data_folder() / (name + ".bak.unreadable")));
    EXPECT_EQ(read_file(load.set_aside[0]), "<tasks><task>");
    EXPECT_EQ(read_file(load.set_aside[1]), "\x01\x02 no list");
    EXPECT_EQ(read_file(data_folder() / (name + ".xml.unreadable")), "earlier");
    // An instance with no files of its own loads nothing, despite the files of the other instance.
    EXPECT_EQ(load_task_file(tasks_, "another instance").source, task_file_source::none);
}

// A fractional converted duration is cut to whole milliseconds, not rounded: 12345.678 loads and
// saves as 12345. A task with only a state and a local file name still loads, with other keys at
// their defaults.
TEST_F(TaskFile, AFloatingDurationIsReadAsWholeMilliseconds) {
    fs::create_directories(data_folder());
    write_file(task_file_path(instance),
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tasks><task><state>2</state>"
               "<localFileName>T1</localFileName>"
               "<convertedDuration>12345.678</convertedDuration></task></tasks>");
    ASSERT_EQ(load_task_file(tasks_, instance).source, task_file_source::task_file);
    EXPECT_EQ(tasks_.task_at(0).converted().duration_ms, 12345);
    EXPECT_EQ(tasks_.task_at(0).state(), task_state::transcoded);

    ASSERT_TRUE(save_task_file(tasks_, instance));
    EXPECT_THAT(read_file(task_file_path(instance)),
                ::testing::HasSubstr("<convertedDuration>12345</convertedDuration>"));
}

// A save that cannot write leaves the files as they were. A plain file standing in for the data
// folder stays unchanged. When a folder stands in for the task file, the backup keeps its list and
// no temporary file is left beside it.
TEST_F(TaskFile, ASaveThatCannotWriteChangesNothing) {
    // A file where the data folder should be.
    write_file(data_folder(), "in the way");
    fill_task_list(tasks_, 0);
    EXPECT_FALSE(save_task_file(tasks_, instance));
    EXPECT_EQ(read_file(data_folder()), "in the way");

    // A folder where the task file should be: the backup keeps its list.
    fs::remove(data_folder());
    ASSERT_TRUE(save_task_file(tasks_, instance));
    ASSERT_TRUE(save_task_file(tasks_, instance));
    const std::string backup = read_file(task_backup_path(instance));
    fs::remove(task_file_path(instance));
    // The x subfolder makes the task-file path a non-empty folder, which a rename cannot replace.
    fs::create_directories(task_file_path(instance) / "x");
    EXPECT_FALSE(save_task_file(tasks_, instance));
    EXPECT_EQ(read_file(task_backup_path(instance)), backup);
    // The two entries are the folder named as the task file and the backup.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_folder()), fs::directory_iterator()), 2);
}

// A load that fell back to the backup is followed by a save. That save must not move the damaged
// task file into the backup, so the backup still holds the first list.
TEST_F(TaskFile, ADamagedTaskFileNeverReplacesTheBackup) {
    upload_tasks first = fresh_list();
    fill_task_list(first, 0);
    ASSERT_TRUE(save_task_file(first, instance));
    ASSERT_TRUE(save_task_file(first, instance));
    write_file(task_file_path(instance), "<tasks><task><state>1</sta");

    // The load took the backup; the next save must keep it.
    ASSERT_EQ(load_task_file(tasks_, instance).source, task_file_source::backup);
    upload_tasks second = fresh_list();
    fill_task_list(second, 1);
    ASSERT_TRUE(save_task_file(second, instance));
    EXPECT_EQ(read_file(task_backup_path(instance)), xml_of(records_of(first)));
    EXPECT_EQ(read_file(task_file_path(instance)), xml_of(records_of(second)));
}

// A child saves two lists in turn and is killed in the middle: one of the
// two lists is always there, whole, in the task file and in the backup.
TEST_F(TaskFile, AKilledSaveLeavesOneWholeList) {
    upload_tasks lists[2] = {fresh_list(), fresh_list()};
    fill_task_list(lists[0], 0);
    fill_task_list(lists[1], 1);
    ASSERT_TRUE(save_task_file(lists[0], instance));
    ASSERT_TRUE(save_task_file(lists[0], instance));

    // A random seed, shown in the trace, so a failing run can be repeated with the same kill
    // times.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto either_list = AnyOf(Eq(captions_of_list(0)), Eq(captions_of_list(1)));
    // Each of 50 rounds forks a child that saves the two lists alternately without end and kills
    // it after 0 to 60000 microseconds, that is up to 60 ms. Both the task file and the backup
    // must then load as one of the two lists.
    for (int kill = 0; kill < 50; ++kill) {
        // A fork rather than a new program: the kills land in the saves,
        // not in starting up.
        const pid_t saver = ::fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            for (unsigned saves = 0;; ++saves) {
                // A failed save ends the child with status 1, which the SIGKILL check below
                // rejects.
                if (!save_task_file(lists[saves % 2], instance)) {
                    ::_exit(1);
                }
            }
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random)));
        ::kill(saver, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        upload_tasks loaded = fresh_list();
        ASSERT_EQ(load_task_file(loaded, instance).source, task_file_source::task_file);
        ASSERT_THAT(captions_of(loaded), either_list);
        // Moving the task file aside makes the next load use the backup. It is moved back so the
        // next child starts with both files.
        const fs::path moved = data_folder() / "task file";
        fs::rename(task_file_path(instance), moved);
        upload_tasks backup = fresh_list();
        ASSERT_EQ(load_task_file(backup, instance).source, task_file_source::backup);
        ASSERT_THAT(captions_of(backup), either_list);
        fs::rename(moved, task_file_path(instance));
    }
}

// Settings are written to .lumof under LUMO in the home. No file reads as an empty tree. A save
// writes one line after the declaration. A truncated file reads as empty. When data_folder() is a
// plain file, the save fails and nothing loads.
TEST_F(TaskFile, SettingsAreKeptInTheirOwnFile) {
    EXPECT_TRUE(load_settings().empty());

    pt::ptree settings;
    settings.put("config.work_folder", "/data/视频/lumo_work_folder");
    ASSERT_TRUE(save_settings(settings));
    EXPECT_EQ(read_file(home_.path() / "LUMO" / ".lumof"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<config><work_folder>/data/视频/lumo_work_folder</work_folder></config>");
    EXPECT_EQ(load_settings().get<std::string>("config.work_folder"),
              "/data/视频/lumo_work_folder");

    write_file(settings_file_path(), "<config><work_folder>/x");
    EXPECT_TRUE(load_settings().empty());

    fs::remove_all(data_folder());
    write_file(data_folder(), "in the way");
    EXPECT_FALSE(save_settings(settings));
    EXPECT_TRUE(load_settings().empty());
}

}  // namespace
