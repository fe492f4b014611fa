/*
 * Starts the client: it loads the audio and video libraries, hands the parsed launch arguments to
 * the main window, and runs the Qt event loop until the window closes or a termination signal ends
 * it.
 */
#include "lumo_upl/client_main.hpp"

#include <QApplication>
#include <QMessageBox>

#include "lumo_upl/launch_argument.hpp"
#include "lumo_upl/lumo_uploader.hpp"
#include "lumo_upl/media_probe.hpp"
#include "lumo_upl/termination_signals.hpp"

namespace {

constexpr int exit_no_media_library = 4;

}  // namespace

int client_main(int argc, const char* const* argv, const std::filesystem::path& program_folder) {
    // Without these libraries nothing else starts, and the process exits with code 4 after the
    // message box.
    if (!load_av_libraries(program_folder)) {
        QMessageBox::critical(nullptr, QStringLiteral("严重错误"),
                              QStringLiteral("音视频库未能加载成功!"), QMessageBox::Ok);
        return exit_no_media_library;
    }
    const lumo_upl::launch_argument launch = lumo_upl::parse_launch_argument(argc, argv);
    auto window = std::make_unique<lumo_uploader>();
    window->set_launch(launch.site_address, launch.launch_code, launch.instance_name);
    // Ends every event loop, a modal window's too; the window's destruction
    // below then does what closing it does.
    const lumo_upl::termination_watch termination([](int) { QApplication::exit(0); });
    const int result = QApplication::exec();
    // Destroyed here while the application and the signal watch still exist, so the window's
    // shutdown work finishes before the loop's result is returned.
    window.reset();
    return result;
}
