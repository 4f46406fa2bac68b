// The multipart reader on a 5 MiB upload with one file part: the parser
// alone, the whole reader road (pieces from the body, the part collected),
// and a hostile body made of near delimiters.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <random>
#include <string>

#include "http/multipart.h"
#include "http/multipart_parser.h"

namespace {

using vulo::http::MultipartParser;

// The parser's delimiter is CRLF and two dashes before these 37 characters, 41 bytes in all.
constexpr std::string_view kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
constexpr std::size_t kFileBytes = 5 * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

// The fixed seed gives the same bytes on every run, so results can be compared. About one byte in
// 256 is a CR, some 20,000 in 5 MiB, and each makes the parser try a comparison.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::string form_around(const std::string& content) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan.pdf\"\r\n"
         "Content-Type: application/pdf\r\n\r\n" +
         content + "\r\n--" + std::string(kBoundary) + "--\r\n";
}

// Near delimiters only: every CR begins a candidate that fails late.
std::string hostile_content(std::size_t n) {
  // With its last character replaced by an x, a candidate agrees with the delimiter in 40 of its
  // 41 bytes before it is turned down.
  const std::string near = "\r\n--" + std::string(kBoundary.substr(0, kBoundary.size() - 1)) + "x";
  // Filled with whole copies: 127,875 of 41 bytes make 5,242,875 bytes, five short of 5 MiB.
  std::string out;
  while (out.size() + near.size() <= n) out += near;
  return out;
}

void parse(benchmark::State& state, const std::string& body) {
  std::size_t content = 0;
  for (auto _ : state) {
    // A parser that has reached its end stays there, so each iteration needs a new one.
    MultipartParser parser(kBoundary);
    std::size_t fed = 0;
    content = 0;
    for (bool done = false; !done;) {
      switch (parser.next()) {
        case MultipartParser::Event::NeedInput: {
          const std::size_t n = std::min(kPiece, body.size() - fed);
          // Nothing is left to hand over only if the body stops before its closing boundary; the
          // bodies built here report End first.
          if (n == 0) {
            parser.feed_end();
          } else {
            parser.feed(std::string_view(body).substr(fed, n));
          }
          fed += n;
          break;
        }
        case MultipartParser::Event::Data: content += parser.data().size(); break;
        case MultipartParser::Event::End:
        case MultipartParser::Event::Error: done = true; break;
        default: break;
      }
    }
    // Keeps the sum, and with it the work, from being optimized away.
    benchmark::DoNotOptimize(content);
  }
  // The rate counts the framing as well as the content.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ParserOneFilePart(benchmark::State& state) {
  // Static, because the library may call this function several times and the body need be built
  // only once.
  static const std::string body = form_around(random_bytes(kFileBytes));
  parse(state, body);
}
BENCHMARK(BM_ParserOneFilePart)->Unit(benchmark::kMillisecond);

void BM_ParserNearDelimiters(benchmark::State& state) {
  static const std::string body = form_around(hostile_content(kFileBytes));
  parse(state, body);
}
BENCHMARK(BM_ParserNearDelimiters)->Unit(benchmark::kMillisecond);

boost::asio::awaitable<void> read_file_part(vulo::http::Request& request, std::size_t& size) {
  vulo::http::MultipartReader reader(request, kBoundary);
  auto part = co_await reader.next_part();
  if (!part || !*part) co_return;
  // The limit equals the content's size, so the part has to be accepted exactly at its bound.
  auto bytes = co_await reader.read_bytes(kFileBytes);
  size = bytes ? bytes->size() : 0;
}

// Hands out a body held elsewhere in the pieces the reader asks for, as the
// connection does.
class ViewBody final : public vulo::http::BodySource {
 public:
  explicit ViewBody(std::string_view bytes) : bytes_(bytes) {}
  boost::asio::awaitable<vulo::Result<std::string, vulo::http::BodyError>> read(std::uint64_t) override {
    co_return std::string(bytes_);
  }
  boost::asio::awaitable<vulo::Result<std::string, vulo::http::BodyError>> read_some(std::size_t max) override {
    // substr() cuts the length to what is left, so a used-up body gives an empty string.
    const std::string_view piece = bytes_.substr(0, max);
    bytes_.remove_prefix(piece.size());
    co_return std::string(piece);
  }

 private:
  // Not owned: the bytes must outlive this source, as the benchmark's static body does.
  std::string_view bytes_;
};

// From the request's body source to the part's collected bytes.
void BM_ReaderOneFilePart(benchmark::State& state) {
  static const std::string body = form_around(random_bytes(kFileBytes));
  for (auto _ : state) {
    vulo::http::Request::Header header;
    header.method(vulo::http::Method::post);
    header.set(boost::beast::http::field::content_length, std::to_string(body.size()));
    // read_some() uses the source up, so each iteration gets a new one over the same bytes.
    vulo::http::Request request(std::move(header), std::nullopt, std::make_shared<ViewBody>(body));
    std::size_t size = 0;
    boost::asio::io_context io;
    // The coroutine holds references to request and size. Both outlive it, since io.run() below
    // returns only when the work is done.
    boost::asio::co_spawn(io, read_file_part(request, size), boost::asio::detached);
    io.run();
    // The size stays 0 when no part is found or the read fails, so a broken run is reported
    // instead of timed as a fast one.
    if (size != kFileBytes) state.SkipWithError("the part was not read whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReaderOneFilePart)->Unit(benchmark::kMillisecond);

}  // namespace
