// A view without a display: every control the application makes is kept
// with its text, visibility, enabled state, check mark, list lines and
// picture, and every box, question and window operation is recorded, so
// that tests can drive the application and read the screen back.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/view.hpp"

namespace fenn::app::test {

// The text starts as a copy of `spec.text` and changes with setText(), while `spec` keeps what the
// control was created with. That is why labelled() still finds a control after the application has
// rewritten its text.
struct RecordedControl {
    ControlSpec spec;
    std::string text;
    bool visible = true;
    bool enabled = true;
    bool checked = false;
    std::vector<std::string> lines;
    // No line is selected at -1. Nothing in the view selects a line, so a test writes the index
    // here itself to play a user's choice; listReset() puts it back to -1.
    int32_t selection = -1;
    // Holds the bitmap handle last given to setPicture(), or 0 for no picture. It is only a
    // number: deleting the bitmap does not clear it.
    Handle picture = 0;
};

struct RecordedBox {
    std::string text;
    std::string caption;
    uint32_t flags = 0;
};

class RecordingView : public View {
public:
    // What the screen reports.
    unsigned dpi = 96;
    // Makes createWindow() return false before it records anything, so `windowCreated` and the
    // window's position and size stay as they were.
    bool failWindow = false;
    bool failBitmaps = false;
    // While this is set, each copyText() fails with it and leaves `clipboard` alone. It is not
    // used up by a failure.
    std::optional<Error> clipboardError;
    // Answers to the yes/no questions, in order; "yes" when none is left.
    std::deque<bool> answers;

    // What the application did.
    std::vector<RecordedControl> controls;
    std::vector<RecordedBox> boxes;
    std::vector<std::string> questions;
    std::vector<ShowMode> windowShows;
    // Maps a handle to the side length and a copy of the pixels. deleteBitmap() takes the entry
    // out, so what is left at the end of a test was never deleted.
    std::map<Handle, std::pair<int, std::vector<uint32_t>>> bitmaps;  // live bitmaps
    std::string clipboard;
    bool windowCreated = false, windowDestroyed = false, trayAdded = false, trayRemoved = false,
         timerStarted = false, quit = false, fontCreated = false, fontDeleted = false;
    int windowX = 0, windowY = 0, windowWidth = 0, windowHeight = 0, fontHeight = 0;
    int raised = 0;
    std::string trayTip;
    // Atomic, so wake() can be counted from several threads without a lock. The other records are
    // plain members and have no such protection.
    std::atomic<int> wakes{0};
    // Not owned. It is null until attach() and again after reset().
    WindowEvents* events = nullptr;

    // Back to a fresh screen, for another application in the same test.
    void reset() {
        // The dpi, the failure switches, `clipboardError`, the window's geometry, the font height
        // and the tray tip are left alone, so a test that changed them must put them back itself.
        // `nextBitmap_` runs on too, so a bitmap handle from before the reset is not given out
        // again.
        controls.clear();
        boxes.clear();
        questions.clear();
        windowShows.clear();
        bitmaps.clear();
        clipboard.clear();
        answers.clear();
        windowCreated = windowDestroyed = trayAdded = trayRemoved = timerStarted = quit = fontCreated =
            fontDeleted = false;
        raised = 0;
        wakes = 0;
        events = nullptr;
    }

    // Handles count from 1: handle 1 is `controls[0]`. A handle outside the range throws
    // std::out_of_range. The reference may dangle after the next createControl(), because the
    // vector can move its elements.
    RecordedControl& at(Handle h) { return controls.at(h - 1); }
    // The control with this command id (buttons and the check box).
    RecordedControl& command(int id) {
        for (auto& c : controls)
            if (c.spec.id == id) return c;
        throw std::out_of_range("no control with id " + std::to_string(id));
    }
    // The first control whose initial text is `text`.
    RecordedControl& labelled(std::string_view text) {
        for (auto& c : controls)
            if (c.spec.text == text) return c;
        throw std::out_of_range("no control labelled " + std::string(text));
    }
    // Copies only the texts, in the order shown, so a test can compare them with a plain list of
    // strings.
    std::vector<std::string> boxTexts() const {
        std::vector<std::string> out;
        for (const auto& b : boxes) out.push_back(b.text);
        return out;
    }

    void attach(WindowEvents& e) override { events = &e; }
    unsigned screenDpi() override { return dpi; }
    bool createWindow(int x, int y, int width, int height) override {
        if (failWindow) return false;
        windowCreated = true;
        windowX = x, windowY = y, windowWidth = width, windowHeight = height;
        return true;
    }
    void createFont(int height) override {
        fontCreated = true;
        fontHeight = height;
    }
    void deleteFont() override { fontDeleted = true; }
    Handle createControl(const ControlSpec& spec) override {
        RecordedControl c;
        c.spec = spec;
        c.text = spec.text;
        controls.push_back(std::move(c));
        // The size after the push is the new control's handle: the first control gets 1, the
        // second 2. Single controls are never removed, so a handle stays good until reset().
        return controls.size();
    }
    void setText(Handle h, std::string_view text) override {
        if (valid(h)) at(h).text = std::string(text);
    }
    std::string text(Handle h) override { return valid(h) ? at(h).text : ""; }
    void show(Handle h, ShowMode mode) override {
        // Modes other than Hide all count as visible.
        if (valid(h)) at(h).visible = mode != ShowMode::Hide;
    }
    void showWindow(ShowMode mode) override { windowShows.push_back(mode); }
    void enable(Handle h, bool enabled) override {
        if (valid(h)) at(h).enabled = enabled;
    }
    void messageBox(std::string_view text, std::string_view caption, uint32_t flags) override {
        boxes.push_back({std::string(text), std::string(caption), flags});
    }
    bool ask(std::string_view text) override {
        // The question is recorded before the answer is picked, so it is kept even when the queue
        // is empty and the default "yes" is given.
        questions.emplace_back(text);
        if (answers.empty()) return true;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void wake() override { ++wakes; }
    void listReset(Handle h) override {
        if (!valid(h)) return;
        at(h).lines.clear();
        at(h).selection = -1;
    }
    void listAdd(Handle h, std::string_view line) override {
        if (valid(h)) at(h).lines.emplace_back(line);
    }
    int32_t listSelection(Handle h) override { return valid(h) ? at(h).selection : -1; }
    bool checked(Handle h) override { return valid(h) && at(h).checked; }
    void setChecked(Handle h, bool on) override {
        if (valid(h)) at(h).checked = on;
    }
    Handle createBitmap(int side, std::span<const uint32_t> pixels) override {
        if (failBitmaps) return 0;
        // Numbering starts at 1000, apart from the control handles as long as there are fewer than
        // 1000 controls. A bitmap handle passed by mistake as a control then fails valid() and is
        // ignored.
        const Handle h = 1000 + nextBitmap_++;
        bitmaps[h] = {side, std::vector<uint32_t>(pixels.begin(), pixels.end())};
        return h;
    }
    void setPicture(Handle h, Handle bitmap) override {
        if (valid(h)) at(h).picture = bitmap;
    }
    void deleteBitmap(Handle bitmap) override { bitmaps.erase(bitmap); }
    Status copyText(std::string_view text) override {
        if (clipboardError) return fail(*clipboardError);
        clipboard = std::string(text);
        return {};
    }
    void destroyWindow() override {
        // The flag is set before the callback, so the application's onDestroy() already sees the
        // window as gone.
        windowDestroyed = true;
        if (events) events->onDestroy();
    }
    void bringToFront() override { ++raised; }
    void addTrayIcon(std::string_view tip) override {
        trayAdded = true;
        trayTip = std::string(tip);
    }
    void removeTrayIcon() override { trayRemoved = true; }
    void startTimer() override { timerStarted = true; }
    void quitLoop() override { quit = true; }

    // A user's click on the check box: it toggles itself, then reports.
    void toggle(int id) {
        // Throws when there is no such control, and needs an attached `events`. The mark is
        // flipped before onCommand(), so a handler that asks checked() gets the new state.
        auto& box = command(id);
        box.checked = !box.checked;
        events->onCommand(static_cast<unsigned>(id));
    }

private:
    // The setters and getters called by the application ignore a bad handle, including 0, instead
    // of throwing as at() does.
    bool valid(Handle h) const { return h >= 1 && h <= controls.size(); }
    int nextBitmap_ = 0;
};

}  // namespace fenn::app::test
