// libFuzzer target for the multipart/form-data parser.
//
// Input: byte 0 chooses the boundary (a prefix of kBoundaryChars, 1 to 70
// characters: 2 gives "XyZ"), byte 1 seeds the sizes of the pieces the body
// is handed over in, the rest is the body. Every body must give the same
// events whole and in pieces, the parser must hold no more than a piece, a
// delimiter and one part's headers, and a part's text must decode to UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_support.h"
#include "http/multipart_parser.h"

namespace {

using vulo::http::MultipartParser;
namespace fuzz = vulo::fuzz;

constexpr std::string_view kBoundaryChars =
    "XyZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW'()+_,-./:=? ";
static_assert(kBoundaryChars.size() >= 70);

constexpr std::size_t kLargestPiece = 4096;

// The events as text; pieces of content are joined, so a split body must
// give the same text.
std::string transcript(std::string_view boundary, std::string_view body, std::uint32_t seed) {
  MultipartParser parser(boundary);
  std::string out;
  std::string content;
  std::size_t fed = 0;
  std::uint32_t state = seed;
  const auto piece = [&]() -> std::size_t {
    if (seed == 0) return body.size();
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % (seed % 2 == 0 ? 8 : kLargestPiece);
  };
  while (true) {
    const MultipartParser::Event event = parser.next();
    fuzz::check(seed == 0 || parser.buffered() <= kLargestPiece + boundary.size() + 8 + vulo::http::kMaxPartHeaderBytes,
                "the parser holds no more than a piece, a delimiter and one part's headers");
    switch (event) {
      case MultipartParser::Event::NeedInput: {
        if (fed == body.size()) {
          parser.feed_end();
          break;
        }
        const std::size_t n = std::min(piece(), body.size() - fed);
        // Both ways of handing a piece over.
        if (n % 2 == 0) {
          parser.feed(body.substr(fed, n));
        } else {
          parser.feed_owned(std::string(body.substr(fed, n)));
        }
        fed += n;
        break;
      }
      case MultipartParser::Event::Part: {
        const auto& part = parser.part();
        out += "[" + part.name.value_or("-") + "|" + part.file_name.value_or("-") + "|" +
               part.content_type.value_or("-") + "]";
        for (const auto* text : {&part.name, &part.file_name, &part.content_type}) {
          fuzz::check(!*text || vulo::text::is_valid_utf8(**text), "a part's header values are UTF-8");
        }
        content.clear();
        break;
      }
      case MultipartParser::Event::Data:
        fuzz::check(!parser.data().empty(), "a data event carries bytes");
        content += parser.data();
        break;
      case MultipartParser::Event::PartEnd: {
        const std::string text = vulo::http::decode_part_text(content, parser.part().content_type);
        fuzz::check(vulo::text::is_valid_utf8(text), "a part's text decodes to UTF-8");
        out += "{" + content + "}";
        break;
      }
      case MultipartParser::Event::End: return out + ".";
      case MultipartParser::Event::Error: return out + "{" + content + "!" + parser.error();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view boundary = kBoundaryChars.substr(0, data[0] % 70 + 1);
  const std::uint32_t seed = data[1] | 1u << 8;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string whole = transcript(boundary, body, 0);
  fuzz::check(transcript(boundary, body, seed) == whole, "a body gives the same parts in pieces", whole);
  fuzz::check(transcript(boundary, body, seed + 1) == whole, "a body gives the same parts in pieces", whole);
  return 0;
}
