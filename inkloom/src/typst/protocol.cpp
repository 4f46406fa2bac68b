/*
 * Builds request frames and takes answer frames apart. encode_request writes both length prefixes,
 * a JSON header and the asset bytes into one buffer; decode_answer and decode_ready get a frame's
 * content without its first prefix, and both go through split, which checks the lengths and the
 * JSON before a field is read. A malformed frame comes back as a description in the error, while a
 * failure reported by the host in a well-formed answer is a successful decode.
 */
#include "typst/protocol.h"

#include <boost/json.hpp>

namespace inkloom::typst {
namespace json = boost::json;
namespace {

void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The casts come before the shifts because a uint8_t would be promoted to int, where a top byte of
// 0x80 or more lands in the sign bit.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

struct Split {
  json::object header;
  // A view into the content given to split, valid as long as that buffer is.
  std::span<const std::uint8_t> payload;
};

inkloom::Result<Split, std::string> split(std::span<const std::uint8_t> content) {
  if (content.size() < 4) return std::string("frame too short");
  const std::uint32_t header_length = get_u32(content.data());
  // The size check above keeps this subtraction from wrapping. With 6 bytes of content and a
  // header length of 50, 50 > 2 refuses the frame; adding 4 to the length instead could overflow
  // 32 bits.
  if (header_length > content.size() - 4) return std::string("header longer than frame");
  boost::system::error_code ec;
  const std::string_view text(reinterpret_cast<const char*>(content.data() + 4), header_length);
  json::value header = json::parse(text, ec);
  if (ec || !header.is_object()) return std::string("header is not a JSON object");
  return Split{std::move(header.as_object()), content.subspan(4 + header_length)};
}

// Boost.JSON parses a non-negative integer as int64 when it fits and as uint64 above that, so both
// kinds are accepted. A negative number, a fraction or a string counts as absent.
std::optional<std::uint64_t> number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// A missing key and a value of another type both give an empty string, so an answer without a
// status ends as an unknown one.
std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::uint32_t frame_length(std::span<const std::uint8_t, 4> prefix) { return get_u32(prefix.data()); }

Bytes encode_request(const CompileRequest& request) {
  // The asset list and the payload both follow this one order, since the header gives sizes but no
  // offsets. The assets input is built from the full list instead, repeated names included.
  const auto visible = visible_assets(request.assets);
  json::array assets;
  std::uint64_t payload_size = 0;
  for (const AssetView* a : visible) {
    assets.push_back(json::object{{"name", a->name}, {"size", a->bytes.size()}});
    payload_size += a->bytes.size();
  }
  const json::object header{
      {"main", request.main},
      {"body", request.body},
      {"inputs", json::object{{kAssetsInput, assets_input(request.assets)}}},
      {"assets", std::move(assets)},
      {"maxPages", request.max_pages},
      {"maxPdfBytes", request.max_pdf_bytes},
  };
  const std::string head = json::serialize(header);

  Bytes frame;
  frame.reserve(8 + head.size() + payload_size);
  // The first prefix leaves itself out but counts the second: a 100-byte header with 20 payload
  // bytes gives 124, then 100, in a frame of 128 bytes.
  put_u32(frame, static_cast<std::uint32_t>(4 + head.size() + payload_size));
  put_u32(frame, static_cast<std::uint32_t>(head.size()));
  frame.insert(frame.end(), head.begin(), head.end());
  for (const AssetView* a : visible) frame.insert(frame.end(), a->bytes.begin(), a->bytes.end());
  return frame;
}

inkloom::Result<HostAnswer, std::string> decode_answer(std::span<const std::uint8_t> content) {
  auto parts = split(content);
  if (!parts) return parts.error();
  const json::object& h = parts->header;
  const std::string status = text(h, "status");

  HostAnswer answer;
  if (status == "compiled") {
    const auto pages = number(h, "pages");
    if (!pages) return std::string("compiled answer without a page count");
    answer.status = HostAnswer::Status::Compiled;
    answer.pages = *pages;
    answer.pdf_bytes = number(h, "pdfBytes");
    // An empty payload is accepted whatever length was announced; pdf_bytes keeps that length, so
    // the caller can tell a withheld PDF from an empty one.
    if (!parts->payload.empty()) {
      if (!answer.pdf_bytes || *answer.pdf_bytes != parts->payload.size()) {
        return std::string("PDF length does not match its announced size");
      }
      answer.pdf.assign(parts->payload.begin(), parts->payload.end());
    }
  } else if (status == "compileError") {
    answer.status = HostAnswer::Status::CompileError;
    const json::value* list = h.if_contains("diagnostics");
    if (list && list->is_array()) {
      for (const auto& d : list->as_array()) {
        if (!d.is_object()) continue;
        const auto severity = number(d.as_object(), "severity");
        // A diagnostic without a usable severity is taken as an error, so it is not mistaken for a
        // milder one.
        answer.diagnostics.push_back(
            {severity ? static_cast<int>(*severity) : kErrorSeverity, text(d.as_object(), "message")});
      }
    }
  } else if (status == "exportError") {
    answer.status = HostAnswer::Status::ExportError;
    answer.pages = number(h, "pages").value_or(0);
    const json::value* list = h.if_contains("messages");
    if (list && list->is_array()) {
      for (const auto& m : list->as_array()) {
        if (m.is_string()) answer.messages.emplace_back(m.as_string());
      }
    }
  } else if (status == "failed") {
    answer.status = HostAnswer::Status::Failed;
    answer.message = text(h, "message");
  } else {
    return std::string("unknown answer status");
  }
  return answer;
}

inkloom::Result<void, std::string> decode_ready(std::span<const std::uint8_t> content) {
  auto parts = split(content);
  if (!parts) return parts.error();
  const json::value* ready = parts->header.if_contains("ready");
  if (!ready || !ready->is_bool()) return std::string("first frame is not a ready message");
  if (ready->as_bool()) return {};
  return text(parts->header, "error");
}

}  // namespace inkloom::typst
