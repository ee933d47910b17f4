/*
 * Checks that an error can be recognised through the layers wrapped around it, by its identity
 * object or by its platform code, and never by its text.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace fenn {
namespace {

const ErrorIdentity errA{"a happened"};
const ErrorIdentity errB{"a happened"};  // same text, different identity

TEST(Error, IdentitySurvivesWrappingAndIsNotText) {
    // The chain is outer, middle, errA: text() gives the outermost layer alone, while is()
    // searches down to errA.
    Error e = Error::wrap("outer", Error::wrap("middle", errA));
    EXPECT_EQ(e.text(), "outer");
    EXPECT_TRUE(is(e, errA));
    EXPECT_FALSE(is(e, errB));
    EXPECT_FALSE(is(Error("a happened"), errA));
    EXPECT_EQ(Error(errA).text(), "a happened");
}

TEST(Error, PlatformCodesAreFoundThroughTheChain) {
    // The wrapper has no code of its own, so code() and isNotFound() must find ENOENT one layer
    // down.
    Error missing = Error::wrap("reading the job", Error::fromErrno(ENOENT));
    EXPECT_TRUE(missing.isNotFound());
    EXPECT_FALSE(missing.isPermissionDenied());
    EXPECT_EQ(missing.code(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(Error::fromErrno(EACCES).isPermissionDenied());
    EXPECT_FALSE(Error("plain").code());
    EXPECT_TRUE(is(Error::fromErrno(EAGAIN), std::errc::resource_unavailable_try_again));
}

}  // namespace
}  // namespace fenn
