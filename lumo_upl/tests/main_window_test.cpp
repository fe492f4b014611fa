// The main window: its widgets, the info strip, dragging, closing, and
// videos added through the picker and the add-task dialog.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "lumo_upl/task_file.hpp"
#include "lumo_upl/tests/media_samples.hpp"
#include "lumo_upl/tests/window_helpers.hpp"
#include "lumo_upl/tests/worker_fixture.hpp"
#include "lumo_upl/upload_task_view.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumo_upl;
using namespace lumo_upl_testing;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A main window whose start-up never runs, over tasks that no worker
// touches, in the states given.
struct still_window {
    // Stops the timer named startupTimer before any event loop runs, so the window's start-up
    // never fires, then shows still tasks under the work folder inside `folder`; a window whose
    // timer has another name would make findChild return null here.
    explicit still_window(const std::vector<std::int32_t>& states) {
        window.findChild<QTimer*>(QStringLiteral("startupTimer"))->stop();
        show_still_tasks(window.task_view(), folder / "work", states);
    }

    // Members are built in declaration order and destroyed in reverse, so `home` and `folder`
    // exist before the window is built and outlive it.
    scoped_home home;
    platform::testing::temp_dir folder;
    lumo_uploader window;
};

TEST(MainWindow, IsBuiltAsTheClientsWindow) {
    // Six tasks, one in each listed state, so the screenshot at the end shows a row for each of
    // them.
    still_window shown({0, 1, 2, 3, 5, 6});
    lumo_uploader& window = shown.window;
    EXPECT_EQ(window.objectName(), "lumo_main");
    EXPECT_EQ(window.windowTitle(), main_title);
    EXPECT_EQ(window.size(), QSize(766, 500));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    // A still window is neither shown nor enabled; the test enables and shows it itself near the
    // end.
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.isEnabled());
    EXPECT_FALSE(window.windowIcon().isNull());

    // A missing widget records a failure and yields an empty string, so the style comparisons fail
    // instead of dereferencing null.
    const auto style = [&](const char* name) {
        QWidget* widget = window.findChild<QWidget*>(QLatin1String(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget != nullptr ? widget->styleSheet() : QString();
    };
    // The comparisons are exact, so any change in spacing, the newline or a colour inside a style
    // sheet fails them.
    EXPECT_EQ(style("frame"), "background-color: rgb(57, 57, 57);\ncolor: rgb(5, 5, 5);");
    EXPECT_EQ(style("frameInfo"), "background-color: rgb(36, 36, 36);\ncolor:  rgb(42, 42, 42);");
    EXPECT_EQ(style("btnAddVideo"), "border:0px");
    EXPECT_EQ(style("btnMin"), "border: 0px");
    EXPECT_EQ(style("btnClose"), "border: 0px");
    for (const char* name :
         {"centralWidget", "btnLogo", "btnTitle", "taskList", "line", "line_2", "line_3"}) {
        EXPECT_NE(window.findChild<QWidget*>(QLatin1String(name)), nullptr) << name;
    }
    auto* layout = window.findChild<QVBoxLayout*>(QStringLiteral("verticalLayout"));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->spacing(), 0);
    EXPECT_EQ(layout->contentsMargins(), QMargins());
    EXPECT_TRUE(window.findChild<QPushButton*>(QStringLiteral("btnLogo"))->isFlat());
    EXPECT_TRUE(window.findChild<QPushButton*>(QStringLiteral("btnTitle"))->isFlat());

    struct label_case {
        const char* name;
        QString text;
        QString style;
    };
    const QString caption = QStringLiteral("color: rgba(255, 255, 255, 180)");
    const QString value = QStringLiteral("color: rgb(0,150,0)");
    // The expected texts and style sheets of the info strip's three caption labels and three value
    // labels, as a window whose start-up never ran shows them.
    const label_case labels[] = {
        {"label", "服务器磁盘空间", caption}, {"label_2", "本次上传大小", caption},
        {"label_3", "上传速度", caption},     {"labelServerFree", "0 M", value},
        {"labelUploadSize", "0 M", value},    {"labelUploadSpeed", "0 Kbps", value},
    };
    for (const label_case& l : labels) {
        auto* label = window.findChild<QLabel*>(QLatin1String(l.name));
        // ASSERT ends the test on a missing label before its text is read.
        ASSERT_NE(label, nullptr) << l.name;
        EXPECT_EQ(label->text(), l.text) << l.name;
        EXPECT_EQ(label->styleSheet(), l.style) << l.name;
    }
    EXPECT_EQ(window.add_dialog().windowTitle(), main_title);

    // Progress is set on tasks 1 and 3, one of them fractional, and onUpdateTask is called after
    // it, so the screenshot is taken after the view has been told of the change.
    window.setEnabled(true);
    window.task_view().tasks()->task_at(1).set_progress(42);
    window.task_view().tasks()->task_at(3).set_progress(91.5);
    window.show();
    window.task_view().onUpdateTask();
    screenshot(window, "main_window_task_states");
}

// Qt's messages while it lives, in place of the usual output.
class qt_messages {
  public:
    // Installs `keep` and remembers the handler it replaces; the destructor puts that handler back
    // and empties the shared store, so the next instance starts with no texts.
    qt_messages() { previous_ = qInstallMessageHandler(&qt_messages::keep); }
    ~qt_messages() {
        qInstallMessageHandler(previous_);
        kept().clear();
    }
    // Not copyable: a copy's destructor would restore the handler and clear the store a second
    // time.
    qt_messages(const qt_messages&) = delete;
    qt_messages& operator=(const qt_messages&) = delete;

    // Returns a copy, so the caller keeps the texts after the destructor clears the store.
    std::vector<std::string> texts() const { return kept(); }

  private:
    // A plain function is all Qt takes, so the texts cannot live in the
    // object.
    static std::vector<std::string>& kept() {
        // A function-local static built on first use; every instance shares it, so two instances
        // alive at once would see each other's texts.
        static std::vector<std::string> texts;
        return texts;
    }
    // The message type and context are dropped: every kind of message is kept, warnings included.
    static void keep(QtMsgType, const QMessageLogContext&, const QString& text) {
        kept().push_back(text.toStdString());
    }

    QtMessageHandler previous_ = nullptr;
};

TEST(MainWindow, ItsStylesAreColoursQtTakes) {
    std::vector<std::string> messages;
    {
        qt_messages captured;
        still_window shown({});
        shown.window.show();
        // Grabbing renders the window, so the style sheets have been applied before the palettes
        // are read.
        shown.window.grab();
        const auto text_colour = [&](const char* name) {
            return shown.window.findChild<QWidget*>(QLatin1String(name))
                ->palette()
                .color(QPalette::WindowText);
        };
        EXPECT_EQ(text_colour("frame"), QColor(5, 5, 5));
        for (const char* caption : {"label", "label_2", "label_3"}) {
            // The alpha of 180 must survive into the palette colour, not only the RGB part.
            EXPECT_EQ(text_colour(caption), QColor(255, 255, 255, 180)) << caption;
        }
        EXPECT_EQ(text_colour("labelServerFree"), QColor(0, 150, 0));
        // Copied while `captured` lives, because its destructor clears the store before the check
        // below.
        messages = captured.texts();
    }
    // A style sheet Qt cannot parse shows up as a QCssParser warning; none may appear.
    EXPECT_THAT(messages, Not(Contains(HasSubstr("QCssParser"))));
}

TEST(MainWindow, DragsWithTheLeftButton) {
    still_window shown({});
    lumo_uploader& window = shown.window;
    window.setEnabled(true);
    window.show();
    window.move(50, 60);
    // Waits until the window reports the new position, since every drag below is measured from it.
    ASSERT_TRUE(run_until([&] { return window.pos() == QPoint(50, 60); }));
    // Sends a mouse event straight to the window with its global position and the matching local
    // one.
    const auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button,
                          Qt::MouseButtons buttons) {
        QMouseEvent event(type, window.mapFromGlobal(global), global, button, buttons,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &event);
    };
    // Press at (100, 100), move to (130, 90): the pointer travels (30, -10), so the window goes
    // from (50, 60) to (80, 50); the next move to (140, 95) brings it to (90, 55).
    send(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, {130, 90}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window.pos(), QPoint(80, 50)) << "moved by the pointer's travel";
    send(QEvent::MouseMove, {140, 95}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window.pos(), QPoint(90, 55));
    send(QEvent::MouseButtonRelease, {140, 95}, Qt::LeftButton, Qt::NoButton);
    // After the release a move that still claims the left button moves nothing: a drag needs a
    // press the window saw.
    send(QEvent::MouseMove, {200, 200}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window.pos(), QPoint(90, 55)) << "released: no more moving";

    // A right-button press starts no drag, so the window stays where the left-button drag left it.
    send(QEvent::MouseButtonPress, {100, 100}, Qt::RightButton, Qt::RightButton);
    send(QEvent::MouseMove, {150, 150}, Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(window.pos(), QPoint(90, 55)) << "the right button drags nothing";
}

TEST(MainWindow, ClosingDuringStartUpAsksNothing) {
    client_session session;
    session.keep_work_folder();
    modal_answerer answers;
    // The window is closed before start-up has had a chance to run; the 500 ms afterwards give a
    // start-up that was not stopped time to show itself, as requests to the site or as questions.
    const auto window = session.launch(session.code);
    EXPECT_TRUE(window->close());
    run_for(500ms);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->loaded()) << "the start-up does not run after the close";
    EXPECT_THAT(answers.failures(), IsEmpty());
    EXPECT_THAT(session.site.requests(), IsEmpty());
}

TEST(MainWindow, AsksBeforeClosingOnUnfinishedWork) {
    client_session session;
    session.keep_work_folder();
    modal_answerer answers;
    const auto window = started_client(session, answers);
    ASSERT_TRUE(window->loaded());
    // Two tasks put in the states asked about, in a list whose limits
    // start no worker.
    window->task_view().attach_tasks(
        std::make_unique<upload_tasks>(session.work_folder().string(), 0, 0));
    // Taken after attach_tasks, so it refers to the new list and not to the one start-up made.
    upload_tasks& tasks = *window->task_view().tasks();
    std::string error;
    ASSERT_TRUE(tasks.add_task({.caption = "a", .path = "/nowhere/a.mp4"}, error));
    ASSERT_TRUE(tasks.add_task({.caption = "b", .path = "/nowhere/b.mp4"}, error));
    const QString transcoding = QStringLiteral(
        "还有任务尚未完成转码，此时退出将导致正在进行的转码的任务从头开始，你确定要退出吗？");
    const QString uploading = QStringLiteral(
        "还有任务尚未完成上传，这些任务将在下次开启本软件时继续上传，你确定要退出吗？");
    // One close attempt: the states of both tasks, the question expected, the answer given and
    // whether the close goes through.
    struct closing_case {
        std::int32_t first;
        std::int32_t second;
        QString question;  // none: closes without asking
        QMessageBox::StandardButton answer;
        bool closes;
    };
    // A transcoding task brings the transcoding question even while the other one uploads; an
    // uploading task brings the upload question whatever the other's state; with neither, as in
    // the last case, the window closes without asking. Answering No keeps it open.
    const closing_case cases[] = {
        {task_state::transcoding, task_state::uploading, transcoding, QMessageBox::No, false},
        {task_state::transcoding, task_state::queued, transcoding, QMessageBox::Yes, true},
        {task_state::transcode_failed, task_state::uploading, uploading, QMessageBox::No, false},
        {task_state::transcoded, task_state::uploading, uploading, QMessageBox::Yes, true},
        {task_state::transcoded, task_state::upload_failed, {}, QMessageBox::NoButton, true},
    };
    int number = 0;
    for (const closing_case& c : cases) {
        tasks.task_at(0).set_state(c.first);
        tasks.task_at(1).set_state(c.second);
        // Shown again each round, because a close that went through has hidden it.
        window->show();
        if (!c.question.isEmpty()) {
            // Only the first question is given a name for the answerer.
            answers.message(main_title, c.question, c.answer,
                            number == 0 ? "message_close_transcoding" : "");
        }
        EXPECT_EQ(window->close(), c.closes) << number;
        EXPECT_EQ(window->isVisible(), !c.closes) << number;
        // No expected question may be left unasked.
        EXPECT_EQ(answers.pending(), 0u) << number;
        ++number;
    }
    EXPECT_THAT(answers.failures(), IsEmpty());
}

TEST(MainWindow, SavingRefreshesTheInfoStripAndWritesTheTaskFile) {
    client_session session;
    session.keep_work_folder();
    modal_answerer answers;
    const auto window = started_client(session, answers);
    ASSERT_TRUE(window->loaded());
    upload_tasks& tasks = *window->task_view().tasks();
    // The server's free space comes from the site after start-up, so the test waits for it before
    // checking the labels.
    ASSERT_TRUE(run_until([&] { return tasks.free_size() != 0; }));
    // 1536 bytes are 1.5 KB and the label shows "1 KB", so the size is rounded down to whole
    // units.
    tasks.add_uploaded_bytes(1536);
    tasks.set_speed_kbps(128);
    const fs::path task_file = task_file_path(session.instance());
    // Removed first, so the file's presence afterwards shows that onSaveTasks wrote it.
    fs::remove(task_file);
    window->onSaveTasks();
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("labelServerFree"))->text(), "5 GB");
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("labelUploadSize"))->text(), "1 KB");
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("labelUploadSpeed"))->text(), "128 Kbps");
    EXPECT_TRUE(fs::exists(task_file));

    // Any change of the list saves it at once.
    fs::remove(task_file);
    // The signal is emitted by hand, with no change to the list, to show that the signal alone
    // saves the file.
    emit window->task_view().taskListChanged();
    EXPECT_TRUE(fs::exists(task_file));
}

TEST(MainWindow, AddsTheVideosConfirmedInTheDialog) {
    REQUIRE_MEDIA();
    client_session session;
    session.keep_work_folder();
    modal_answerer answers;
    const auto window = started_client(session, answers);
    ASSERT_TRUE(window->loaded());
    const fs::path clip = session.root / "片段 one.mp4";
    fs::copy_file(lumo_upl_test::sample("video_only.mp4"), clip);
    const fs::path notes = session.root / "notes.mp4";
    platform::testing::write_file(notes, "no media");

    // The picker returns a real clip and a text file named .mp4: the text file is named in a
    // message and left out, so the dialog gets only the clip.
    answers
        .pick_files({QString::fromStdString(clip.string()), QString::fromStdString(notes.string())})
        .message(main_title, QStringLiteral("以下文件不是可以读取的音视频文件，未添加：\n") +
                                 QString::fromStdString(notes.string()));
    window->findChild<QPushButton*>(QStringLiteral("btnAddVideo"))->click();
    EXPECT_EQ(answers.pending(), 0u);
    ASSERT_TRUE(window->add_dialog().isVisible());
    ASSERT_EQ(window->add_dialog().tasks().size(), 1u);
    window->add_dialog().findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    EXPECT_FALSE(window->add_dialog().isVisible());

    upload_tasks& tasks = *window->task_view().tasks();
    ASSERT_EQ(tasks.count(), 1u);
    // The caption is the file's stem, without the extension; the table shows it after a leading
    // space.
    EXPECT_EQ(tasks.task_at(0).info().caption, "片段 one");
    EXPECT_EQ(window->task_view().table()->item(0, 0)->text(), " 片段 one");
    const std::string saved = platform::testing::read_file(task_file_path(session.instance()));
    EXPECT_NE(saved.find("片段 one"), std::string::npos) << saved;

    // The picker starts in the folder of the first file chosen.
    bool same_folder = false;
    // The second pick returns nothing; its callback runs while the picker is the active modal
    // widget and checks the folder the picker opened in.
    answers.pick_files({}, [&] {
        auto* picker = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        same_folder = picker != nullptr && picker->directory().absolutePath().toStdString() ==
                                               session.root.path().string();
    });
    window->onAddVideo();
    EXPECT_TRUE(same_folder);
    EXPECT_THAT(answers.failures(), IsEmpty());
}

TEST(MainWindow, AFileThatIsNotAddedIsNamedWithTheReason) {
    REQUIRE_MEDIA();
    client_session session;
    session.keep_work_folder();
    modal_answerer answers;
    const auto window = started_client(session, answers);
    ASSERT_TRUE(window->loaded());
    // Turns a name into the full path under the session's root, as the picker would return it.
    const auto file = [&](const char* name) {
        return QString::fromStdString((session.root / name).string());
    };
    fs::copy_file(lumo_upl_test::sample("video_only.mp4"), session.root / "clip.mp4");
    // Media the library reads, of a kind the picker's filter does not list.
    fs::copy_file(lumo_upl_test::sample("video_only.mp4"), session.root / "typed.mkv");
    platform::testing::write_file(session.root / "notes.mp4", "no media");

    // The .mkv file is readable media that the filter refuses, so it gets the format message,
    // which comes before the not-media message for the text file; only the clip reaches the
    // dialog.
    answers.pick_files({file("clip.mp4"), file("typed.mkv"), file("notes.mp4")})
        .message(main_title,
                 QStringLiteral("以下文件的格式不在支持之列，未添加：\n") + file("typed.mkv"))
        .message(main_title, QStringLiteral("以下文件不是可以读取的音视频文件，未添加：\n") +
                                 file("notes.mp4"));
    window->findChild<QPushButton*>(QStringLiteral("btnAddVideo"))->click();
    // The files may still be checked after the click returns, so the test waits until no answer is
    // pending and picking has ended.
    ASSERT_TRUE(run_until([&] { return answers.pending() == 0 && !window->picking_files(); }));
    EXPECT_THAT(answers.failures(), IsEmpty());
    ASSERT_EQ(window->add_dialog().tasks().size(), 1u);
    EXPECT_EQ(window->add_dialog().tasks()[0].path, file("clip.mp4").toStdString());

    // Nothing the filter takes: no dialog, only the word why.
    window->add_dialog().close();
    answers.pick_files({file("typed.mkv")})
        .message(main_title,
                 QStringLiteral("以下文件的格式不在支持之列，未添加：\n") + file("typed.mkv"));
    window->onAddVideo();
    EXPECT_EQ(answers.pending(), 0u);
    EXPECT_FALSE(window->add_dialog().isVisible());
    EXPECT_THAT(answers.failures(), IsEmpty());
}

TEST(MainWindow, AddingVideosWaitsWhileTheDialogLoads) {
    REQUIRE_MEDIA();
    client_session session;
    session.keep_work_folder();
    modal_answerer answers;
    const auto window = started_client(session, answers);
    ASSERT_TRUE(window->loaded());
    const fs::path clip = session.root / "clip.mp4";
    fs::copy_file(lumo_upl_test::sample("video_only.mp4"), clip);
    const fs::path tone = session.root / "tone.m4a";
    fs::copy_file(lumo_upl_test::sample("audio.m4a"), tone);
    held_source held(session.root / "held.mp4");
    auto& add_video = *window->findChild<QPushButton*>(QStringLiteral("btnAddVideo"));
    add_task_view& dialog = window->add_dialog();
    auto& ok = *dialog.findChild<QPushButton*>(QStringLiteral("btnOK"));

    // A second pick, from the button or from a second launch, would open a
    // picker that nothing here expects.
    answers
        .pick_files({QString::fromStdString(clip.string()), held.name(),
                     QString::fromStdString(tone.string())})
        .message(main_title,
                 QStringLiteral("以下文件不是可以读取的音视频文件，未添加：\n") + held.name());
    // The checks run while the held file is still being read: the add button is disabled, and the
    // button, onAddVideo and OK all change nothing, so the dialog stays open with rows matching
    // its records; let_go then lets the reading go on.
    const once_ready during([&] { return held.held(); },
                            [&] {
                                EXPECT_FALSE(add_video.isEnabled());
                                add_video.click();
                                window->onAddVideo();
                                ok.click();
                                EXPECT_TRUE(dialog.isVisible());
                                EXPECT_TRUE(rows_match_records(dialog));
                                held.let_go();
                            });
    // The click returns only once the reading has ended; `during.done()` shows that the checks
    // inside did run.
    add_video.click();
    EXPECT_TRUE(during.done());
    EXPECT_TRUE(add_video.isEnabled());
    EXPECT_FALSE(window->picking_files());
    EXPECT_TRUE(rows_match_records(dialog));

    // OK adds the clip and the audio file in the order picked; the held file, reported as not
    // media, is left out.
    ok.click();
    upload_tasks& tasks = *window->task_view().tasks();
    ASSERT_EQ(tasks.count(), 2u);
    EXPECT_EQ(tasks.task_at(0).info().caption, "clip");
    EXPECT_EQ(tasks.task_at(1).info().caption, "tone");
    ASSERT_EQ(window->task_view().table()->rowCount(), 2);
    EXPECT_EQ(window->task_view().table()->item(1, 0)->text(), " tone");
    EXPECT_THAT(answers.failures(), IsEmpty());
}

}  // namespace
