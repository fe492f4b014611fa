/*
 * Shows the upload tasks in an eight-column table and drives them from the user-interface thread.
 * start_work settles a work folder, either from the settings or by asking for one, and logs in
 * with the launch code, asking for a password while the site refuses it. attach_tasks then starts
 * a timer whose ticks schedule work, refresh each state cell and drop finished tasks. Row i of the
 * table shows task i of tasks_, so a removal takes the row and the task together and walks rows
 * from the end. Password requests from worker threads only set atomic flags, which a tick turns
 * into a delayed prompt.
 */
#include "lumo_upl/upload_task_view.hpp"

#include <QColor>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QTableWidget>

#include "lumo_upl/display_text.hpp"
#include "lumo_upl/launch_code.hpp"
#include "lumo_upl/task_file.hpp"

namespace {

using namespace lumo_upl;

// Passed to upload_tasks with the work folder as its transcoding and uploading limits.
constexpr int max_transcoding = 2;
constexpr int max_uploading = 4;
constexpr int auth_prompt_delay_ms = 100;
// Index of the state header in the constructor's header list; show_state writes only this cell.
constexpr int state_column = 6;
// set_launch_code refuses a code of any other length.
constexpr std::size_t launch_code_length = 44;

struct state_look {
    const char* text;
    QColor colour;
};

// Any state without a case, including an unknown one the task file kept as read, shows as the
// upload-failure text in red. Only the two texts holding %1 take the progress.
state_look look_of(std::int32_t state) {
    switch (state) {
        case task_state::queued:
            return {"正在排队", QColor(228, 160, 30)};
        case task_state::transcoding:
            return {"正在转码 %1%", QColor(221, 0, 0)};
        case task_state::transcoded:
            return {"转码完成", QColor(13, 61, 123)};
        case task_state::uploading:
            return {"正在上传 %1%", QColor(37, 166, 13)};
        case task_state::uploaded:
            return {"上传完成", QColor(0, 0, 0)};
        case task_state::transcode_failed:
            return {"转换失败", QColor(255, 0, 0)};
        default:
            return {"上传失败", QColor(255, 0, 0)};
    }
}

// Every text cell starts with one space, and show_state puts the same space before the state text.
QString cell_text(const std::string& utf8) {
    return QStringLiteral(" ") + QString::fromStdString(utf8);
}

}  // namespace

upload_task_view::upload_task_view(QWidget* parent)
    // The password box has no parent widget: at start-up it is asked while
    // the main window is still disabled, which would disable it too.
    : QWidget(parent), table_(new QTableWidget(this)), menu_(new QMenu(this)), password_(nullptr) {
    table_->setObjectName(QStringLiteral("taskList"));
    table_->setStyleSheet(QStringLiteral(
        "background-color: rgb(226, 226, 226);\nalternate-background-color: rgb(186, 186, "
        "186);\ngridline-color: rgb(255, 255, 255);"));
    table_->setAlternatingRowColors(true);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->verticalHeader()->setVisible(false);
    const QStringList headers = {QStringLiteral("标题"), QStringLiteral("规格"),
                                 QStringLiteral("码率"), QStringLiteral("长度"),
                                 QStringLiteral("分类"), QStringLiteral("标签"),
                                 QStringLiteral("状态"), QStringLiteral("备注")};
    // One width per header: the loop below indexes this array by header column, so both lists must
    // keep the same length.
    const int widths[] = {135, 50, 50, 70, 70, 82, 90, 180};
    table_->setColumnCount(headers.size());
    table_->setHorizontalHeaderLabels(headers);
    for (int column = 0; column < headers.size(); ++column) {
        table_->setColumnWidth(column, widths[column]);
    }
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table_);

    connect(menu_->addAction(QStringLiteral("删除任务")), &QAction::triggered, this,
            &upload_task_view::onDeleteTask);
    connect(menu_->addAction(QStringLiteral("删除失败任务")), &QAction::triggered, this,
            &upload_task_view::onDeleteFailedTask);
    connect(table_, &QWidget::customContextMenuRequested, this, &upload_task_view::onContextMenu);

    update_timer_.setInterval(update_interval_ms);
    connect(&update_timer_, &QTimer::timeout, this, &upload_task_view::onUpdateTask);
    // Single-shot, so each start after a password request opens the box once, 100 ms later.
    auth_timer_.setSingleShot(true);
    auth_timer_.setInterval(auth_prompt_delay_ms);
    connect(&auth_timer_, &QTimer::timeout, this, &upload_task_view::onTimerAuth);
}

upload_task_view::~upload_task_view() {
    // Ticks stop before tasks_ is released. tasks_ goes here, while the view's other members still
    // exist, since the callbacks set in attach_tasks capture this.
    update_timer_.stop();
    tasks_.reset();
}

QString upload_task_view::choose_folder() {
    QFileDialog dialog(dialog_parent(), title_, QDir::homePath());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::LookIn,
                        QStringLiteral("请设置工作目录：选择一个有足够空间可以读写的文件夹用作"
                                       "临时工作目录"));
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    // An empty result means no folder was chosen: either the dialog was cancelled or it was
    // accepted with nothing selected.
    return dialog.selectedFiles().value(0);
}

std::optional<std::string> upload_task_view::settle_work_folder() {
    if (auto folder = configured_work_folder(*settings_)) {
        return folder;
    }
    QMessageBox::information(dialog_parent(), title_,
                             QStringLiteral("你尚未设置临时工作目录或者之前设置的临时工作目录已"
                                            "经失效，点击OK后选择工作目录"));
    // Asks again after each refused folder; only a usable folder, which is stored in the settings,
    // or a cancel ends the loop.
    for (;;) {
        const QString chosen = choose_folder();
        if (chosen.isEmpty()) {
            return std::nullopt;
        }
        const work_folder_choice choice =
            lumo_upl::settle_work_folder(chosen.toStdString(), free_space_);
        switch (choice.status) {
            case work_folder_status::usable:
                store_work_folder(*settings_, choice.work_folder);
                return choice.work_folder;
            case work_folder_status::too_little_space:
                QMessageBox::critical(
                    dialog_parent(), title_,
                    QStringLiteral("你选择的工作目录剩余空间不足1GB，请选择另外的文件夹."));
                break;
            case work_folder_status::not_writable:
                QMessageBox::critical(dialog_parent(), title_,
                                      QStringLiteral("选择的文件夹不可写, 请选择另外的文件夹."));
                break;
        }
    }
}

bool upload_task_view::start_work(const std::string& site_address, const std::string& launch_code) {
    // settle_work_folder dereferences settings_, so a view without settings gets a local empty
    // tree for this call. The pointer is reset at once so it never outlives the tree, and a folder
    // stored meanwhile is lost with it.
    boost::property_tree::ptree no_settings;
    if (settings_ == nullptr) {
        settings_ = &no_settings;
    }
    const std::optional<std::string> work_folder = settle_work_folder();
    if (settings_ == &no_settings) {
        settings_ = nullptr;
    }
    if (!work_folder) {
        return false;
    }
    auto tasks = std::make_unique<upload_tasks>(*work_folder, max_transcoding, max_uploading);
    std::string code = launch_code;
    std::int32_t status = 0;
    std::string msg;
    bool logged_in = tasks->login(site_address, code, status, msg);
    // Only an auth refusal asks for a password. Each accepted answer re-encodes the current code
    // and logs in again, and a cancelled box ends the attempts.
    while (!logged_in && status == lumo_channel_uploader::status_auth_refused) {
        const bool accepted = password_.exec() == QDialog::Accepted;
        const std::string password = password_.password().toStdString();
        // Read first, then cleared, so the password does not stay in the box for the next time it
        // opens.
        password_.clear();
        if (!accepted) {
            break;
        }
        code = reencode_launch_code(code, password);
        logged_in = tasks->login(site_address, code, status, msg);
    }
    if (!logged_in) {
        tasks.reset();
        // A refusal still standing here means the operator cancelled the box, which needs no
        // message.
        if (status != lumo_channel_uploader::status_auth_refused) {
            QMessageBox::critical(dialog_parent(), title_, QString::fromStdString(msg));
        }
        return false;
    }
    attach_tasks(std::move(tasks));
    return true;
}

void upload_task_view::attach_tasks(std::unique_ptr<upload_tasks> tasks) {
    tasks_ = std::move(tasks);
    // request_password only sets atomics, so it may run on a worker thread; the next tick reads
    // them.
    tasks_->set_need_password([this] { request_password(); });
    // Queued to this thread; a request still queued when the view goes is
    // dropped with it, after the workers that sent it have been joined.
    tasks_->set_save_request([this] {
        QMetaObject::invokeMethod(
            this, [this] { emit taskListChanged(); }, Qt::QueuedConnection);
    });
    update_timer_.start();
}

void upload_task_view::stop_work() {
    // Stopping the timer first keeps ticks from scheduling new work while the tasks stop; tasks_
    // and its rows remain.
    update_timer_.stop();
    if (tasks_) {
        tasks_->stop();
    }
}

bool upload_task_view::set_launch_code(const std::string& code) {
    // Also false before start_work has attached a task list.
    if (code.size() != launch_code_length || !tasks_) {
        return false;
    }
    tasks_->set_launch_code(code);
    // The box asks about the code that was refused: answered now, it would
    // replace the newer one with a code made of the old password.
    if (password_.isVisible()) {
        password_.reject();
    }
    return true;
}

void upload_task_view::add_row(const upload_task& task) {
    const task_info& info = task.info();
    // The task was just appended to tasks_, so the new row's index equals its index there.
    const int row = table_->rowCount();
    table_->insertRow(row);
    // In header order. The state cell starts empty and show_state fills it, and a task without a
    // category shows a placeholder.
    const QString texts[] = {
        cell_text(info.caption),
        cell_text(preset_name(info.preset_index)),
        cell_text(preset_rate_text(info.preset_index)),
        cell_text(format_duration(info.duration_ms)),
        info.category.empty() ? QStringLiteral(" 待分配") : cell_text(info.category),
        cell_text(info.labels),
        QString(),
        cell_text(info.note),
    };
    for (int column = 0; column < table_->columnCount(); ++column) {
        table_->setItem(row, column, new QTableWidgetItem(texts[column]));
    }
    show_state(row, task);
}

void upload_task_view::show_state(int row, const upload_task& task) {
    const state_look look = look_of(task.state());
    QString text = QString::fromUtf8(look.text);
    if (text.contains(QLatin1String("%1"))) {
        // Truncated toward zero: 57.9 percent shows as 57.
        text = text.arg(static_cast<int>(task.progress()));
    }
    QTableWidgetItem* item = table_->item(row, state_column);
    item->setText(QStringLiteral(" ") + text);
    item->setForeground(look.colour);
}

void upload_task_view::add_tasks(const std::vector<task_info>& infos) {
    if (!tasks_) {
        return;
    }
    // Repaints are held back for the batch. A task that add_task refuses gets no row and is
    // skipped without a message.
    table_->setUpdatesEnabled(false);
    bool added = false;
    for (const task_info& info : infos) {
        std::string error;
        if (tasks_->add_task(info, error)) {
            // An accepted task is the last one in tasks_.
            add_row(tasks_->task_at(tasks_->count() - 1));
            added = true;
        }
    }
    table_->setUpdatesEnabled(true);
    if (added) {
        emit taskListChanged();
    }
}

bool upload_task_view::save_task_file(const std::string& instance_name) const {
    return tasks_ && lumo_upl::save_task_file(*tasks_, instance_name);
}

void upload_task_view::load_task_file(const std::string& instance_name) {
    if (!tasks_) {
        return;
    }
    // Tasks the load appends sit from index before onward, so only they get rows.
    const std::size_t before = tasks_->count();
    const task_file_load load = lumo_upl::load_task_file(*tasks_, instance_name);
    for (std::size_t index = before; index < tasks_->count(); ++index) {
        add_row(tasks_->task_at(index));
    }
    // Each task-file copy the load set aside is named to the operator, one box per copy.
    for (const std::filesystem::path& aside : load.set_aside) {
        QMessageBox::warning(dialog_parent(), title_,
                             QStringLiteral("任务列表文件无法读取，已另存为：") +
                                 QString::fromStdString(aside.string()));
    }
}

bool upload_task_view::any_transcoding() const {
    return tasks_ && tasks_->count_transcoding() > 0;
}

bool upload_task_view::any_uploading() const {
    return tasks_ && tasks_->count_uploading() > 0;
}

void upload_task_view::request_password() {
    bool pending = false;
    // Only the first request while none is pending raises the flag; onTimerAuth clears
    // password_pending_ once the box closes.
    if (password_pending_.compare_exchange_strong(pending, true)) {
        password_requested_ = true;
    }
}

void upload_task_view::onUpdateTask() {
    // Without settings a tick does nothing, not even scheduling.
    if (!tasks_ || settings_ == nullptr) {
        return;
    }
    // exchange consumes the flag, so one request starts the prompt timer once; the box then opens
    // from that timer, not inside this tick.
    if (password_requested_.exchange(false)) {
        auth_timer_.start();
    }
    tasks_->schedule();
    bool removed = false;
    // Walked from the last row, so removing a row does not shift rows not yet visited. An uploaded
    // task has its final state shown once, then goes with its row.
    for (int row = table_->rowCount() - 1; row >= 0; --row) {
        const upload_task& task = tasks_->task_at(static_cast<std::size_t>(row));
        show_state(row, task);
        if (task.state() == task_state::uploaded) {
            tasks_->remove_task(static_cast<std::size_t>(row));
            table_->removeRow(row);
            removed = true;
        }
    }
    if (removed) {
        emit taskListChanged();
    }
}

void upload_task_view::onDeleteTask() {
    const int row = table_->currentRow();
    if (!tasks_ || row < 0 || row >= table_->rowCount()) {
        return;
    }
    // Kept as a pointer so the task can be found again after the question, whatever its index
    // then.
    const upload_task* chosen = &tasks_->task_at(static_cast<std::size_t>(row));
    // No row may go while the question is open: the answer is about this one.
    const bool updating = update_timer_.isActive();
    // The question's nested event loop would otherwise run ticks.
    update_timer_.stop();
    const auto answer = QMessageBox::question(
        dialog_parent(), title_,
        QStringLiteral("你确定要删除任务: ") + QString::fromStdString(chosen->info().caption),
        QMessageBox::Yes | QMessageBox::No);
    // Restarted only if it was running, so a view whose work has stopped stays stopped.
    if (updating) {
        update_timer_.start();
    }
    if (answer != QMessageBox::Yes) {
        return;
    }
    // Found again: the list may have grown while the question was open.
    const std::optional<std::size_t> index = tasks_->index_of(*chosen);
    if (!index) {
        return;
    }
    tasks_->remove_task(*index);
    table_->removeRow(static_cast<int>(*index));
    emit taskListChanged();
}

void upload_task_view::onDeleteFailedTask() {
    if (!tasks_) {
        return;
    }
    bool removed = false;
    // Backwards for the same reason as in onUpdateTask: removals must not shift rows still to be
    // checked.
    for (int row = table_->rowCount() - 1; row >= 0; --row) {
        const std::int32_t state = tasks_->task_at(static_cast<std::size_t>(row)).state();
        if (state == task_state::transcode_failed || state == task_state::upload_failed) {
            tasks_->remove_task(static_cast<std::size_t>(row));
            table_->removeRow(row);
            removed = true;
        }
    }
    if (removed) {
        emit taskListChanged();
    }
}

void upload_task_view::onContextMenu() {
    if (table_->currentRow() < 0) {
        return;
    }
    // The menu's nested loop would run ticks that can remove rows and move the current row under
    // the menu, so ticks are held back while it is open.
    const bool updating = update_timer_.isActive();
    update_timer_.stop();
    menu_->exec(QCursor::pos());
    if (updating) {
        update_timer_.start();
    }
}

void upload_task_view::onTimerAuth() {
    // The code in use when the box opens; a newer one set meanwhile through set_launch_code must
    // not be overwritten.
    const std::string refused = tasks_ ? tasks_->get_launch_code() : std::string();
    const bool accepted = password_.exec() == QDialog::Accepted;
    const std::string password = password_.password().toStdString();
    password_.clear();
    // Only an answer about the code that is still in use replaces it.
    if (accepted && tasks_ && tasks_->get_launch_code() == refused) {
        const std::string code = reencode_launch_code(refused, password);
        // A code that does not decode (one a queue message brought) makes
        // none: an empty one would only be refused.
        if (!code.empty()) {
            tasks_->set_launch_code(code);
        }
    }
    // Cleared only after the box has closed: a request made while it was open was dropped, and a
    // later one prompts again.
    password_pending_ = false;
}
