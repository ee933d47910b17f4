// What the desktop application does to the screen, and nothing more. The
// controller and its commands are written against this interface only;
// each operation is one window-system call on Windows (Win32), its nearest
// equivalent under GTK, and a recorded entry in the tests' view.
//
// Handles name the controls a view made (0: none; operations on 0 do
// nothing) and the bitmaps it made. Every operation runs on the window
// thread except `wake`, which any thread may call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace fenn::app {

using Handle = std::uintptr_t;

// ShowWindow's values.
enum class ShowMode : int { Hide = 0, Show = 5, Restore = 9 };

enum class ControlClass { Static, Button, Edit, ListBox };

// Win32 style bits of the layout, added to WS_CHILD | WS_VISIBLE.
namespace style {
inline constexpr uint32_t center = 0x1;            // SS_CENTER
inline constexpr uint32_t icon = 0x3;              // SS_ICON: shows the application icon
inline constexpr uint32_t centeredBitmap = 0x20E;  // SS_BITMAP | SS_CENTERIMAGE
inline constexpr uint32_t tabStop = 0x10000;       // WS_TABSTOP
inline constexpr uint32_t checkBox = 0x10003;      // WS_TABSTOP | BS_AUTOCHECKBOX
inline constexpr uint32_t edit = 0x810080;         // WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL
inline constexpr uint32_t password = 0x20;         // ES_PASSWORD
inline constexpr uint32_t listBox = 0xA10101;      // LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | WS_TABSTOP
}  // namespace style

// MessageBoxW flags.
namespace box {
inline constexpr uint32_t plain = 0;
inline constexpr uint32_t error = 0x10;        // MB_ICONERROR
inline constexpr uint32_t yesNoWarning = 0x34;  // MB_YESNO | MB_ICONEXCLAMATION
inline constexpr uint32_t information = 0x40;   // MB_ICONINFORMATION
}  // namespace box

// Window messages the application defines, and the tray's mouse messages.
namespace message {
inline constexpr uint32_t event = 0x8001;  // WM_APP + 1
inline constexpr uint32_t tray = 0x8002;   // WM_APP + 2
inline constexpr uint32_t leftButtonDown = 0x201;
inline constexpr uint32_t leftButtonUp = 0x202;
inline constexpr uint32_t leftDoubleClick = 0x203;
inline constexpr uint32_t rightButtonDown = 0x204;
inline constexpr uint32_t rightButtonUp = 0x205;
inline constexpr uint32_t rightDoubleClick = 0x206;
inline constexpr uint32_t mouseMove = 0x200;
}  // namespace message

// One child control, position and size already in pixels.
struct ControlSpec {
    ControlClass kind = ControlClass::Static;
    std::string text;
    uint32_t style = 0;
    int id = 0;  // the command id; 0 for controls that send none
    int x = 0, y = 0, width = 0, height = 0;
};

// The window procedure's side: what a view reports to the application, on
// the window thread.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    virtual void onDestroy() = 0;                   // WM_DESTROY
    virtual void onClose() = 0;                     // WM_CLOSE: the close box, Alt+F4
    virtual void onCommand(unsigned id) = 0;        // WM_COMMAND: a button or the check box
    virtual void onTimer() = 0;                     // WM_TIMER
    virtual void onEvent() = 0;                     // the event message
    virtual void onTray(uint32_t mouseMessage) = 0;  // the tray message's mouse message
};

class View {
public:
    virtual ~View() = default;

    // Where the view reports what happens to the window; set once, before
    // `createWindow`.
    virtual void attach(WindowEvents& events) = 0;

    // The screen's horizontal resolution in dots per inch (0 counts as 96).
    virtual unsigned screenDpi() = 0;
    // The main window: title "Fenn", class "FennCompanionWindow", fixed
    // outer size, hidden, at (x, y) pixels. False when it cannot be made.
    virtual bool createWindow(int x, int y, int width, int height) = 0;
    // The UI font every control gets: character height in pixels.
    virtual void createFont(int height) = 0;
    virtual void deleteFont() = 0;
    // A child control of the main window with the UI font. Edit boxes take
    // at most 2048 characters.
    virtual Handle createControl(const ControlSpec& spec) = 0;

    virtual void setText(Handle control, std::string_view text) = 0;
    // At most 2048 UTF-16 units.
    virtual std::string text(Handle control) = 0;
    virtual void show(Handle control, ShowMode mode) = 0;
    // The main window (ShowWindow, then UpdateWindow for Show).
    virtual void showWindow(ShowMode mode) = 0;
    virtual void enable(Handle control, bool enabled) = 0;

    // A modal box owned by the main window.
    virtual void messageBox(std::string_view text, std::string_view caption, uint32_t flags) = 0;
    // The yes/no question (caption "Fenn", box::yesNoWarning): true for yes.
    virtual bool ask(std::string_view text) = 0;

    // Wakes the window thread to take one posted closure (the event
    // message). Any thread.
    virtual void wake() = 0;

    virtual void listReset(Handle list) = 0;
    virtual void listAdd(Handle list, std::string_view line) = 0;
    // The selected line, or a negative number when none is.
    virtual int32_t listSelection(Handle list) = 0;
    virtual bool checked(Handle checkBox) = 0;
    virtual void setChecked(Handle checkBox, bool checked) = 0;

    // A top-down 32-bit bitmap of side × side pixels, 0x00RRGGBB each;
    // 0 when it cannot be made.
    virtual Handle createBitmap(int side, std::span<const uint32_t> pixels) = 0;
    // Shows `bitmap` in the picture control, or nothing for 0.
    virtual void setPicture(Handle picture, Handle bitmap) = 0;
    virtual void deleteBitmap(Handle bitmap) = 0;

    // Puts `text` on the clipboard as Unicode text; the errors are the
    // pairing panel's ("Clipboard is busy; try again", ...).
    virtual Status copyText(std::string_view text) = 0;

    virtual void destroyWindow() = 0;
    virtual void bringToFront() = 0;
    virtual void addTrayIcon(std::string_view tip) = 0;
    virtual void removeTrayIcon() = 0;
    // Timer 1 on the main window, every 1000 ms.
    virtual void startTimer() = 0;
    // Ends the message loop (PostQuitMessage(0)).
    virtual void quitLoop() = 0;
};

}  // namespace fenn::app
