// Boost.URL's compiled part, for the Windows build (Debian ships the
// library for Linux only).
#include <boost/url/src.hpp>
