/*
 * Keeps each context's cancellation in a State shared by its handles: a cause, set once, and the
 * actions waiting for it. Cancelling records the cause and runs the actions; a child is simply one
 * such action on its parent. Parent, child and registrations refer to each other weakly, so none
 * keeps another's state alive.
 */
#include "core/context.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace fenn {

const ErrorIdentity errCancelled{"context canceled"};
const ErrorIdentity errDeadlineExceeded{"context deadline exceeded"};

struct Context::State {
    std::mutex mutex;
    // Null until cancelled. Only the address is kept, so a cause must outlive the contexts it
    // cancels.
    const ErrorIdentity* cause = nullptr;
    // Starts at 1 because id 0 marks an empty Registration.
    uint64_t nextID = 1;
    std::map<uint64_t, std::function<void()>> actions;
    // The link to the parent, withdrawn when this context goes away so that
    // long-lived parents do not collect dead children.
    Registration parentLink;
    // Released when the context goes away (a pending deadline timer).
    std::function<void()> onRelease;

    ~State() {
        if (onRelease) onRelease();
    }

    void cancel(const ErrorIdentity& why) {
        std::map<uint64_t, std::function<void()>> run;
        {
            std::lock_guard lock(mutex);
            if (cause != nullptr) return;
            cause = &why;
            // Taken under the lock but run outside it, in order of registration, since an action
            // may call back into this context and the mutex is not recursive.
            run.swap(actions);
        }
        for (auto& [id, fn] : run) fn();
    }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child() const {
    auto childState = std::make_shared<State>();
    std::weak_ptr<State> weak = childState;
    // With a parent already cancelled this runs at once, and the child is returned cancelled.
    childState->parentLink = onCancel([weak, parent = std::weak_ptr<State>(state_)] {
        auto c = weak.lock();
        auto p = parent.lock();
        // The parent's cause is set before its actions run and never changes, so a parent's
        // deadline reaches the child as a deadline.
        if (c) c->cancel(p && p->cause ? *p->cause : errCancelled);
    });
    return Context(std::move(childState));
}

void Context::onRelease(std::function<void()> fn) const { state_->onRelease = std::move(fn); }

void Context::cancel() const { state_->cancel(errCancelled); }

void Context::cancelWith(const ErrorIdentity& cause) const { state_->cancel(cause); }

bool Context::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cause != nullptr;
}

std::optional<Error> Context::err() const {
    std::lock_guard lock(state_->mutex);
    if (state_->cause == nullptr) return std::nullopt;
    return Error(*state_->cause);
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mutex);
        // Testing and adding under one lock keeps an action from slipping in after cancel has
        // taken the map.
        if (state_->cause == nullptr) {
            const uint64_t id = state_->nextID++;
            state_->actions.emplace(id, std::move(fn));
            return Registration(state_, id);
        }
    }
    fn();
    return Registration();
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        withdraw();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

bool Context::Registration::withdraw() {
    auto state = state_.lock();
    state_.reset();
    if (!state || id_ == 0) return false;
    std::lock_guard lock(state->mutex);
    // False also when cancel has already taken the action, which may still be running on another
    // thread.
    return state->actions.erase(std::exchange(id_, 0)) == 1;
}

}  // namespace fenn
