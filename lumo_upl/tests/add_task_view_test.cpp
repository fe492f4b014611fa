// The add-task dialog with files that ffmpeg made and one that is no media.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

#include <set>

#include "lumo_upl/add_task_view.hpp"
#include "lumo_upl/tests/media_samples.hpp"
#include "lumo_upl/tests/window_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumo_upl_testing;
using lumo_upl::task_info;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture gives the dialog this window title, and every expected message box is matched
// against the same constant, so the two must stay one string.
const QString dialog_title = QStringLiteral("Ostra视频管理客户端");

// Media files in a folder of their own: "talk.show.mp4" (23 s), "tone.m4a"
// (sound alone), "clip.mp4" and "notes.txt" (no media).
struct picked_files {
    // The samples get new names so the captions can be checked. "talk.show.mp4" must become the
    // caption "talk.show", which shows that only the last extension is cut off.
    picked_files() {
        fs::copy_file(lumo_upl_test::sample("long.mp4"), folder / "talk.show.mp4");
        fs::copy_file(lumo_upl_test::sample("audio.m4a"), folder / "tone.m4a");
        fs::copy_file(lumo_upl_test::sample("video_only.mp4"), folder / "clip.mp4");
        platform::testing::write_file(folder / "notes.txt", "no media here");
    }
    // Returns the full path of a file in the folder as a QString. The tests use it to load files
    // and also to compare against task paths and message texts.
    QString operator()(const char* name) const {
        return QString::fromStdString((folder / name).string());
    }
    // All picked files live here, so a picked_files object must be declared before the loads that
    // read from it.
    platform::testing::temp_dir folder;
};

// Shows the dialog on creation, because Qt reports isVisible() as false for any child of a hidden
// window, and several tests check child visibility.
struct dialog_fixture {
    dialog_fixture() {
        dialog.setWindowTitle(dialog_title);
        // The dialog is given two names, but its category lists end up with three entries because
        // the dialog puts its own entry first (see the first test).
        dialog.set_categories({"新闻", "体育"});
        dialog.show();
    }
    template <class T>
    T& child(const char* name) {
        // Looks children up by object name, so tests reach widgets the dialog does not expose. The
        // name goes into the failure text to show which lookup failed.
        T* found = dialog.findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    QTableWidget& table() { return child<QTableWidget>("taskList"); }
    // Collects one column's texts from top to bottom. It expects every row to have an item in that
    // column.
    QStringList column(int index) {
        QStringList texts;
        for (int row = 0; row < table().rowCount(); ++row) {
            texts << table().item(row, index)->text();
        }
        return texts;
    }
    // Sets every row, not just the listed ones. For example, check({0, 2}) on three rows leaves
    // rows 0 and 2 checked and row 1 unchecked, whatever their state was before.
    void check(std::initializer_list<int> rows) {
        for (int row = 0; row < table().rowCount(); ++row) {
            table().item(row, 0)->setCheckState(
                std::find(rows.begin(), rows.end(), row) != rows.end() ? Qt::Checked
                                                                       : Qt::Unchecked);
        }
    }
    // Returns the indices in ascending order, so the result compares directly with the vector
    // literals in the check-action steps.
    std::vector<int> checked() {
        std::vector<int> rows;
        for (int row = 0; row < table().rowCount(); ++row) {
            if (table().item(row, 0)->checkState() == Qt::Checked) {
                rows.push_back(row);
            }
        }
        return rows;
    }

    add_task_view dialog;
};

// Of three loaded files, the text file is rejected with one message naming it, and the other two
// become rows in their load order.
TEST(AddTaskView, LoadsTheFilesThatProbe) {
    REQUIRE_MEDIA();
    picked_files files;
    dialog_fixture f;
    QStringList categories;
    for (int i = 0; i < f.child<QComboBox>("catList").count(); ++i) {
        categories << f.child<QComboBox>("catList").itemText(i);
    }
    EXPECT_EQ(categories, (QStringList{"待分配", "新闻", "体育"}));
    // The per-cell category list holds the same three entries as the bulk list.
    EXPECT_EQ(f.child<QComboBox>("catList2").count(), 3);
    EXPECT_EQ(f.child<QLabel>("label").text(), QStringLiteral("选中文件："));
    EXPECT_EQ(f.dialog.windowFlags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);
    const QStringList headers = {"标题", "规格", "长度", "分类", "标签", "备注"};
    const int widths[] = {190, 65, 65, 100, 100, 190};
    for (int column = 0; column < 6; ++column) {
        EXPECT_EQ(f.table().horizontalHeaderItem(column)->text(), headers[column]);
        EXPECT_EQ(f.table().columnWidth(column), widths[column]);
    }

    // On each progress change, records whether the cancel button is shown and enabled and OK is
    // disabled. Afterwards there must be no false entry, and at least one entry, so the bar moved
    // and every move came during loading.
    QList<bool> loading_seen;
    QObject::connect(&f.child<QProgressBar>("procLoader"), &QProgressBar::valueChanged, [&] {
        loading_seen << (f.child<QPushButton>("btnCancelLoad").isVisible() &&
                         !f.child<QPushButton>("btnOK").isEnabled() &&
                         f.child<QPushButton>("btnCancelLoad").isEnabled());
    });
    modal_answerer answers;
    // The expected text ends with the rejected file's full path, so the test proves the dialog
    // names the file.
    answers.message(dialog_title, QStringLiteral("以下文件不是可以读取的音视频文件，未添加：\n") +
                                      files("notes.txt"));
    f.dialog.load_files({files("talk.show.mp4"), files("notes.txt"), files("tone.m4a")});
    EXPECT_EQ(answers.pending(), 0u) << "the file that is no media is named";
    EXPECT_THAT(answers.failures(), IsEmpty());
    EXPECT_FALSE(loading_seen.contains(false));
    EXPECT_FALSE(loading_seen.isEmpty());
    EXPECT_FALSE(f.dialog.loading());
    EXPECT_FALSE(f.child<QProgressBar>("procLoader").isVisible());
    EXPECT_TRUE(f.child<QPushButton>("btnOK").isEnabled());

    EXPECT_EQ(f.column(0), (QStringList{"talk.show", "tone"}));
    EXPECT_EQ(f.column(1), (QStringList{"流畅", "流畅"}));
    // Each duration is shown as hours, minutes and seconds: 23 s becomes 00:00:23.
    EXPECT_EQ(f.column(2), (QStringList{"00:00:23", "00:00:03"}));
    EXPECT_EQ(f.column(3), (QStringList{"待分配", "待分配"}));
    EXPECT_FALSE(f.table().item(0, 0)->icon().isNull()) << "a thumbnail";
    // New rows start unchecked, so later bulk edits touch nothing until rows are checked.
    EXPECT_EQ(f.table().item(0, 0)->checkState(), Qt::Unchecked);
    ASSERT_EQ(f.dialog.tasks().size(), 2u);
    const task_info& talk = f.dialog.tasks()[0];
    EXPECT_EQ(talk.caption, "talk.show");
    EXPECT_EQ(talk.path, files("talk.show.mp4").toStdString());
    // Both lists are still at index 0. Preset 0 is the first preset, and the first category entry
    // is stored as an empty category, not as its own text.
    EXPECT_EQ(talk.preset_index, 0);
    EXPECT_EQ(talk.category, "");
    // A 200 ms tolerance allows for how precisely the probe measures the length.
    EXPECT_NEAR(talk.duration_ms, 23000, 200);
    screenshot(f.dialog, "add_task_dialog");
}

TEST(AddTaskView, CancellingKeepsTheRowsProbedSoFar) {
    REQUIRE_MEDIA();
    picked_files files;
    dialog_fixture f;
    // Nothing checked: a word each, and the lists keep the choices.
    modal_answerer answers;
    // Two identical messages are expected, one each for the preset and category changes below.
    answers.message(dialog_title, QStringLiteral("请勾选要修改的项目"))
        .message(dialog_title, QStringLiteral("请勾选要修改的项目"));
    f.child<QComboBox>("presetList").setCurrentIndex(2);
    f.child<QComboBox>("catList").setCurrentIndex(1);
    // Clicks cancel on the first progress value above zero, which is after the first file has been
    // probed. The value > 0 guard skips a change to 0, so the load is not cancelled before any
    // file is read.
    QObject::connect(&f.child<QProgressBar>("procLoader"), &QProgressBar::valueChanged,
                     [&](int value) {
                         if (value > 0) {
                             f.child<QPushButton>("btnCancelLoad").click();
                         }
                     });
    f.dialog.load_files({files("clip.mp4"), files("talk.show.mp4"), files("tone.m4a")});
    // Only clip.mp4 was probed before the cancel, and its row stays.
    EXPECT_EQ(f.column(0), QStringList{"clip"});
    ASSERT_EQ(f.dialog.tasks().size(), 1u);
    EXPECT_EQ(f.dialog.tasks()[0].preset_index, 2) << "new rows take the lists' choices";
    // Category index 1 is the first of the two names from the fixture, so the new row gets that
    // name.
    EXPECT_EQ(f.dialog.tasks()[0].category, "新闻");
    EXPECT_EQ(f.column(3), QStringList{"新闻"});
    EXPECT_THAT(answers.failures(), IsEmpty());
}

TEST(AddTaskView, BulkEditsAndDeletionsTakeTheCheckedRows) {
    REQUIRE_MEDIA();
    picked_files files;
    dialog_fixture f;
    f.dialog.load_files({files("clip.mp4"), files("tone.m4a"), files("talk.show.mp4")});
    ASSERT_EQ(f.dialog.tasks().size(), 3u);
    // Snapshot used to prove that edits without checked rows change nothing. task_info must
    // support ==.
    const std::vector<task_info> before = f.dialog.tasks();

    modal_answerer answers;
    const QString nothing_checked = QStringLiteral("请勾选要修改的项目");
    // Four messages in order: three for the preset, category and label changes with nothing
    // checked, then one for the delete.
    answers.message(dialog_title, nothing_checked, QMessageBox::Ok, "message_nothing_checked")
        .message(dialog_title, nothing_checked)
        .message(dialog_title, nothing_checked)
        .message(dialog_title, QStringLiteral("请勾选要删除的项目"));
    f.child<QComboBox>("presetList").setCurrentIndex(1);
    f.child<QComboBox>("catList").setCurrentIndex(2);
    f.child<QLineEdit>("labelsEdit").setText("x");
    f.child<QPushButton>("btnDel").click();
    EXPECT_EQ(f.dialog.tasks(), before) << "nothing changes without a check";

    // With rows 0 and 2 checked, the edits below apply to those rows only.
    f.check({0, 2});
    f.child<QComboBox>("presetList").setCurrentIndex(2);
    f.child<QComboBox>("catList").setCurrentIndex(1);
    f.child<QLineEdit>("labelsEdit").setText("访谈 2024");
    // Preset index 2 shows as "高清" in the checked rows. Row 1 keeps preset 0's name.
    EXPECT_EQ(f.column(1), (QStringList{"高清", "流畅", "高清"}));
    EXPECT_EQ(f.column(3), (QStringList{"新闻", "待分配", "新闻"}));
    EXPECT_EQ(f.column(4), (QStringList{"访谈 2024", "", "访谈 2024"}));
    EXPECT_EQ(f.dialog.tasks()[0].preset_index, 2);
    EXPECT_EQ(f.dialog.tasks()[2].category, "新闻");
    EXPECT_EQ(f.dialog.tasks()[2].labels, "访谈 2024");
    // The unchecked row is unchanged in every field, not just the edited ones.
    EXPECT_EQ(f.dialog.tasks()[1], before[1]);

    // Going back to index 0 clears the category of the checked rows. Row 1 already had none, so
    // all three cells show the first entry.
    f.child<QComboBox>("catList").setCurrentIndex(0);
    EXPECT_EQ(f.dialog.tasks()[0].category, "") << "the first item is no category";
    EXPECT_EQ(f.column(3), (QStringList{"待分配", "待分配", "待分配"}));

    // Rows 0 and 2 are still checked, so no message comes and only "tone" (row 1) is left.
    f.child<QPushButton>("btnDel").click();
    EXPECT_EQ(f.column(0), QStringList{"tone"});
    ASSERT_EQ(f.dialog.tasks().size(), 1u);
    EXPECT_EQ(f.dialog.tasks()[0].caption, "tone");
    // Zero pending shows that all four expected messages were raised.
    EXPECT_EQ(answers.pending(), 0u);
    EXPECT_THAT(answers.failures(), IsEmpty());
}

TEST(AddTaskView, EditsOneRowInItsCells) {
    REQUIRE_MEDIA();
    picked_files files;
    dialog_fixture f;
    f.dialog.load_files({files("clip.mp4"), files("tone.m4a")});
    auto& presets = f.child<QComboBox>("presetList2");
    auto& categories = f.child<QComboBox>("catList2");
    // Spies on the cell list to prove that the dialog sets it to the row's value without emitting
    // a change. Otherwise opening the editor would itself count as an edit.
    QSignalSpy preset_changes(&presets, qOverload<int>(&QComboBox::currentIndexChanged));

    // Row 1 is checked, so the bulk preset change to 2 reaches its record. The cell editor must
    // then start at 2.
    f.check({1});
    f.child<QComboBox>("presetList").setCurrentIndex(2);
    // The cell list is placed over the table's current cell, so the current cell is set before the
    // slot is called.
    f.table().setCurrentCell(1, 1);
    f.dialog.onCellEdit(1, 1);
    EXPECT_TRUE(presets.isVisible());
    EXPECT_EQ(presets.currentIndex(), 2) << "set to the row's preset";
    EXPECT_EQ(preset_changes.count(), 0) << "without a change signal";
    // The list is a child of the table, so it sits over the cell rather than in the dialog's
    // layout.
    EXPECT_EQ(presets.parentWidget(), &f.table());
    // Picking an entry in the cell list writes both the record and the cell text. Index 1 shows as
    // "标清".
    presets.setCurrentIndex(1);
    EXPECT_EQ(f.dialog.tasks()[1].preset_index, 1);
    EXPECT_EQ(f.table().item(1, 1)->text(), "标清");

    f.table().setCurrentCell(0, 3);
    EXPECT_FALSE(presets.isVisible()) << "another cell hides the lists";
    f.dialog.onCellEdit(0, 3);
    EXPECT_TRUE(categories.isVisible());
    // Row 0 has an empty category, so the list opens at the first entry.
    EXPECT_EQ(categories.currentIndex(), 0);
    categories.setCurrentIndex(2);
    EXPECT_EQ(f.dialog.tasks()[0].category, "体育");
    EXPECT_EQ(f.table().item(0, 3)->text(), "体育");
    // Index 0 maps back to an empty category, as the bulk list does.
    categories.setCurrentIndex(0);
    EXPECT_EQ(f.dialog.tasks()[0].category, "");

    f.table().setCurrentCell(0, 0);
    EXPECT_FALSE(categories.isVisible());
    f.table().item(0, 0)->setText("新的标题");
    f.table().item(0, 4)->setText("标签");
    f.table().item(0, 5)->setText("一段备注");
    // The length cell is typed over, but the record keeps the probed length of about 3000 ms, so
    // this text is not read back.
    f.table().item(0, 2)->setText("99:99:99");
    EXPECT_EQ(f.dialog.tasks()[0].caption, "新的标题");
    EXPECT_EQ(f.dialog.tasks()[0].labels, "标签");
    EXPECT_EQ(f.dialog.tasks()[0].note, "一段备注");
    EXPECT_NEAR(f.dialog.tasks()[0].duration_ms, 3000, 200);
}

TEST(AddTaskView, CheckActionsAndOk) {
    REQUIRE_MEDIA();
    picked_files files;
    dialog_fixture f;
    f.dialog.load_files({files("clip.mp4"), files("tone.m4a"), files("talk.show.mp4")});
    ASSERT_EQ(f.table().rowCount(), 3);
    // Multi-selection lets rows 0 and 2 both be selected. The "Pick" actions act on selected rows
    // and the "All" actions on every row.
    f.table().setSelectionMode(QAbstractItemView::MultiSelection);
    f.table().selectRow(0);
    f.table().selectRow(2);
    f.check({1});
    struct step {
        void (add_task_view::*action)();
        std::vector<int> checked;
    };
    // Starting from checked {1} with {0, 2} selected: invert-selected gives {0,1,2};
    // uncheck-selected gives {1}; check-selected gives {0,1,2}; uncheck-all gives {}; invert-all
    // gives {0,1,2}; invert-selected gives {1}; invert-all gives {0,2}; check-all gives {0,1,2}.
    const step steps[] = {
        {&add_task_view::onPickOpCheck, {0, 1, 2}}, {&add_task_view::onPickUnCheck, {1}},
        {&add_task_view::onPickCheck, {0, 1, 2}},   {&add_task_view::onAllUnCheck, {}},
        {&add_task_view::onAllOpCheck, {0, 1, 2}},  {&add_task_view::onPickOpCheck, {1}},
        {&add_task_view::onAllOpCheck, {0, 2}},     {&add_task_view::onAllCheck, {0, 1, 2}},
    };
    int number = 0;
    for (const step& s : steps) {
        (f.dialog.*s.action)();
        EXPECT_EQ(f.checked(), s.checked) << "step " << number++;
    }

    std::vector<task_info> handed;
    // Copies the records when the signal fires, because by the time click() returns the dialog has
    // emptied its list.
    QObject::connect(&f.dialog, &add_task_view::onUploadTask, [&] { handed = f.dialog.tasks(); });
    f.check({1});
    const std::vector<task_info> rows = f.dialog.tasks();
    f.child<QPushButton>("btnOK").click();
    // Only row 1 is checked, yet all three records are handed over.
    EXPECT_EQ(handed, rows) << "every row, checked or not";
    EXPECT_FALSE(f.dialog.isVisible());
    EXPECT_TRUE(f.dialog.tasks().empty()) << "the next files start a list of their own";
    EXPECT_EQ(f.table().rowCount(), 0);
}

TEST(AddTaskView, WhileAFileProbesRowsAndRecordsStayOneForOne) {
    REQUIRE_MEDIA();
    picked_files files;
    dialog_fixture f;
    // As the comment below says, this file's probe waits until let_go(). The file then turns out
    // to be no media.
    held_source held(files.folder / "held.mp4");
    modal_answerer answers;
    answers.message(dialog_title,
                    QStringLiteral("以下文件不是可以读取的音视频文件，未添加：\n") + held.name());
    std::vector<task_info> handed;
    QObject::connect(&f.dialog, &add_task_view::onUploadTask, [&] { handed = f.dialog.tasks(); });
    // Starts as true, so only a real refusal from the nested load can make it false.
    bool second_load = true;
    // While the second file's probe waits: another load, and a confirmation
    // (as if anything had let one through), run from the dialog's own event
    // processing.
    const once_ready during([&] { return held.held(); },
                            [&] {
                                EXPECT_TRUE(rows_match_records(f.dialog));
                                EXPECT_FALSE(f.child<QPushButton>("btnOK").isEnabled());
                                // load_files reports through its return value whether it took the
                                // load. Here it must refuse.
                                second_load = f.dialog.load_files({files("tone.m4a")});
                                // onOK is called directly, bypassing the disabled button. It hands
                                // over and clears the one row probed so far.
                                f.dialog.onOK();
                                EXPECT_TRUE(rows_match_records(f.dialog));
                                // Releasing the probe lets the outer load go on with
                                // talk.show.mp4.
                                held.let_go();
                            });
    // The outer load returns true, and the callback above runs inside it, while the held file is
    // still being read.
    EXPECT_TRUE(f.dialog.load_files({files("clip.mp4"), held.name(), files("talk.show.mp4")}));
    EXPECT_TRUE(during.done());
    EXPECT_FALSE(second_load) << "a load is refused while another runs";
    ASSERT_EQ(handed.size(), 1u);
    // Only clip was loaded when onOK ran, so it is the one record handed over.
    EXPECT_EQ(handed[0].caption, "clip");
    EXPECT_TRUE(rows_match_records(f.dialog));
    // onOK emptied the list mid-load, so the only row left is talk.show, which was loaded after
    // the release.
    EXPECT_EQ(f.column(0), QStringList{"talk.show"})
        << "the held file is no media; the file after it came in";
    EXPECT_FALSE(f.dialog.loading());
    EXPECT_TRUE(f.child<QPushButton>("btnOK").isEnabled());
    EXPECT_EQ(answers.pending(), 0u);
    EXPECT_THAT(answers.failures(), IsEmpty());
}

// The picture of a row is the one shown 10 s into the file: also in a TS
// file of long groups of pictures and in a file of one picture a second.
TEST(AddTaskView, ARowShowsThePictureTenSecondsIn) {
    REQUIRE_MEDIA();
    dialog_fixture f;
    // Each case gives a sample, its expected length text, and the period passed to time_colour for
    // that sample's colour sequence.
    const struct {
        std::string file;
        QString length;
        double period;  // of its colours
    } cases[] = {
        {"gop250.ts", "00:00:20", 4},
        {"one_fps.mp4", "00:02:00", 10},
    };
    QStringList paths;
    for (const auto& c : cases) {
        paths << QString::fromStdString(lumo_upl_test::sample(c.file).string());
    }
    // Samples are loaded from their own location. No picked_files is needed here.
    f.dialog.load_files(paths);
    ASSERT_EQ(f.table().rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        const auto& c = cases[row];
        SCOPED_TRACE(c.file);
        EXPECT_EQ(f.table().item(row, 2)->text(), c.length);
        const QIcon icon = f.table().item(row, 0)->icon();
        ASSERT_FALSE(icon.isNull()) << "a picture";
        ASSERT_FALSE(icon.availableSizes().isEmpty());
        // Draws the icon at its first available size and samples the centre pixel, which shows the
        // picture's colour at that point.
        const QImage picture = icon.pixmap(icon.availableSizes().first()).toImage();
        const QRgb middle = picture.pixel(picture.width() / 2, picture.height() / 2);
        // The colour expected at 10 s. Red, green and blue sit in bits 16 to 23, 8 to 15 and 0 to
        // 7, and each channel may differ by 12 after lossy coding.
        const std::uint32_t expected = lumo_upl_test::time_colour(10, c.period);
        EXPECT_NEAR(qRed(middle), static_cast<int>(expected >> 16), 12);
        EXPECT_NEAR(qGreen(middle), static_cast<int>(expected >> 8 & 0xFF), 12);
        EXPECT_NEAR(qBlue(middle), static_cast<int>(expected & 0xFF), 12);
    }
}

}  // namespace
