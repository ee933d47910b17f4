// The single translation unit that holds Beast's compiled implementation.
// Under the sanitizers g++ 12 believes a boost::optional inside Beast's
// parser may be read uninitialised; it is not, and the code is not ours.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/src.hpp>
