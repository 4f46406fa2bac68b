/*
 * Tests the parser alone, the decoding of text parts, and the reader on top of a request body.
 * Parser and reader both turn a body into the same short transcript, so one table of bodies with
 * expected transcripts serves both and shows that they agree. Each body is also cut in different
 * ways, because a cut may fall inside a delimiter, a line break or a header. PieceBody stands in
 * for the connection: it sets the size of the pieces, records what was asked for and can fail at
 * the end. The reader's tests add the limits on a part, on decoded text and on the whole body.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/multipart_parser.h"

namespace vulo::http {
namespace {

using Event = MultipartParser::Event;

constexpr std::string_view kBoundary = "XyZ";

// A missing value shows as "-" and an empty one as nothing, so `filename=""` and no filename look
// different: `[N||-]` against `[N|-|-]`.
std::string shown(const std::optional<std::string>& value) { return value ? *value : "-"; }

std::string shown(const PartHeaders& part) {
  return "[" + shown(part.name) + "|" + shown(part.file_name) + "|" + shown(part.content_type) + "]";
}

// What the parser makes of `body`, handed over in pieces whose sizes
// `piece` chooses from the count already handed over: each part as
// [name|file name|type]{content}, then "." for the closing boundary or "!"
// and the fault.
std::string transcript(std::string_view body, const std::function<std::size_t(std::size_t)>& piece) {
  // `piece` must return at least 1. With 0, `fed` would stand still and the loop would not end.
  MultipartParser parser(kBoundary);
  std::size_t fed = 0;
  std::string out;
  while (true) {
    switch (parser.next()) {
      case Event::NeedInput:
        // An empty body comes here at the first request and is ended without a feed.
        if (fed == body.size()) {
          parser.feed_end();
        } else {
          const std::size_t n = std::min(piece(fed), body.size() - fed);
          parser.feed(body.substr(fed, n));
          fed += n;
        }
        break;
      case Event::Part: out += shown(parser.part()) + "{"; break;
      case Event::Data:
        // Checked here, so every body in every split proves that a Data event brings at least one
        // byte.
        EXPECT_FALSE(parser.data().empty());
        out += parser.data();
        break;
      case Event::PartEnd: out += "}"; break;
      case Event::End: return out + ".";
      case Event::Error: return out + "!" + parser.error();
    }
  }
}

std::string whole(std::string_view body) {
  return transcript(body, [&](std::size_t) { return body.size(); });
}

// Ends the header line only; the caller adds another CRLF to close the header block.
std::string disposition(std::string_view name) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n";
}

// Written out here with the transcript's "!" in front, so a change of the parser's messages has to
// be made here as well.
const std::string kEndedEarly = "!the body ends before the closing boundary";
const std::string kBadBoundaryLine = "!a boundary is followed by something other than a line break";
const std::string kBadHeader = "!a part header line is malformed";

struct FormCase {
  const char* name;
  std::string body;
  std::string expected;
};

// The reader's tests run these cases too, so a new one must hold for both. In the near-delimiter
// case `\r\r\n--XyZ--` ends the content with one CR: the first CR belongs to the part and the
// second begins the delimiter.
const std::vector<FormCase>& form_cases() {
  static const std::vector<FormCase> cases = {
      {"two parts",
       "--XyZ\r\n" + disposition("a") + "\r\nhello\r\n--XyZ\r\n" +
           "Content-Disposition: form-data; name=\"file\"; filename=\"r.pdf\"\r\nContent-Type: application/pdf\r\n\r\n"
           "%PDF\r\n\r\n--XyZ--\r\n",
       "[a|-|-]{hello}[file|r.pdf|application/pdf]{%PDF\r\n}."},
      {"preamble, padding and epilogue",
       "ignored\r\n--XyZ \t\r\n" + disposition("a") + "\r\nx\r\n--XyZ\t\r\n\r\ny\r\n--XyZ--  junk\r\nmore",
       "[a|-|-]{x}[-|-|-]{y}."},
      {"a preamble line that only looks like a boundary", "x--XyZ\r\n--XyZ\r\n\r\nz\r\n--XyZ--", "[-|-|-]{z}."},
      {"a first boundary after an empty line", "\r\n--XyZ\r\n\r\nz\r\n--XyZ--", "[-|-|-]{z}."},
      {"near delimiters are content", "--XyZ\r\n\r\na\r\n--XyY\r\n-\r\r\n--Xy--XyZ\n--XyZ\r\r\n--XyZ--",
       "[-|-|-]{a\r\n--XyY\r\n-\r\r\n--Xy--XyZ\n--XyZ\r}."},
      {"empty parts", "--XyZ\r\n\r\n\r\n--XyZ\r\n" + disposition("e") + "\r\n\r\n--XyZ--", "[-|-|-]{}[e|-|-]{}."},
      {"no parts", "--XyZ--", "."},
      {"header names in any case, values trimmed",
       "--XyZ\r\ncontent-disposition:form-data;name=f;filename=a b.PNG \r\nCONTENT-TYPE:  Image/PNG; q=1 \r\n\r\n"
       "p\r\n--XyZ--",
       "[f|a b.PNG|Image/PNG; q=1]{p}."},
      {"quoted values run to the next quote",
       "--XyZ\r\nContent-Disposition: form-data; filename=\"a;b\\c.pdf\" ; name=\"n\"x; other\r\n\r\nq\r\n--XyZ--",
       "[n|a;b\\c.pdf|-]{q}."},
      {"a closing quote that is missing", "--XyZ\r\nContent-Disposition: form-data; name=\"open\r\n\r\nq\r\n--XyZ--",
       "[open|-|-]{q}."},
      {"the first of repeated headers and parameters",
       "--XyZ\r\n" + disposition("one") + disposition("two") +
           "Content-Type: text/plain\r\nContent-Type: image/png\r\nX: 1\r\n\r\nq\r\n--XyZ--",
       "[one|-|text/plain]{q}."},
      {"parameter names in any case",
       "--XyZ\r\nContent-Disposition: form-data; NAME=\"N\"; FileName=\"\"\r\n\r\nq\r\n--XyZ--", "[N||-]{q}."},
      {"folded header lines",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\nX-Other: a\r\n\tb\r\n\r\nq\r\n--XyZ--",
       "[folded|-|-]{q}."},
      {"file names as UTF-8",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\xC3\xA9t\xFF.pdf\"\r\n\r\nq\r\n--XyZ--",
       "[f|\xC3\xA9t\xEF\xBF\xBD.pdf|-]{q}."},
      {"a disposition without parameters", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nq\r\n--XyZ--",
       "[-|-|-]{q}."},
      // Broken bodies.
      {"no boundary at all", "just text\r\n--XyY--", "!the body holds no boundary"},
      {"an empty body", "", "!the body holds no boundary"},
      {"ends inside a part", "--XyZ\r\n\r\nabc\r\n--Xy", "[-|-|-]{abc" + kEndedEarly},
      {"ends after a boundary", "--XyZ\r\n\r\nabc\r\n--XyZ", "[-|-|-]{abc}" + kEndedEarly},
      {"ends after half a closing mark", "--XyZ-", kEndedEarly},
      {"ends in the padding", "--XyZ  \r", kEndedEarly},
      {"ends inside the headers", "--XyZ\r\nContent-Type: text/plain\r\n", kEndedEarly},
      {"a longer boundary", "--XyZW\r\n\r\nq\r\n--XyZ--", kBadBoundaryLine},
      {"a bare line feed after a boundary", "--XyZ\n\r\nq\r\n--XyZ--", kBadBoundaryLine},
      {"one dash after a boundary", "--XyZ\r\n\r\nq\r\n--XyZ-\r\n", "[-|-|-]{q}" + kBadBoundaryLine},
      {"padding before the closing mark", "--XyZ --", kBadBoundaryLine},
      {"a header line without a colon", "--XyZ\r\nContent-Type text/plain\r\n\r\nq\r\n--XyZ--", kBadHeader},
      {"a header line without a name", "--XyZ\r\n: x\r\n\r\nq\r\n--XyZ--", kBadHeader},
      {"a folded first header line", "--XyZ\r\n name=x\r\n\r\nq\r\n--XyZ--", kBadHeader},
  };
  return cases;
}

TEST(MultipartParser, ReadsWellFormedAndBrokenBodies) {
  for (const FormCase& c : form_cases()) EXPECT_EQ(whole(c.body), c.expected) << c.name;
}

TEST(MultipartParser, HowTheBodyIsSplitChangesNothing) {
  for (const FormCase& c : form_cases()) {
    SCOPED_TRACE(c.name);
    // The unsplit result is the yardstick, so a failure here points at the splitting and not at
    // the case itself.
    const std::string expected = whole(c.body);
    EXPECT_EQ(transcript(c.body, [](std::size_t) { return 1; }), expected) << "a byte at a time";
    // The sizes vary with the position: 2 at 0, 4 at 2, then 2 at 6, and so on.
    EXPECT_EQ(transcript(c.body, [](std::size_t fed) { return fed % 3 + 2; }), expected) << "pieces of 2 to 4";
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      // The first piece ends at `cut`. The second asks for more than is left and is cut down to
      // the rest, so each inner position is tried as the seam.
      auto split = [cut, &c](std::size_t fed) { return fed < cut ? cut : c.body.size(); };
      EXPECT_EQ(transcript(c.body, split), expected) << "cut at " << cut;
    }
  }
}

TEST(MultipartParser, BoundsThePartHeaders) {
  // For a block of 16384 the filler has 16377 letters: 3 for `X: `, 16377, 2 for its CRLF and 2
  // for the blank line.
  const auto body_with_header_block = [](std::size_t block) {
    // The block: the filler line and the blank line after it.
    const std::string filler = "X: " + std::string(block - 4 - 3, 'h') + "\r\n";
    return "--XyZ\r\n" + filler + "\r\nq\r\n--XyZ--";
  };
  // Exactly at the bound is accepted; one byte more, below, is not.
  EXPECT_EQ(whole(body_with_header_block(kMaxPartHeaderBytes)), "[-|-|-]{q}.");
  const std::string over = body_with_header_block(kMaxPartHeaderBytes + 1);
  EXPECT_EQ(whole(over), "!a part's headers are larger than 16384 bytes");
  // In pieces of 1000 the bound is passed while the line is still unfinished, which is another
  // branch of the parser with the same message.
  EXPECT_EQ(transcript(over, [](std::size_t) { return 1000; }), whole(over));
  // A header block that never ends is refused once it passes the bound, not
  // at the end of the body.
  MultipartParser parser(kBoundary);
  parser.feed("--XyZ\r\nX: ");
  EXPECT_EQ(parser.next(), Event::NeedInput);
  std::size_t fed = 0;
  Event event = Event::NeedInput;
  // The second condition stops the loop if the parser should fail to refuse the line.
  while (event == Event::NeedInput && fed < 2 * kMaxPartHeaderBytes) {
    parser.feed(std::string(100, 'h'));
    fed += 100;
    event = parser.next();
  }
  EXPECT_EQ(event, Event::Error);
  // With the 3 bytes of `X: ` already held, the fault comes when 16400 letters have been fed,
  // inside the bound plus one piece.
  EXPECT_LE(fed, kMaxPartHeaderBytes + 100);
}

TEST(MultipartParser, HoldsOnlyAPieceAndTheStartOfADelimiter) {
  MultipartParser parser(kBoundary);
  parser.feed(std::string(100000, 'p') + "\r\n--Xy");  // a preamble is dropped as it comes
  EXPECT_EQ(parser.next(), Event::NeedInput);
  // The six bytes `\r\n--Xy` are kept because they may still become the delimiter.
  EXPECT_EQ(parser.buffered(), 6u);
  // The Z completes the delimiter, the first CRLF ends its line and the second is the blank line
  // of a part without headers.
  parser.feed("Z\r\n\r\n");
  ASSERT_EQ(parser.next(), Event::Part);
  std::size_t content = 0;
  // The CR at the end has to be held back each time. The next piece starts with a c, which shows
  // that the CR was content after all.
  const std::string piece = std::string(65535, 'c') + "\r";
  for (int i = 0; i < 100; ++i) {
    parser.feed(piece);
    for (Event event = parser.next(); event != Event::NeedInput; event = parser.next()) {
      ASSERT_EQ(event, Event::Data);
      content += parser.data().size();
    }
    EXPECT_LE(parser.buffered(), 1u);  // the CR that may begin a delimiter
  }
  // Now the held CR does begin the delimiter, so PartEnd follows with no Data before it.
  parser.feed("\n--XyZ--");
  EXPECT_EQ(parser.next(), Event::PartEnd);
  EXPECT_EQ(parser.next(), Event::End);
  // One less than what was fed, 6,553,599 bytes, because the last CR went to the delimiter.
  EXPECT_EQ(content, 100u * piece.size() - 1);
}

TEST(DecodePartText, UsesTheCharsetOfThePart) {
  struct Case {
    std::optional<std::string> type;
    std::string bytes;
    std::string text;
  };
  // Strings with zero bytes are given their length, since the literal alone would stop at the
  // first zero. The UTF-16 row with D8 3D DE 00 is a surrogate pair for U+1F600. In the row
  // `\x00\xDC!` a lone surrogate and half a unit each become U+FFFD.
  const Case cases[] = {
      {std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
      {std::nullopt, "a\xFF\xC3z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"text/plain", "\xE9", "\xEF\xBF\xBD"},
      {"text/plain; charset=ISO-8859-1", "\xE9\x80\x81", "\xC3\xA9\xE2\x82\xAC\xC2\x81"},
      {"text/plain;CHARSET= \"us-ascii\" ", "\xA0", "\xC2\xA0"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=UTF-16BE", std::string("\0h\xD8\x3D\xDE\x00", 6), "h\xF0\x9F\x98\x80"},
      {"text/plain; charset=utf-16", std::string("\x00\xDC!", 3), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"text/plain; charset=klingon", "caf\xC3\xA9", "caf\xC3\xA9"},
      // A byte-order mark decides over the name and is dropped.
      {"text/plain; charset=latin1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {std::nullopt, std::string("\xFF\xFEh\0", 4), "h"},
      {"text/plain; charset=utf-8", std::string("\xFE\xFF\0h", 4), "h"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_part_text(c.bytes, c.type), c.text) << shown(c.type);
}

// A body that hands out at most `piece` bytes per read, or fails after
// handing out all of it.
class PieceBody final : public BodySource {
 public:
  // `breaks` turns the empty result at the end of the bytes into a read error, so a test can tell
  // whether the end was reached.
  PieceBody(std::string bytes, std::size_t piece, bool breaks = false)
      : bytes_(std::move(bytes)), piece_(piece), breaks_(breaks) {}

  boost::asio::awaitable<Result<std::string, BodyError>> read(std::uint64_t) override { co_return std::move(bytes_); }
  boost::asio::awaitable<Result<std::string, BodyError>> read_some(std::size_t max) override {
    // Recorded before the size is cut down, so the test sees what the reader asked for and not
    // what it got.
    asked_.push_back(max);
    // Once everything is handed out this is 0 and the result an empty string.
    const std::size_t n = std::min({max, piece_, bytes_.size() - handed_out_});
    if (n == 0 && breaks_) {
      co_return Result<std::string, BodyError>(boost::system::in_place_error,
                                               BodyError{BodyError::Kind::Read, "connection reset"});
    }
    std::string out = bytes_.substr(handed_out_, n);
    handed_out_ += n;
    co_return out;
  }

  std::vector<std::size_t> asked_;

 private:
  std::string bytes_;
  std::size_t piece_;
  bool breaks_;
  std::size_t handed_out_ = 0;
};

Request request_with(std::shared_ptr<BodySource> body, std::uint64_t limit = kNoBodyLimit) {
  Request::Header header;
  header.method(Method::post);
  header.target("/form");
  header.version(11);
  Request request(std::move(header), std::nullopt, std::move(body));
  request.set_body_limit(limit);
  return request;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  // An optional, so that T needs no default constructor.
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr error, T value) {
    // Thrown inside the handler, the exception leaves through io.run() and fails the test that
    // called run().
    if (error) std::rethrow_exception(error);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

std::string shown(const MultipartError& error) {
  return (error.kind == MultipartError::Kind::TooLarge ? "!too large: " : "!") + error.message;
}

// The transcript of the parser's test, made by the reader: parts named "skip"
// are passed over unread, "text" parts are read as text under `text_limit`,
// and every other part chunk by chunk.
boost::asio::awaitable<std::string> read_form(Request& request, std::uint64_t text_limit = kNoBodyLimit) {
  // The output follows transcript() sign for sign, or the shared table could not be used for both.
  MultipartReader reader(request, kBoundary);
  std::string out;
  while (true) {
    auto part = co_await reader.next_part();
    if (!part) co_return out + shown(part.error());
    // A result without a part stands for the closing boundary.
    if (!*part) co_return out + ".";
    out += shown(**part) + "{";
    // Nothing is read from this part, so the next next_part() has to get past its content by
    // itself.
    if ((*part)->name == "skip") {
      out += "skipped}";
      continue;
    }
    if ((*part)->name == "text") {
      // A failed read leaves the part's brace open in the transcript, which shows that the fault
      // came inside the part.
      auto text = co_await reader.read_text(text_limit);
      if (!text) co_return out + shown(text.error());
      out += *text + "}";
      continue;
    }
    while (true) {
      auto chunk = co_await reader.read_chunk();
      if (!chunk) co_return out + shown(chunk.error());
      // An empty chunk marks the end of the part, not a pause in the input.
      if (chunk->empty()) break;
      out += *chunk;
    }
    out += "}";
  }
}

TEST(MultipartReader, ReadsWhatTheParserReadsWhateverTheBodyGivesAtOnce) {
  for (const FormCase& c : form_cases()) {
    // One byte, an odd size that falls across the line breaks, and 1 MiB, which holds each of
    // these bodies whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      Request request = request_with(std::make_shared<PieceBody>(c.body, piece));
      EXPECT_EQ(run(read_form(request)), c.expected) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(MultipartReader, PassesOverPartsAndDecodesTextParts) {
  // The byte 0x80 is the euro sign in windows-1252. The second text part names no charset, so its
  // C3 A9 is read as UTF-8 and its stray FF becomes U+FFFD. The skipped parts stand first and
  // last, and the last one is empty.
  const std::string body = "--XyZ\r\n" + disposition("skip") + "\r\nnot read\r\n--XyZ\r\n" + disposition("text") +
                           "Content-Type: text/plain; charset=windows-1252\r\n\r\n\x80 5\r\n--XyZ\r\n" +
                           disposition("text") + "\r\n\xC3\xA9\xFF\r\n--XyZ\r\n" + disposition("skip") +
                           "\r\n\r\n--XyZ--";
  Request request = request_with(std::make_shared<StringBody>(body));
  EXPECT_EQ(run(read_form(request)),
            "[skip|-|-]{skipped}[text|-|text/plain; charset=windows-1252]{\xE2\x82\xAC 5}"
            "[text|-|-]{\xC3\xA9\xEF\xBF\xBD}[skip|-|-]{skipped}.");
}

TEST(MultipartReader, RefusesAPartAsSoonAsItPassesItsLimit) {
  struct Case {
    std::string content;
    std::uint64_t limit;
    bool accepted;
  };
  // Each limit is tried at the exact size and one byte above it, for a small and a large part; an
  // empty part must pass a limit of 0.
  const Case cases[] = {
      {"", 0, true},
      {std::string(10, 'b'), 10, true},
      {std::string(11, 'b'), 10, false},
      {std::string(300000, 'b'), 300000, true},
      {std::string(300001, 'b'), 300000, false},
  };
  for (const Case& c : cases) {
    const std::string body = "--XyZ\r\n" + disposition("file") + "\r\n" + c.content + "\r\n--XyZ--";
    // The source fails after its last byte. An accepted part still succeeds, because its closing
    // delimiter is seen before that.
    auto source = std::make_shared<PieceBody>(body, 1000, true);
    Request request = request_with(source);
    // The lambda captures nothing and takes what it needs as parameters, so the coroutine does not
    // depend on the lambda object. The request is held by reference and outlives run().
    auto read = [](Request& r, std::uint64_t limit) -> boost::asio::awaitable<std::string> {
      MultipartReader reader(r, kBoundary);
      auto part = co_await reader.next_part();
      if (!part || !*part) co_return "no part";
      auto bytes = co_await reader.read_bytes(limit);
      // Puts the number of bytes read at the end of the message, where the check below can parse
      // it.
      if (!bytes) co_return shown(bytes.error()) + " after " + std::to_string(reader.body_bytes_read());
      co_return "read " + std::to_string(bytes->size());
    };
    const std::string got = run(read(request, c.limit));
    if (c.accepted) {
      EXPECT_EQ(got, "read " + std::to_string(c.content.size()));
    } else {
      // Refused within a piece of the limit, long before the end of a large
      // body (which would be a read failure here).
      const std::string prefix = "!too large: the part is larger than " + std::to_string(c.limit) + " bytes after ";
      ASSERT_TRUE(got.starts_with(prefix)) << got;
      // The slack covers the 54 bytes before the content and the piece of up to 1000 bytes in
      // which the limit is passed.
      EXPECT_LE(std::stoull(got.substr(prefix.size())), c.limit + 2000);
    }
  }
}

TEST(MultipartReader, LimitsATextByItsDecodedSize) {
  struct Case {
    std::string type;
    std::string content;
    std::uint64_t limit;
    std::string expected;
  };
  // The count is of UTF-8 bytes after decoding. `\xE9t\xE9` is 3 bytes in the body but 3 + 1 + 3 =
  // 7 decoded, over the limit of 5, while 10 bytes of UTF-16 become 5 and pass.
  const Case cases[] = {
      {"text/plain", "\xC3\xA9t\xC3\xA9", 5, "\xC3\xA9t\xC3\xA9}."},
      {"text/plain", "\xC3\xA9t\xC3\xA9!", 5, "!too large: the text is larger than 5 bytes"},
      {"text/plain", "\xE9t\xE9", 5, "!too large: the text is larger than 5 bytes"},  // FFFD takes three bytes
      {"text/plain; charset=utf-16le", std::string("a\0b\0c\0d\0e\0", 10), 5, "abcde}."},
      {"text/plain; charset=utf-16le", std::string("a\0b\0c\0d\0e\0f\0", 12), 5,
       "!too large: the text is larger than 5 bytes"},
      {"text/plain", std::string(100000, 'q'), 2048, "!too large: the text is larger than 2048 bytes"},
  };
  for (const Case& c : cases) {
    const std::string body =
        "--XyZ\r\n" + disposition("text") + "Content-Type: " + c.type + "\r\n\r\n" + c.content + "\r\n--XyZ--";
    Request request = request_with(std::make_shared<StringBody>(body));
    const std::string got = run(read_form(request, c.limit));
    // `expected` begins after the opening brace: an accepted text closes with `}.`, a refused one
    // goes straight to the fault.
    EXPECT_EQ(got, "[text|-|" + c.type + "]{" + c.expected) << c.type << " " << c.content.size();
  }
}

TEST(MultipartReader, TheBodyLimitFailsThePartInProgress) {
  // The head is 54 bytes and the whole body 1063: 54, then 1000 of content, then 9 for
  // `\r\n--XyZ--`.
  const std::string head = "--XyZ\r\n" + disposition("file") + "\r\n";
  const std::string body = head + std::string(1000, 'f') + "\r\n--XyZ--";
  struct Case {
    std::uint64_t limit;
    std::string expected;
  };
  // With a limit of 1062 only the last dash is out of reach, so the part is complete and closed
  // before the fault. With 64, ten bytes of content come through first. With 5, not even the first
  // boundary is read in full.
  const Case cases[] = {
      // What follows the closing boundary is never read.
      {body.size(), "[file|-|-]{" + std::string(1000, 'f') + "}."},
      {body.size() - 1, "[file|-|-]{" + std::string(1000, 'f') + "}!the request body is larger than " +
                            std::to_string(body.size() - 1) + " bytes"},
      {head.size() + 10, "[file|-|-]{" + std::string(10, 'f') + "!the request body is larger than " +
                             std::to_string(head.size() + 10) + " bytes"},
      {5, "!the request body is larger than 5 bytes"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{64}, std::size_t{1} << 20}) {
      // The epilogue makes the source longer than each of the limits, so success at 1063 depends
      // on stopping at the closing boundary.
      auto source = std::make_shared<PieceBody>(body + "\r\nepilogue", piece);
      Request request = request_with(source, c.limit);
      const std::string got = run(read_form(request));
      EXPECT_EQ(got, c.expected) << "limit " << c.limit << ", pieces of " << piece;
      // One byte above the limit is enough to learn that the body is too large, so no request may
      // ask for more than that.
      for (std::size_t asked : source->asked_) EXPECT_LE(asked, c.limit + 1);
    }
  }
  // The epilogue beyond a closing boundary does not count.
  const std::string with_epilogue = body + "\r\n" + std::string(5000, 'e');
  // The limit leaves room for the CRLF after the boundary but not for the 5000 bytes behind it.
  Request request = request_with(std::make_shared<StringBody>(with_epilogue), body.size() + 2);
  EXPECT_EQ(run(read_form(request)), cases[0].expected);
}

TEST(MultipartReader, ABodyThatCannotBeReadFailsWithItsReason) {
  const std::string body = "--XyZ\r\n" + disposition("file") + "\r\nabc";
  // The pieces of 4 do not line up with the content, yet all of `abc` is delivered before the
  // fault is reported.
  Request request = request_with(std::make_shared<PieceBody>(body, 4, true));
  EXPECT_EQ(run(read_form(request)), "[file|-|-]{abc!could not read the request body: connection reset");

  // Between parts the fault is the next part's.
  Request between = request_with(std::make_shared<PieceBody>("--XyZ\r\n\r\nabc\r\n--XyZ", 4, true));
  // The delimiter is complete, so the part closes; what follows the boundary is missing, and the
  // next call to next_part() reports that.
  EXPECT_EQ(run(read_form(between)), "[-|-|-]{abc}!could not read the request body: connection reset");
}

}  // namespace
}  // namespace vulo::http
