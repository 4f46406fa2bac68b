#include "http/multipart.h"

#include <algorithm>
#include <utility>

#include <boost/beast/http/field.hpp>

namespace vulo::http {
namespace {

// The most one read from the body takes.
constexpr std::size_t kPiece = 64 * 1024;
// The most room a part is given before its bytes arrive.
constexpr std::uint64_t kMostReserved = 64 * 1024 * 1024;

std::optional<std::uint64_t> content_length_of(const Request& request) {
  const auto value = header_text(request.headers(), boost::beast::http::field::content_length);
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

MultipartError invalid(std::string message) { return {MultipartError::Kind::Invalid, std::move(message)}; }

MultipartError too_large(std::string_view what, std::uint64_t limit) {
  return {MultipartError::Kind::TooLarge, std::string(what) + " is larger than " + std::to_string(limit) + " bytes"};
}

template <class T>
Result<T, MultipartError> failed(MultipartError error) {
  return Result<T, MultipartError>(boost::system::in_place_error, std::move(error));
}

}  // namespace

MultipartReader::MultipartReader(Request& request, std::string_view boundary)
    : request_(request), parser_(boundary), limit_(request.body_limit()), content_length_(content_length_of(request)) {}

boost::asio::awaitable<std::optional<MultipartError>> MultipartReader::fetch() {
  if (overrun_) co_return invalid("the request body is larger than " + std::to_string(limit_) + " bytes");
  const std::uint64_t room = limit_ - received_;
  // One byte more than the room left tells a body that passes the limit
  // apart from one that ends at it.
  const std::size_t max = room < kPiece ? static_cast<std::size_t>(room) + 1 : kPiece;
  auto piece = co_await request_.read_body_some(max);
  if (!piece) co_return invalid("could not read the request body: " + piece.error().message);
  if (piece->empty()) {
    parser_.feed_end();
    co_return std::nullopt;
  }
  // The bytes within the limit still count: the body fails only where the
  // parser needs more than those, however the body arrived.
  std::string_view usable(*piece);
  if (usable.size() > room) {
    usable = usable.substr(0, static_cast<std::size_t>(room));
    overrun_ = true;
  }
  received_ += usable.size();
  if (overrun_) {
    parser_.feed(usable);
  } else {
    parser_.feed_owned(std::move(*piece));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Result<MultipartParser::Event, MultipartError>> MultipartReader::pull() {
  using Event = MultipartParser::Event;
  while (!failure_) {
    const Event event = parser_.next();
    if (event == Event::Error) {
      failure_ = invalid(parser_.error());
    } else if (event != Event::NeedInput) {
      co_return event;
    } else {
      failure_ = co_await fetch();
    }
  }
  co_return failed<Event>(*failure_);
}

boost::asio::awaitable<Result<std::optional<PartHeaders>, MultipartError>> MultipartReader::next_part() {
  using Out = Result<std::optional<PartHeaders>, MultipartError>;
  while (in_part_) {
    auto event = co_await pull();
    if (!event) co_return failed<std::optional<PartHeaders>>(event.error());
    if (*event == MultipartParser::Event::PartEnd) in_part_ = false;
  }
  auto event = co_await pull();
  if (!event) co_return failed<std::optional<PartHeaders>>(event.error());
  // After the closing boundary.
  if (*event != MultipartParser::Event::Part) co_return Out(boost::system::in_place_value, std::nullopt);
  in_part_ = true;
  co_return Out(boost::system::in_place_value, parser_.part());
}

boost::asio::awaitable<Result<std::string_view, MultipartError>> MultipartReader::read_chunk() {
  if (!in_part_) co_return std::string_view();
  auto event = co_await pull();
  if (!event) co_return failed<std::string_view>(event.error());
  if (*event == MultipartParser::Event::Data) co_return parser_.data();
  in_part_ = false;
  co_return std::string_view();
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, MultipartError>> MultipartReader::read_bytes(
    std::uint64_t limit) {
  using Bytes = std::vector<std::uint8_t>;
  Bytes out;
  // A part can be no longer than what is left of an announced body: room
  // for that much, within the caller's limit, saves growing the part piece
  // by piece. Untouched room costs no memory.
  if (limit != kNoBodyLimit && content_length_ && *content_length_ > received_) {
    out.reserve(static_cast<std::size_t>(std::min({limit, *content_length_ - received_, kMostReserved})));
  }
  while (true) {
    auto chunk = co_await read_chunk();
    if (!chunk) co_return failed<Bytes>(chunk.error());
    if (chunk->empty()) co_return out;
    if (chunk->size() > limit - out.size()) co_return failed<Bytes>(too_large("the part", limit));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk->data());
    out.insert(out.end(), bytes, bytes + chunk->size());
  }
}

boost::asio::awaitable<Result<std::string, MultipartError>> MultipartReader::read_text(std::uint64_t limit) {
  const std::optional<std::string> content_type = in_part_ ? parser_.part().content_type : std::nullopt;
  // Two bytes of UTF-16 make at least one byte of text, a byte of any other
  // charset at least one, and a byte-order mark none.
  const std::uint64_t raw_limit = limit >= (kNoBodyLimit - 3) / 2 ? kNoBodyLimit : 2 * limit + 3;
  auto raw = co_await read_bytes(raw_limit);
  if (!raw) {
    if (raw.error().kind == MultipartError::Kind::TooLarge) co_return failed<std::string>(too_large("the text", limit));
    co_return failed<std::string>(raw.error());
  }
  std::string text =
      decode_part_text(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), content_type);
  if (text.size() > limit) co_return failed<std::string>(too_large("the text", limit));
  co_return text;
}

}  // namespace vulo::http
