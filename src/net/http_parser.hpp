// The HTTP/1.1 message parser that both the client and the server read
// with, and the rules of framing they share. Internal to src/net.
//
// Beast's own parsers keep fields in basic_fields, which throws once a
// name or value passes 65,533 bytes; a trailer is not bound by the header
// limit, so one hostile field would throw out of a read's completion
// handler and end the process. This parser keeps fields in a plain list,
// drops trailers, and writes the body into a window the caller hands it,
// so nothing a peer sends can throw, and nothing grows past what the
// caller allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <cstring>

#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "net/http.hpp"
#include "net/url.hpp"

namespace fenn::net::detail {

// Read buffers never grow past this beyond the header limit: enough for a
// chunk-size line with ordinary extensions and a small trailer.
inline constexpr size_t kFramingSlackBytes = 8 * 1024;

template <bool isRequest>
class BoundedParser : public boost::beast::http::basic_parser<isRequest> {
public:
    using error_code = boost::system::error_code;
    using view = boost::beast::string_view;

    std::string method;  // requests
    std::string target;  // requests
    int status = 0;      // responses
    unsigned version = 11;
    Headers headers;

    // The body window: bytes go to data[0..size); when it is full the read
    // stops with need_buffer, as Beast's buffer_body does. `size` shrinks
    // by what was written.
    char* data = nullptr;
    size_t size = 0;

    // Every value of that field (any case), joined with ", " as one list.
    std::string joined(std::string_view name) const {
        std::string out;
        for (const auto& [key, value] : headers) {
            if (!equalsIgnoreCase(key, name)) continue;
            if (!out.empty()) out += ", ";
            out += value;
        }
        return out;
    }

private:
    void on_request_impl(boost::beast::http::verb, view methodText, view targetText, int v,
                         error_code& ec) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = static_cast<unsigned>(v);
        ec = {};
    }
    void on_response_impl(int code, view, int v, error_code& ec) override {
        status = code;
        version = static_cast<unsigned>(v);
        ec = {};
    }
    void on_field_impl(boost::beast::http::field, view name, view value, error_code& ec) override {
        ec = {};
        // Trailer fields: nobody here needs them.
        if (this->is_header_done()) return;
        headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, view, error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    std::size_t take(view body, error_code& ec) {
        if (size == 0) {
            ec = boost::beast::http::error::need_buffer;
            return 0;
        }
        const size_t n = body.size() < size ? body.size() : size;
        std::memcpy(data, body.data(), n);
        data += n;
        size -= n;
        ec = {};
        return n;
    }
};

}  // namespace fenn::net::detail
