// The desktop application's view on Windows: every view operation is one
// Win32 call on the main window or one of its controls. Only the window
// thread uses it, except `wake`.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/view.hpp"

namespace fenn::app {

class Win32View : public View {
public:
    Win32View() = default;
    ~Win32View() override;
    Win32View(const Win32View&) = delete;
    Win32View& operator=(const Win32View&) = delete;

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

    // The thread's message loop, with Tab navigation between the main
    // window's controls; returns when the quit message arrives (its exit
    // code) or when fetching a message fails (-1).
    int runMessageLoop();

    // The main window; null before `createWindow` and once it is destroyed.
    HWND window() const { return window_.load(); }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void loadIcon();

    WindowEvents* events_ = nullptr;
    // Read by `wake` on other threads; cleared when the window goes away so
    // a late wake-up cannot reach a reused handle.
    std::atomic<HWND> window_{nullptr};
    HICON icon_ = nullptr;
    bool iconFromFile_ = false;  // loaded from "Fenn.ico": ours to destroy
    HFONT font_ = nullptr;
    NOTIFYICONDATAW tray_{};
    bool trayAdded_ = false;
};

}  // namespace fenn::app
