// Helpers for the API's in-process tests: the AppState over the scripted
// back-end fakes (jobs/test_support.h), requests from a chosen peer, and
// running a handler to its answer on the test runtime. Test code only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "api/jobs_names.h"
#include "http/request.h"
#include "jobs/test_support.h"
#include "runtime/runtime.h"

namespace vulo::api::testing {

using jobs::testing::Fakes;
using jobs::testing::test_runtime;

// "127.0.0.1", "::1", "192.168.1.20", ...; empty: no peer address at all.
inline std::optional<boost::asio::ip::tcp::endpoint> peer(std::string_view address) {
  if (address.empty()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 50123);
}

struct RequestShape {
  http::Method method = http::Method::get;
  std::string target = "/";
  std::string peer = "127.0.0.1";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Without a Host among the headers, the request names the agent's address
// as a browser on the counter computer would ("127.0.0.1:40804"): every
// HTTP/1.1 request names its host.
inline http::Request make_request(const RequestShape& shape) {
  http::Request::Header header;
  header.method(shape.method);
  header.target(shape.target);
  header.version(11);
  for (const auto& [name, value] : shape.headers) header.insert(name, value);
  if (header.find(boost::beast::http::field::host) == header.end()) {
    header.set(boost::beast::http::field::host, "127.0.0.1:40804");
  }
  return http::Request(std::move(header), peer(shape.peer), std::make_shared<http::StringBody>(shape.body));
}

inline http::Response serve(const http::Handler& handler, http::Request& request) {
  auto answered = test_runtime().block_on(handler(request));
  return answered ? std::move(*answered) : http::empty_response(http::Status::internal_server_error);
}

inline http::Response serve(const http::Handler& handler, const RequestShape& shape) {
  http::Request request = make_request(shape);
  return serve(handler, request);
}

}  // namespace vulo::api::testing
