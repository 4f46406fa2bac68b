/*
 * Checks and takes apart what a request carries before a handler uses it: the content type, the
 * query string and the multipart boundary. Failures become a Rejection, a status with a plain
 * text, which rejection_response turns into the answer. The JSON helpers in detail supply the
 * content type test and one rejection for each stage at which reading a body can fail. Header
 * parsing works on views into the request and copies only what has to be unescaped or returned.
 */
#include "api/extract.h"

#include <algorithm>
#include <limits>

#include <boost/beast/http/field.hpp>

#include "base/text.h"
#include "http/router.h"

namespace vulo::api {
namespace {

// Room in a body for what surrounds the input itself, added on top of the configured input limit.
constexpr std::uint64_t kEnvelopeBytes = 65536;
// The multipart standard allows a boundary no more than 70 characters.
constexpr std::size_t kMaxBoundaryChars = 70;

constexpr std::string_view kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";

using text::eq_ignore_ascii_case;

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  // The length is compared first: with a text shorter than the suffix, the subtraction would wrap
  // around and substr would throw.
  return text.size() >= suffix.size() && eq_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_token_char(char c) {
  return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// The views point into the request's header, so a MediaType must not outlive the request or a
// change to that header.
struct MediaType {
  std::string_view type;
  std::string_view subtype;
  std::string_view parameters;  // from the first ';' on, or empty
};

// "type/subtype" with optional parameters after it; the first Content-Type
// header only, as the framework reads it.
std::optional<MediaType> content_type_of(const http::Request& request) {
  const auto found = http::header_text(request.headers(), boost::beast::http::field::content_type);
  if (!found) return std::nullopt;
  const std::string_view value = *found;
  // "Application/JSON ; charset=utf-8" splits into type "Application", subtype "JSON" and
  // parameters "; charset=utf-8". The case is kept, so callers must compare without regard to it.
  const std::size_t semicolon = value.find(';');
  const std::string_view essence = text::trim_blanks(value.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The parameters keep their leading semicolon, because parse_parameters expects one before each
  // parameter.
  MediaType media{essence.substr(0, slash), essence.substr(slash + 1),
                  semicolon == std::string_view::npos ? std::string_view() : value.substr(semicolon)};
  // Also refuses an empty half and a second slash: in "a/b/c" the subtype would be "b/c", and a
  // slash is not a token character.
  if (!is_token(media.type) || !is_token(media.subtype)) return std::nullopt;
  return media;
}

// The name can stay a view, but the value needs a string of its own, since removing backslashes
// may change it.
struct Parameter {
  std::string_view name;
  std::string value;  // unquoted
};

// The parameters of a media type: `; name=value` repeated, each value a run
// of visible characters or a quoted string. Nothing when they do not parse.
std::optional<std::vector<Parameter>> parse_parameters(std::string_view rest) {
  std::vector<Parameter> out;
  std::size_t i = 0;
  auto skip_ows = [&] {
    while (i < rest.size() && is_ows(rest[i])) ++i;
  };
  // Each round starts at the end or at a semicolon. Anything else left behind by the previous
  // value, such as the second word in "a=x y", is refused here.
  for (;;) {
    skip_ows();
    if (i == rest.size()) return out;
    if (rest[i] != ';') return std::nullopt;
    ++i;
    skip_ows();
    // Tolerates an empty parameter, as in "; ;" or a trailing ";".
    if (i == rest.size() || rest[i] == ';') continue;
    const std::size_t name_start = i;
    while (i < rest.size() && is_token_char(rest[i])) ++i;
    Parameter parameter{rest.substr(name_start, i - name_start), {}};
    // No blanks are allowed around the equals sign: in "boundary =x" the name is followed by a
    // blank, so the whole list fails to parse.
    if (parameter.name.empty() || i == rest.size() || rest[i] != '=') return std::nullopt;
    ++i;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      for (;;) {
        if (i == rest.size()) return std::nullopt;
        const char c = rest[i++];
        if (c == '"') break;
        // A backslash takes the next character as it is, so a quoted a\"b yields a"b. Input that
        // ends before the closing quote is refused.
        if (c == '\\') {
          if (i == rest.size()) return std::nullopt;
          parameter.value += rest[i++];
        } else {
          parameter.value += c;
        }
      }
    } else {
      const std::size_t value_start = i;
      while (i < rest.size() && rest[i] != ';' && rest[i] != '"' && !is_ows(rest[i])) ++i;
      // A bare value must not be empty, whereas a quoted one may be; a caller that needs content
      // has to check for itself.
      if (i == value_start) return std::nullopt;
      parameter.value.assign(rest.substr(value_start, i - value_start));
    }
    out.push_back(std::move(parameter));
  }
}

bool is_boundary_char(char c) {
  return is_alnum(c) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool is_valid_boundary(std::string_view boundary) {
  // A blank is allowed inside a boundary but not at its end. One with a blank can only have
  // arrived quoted, as a bare value stops there.
  if (boundary.empty() || boundary.size() > kMaxBoundaryChars || boundary.back() == ' ') return false;
  for (char c : boundary) {
    if (!is_boundary_char(c)) return false;
  }
  return true;
}

std::string form_decode(std::string_view s) {
  // '+' is a space only where it was sent as such; an encoded "%2B" stays a
  // plus sign.
  std::string spaced(s);
  // Must come before the percent decoding: "a+b%2Bc" becomes "a b+c", while the other order would
  // turn the encoded plus into a blank too.
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return text::replace_invalid_utf8(text::percent_decode(spaced));
}

Rejection invalid_boundary() { return {http::Status::bad_request, std::string(kInvalidBoundary)}; }

}  // namespace

http::Response rejection_response(Rejection rejection) {
  return http::plain_text_response(rejection.status, std::move(rejection.text));
}

std::uint64_t request_body_limit(const config::Limits& limits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares before adding, so a limit near the top of the range saturates at the maximum instead
  // of wrapping to a tiny one.
  return limits.max_input_bytes > kMax - kEnvelopeBytes ? kMax : limits.max_input_bytes + kEnvelopeBytes;
}

namespace detail {

bool has_json_content_type(const http::Request& request) {
  auto media = content_type_of(request);
  if (!media || !eq_ignore_ascii_case(media->type, "application")) return false;
  // Structured suffixes count as JSON, so application/problem+json is accepted; parameters such as
  // a charset are ignored.
  return eq_ignore_ascii_case(media->subtype, "json") || ends_with_ignore_ascii_case(media->subtype, "+json");
}

Rejection json_content_type_rejection() {
  return {http::Status::unsupported_media_type, "Expected request with `Content-Type: application/json`"};
}

Rejection body_rejection(const http::BodyError& error) {
  // Only an oversized body answers 413; the other ways of failing to read it answer 400.
  const http::Status status =
      error.kind == http::BodyError::Kind::TooLarge ? http::Status::payload_too_large : http::Status::bad_request;
  return {status, "Failed to buffer the request body: " + error.message};
}

Rejection json_syntax_rejection(const json::Error& error) {
  return {http::Status::bad_request, "Failed to parse the request body as JSON: " + error.display()};
}

// Kept apart from the syntax rejection by status: 400 for text that is not JSON, 422 for JSON that
// does not fit the target type.
Rejection json_data_rejection(const json::Error& error) {
  return {http::Status::unprocessable_entity,
          "Failed to deserialize the JSON body into the target type: " + error.display()};
}

}  // namespace detail

// Order and duplicates are kept, and no input is refused: "a=1&&b&a=x=y" gives (a, 1), (b, empty)
// and (a, x=y). Splitting comes before decoding, so an encoded "%26" stays inside its value.
Result<std::vector<std::pair<std::string, std::string>>, Rejection> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

Rejection query_rejection(std::string detail) {
  return {http::Status::bad_request, "Failed to deserialize query string: " + std::move(detail)};
}

// Every failure gives the same rejection, whether the type, the parameters or the boundary is at
// fault. The parameters are parsed in full first, so a malformed one after a good boundary still
// refuses the request.
Result<std::string, Rejection> multipart_boundary(const http::Request& request) {
  auto media = content_type_of(request);
  if (!media || !eq_ignore_ascii_case(media->type, "multipart") || !eq_ignore_ascii_case(media->subtype, "form-data")) {
    return invalid_boundary();
  }
  auto parameters = parse_parameters(media->parameters);
  if (!parameters) return invalid_boundary();
  for (Parameter& parameter : *parameters) {
    if (!eq_ignore_ascii_case(parameter.name, "boundary")) continue;
    // The first boundary parameter decides; a later one is not tried when this one is invalid.
    if (!is_valid_boundary(parameter.value)) return invalid_boundary();
    return std::move(parameter.value);
  }
  return invalid_boundary();
}

}  // namespace vulo::api
