// Runs a program to its end with given standard input and environment
// additions, capturing its output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fenn::test {

struct ProcessResult {
    int exitCode = -1;  // -1 if killed or not started
    std::string out;
    std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, int timeoutSeconds = 60);

}  // namespace fenn::test
