// The GTK view against a real X server (Xvfb, started here when no display
// is set) and the single-instance rule on a real directory and socket.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/gtk/instance_linux.hpp"
#include "app/gtk/view_gtk.hpp"

// Passed to posix_spawn, so that Xvfb starts with this process's environment.
extern char** environ;

namespace fenn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The display: the one given in DISPLAY, or a private Xvfb.

std::atomic<int> gCriticals{0};

// Counts serious GLib messages and still hands them to the default writer, so they stay visible in
// the output. The counter is atomic because GLib may log from a thread other than the test's.
GLogWriterOutput countingWriter(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) ++gCriticals;
    return g_log_writer_default(level, fields, n, data);
}

// One display for the whole test program, set up by the first get(). A failure is not thrown:
// ready_ stays false and problem_ says why, and the fixture's SetUp turns that into a test
// failure. Tests that never call get() need no X server.
class Display {
public:
    static Display& get() {
        static Display display;
        // Set outside the object, so that made() can answer without constructing it.
        made_ = true;
        return display;
    }
    // Whether a test asked for the display, so that tearing down never
    // starts a server just to stop it.
    static bool made() { return made_; }
    bool ready() const { return ready_; }
    const std::string& problem() const { return problem_; }

    void stop() {
        // When DISPLAY was given, no server was started and pid_ is still -1. The check matters:
        // kill() with -1 would signal every process this user may signal.
        if (pid_ <= 0) return;
        // GTK keeps its connection; nothing reads from it after the tests.
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Waits up to 200 times 10 ms, about 2 s, for the server to exit. A waitpid that returns
        // the pid has also reaped the child.
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        // Zero means the child still runs and has to be killed. If the loop above reaped it,
        // waitpid gives -1 here, and no signal goes to a pid the system may have reused.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // Makes a second stop() return at once.
        pid_ = -1;
    }

private:
    // The order counts: the log writer and the environment must be in place before
    // GtkView::initialize, because GTK reads these variables when it starts.
    Display() {
        // GLib lets a program set its writer function once, which suits the constructor of a
        // single object.
        g_log_set_writer_func(&countingWriter, nullptr, nullptr);
        // Keep the session's services (accessibility bus, dconf, Wayland)
        // out of the tests.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        const char* display = std::getenv("DISPLAY");
        // An empty DISPLAY is treated like a missing one.
        if (!display || !*display) {
            // startXvfb has already filled problem_ when it returns false.
            if (!startXvfb()) return;
        }
        if (!GtkView::initialize(nullptr, nullptr)) {
            problem_ = std::string("GTK could not open the display ") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
            return;
        }
        ready_ = true;
    }

    // Reads the pid that an X server writes as text into its lock file. A missing or unreadable
    // file gives 0, which can't equal the pid of a spawned child.
    static pid_t lockOwner(int n) {
        std::ifstream in("/tmp/.X" + std::to_string(n) + "-lock");
        long pid = 0;
        in >> pid;
        return static_cast<pid_t>(pid);
    }

    // Tries display numbers until a server of its own is up, then stores its pid and sets DISPLAY.
    // On failure it leaves a reason in problem_ and no server of its own running.
    bool startXvfb() {
        const char* xvfb = "/usr/bin/Xvfb";
        if (::access(xvfb, X_OK) != 0) {
            problem_ = "Xvfb is not installed (/usr/bin/Xvfb, Debian package xvfb): the GTK view tests need it "
                       "when DISPLAY is not set";
            return false;
        }
        for (int n = 91; n < 140; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            // Either file marks the number as taken. A stale file just costs one number; it is not
            // removed.
            if (fs::exists(socket) || fs::exists(lock)) continue;
            const std::string name = ":" + std::to_string(n);
            // The array points into name, so name must live until the spawn. posix_spawn needs the
            // closing null pointer. The options leave out TCP, and clients use the local socket.
            std::vector<const char*> argv = {"Xvfb", name.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                                             nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            // Sends the server's output and errors to /dev/null, so they don't mix with the test
            // report.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            int rc = posix_spawn(&pid, xvfb, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
            posix_spawn_file_actions_destroy(&actions);
            // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
            if (rc != 0) {
                problem_ = std::string("Could not start Xvfb: ") + std::strerror(rc);
                return false;
            }
            // Ready when its socket is there and the display's lock names
            // this server, not a rival that took the same number.
            const auto deadline = Clock::now() + 10s;
            bool exited = false;
            while (Clock::now() < deadline) {
                int status = 0;
                // The server may quit early, for example when another process took the number
                // after the check above. waitpid reaps it, and exited sends the outer loop on to
                // the next number.
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    exited = true;
                    break;
                }
                if (fs::exists(socket) && lockOwner(n) == pid) {
                    // pid_ is set only for a server that is ready, so stop() has nothing to do
                    // with failed attempts.
                    pid_ = pid;
                    ::setenv("DISPLAY", name.c_str(), 1);
                    return true;
                }
                std::this_thread::sleep_for(20ms);
            }
            // Still running but not ready: kill it, reap it and give up. Trying the remaining
            // numbers at 10 s each could take over eight minutes.
            if (!exited) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                problem_ = "Xvfb " + name + " did not come up within 10 seconds";
                return false;
            }
        }
        problem_ = "Xvfb found no free display between :91 and :139";
        return false;
    }

    static inline bool made_ = false;
    // True only after GTK has opened the display; a running Xvfb alone is not enough.
    bool ready_ = false;
    std::string problem_;
    pid_t pid_ = -1;
};

class DisplayEnvironment : public ::testing::Environment {
public:
    // Runs once after the last test. Asking made() first matters because get() would otherwise
    // construct the display here.
    void TearDown() override {
        if (Display::made()) Display::get().stop();
    }
};

// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment, so nothing deletes it here.
[[maybe_unused]] ::testing::Environment* const gDisplayEnvironment =
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// ---------------------------------------------------------------------------
// What the view reports.

struct Recorder : WindowEvents {
    std::vector<unsigned> commands;
    std::vector<uint32_t> trays;
    // One entry for each onEvent, so its size is also the event count.
    std::vector<std::thread::id> eventThreads;
    int destroys = 0, closes = 0, timers = 0;
    // Optional hooks. Each runs after its event has been recorded, so a hook that looks at the
    // counters sees the current event included. An empty std::function would throw when called,
    // hence the checks.
    std::function<void()> onDestroyHook, onEventHook, onTimerHook;

    void onDestroy() override {
        ++destroys;
        if (onDestroyHook) onDestroyHook();
    }
    void onClose() override { ++closes; }
    void onCommand(unsigned id) override { commands.push_back(id); }
    void onTimer() override {
        ++timers;
        if (onTimerHook) onTimerHook();
    }
    void onEvent() override {
        eventThreads.push_back(std::this_thread::get_id());
        if (onEventHook) onEventHook();
    }
    void onTray(uint32_t mouseMessage) override { trays.push_back(mouseMessage); }
};

// Runs whatever is ready on the main context and returns when nothing is left; it doesn't wait for
// events still to come.
void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Runs the main loop on the test's thread until done() holds, and returns false when the limit
// passes first. With a predicate that is never true it simply keeps the loop going for the limit,
// which the tests use to catch events that should not come.
template <class Pred>
bool pumpUntil(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        // The time is checked between iterations, so a callback that blocks is not cut short.
        if (Clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Ends a run() that went on too long, so a fault fails instead of hanging.
struct Watchdog {
    // Holds a reference to the view and gives GLib a pointer to itself, so it must stay in place
    // while armed and go before the view does.
    explicit Watchdog(GtkView& view, guint ms = 5000) : view(view) {
        id = g_timeout_add(ms, &Watchdog::fire, this);
    }
    ~Watchdog() {
        // A source that has fired is already gone. Removing it again would make GLib log a
        // critical message, which the fixture counts as a failure.
        if (id != 0) g_source_remove(id);
    }
    static gboolean fire(gpointer data) {
        auto* self = static_cast<Watchdog*>(data);
        self->fired = true;
        // Returning G_SOURCE_REMOVE below ends the source, so the ID is cleared for the
        // destructor.
        self->id = 0;
        self->view.quitLoop();
        return G_SOURCE_REMOVE;
    }
    GtkView& view;
    guint id = 0;
    bool fired = false;
};

// Gives each test a new view with a hidden 560 by 780 window and a 16 pixel font. The events go to
// events_, and a critical GLib message during the test makes it fail.
class GtkViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        Display& display = Display::get();
        // A fatal failure here skips the test body, but GoogleTest still calls TearDown, which
        // then finds view_ null.
        ASSERT_TRUE(display.ready()) << display.problem();
        criticalsBefore_ = gCriticals.load();
        view_ = std::make_unique<GtkView>();
        // Attached before the window is created, so there is a receiver from the start.
        view_->attach(events_);
        ASSERT_TRUE(view_->createWindow(100, 80, 560, 780));
        view_->createFont(16);
    }
    void TearDown() override {
        view_.reset();
        // Lets work still queued from the view's destruction run before the count is compared, so
        // errors from tearing down are caught too.
        pump();
        EXPECT_EQ(gCriticals.load(), criticalsBefore_) << "GTK reported critical errors";
    }

    Handle make(ControlClass kind, std::string text, uint32_t style, int id, int x, int y, int w, int h) {
        ControlSpec spec;
        spec.kind = kind;
        spec.text = std::move(text);
        spec.style = style;
        spec.id = id;
        spec.x = x;
        spec.y = y;
        spec.width = w;
        spec.height = h;
        return view_->createControl(spec);
    }
    Handle label(std::string text) { return make(ControlClass::Static, std::move(text), 0, 0, 28, 104, 486, 26); }

    // The widget that sits in the window's fixed container.
    GtkWidget* placed(Handle h) {
        GtkWidget* w = view_->widget(h);
        // A list's tree view has a parent widget around it, and that parent carries the position,
        // size and visibility given to the control.
        if (w && GTK_IS_TREE_VIEW(w)) w = gtk_widget_get_parent(w);
        return w;
    }

    void showAndLayOut() {
        view_->showWindow(ShowMode::Show);
        // Being mapped is not enough: GTK widgets report a width of 1 until their first layout, so
        // the wait also needs a real width.
        ASSERT_TRUE(pumpUntil([&] {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(view_->window()));
            return gtk_widget_get_mapped(view_->window()) && gtk_widget_get_allocated_width(child) > 1;
        }));
        pump();
    }

    Recorder events_;
    // Declared after events_, so it is destroyed first and the recorder outlives the view that
    // reports to it.
    std::unique_ptr<GtkView> view_;
    int criticalsBefore_ = 0;
};

// ---------------------------------------------------------------------------
// Window and controls.

TEST_F(GtkViewTest, WindowAndControlsSitWhereTheLayoutPutsThem) {
    struct Case {
        ControlClass kind;
        const char* text;
        uint32_t style;
        int id, x, y, w, h;
        GType type;
    };
    // The checks below pick rows by index: 1 and 2 are a left-aligned and a centred label, 5 a
    // plain button, 8 and 9 an open and a password entry, 10 the list. A row inserted in the
    // middle shifts them.
    const Case cases[] = {
        {ControlClass::Static, "", style::icon, 0, 28, 24, 48, 48, GTK_TYPE_IMAGE},
        {ControlClass::Static, "Your computer. In your pocket.", 0, 0, 90, 55, 370, 24, GTK_TYPE_LABEL},
        {ControlClass::Static, "Scan. Connect. Fenn.", style::center, 0, 28, 160, 486, 30, GTK_TYPE_LABEL},
        {ControlClass::Static, "", style::centeredBitmap, 0, 127, 206, 288, 288, GTK_TYPE_IMAGE},
        {ControlClass::Static, "Connection service", 0, 0, 28, 172, 486, 20, GTK_TYPE_LABEL},
        {ControlClass::Button, "Remove phone", style::tabStop, 107, 324, 408, 190, 32, GTK_TYPE_BUTTON},
        {ControlClass::Button, "Hide", style::tabStop, 105, 284, 614, 106, 32, GTK_TYPE_BUTTON},
        {ControlClass::Button, "Open Fenn at sign-in", style::checkBox, 109, 28, 478, 360, 28, GTK_TYPE_CHECK_BUTTON},
        {ControlClass::Edit, "22", style::edit, 0, 398, 406, 116, 29, GTK_TYPE_ENTRY},
        {ControlClass::Edit, "", style::edit | style::password, 0, 28, 266, 486, 29, GTK_TYPE_ENTRY},
        {ControlClass::ListBox, "", style::listBox, 0, 28, 210, 486, 180, GTK_TYPE_TREE_VIEW},
    };
    std::vector<Handle> handles;
    for (const Case& c : cases) {
        Handle h = make(c.kind, c.text, c.style, c.id, c.x, c.y, c.w, c.h);
        ASSERT_NE(h, 0u) << c.text;
        // Handles must be non-zero and differ from one another, across control kinds as well.
        for (Handle other : handles) EXPECT_NE(h, other);
        handles.push_back(h);
        // This type check also accepts derived types.
        EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(view_->widget(h), c.type)) << c.text;
    }
    // GTK's check button derives from its button, so the type check alone would let a check box
    // pass in row 5.
    EXPECT_FALSE(GTK_IS_CHECK_BUTTON(view_->widget(handles[5])));
    EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(view_->widget(handles[1]))), 0.0f);
    EXPECT_EQ(gtk_label_get_xalign(GTK_LABEL(view_->widget(handles[2]))), 0.5f);
    EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(view_->widget(handles[8]))));
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(view_->widget(handles[9]))));
    EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(view_->widget(handles[8]))), 2048);
    EXPECT_EQ(gtk_tree_selection_get_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(view_->widget(handles[10])))),
              GTK_SELECTION_SINGLE);

    GtkWindow* window = GTK_WINDOW(view_->window());
    EXPECT_STREQ(gtk_window_get_title(window), "Fenn");
    EXPECT_FALSE(gtk_window_get_resizable(window));
    EXPECT_FALSE(gtk_widget_get_visible(view_->window())) << "the window is created hidden";
    EXPECT_FALSE(view_->createWindow(0, 0, 10, 10)) << "there is one main window";
    EXPECT_GT(view_->screenDpi(), 0u);

    showAndLayOut();
    // The window's child is the container that holds the controls. It must get exactly the size
    // given to createWindow, so window borders come on top of it.
    GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(window));
    EXPECT_EQ(gtk_widget_get_allocated_width(fixed), 560);
    EXPECT_EQ(gtk_widget_get_allocated_height(fixed), 780);
    for (size_t i = 0; i < handles.size(); ++i) {
        const Case& c = cases[i];
        GtkWidget* w = placed(handles[i]);
        int x = -1, y = -1;
        // Positions are compared relative to the container, so the place the window gets on the
        // screen doesn't matter.
        ASSERT_TRUE(gtk_widget_translate_coordinates(w, fixed, 0, 0, &x, &y)) << c.text;
        EXPECT_EQ(x, c.x) << c.text;
        EXPECT_EQ(y, c.y) << c.text;
        EXPECT_EQ(gtk_widget_get_allocated_width(w), c.w) << c.text;
        EXPECT_EQ(gtk_widget_get_allocated_height(w), c.h) << c.text;
    }
}

TEST_F(GtkViewTest, FontIsTheUiFaceAtTheGivenPixelHeight) {
    Handle h = label("Fenn");
    GtkWidget* w = view_->widget(h);
    // Reads the resolved style afresh on each call, since a font change may reach the widget later
    // through the main loop. The description is a copy that has to be freed.
    auto font = [&] {
        PangoFontDescription* desc = nullptr;
        gtk_style_context_get(gtk_widget_get_style_context(w), gtk_widget_get_state_flags(w), "font", &desc, nullptr);
        std::string family = pango_font_description_get_family(desc) ? pango_font_description_get_family(desc) : "";
        double px = pango_font_description_get_size(desc) / double(PANGO_SCALE);
        // A size that is not absolute is in points. At 96 dots per inch 12 points become 12 * 96 /
        // 72 = 16 pixels.
        if (!pango_font_description_get_size_is_absolute(desc)) px = px * 96.0 / 72.0;
        pango_font_description_free(desc);
        return std::pair(family, px);
    };
    ASSERT_TRUE(pumpUntil([&] { return font().first.starts_with("Segoe UI"); })) << font().first;
    // The family is a list, and the generic name in it serves systems without the first face.
    EXPECT_NE(font().first.find("sans-serif"), std::string::npos) << font().first;
    EXPECT_NEAR(font().second, 16.0, 0.01);

    // The sign is dropped: -24 gives a font of 24 pixels.
    view_->createFont(-24);
    ASSERT_TRUE(pumpUntil([&] { return std::abs(font().second - 24.0) < 0.01; })) << font().second;

    // Without the view's font the label must fall back to another style, not keep the last one.
    view_->deleteFont();
    EXPECT_TRUE(pumpUntil([&] { return !font().first.starts_with("Segoe UI"); })) << font().first;
}

TEST_F(GtkViewTest, TextRoundTripsAndReadsAtMost2048Utf16Units) {
    // One of each control that has text: a label, a button, a check box and an edit box.
    const Handle controls[] = {
        label(""),
        make(ControlClass::Button, "", style::tabStop, 101, 0, 0, 100, 30),
        make(ControlClass::Button, "", style::checkBox, 109, 0, 40, 100, 30),
        make(ControlClass::Edit, "", style::edit, 0, 0, 80, 100, 29),
    };
    const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string set, want;
    };
    // The limit counts UTF-16 units, not bytes or characters. 1500 smileys are 3000 units and are
    // cut to 1024 smileys, exactly 2048 units in 4096 bytes. A byte that is not valid UTF-8 reads
    // back as the replacement character, and text ends at the first zero byte.
    const Case cases[] = {
        {"Fenn · click to open", "Fenn · click to open"},
        {"On your phone: + → Scan QR code.\nExpires in 2:05", "On your phone: + → Scan QR code.\nExpires in 2:05"},
        {std::string(3000, 'a'), std::string(2048, 'a')},
        {std::string(2048, 'a'), std::string(2048, 'a')},
        // The pair would be units 2048 and 2049: it is left out whole.
        {std::string(2047, 'a') + smile, std::string(2047, 'a')},
        {std::string(2046, 'a') + smile + "b", std::string(2046, 'a') + smile},
        {repeat(smile, 1500), repeat(smile, 1024)},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    // The cases run one after another on the same control, so each must fully replace the text
    // before it, down to the empty string at the end.
    for (Handle h : controls) {
        ASSERT_NE(h, 0u);
        for (const Case& c : cases) {
            view_->setText(h, c.set);
            EXPECT_EQ(view_->text(h), c.want) << "control " << h << ", " << c.set.size() << " bytes";
        }
    }
    // Edit boxes hold at most 2048 characters.
    view_->setText(controls[3], std::string(3000, 'b'));
    // Asks the entry itself, because text() would cut at 2048 anyway and hide a longer content.
    EXPECT_EQ(gtk_entry_get_text_length(GTK_ENTRY(view_->widget(controls[3]))), 2048);

    // Controls without a text of their own, and no control at all.
    const Handle silent[] = {make(ControlClass::Static, "", style::icon, 0, 0, 0, 48, 48),
                             make(ControlClass::Static, "", style::centeredBitmap, 0, 0, 0, 48, 48),
                             make(ControlClass::ListBox, "", style::listBox, 0, 0, 0, 48, 48), 0, 9999};
    // Setting text here must be ignored without an error, and reading gives an empty string.
    for (Handle h : silent) {
        view_->setText(h, "x");
        EXPECT_EQ(view_->text(h), "");
    }
}

TEST_F(GtkViewTest, ShowHideRestoreAndEnable) {
    Handle button = make(ControlClass::Button, "Pair a phone", style::tabStop, 103, 176, 572, 190, 32);
    Handle edit = make(ControlClass::Edit, "", style::edit, 0, 28, 196, 486, 29);
    for (Handle h : {button, edit}) {
        // For these two kinds placed() is the widget itself.
        GtkWidget* w = placed(h);
        EXPECT_TRUE(gtk_widget_get_visible(w)) << "controls are created visible";
        view_->show(h, ShowMode::Hide);
        EXPECT_FALSE(gtk_widget_get_visible(w));
        view_->show(h, ShowMode::Show);
        EXPECT_TRUE(gtk_widget_get_visible(w));
        view_->show(h, ShowMode::Hide);
        // Restore on a hidden control must show it just as Show does.
        view_->show(h, ShowMode::Restore);
        EXPECT_TRUE(gtk_widget_get_visible(w));
        view_->enable(h, false);
        EXPECT_FALSE(gtk_widget_get_sensitive(w));
        view_->enable(h, true);
        EXPECT_TRUE(gtk_widget_get_sensitive(w));
    }

    GtkWidget* window = view_->window();
    view_->showWindow(ShowMode::Show);
    // Visible is a flag that changes at once, but mapping may take some turns of the loop, hence
    // the wait here and none after Hide.
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(window); }));
    view_->showWindow(ShowMode::Hide);
    EXPECT_FALSE(gtk_widget_get_visible(window));
    view_->showWindow(ShowMode::Restore);
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(window); }));
    // Has no result to compare; the check is that it causes no critical message, which TearDown
    // looks for.
    view_->bringToFront();
    pump();
}

TEST_F(GtkViewTest, ListKeepsLinesInOrderAndReportsTheSelection) {
    Handle list = make(ControlClass::ListBox, "", style::listBox, 0, 28, 210, 486, 180);
    GtkTreeView* tree = GTK_TREE_VIEW(view_->widget(list));
    // Reads the first column straight from the model, so the order is checked without relying on
    // the view's own methods. gtk_tree_model_get returns a copied string, which g_free releases.
    auto lines = [&] {
        std::vector<std::string> out;
        GtkTreeModel* model = gtk_tree_view_get_model(tree);
        GtkTreeIter iter;
        for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
            gchar* text = nullptr;
            gtk_tree_model_get(model, &iter, 0, &text, -1);
            out.emplace_back(text ? text : "");
            g_free(text);
        }
        return out;
    };
    EXPECT_EQ(view_->listSelection(list), -1);
    view_->listAdd(list, "Pixel · A1B2C3D4 · Paired Mar 7, 09:05");
    view_->listAdd(list, "Alpha · 00000000");
    view_->listAdd(list, "iPhone · FFFFFFFF");
    EXPECT_EQ(lines(), (std::vector<std::string>{"Pixel · A1B2C3D4 · Paired Mar 7, 09:05", "Alpha · 00000000",
                                                  "iPhone · FFFFFFFF"}));
    // Adding lines must not select one.
    EXPECT_EQ(view_->listSelection(list), -1);

    // Selects the third line as GTK counts it, from zero, so listSelection must give 2 and not 3.
    GtkTreePath* path = gtk_tree_path_new_from_indices(2, -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(tree), path);
    gtk_tree_path_free(path);
    EXPECT_EQ(view_->listSelection(list), 2);

    view_->listReset(list);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(view_->listSelection(list), -1);
    // The list must stay usable after a reset, and neither the old lines nor the old selection may
    // return.
    view_->listAdd(list, "again");
    EXPECT_EQ(lines(), std::vector<std::string>{"again"});
    EXPECT_EQ(view_->listSelection(list), -1);
}

TEST_F(GtkViewTest, ClicksReportCommandsButSettingTheCheckBoxDoesNot) {
    Handle button = make(ControlClass::Button, "Setup help", style::tabStop, 114, 264, 490, 250, 32);
    Handle check = make(ControlClass::Button, "Open Fenn at sign-in", style::checkBox, 109, 28, 478, 360, 28);
    // Puts the window on the screen first, so the clicks reach mapped widgets.
    showAndLayOut();

    // Sends the button's clicked signal, the same path a user's click ends in.
    gtk_button_clicked(GTK_BUTTON(view_->widget(button)));
    EXPECT_EQ(events_.commands, std::vector<unsigned>{114});

    EXPECT_FALSE(view_->checked(check));
    view_->setChecked(check, true);
    EXPECT_TRUE(view_->checked(check));
    // Setting the state it already has must be just as silent as changing it.
    view_->setChecked(check, true);
    EXPECT_EQ(events_.commands, std::vector<unsigned>{114}) << "setting the check box sends no command";

    // The user's click toggles it and reports the command.
    gtk_button_clicked(GTK_BUTTON(view_->widget(check)));
    EXPECT_FALSE(view_->checked(check));
    EXPECT_EQ(events_.commands, (std::vector<unsigned>{114, 109}));
    // Both directions report the same command, so the receiver has to ask checked() for the new
    // state.
    gtk_button_clicked(GTK_BUTTON(view_->widget(check)));
    EXPECT_TRUE(view_->checked(check));
    view_->setChecked(check, false);
    EXPECT_FALSE(view_->checked(check));
    EXPECT_EQ(events_.commands, (std::vector<unsigned>{114, 109, 109}));

    // Only check boxes have a check.
    view_->setChecked(button, true);
    EXPECT_FALSE(view_->checked(button));
    EXPECT_EQ(events_.commands.size(), 3u);
}

// Three threads wake the view twice each. Wakes must not be merged: six calls have to give six
// events, all on the thread that runs the loop.
TEST_F(GtkViewTest, EachWakeFromAnyThreadRunsOneEventOnTheLoopThread) {
    const auto self = std::this_thread::get_id();
    events_.onEventHook = [&] {
        // The sixth event ends run(). If wakes were lost, the watchdog would end it and the test
        // would fail with the number that arrived.
        if (events_.eventThreads.size() == 6) view_->quitLoop();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            view_->wake();
            view_->wake();
        });
    Watchdog watchdog(*view_);
    // The threads are already running, so some wakes may come before the loop starts; these must
    // count too.
    view_->run();
    for (auto& t : threads) t.join();
    EXPECT_FALSE(watchdog.fired) << "only " << events_.eventThreads.size() << " events arrived";
    // Goes on for 200 ms to catch surplus events, which the exact count after it would show.
    pumpUntil([] { return false; }, 200ms);
    ASSERT_EQ(events_.eventThreads.size(), 6u);
    for (auto id : events_.eventThreads) EXPECT_EQ(id, self);

    // A wake while the loop is not running waits for the next iteration.
    view_->wake();
    // Before the loop turns the count is still six: wake() does not call onEvent directly.
    EXPECT_EQ(events_.eventThreads.size(), 6u);
    EXPECT_TRUE(pumpUntil([&] { return events_.eventThreads.size() == 7; }));
}

TEST_F(GtkViewTest, QuitBeforeRunEndsTheNextRunAtOnce) {
    // A quit with no loop running is remembered, so the next run() must not wait.
    view_->quitLoop();
    const auto start = Clock::now();
    view_->run();
    EXPECT_LT(Clock::now() - start, 1s);

    // Consumed: the next run goes on until asked again.
    bool quitFromEvent = false;
    // Were the first quit still pending, run() would return before the wake arrives and
    // quitFromEvent would stay false.
    events_.onEventHook = [&] {
        quitFromEvent = true;
        view_->quitLoop();
    };
    std::thread waker([&] {
        // The delay gives run() time to enter its loop before the wake.
        std::this_thread::sleep_for(100ms);
        view_->wake();
    });
    Watchdog watchdog(*view_);
    view_->run();
    waker.join();
    EXPECT_TRUE(quitFromEvent);
    EXPECT_FALSE(watchdog.fired);
}

// Measures up to the second tick. The lower bound of 1.9 s rules out a first tick that comes at
// once; the upper bound leaves room for a slow machine.
TEST_F(GtkViewTest, TimerTicksOncePerSecond) {
    Clock::time_point second;
    events_.onTimerHook = [&] {
        if (events_.timers == 2) {
            second = Clock::now();
            view_->quitLoop();
        }
    };
    const auto start = Clock::now();
    view_->startTimer();
    Watchdog watchdog(*view_, 5000);
    view_->run();
    ASSERT_FALSE(watchdog.fired) << events_.timers << " ticks";
    EXPECT_GE(second - start, 1900ms);
    EXPECT_LT(second - start, 3500ms);
}

TEST_F(GtkViewTest, PictureShowsTheBitmapUnscaledInTheMiddle) {
    Handle picture = make(ControlClass::Static, "", style::centeredBitmap, 0, 10, 10, 40, 40);
    // A side of 8 in a box of 40 leaves (40 - 8) / 2 = 16 pixels on either side, the offset used
    // below.
    constexpr int side = 8;
    std::vector<uint32_t> pixels(side * side);
    // Red depends on the column, green on the row and blue is constant, so swapped axes or
    // channels would show. Pixel (1, 2) has red 21, green 39 and blue 66, which is 0x152742.
    auto colour = [](int x, int y) { return uint32_t((x * 16 + 5) << 16 | (y * 16 + 7) << 8 | 0x42); };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) pixels[y * side + x] = colour(x, y);

    // The pixel count must be the side squared and the side positive. 0 with 0 and -1 with 1
    // satisfy the square and are still refused; 2 needs 4 pixels, and 3 needs 9.
    for (auto [s, n] : {std::pair{0, 0}, {-1, 1}, {2, 3}, {2, 5}, {3, 4}}) {
        std::vector<uint32_t> few(static_cast<size_t>(n), 0);
        EXPECT_EQ(view_->createBitmap(s, few), 0u) << s << " " << n;
    }
    Handle bitmap = view_->createBitmap(side, pixels);
    ASSERT_NE(bitmap, 0u);
    view_->setPicture(picture, bitmap);
    showAndLayOut();

    GtkWidget* image = view_->widget(picture);
    GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(shown), side);
    // The pixels carry no alpha. Their top byte is zero, and they must still be drawn opaque.
    EXPECT_FALSE(gdk_pixbuf_get_has_alpha(shown));

    // What the control draws: the 8x8 bitmap at (16, 16) of its 40x40 box.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
    cairo_t* cr = cairo_create(surface);
    // Draws with the widget's own top left corner as the origin, so a 40 by 40 surface covers the
    // control exactly.
    gtk_widget_draw(image, cr);
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels are read directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Rows are stride bytes apart, as Cairo chose, so the address can't be worked out from the
    // width alone.
    auto at = [&](int x, int y) { return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4); };
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) EXPECT_EQ(at(16 + x, 16 + y), 0xFF000000u | colour(x, y)) << x << "," << y;
    // A new surface is fully transparent, so an alpha of 0 means nothing was painted there. (15,
    // 16) is just left of the bitmap, and (24, 24) is the first pixel past its lower right corner.
    EXPECT_EQ(at(15, 16) >> 24, 0u) << "nothing drawn left of the bitmap";
    EXPECT_EQ(at(24, 24) >> 24, 0u) << "nothing drawn past the bitmap";
    cairo_surface_destroy(surface);

    // Handle 0 takes the picture away.
    view_->setPicture(picture, 0);
    EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(image)), GTK_IMAGE_EMPTY);
    view_->deleteBitmap(bitmap);
    view_->setPicture(picture, bitmap);
    EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(image)), GTK_IMAGE_EMPTY) << "a deleted bitmap is unknown";
    // Deleting the same handle twice must do no harm.
    view_->deleteBitmap(bitmap);
}

TEST_F(GtkViewTest, CopyTextPutsItOnTheClipboard) {
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    // The second text also checks that a new copy replaces the old one and that characters outside
    // ASCII survive.
    for (std::string text : {"fenn://pair#eyJ0b2tlbiI6ImFiYyJ9", "second · ü → 😀"}) {
        auto copied = view_->copyText(text);
        ASSERT_TRUE(copied) << copied.error().text();
        // Runs the main loop while it waits, so this process can answer its own request for the
        // clipboard. The returned string belongs to the caller.
        gchar* back = gtk_clipboard_wait_for_text(clipboard);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(back), text);
        g_free(back);
    }
}

TEST_F(GtkViewTest, CloseBoxReportsCloseAndTheWindowStays) {
    Handle status = label("Connect this PC to get started.");
    showAndLayOut();
    GtkWidget* window = view_->window();
    gtk_window_close(GTK_WINDOW(window));
    // The close request is delivered by the main loop, so the event isn't there yet when
    // gtk_window_close returns.
    ASSERT_TRUE(pumpUntil([&] { return events_.closes == 1; }));
    pump();
    EXPECT_EQ(view_->window(), window);
    EXPECT_TRUE(gtk_widget_get_visible(window)) << "hiding is the application's choice";
    EXPECT_EQ(events_.destroys, 0);

    // onDestroy comes while the controls still exist, as WM_DESTROY does.
    std::string seen;
    events_.onDestroyHook = [&] {
        view_->setText(status, "Paused");
        seen = view_->text(status);
    };
    // Started so that the end of the test can tell whether destroying the window also stops it.
    view_->startTimer();
    // onDestroy is called from inside destroyWindow: the count is checked right after, without
    // running the loop.
    view_->destroyWindow();
    EXPECT_EQ(events_.destroys, 1);
    EXPECT_EQ(seen, "Paused");
    EXPECT_EQ(view_->window(), nullptr);
    EXPECT_EQ(view_->text(status), "");
    // Calls on the destroyed window and its controls must be ignored, and a second destroyWindow
    // must not report again.
    view_->setText(status, "gone");
    view_->destroyWindow();
    view_->showWindow(ShowMode::Show);
    EXPECT_EQ(events_.destroys, 1);
    // Longer than the one-second tick, so a timer left running would fire.
    pumpUntil([] { return false; }, 1200ms);
    EXPECT_EQ(events_.timers, 0) << "the timer ends with the window";
}

// Answers the next message box from inside its nested loop, after noting
// what it showed.
struct DialogAnswer {
    // owner is the window that the dialog should belong to; it is used for comparison only.
    DialogAnswer(gint response, GtkWidget* owner) : response(response), owner(owner) {}
    gint response;
    GtkWidget* owner;
    std::string title, text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    bool modal = false, ownedByWindow = false, yes = false, no = false, ok = false;
    // Stays false when no dialog was found, so a test can tell default values from recorded ones.
    bool answered = false;

    // Runs as a timer inside the dialog's own loop, looking for a visible message dialog every 20
    // ms. What the dialog shows is read before the answer is sent, because the dialog may be gone
    // afterwards.
    static gboolean poll(gpointer data) {
        auto* self = static_cast<DialogAnswer*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
        // The caller owns the list but not the windows in it, so just the list is freed.
        g_list_free(all);
        if (!dialog) return G_SOURCE_CONTINUE;
        self->title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, "message-type", &self->type, nullptr);
        self->text = text ? text : "";
        g_free(text);
        self->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
        self->ownedByWindow = GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(dialog))) == self->owner;
        // A button is present when GTK finds a widget for its response.
        self->yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES) != nullptr;
        self->no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO) != nullptr;
        self->ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK) != nullptr;
        self->answered = true;
        // Lets the blocked messageBox or ask call return with the chosen response.
        gtk_dialog_response(GTK_DIALOG(dialog), self->response);
        return G_SOURCE_REMOVE;
    }
    // Must be called before the box is opened, since that call blocks until the answer. The object
    // has to live until then.
    void arm() { g_timeout_add(20, &DialogAnswer::poll, this); }
};

TEST_F(GtkViewTest, MessageBoxesAreModalOverTheWindowWithTheirIcon) {
    struct Case {
        uint32_t flags;
        GtkMessageType type;
    };
    for (Case c : {Case{box::error, GTK_MESSAGE_ERROR}, Case{box::information, GTK_MESSAGE_INFO},
                   Case{box::plain, GTK_MESSAGE_OTHER}}) {
        // The same response is sent for each kind of box; what changes with the flags is the
        // message type.
        DialogAnswer answer{GTK_RESPONSE_OK, view_->window()};
        answer.arm();
        view_->messageBox("Could not unlock the saved connection for this Windows account", "Fenn", c.flags);
        ASSERT_TRUE(answer.answered);
        EXPECT_EQ(answer.type, c.type) << c.flags;
        EXPECT_EQ(answer.title, "Fenn");
        EXPECT_EQ(answer.text, "Could not unlock the saved connection for this Windows account");
        EXPECT_TRUE(answer.modal);
        EXPECT_TRUE(answer.ownedByWindow);
        EXPECT_TRUE(answer.ok);
        EXPECT_FALSE(answer.yes);
    }
    // A title other than the application's name must reach the dialog too.
    DialogAnswer details{GTK_RESPONSE_OK, view_->window()};
    details.arm();
    view_->messageBox("Phone details", "Phone · A1B2C3D4", box::information);
    EXPECT_EQ(details.title, "Phone · A1B2C3D4");

    struct Question {
        gint response;
        bool want;
    };
    // Closing the question without choosing a button counts as No.
    for (Question q : {Question{GTK_RESPONSE_YES, true}, Question{GTK_RESPONSE_NO, false},
                       Question{GTK_RESPONSE_DELETE_EVENT, false}}) {
        DialogAnswer answer{q.response, view_->window()};
        answer.arm();
        EXPECT_EQ(view_->ask("Remove this PC?"), q.want) << q.response;
        ASSERT_TRUE(answer.answered);
        EXPECT_EQ(answer.type, GTK_MESSAGE_WARNING);
        EXPECT_EQ(answer.title, "Fenn");
        EXPECT_EQ(answer.text, "Remove this PC?");
        EXPECT_TRUE(answer.modal);
        EXPECT_TRUE(answer.ownedByWindow);
        EXPECT_TRUE(answer.yes);
        EXPECT_TRUE(answer.no);
    }
}

TEST_F(GtkViewTest, TrayIconOpensTheWindowFromItsMenu) {
    const auto start = Clock::now();
    view_->addTrayIcon("Fenn · click to open");
    // Gives the icon's setup some turns of the loop; the time check then covers both calls.
    pumpUntil([] { return false; }, 100ms);
    EXPECT_LT(Clock::now() - start, 2s) << "no tray host must not block";
    GtkWidget* menu = view_->trayMenu();
    // The menu exists whether or not a tray is there to show it, so the test can use it on a bare
    // Xvfb.
    ASSERT_NE(menu, nullptr);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(items), 1u);
    GtkWidget* open = GTK_WIDGET(items->data);
    g_list_free(items);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(open)), "Open Fenn");

    gtk_menu_item_activate(GTK_MENU_ITEM(open));
    // Choosing the item is reported as a left click on the icon, so the receiver handles both in
    // one place.
    EXPECT_EQ(events_.trays, std::vector<uint32_t>{message::leftButtonUp});

    view_->addTrayIcon("again");
    EXPECT_EQ(view_->trayMenu(), menu) << "the icon is added once";
    view_->removeTrayIcon();
    EXPECT_EQ(view_->trayMenu(), nullptr);
    // Removing an icon that is already gone must be harmless.
    view_->removeTrayIcon();
    pump();
}

TEST_F(GtkViewTest, UnknownHandlesAndMissingWindowDoNothing) {
    Handle button = make(ControlClass::Button, "Refresh", style::tabStop, 106, 28, 408, 130, 32);
    Handle bitmap = view_->createBitmap(1, std::vector<uint32_t>{0xFFFFFF});
    ASSERT_NE(bitmap, 0u);
    // Three kinds of wrong handle: none, one that was not issued, and a real handle that belongs
    // to a bitmap.
    for (Handle h : {Handle{0}, Handle{424242}, bitmap}) {
        view_->setText(h, "x");
        EXPECT_EQ(view_->text(h), "");
        view_->show(h, ShowMode::Hide);
        view_->enable(h, false);
        view_->listReset(h);
        view_->listAdd(h, "x");
        EXPECT_LT(view_->listSelection(h), 0);
        view_->setChecked(h, true);
        EXPECT_FALSE(view_->checked(h));
        // The bitmap is valid here, so the call must fail on the control handle.
        view_->setPicture(h, bitmap);
        EXPECT_EQ(view_->widget(h), nullptr);
    }
    // A control handle is no bitmap.
    view_->deleteBitmap(button);
    view_->deleteBitmap(0);
    // The button must have survived being passed to deleteBitmap.
    EXPECT_TRUE(gtk_widget_get_sensitive(view_->widget(button)));

    // A view without a window makes no controls and ignores window calls.
    GtkView bare;
    Recorder quiet;
    bare.attach(quiet);
    EXPECT_EQ(bare.createControl(ControlSpec{}), 0u);
    bare.showWindow(ShowMode::Show);
    bare.bringToFront();
    bare.startTimer();
    bare.destroyWindow();
    // With no window there is nothing to destroy, so onDestroy must not be reported.
    EXPECT_EQ(quiet.destroys, 0);
    // A width of zero is refused.
    EXPECT_FALSE(bare.createWindow(0, 0, 0, 100));
}

// ---------------------------------------------------------------------------
// Single instance.

class SingleInstanceTest : public ::testing::Test {
protected:
    // Gives each test its own directory, so its lock and socket can't meet those of a running
    // companion. mkdtemp writes the final name into the array, which therefore can't be a string
    // literal.
    void SetUp() override {
        char tmpl[] = "/tmp/fenn-instance-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code keeps a failed cleanup from throwing.
        fs::remove_all(dir_, ec);
    }

    // Counts raises and lets the test wait for them.
    struct Raises {
        // Guards count. The tests block in waitFor without running a main loop, so the callback
        // has to arrive on another thread.
        std::mutex m;
        std::condition_variable cv;
        int count = 0;
        // The callback points at this object, so a Raises must be declared before the instance
        // that uses it and thus outlive it.
        std::function<void()> callback() {
            return [this] {
                std::lock_guard lock(m);
                ++count;
                cv.notify_all();
            };
        }
        // Waits for a total of n since the start, not for n more. Raises that came before the call
        // count, so an early one is not missed.
        bool waitFor(int n, std::chrono::milliseconds limit) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, limit, [&] { return count >= n; });
        }
        int now() {
            std::lock_guard lock(m);
            return count;
        }
    };

    // A client of the instance socket that sends `bytes` in pieces and keeps
    // the connection open for `hold`.
    void send(const std::vector<std::string>& pieces, std::chrono::milliseconds hold = 0ms) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir_ + "/fenn-companion.sock";
        // The address was zeroed, so the copied path is followed by its terminating zero. The path
        // must fit into sun_path.
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        // The listener may already have closed the connection. MSG_NOSIGNAL keeps such a write
        // from killing the test with SIGPIPE, and the pause makes it likely that pieces are read
        // separately.
        for (const auto& p : pieces) {
            (void)::send(s, p.data(), p.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(30ms);
        }
        std::this_thread::sleep_for(hold);
        ::close(s);
    }

    std::string dir_;
};

TEST_F(SingleInstanceTest, FirstHoldsSecondAsksItToRaiseAndExits) {
    Raises first, second;
    auto a = SingleInstance::acquire(dir_, first.callback());
    ASSERT_TRUE(a) << a.error().text();
    // acquire has three outcomes: an error, a null pointer when another instance holds the lock,
    // and an object that holds it. Testing the result alone does not tell the last two apart.
    ASSERT_NE(*a, nullptr);
    struct stat st{};
    ASSERT_EQ(::stat((dir_ + "/fenn-companion.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/fenn-companion.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    auto b = SingleInstance::acquire(dir_, second.callback());
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, nullptr) << "another instance runs";
    EXPECT_TRUE(first.waitFor(1, 1s));
    // The callback given to a failed attempt is not called; the request goes to the instance that
    // holds the lock.
    EXPECT_EQ(second.now(), 0);

    auto c = SingleInstance::acquire(dir_, second.callback());
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, nullptr);
    EXPECT_TRUE(first.waitFor(2, 1s));

    // Destroying the object is what releases the instance, both the lock and the socket file.
    a->reset();
    EXPECT_FALSE(fs::exists(dir_ + "/fenn-companion.sock")) << "the socket goes with the instance";
    auto d = SingleInstance::acquire(dir_, second.callback());
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_NE(*d, nullptr) << "the lock was released";
    auto e = SingleInstance::acquire(dir_, first.callback());
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, nullptr);
    // Raises now reach the new holder's callback, while the first one stays at its two.
    EXPECT_TRUE(second.waitFor(1, 1s));
    EXPECT_EQ(first.now(), 2);
}

TEST_F(SingleInstanceTest, OnlyARaiseRequestRaises) {
    Raises raises;
    auto a = SingleInstance::acquire(dir_, raises.callback());
    ASSERT_TRUE(a && *a);

    send({"hello\n"});
    // A long run of bytes without a newline must not count as a request either.
    send({std::string(100, 'x')});
    // The right word with more bytes after its newline is refused as well.
    send({"raise\nmore"});
    send({"raise"});  // no newline, then closed
    // One wait covers the four messages above: any of them taken as a request would end it early.
    EXPECT_FALSE(raises.waitFor(1, 300ms));

    // A request may arrive in pieces.
    send({"ra", "ise\n"});
    EXPECT_TRUE(raises.waitFor(1, 1s));

    // A silent client holds the listener for a second at most.
    std::thread silent([&] { send({"rai"}, 3s); });
    // Lets the silent client connect first, so the real request has to queue behind it.
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    send({"raise\n"});
    // The silent client keeps its connection for about 3 s. A raise within 2 s therefore shows
    // that the listener gave up on it, not that the client left.
    EXPECT_TRUE(raises.waitFor(2, 2500ms));
    EXPECT_LT(Clock::now() - start, 2s);
    silent.join();
    // The unfinished request adds nothing, even after its connection is closed.
    EXPECT_EQ(raises.now(), 2);
}

TEST_F(SingleInstanceTest, LeftoverSocketIsReplacedAndFailuresAreErrors) {
    // What a crashed instance leaves: a socket file nobody listens on.
    {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir_ + "/fenn-companion.sock";
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        // bind creates the file, and closing the socket does not remove it. A plain bind to the
        // same path would then fail because the address is in use, so acquire has to clear it
        // first.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    Raises raises;
    auto a = SingleInstance::acquire(dir_, raises.callback());
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_NE(*a, nullptr);
    // Shows that the new socket is really being listened on, not just that acquire succeeded.
    send({"raise\n"});
    EXPECT_TRUE(raises.waitFor(1, 1s));

    // acquire does not create its directory; a missing one comes back as a not-found error.
    auto missing = SingleInstance::acquire(dir_ + "/missing", raises.callback());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().isNotFound()) << missing.error().text();
    EXPECT_FALSE(SingleInstance::acquire("", raises.callback()));
    // A Linux socket path has room for 108 bytes. This directory name alone takes 5 + 120 = 125,
    // so acquire must report an error.
    EXPECT_FALSE(SingleInstance::acquire("/tmp/" + std::string(120, 'd'), raises.callback()));
}

TEST_F(SingleInstanceTest, PrivateDirectoryIsOursAndNotALink) {
    const std::string fresh = dir_ + "/fresh";
    auto made = privateDirectory(fresh);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, fresh);
    struct stat st{};
    // lstat does not follow links, so this proves that the path itself is a directory.
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the set-ID and sticky bits, so these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::chmod(fresh.c_str(), 0755);
    ASSERT_TRUE(privateDirectory(fresh));
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "an existing directory of ours is narrowed";

    const std::string link = dir_ + "/link";
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    // The link leads to a directory that would pass on its own, so the refusal is due to the link.
    EXPECT_FALSE(privateDirectory(link));
    const std::string file = dir_ + "/file";
    // The temporary stream closes at the end of the statement, so the file exists for the next
    // check.
    std::ofstream(file) << "x";
    EXPECT_FALSE(privateDirectory(file));

    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer from getenv. After that, old only tells
    // whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    auto runtime = runtimeDirectory();
    // Restored before the checks, so a failing assertion can't leave the changed variable to later
    // tests.
    if (old)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(runtime);
    // The directory from mkdtemp is already private to this user and is returned as it is.
    EXPECT_EQ(*runtime, dir_);
}

}  // namespace
}  // namespace fenn::app
