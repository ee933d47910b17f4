// Writing a batch of buffers to a local stream (a socket, a pipe) whole,
// at once as far as the stream takes them: a local peer usually has room,
// and an asynchronous write costs a queued completion and an extra turn of
// the reactor even when it finishes at once. Relays use it to pass on, with
// one system call, every message that arrived together.
#pragma once

#include <algorithm>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fenn::net {

// Writes every byte of `buffers`, which it consumes; the first error, or
// none.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> writeAll(Stream& out, std::span<boost::asio::const_buffer> buffers) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    if (!out.non_blocking()) out.non_blocking(true, ec);
    bool roomLikely = true;
    size_t first = 0;
    while (!ec && first < buffers.size()) {
        if (buffers[first].size() == 0) {
            ++first;
            continue;
        }
        const std::span<const asio::const_buffer> pending = buffers.subspan(first);
        size_t n = 0;
        if (roomLikely) {
            n = out.write_some(pending, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                roomLikely = false;
            }
        } else {
            std::tie(ec, n) = co_await out.async_write_some(pending, asio::as_tuple(asio::use_awaitable));
            roomLikely = true;
        }
        for (size_t i = first; i < buffers.size() && n > 0; ++i) {
            const size_t take = std::min(n, buffers[i].size());
            buffers[i] += take;
            n -= take;
        }
    }
    co_return ec;
}

}  // namespace fenn::net
