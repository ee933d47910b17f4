// The desktop application on Linux: one instance per user session, a GTK
// window thread, and two threads for background work.
#include <cstdio>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/controller.hpp"
#include "app/desktop.hpp"
#include "app/gtk/instance_linux.hpp"
#include "app/gtk/view_gtk.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"

namespace asio = boost::asio;

namespace fenn::app {

int runDesktop(const std::vector<std::string>& args) {
    int argc = 1;
    char name[] = "fenn-companion";
    char* argvStorage[] = {name, nullptr};
    char** argv = argvStorage;
    if (!GtkView::initialize(&argc, &argv)) {
        std::fprintf(stderr,
                     "fenn-companion: no display to open the window on (set DISPLAY, or use the "
                     "commands: fenn-companion --help)\n");
        return 1;
    }

    auto directory = runtimeDirectory();
    if (!directory) {
        std::fprintf(stderr, "fenn-companion: %s\n", directory.error().text().c_str());
        return 1;
    }

    // Made before the instance rule, so that a second launch's request can
    // already be posted to it; nothing of it runs before the loop does.
    auto* view = new GtkView();
    asio::io_context* io = new asio::io_context(2);
    auto* controller = new Controller(*view, systemBackend(), io->get_executor());
    auto instance = SingleInstance::acquire(*directory, [controller] { controller->post([controller] { controller->raise(); }); });
    if (!instance) {
        std::fprintf(stderr, "fenn-companion: %s\n", instance.error().text().c_str());
        return 1;
    }
    if (!*instance) return 0;  // the running instance shows its window

    auto work = asio::make_work_guard(*io);
    for (int i = 0; i < 2; ++i) std::thread([io] { runCatching(*io, "fenn-companion"); }).detach();

    if (!controller->open(startsInBackground(args))) return 1;
    view->run();
    controller->close();
    // The second-launch listener goes before the process does; background
    // tasks are not waited for (the process ends here), and the objects
    // they may still touch are left in place for them.
    instance->reset();
    return 0;
}

}  // namespace fenn::app
