// The single translation unit that holds Asio SSL's compiled implementation.
#include <boost/asio/ssl/impl/src.hpp>
