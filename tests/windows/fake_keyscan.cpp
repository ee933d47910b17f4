// Stands in for the system's OpenSSH key-scan tool, which Wine does not
// have: prints what the real tool printed on Linux for the same server
// (the file named by FENN_TEST_KEYSCAN_OUTPUT), whatever the arguments. The
// whole-program test installs it only into its own private Wine prefix.
#include <cstdio>
#include <cstdlib>

int main() {
    const char* path = std::getenv("FENN_TEST_KEYSCAN_OUTPUT");
    if (path == nullptr) return 1;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return 1;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stdout);
    std::fclose(f);
    return 0;
}
