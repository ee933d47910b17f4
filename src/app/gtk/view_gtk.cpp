/*
 * Implements the window on GTK 3 for an application that speaks in handles, Win32-like styles and
 * pixel boxes. Calls from the application look a handle up in `Impl` and act on its widget; an
 * unknown handle is ignored or gives an empty result. In the other direction, GTK signals, the
 * one-second timer, the tray menu and wakes arrive at static callbacks in `Impl`, which pass them
 * to the attached `WindowEvents`. GTK must be initialized before a window is made, and the window
 * before its controls. Calls belong on the window thread, except `wake`, whose state has its own
 * mutex.
 */
#include "app/gtk/view_gtk.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace fenn::app {

namespace {

// Edit boxes and text reads are bounded in UTF-16 units, as on Windows.
constexpr size_t kMaxUnits = 2048;
// Largest bitmap side accepted: 16384² RGB pixels stay below 2^31 bytes, the
// most a GdkPixbuf can hold.
constexpr int kMaxBitmapSide = 16384;

// The widget name that the "#FennCompanionWindow" selectors in the style sheets below match.
// Change them together, or neither the layout rules nor the font reach the controls.
constexpr const char* kWindowName = "FennCompanionWindow";
// The installed icon's name in the hicolor theme, and the theme's generic
// program icon when neither it nor a file beside the program is there.
constexpr const char* kThemeIcon = "fenn-companion";
constexpr const char* kGenericIcon = "application-x-executable";
// In pixels, for an icon loaded from a file and for a theme icon alike, so an Icon control has the
// same size either way.
constexpr int kIconSize = 48;

// GTK wants NUL-terminated valid UTF-8. A Win32 control stops at the first
// NUL too; invalid bytes become U+FFFD instead of upsetting GTK.
std::string gtkText(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    // The length is passed because a string_view need not end in a NUL. The result is a new string
    // that has to be freed here.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// The leading part of a GTK text that fits in 2048 UTF-16 units. A character
// outside the BMP takes two units and is dropped whole rather than split.
std::string limitUnits(const char* text) {
    if (text == nullptr) return {};
    size_t units = 0;
    const char* p = text;
    while (*p != '\0') {
        size_t n = g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
        // With 2047 units taken, a character of two units would make 2049, so the text ends before
        // it at 2047.
        if (units + n > kMaxUnits) break;
        units += n;
        p = g_utf8_next_char(p);
    }
    // `p` stands at the start of a character, so the byte length taken here never cuts a UTF-8
    // sequence.
    return std::string(text, static_cast<size_t>(p - text));
}

// What a control is in GTK terms, once `kindOf` has read its class and style bits. The other
// methods go by this and not by the spec, which is not kept.
enum class Kind { Label, Icon, Picture, Button, Check, Edit, List };

// Higher style bits carry independent flags, so the type is masked out before it is compared: a
// Static with style 0x5000000E gives 0xE, a picture. Types not listed fall back to a label or a
// push button.
Kind kindOf(const ControlSpec& spec) {
    switch (spec.kind) {
    case ControlClass::Static:
        // The low five bits are the static control's type (SS_*).
        switch (spec.style & 0x1F) {
        case 0xE: return Kind::Picture;  // SS_BITMAP
        case 0x3: return Kind::Icon;     // SS_ICON
        default: return Kind::Label;
        }
    case ControlClass::Button:
        // The low four bits are the button's type; 2 and 3 are check boxes.
        switch (spec.style & 0xF) {
        case 0x2:
        case 0x3: return Kind::Check;
        default: return Kind::Button;
        }
    case ControlClass::Edit: return Kind::Edit;
    case ControlClass::ListBox: return Kind::List;
    }
    return Kind::Label;
}

// One created control. The widget pointers are borrowed: the window's container owns the widgets,
// so an entry is valid just until `forgetWindow` clears the map. `outer` takes size, visibility
// and sensitivity, `inner` takes text, rows and check state; they differ for a list alone.
struct Control {
    Kind kind = Kind::Label;
    GtkWidget* outer = nullptr;  // what sits in the GtkFixed
    GtkWidget* inner = nullptr;  // what holds the content (the tree view of a list)
    // The id of the "clicked" handler, set for buttons and check boxes; `setChecked` needs it to
    // silence that handler.
    gulong clicked = 0;
};

// Win32's MessageBoxW icon bits (MB_ICONMASK) to GTK's message types.
GtkMessageType messageType(uint32_t flags) {
    // The bits outside the mask, such as the choice of buttons, play no part: 0x31 gives 0x30, a
    // warning.
    switch (flags & 0xF0) {
    case 0x10: return GTK_MESSAGE_ERROR;
    case 0x20: return GTK_MESSAGE_QUESTION;
    case 0x30: return GTK_MESSAGE_WARNING;
    case 0x40: return GTK_MESSAGE_INFO;
    default: return GTK_MESSAGE_OTHER;
    }
}

// The directory of the running program without a trailing slash, "/usr/bin" for
// "/usr/bin/fenn-companion". Empty when the link cannot be read, in which case no icon file is
// looked for.
std::string executableDirectory() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating NUL, so the string is built from the returned length.
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// The view's state, and the callbacks that GTK and GLib call with a pointer to it. That pointer is
// registered with signals, the timer and the idle source, so the destructor has to detach these
// before the memory goes.
struct GtkView::Impl {
    // Not owned, and null until `attach`; the callbacks test it before each use.
    WindowEvents* events = nullptr;

    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    GtkCssProvider* layoutCss = nullptr;
    GtkCssProvider* fontCss = nullptr;

    // Emptied together with the window, while `bitmaps` outlives it and owns one reference to each
    // pixbuf until `deleteBitmap` or the destructor.
    std::unordered_map<Handle, Control> controls;
    std::unordered_map<Handle, GdkPixbuf*> bitmaps;
    // Shared by controls and bitmaps, so a handle of one sort is not found among the other. It
    // starts at 1 because 0 stands for failure or no bitmap, and it counts on after a window is
    // gone, so an old handle does not reach a newer control.
    Handle next = 1;

    // The application icon: "Fenn.ico" or "fenn.png" beside the program,
    // when one loads; otherwise the theme's, installed or generic.
    GdkPixbuf* icon = nullptr;
    // Set exactly when `icon` is, because the tray takes a file path or a theme name, not a
    // pixbuf.
    std::string iconPath;

    // Asked when a window or the tray is made, once GTK is up.
    static const char* themeIconName() {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        return theme != nullptr && gtk_icon_theme_has_icon(theme, kThemeIcon) ? kThemeIcon : kGenericIcon;
    }

    // GLib source id, 0 when no timer runs.
    guint timer = 0;
    GMainLoop* loop = nullptr;
    // Remembers a `quitLoop` that found no running loop, so that the next `run` returns at once.
    bool quitRequested = false;

    AppIndicator* tray = nullptr;
    GtkWidget* trayMenu = nullptr;

    // wake() comes from any thread; each one is owed one onEvent.
    std::mutex wakeMutex;
    // Wakes not yet delivered. While this is above zero an idle source exists, its id in
    // `wakeSource`; both change under `wakeMutex`.
    uint64_t pendingWakes = 0;
    guint wakeSource = 0;
    bool alive = true;

    // Looks for an icon file beside the program. The first one that loads wins, and a file that is
    // there but cannot be decoded just passes the turn to the next name.
    Impl() {
        std::string dir = executableDirectory();
        if (dir.empty()) return;
        for (const char* name : {"Fenn.ico", "fenn.png"}) {
            std::string path = dir + "/" + name;
            if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
            GError* err = nullptr;
            icon = gdk_pixbuf_new_from_file_at_size(path.c_str(), kIconSize, kIconSize, &err);
            if (err) g_error_free(err);
            if (icon) {
                iconPath = path;
                break;
            }
        }
    }

    // Cuts the ways back into this object first (wakes, tray, timer, window signals), then
    // releases the resources. `alive` is cleared under the lock, so a `wake` that gets the lock
    // afterwards adds no source pointing here.
    ~Impl() {
        {
            std::lock_guard lock(wakeMutex);
            alive = false;
            if (wakeSource != 0) g_source_remove(wakeSource);
            wakeSource = 0;
        }
        dropTray();
        if (timer != 0) {
            g_source_remove(timer);
            timer = 0;
        }
        if (window) {
            // Nobody is listening any more: the events' owner may be gone.
            g_signal_handlers_disconnect_by_data(window, this);
            GtkWidget* w = window;
            // The fields are cleared before the widgets die, so the pointer is kept in `w` for the
            // destroy call.
            forgetWindow();
            gtk_widget_destroy(w);
        }
        for (auto& [handle, pixbuf] : bitmaps) g_object_unref(pixbuf);
        GdkScreen* screen = gdk_screen_get_default();
        for (GtkCssProvider* css : {fontCss, layoutCss}) {
            if (!css) continue;
            // The screen holds its own reference to the provider, so releasing ours alone would
            // leave the style in force.
            if (screen) gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css));
            g_object_unref(css);
        }
        if (icon) g_object_unref(icon);
    }

    const Control* find(Handle handle) const {
        auto it = controls.find(handle);
        return it == controls.end() ? nullptr : &it->second;
    }

    // Returns to the state before `createWindow`, including a stopped timer, so that a new window
    // can be made. It does not destroy any widget itself.
    void forgetWindow() {
        // The window's widgets die with it; their handles become unknown.
        controls.clear();
        window = nullptr;
        fixed = nullptr;
        if (timer != 0) g_source_remove(timer);
        timer = 0;
    }

    // Clears both pointers, so a second call does nothing; the destructor relies on this after
    // `removeTrayIcon`.
    void dropTray() {
        if (tray) {
            // Passive hides the indicator before our reference to it is given up.
            app_indicator_set_status(tray, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(tray);
            tray = nullptr;
        }
        if (trayMenu) {
            gtk_widget_destroy(trayMenu);
            // Drops the reference that `addTrayIcon` took with g_object_ref_sink; destroying the
            // menu does not release it.
            g_object_unref(trayMenu);
            trayMenu = nullptr;
        }
    }

    GtkWidget* dialogParent() const { return window; }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->events) self->events->onClose();
        // Closing only asks; the application decides (it hides the window).
        return TRUE;
    }

    // Runs when the window is destroyed through `destroyWindow` or by GTK, but not from the
    // destructor, which disconnects it first.
    static void onWindowDestroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The controls still exist here (the container destroys its children
        // after this handler), so onDestroy may still write to them.
        if (self->events) self->events->onDestroy();
        self->forgetWindow();
    }

    static void onClicked(GtkButton* button, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The command id that `createControl` stored on the widget. Buttons and check boxes share
        // this handler, so the id is what tells them apart.
        auto id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(button), "fenn-command"));
        if (self->events) self->events->onCommand(id);
    }

    static gboolean onTimer(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->events) self->events->onTimer();
        // If the event destroyed the window, `forgetWindow` has already removed this source, and
        // asking to continue does not bring it back.
        return G_SOURCE_CONTINUE;
    }

    static void onTrayActivate(GtkMenuItem*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // An indicator reports no raw clicks; opening it stands for the
        // left-button release that restores the window.
        if (self->events) self->events->onTray(message::leftButtonUp);
    }

    // One onEvent per wake, one per main-loop pass, so other sources (input,
    // redraws, the timer) keep their turn between events.
    static gboolean onWake(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        {
            std::lock_guard lock(self->wakeMutex);
            if (self->pendingWakes == 0) {
                self->wakeSource = 0;
                return G_SOURCE_REMOVE;
            }
            --self->pendingWakes;
        }
        // Called without the lock, because the handler may call `wake` itself, and locking the
        // same mutex twice on one thread would hang.
        if (self->events) self->events->onEvent();
        std::lock_guard lock(self->wakeMutex);
        if (self->pendingWakes == 0) {
            // Clearing the id under the same lock as the zero test means a concurrent `wake`
            // either is counted before the test or finds 0 and adds a new source; none is lost
            // between the two.
            self->wakeSource = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }
};

// Unlike gtk_init, this reports a missing display instead of ending the process, so the caller can
// print its own message.
bool GtkView::initialize(int* argc, char*** argv) { return gtk_init_check(argc, argv) != FALSE; }

GtkView::GtkView() : impl_(std::make_unique<Impl>()) {}

GtkView::~GtkView() = default;

// The events object is not copied or owned: it must stay alive for as long as callbacks can
// arrive.
void GtkView::attach(WindowEvents& events) { impl_->events = &events; }

unsigned GtkView::screenDpi() {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return 96;
    double dpi = gdk_screen_get_resolution(screen);
    // GDK reports -1 when no resolution is set. Written as a negation, the test also catches NaN.
    // An accepted value is rounded, 143.7 to 144, and one that rounds to 0 falls back to 96.
    if (!(dpi > 0) || dpi > 10000) return 96;
    auto rounded = static_cast<unsigned>(std::lround(dpi));
    return rounded == 0 ? 96 : rounded;
}

// Makes the window but leaves it hidden; `showWindow` brings it up. Fails when a window already
// exists, a side is not positive, or there is no screen.
bool GtkView::createWindow(int x, int y, int width, int height) {
    Impl& d = *impl_;
    if (d.window || width <= 0 || height <= 0) return false;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return false;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, kWindowName);
    gtk_window_set_title(GTK_WINDOW(window), "Fenn");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), x, y);
    if (d.icon)
        gtk_window_set_icon(GTK_WINDOW(window), d.icon);
    else
        gtk_window_set_icon_name(GTK_WINDOW(window), d.themeIconName());

    // A fixed window takes its content's size, not the default size: the
    // fixed container's request is what makes the window this big.
    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, width, height);
    gtk_container_add(GTK_CONTAINER(window), fixed);
    // Showing the window later does not show its children, so the container is made visible now.
    gtk_widget_show(fixed);

    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::onDelete), &d);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::onWindowDestroy), &d);

    // The theme's minimum heights and paddings are made for its own
    // layouts; here every control must fit the box it is given.
    if (!d.layoutCss) {
        d.layoutCss = gtk_css_provider_new();
        gtk_css_provider_load_from_data(d.layoutCss,
                                        "#FennCompanionWindow button,"
                                        "#FennCompanionWindow entry {"
                                        " min-height: 0; min-width: 0; padding-top: 0; padding-bottom: 0; }"
                                        "#FennCompanionWindow button { padding-left: 6px; padding-right: 6px; }"
                                        "#FennCompanionWindow entry { padding-left: 6px; padding-right: 6px; }"
                                        "#FennCompanionWindow checkbutton { min-height: 0; padding: 0; }",
                                        -1, nullptr);
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(d.layoutCss),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }

    d.window = window;
    d.fixed = fixed;
    return true;
}

// Sets the font through a style sheet for the whole window, so controls made later get it too. A
// height of -16 or 16 gives 16px, and so does 0. A second call reloads the same provider, which
// replaces the old rule instead of stacking another.
void GtkView::createFont(int height) {
    Impl& d = *impl_;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return;
    // CreateFontW's negative height is the character height; either sign
    // means the same here.
    int px = std::abs(height);
    if (px == 0) px = 16;
    if (!d.fontCss) {
        d.fontCss = gtk_css_provider_new();
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(d.fontCss),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gchar* css = g_strdup_printf(
        "#FennCompanionWindow, #FennCompanionWindow * {"
        " font-family: \"Segoe UI\", sans-serif; font-size: %dpx; font-weight: normal; }",
        px);
    gtk_css_provider_load_from_data(d.fontCss, css, -1, nullptr);
    g_free(css);
}

// The controls go back to the theme's font. Harmless without a font, and `createFont` may be
// called again afterwards.
void GtkView::deleteFont() {
    Impl& d = *impl_;
    if (!d.fontCss) return;
    if (GdkScreen* screen = gdk_screen_get_default())
        gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(d.fontCss));
    g_object_unref(d.fontCss);
    d.fontCss = nullptr;
}

// Builds the widget for the spec, places it at its fixed position and returns its handle, or 0
// when there is no window. There is no call to remove one control: they go together with the
// window.
Handle GtkView::createControl(const ControlSpec& spec) {
    Impl& d = *impl_;
    if (!d.fixed) return 0;
    Control c;
    c.kind = kindOf(spec);
    const std::string text = gtkText(spec.text);

    switch (c.kind) {
    case Kind::Label: {
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        // Breaks between words where it can, and inside a word that is wider than the label.
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        // Centring is one value of the same five-bit type that `kindOf` reads, not a separate
        // flag, hence the comparison of the whole field.
        bool centred = (spec.style & 0x1F) == style::center;
        gtk_label_set_justify(GTK_LABEL(label), centred ? GTK_JUSTIFY_CENTER : GTK_JUSTIFY_LEFT);
        gtk_label_set_xalign(GTK_LABEL(label), centred ? 0.5f : 0.0f);
        gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
        c.outer = c.inner = label;
        break;
    }
    case Kind::Icon: {
        GtkWidget* image;
        if (d.icon) {
            image = gtk_image_new_from_pixbuf(d.icon);
        } else {
            image = gtk_image_new_from_icon_name(d.themeIconName(), GTK_ICON_SIZE_DIALOG);
            gtk_image_set_pixel_size(GTK_IMAGE(image), kIconSize);
        }
        c.outer = c.inner = image;
        break;
    }
    case Kind::Picture:
        // GtkImage draws its picture unscaled in the middle of its box.
        c.outer = c.inner = gtk_image_new();
        break;
    case Kind::Button:
    case Kind::Check: {
        GtkWidget* button = c.kind == Kind::Check ? gtk_check_button_new_with_label(text.c_str())
                                                  : gtk_button_new_with_label(text.c_str());
        g_object_set_data(G_OBJECT(button), "fenn-command", GUINT_TO_POINTER(static_cast<unsigned>(spec.id)));
        c.clicked = g_signal_connect(button, "clicked", G_CALLBACK(&Impl::onClicked), &d);
        c.outer = c.inner = button;
        break;
    }
    case Kind::Edit: {
        GtkWidget* entry = gtk_entry_new();
        // GTK counts characters here, not UTF-16 units: 2048 characters outside the BMP would fit,
        // at 4096 units, and `text` then returns the first 1024. Set before the initial text, so
        // that is limited too.
        gtk_entry_set_max_length(GTK_ENTRY(entry), static_cast<gint>(kMaxUnits));
        // Without this an entry insists on 150 pixels.
        gtk_entry_set_width_chars(GTK_ENTRY(entry), 0);
        // This hides the characters on screen; `text` still returns what was typed.
        if (spec.style & style::password) gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
        c.outer = c.inner = entry;
        break;
    }
    case Kind::List: {
        GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
        GtkWidget* tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
        // The tree view holds its own reference, so the store now lives as long as the view, and
        // the list methods get it back from there.
        g_object_unref(store);
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree), FALSE);
        gtk_tree_view_set_enable_search(GTK_TREE_VIEW(tree), FALSE);
        GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
        // Horizontal scrolling is off below, so without this a long line would ask for its full
        // width and push the list beyond its box.
        g_object_set(renderer, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes("", renderer, "text", 0, nullptr);
        gtk_tree_view_column_set_expand(column, TRUE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree), column);
        gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree)), GTK_SELECTION_SINGLE);
        GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
        gtk_container_add(GTK_CONTAINER(scrolled), tree);
        // The common code at the end shows `outer`, which here is the scroller, so the tree needs
        // its own call.
        gtk_widget_show(tree);
        c.outer = scrolled;
        c.inner = tree;
        break;
    }
    }

    // To GTK a size of -1 means the natural size, so negative values are raised to 0.
    gtk_widget_set_size_request(c.outer, std::max(spec.width, 0), std::max(spec.height, 0));
    gtk_fixed_put(GTK_FIXED(d.fixed), c.outer, spec.x, spec.y);
    gtk_widget_show(c.outer);
    Handle handle = d.next++;
    d.controls.emplace(handle, c);
    return handle;
}

// Replaces a caption or an edit's content. Icons, pictures and lists have no text of this kind and
// are left alone.
void GtkView::setText(Handle control, std::string_view text) {
    const Control* c = impl_->find(control);
    if (!c) return;
    const std::string t = gtkText(text);
    switch (c->kind) {
    case Kind::Label: gtk_label_set_text(GTK_LABEL(c->inner), t.c_str()); break;
    case Kind::Button:
    case Kind::Check: gtk_button_set_label(GTK_BUTTON(c->inner), t.c_str()); break;
    case Kind::Edit: gtk_entry_set_text(GTK_ENTRY(c->inner), t.c_str()); break;
    case Kind::Icon:
    case Kind::Picture:
    case Kind::List: break;
    }
}

// Empty for an unknown handle and for kinds without text, so a caller cannot tell these from an
// empty edit box.
std::string GtkView::text(Handle control) {
    const Control* c = impl_->find(control);
    if (!c) return {};
    switch (c->kind) {
    case Kind::Label: return limitUnits(gtk_label_get_text(GTK_LABEL(c->inner)));
    case Kind::Button:
    case Kind::Check: return limitUnits(gtk_button_get_label(GTK_BUTTON(c->inner)));
    case Kind::Edit: return limitUnits(gtk_entry_get_text(GTK_ENTRY(c->inner)));
    case Kind::Icon:
    case Kind::Picture:
    case Kind::List: break;
    }
    return {};
}

void GtkView::show(Handle control, ShowMode mode) {
    const Control* c = impl_->find(control);
    if (!c) return;
    // For a single control, the modes other than Hide mean the same.
    if (mode == ShowMode::Hide)
        gtk_widget_hide(c->outer);
    else
        gtk_widget_show(c->outer);
}

void GtkView::showWindow(ShowMode mode) {
    GtkWidget* window = impl_->window;
    if (!window) return;
    switch (mode) {
    case ShowMode::Hide: gtk_widget_hide(window); break;
    // Presenting also raises the window and asks for focus, where Restore merely undoes minimizing
    // and makes it visible.
    case ShowMode::Show: gtk_window_present(GTK_WINDOW(window)); break;
    case ShowMode::Restore:
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_widget_show(window);
        break;
    }
}

void GtkView::enable(Handle control, bool enabled) {
    const Control* c = impl_->find(control);
    if (!c) return;
    // Insensitivity passes down to children, so disabling a list's scroller disables its rows as
    // well.
    gtk_widget_set_sensitive(c->outer, enabled ? TRUE : FALSE);
}

// Returns when the user has closed the dialog. Meanwhile gtk_dialog_run turns the main loop, so
// timer and tray events still reach the application. When called from within `onEvent`, further
// wakes are counted but wait, since GLib does not re-enter a source that is being dispatched.
void GtkView::messageBox(std::string_view text, std::string_view caption, uint32_t flags) {
    const std::string t = gtkText(text);
    const std::string title = gtkText(caption);
    GtkWidget* parent = impl_->dialogParent();
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               messageType(flags), GTK_BUTTONS_OK, "%s", t.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

bool GtkView::ask(std::string_view text) {
    const std::string t = gtkText(text);
    GtkWidget* parent = impl_->dialogParent();
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s", t.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Fenn");
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the dialog without choosing gives another response and therefore counts as no.
    return response == GTK_RESPONSE_YES;
}

// Asks for one `onEvent` on the window thread and returns without waiting for it. Three calls
// before the loop turns leave one source and a count of 3, which three passes of `onWake` bring to
// 0. Holding the lock until the id is stored keeps `onWake` from reading it too early.
void GtkView::wake() {
    Impl& d = *impl_;
    std::lock_guard lock(d.wakeMutex);
    if (!d.alive) return;
    ++d.pendingWakes;
    // g_idle_add is safe from any thread and wakes the main context; the
    // default priority puts events on a par with window messages.
    if (d.wakeSource == 0) d.wakeSource = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::onWake, &d, nullptr);
}

// Removing the rows also removes the selection, so `listSelection` gives -1 until a row is
// selected again.
void GtkView::listReset(Handle list) {
    const Control* c = impl_->find(list);
    if (!c || c->kind != Kind::List) return;
    gtk_list_store_clear(GTK_LIST_STORE(gtk_tree_view_get_model(GTK_TREE_VIEW(c->inner))));
}

void GtkView::listAdd(Handle list, std::string_view line) {
    const Control* c = impl_->find(list);
    if (!c || c->kind != Kind::List) return;
    const std::string t = gtkText(line);
    // The first -1 is the position and means the end; then come column 0 with its text, and the
    // last -1 ends the column list.
    gtk_list_store_insert_with_values(GTK_LIST_STORE(gtk_tree_view_get_model(GTK_TREE_VIEW(c->inner))), nullptr, -1,
                                      0, t.c_str(), -1);
}

// The selected row counted from 0 in the order of `listAdd`, or -1 when nothing is selected or the
// handle is not a list.
int32_t GtkView::listSelection(Handle list) {
    const Control* c = impl_->find(list);
    if (!c || c->kind != Kind::List) return -1;
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(c->inner)), &model, &iter))
        return -1;
    GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
    int32_t index = -1;
    // The list is flat, so the first index of the path is the row number.
    if (path && gtk_tree_path_get_depth(path) > 0) index = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return index;
}

bool GtkView::checked(Handle checkBox) {
    const Control* c = impl_->find(checkBox);
    // A plain button shares much with a check box but is no GtkToggleButton, so the kind is tested
    // before the cast.
    if (!c || c->kind != Kind::Check) return false;
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c->inner)) != FALSE;
}

void GtkView::setChecked(Handle checkBox, bool checked) {
    const Control* c = impl_->find(checkBox);
    if (!c || c->kind != Kind::Check) return;
    // Setting a toggle emits "clicked"; BM_SETCHECK sends no command, so
    // neither does this.
    g_signal_handler_block(c->inner, c->clicked);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->inner), checked ? TRUE : FALSE);
    g_signal_handler_unblock(c->inner, c->clicked);
}

// Makes a square picture from side × side pixels, given row by row from the top. Returns 0 when
// the side is out of range or the count does not match; that check also keeps the loops inside the
// span.
Handle GtkView::createBitmap(int side, std::span<const uint32_t> pixels) {
    if (side <= 0 || side > kMaxBitmapSide) return 0;
    const auto n = static_cast<size_t>(side);
    if (pixels.size() != n * n) return 0;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
    if (!pixbuf) return 0;
    guchar* data = gdk_pixbuf_get_pixels(pixbuf);
    // A row may be padded: with side 3, its 9 bytes of colour can take up 12. Rows are therefore
    // found by stride and not by side * 3.
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    for (size_t y = 0; y < n; ++y) {
        guchar* row = data + y * stride;
        for (size_t x = 0; x < n; ++x) {
            uint32_t v = pixels[y * n + x];
            // The value is 0xRRGGBB and the top byte is ignored: 0x00FF8040 is stored as 255, 128,
            // 64.
            row[x * 3 + 0] = static_cast<guchar>(v >> 16);
            row[x * 3 + 1] = static_cast<guchar>(v >> 8);
            row[x * 3 + 2] = static_cast<guchar>(v);
        }
    }
    Handle handle = impl_->next++;
    impl_->bitmaps.emplace(handle, pixbuf);
    return handle;
}

// Bitmap 0 empties the picture, while an unknown bitmap leaves the present one showing. Icon
// controls are refused, as they keep the application's icon.
void GtkView::setPicture(Handle picture, Handle bitmap) {
    const Control* c = impl_->find(picture);
    if (!c || c->kind != Kind::Picture) return;
    if (bitmap == 0) {
        gtk_image_clear(GTK_IMAGE(c->inner));
        return;
    }
    auto it = impl_->bitmaps.find(bitmap);
    if (it == impl_->bitmaps.end()) return;
    gtk_image_set_from_pixbuf(GTK_IMAGE(c->inner), it->second);
}

void GtkView::deleteBitmap(Handle bitmap) {
    auto it = impl_->bitmaps.find(bitmap);
    if (it == impl_->bitmaps.end()) return;
    // A picture showing it keeps its own reference, as a selected GDI
    // bitmap outlives DeleteObject.
    g_object_unref(it->second);
    impl_->bitmaps.erase(it);
}

namespace {

// GTK calls this when a program asks for the copied text, which may be long after `copyText`
// returned. `data` is the copy made there, and -1 says it ends in a NUL.
void clipboardGet(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
    gtk_selection_data_set_text(selection, static_cast<const gchar*>(data), -1);
}

// Called when the clipboard content is replaced or cleared; it ends the life of the copy made by
// `copyText`.
void clipboardClear(GtkClipboard*, gpointer data) { g_free(data); }

}  // namespace

// Offers the text on the clipboard, in the text formats GTK knows. The clipboard pulls the data on
// request, so it gets its own heap copy, which belongs to GTK once the selection is taken.
Status GtkView::copyText(std::string_view text) {
    GdkDisplay* display = impl_->window ? gtk_widget_get_display(impl_->window) : gdk_display_get_default();
    GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
    if (!clipboard) return fail(Error("Clipboard is busy; try again"));

    const std::string t = gtkText(text);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    gchar* owned = g_strdup(t.c_str());
    // Unlike gtk_clipboard_set_text, this says whether the selection was
    // taken.
    gboolean taken = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), &clipboardGet,
                                                 &clipboardClear, owned);
    // GTK has made its own copy of the targets, so the table can go whether or not the call
    // succeeded.
    gtk_target_table_free(targets, count);
    if (!taken) {
        // After a refusal GTK does not call `clipboardClear`, so the copy is still ours to free.
        g_free(owned);
        return fail(Error("Could not copy the pairing code"));
    }
    // Hand the text to a clipboard manager, if one runs, so it outlives us.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return {};
}

// Runs `onWindowDestroy` before it returns, so the application gets `onDestroy` and the control
// handles are void afterwards. Bitmaps, font and tray icon stay.
void GtkView::destroyWindow() {
    if (impl_->window) gtk_widget_destroy(impl_->window);
}

void GtkView::bringToFront() {
    if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

// Adds the indicator with a menu of one entry. With an icon already there it does nothing, so a
// new `tip` is not taken over.
void GtkView::addTrayIcon(std::string_view tip) {
    Impl& d = *impl_;
    if (d.tray) return;
    const std::string title = gtkText(tip);
    const char* icon = d.iconPath.empty() ? d.themeIconName() : d.iconPath.c_str();
    d.tray = app_indicator_new("fenn-companion", icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!d.tray) return;
    app_indicator_set_title(d.tray, title.c_str());

    GtkWidget* menu = gtk_menu_new();
    // A new menu has a floating reference that its next user could claim. Taking it here lets
    // `dropTray` destroy the menu whatever the indicator does with its own.
    g_object_ref_sink(menu);
    GtkWidget* open = gtk_menu_item_new_with_label("Open Fenn");
    g_signal_connect(open, "activate", G_CALLBACK(&Impl::onTrayActivate), &d);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_widget_show_all(menu);
    d.trayMenu = menu;

    app_indicator_set_menu(d.tray, GTK_MENU(menu));
    // A middle click (or a host's primary action) opens the window directly.
    app_indicator_set_secondary_activate_target(d.tray, open);
    app_indicator_set_status(d.tray, APP_INDICATOR_STATUS_ACTIVE);
}

void GtkView::removeTrayIcon() { impl_->dropTray(); }

// Calls `onTimer` about once a second for as long as the window exists. Starting again replaces
// the running timer, so ticks never double.
void GtkView::startTimer() {
    Impl& d = *impl_;
    if (!d.window) return;
    if (d.timer != 0) g_source_remove(d.timer);
    d.timer = g_timeout_add(1000, &Impl::onTimer, &d);
}

// Ends the running loop, or makes the next `run` return at once. It reads the loop without a lock,
// so it belongs on the window thread; other threads go through `wake`.
void GtkView::quitLoop() {
    Impl& d = *impl_;
    if (d.loop && g_main_loop_is_running(d.loop))
        g_main_loop_quit(d.loop);
    else
        d.quitRequested = true;
}

// Blocks until `quitLoop`, delivering the events meanwhile.
void GtkView::run() {
    Impl& d = *impl_;
    if (d.quitRequested) {
        d.quitRequested = false;
        return;
    }
    d.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(d.loop);
    g_main_loop_unref(d.loop);
    d.loop = nullptr;
    // A second `quitLoop` while the loop was already stopping sets the flag; left standing, it
    // would end a later `run` before it began.
    d.quitRequested = false;
}

GtkWidget* GtkView::window() const { return impl_->window; }

// Gives the widget that holds the content, so for a list the tree view and not its scroller. The
// pointer is borrowed and ends with the window.
GtkWidget* GtkView::widget(Handle control) const {
    const Control* c = impl_->find(control);
    return c ? c->inner : nullptr;
}

GtkWidget* GtkView::trayMenu() const { return impl_->trayMenu; }

}  // namespace fenn::app
