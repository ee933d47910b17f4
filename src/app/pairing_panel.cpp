// The pairing code on display: its QR picture, the countdown under it, and
// copying its text.
#include <vector>

#include "app/controller.hpp"
#include "app/pairing.hpp"

namespace fenn::app {

namespace {
constexpr uint32_t kDark = 0x142B4A;
constexpr uint32_t kLight = 0xFFFFFF;
constexpr std::string_view kNoCode = "Create a new pairing code";
}  // namespace

// Both steps that can fail on the text come before clearCode(), so a bad invitation leaves the
// code on display as it was. It does not call render(), which is what enables Copy code and Hide.
Status Controller::showCode(const remote::Invitation& invitation) {
    auto text = remote::Code(invitation, backend_.nowMillis());
    if (!text) return fail(std::move(text.error()));
    auto matrix = encodeQr(*text);
    if (!matrix) return fail(std::move(matrix.error()));
    clearCode();
    invitation_ = invitation;
    code_ = std::move(*text);

    const int n = matrix->side;
    // Whole pixels per module keep the squares even: 29 modules in 288 pixels give 9 each, a
    // picture 261 wide.
    const int module = qrModuleSize(static_cast<int>(scale(288)), n);
    const int side = n * module;
    std::vector<uint32_t> pixels(static_cast<size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            pixels[static_cast<size_t>(y) * side + x] = matrix->at(x / module, y / module) ? kDark : kLight;
    const Handle bitmap = view_.createBitmap(side, pixels);
    if (bitmap == 0) return fail(Error("Could not display the pairing QR code"));
    bitmap_ = bitmap;
    view_.setPicture(qr_, bitmap_);
    // Shows the countdown at once instead of at the next timer event.
    tick();
    return {};
}

void Controller::clearCode() {
    code_.clear();
    invitation_ = remote::Invitation{};
    // The control lets go of the bitmap before it is deleted.
    view_.setPicture(qr_, 0);
    if (bitmap_ != 0) {
        view_.deleteBitmap(bitmap_);
        bitmap_ = 0;
    }
    set(expiry_, kClearedHint);
}

void Controller::tick() {
    if (code_.empty()) return;
    const int64_t left = invitation_.ExpiresAt - backend_.nowMillis();
    if (left <= 0) {
        // clearCode() writes its own hint, so the expired one must follow it; render() then
        // disables the code's buttons.
        clearCode();
        set(expiry_, kExpiredHint);
        render();
        return;
    }
    set(expiry_, expiryLine(left));
}

Status Controller::copyCode() {
    // Checks the clock itself, since a code can expire between two ticks.
    if (code_.empty() || backend_.nowMillis() >= invitation_.ExpiresAt) return fail(Error(std::string(kNoCode)));
    return view_.copyText(code_);
}

}  // namespace fenn::app
