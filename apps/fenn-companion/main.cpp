#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "commands.hpp"
#include "console.hpp"

namespace {

constexpr const char* kUsage =
    "usage: fenn-companion [--background]  open the window (only the tray icon with --background\n"
    "                                       on a registered PC)\n"
    "       fenn-companion <command> [options]\n"
    "       fenn-companion --help | --version\n"
    "\n"
    "commands:\n"
    "  check-ssh [--port N]                 check that the local OpenSSH server answers\n"
    "  setup --service URL [--key KEY | --key-file FILE] [--name NAME] [--user USER] [--port N]\n"
    "                                       register this PC (the setup key is read from\n"
    "                                       standard input when neither key option is given)\n"
    "  pair [--no-wait]                     show a one-time pairing code (QR and text)\n"
    "  phones                               list the paired phones\n"
    "  revoke PAIRING-ID                    remove a paired phone\n"
    "  remove [--yes]                       remove this PC from the connection service\n"
    "  startup on|off|status                open Fenn at sign-in\n"
    "  run [--quiet]                        keep this PC reachable and run the transfer worker\n"
    "                                       until interrupted, with a line per event (--quiet:\n"
    "                                       only problems)\n"
    "  worker --home DIR [--service URL --device ID --token-file FILE]\n"
    "                                       run the transfer worker alone on DIR (on the saved\n"
    "                                       registration, or on the given one)\n";

// True when --help or -h stands where an option could, so that a value
// such as a name given with --name is never taken for it.
bool asksForHelp(const std::vector<std::string>& args) {
    // Has to list each option that takes a separate value. If one were missing, its value would be
    // scanned too, and a value of "-h" would print the help instead of being used.
    static const std::vector<std::string> valued = {"--port", "--service", "--key", "--key-file", "--name", "--user", "--home", "--device", "--token-file"};
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return true;
        // Skips the value, so in "--name -h" the second word is a name. "--name=-h" needs no skip,
        // as the whole argument equals neither help word.
        if (std::find(valued.begin(), valued.end(), args[i]) != valued.end()) ++i;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    // The desktop application: no command, or the sign-in entry's start.
    // The console twin on Windows hands it to the windowed program.
#ifdef FENN_CONSOLE_TWIN
    if (all.empty() || all.front() == "--background") return fenn::cli::startWindowedProgram(all);
#else
    if (all.empty() || all.front() == "--background") return fenn::app::runDesktop(all);
    fenn::cli::useParentConsole();
#endif
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return fenn::cli::kOK;
    }
    if (command == "--version") {
        std::printf("fenn-companion %s\n", FENN_VERSION);
        return fenn::cli::kOK;
    }
    struct Entry {
        const char* name;
        int (*run)(const std::vector<std::string>&);
    };
    static const Entry entries[] = {
        {"check-ssh", fenn::cli::checkSsh}, {"setup", fenn::cli::setup},   {"pair", fenn::cli::pair},
        {"phones", fenn::cli::phones},      {"revoke", fenn::cli::revoke}, {"remove", fenn::cli::remove},
        {"startup", fenn::cli::startup},   {"run", fenn::cli::run},     {"worker", fenn::cli::worker},
    };
    for (const auto& e : entries) {
        if (command != e.name) continue;
        // Answered before the command sees its arguments: its own parser
        // would take -h for a positional argument, and revoke would send it
        // to the service as a pairing ID.
        if (asksForHelp(args)) {
            std::fputs(kUsage, stdout);
            return fenn::cli::kOK;
        }
        const int rc = e.run(args);
        if (rc == fenn::cli::kUsage) std::fprintf(stderr, "\n%s", kUsage);
        return rc;
    }
    std::fprintf(stderr, "fenn-companion: unknown command \"%s\"\n\n%s", command.c_str(), kUsage);
    return fenn::cli::kUsage;
}
