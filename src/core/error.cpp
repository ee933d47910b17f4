#include "core/error.hpp"

namespace fenn {

Error Error::fromCode(std::error_code code) {
    Error err(code.message());
    err.code_ = code;
    return err;
}

Error Error::fromCode(std::error_code code, std::string text) {
    Error err(std::move(text));
    err.code_ = code;
    return err;
}

Error Error::fromErrno(int errnum) { return fromCode(std::error_code(errnum, std::generic_category())); }

Error Error::wrap(std::string text, Error cause) {
    Error err(std::move(text));
    // Held as shared and const, so copies of an Error share one chain instead of duplicating it.
    err.cause_ = std::make_shared<const Error>(std::move(cause));
    return err;
}

Error Error::tagged(const ErrorIdentity& identity) && {
    if (identity_ == nullptr || identity_ == &identity) {
        identity_ = &identity;
        return std::move(*this);
    }
    // Both identities stay findable: the same words over the error as it was.
    Error outer(text_);
    outer.identity_ = &identity;
    outer.cause_ = std::make_shared<const Error>(std::move(*this));
    return outer;
}

std::error_code Error::code() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->code_) return e->code_;
    }
    return {};
}

bool Error::isNotFound() const { return is(*this, std::errc::no_such_file_or_directory); }

bool Error::isPermissionDenied() const {
    return is(*this, std::errc::permission_denied) || is(*this, std::errc::operation_not_permitted);
}

bool is(const Error& err, const ErrorIdentity& identity) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->identity() == &identity) return true;
    }
    return false;
}

bool is(const Error& err, std::errc code) {
    const auto wanted = std::make_error_condition(code);
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        // ownCode() keeps the test to this link, as code() would already look further down.
        // Comparing with a condition lets the code's category map its own values to the portable
        // errc.
        if (e->ownCode() && e->ownCode() == wanted) return true;
    }
    return false;
}

}  // namespace fenn
