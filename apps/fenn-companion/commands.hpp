// The headless subcommands: the window's operations with the window's texts,
// for servers and scripts. Exit status 0 on success, 1 on a reported error,
// 2 on bad usage.
#pragma once

#include <string>
#include <vector>

namespace fenn::cli {

inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

int checkSsh(const std::vector<std::string>& args);
int setup(const std::vector<std::string>& args);
int pair(const std::vector<std::string>& args);
int phones(const std::vector<std::string>& args);
int revoke(const std::vector<std::string>& args);
int remove(const std::vector<std::string>& args);
int startup(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args);
int worker(const std::vector<std::string>& args);

}  // namespace fenn::cli
