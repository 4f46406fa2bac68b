// A request's Content-Type as the multipart route takes its boundary from
// it. An accepted boundary is 1 to 70 allowed characters, and written back
// as a quoted parameter it is accepted as the same boundary.
#include <boost/beast/http/field.hpp>

#include <string>

#include "api/extract.h"
#include "fuzz_support.h"

namespace {

using namespace vulo;

http::Request request_with(std::string_view content_type) {
  http::Request::Header header;
  header.method(http::Method::post);
  header.target("/v1/print/jobs");
  header.version(11);
  header.set(boost::beast::http::field::content_type, content_type);
  return http::Request(std::move(header), std::nullopt);
}

bool allowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto boundary = api::multipart_boundary(request_with(fuzz::as_text(data, size)));
  if (!boundary) {
    fuzz::check(boundary.error().status == http::Status::bad_request, "a refused boundary is a 400");
    return 0;
  }
  const std::string& b = *boundary;
  fuzz::check(!b.empty() && b.size() <= 70 && b.back() != ' ', "a boundary of 1 to 70 characters", b);
  for (const char c : b) fuzz::check(allowed(c), "a boundary of allowed characters", b);
  const auto again = api::multipart_boundary(request_with("multipart/form-data; boundary=\"" + b + "\""));
  fuzz::check(again.has_value() && *again == b, "a quoted boundary reads back", b);
  return 0;
}
