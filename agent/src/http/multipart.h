// MultipartReader: reads a request's multipart/form-data body from the
// connection as the handler asks for it: the next part's headers, then that
// part's content piece by piece, whole up to a limit, or as text. Nothing is
// read ahead of what the handler asks for beyond one piece of the body, so
// a handler can refuse a part as soon as it passes its limit, and the body
// itself is read no further than the request's body limit.
//
// A reader belongs to the connection task that serves its request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "http/multipart_parser.h"
#include "http/request.h"

namespace vulo::http {

struct MultipartError {
  enum class Kind : std::uint8_t {
    TooLarge,  // the part holds more than the limit the handler read it with
    Invalid,   // the body is not well-formed multipart, ends early, passes the body limit or cannot be read
  };
  Kind kind;
  std::string message;  // what went wrong, for the handler's answer

  bool operator==(const MultipartError&) const = default;
};

class MultipartReader {
 public:
  // `boundary` as multipart_boundary gives it. The body is read through
  // `request` (which must outlive the reader), at most
  // request.body_limit() bytes of it.
  MultipartReader(Request& request, std::string_view boundary);

  // The headers of the next part, or nothing once the closing boundary has
  // been read. What is left of the part before is read and dropped.
  boost::asio::awaitable<Result<std::optional<PartHeaders>, MultipartError>> next_part();

  // The next piece of the current part's content; an empty piece at its end
  // (and before the first part or after the last). The view holds until the
  // reader's next call.
  boost::asio::awaitable<Result<std::string_view, MultipartError>> read_chunk();

  // The rest of the current part, failing with TooLarge as soon as it
  // passes `limit` bytes.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>, MultipartError>> read_bytes(
      std::uint64_t limit = kNoBodyLimit);

  // The rest of the current part as UTF-8 text in the charset of its
  // Content-Type (decode_part_text), failing with TooLarge when the text
  // passes `limit` bytes; a raw content too long for any text within the
  // limit is refused without being read to its end.
  boost::asio::awaitable<Result<std::string, MultipartError>> read_text(std::uint64_t limit = kNoBodyLimit);

  // How much of the body was read (the closing boundary may leave the
  // epilogue unread).
  std::uint64_t body_bytes_read() const { return received_; }

 private:
  boost::asio::awaitable<Result<MultipartParser::Event, MultipartError>> pull();
  boost::asio::awaitable<std::optional<MultipartError>> fetch();

  Request& request_;
  MultipartParser parser_;
  std::uint64_t limit_;
  std::optional<std::uint64_t> content_length_;  // as the request announces it
  std::uint64_t received_ = 0;
  bool overrun_ = false;  // the body holds more than the limit allows
  bool in_part_ = false;  // a part began and its end has not been reached
  std::optional<MultipartError> failure_;
};

}  // namespace vulo::http
