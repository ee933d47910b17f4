// The desktop view on Linux: one GTK 3 window holding the controls at their
// pixel places, an Ayatana AppIndicator in place of the notification-area
// icon, a GLib timer and the GLib main loop as the window thread's message
// loop.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/view.hpp"

// GTK's own declarations, so that users of this header need not see GTK.
typedef struct _GtkWidget GtkWidget;

namespace fenn::app {

class GtkView final : public View {
public:
    // gtk_init_check: false when there is no display to open. Call once, on
    // the thread that becomes the window thread, before making a GtkView.
    static bool initialize(int* argc, char*** argv);

    GtkView();
    ~GtkView() override;
    GtkView(const GtkView&) = delete;
    GtkView& operator=(const GtkView&) = delete;

    void attach(WindowEvents& events) override;
    unsigned screenDpi() override;
    bool createWindow(int x, int y, int width, int height) override;
    void createFont(int height) override;
    void deleteFont() override;
    Handle createControl(const ControlSpec& spec) override;

    void setText(Handle control, std::string_view text) override;
    std::string text(Handle control) override;
    void show(Handle control, ShowMode mode) override;
    void showWindow(ShowMode mode) override;
    void enable(Handle control, bool enabled) override;

    void messageBox(std::string_view text, std::string_view caption, uint32_t flags) override;
    bool ask(std::string_view text) override;

    void wake() override;

    void listReset(Handle list) override;
    void listAdd(Handle list, std::string_view line) override;
    int32_t listSelection(Handle list) override;
    bool checked(Handle checkBox) override;
    void setChecked(Handle checkBox, bool checked) override;

    Handle createBitmap(int side, std::span<const uint32_t> pixels) override;
    void setPicture(Handle picture, Handle bitmap) override;
    void deleteBitmap(Handle bitmap) override;

    Status copyText(std::string_view text) override;

    void destroyWindow() override;
    void bringToFront() override;
    void addTrayIcon(std::string_view tip) override;
    void removeTrayIcon() override;
    void startTimer() override;
    void quitLoop() override;

    // The message loop: runs the GLib main loop until `quitLoop`. Returns at
    // once when `quitLoop` came first, as a posted quit message would.
    void run();

    // The widgets behind the view, for whoever must look past it (the
    // tests): the main window, a control's widget (the tree view of a list
    // box; nullptr for an unknown handle) and the tray icon's menu.
    GtkWidget* window() const;
    GtkWidget* widget(Handle control) const;
    GtkWidget* trayMenu() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fenn::app
