// Helpers for the API's in-process tests: an AppState over the scripted
// back-end fakes, requests from a chosen peer, and running a handler to its
// answer on a runtime. Test code only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "api/app_state.h"
#include "backend/fakes.h"
#include "http/request.h"
#include "runtime/runtime.h"

namespace vulo::api::testing {

struct Fakes {
  std::shared_ptr<backend::fakes::ScriptedDocumentProcessor> processor =
      std::make_shared<backend::fakes::ScriptedDocumentProcessor>();
  std::shared_ptr<backend::fakes::ScriptedPrinterBackend> printers =
      std::make_shared<backend::fakes::ScriptedPrinterBackend>();
  std::shared_ptr<backend::fakes::ScriptedScaleReader> scales = std::make_shared<backend::fakes::ScriptedScaleReader>();
  std::shared_ptr<backend::fakes::ScriptedTypstRenderer> typst =
      std::make_shared<backend::fakes::ScriptedTypstRenderer>();

  AppState state(config::AgentConfig config = config::AgentConfig::defaults()) const {
    return AppState::create(std::move(config), processor, printers, scales, typst);
  }
};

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

// One runtime for a test binary: handlers await blocking work on its pool.
inline runtime::Runtime& test_runtime() {
  static std::unique_ptr<runtime::Runtime> rt = [] {
    auto created = runtime::Runtime::create();
    return created ? std::move(*created) : nullptr;
  }();
  return *rt;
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
