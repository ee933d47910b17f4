// Lines that observers on other threads add, read whole by a test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace fenn::test {

class LineLog {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace fenn::test
