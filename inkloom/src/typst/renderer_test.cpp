// The rendering road, first against scripted hosts (the media, the limits and
// the errors), then against the real engine in compile hosts started
// from the runtime files beside this test executable.
#include "typst/renderer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "typst/runtime.h"
#include "typst/scripted_host.h"

namespace inkloom::typst {
namespace {

using escpos::RenderError;
using escpos::RenderErrorKind;
using testing::compiled_frame;
using testing::eventually;
using testing::host_answering;
using testing::ScriptedLauncher;

// The bytes of a text that outlives the test (a literal), for an asset.
std::span<const std::uint8_t> literal(std::string_view s) {
  // No copy is made, and the size leaves out the literal's closing null character.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Ten pages and 5 MiB (5 * 1024 * 1024 bytes); the expected error texts in these tests repeat both
// numbers.
TypstLimits built_in_limits() { return {10, 5242880}; }

TypstCompilerOptions scripted_options() {
  TypstCompilerOptions options;
  options.faketime_library = faketime_library_path();
  return options;
}

// ---- against scripted hosts ----

TEST(RenderTypst, RefusedMediaNeverReachACompileHost) {
  // No script is added, and the empty command list at the end shows that no host was even asked
  // for. The label is 1 mm too narrow, and 570 dots is 71.25 times 8.
  auto launcher = std::make_shared<ScriptedLauncher>();
  TypstCompiler compiler(scripted_options(), launcher);
  auto label = render_typst(compiler, "Label", {}, TypstMedium::labels(9, 50), built_in_limits());
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), RenderError::invalid_request("Invalid label page dimensions"));
  auto dots = render_typst(compiler, "Receipt", {}, TypstMedium::thermal80(570), built_in_limits());
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message(), "invalid request: dotWidth must be a non-zero multiple of 8");
  EXPECT_TRUE(launcher->commands().empty());
}

TEST(RenderTypst, SendsTheMainFileTheBodyAndTheLimitsToTheHost) {
  auto launcher = std::make_shared<ScriptedLauncher>();
  // The script stays in a variable of its own so that the frame sent to the host can be read after
  // the job.
  auto script = host_answering({compiled_frame(1)});
  launcher->add(script);
  TypstCompiler compiler(scripted_options(), launcher);
  const std::uint8_t logo[] = {1};
  const std::vector<AssetView> assets{{"assets/tenant-logo.png", logo}};

  auto pdf = render_typst(compiler, "= Receipt\n", assets, TypstMedium::thermal80(576), built_in_limits());
  ASSERT_TRUE(pdf);
  // compiled_frame makes a 64-byte PDF when no size is given; all of it has to come through.
  EXPECT_EQ(pdf->size(), 64u);
  const auto header = testing::request_header(script->sent.at(0));
  EXPECT_EQ(header.at("main").as_string(),
            "#set page(width: 72.07mm, height: auto, margin: 0mm)\n#include \"body.typ\"\n");
  EXPECT_EQ(header.at("body").as_string(), "= Receipt\n");
  EXPECT_EQ(header.at("inputs").at("vulo-assets").as_string(), "tenant-logo");
  EXPECT_EQ(header.at("maxPages").to_number<std::uint64_t>(), 10u);
  EXPECT_EQ(header.at("maxPdfBytes").to_number<std::uint64_t>(), 5242880u);
}

TEST(RenderTypst, HoldsTheCompiledDocumentAgainstItsLimits) {
  namespace json = boost::json;
  // One answer from the host and the error it must become, with a name to print on failure.
  struct Case {
    const char* what;
    Bytes answer;
    RenderError error;
  };
  // The answers are all well formed, so the errors come from the checks after decoding. The
  // eleven-page answer names no PDF length and is still refused for its pages, as that check comes
  // first. The last but one announces 5242881 bytes, one over the maximum, and carries none of
  // them.
  const Case cases[] = {
      {"eleven pages", testing::frame_content({{"status", "compiled"}, {"pages", 11}}),
       RenderError::limit_exceeded("document has 11 pages; maximum is 10")},
      {"no page", testing::frame_content({{"status", "compiled"}, {"pages", 0}}),
       RenderError::typst_compile("document has no pages")},
      {"export errors",
       testing::frame_content(
           {{"status", "exportError"}, {"pages", 1}, {"messages", json::array{"font is broken", "image too big"}}}),
       RenderError::pdf_export("font is broken; image too big")},
      {"empty PDF", compiled_frame(1, 0), RenderError::pdf_export("compiler produced an empty PDF")},
      {"PDF over maxInputBytes", testing::frame_content({{"status", "compiled"}, {"pages", 1}, {"pdfBytes", 5242881}}),
       RenderError::limit_exceeded("PDF is 5242881 bytes; maximum is 5242880")},
      {"compiler errors",
       testing::frame_content(
           {{"status", "compileError"},
            {"diagnostics", json::array{json::object{{"severity", 1}, {"message", "unclosed delimiter"}}}}}),
       RenderError::typst_compile("unclosed delimiter")},
  };
  for (const auto& c : cases) {
    // A new launcher and compiler for each case, so that its one scripted answer cannot go to
    // another case's job.
    auto launcher = std::make_shared<ScriptedLauncher>();
    launcher->add(host_answering({c.answer}));
    TypstCompiler compiler(scripted_options(), launcher);
    auto result = render_typst(compiler, "Body", {}, TypstMedium::a4(), built_in_limits());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // The PDF may be exactly maxInputBytes long.
  auto launcher = std::make_shared<ScriptedLauncher>();
  // 1000 bytes against a limit of 1000: the renderer refuses a greater length, not an equal one.
  launcher->add(host_answering({compiled_frame(1, 1000)}));
  TypstCompiler compiler(scripted_options(), launcher);
  auto limits = built_in_limits();
  limits.max_pdf_bytes = 1000;
  EXPECT_TRUE(render_typst(compiler, "Body", {}, TypstMedium::a4(), limits));
}

// ---- against the real engine ----

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The first page's width and height in points, from its /MediaBox.
std::pair<double, double> page_size(const Bytes& pdf) {
  // Searches the raw bytes, which works while the page dictionaries are stored uncompressed.
  // Without a match the result is 0 x 0, which fails the width comparison in the caller.
  const std::string text = text_of(pdf);
  const auto at = text.find("/MediaBox [0 0 ");
  if (at == std::string::npos) return {0, 0};
  // 15 is the length of the text searched for, so p stands on the width. The first strtod leaves
  // end behind the width, and the second skips the space and reads the height.
  const char* p = text.c_str() + at + 15;
  char* end = nullptr;
  const double w = std::strtod(p, &end);
  const double h = std::strtod(end, nullptr);
  return {w, h};
}

// A PDF point is 1/72 inch and an inch is 25.4 mm, so 210 mm is about 595.28 points.
constexpr double kPointsPerMm = 72.0 / 25.4;

// Whether the PDF names a font of this PostScript name (as its subset's /BaseFont).
bool embeds_font(const Bytes& pdf, std::string_view postscript_name) {
  // A substring search, because an embedded subset's name carries a tag and a plus sign in front
  // of the font's own name.
  return text_of(pdf).find(postscript_name) != std::string::npos;
}

// A file that cannot be opened gives an empty vector; font_table's checked access then throws
// rather than reading past the end.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // complete when the function returns.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One table of a TrueType font, found through the font's table directory.
std::span<std::uint8_t> font_table(Bytes& font, std::string_view tag) {
  // TrueType numbers are big-endian. The reads go through at(), so an offset past the end of the
  // font throws.
  const auto u16 = [&](std::size_t at) { return std::size_t{font.at(at)} << 8 | font.at(at + 1); };
  const auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
  for (std::size_t i = 0; i < u16(4); ++i) {
    // The directory has a 12-byte head, with the table count at byte 4, then 16 bytes per table:
    // tag, checksum, offset, length. The third table (i = 2) has its record at 44, its offset at
    // 52 and its length at 56.
    const std::size_t record = 12 + 16 * i;
    if (std::string_view(reinterpret_cast<const char*>(&font.at(record)), 4) == tag) {
      // The span points into the caller's font, so writing through it changes the font. It is
      // valid until that vector is resized or destroyed.
      return std::span(font).subspan(u32(record + 8), u32(record + 12));
    }
  }
  // Marks the test as failed but does not stop it; the caller goes on with an empty span.
  ADD_FAILURE() << "no table " << tag;
  return {};
}

// Writes `to` over every UTF-16 occurrence of `from` (as long) in the font's names.
void rename_font(Bytes& font, std::string_view from, std::string_view to) {
  const auto utf16 = [](std::string_view s) {
    Bytes b;
    // A zero byte in front of each character is its UTF-16BE form for ASCII alone, so "IB" becomes
    // 0, 'I', 0, 'B'. Names with other characters need a real conversion.
    for (const char c : s) b.insert(b.end(), {0, static_cast<std::uint8_t>(c)});
    return b;
  };
  // Equal lengths keep the recorded lengths and offsets in the name table true, since nothing
  // moves. On a mismatch ASSERT_EQ leaves this helper, not the test that called it.
  ASSERT_EQ(from.size(), to.size());
  const Bytes old_name = utf16(from);
  const Bytes new_name = utf16(to);
  const auto names = font_table(font, "name");
  for (auto it = std::search(names.begin(), names.end(), old_name.begin(), old_name.end()); it != names.end();
       it = std::search(it, names.end(), old_name.begin(), old_name.end())) {
    // copy returns the place behind the new name, so the next search goes on from there and ends
    // even if the new name contained the old one.
    it = std::copy(new_name.begin(), new_name.end(), it);
  }
}

// A folder of its own under the temporary directory, removed with the object.
struct TempDir {
  // The process id keeps test runs at the same time out of each other's folders.
  explicit TempDir(std::string_view name)
      : path(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// Environment variables set (or, without a value, removed) while the object
// lives; compile hosts started meanwhile inherit them.
class ScopedEnv {
 public:
  // Takes effect for hosts started after it, so it has to be built before the first job of a
  // compiler. It changes the environment of the whole process, not of one thread.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before the change, because setenv and unsetenv may invalidate the
      // pointer from getenv. A variable that was not set is remembered as nullopt, which differs
      // from one set to nothing.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would put the old values back a second time, perhaps while the other object still needs
  // its own.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME points at another folder: hosts look for the user's fonts and packages there.
ScopedEnv scoped_home(const std::filesystem::path& home) {
  // XDG_CACHE_HOME takes precedence over the .cache folder in HOME, so a value inherited from the
  // user would bypass the new folder. Returning the object directly works without a copy
  // constructor, as it is built in the caller's place.
  return ScopedEnv({{"HOME", home.string()}, {"XDG_CACHE_HOME", std::nullopt}});
}

// Shares one compiler among the tests of the suite, so that most need not wait for a new host.
// Tests that need their own options, environment or launcher create a compiler themselves, under
// RealEngineHosts.
class RealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { compiler_ = new TypstCompiler(default_compiler_options(), system_host_launcher()); }
  static void TearDownTestSuite() {
    delete compiler_;
    compiler_ = nullptr;
  }

  // The defaults are an 80 mm receipt without assets under the built-in limits; a test names what
  // it changes.
  static inkloom::Result<Bytes, RenderError> render(std::string_view body, std::span<const AssetView> assets = {},
                                                    TypstMedium medium = TypstMedium::thermal80(576),
                                                    TypstLimits limits = built_in_limits()) {
    return render_typst(*compiler_, body, assets, medium, limits);
  }

  static TypstCompiler* compiler_;
};
TypstCompiler* RealEngine::compiler_ = nullptr;

TEST_F(RealEngine, CompilesABodyOnThePresetOfEveryMedium) {
  struct Case {
    TypstMedium medium;
    double width_mm;
    double height_mm;  // 0: as high as the content
  };
  // The thermal widths are the rounded ones of the preset: 384 / 203 * 25.4 = 48.047, written as
  // 48.05. The printer default expects A4 because its preset names no size.
  const Case cases[] = {
      {TypstMedium::a4(), 210, 297},           {TypstMedium::a5(), 148, 210},
      {TypstMedium::labels(80, 50), 80, 50},   {TypstMedium::thermal80(576), 72.07, 0},
      {TypstMedium::thermal58(384), 48.05, 0}, {TypstMedium::printer_default(), 210, 297},
  };
  for (const auto& c : cases) {
    auto pdf = render("= Order 1042\nTwo coffees #h(1fr) 7.00", {}, c.medium);
    ASSERT_TRUE(pdf) << pdf.error().message();
    EXPECT_EQ(text_of(*pdf).substr(0, 5), "%PDF-");
    const auto [w, h] = page_size(*pdf);
    // The tolerance is in points; 72.07 mm has to come out at about 204.29.
    EXPECT_NEAR(w, c.width_mm * kPointsPerMm, 0.01);
    if (c.height_mm > 0) {
      EXPECT_NEAR(h, c.height_mm * kPointsPerMm, 0.01);
    }
  }
}

TEST_F(RealEngine, SetsTextInTheAgentsOwnFontsAndOtherwiseInTheDefaultFont) {
  // Regular and bold are separate faces, so using both weights shows that both font files were
  // loaded.
  auto plex = render(
      "#text(font: \"IBM Plex Sans Arabic\")[Total مجموع] #text(font: \"IBM Plex Sans Arabic\", "
      "weight: \"bold\")[Paid]");
  ASSERT_TRUE(plex) << plex.error().message();
  EXPECT_NE(text_of(*plex).find("IBMPlexSansArabic-Regular"), std::string::npos);
  EXPECT_NE(text_of(*plex).find("IBMPlexSansArabic-Bold"), std::string::npos);

  auto plain = render("Total");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_NE(text_of(*plain).find("LibertinusSerif"), std::string::npos);
  // Text that names no font must not pull in the receipt font, although its files are loaded.
  EXPECT_EQ(text_of(*plain).find("IBMPlexSansArabic"), std::string::npos);
}

TEST_F(RealEngine, ShowsTheBodyItsAssetsTheAssetListAndTheFixedDate) {
  const std::vector<AssetView> assets{{"assets/tenant-logo.png", literal("first logo")},
                                      {"assets/public-order-qr.svg", literal("<svg/>")},
                                      {"assets/tenant-logo.png", literal("later logo")}};
  // The checks run inside Typst: a failed assert is a compile error, so getting a PDF at all means
  // they held. The offsets are hours from UTC, and with -12 and 11 both on 1 January the clock has
  // to stand in the hour after noon UTC: 12:30 gives 00:30 and 23:30.
  const char* body =
      "#assert.eq(read(\"assets/tenant-logo.png\"), \"later logo\")\n"
      "#assert.eq(read(\"/assets/public-order-qr.svg\"), \"<svg/>\")\n"
      "#assert.eq(sys.inputs.at(\"vulo-assets\"), \"tenant-logo,public-order-qr,tenant-logo\")\n"
      "#let jan1 = datetime(year: 2026, month: 1, day: 1)\n"
      "#assert.eq(datetime.today(), jan1)\n"
      "#for offset in (-12, -5, 0, 5, 11) { assert.eq(datetime.today(offset: offset), jan1) }\n"
      "Done";
  auto pdf = render(body, assets);
  EXPECT_TRUE(pdf) << pdf.error().message();

  // Without assets the input must still be passed, since at() with no default fails on a missing
  // key.
  auto no_assets = render("#assert.eq(sys.inputs.at(\"vulo-assets\"), \"\")\nDone");
  EXPECT_TRUE(no_assets) << no_assets.error().message();
}

TEST_F(RealEngine, ReadsNothingButTheBodyAndTheAssets) {
  const std::vector<AssetView> assets{{"assets/tenant-logo.png", literal("logo")}};
  struct Case {
    const char* body;
    const char* message;
  };
  // The paths show a root that holds the body and the assets and nothing else: even main.typ,
  // which includes the body, cannot be read from it. A path that climbs above the root is denied,
  // not reported as missing.
  const Case cases[] = {
      {"#read(\"assets/other.png\")", "file not found (searched at /assets/other.png)"},
      {"#read(\"main.typ\")", "file not found (searched at /main.typ)"},
      {"#import \"helpers.typ\": *", "file not found (searched at /helpers.typ)"},
      {"#read(\"../../etc/passwd\")", "failed to load file (access denied)"},
      // Past the substring checks, a package name built at run time still finds nothing.
      {"#import \"@pre\" + \"view/cetz:0.2.2\": *", "failed to download package"},
      {"#import \"@loc\" + \"al/mine:0.1.0\": *", "package not found"},
  };
  for (const auto& c : cases) {
    auto result = render(c.body, assets);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().kind, RenderErrorKind::TypstCompile) << c.body;
    // Just a part is looked for, so that the rest of the engine's wording may vary.
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
  }
  // The message alone: no hint about the command-line tool's --root argument.
  auto outside = render("#read(\"../../etc/passwd\")", assets);
  ASSERT_FALSE(outside);
  // Comparing the whole error catches text added to it, which the search above would let through.
  EXPECT_EQ(outside.error(), RenderError::typst_compile("failed to load file (access denied)"));
}

TEST_F(RealEngine, ProducesTheErrorsOfTheTable) {
  auto syntax = render("#let total = ");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, RenderErrorKind::TypstCompile);
  // rfind from position 0 matches at the start or not at all, so this asks for the prefix and
  // leaves the engine's wording open.
  EXPECT_EQ(syntax.error().message().rfind("Typst compilation failed: ", 0), 0u) << syntax.error().message();

  // Each of the ten rounds ends in a page break, which puts "Last" on page 11, one over the limit.
  auto pages = render("#for i in range(10) [Page #pagebreak()] Last", {}, TypstMedium::a5());
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error(), RenderError::limit_exceeded("document has 11 pages; maximum is 10"));

  auto label = render("Label", {}, TypstMedium::labels(9, 50));
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message(), "invalid request: Invalid label page dimensions");

  auto limits = built_in_limits();
  // Far below what a PDF with an embedded font needs. The exact length depends on the engine, so
  // the test checks the text on either side of it.
  limits.max_pdf_bytes = 100;
  auto big = render("Receipt", {}, TypstMedium::a4(), limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message().rfind("rendering limit exceeded: PDF is ", 0), 0u) << big.error().message();
  EXPECT_NE(big.error().message().find(" bytes; maximum is 100"), std::string::npos);

  EXPECT_TRUE(render("#set text(size: 8pt)\n#set par(justify: true)\nFine"));
}

TEST(RealEngineHosts, ARunawayCompilationIsStoppedAndTheNextJobSucceeds) {
  auto options = default_compiler_options();
  // Short, so that the test is quick, but it must still let the small job at the end finish. The
  // error text repeats the number.
  options.compile_timeout = std::chrono::milliseconds(1500);
  TypstCompiler compiler(options, system_host_launcher());
  const auto started = Clock::now();
  // Ten thousand million rounds without output: the time limit has to end it.
  auto runaway = render_typst(compiler, "#for i in range(100000) { for j in range(100000) {} }", {}, TypstMedium::a4(),
                              built_in_limits());
  ASSERT_FALSE(runaway);
  EXPECT_EQ(runaway.error(),
            RenderError::typst_compile("the document did not finish compiling within 1500 ms and was stopped"));
  // Generous, as it includes starting the host; it shows that the job was cut off, not waited out.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(render_typst(compiler, "Next", {}, TypstMedium::a4(), built_in_limits()));
}

TEST(RealEngineHosts, ADocumentThatUsesTooMuchMemoryIsStoppedAndTheNextJobSucceeds) {
  auto options = default_compiler_options();
  // Long enough that the memory bound, not the clock, stops the document on
  // a busy machine; short enough that a host without its bound is stopped
  // before it takes the machine's memory.
  options.compile_timeout = std::chrono::seconds(30);
  TypstCompiler compiler(options, system_host_launcher());
  const auto render = [&](std::string_view body) {
    return render_typst(compiler, body, {}, TypstMedium::a4(), built_in_limits());
  };
  const auto started = Clock::now();
  // Thirty million numbers and then a string for each, which needs far more than the bound before
  // map is done.
  auto greedy = render("#let a = range(30000000)\n#let b = a.map(x => str(x))");
  const auto took = Clock::now() - started;
  ASSERT_FALSE(greedy);
  // The exact text matters: a stop by the 30-second clock would give a different message and fail
  // here.
  EXPECT_EQ(greedy.error(),
            RenderError::typst_compile("the document used more than 1024 MiB of memory and was stopped"));

  // The stopped host has been reaped: the largest resident set of any child
  // this process has reaped is the stopped host's peak, which reached the
  // bound (as near as the kernel's counters tell) and stayed close to it.
  rusage children{};
  // The figure covers every child reaped by this process so far, so a host from an earlier test
  // that used more memory would show up here as well.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  // Linux gives ru_maxrss in KiB.
  const auto peak = static_cast<std::uint64_t>(children.ru_maxrss) * 1024;
  // 64 MiB below the 1024 MiB bound, as the counters are not exact. The upper limit is a fifth
  // above it, 1024 * 1.2 = 1228.8, and shows that the host was stopped soon after passing the
  // bound.
  EXPECT_GT(peak, std::uint64_t{960} << 20);
  EXPECT_LT(peak, std::uint64_t{1229} << 20) << (peak >> 20) << " MiB";  // 1.2 GiB
  RecordProperty("peak_mib", std::to_string(peak >> 20));
  RecordProperty("stopped_after_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  EXPECT_TRUE(render("Next"));
}

TEST(RealEngineHosts, AHostThatCannotStartFailsTheJobWithItsReason) {
  auto no_fonts = default_compiler_options();
  // The program starts here and fails on its first font, so the message has to carry the reason
  // from inside the host: the error code and the path it tried.
  no_fonts.fonts_dir = "/nonexistent-fonts";
  TypstCompiler without_fonts(no_fonts, system_host_launcher());
  auto result = render_typst(without_fonts, "Receipt", {}, TypstMedium::a4(), built_in_limits());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RenderErrorKind::TypstCompile);
  EXPECT_NE(result.error().message().find("the Typst compile host could not be started: ENOENT"), std::string::npos)
      << result.error().message();
  EXPECT_NE(result.error().message().find("/nonexistent-fonts/IBMPlexSansArabic-Regular.ttf"), std::string::npos);

  auto no_node = default_compiler_options();
  // Here no process comes up at all, and the reason is the system's own text for a missing file.
  no_node.node_program = "inkloom-no-such-node";
  TypstCompiler without_node(no_node, system_host_launcher());
  result = render_typst(without_node, "Receipt", {}, TypstMedium::a4(), built_in_limits());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Typst compilation failed: the Typst compile host could not be started: could not start "
            "inkloom-no-such-node: No such file or directory");
}

// The system launcher, noting each host's process id.
class RecordingLauncher final : public HostLauncher {
 public:
  // Launches that fail are not recorded, so pids() lists the hosts that started, in that order.
  // The lock is taken after the launch, and a slow start does not hold up a thread that calls
  // pids().
  inkloom::Result<std::unique_ptr<HostProcess>, std::string> launch(const HostCommand& command) override {
    auto host = real_->launch(command);
    if (host) {
      std::lock_guard lock(mutex_);
      pids_.push_back((*host)->process_id());
    }
    return host;
  }
  // Returns a copy made under the lock, because a test may read the list from a second thread
  // while a job runs.
  std::vector<std::int64_t> pids() {
    std::lock_guard lock(mutex_);
    return pids_;
  }

 private:
  std::shared_ptr<HostLauncher> real_ = system_host_launcher();
  std::mutex mutex_;
  std::vector<std::int64_t> pids_;
};

// What compile hosts could have left in the temporary directory: its entries
// named like the library's, less the folders of this file's own tests.
std::set<std::string> host_leftovers() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    // TempDir puts a dash and the process id behind its name, so "inkloom-typst-home" becomes
    // "inkloom-typst-home-1234" and matches "-home-". A new test folder with this prefix needs one
    // of the two parts in its name, or it counts as a leftover.
    if (name.starts_with("inkloom-typst") && name.find("-home-") == std::string::npos &&
        name.find("-fonts-") == std::string::npos) {
      names.insert(name);
    }
  }
  return names;
}

TEST(RealEngineHosts, AKilledHostIsReplacedAndTheNextJobSucceeds) {
  // Taken before the first host starts, so that entries already in the shared temporary directory
  // do not fail the comparison at the end.
  const auto before = host_leftovers();
  auto launcher = std::make_shared<RecordingLauncher>();
  // Held by pointer so that the test can destroy the compiler, and with it the last host, before
  // it looks at the directory.
  auto compiler = std::make_unique<TypstCompiler>(default_compiler_options(), launcher);
  const auto render = [&](std::string_view body) {
    return render_typst(*compiler, body, {}, TypstMedium::a4(), built_in_limits());
  };
  ASSERT_TRUE(render("First"));

  // Killed while idle: the next job gets a new host and does not notice.
  const auto first = static_cast<pid_t>(launcher->pids().at(0));
  ::kill(first, SIGKILL);
  // A loaded machine can take a while to tear the process down; the host is
  // idle-dead once it is gone or a zombie whose threads have all ended (the
  // leader turns zombie before the rest of its threads are gone).
  const auto gone = [first] {
    const std::string proc = "/proc/" + std::to_string(first);
    // The file begins with the id, the name and the state letter, so the third word is the state.
    // If it cannot be read, the process has been reaped.
    std::ifstream stat(proc + "/stat");
    std::string pid, name, state;
    if (!(stat >> pid >> name >> state)) return true;
    std::error_code ec;
    const auto threads =
        std::distance(std::filesystem::directory_iterator(proc + "/task", ec), std::filesystem::directory_iterator());
    return state == "Z" && threads <= 1;
  };
  // Waits at most 1000 * 10 ms, about ten seconds. Starting the next job earlier could catch the
  // host half dead and test the other case, a loss during a compilation.
  for (int i = 0; i < 1000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(render("Second"));
  // Two hosts in all: the first was reused for nothing after its death, and one replacement was
  // enough.
  ASSERT_EQ(launcher->pids().size(), 2u);

  // Killed during a compilation: that job fails, the next one succeeds.
  std::thread killer([&] {
    // Half a second for the job to reach the second host, which the endless loops then keep busy
    // until the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(static_cast<pid_t>(launcher->pids().at(1)), SIGKILL);
  });
  auto lost = render("#for i in range(100000) { for j in range(100000) {} }");
  // Joined before the assertion, since ASSERT_FALSE may return from the test and destroying a
  // thread that was not joined ends the process.
  killer.join();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), RenderError::typst_compile("the Typst compile host stopped during the compilation"));
  EXPECT_TRUE(render("Third"));
  EXPECT_EQ(launcher->pids().size(), 3u);

  // No host, killed or not, has left anything in the temporary directory.
  compiler.reset();
  EXPECT_EQ(host_leftovers(), before);
}

TEST(RealEngineHosts, AHostPastItsRecyclingBoundIsReplacedAfterItsJob) {
  auto launcher = std::make_shared<RecordingLauncher>();
  auto options = default_compiler_options();
  // The first job runs in host 1 and leaves host 2 standing; the second uses host 2 and leaves
  // host 3.
  options.recycle_memory_bytes = 1;  // any host that has compiled is past it
  TypstCompiler compiler(options, launcher);
  const auto render = [&](std::string_view body) {
    return render_typst(compiler, body, {}, TypstMedium::thermal80(576), built_in_limits());
  };
  for (const char* body : {"= Order 1\nCoffee", "= Order 2\nTea"}) {
    // The job completes in its host; then that host is gone and its
    // replacement stands ready for the next job.
    auto pdf = render(body);
    ASSERT_TRUE(pdf) << pdf.error().message();
    EXPECT_EQ(text_of(*pdf).substr(0, 5), "%PDF-");
    // The change of hosts happens after the answer is returned, so the test waits for it to settle
    // at one host.
    ASSERT_TRUE(eventually([&] { return compiler.host_process_ids().size() == 1; }));
    const auto ready = compiler.host_process_ids().at(0);
    EXPECT_EQ(ready, launcher->pids().back());
    for (const auto pid : launcher->pids()) {
      if (pid != ready) {
        // Signal 0 sends nothing and just asks whether the process exists. A zombie still exists,
        // so -1 shows that the old host was reaped too.
        EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << pid;
      }
    }
  }
  // One host at the start and one replacement after each of the two jobs.
  EXPECT_EQ(launcher->pids().size(), 3u);
}

TEST(RealEngineHosts, CompilationsRunSideBySide) {
  TypstCompiler compiler(default_compiler_options(), system_host_launcher());
  // Plain bools in an array are separate objects, so each thread can write its own without a lock;
  // a vector<bool> packs its bits and would not allow that.
  bool ok[3] = {false, false, false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      const std::string body = "= Order " + std::to_string(1000 + i) + "\nCoffee #h(1fr) 3.50";
      ok[i] = render_typst(compiler, body, {}, TypstMedium::thermal80(576), built_in_limits()).has_value();
    });
  }
  // All threads are joined before the flags are read, which also makes their writes visible here.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok[0] && ok[1] && ok[2]);
}

TEST(RealEngineHosts, PackagesInTheUsersDirectoriesStayOutOfReach) {
  // A package cached where the engine would look by default.
  const TempDir home("inkloom-typst-home");
  // Typst looks up a cached package by namespace, name and version, so these folders are what
  // "@preview/cached:0.1.0" stands for.
  const auto package = home.path / ".cache/typst/packages/preview/cached/0.1.0";
  std::filesystem::create_directories(package);
  std::ofstream(package / "typst.toml")
      << "[package]\nname = \"cached\"\nversion = \"0.1.0\"\nentrypoint = \"lib.typ\"\n";
  std::ofstream(package / "lib.typ") << "#let x = [from the cache]\n";
  // Set before the compiler exists, so its host inherits the new HOME. It is declared after the
  // folder and therefore undone before the folder is removed.
  const auto at_home = scoped_home(home.path);

  TypstCompiler compiler(default_compiler_options(), system_host_launcher());
  auto result = render_typst(compiler, "#import \"@pre\" + \"view/cached:0.1.0\": x\n#x", {}, TypstMedium::a4(),
                             built_in_limits());
  // Had the host reached the cache, the import would have worked and produced a PDF, so the
  // failure is the evidence.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RenderErrorKind::TypstCompile);
}

// A TCP listener on an ephemeral loopback port that counts the connections
// it accepts; it stands where a proxy would.
class CountingListener {
 public:
  CountingListener() {
    // Non-blocking, so that accepted() can find the queue empty and return; close-on-exec, so that
    // compile hosts do not inherit the socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, which lets the kernel choose a free one; getsockname then writes it back
    // into addr for url().
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Accepts (and closes) whatever has connected so far.
  int accepted() {
    // The kernel completes connections in the backlog without an accept, so those made during the
    // job are still waiting here. The loop ends at the first failed accept4, normally because none
    // is left, and the count goes on from earlier calls.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int accepted_ = 0;
};

TEST(RealEngineHosts, APackageNameBuiltAtRunTimeReachesNoNetwork) {
  // Every proxy variable the engine could honour points at a live listener.
  CountingListener proxy;
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  // Both spellings are set, since programs differ in which one they read.
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
    vars.emplace_back(name, proxy.url());
  }
  // An inherited exception list could exempt the package server from the proxy, and the listener
  // would then miss the attempt.
  vars.emplace_back("NO_PROXY", std::nullopt);
  vars.emplace_back("no_proxy", std::nullopt);
  const ScopedEnv env(std::move(vars));

  auto launcher = std::make_shared<RecordingLauncher>();
  TypstCompiler compiler(default_compiler_options(), launcher);
  auto result = render_typst(compiler, "#import \"@pre\" + \"view/cetz:0.2.2\": *\nHello", {}, TypstMedium::a4(),
                             built_in_limits());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RenderErrorKind::TypstCompile);
  // This message shows that the engine did try the download, so the zero below is not just a
  // compilation that ended earlier.
  EXPECT_NE(result.error().message().find("failed to download package"), std::string::npos) << result.error().message();
  EXPECT_EQ(proxy.accepted(), 0);

  // The host lives in a network namespace of its own, whose loopback is down.
  const auto pid = launcher->pids().at(0);
  // The link's text names the namespace, so two processes in the same one give equal links. It
  // needs the host to be alive still, which an idle host is after its job.
  const auto ns = [](const std::string& proc) { return std::filesystem::read_symlink(proc + "/ns/net"); };
  EXPECT_NE(ns("/proc/" + std::to_string(pid)), ns("/proc/self"));
}

TEST(RealEngineHosts, AHostIdleForItsIdleTimeEndsAndTheNextJobStartsAnother) {
  auto options = default_compiler_options();
  // Long enough for the test to read the ids after the job, short enough not to hold up the run.
  options.idle_timeout = std::chrono::milliseconds(300);
  TypstCompiler compiler(options, system_host_launcher());
  const auto render = [&](std::string_view body) {
    return render_typst(compiler, body, {}, TypstMedium::thermal80(576), built_in_limits());
  };
  ASSERT_TRUE(render("= Order 1\nCoffee"));
  // Noted while the host is idle, because the compiler's list no longer names it once it has
  // ended.
  const auto pids = compiler.host_process_ids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(eventually([&] { return compiler.host_process_ids().empty(); }));
  // It ends itself once its input closes, and is reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pids[0]), 0) == -1; }));
  ASSERT_TRUE(render("= Order 2\nTea"));
  EXPECT_EQ(compiler.host_process_ids().size(), 1u);
}

TEST(RealEngineHosts, TheAgentsOwnFontsComeBeforeTheInstalledOnes) {
  // Two installed copies of the agent's Regular face under another PostScript
  // name: one of the agent's family, one of a family of its own.
  const TempDir home("inkloom-typst-fonts-home");
  std::filesystem::create_directories(home.path / ".fonts");
  Bytes same_family = read_file(default_compiler_options().fonts_dir / "IBMPlexSansArabic-Regular.ttf");
  // "Regular" and "Install" both have seven letters, as rename_font demands. The family name is
  // written with spaces and so is not touched by this.
  rename_font(same_family, "IBMPlexSansArabic-Regular", "IBMPlexSansArabic-Install");
  // Copied after the first renaming, so both fonts carry the "Install" name and either would be
  // recognised by it in a PDF.
  Bytes own_family = same_family;
  rename_font(own_family, "IBM Plex Sans Arabic", "IBM Plex Sans Arabiq");
  write_file(home.path / ".fonts/same-family.ttf", same_family);
  write_file(home.path / ".fonts/own-family.ttf", own_family);
  const auto at_home = scoped_home(home.path);

  TypstCompiler compiler(default_compiler_options(), system_host_launcher());
  const auto render = [&](std::string_view body) {
    return render_typst(compiler, body, {}, TypstMedium::thermal80(576), built_in_limits());
  };
  // The installed fonts are found...
  auto installed = render("#text(font: \"IBM Plex Sans Arabiq\")[Total]");
  ASSERT_TRUE(installed) << installed.error().message();
  // Without this check the one below would prove little: the agent's face would also win if the
  // host did not look at installed fonts at all.
  EXPECT_TRUE(embeds_font(*installed, "IBMPlexSansArabic-Install"));
  // ...but where a family is both the agent's and installed, the agent's own face wins.
  auto own = render("#text(font: \"IBM Plex Sans Arabic\")[Total]");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(embeds_font(*own, "IBMPlexSansArabic-Regular"));
  // Both fonts match the family that was asked for, and their PostScript names are what tells them
  // apart in the PDF.
  EXPECT_FALSE(embeds_font(*own, "IBMPlexSansArabic-Install"));
}

TEST(RealEngineHosts, AFailedExportReportsTheExportersMessages) {
  // The agent's fonts with the Regular face's outlines overwritten: text is
  // laid out in it, but the PDF exporter cannot embed it.
  const TempDir fonts("inkloom-typst-broken-fonts");
  const auto good = default_compiler_options().fonts_dir;
  Bytes regular = read_file(good / "IBMPlexSansArabic-Regular.ttf");
  // In a TrueType font the "glyf" table holds the outlines, while the character map and the widths
  // are in other tables; those stay intact, so layout still works. The fill goes through the span
  // into regular itself.
  const auto outlines = font_table(regular, "glyf");
  std::fill(outlines.begin(), outlines.end(), 0xff);
  write_file(fonts.path / "IBMPlexSansArabic-Regular.ttf", regular);
  // The bold face is copied unchanged, so the folder keeps both files and just the outlines of one
  // are broken.
  std::filesystem::copy_file(good / "IBMPlexSansArabic-Bold.ttf", fonts.path / "IBMPlexSansArabic-Bold.ttf");

  auto options = default_compiler_options();
  options.fonts_dir = fonts.path;
  TypstCompiler compiler(options, system_host_launcher());
  auto result = render_typst(compiler, "#text(font: \"IBM Plex Sans Arabic\")[Total]", {}, TypstMedium::thermal80(576),
                             built_in_limits());
  ASSERT_FALSE(result);
  // The error is the exporter's message as it stands, with the family name still in its quotes,
  // and its kind is an export error, not a compile error.
  EXPECT_EQ(result.error(), RenderError::pdf_export("failed to process font `\"IBM Plex Sans Arabic\"` (failed to "
                                                    "subset font: malformed font)"));
}

}  // namespace
}  // namespace inkloom::typst
