// Errors are values: a user-facing text, an optional identity that callers
// test for through any wrapping, an optional platform error code, and an
// optional cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace fenn {

// A sentinel error. Identity is the object's address, so two sentinels with
// the same text are still different errors. Define them as namespace-scope
// constants and compare with `is`.
struct ErrorIdentity {
    std::string_view text;
};

class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    // The sentinel itself, carrying its own text.
    Error(const ErrorIdentity& identity) : text_(identity.text), identity_(&identity) {}

    // A platform failure; the text is the platform's message.
    static Error fromCode(std::error_code code);
    static Error fromErrno(int errnum);
    // A platform failure described by our own text.
    static Error fromCode(std::error_code code, std::string text);

    // A new error with this text whose cause is `cause`.
    static Error wrap(std::string text, Error cause);

    // This error, also recognised by `is` as `identity`, with its text,
    // code and cause unchanged: for kinds of failure that callers tell
    // apart whatever the words. An identity it had stays recognised.
    Error tagged(const ErrorIdentity& identity) &&;

    const std::string& text() const { return text_; }
    const ErrorIdentity* identity() const { return identity_; }
    // The first platform code found along the chain; empty if none.
    std::error_code code() const;
    // This link's own platform code, not looking at the cause.
    std::error_code ownCode() const { return code_; }
    const Error* cause() const { return cause_.get(); }

    bool isNotFound() const;
    bool isPermissionDenied() const;

private:
    std::string text_;
    const ErrorIdentity* identity_ = nullptr;
    std::error_code code_;
    std::shared_ptr<const Error> cause_;
};

// True if `err` or anything it wraps is the sentinel `identity`.
bool is(const Error& err, const ErrorIdentity& identity);
// True if `err` or anything it wraps carries the platform code `code`.
bool is(const Error& err, std::errc code);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> failErrno(int errnum) { return fail(Error::fromErrno(errnum)); }

}  // namespace fenn
