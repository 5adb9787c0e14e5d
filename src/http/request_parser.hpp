// Request parsing on Beast's parser, with fields kept in our own container: Beast's own
// field storage cannot hold a value of 64 KiB or more and throws out of the event loop.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <string>

#include "http/fields.hpp"

namespace kivosh::http {

class request_parser : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  unsigned version = 11;
  fields headers;
  std::string body;  // decoded body bytes not yet taken by the handler

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method_str, string_view t, int v,
                       error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(t.data(), t.size());
    version = unsigned(v);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    headers.add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace kivosh::http
