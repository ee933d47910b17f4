// A test suite that shares one private sshd among its tests: started
// before the first, stopped after the last.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/sshd_runner.hpp"

namespace fenn::test {

template <class Suite>
class SshdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto sshd = SshdRunner::start();
        ASSERT_TRUE(sshd) << sshd.error().text();
        sshd_ = std::move(*sshd);
    }
    static void TearDownTestSuite() { sshd_.reset(); }

    inline static std::unique_ptr<SshdRunner> sshd_;
};

}  // namespace fenn::test
