// Cancellation for long-running work: a tree of contexts where cancelling a
// parent cancels every child, with an optional deadline (see
// context_async.hpp) and withdrawable on-cancel actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace fenn {

extern const ErrorIdentity errCancelled;         // "context canceled"
extern const ErrorIdentity errDeadlineExceeded;  // "context deadline exceeded"

class Context {
public:
    class Registration;

    // A new root context, cancelled only by `cancel()`.
    Context();

    // A child: cancelled when this one is, or by its own `cancel()`.
    Context child() const;

    void cancel() const;
    bool cancelled() const;
    // errCancelled or errDeadlineExceeded once cancelled, nullopt before.
    std::optional<Error> err() const;

    // Runs `fn` once, on the cancelling thread, as soon as this context is
    // cancelled; at once (on this thread) if it already is. The action is
    // withdrawn when the registration is withdrawn or destroyed.
    [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

    struct State;
    explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
    const std::shared_ptr<State>& state() const { return state_; }

    // Runs `fn` when the last handle on this context goes away (releases
    // resources such as a deadline timer). One action per context.
    void onRelease(std::function<void()> fn) const;

    // Cancels with an explicit cause; the first cause wins.
    void cancelWith(const ErrorIdentity& cause) const;

private:
    std::shared_ptr<State> state_;
};

class Context::Registration {
public:
    Registration() = default;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { withdraw(); }

    // True if the action was withdrawn before it ran (it will never run).
    bool withdraw();

private:
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
};

}  // namespace fenn
