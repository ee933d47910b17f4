/*
 * Turns view operations into Win32 calls on one main window, its child controls, the clipboard and
 * the tray, and turns the window's messages back into calls on the attached WindowEvents. Text is
 * UTF-8 on the caller's side and UTF-16 on the system's. createWindow comes first: it sets the
 * pointer windowProc works through, the icon the tray shows and the parent the controls need, and
 * createFont must precede createControl for the controls to get that font. After that
 * runMessageLoop feeds windowProc until quitLoop is called. Other threads enter only through wake,
 * which reads the atomic window handle.
 */
#include "app/win32/view_win32.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

namespace fenn::app {

namespace {

// The layout's numbers are the platform's: keep them in step.
static_assert(style::center == SS_CENTER);
static_assert(style::icon == SS_ICON);
static_assert(style::centeredBitmap == (SS_BITMAP | SS_CENTERIMAGE));
static_assert(style::tabStop == WS_TABSTOP);
static_assert(style::checkBox == (WS_TABSTOP | BS_AUTOCHECKBOX));
static_assert(style::edit == (WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL));
static_assert(style::password == ES_PASSWORD);
static_assert(style::listBox == (LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | WS_TABSTOP));
static_assert(box::error == MB_ICONERROR);
static_assert(box::yesNoWarning == (MB_YESNO | MB_ICONEXCLAMATION));
static_assert(box::information == MB_ICONINFORMATION);
static_assert(message::event == WM_APP + 1 && message::tray == WM_APP + 2);
static_assert(message::leftButtonUp == WM_LBUTTONUP && message::leftDoubleClick == WM_LBUTTONDBLCLK &&
              message::rightButtonUp == WM_RBUTTONUP && message::mouseMove == WM_MOUSEMOVE);
static_assert(static_cast<int>(ShowMode::Hide) == SW_HIDE && static_cast<int>(ShowMode::Show) == SW_SHOW &&
              static_cast<int>(ShowMode::Restore) == SW_RESTORE);
#ifdef _WIN64
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the tray record must be the full current form");
#endif

// desktop_windows.cpp finds the running instance's window by this same class name, so the two
// strings must change together.
constexpr wchar_t kClassName[] = L"FennCompanionWindow";
constexpr wchar_t kTitle[] = L"Fenn";
constexpr wchar_t kIconFile[] = L"Fenn.ico";
// Without a sizing border or maximize box the user cannot resize the fixed layout. The bits are
// 0xC00000, 0x80000 and 0x20000, together 0xCA0000. WS_VISIBLE is absent, so the window stays
// hidden until showWindow.
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
static_assert(kWindowStyle == 0xCA0000);
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kTimerPeriod = 1000;
constexpr UINT kTrayId = 1;
constexpr int kIconSide = 48;
// Edit boxes take 2048 UTF-16 units; one more for the terminating NUL.
constexpr int kMaxTextUnits = 2048;

// The process-wide pointer the window procedure reaches the view through.
// Set before the window class is registered; only the window thread
// touches it.
Win32View* current = nullptr;

// Handles travel as plain integers. Zero stands for a control that could not be created, and the
// methods taking a handle return early on it.
HWND hwnd(Handle h) { return reinterpret_cast<HWND>(h); }

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring wide(std::string_view s) {
    // The conversion call rejects a length of zero and takes the length as an int, so both cases
    // end here as an empty string.
    if (s.empty() || s.size() > static_cast<size_t>(INT_MAX)) return {};
    // The first call only measures. With an explicit length no NUL is counted: the two bytes of
    // "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// UTF-16 to UTF-8; lone surrogates become U+FFFD.
std::string narrow(const wchar_t* s, int units) {
    if (units <= 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s, units, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, units, out.data(), n, nullptr, nullptr);
    return out;
}

// The running executable's full path; empty when it cannot be had.
std::wstring modulePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut, so only a smaller one is
        // accepted. The buffer doubles from 260 through 520 and 1040 up to 33280, where the loop
        // gives up.
        if (n < buf.size()) return std::wstring(buf.data(), n);
        // Truncated: the longest path Windows has is 32,767 units.
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

const wchar_t* className(ControlClass kind) {
    switch (kind) {
        case ControlClass::Button: return L"BUTTON";
        case ControlClass::Edit: return L"EDIT";
        case ControlClass::ListBox: return L"LISTBOX";
        case ControlClass::Static: break;
    }
    // Static and any value outside the enumeration end here, so the caller always gets a valid
    // class name.
    return L"STATIC";
}

}  // namespace

Win32View::~Win32View() {
    // The application may already be gone: nothing may reach it from here.
    events_ = nullptr;
    // DestroyWindow runs WM_DESTROY and WM_NCDESTROY through windowProc before it returns. The
    // second clears window_ by way of current, so current is reset only afterwards.
    if (HWND w = window_.load(); w != nullptr) DestroyWindow(w);
    if (current == this) current = nullptr;
    if (trayAdded_) removeTrayIcon();
    // The controls that used the font went with the window, so nothing still draws with it.
    deleteFont();
    // The stock icon from LoadIconW is shared and must not be destroyed; only the one loaded from
    // the file is.
    if (iconFromFile_ && icon_ != nullptr) DestroyIcon(icon_);
}

// Only the address is kept, so the object must stay alive for as long as the window can receive
// messages.
void Win32View::attach(WindowEvents& events) { events_ = &events; }

// Gives 96 at 100% scaling and 144 at 150%, or 0 when it cannot be read. The process must already
// be DPI-aware, as runDesktop makes it, or Windows reports 96 whatever the scaling.
unsigned Win32View::screenDpi() {
    HDC dc = GetDC(nullptr);
    if (dc == nullptr) return 0;
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    return dpi > 0 ? static_cast<unsigned>(dpi) : 0;
}

void Win32View::loadIcon() {
    if (icon_ != nullptr) return;
    std::wstring path = modulePath();
    if (const size_t slash = path.find_last_of(L"\\/"); slash != std::wstring::npos) {
        // Keeps the slash and replaces what follows: "C:\Apps\x.exe" becomes "C:\Apps\Fenn.ico".
        path.resize(slash + 1);
        path += kIconFile;
        icon_ = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, kIconSide, kIconSide, LR_LOADFROMFILE));
        iconFromFile_ = icon_ != nullptr;
    }
    if (icon_ == nullptr) icon_ = LoadIconW(nullptr, IDI_APPLICATION);
}

// CreateWindowExW already sends messages to windowProc before it returns, while window_ is still
// null. A second call returns false, since the class name is then taken.
bool Win32View::createWindow(int x, int y, int width, int height) {
    current = this;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    loadIcon();

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = 0;
    wc.lpfnWndProc = &Win32View::windowProc;
    wc.hInstance = instance;
    wc.hIcon = icon_;
    wc.hIconSm = icon_;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour is passed as its index plus one, so that index 0 is not mistaken for a null
    // brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = kClassName;
    if (RegisterClassExW(&wc) == 0) return false;

    HWND w = CreateWindowExW(0, kClassName, kTitle, kWindowStyle, x, y, width, height, nullptr, nullptr, instance,
                             nullptr);
    if (w == nullptr) return false;
    window_.store(w);
    return true;
}

// Replaces the previous font. Controls hold the handle without owning it, so create the font
// before the controls and keep it while they are in use.
void Win32View::createFont(int height) {
    deleteFont();
    // A negative height asks for that character height, not cell height.
    font_ = CreateFontW(-height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

void Win32View::deleteFont() {
    if (font_ != nullptr) DeleteObject(font_);
    font_ = nullptr;
}

// For a child window the menu parameter carries the control's id, which comes back in the low word
// of WM_COMMAND. Ids must therefore fit in 16 bits: 0x10001 would arrive as 1.
Handle Win32View::createControl(const ControlSpec& spec) {
    const std::wstring text = wide(spec.text);
    HWND control = CreateWindowExW(0, className(spec.kind), text.c_str(), WS_CHILD | WS_VISIBLE | spec.style, spec.x,
                                   spec.y, spec.width, spec.height, window_.load(),
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), nullptr, nullptr);
    if (control == nullptr) return 0;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    // The limit applies to typed and pasted text and matches the buffer in text(), so a full box
    // is read back whole.
    if (spec.kind == ControlClass::Edit) SendMessageW(control, EM_LIMITTEXT, kMaxTextUnits, 0);
    // The low five bits are a type number, not flags, hence the mask and the comparison. SS_CENTER
    // is 1 and SS_ICON is 3, so a plain bit test would take centred text for an icon.
    if (spec.kind == ControlClass::Static && (spec.style & SS_TYPEMASK) == SS_ICON)
        SendMessageW(control, STM_SETICON, reinterpret_cast<WPARAM>(icon_), 0);
    return reinterpret_cast<Handle>(control);
}

void Win32View::setText(Handle control, std::string_view text) {
    if (control == 0) return;
    SetWindowTextW(hwnd(control), wide(text).c_str());
}

std::string Win32View::text(Handle control) {
    if (control == 0) return {};
    wchar_t buf[kMaxTextUnits + 1] = {};
    const int n = GetWindowTextW(hwnd(control), buf, kMaxTextUnits + 1);
    return narrow(buf, n);
}

void Win32View::show(Handle control, ShowMode mode) {
    if (control == 0) return;
    ShowWindow(hwnd(control), static_cast<int>(mode));
}

void Win32View::showWindow(ShowMode mode) {
    HWND w = window_.load();
    if (w == nullptr) return;
    ShowWindow(w, static_cast<int>(mode));
    // Paints at once instead of waiting for the message loop to get to it.
    if (mode == ShowMode::Show) UpdateWindow(w);
}

void Win32View::enable(Handle control, bool enabled) {
    if (control == 0) return;
    EnableWindow(hwnd(control), enabled ? TRUE : FALSE);
}

void Win32View::messageBox(std::string_view text, std::string_view caption, uint32_t flags) {
    // The box runs its own message loop until it is answered, so timer, wake-up and tray events
    // still reach the application during this call. Callers must expect to be re-entered.
    MessageBoxW(window_.load(), wide(text).c_str(), wide(caption).c_str(), flags);
}

bool Win32View::ask(std::string_view text) {
    return MessageBoxW(window_.load(), wide(text).c_str(), kTitle, box::yesNoWarning) == IDYES;
}

void Win32View::wake() {
    // A null window would post to the calling thread's own queue instead.
    if (HWND w = window_.load(); w != nullptr) PostMessageW(w, message::event, 0, 0);
}

void Win32View::listReset(Handle list) {
    if (list == 0) return;
    SendMessageW(hwnd(list), LB_RESETCONTENT, 0, 0);
}

// Under style::listBox, which has no LBS_SORT, lines keep the order they were added in, and
// listSelection's index counts in that order.
void Win32View::listAdd(Handle list, std::string_view line) {
    if (list == 0) return;
    const std::wstring text = wide(line);
    SendMessageW(hwnd(list), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Gives the zero-based row, or LB_ERR (-1) when nothing is selected.
int32_t Win32View::listSelection(Handle list) {
    if (list == 0) return LB_ERR;
    return static_cast<int32_t>(SendMessageW(hwnd(list), LB_GETCURSEL, 0, 0));
}

bool Win32View::checked(Handle checkBox) {
    if (checkBox == 0) return false;
    return SendMessageW(hwnd(checkBox), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void Win32View::setChecked(Handle checkBox, bool checked) {
    if (checkBox == 0) return;
    SendMessageW(hwnd(checkBox), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

Handle Win32View::createBitmap(int side, std::span<const uint32_t> pixels) {
    // 65535 squared is 4,294,836,225 and still fits in 32 bits; 65536 squared would wrap to 0 in a
    // 32-bit size_t and pass the length check below.
    if (side <= 0 || side > 65535) return 0;
    const size_t count = static_cast<size_t>(side) * static_cast<size_t>(side);
    if (pixels.size() < count) return 0;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = side;
    info.bmiHeader.biHeight = -side;  // rows top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    static_assert(sizeof(BITMAPINFOHEADER) == 40);

    void* bits = nullptr;
    // The section allocates the pixel memory itself and frees it with the bitmap, which the caller
    // releases through deleteBitmap.
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr) return 0;
    if (bits == nullptr) {
        DeleteObject(bitmap);
        return 0;
    }
    // 32-bit rows need no padding, and 0x00RRGGBB in memory is the
    // section's blue, green, red, unused byte order.
    std::memcpy(bits, pixels.data(), count * sizeof(uint32_t));
    return reinterpret_cast<Handle>(bitmap);
}

// The control's earlier bitmap is not freed here; its handle still has to go to deleteBitmap once
// it is no longer shown.
void Win32View::setPicture(Handle picture, Handle bitmap) {
    if (picture == 0) return;
    SendMessageW(hwnd(picture), STM_SETIMAGE, IMAGE_BITMAP, static_cast<LPARAM>(bitmap));
}

void Win32View::deleteBitmap(Handle bitmap) {
    if (bitmap == 0) return;
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
}

Status Win32View::copyText(std::string_view text) {
    std::wstring units = wide(text);
    // "AB" takes (2 + 1) * 2 = 6 bytes.
    const size_t bytes = (units.size() + 1) * sizeof(wchar_t);  // the NUL too

    // The clipboard requires moveable memory. Filling it before the clipboard is opened means a
    // failure here leaves the old contents alone.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) return fail(Error("Could not allocate clipboard memory"));
    void* target = GlobalLock(memory);
    if (target == nullptr) {
        GlobalFree(memory);
        return fail(Error("Could not open clipboard memory"));
    }
    std::memcpy(target, units.c_str(), bytes);
    GlobalUnlock(memory);

    if (!OpenClipboard(window_.load())) {
        GlobalFree(memory);
        return fail(Error("Clipboard is busy; try again"));
    }
    EmptyClipboard();
    // The memory changes owner only when this succeeds, so each failure path up to here frees it.
    if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
        GlobalFree(memory);
        CloseClipboard();
        return fail(Error("Could not copy the pairing code"));
    }
    // The clipboard owns the memory now.
    CloseClipboard();
    return {};
}

// WM_DESTROY is handled inside this call, so onDestroy has already run when it returns.
void Win32View::destroyWindow() {
    if (HWND w = window_.load(); w != nullptr) DestroyWindow(w);
}

void Win32View::bringToFront() {
    if (HWND w = window_.load(); w != nullptr) SetForegroundWindow(w);
}

void Win32View::addTrayIcon(std::string_view tip) {
    tray_ = NOTIFYICONDATAW{};
    tray_.cbSize = sizeof(tray_);
    tray_.hWnd = window_.load();
    tray_.uID = kTrayId;
    tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_.uCallbackMessage = message::tray;
    tray_.hIcon = icon_;
    const std::wstring text = wide(tip);
    // The tip field holds 128 units, so at most 127 are copied and the zeroed record supplies the
    // NUL. If unit 127 is the first half of a pair, 126 are copied.
    size_t units = std::min(text.size(), std::size(tray_.szTip) - 1);
    // Never cut a surrogate pair in half.
    if (units > 0 && units < text.size() && IS_HIGH_SURROGATE(text[units - 1])) --units;
    std::memcpy(tray_.szTip, text.data(), units * sizeof(wchar_t));
    // Added or not, the record is what NIM_DELETE names at exit.
    Shell_NotifyIconW(NIM_ADD, &tray_);
    trayAdded_ = true;
}

void Win32View::removeTrayIcon() {
    if (!trayAdded_) return;
    // The record still names the window the icon was added for, even when
    // that window is already destroyed.
    Shell_NotifyIconW(NIM_DELETE, &tray_);
    trayAdded_ = false;
}

void Win32View::startTimer() {
    // With no callback the ticks arrive as WM_TIMER, about once a second. Starting again under the
    // same id replaces the timer instead of adding one.
    if (HWND w = window_.load(); w != nullptr) SetTimer(w, kTimerId, kTimerPeriod, nullptr);
}

// The quit message goes to the calling thread's queue, so this must run on the window thread to
// end runMessageLoop.
void Win32View::quitLoop() { PostQuitMessage(0); }

int Win32View::runMessageLoop() {
    MSG msg{};
    for (;;) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) return static_cast<int>(msg.wParam);
        // A failed fetch is nonzero too, so it needs its own test or an unfilled message would be
        // dispatched.
        if (got == -1) return -1;
        // Tab and Shift+Tab between the controls, as in a dialog.
        if (HWND w = window_.load(); w != nullptr && IsDialogMessageW(w, &msg)) continue;
        // Messages that IsDialogMessageW handled were already dispatched by it and must not come
        // through here again.
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

LRESULT CALLBACK Win32View::windowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    Win32View* view = current;
    WindowEvents* events = view != nullptr ? view->events_ : nullptr;
    switch (msg) {
        case WM_DESTROY:
            // The application stops its run and ends the loop itself.
            if (events != nullptr)
                events->onDestroy();
            else
                PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            // This is the last message a window gets. Clearing the handle here stops wake from
            // posting to it, and the default handling still follows.
            if (view != nullptr && view->window_.load() == window) view->window_.store(nullptr);
            break;
        case WM_CLOSE:
            // Closing only hides: the program stays in the tray.
            if (events != nullptr)
                events->onClose();
            else
                ShowWindow(window, SW_HIDE);
            // Passing WM_CLOSE on to DefWindowProcW would destroy the window.
            return 0;
        case WM_COMMAND:
            // The notification code in the high word is dropped: 0x03000065, an edit change,
            // arrives as id 101 just as a click would. IsDialogMessageW also sends ids 1 and 2 for
            // Enter and Esc.
            if (events != nullptr) events->onCommand(LOWORD(wParam));
            return 0;
        case WM_TIMER:
            if (events != nullptr) events->onTimer();
            return 0;
        case message::event:
            if (events != nullptr) events->onEvent();
            return 0;
        case message::tray:
            // Version 0 tray icon: the mouse message is the whole parameter.
            if (events != nullptr) events->onTray(static_cast<uint32_t>(lParam));
            return 0;
        default: break;
    }
    return DefWindowProcW(window, msg, wParam, lParam);
}

}  // namespace fenn::app
