// The main window's controls, where they sit, and how the application
// record shows through them.
#include "app/controller.hpp"
#include "app/pairing.hpp"
#include "app/phones.hpp"

namespace fenn::app {

namespace {
constexpr int kEditLabelHeight = 20;
constexpr int kEditOffset = 24;
// Counted from the caption's top: 4 of gap below it, and a field 24 + 29 = 53 high in all.
constexpr int kEditHeight = 29;
}  // namespace

// Converts a 96 dpi length to screen pixels. Multiplying before dividing loses only the fraction:
// 29 at 144 dpi gives 4176 / 96 = 43.
unsigned Controller::scale(unsigned value) const {
    unsigned dpi = view_.screenDpi();
    // An unknown resolution would otherwise shrink every length to 0.
    if (dpi == 0) dpi = 96;
    return value * dpi / 96;
}

// Takes position and size at 96 dpi, so callers must not scale them first; they pass through
// unsigned and may not be negative.
Handle Controller::control(ControlClass kind, std::string text, uint32_t styleBits, int id, int x, int y, int width,
                           int height) {
    auto px = [this](int v) { return static_cast<int>(scale(static_cast<unsigned>(v))); };
    return view_.createControl(
        ControlSpec{kind, std::move(text), styleBits, id, px(x), px(y), px(width), px(height)});
}

Handle Controller::label(std::string text, int x, int y, int width, int height) {
    return control(ControlClass::Static, std::move(text), 0, 0, x, y, width, height);
}

// Files the handle under its command id for render() and the lookup by id. A second button with
// the same id would replace the first there.
Handle Controller::button(std::string text, unsigned id, int x, int y, int width, int height) {
    const Handle h = control(ControlClass::Button, std::move(text), style::tabStop, static_cast<int>(id), x, y, width,
                             height);
    buttons_[id] = h;
    return h;
}

// Caption and edit box both join setup_, so they show and hide together; the edit box is also
// found by key through control(key).
void Controller::field(std::string caption, std::string key, std::string value, int x, int y, int width,
                       bool password) {
    setup_.push_back(label(std::move(caption), x, y, width, kEditLabelHeight));
    const Handle edit = control(ControlClass::Edit, std::move(value), style::edit | (password ? style::password : 0), 0,
                                x, y + kEditOffset, width, kEditHeight);
    setup_.push_back(edit);
    edits_[std::move(key)] = edit;
}

// The panels share one area of the window, so each control must join its panel's list for render()
// to show one panel at a time. The lists are only appended to: a second call would double them.
void Controller::build() {
    // Header.
    control(ControlClass::Static, "", style::icon, 0, 28, 24, 48, 48);
    label("Fenn", 90, 26, 300, 28);
    label("Your computer. In your pocket.", 90, 55, 370, 24);
    button("Settings", cmd::settings, 418, 26, 96, 32);
    status_ = label("Connect this PC to get started.", 28, 104, 486, 26);

    // Set-up panel.
    field("Connection service", "service", backend_.defaultService, 28, 172, 486, false);
    field("Setup key", "key", "", 28, 242, 486, true);
    field("Computer name", "name", backend_.hostName, 28, 312, 486, false);
    field("Windows account", "username", backend_.accountName, 28, 382, 352, false);
    field("SSH port", "port", "22", 398, 382, 116, false);
    setup_.push_back(label("Check SSH, connect to your service, then pair your phone.", 28, 452, 486, 28));
    setup_.push_back(button("Check SSH", cmd::checkSsh, 28, 490, 220, 32));
    setup_.push_back(button("Setup help", cmd::setupHelp, 264, 490, 250, 32));
    setup_.push_back(button("Connect this PC", cmd::connect, 156, 544, 230, 32));

    // Connected panel.
    identity_ = label("", 28, 664, 328, 40);
    connected_.push_back(identity_);
    connected_.push_back(button("Pause access", cmd::pause, 370, 660, 144, 32));
    connected_.push_back(control(ControlClass::Static, "Scan. Connect. Fenn.", style::center, 0, 28, 160, 486, 30));
    // The side must equal the 288 that showCode() fits the code into. Centred in the 486-wide
    // column: 28 + (486 - 288) / 2 = 127.
    qr_ = control(ControlClass::Static, "", style::centeredBitmap, 0, 127, 206, 288, 288);
    connected_.push_back(qr_);
    expiry_ = control(ControlClass::Static, std::string(kFirstHint), style::center, 0, 28, 510, 486, 48);
    connected_.push_back(expiry_);
    connected_.push_back(button("Pair a phone", cmd::pair, 176, 572, 190, 32));
    connected_.push_back(button("Copy code", cmd::copyCode, 152, 614, 116, 32));
    connected_.push_back(button("Hide", cmd::hide, 284, 614, 106, 32));

    // Management panel.
    management_.push_back(label("Paired phones", 28, 168, 350, 26));
    phones_ = control(ControlClass::ListBox, "", style::listBox, 0, 28, 210, 486, 180);
    management_.push_back(phones_);
    management_.push_back(button("Refresh", cmd::refresh, 28, 408, 130, 32));
    management_.push_back(button("Details", cmd::details, 174, 408, 134, 32));
    management_.push_back(button("Remove phone", cmd::removePhone, 324, 408, 190, 32));
    // button() would give it the push-button style, so it is made directly and entered in buttons_
    // by hand for render() to enable and disable.
    const Handle signIn = control(ControlClass::Button, "Open Fenn at sign-in", style::checkBox,
                                  static_cast<int>(cmd::signIn), 28, 478, 360, 28);
    buttons_[cmd::signIn] = signIn;
    management_.push_back(signIn);
    management_.push_back(label("Keep this PC awake and online to connect remotely.", 28, 526, 486, 42));
    management_.push_back(button("Remove this PC", cmd::removePc, 28, 590, 190, 32));
    management_.push_back(button("Quit Fenn", cmd::quit, 368, 590, 146, 32));
    // The hook is optional and is tested before the call.
    if (backend_.startupEnabled && backend_.startupEnabled()) view_.setChecked(signIn, true);
}

void Controller::render() {
    const bool registered = settings_.has_value();
    // The conditions exclude each other: set-up without settings, else management or connected by
    // managing_.
    for (Handle h : setup_) view_.show(h, registered ? ShowMode::Hide : ShowMode::Show);
    for (Handle h : connected_) view_.show(h, registered && !managing_ ? ShowMode::Show : ShowMode::Hide);
    for (Handle h : management_) view_.show(h, registered && managing_ ? ShowMode::Show : ShowMode::Hide);
    const Handle settingsButton = button(cmd::settings);
    view_.setText(settingsButton, managing_ ? "Done" : "Settings");
    view_.show(settingsButton, registered ? ShowMode::Show : ShowMode::Hide);
    // All buttons are enabled first and later steps only disable, so a button comes back once its
    // reason has gone. The order matters.
    for (const auto& [id, h] : buttons_) view_.enable(h, true);
    for (const auto& [key, h] : edits_) view_.enable(h, !busy_);
    if (busy_)
        for (const auto& [id, h] : buttons_) view_.enable(h, false);
    if (registered) {
        view_.setText(identity_, settings_->Name);
        view_.setText(button(cmd::pause), running_ ? "Pause access" : "Resume access");
    }
    if (code_.empty()) {
        view_.enable(button(cmd::copyCode), false);
        view_.enable(button(cmd::hide), false);
    }
    if (!running_) view_.enable(button(cmd::pair), false);
}

void Controller::set(Handle h, std::string_view text) { view_.setText(h, text); }

std::string Controller::text(Handle h) { return view_.text(h); }

// Line i of the list box describes peers_[i], so both are refilled together and in the same order.
// Dropping the code first lets the closing render() disable its buttons.
void Controller::showPeers(std::vector<remote::Peer> list) {
    clearCode();
    peers_ = std::move(list);
    view_.listReset(phones_);
    for (const auto& peer : peers_) view_.listAdd(phones_, phoneLine(peer));
    render();
}

// Fixed names win over the keys of edits_. An unknown name gives 0, which the view ignores.
Handle Controller::control(std::string_view key) const {
    if (key == "status") return status_;
    if (key == "identity") return identity_;
    if (key == "phones") return phones_;
    if (key == "qr") return qr_;
    if (key == "expiry") return expiry_;
    auto it = edits_.find(key);
    return it == edits_.end() ? 0 : it->second;
}

// Gives 0 for an id without a button, so render() can pass the result on unchecked.
Handle Controller::button(unsigned id) const {
    auto it = buttons_.find(id);
    return it == buttons_.end() ? 0 : it->second;
}

}  // namespace fenn::app
