// The messages between the library and its compile host. Every message is a
// frame: a 4-byte big-endian length, then a 4-byte big-endian header length,
// a JSON header and a binary payload (the asset bytes of a request, the PDF
// of an answer). compile-host.js is the other side of this file.
//
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inkloom/result.h"
#include "typst/asset.h"
#include "typst/world.h"

namespace inkloom::typst {

using Bytes = std::vector<std::uint8_t>;

// The length of a frame's content, from its first four bytes.
std::uint32_t frame_length(std::span<const std::uint8_t, 4> prefix);

struct CompileRequest {
  std::string main;
  std::string_view body;
  std::span<const AssetView> assets;
  std::uint64_t max_pages = 0;
  // A longer PDF is not sent back; only its length is.
  std::uint64_t max_pdf_bytes = 0;
};

// The whole frame, length prefix included. The assets go in as the compiler
// sees them (one per name) and the asset input is derived from them.
Bytes encode_request(const CompileRequest& request);

struct HostAnswer {
  enum class Status : std::uint8_t { Compiled, CompileError, ExportError, Failed };
  Status status = Status::Failed;
  std::uint64_t pages = 0;
  // Compiled and exported: the PDF's length; `pdf` holds it unless it
  // passed the request's maximum.
  std::optional<std::uint64_t> pdf_bytes;
  Bytes pdf;
  std::vector<Diagnostic> diagnostics;  // CompileError
  std::vector<std::string> messages;    // ExportError
  std::string message;                  // Failed
};

// The content of one answer frame (without its length prefix); the error is
// a description of what is wrong with it.
inkloom::Result<HostAnswer, std::string> decode_answer(std::span<const std::uint8_t> content);

// The host's first frame: success when it is ready; otherwise the host's own
// start-up error, or what is wrong with the frame.
inkloom::Result<void, std::string> decode_ready(std::span<const std::uint8_t> content);

}  // namespace inkloom::typst
