/*
 * Blocks the termination signals before any thread exists, then runs client_main under a
 * QApplication with the executable's folder.
 */
#include <QApplication>

#include <filesystem>

#include "lumo_upl/client_main.hpp"
#include "lumo_upl/termination_signals.hpp"

int main(int argc, char* argv[]) {
    lumo_upl::block_termination_signals();
    QApplication application(argc, argv);
    const std::filesystem::path program_folder =
        std::filesystem::path(QCoreApplication::applicationDirPath().toStdString());
    return client_main(argc, argv, program_folder);
}
