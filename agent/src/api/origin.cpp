#include "api/origin.h"

#include <boost/beast/http/field.hpp>

#include "http/request.h"
#include "url/url.h"

#ifndef VULO_WEB_APP_ORIGIN
#error "VULO_WEB_APP_ORIGIN must name the web application's origin"
#endif

namespace vulo::api {

std::string_view web_app_origin() { return VULO_WEB_APP_ORIGIN; }

bool is_trusted_origin(std::string_view origin) {
  // Byte for byte: another letter case, a port or a trailing slash goes on
  // to the URL test below, where an https origin never passes.
  if (origin == web_app_origin()) return true;
  const auto parsed = url::parse(origin);
  if (!parsed || parsed->scheme != "http" || !parsed->host) return false;
  const std::string& host = *parsed->host;
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

ApiError untrusted_origin() { return ApiError::of(ErrorCode::UntrustedOrigin, "Open Vulo to manage remote printing"); }

Result<void, ApiError> check_web_origin(const boost::beast::http::fields& headers) {
  if (headers.find(boost::beast::http::field::origin) == headers.end()) return {};
  const auto text = http::header_text(headers, boost::beast::http::field::origin);
  if (is_trusted_origin(text.value_or(std::string_view()))) return {};
  return untrusted_origin();
}

}  // namespace vulo::api
