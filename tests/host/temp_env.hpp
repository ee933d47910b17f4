// A temporary directory and environment variables that are put back when
// the test ends, so the host modules can be pointed at private locations.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fenn::host::testing {

namespace fs = std::filesystem;

// A derived fixture that overrides SetUp() must call this one first, because base_ is empty until
// then.
class TempEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/fenn-host-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
    }
    void TearDown() override {
        // Newest first, so a variable set twice ends at its first value: unset, then "a", then "b"
        // saves nothing and "a"; undoing restores "a", then unsets it.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    void setEnv(const std::string& name, const std::optional<std::string>& value) {
        const char* old = ::getenv(name.c_str());
        // The old value is copied because setenv() may invalidate the pointer from getenv().
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    static void write(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }
    // A file that cannot be opened reads as empty.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Sorted because directory order is unspecified.
    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path base_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace fenn::host::testing
