// The multipart/form-data framing without any input of its own: a parser that
// is handed the body piece by piece and reports, in body order, each part's
// headers, its content in pieces and its end, then the closing boundary. Also
// the decoding of a text part by the charset its media type names.
//
// It reads hostile input: memory stays bounded by the largest piece handed
// to it plus the delimiter and one part's headers, and every byte is looked
// at a bounded number of times, however the body is split.
//
// A plain value: one thread drives one parser; different parsers share
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vulo::http {

// What a part's headers say about it.
struct PartHeaders {
  // The name and filename parameters of Content-Disposition; absent when the
  // header or the parameter is missing.
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  // The Content-Type header's value as sent, surrounding blanks removed;
  // absent without the header.
  std::optional<std::string> content_type;

  bool operator==(const PartHeaders&) const = default;
};

// One part's header block may hold this much (the blank line included).
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;

class MultipartParser {
 public:
  enum class Event : std::uint8_t {
    NeedInput,  // everything handed over is used: feed() more, or feed_end()
    Part,       // a part begins: part() holds its headers
    Data,       // data() holds the next piece of the part's content
    PartEnd,    // the part's content is complete
    End,        // the closing boundary; nothing after it is read
    Error,      // the body is not well-formed multipart: error() says why
  };

  // `boundary` as the media type's parameter gives it (1 to 70 characters).
  explicit MultipartParser(std::string_view boundary);

  // Hands over the next piece of the body. Views from data() become invalid.
  void feed(std::string_view bytes);
  // The same, taking the piece over without a copy when nothing of the
  // pieces before is still held.
  void feed_owned(std::string&& bytes);
  // The body has ended.
  void feed_end();

  // The next event. End and Error repeat once reached.
  Event next();

  const PartHeaders& part() const { return part_; }
  std::string_view data() const { return data_; }
  const std::string& error() const { return error_; }
  // Bytes handed over and not yet used: what the parser holds on to.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  enum class State : std::uint8_t { Preamble, AfterDelimiter, Padding, Headers, Content, End, Error };
  // The header that a folded line continues.
  enum class Folding : std::uint8_t { None, Disposition, ContentType, Other };

  struct Match {
    std::size_t at;  // where the delimiter or a start of it begins; the end of the input when nowhere
    bool whole;
  };
  Match find_delimiter(std::size_t from) const;
  Event need_input(std::string_view ended_message);
  Event fail(std::string message);
  // One header line: nothing when it was used and the next may follow.
  std::optional<Event> header_line();
  void keep_header(std::string_view line);
  void finish_headers();

  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;
  std::size_t pos_ = 0;   // first byte of buffer_ not yet used
  std::size_t scan_ = 0;  // where the next search in buffer_ starts
  bool ended_ = false;
  State state_ = State::Preamble;

  std::size_t header_bytes_ = 0;
  std::optional<std::string> disposition_;
  std::optional<std::string> content_type_;
  Folding folding_ = Folding::None;

  PartHeaders part_;
  std::string_view data_;
  std::string error_;
};

// The content of a text part as UTF-8: in the charset that `content_type`'s
// charset parameter names (UTF-8 without one, or when the name is not known),
// a leading byte-order mark deciding over the name and dropped. Undecodable
// bytes become U+FFFD. Known: UTF-8, UTF-16LE, UTF-16BE and windows-1252 (with
// ISO-8859-1 and US-ASCII, as browsers read them).
std::string decode_part_text(std::string_view bytes, const std::optional<std::string>& content_type);

}  // namespace vulo::http
