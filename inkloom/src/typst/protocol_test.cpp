/*
 * Checks the frame format from both ends: a request is encoded and read back through the scripted
 * host's helpers, and answer and ready frames built by those helpers, or byte by byte, are
 * decoded. The malformed cases each break one rule of the format, so a change to a prefix, a
 * header key or a length check shows up here without a compile host running.
 */
#include "typst/protocol.h"

#include <gtest/gtest.h>

#include "typst/scripted_host.h"

namespace inkloom::typst {
namespace {

namespace json = boost::json;
using testing::frame_content;

TEST(EncodeRequest, CarriesTheTextsTheInputsAndTheVisibleAssetsInOrder) {
  // Two assets share a name and differ in length, 3 bytes against 2, so the size in the header
  // tells which one was sent.
  const std::uint8_t logo[] = {1, 2, 3}, qr[] = {9}, later_logo[] = {4, 5};
  const std::vector<AssetView> assets{
      {"assets/logo.png", logo}, {"assets/qr.svg", qr}, {"assets/logo.png", later_logo}};
  CompileRequest request;
  request.main = "#set page(margin: 10mm)\n#include \"body.typ\"\n";
  // Non-ASCII letters, quotes, control characters and a backslash have to survive JSON escaping
  // unchanged.
  request.body = "Grüße \"quoted\"\n\t\\";
  request.assets = assets;
  request.max_pages = 10;
  request.max_pdf_bytes = 5242880;

  const Bytes frame = encode_request(request);
  ASSERT_GE(frame.size(), 8u);
  // The prefix does not count its own four bytes.
  EXPECT_EQ(frame_length(std::span<const std::uint8_t, 4>(frame.data(), 4)), frame.size() - 4);

  const json::object header = testing::request_header(frame);
  EXPECT_EQ(header.at("main").as_string(), request.main);
  EXPECT_EQ(header.at("body").as_string(), request.body);
  // Three entries although two assets are listed below: the input keeps the repeated name, and
  // drops the folder and the extension.
  EXPECT_EQ(header.at("inputs").at("vulo-assets").as_string(), "logo,qr,logo");
  EXPECT_EQ(header.at("maxPages").to_number<std::uint64_t>(), 10u);
  EXPECT_EQ(header.at("maxPdfBytes").to_number<std::uint64_t>(), 5242880u);
  const json::array& listed = header.at("assets").as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("name").as_string(), "assets/logo.png");
  // Two bytes is the later logo, yet it stands in the first one's place in the list.
  EXPECT_EQ(listed[0].at("size").to_number<std::uint64_t>(), 2u);
  EXPECT_EQ(listed[1].at("name").as_string(), "assets/qr.svg");
  // The payload: the later logo, then the QR code.
  EXPECT_EQ(Bytes(frame.end() - 3, frame.end()), (Bytes{4, 5, 9}));
}

TEST(DecodeAnswer, ReadsEachKindOfAnswer) {
  auto compiled = decode_answer(testing::compiled_frame(3, 10));
  ASSERT_TRUE(compiled);
  EXPECT_EQ(compiled->status, HostAnswer::Status::Compiled);
  EXPECT_EQ(compiled->pages, 3u);
  EXPECT_EQ(compiled->pdf_bytes, 10u);
  EXPECT_EQ(compiled->pdf.size(), 10u);

  // A length without payload bytes is how the host reports a PDF over the request's maximum, so
  // this must decode and leave the refusal to the renderer.
  auto too_long = decode_answer(frame_content({{"status", "compiled"}, {"pages", 1}, {"pdfBytes", 9000000}}));
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->pdf_bytes, 9000000u);
  EXPECT_TRUE(too_long->pdf.empty());

  auto errors = decode_answer(
      frame_content({{"status", "compileError"},
                     {"diagnostics", json::array{json::object{{"severity", 1}, {"message", "expected expression"}},
                                                 json::object{{"severity", 4}, {"message", "import"}}}}}));
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->status, HostAnswer::Status::CompileError);
  // Severity 4 is kept beside the error: decoding passes on the whole list and does not filter it.
  EXPECT_EQ(errors->diagnostics, (std::vector<Diagnostic>{{1, "expected expression"}, {4, "import"}}));

  auto export_error =
      decode_answer(frame_content({{"status", "exportError"}, {"pages", 2}, {"messages", json::array{"a", "b"}}}));
  ASSERT_TRUE(export_error);
  EXPECT_EQ(export_error->pages, 2u);
  EXPECT_EQ(export_error->messages, (std::vector<std::string>{"a", "b"}));
}

TEST(DecodeAnswer, RefusesFramesThatDoNotHoldAnAnswer) {
  // The hand-written cases start at the header length, as decode_answer gets content without the
  // frame prefix. In the second, 50 is announced and 2 bytes follow; in the last, the length 3 is
  // right and the text itself fails to parse.
  const Bytes cases[] = {
      Bytes{0, 0},                                                                       // too short
      Bytes{0, 0, 0, 50, '{', '}'},                                                      // header past the end
      frame_content({{"status", "finished"}}),                                           // unknown status
      frame_content({{"status", "compiled"}}),                                           // no page count
      frame_content({{"status", "compiled"}, {"pages", 1}, {"pdfBytes", 5}}, Bytes{1}),  // wrong PDF length
      Bytes{0, 0, 0, 3, 'n', 'o', 't'},                                                  // not JSON
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_answer(c));
}

TEST(DecodeReady, TellsReadyFromTheHostsOwnStartUpError) {
  EXPECT_TRUE(decode_ready(testing::ready_frame()));
  auto failed = decode_ready(frame_content({{"ready", false}, {"error", "Cannot find module"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot find module");
  // A well-formed frame of the wrong kind is refused too, because it has no boolean "ready".
  EXPECT_FALSE(decode_ready(testing::compiled_frame(1)));
}

}  // namespace
}  // namespace inkloom::typst
