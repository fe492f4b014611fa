/*
 * Main window of the uploader: a frameless window with its own title bar, a task list and a strip
 * of totals. Construction only builds the interface and starts a single-shot timer. onLoadTasks
 * then checks the launch, takes ownership of the per-instance message queue or hands the launch to
 * its owner, and starts the workers. After that, one timer saves the task file and refreshes the
 * totals, and another polls the queue for later launches. Files picked in onAddVideo go to the add
 * dialog, whose tasks join the list through onUploadVideo. loaded_ gates every save until start-up
 * has succeeded.
 */
#include "lumo_upl/lumo_uploader.hpp"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

#include "lumo_upl/channel_uploader.hpp"
#include "lumo_upl/display_text.hpp"
#include "lumo_upl/launch_code.hpp"
#include "lumo_upl/pictures.hpp"
#include "lumo_upl/task_file.hpp"
#include "lumo_upl/upload_task_view.hpp"

namespace {

// A button whose fixed size equals its icon size, so the picture fills it exactly.
QPushButton* picture_button(QWidget* parent, const char* name, const QIcon& icon, QSize size) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setIcon(icon);
    button->setIconSize(size);
    button->setFixedSize(size);
    return button;
}

QLabel* info_label(QWidget* parent, const char* name, const QString& text, const char* style) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setStyleSheet(QLatin1String(style));
    return label;
}

// The kinds of file the picker lists. The picker still takes a name typed
// in of any other kind; such a file is not added.
constexpr const char* media_suffixes[] = {"avi",  "wmv", "mpg", "mpeg", "wma", "mp3",  "mov", "mp4",
                                          "m4v",  "3gp", "3g2", "aac",  "m4a", "ts",   "mts", "m2t",
                                          "m2ts", "vob", "flv", "f4v",  "rm",  "rmvb", "ra"};

// Builds the picker's filter from media_suffixes as "*.avi *.wmv ..." inside the caption's
// parentheses, so the filter and is_listed_media use the same list.
QString media_filter() {
    QStringList patterns;
    for (const char* suffix : media_suffixes) {
        patterns << QStringLiteral("*.") + QLatin1String(suffix);
    }
    return QStringLiteral("音视频文件格式 (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

// Compares only the text after the last dot, ignoring case, so "clip.MP4" is listed and a file
// with no suffix is not.
bool is_listed_media(const QString& file) {
    const QString suffix = QFileInfo(file).suffix();
    return std::any_of(std::begin(media_suffixes), std::end(media_suffixes),
                       [&](const char* listed) {
                           return suffix.compare(QLatin1String(listed), Qt::CaseInsensitive) == 0;
                       });
}

QFrame* separator(QWidget* parent, const char* name, QFrame::Shape shape) {
    auto* line = new QFrame(parent);
    line->setObjectName(QLatin1String(name));
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

lumo_uploader::lumo_uploader(QWidget* parent)
    : QMainWindow(parent), startup_timer_(this), save_timer_(this), queue_timer_(this) {
    // Initialises the lumo_uploader resource file before setupUi builds the widgets.
    Q_INIT_RESOURCE(lumo_uploader);
    startup_timer_.setObjectName(QStringLiteral("startupTimer"));
    save_timer_.setObjectName(QStringLiteral("saveTimer"));
    queue_timer_.setObjectName(QStringLiteral("ipcTimer"));
    setupUi();
    // With no system frame, the title bar buttons from setupUi and the mouse handlers below stand
    // in for minimising, closing and moving.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowSystemMenuHint);

    connect(btnAddVideo_, &QPushButton::clicked, this, &lumo_uploader::onAddVideo);
    connect(btnMin_, &QPushButton::clicked, this, &lumo_uploader::onMin);
    connect(btnClose_, &QPushButton::clicked, this, &lumo_uploader::onClose);
    connect(&add_view_, &add_task_view::onUploadTask, this, &lumo_uploader::onUploadVideo);
    connect(taskList_, &upload_task_view::taskListChanged, this, &lumo_uploader::onSaveTasks);
    // Fires once; onLoadTasks restarts it itself when it has to wait for the queue.
    startup_timer_.setSingleShot(true);
    startup_timer_.setInterval(startup_delay_ms);
    connect(&startup_timer_, &QTimer::timeout, this, &lumo_uploader::onLoadTasks);
    save_timer_.setInterval(save_interval_ms);
    connect(&save_timer_, &QTimer::timeout, this, &lumo_uploader::onSaveTasks);
    queue_timer_.setInterval(queue_poll_interval_ms);
    connect(&queue_timer_, &QTimer::timeout, this, &lumo_uploader::onProcIPCMsg);

    add_view_.setWindowTitle(windowTitle());
    add_view_.setWindowIcon(windowIcon());
    taskList_->set_title(windowTitle());
    // The window stays disabled and hidden until onLoadTasks gets far enough, so no click reaches
    // the task list before the workers start.
    setEnabled(false);
    settings_ = lumo_upl::load_settings();
    // The task list reads the settings through a pointer to this window's own copy.
    taskList_->set_settings(&settings_);
    startup_timer_.start();
    hide();
}

lumo_uploader::~lumo_uploader() {
    // The site's tasks are this instance's until its last worker has
    // stopped: a launch meanwhile waits for the lock, and then starts from
    // the task file as the workers left it.
    if (queue_) {
        queue_->close();
    }
    taskList_->stop_work();
    // Only a loaded instance writes the task file, so one that closed during start-up leaves the
    // file as it found it.
    if (loaded_) {
        taskList_->save_task_file(instance_name_);
    }
    queue_.reset();
}

// Builds the widgets in code: the title bar frame, a separator, the task list, another separator,
// and the info strip whose three value labels onSaveTasks updates.
void lumo_uploader::setupUi() {
    setObjectName(QStringLiteral("lumo_main"));
    resize(766, 500);
    setWindowTitle(QStringLiteral("Ostra视频管理客户端"));
    setWindowIcon(lumo_upl::pictures::icon("logo.png"));

    centralWidget_ = new QWidget(this);
    centralWidget_->setObjectName(QStringLiteral("centralWidget"));
    auto* verticalLayout = new QVBoxLayout(centralWidget_);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);

    frame_ = new QFrame(centralWidget_);
    frame_->setObjectName(QStringLiteral("frame"));
    frame_->setStyleSheet(
        QStringLiteral("background-color: rgb(57, 57, 57);\ncolor: rgb(5, 5, 5);"));
    auto* title_bar = new QHBoxLayout(frame_);
    title_bar->setContentsMargins(6, 4, 6, 4);
    btnLogo_ =
        picture_button(frame_, "btnLogo", lumo_upl::pictures::icon("logo.png"), QSize(32, 32));
    btnLogo_->setFlat(true);
    btnTitle_ =
        picture_button(frame_, "btnTitle", lumo_upl::pictures::icon("title.png"), QSize(200, 32));
    btnTitle_->setFlat(true);
    btnAddVideo_ = picture_button(frame_, "btnAddVideo", lumo_upl::pictures::icon("addvideo.png"),
                                  QSize(96, 32));
    btnAddVideo_->setStyleSheet(QStringLiteral("border:0px"));
    btnMin_ = picture_button(
        frame_, "btnMin", lumo_upl::pictures::two_state_icon("min.png", "min0.png"), QSize(24, 24));
    btnMin_->setStyleSheet(QStringLiteral("border: 0px"));
    btnClose_ = picture_button(frame_, "btnClose",
                               lumo_upl::pictures::two_state_icon("close.png", "close0.png"),
                               QSize(24, 24));
    btnClose_->setStyleSheet(QStringLiteral("border: 0px"));
    title_bar->addWidget(btnLogo_);
    title_bar->addWidget(btnTitle_);
    title_bar->addStretch();
    title_bar->addWidget(btnAddVideo_);
    title_bar->addSpacing(12);
    // Minimise and close sit at the top of the bar rather than centred.
    title_bar->addWidget(btnMin_, 0, Qt::AlignTop);
    title_bar->addWidget(btnClose_, 0, Qt::AlignTop);
    verticalLayout->addWidget(frame_);

    verticalLayout->addWidget(separator(centralWidget_, "line", QFrame::HLine));
    taskList_ = new upload_task_view(centralWidget_);
    taskList_->setObjectName(QStringLiteral("taskList"));
    verticalLayout->addWidget(taskList_);
    verticalLayout->addWidget(separator(centralWidget_, "line_2", QFrame::HLine));

    frameInfo_ = new QFrame(centralWidget_);
    frameInfo_->setObjectName(QStringLiteral("frameInfo"));
    frameInfo_->setStyleSheet(
        QStringLiteral("background-color: rgb(36, 36, 36);\ncolor:  rgb(42, 42, 42);"));
    auto* strip = new QHBoxLayout(frameInfo_);
    strip->setContentsMargins(8, 4, 8, 4);
    const char* caption_style = "color: rgba(255, 255, 255, 180)";
    const char* value_style = "color: rgb(0,150,0)";
    strip->addWidget(
        info_label(frameInfo_, "label", QStringLiteral("服务器磁盘空间"), caption_style));
    labelServerFree_ =
        info_label(frameInfo_, "labelServerFree", QStringLiteral("0 M"), value_style);
    strip->addWidget(labelServerFree_);
    strip->addWidget(separator(frameInfo_, "line_3", QFrame::VLine));
    strip->addWidget(
        info_label(frameInfo_, "label_2", QStringLiteral("本次上传大小"), caption_style));
    labelUploadSize_ =
        info_label(frameInfo_, "labelUploadSize", QStringLiteral("0 M"), value_style);
    strip->addWidget(labelUploadSize_);
    strip->addStretch();
    strip->addWidget(info_label(frameInfo_, "label_3", QStringLiteral("上传速度"), caption_style));
    labelUploadSpeed_ =
        info_label(frameInfo_, "labelUploadSpeed", QStringLiteral("0 Kbps"), value_style);
    strip->addWidget(labelUploadSpeed_);
    verticalLayout->addWidget(frameInfo_);

    setCentralWidget(centralWidget_);
}

void lumo_uploader::set_launch(const std::string& site_address, const std::string& launch_code,
                               const std::string& instance_name) {
    site_address_ = site_address;
    launch_code_ = launch_code;
    instance_name_ = instance_name;
}

// Shows the error over the window and closes it; because loaded_ is still false, closeEvent stops
// the startup timer and accepts.
void lumo_uploader::fail_startup(const char* text) {
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(text));
    close();
}

void lumo_uploader::onLoadTasks() {
    // The checks run in order: a launch code, then its format, then an http address, then the
    // queue; any failure ends start-up with a message.
    if (launch_code_.empty()) {
        fail_startup("请在Web管理系统中启动本程序");
        return;
    }
    std::string user_id;
    std::string digest;
    // The decoded user id and digest serve here only to check the code's format.
    if (!lumo_upl::decode_launch_code(launch_code_, user_id, digest)) {
        fail_startup("不正确的验证码格式");
        return;
    }
    // Only plain HTTP is spoken: an https:// site would get the launch code
    // in clear on whatever listens at its port, so nothing is sent to it.
    if (!lumo_upl::site_endpoint_of(site_address_)) {
        fail_startup(("不支持的网站地址，只能使用以http://开头的地址：" + site_address_).c_str());
        return;
    }
    // Failure to reach the queue is retried: the first failure fixes a deadline of now plus
    // instance_patience_, and the timer re-enters this method every instance_retry_ms until then.
    if (!create_ipc_queue()) {
        const auto now = std::chrono::steady_clock::now();
        if (!instance_deadline_) {
            instance_deadline_ = now + instance_patience_;
        }
        if (now < *instance_deadline_) {
            startup_timer_.start(instance_retry_ms);
            return;
        }
        fail_startup("不能访问IPC消息队列");
        return;
    }
    if (!queue_->owner()) {
        close();  // the running instance has the code now
        return;
    }
    // The window is shown before start_work and closes again if the workers cannot start.
    show();
    if (!taskList_->start_work(site_address_, launch_code_)) {
        close();
        return;
    }
    const std::vector<std::string> categories = taskList_->tasks()->categories();
    // The add dialog gets every category but the first; an empty list is passed as it is, since
    // begin() + 1 would run past its end.
    add_view_.set_categories(
        categories.empty() ? categories
                           : std::vector<std::string>(categories.begin() + 1, categories.end()));
    // The task file loads only after the workers have started, and the timers start after the
    // load, so the first periodic save follows it.
    load_task_file();
    save_timer_.start();
    queue_timer_.start();
    loaded_ = true;
    setEnabled(true);
    save_settings();
    // Start-up ends by opening the file picker at once.
    onAddVideo();
}

bool lumo_uploader::create_ipc_queue() {
    // The queue object is made once and reused across the retries from onLoadTasks.
    if (!queue_) {
        queue_ =
            std::make_unique<lumo_upl::instance_queue>(instance_name_, lumo_upl::data_folder());
    }
    // Becoming owner makes this the first instance for instance_name_. Otherwise the existing
    // queue is opened without waiting and this launch's code is posted to it; owner() then stays
    // false, so onLoadTasks closes this window.
    if (queue_->become_owner()) {
        return true;
    }
    if (!queue_->open_existing(std::chrono::milliseconds(0))) {
        return false;
    }
    forward_to_running_instance();
    return true;
}

void lumo_uploader::forward_to_running_instance() {
    // A full queue drops the message: the running instance is busy enough.
    queue_->post(lumo_upl::load_message(launch_code_));
}

void lumo_uploader::onProcIPCMsg() {
    // Called by the queue timer; each tick handles at most one message, so several waiting
    // launches take several ticks.
    if (!queue_) {
        return;
    }
    const std::optional<std::string> message = queue_->try_receive();
    if (!message) {
        return;
    }
    // Anything but a whole "load" message is dropped.
    const std::optional<std::string> code = lumo_upl::code_of_load_message(*message);
    if (!code) {
        return;
    }
    // A different code replaces the stored one and is handed to the task list; the same code
    // changes nothing.
    if (*code != launch_code_) {
        launch_code_ = *code;
        taskList_->set_launch_code(launch_code_);
    }
    bring_window_to_front(*this);
    // The picker opens only when no pick is running and the add dialog is hidden, so a second
    // launch never stacks dialogs.
    if (!picking_files_ && !add_view_.isVisible()) {
        onAddVideo();
    }
}

void lumo_uploader::onAddVideo() {
    // One pick and load at a time: the button, the start-up and a second
    // launch all come here, and the load lets the event loop run while it
    // probes the files.
    if (picking_files_) {
        return;
    }
    picking_files_ = true;
    btnAddVideo_->setEnabled(false);
    // The guard clears the flag and re-enables the button on every return below.
    const auto done = qScopeGuard([this] {
        picking_files_ = false;
        btnAddVideo_->setEnabled(true);
    });
    const QStringList files = QFileDialog::getOpenFileNames(this, QStringLiteral("选择音视频文件"),
                                                            last_folder_, media_filter());
    if (files.isEmpty()) {
        return;
    }
    const QString& first = files.front();
    // The folder is everything before the last slash: "/data/a.mp4" gives "/data". For a name with
    // no slash, lastIndexOf gives -1, which is clamped to 0 and leaves an empty folder.
    last_folder_ = first.left(std::max(0, static_cast<int>(first.lastIndexOf(QLatin1Char('/')))));
    QStringList listed;
    QStringList unlisted;
    for (const QString& file : files) {
        (is_listed_media(file) ? listed : unlisted) << file;
    }
    if (!unlisted.isEmpty()) {
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("以下文件的格式不在支持之列，未添加：\n") +
                                 unlisted.join(QLatin1Char('\n')));
    }
    if (listed.isEmpty()) {
        return;
    }
    // The dialog is shown before the load, so it is visible while it probes the files.
    add_view_.show();
    add_view_.load_files(listed);
}

void lumo_uploader::onClose() {
    close();
}

void lumo_uploader::onMin() {
    showMinimized();
}

void lumo_uploader::onUploadVideo() {
    // New tasks are saved at once instead of waiting for the save timer.
    taskList_->add_tasks(add_view_.tasks());
    onSaveTasks();
}

void lumo_uploader::onSaveTasks() {
    // Before start-up has succeeded there is nothing to show or save, which also keeps a failed
    // start-up's closeEvent from writing the task file.
    if (!loaded_) {
        return;
    }
    const lumo_upl::upload_tasks* tasks = taskList_->tasks();
    // The three totals come from the task list's current tasks and are formatted for the info
    // strip.
    labelServerFree_->setText(QString::fromStdString(lumo_upl::format_size(tasks->free_size())));
    labelUploadSize_->setText(
        QString::fromStdString(lumo_upl::format_size(tasks->uploaded_bytes())));
    labelUploadSpeed_->setText(QString::fromStdString(lumo_upl::format_kbps(tasks->speed_kbps())));
    taskList_->save_task_file(instance_name_);
}

void lumo_uploader::load_task_file() {
    taskList_->load_task_file(instance_name_);
}

void lumo_uploader::save_settings() {
    lumo_upl::save_settings(settings_);
}

bool lumo_uploader::confirm(const char* question) {
    // Only Yes counts; No, or dismissing the box, counts as no.
    return QMessageBox::question(this, windowTitle(), QString::fromUtf8(question),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void lumo_uploader::closeEvent(QCloseEvent* event) {
    // Saving comes first, so the totals and the task file are written even if the close is then
    // refused.
    onSaveTasks();
    if (!loaded_) {
        startup_timer_.stop();
        event->accept();
        return;
    }
    bool accepted = true;
    // Transcoding is asked about first; when both kinds of work are running, only that question is
    // shown.
    if (taskList_->any_transcoding()) {
        accepted = confirm(
            "还有任务尚未完成转码，此时退出将导致正在进行的转码的任务从头开始，你确定要退出吗？");
    } else if (taskList_->any_uploading()) {
        accepted =
            confirm("还有任务尚未完成上传，这些任务将在下次开启本软件时继续上传，你确定要退出吗？");
    }
    if (accepted) {
        // The instance is ending: a loading dialog stops after its current
        // file, and a launch from now on waits for the next instance.
        add_view_.onCancelLoad();
        add_view_.close();
        queue_timer_.stop();
        if (queue_) {
            queue_->close();
        }
        event->accept();
    } else {
        // A refused close leaves the workers, timers and queue running as before.
        event->ignore();
    }
}

void lumo_uploader::mousePressEvent(QMouseEvent* event) {
    // Mouse presses, moves and releases go to drag_, together with this window and the event.
    drag_.press(*this, *event);
}

void lumo_uploader::mouseReleaseEvent(QMouseEvent*) {
    drag_.release();
}

void lumo_uploader::mouseMoveEvent(QMouseEvent* event) {
    drag_.move(*this, *event);
}

// Restores a minimised window, raises it and asks for focus; the result tells whether it ended up
// active, which the window system may refuse.
bool bring_window_to_front(QWidget& window) {
    window.showNormal();
    window.raise();
    window.activateWindow();
    return window.isActiveWindow();
}
