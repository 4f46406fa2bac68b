// The spooler transport against a real spooler: Wine's winspool and GDI,
// which hand the jobs to the runner's CUPS daemon, whose backend keeps each
// one as a file. What arrives there is what a printer would have been sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/gdi_payload.h"
#include "base/utf16.h"
#include "config/model.h"
#include "testing/log_capture.h"
#include "testing/wine_support.h"
#include "transport/windows_spooler.h"

namespace vulo::transport {
namespace {

namespace fs = std::filesystem;
using backend::OutputKind;
using Bytes = std::vector<std::uint8_t>;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The value of `name=` in a log line, up to the next blank.
std::optional<std::string> field(const std::string& line, std::string_view name) {
  const std::string key = " " + std::string(name) + "=";
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + key.size();
  return line.substr(begin, line.find(' ', begin) - begin);
}

std::optional<long> number_field(const std::string& line, std::string_view name) {
  const auto text = field(line, name);
  if (!text || text->empty() || text->find_first_not_of("-0123456789") != std::string::npos) return std::nullopt;
  return std::stol(*text);
}

// The one line of the transport's log whose message is `message`.
std::optional<std::string> logged(std::string_view message) {
  const std::string marker = "windows_spooler: " + std::string(message) + " ";
  const auto lines = test_helpers::LogCapture::installed().matching(marker);
  if (lines.size() != 1) return std::nullopt;
  return lines.front();
}

// The page size a PostScript job asks the device for ("/PageSize[w h]"),
// in points.
std::optional<std::pair<double, double>> postscript_page_size(const std::string& ps) {
  const auto at = ps.find("/PageSize[");
  if (at == std::string::npos) return std::nullopt;
  double width = 0;
  double height = 0;
  if (std::sscanf(ps.c_str() + at + 10, "%lf %lf", &width, &height) != 2) return std::nullopt;
  return std::pair{width, height};
}

std::size_t count_lines_starting(const std::string& text, std::string_view start) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, start.size(), start) == 0) ++n;
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

// One job as the capture backend kept it.
struct CapturedJob {
  std::string title;
  std::string bytes;
};

// The queues and the capture folder of the runner. Every job a test sends
// carries a title of its own, by which its capture is found.
class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport's events go to the capture, not to the test's output.
    test_helpers::LogCapture::installed();
    queues_ = wine_test::env_words("VULO_WINE_QUEUES");
    const auto capture = wine_test::env("VULO_WINE_CAPTURE_DIR");
    if (queues_.size() < 3 || !capture)
      GTEST_SKIP() << "not run by tools/test.d/wine.sh (no queues, no capture folder)";
    capture_ = wine_test::host_path(*capture);
  }

  const std::string& queue(std::size_t i) const { return queues_.at(i); }

  static std::string unique_title(std::string_view what) {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("vulo ") + info->name() + " " + std::string(what) + " " +
           std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
  }

  // Waits for the job with `title` to arrive whole in the queue's folder.
  std::optional<CapturedJob> captured(const std::string& queue_name, const std::string& title,
                                      std::chrono::seconds patience = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const fs::path folder = capture_ / utf16::path_from_utf8(queue_name);
    do {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() != ".title") continue;
        const auto got = read_file(entry.path());
        if (!got || *got != title + "\n") continue;
        fs::path prn = entry.path();
        prn.replace_extension(".prn");
        if (auto bytes = read_file(prn)) return CapturedJob{title, std::move(*bytes)};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  std::vector<std::string> queues_;
  fs::path capture_;
};

// An ESC/POS stream: initialise, text, every byte value a printer might be
// sent (NUL, CR, LF and 0x1A included, which a text-mode road would alter),
// a raster image command's worth of pseudo-random bytes, and the cut.
Bytes escpos_stream(std::size_t size, std::uint32_t seed) {
  Bytes out = {0x1B, 0x40};
  for (const char c : std::string_view("VULO RECEIPT\r\n")) out.push_back(static_cast<std::uint8_t>(c));
  for (int b = 0; b < 256; ++b) out.push_back(static_cast<std::uint8_t>(b));
  const Bytes cut = {0x1D, 0x56, 0x41, 0x10};
  std::uint32_t x = seed;
  while (out.size() + cut.size() < size) {
    x = x * 1664525u + 1013904223u;
    out.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  out.insert(out.end(), cut.begin(), cut.end());
  out.resize(size);
  return out;
}

TEST_F(SpoolerTest, ListsTheCupsQueues) {
  const auto listed = list_windows_queues();
  ASSERT_TRUE(listed) << listed.error().message();
  for (const std::string& name : wine_test::env_words("VULO_WINE_QUEUES")) {
    EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end()) << name;
  }
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
  EXPECT_EQ(std::adjacent_find(listed->begin(), listed->end()), listed->end());

  const WindowsSpooler spooler;
  const auto again = spooler.list_queues();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *listed);
}

struct RawCase {
  const char* name;
  std::size_t size;
  std::size_t queue = 0;  // index into VULO_WINE_QUEUES
};

class RawJobTest : public SpoolerTest, public ::testing::WithParamInterface<RawCase> {};

// Sizes around the 65,536-byte pieces WritePrinter is given: one piece
// exactly, one byte past it, and three pieces with a short last one; and a
// queue whose name is not ASCII, which the spooler gets in UTF-16.
TEST_P(RawJobTest, ArrivesByteForByte) {
  const RawCase& c = GetParam();
  const Bytes payload = escpos_stream(c.size, static_cast<std::uint32_t>(c.size));
  const std::string title = unique_title(c.name);

  const std::string& queue_name = queue(c.queue);
  const auto job = submit_to_windows_queue(queue_name, title, OutputKind::EscPosRaw, payload, std::nullopt);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_FALSE(job->empty());
  EXPECT_EQ(job->find_first_not_of("0123456789"), std::string::npos) << *job;

  const auto got = captured(queue_name, title);
  ASSERT_TRUE(got) << "no job titled \"" << title << "\" reached the backend";
  ASSERT_EQ(got->bytes.size(), payload.size());
  EXPECT_TRUE(got->bytes == as_text(payload)) << "the bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Sizes, RawJobTest,
                         ::testing::Values(RawCase{"one_chunk", 65536}, RawCase{"one_past_a_chunk", 65537},
                                           RawCase{"three_chunks", 150000}, RawCase{"non_ascii_queue", 70000, 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// Submits every job on a thread of its own, all at once, and keeps each
// one's job id or error text in its `result` or `error`.
template <class Job, class Submit>
void submit_at_once(std::vector<Job>& jobs, const Submit& submit) {
  std::vector<std::jthread> threads;
  for (Job& job : jobs) {
    threads.emplace_back([&submit, &job] {
      const auto got = submit(job);
      if (got) {
        job.result = *got;
      } else {
        job.error = got.error().message();
      }
    });
  }
}

// Jobs from several threads at once, to both queues: each call has its own
// handles and its own last-error code, so none may see another's bytes.
TEST_F(SpoolerTest, RawJobsFromSeveralThreadsAtOnceEachArriveWhole) {
  constexpr int kJobs = 6;
  struct Job {
    std::string queue;
    std::string title;
    Bytes payload;
    std::optional<std::string> result;
    std::string error;
  };
  std::vector<Job> jobs(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    jobs[i].queue = queue(static_cast<std::size_t>(i % 2));
    jobs[i].title = unique_title("thread " + std::to_string(i));
    jobs[i].payload = escpos_stream(100000 + 7919 * static_cast<std::size_t>(i), 1000u + static_cast<std::uint32_t>(i));
  }
  const WindowsSpooler spooler;
  submit_at_once(jobs, [&spooler](const Job& job) {
    return spooler.submit(job.queue, job.title, OutputKind::EscPosRaw, job.payload, std::nullopt);
  });
  for (const Job& job : jobs) {
    ASSERT_TRUE(job.result) << job.title << ": " << job.error;
    const auto got = captured(job.queue, job.title);
    ASSERT_TRUE(got) << "no job titled \"" << job.title << "\" reached " << job.queue;
    EXPECT_EQ(got->bytes.size(), job.payload.size()) << job.title;
    EXPECT_TRUE(got->bytes == as_text(job.payload)) << job.title << ": the bytes differ";
  }
}

// A document with no bytes still opens and ends a job and its page.
TEST_F(SpoolerTest, AnEmptyRawJobIsStartedAndEnded) {
  const auto job = submit_to_windows_queue(queue(0), unique_title("empty"), OutputKind::EscPosRaw, {}, std::nullopt);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_FALSE(job->empty());
  EXPECT_EQ(job->find_first_not_of("0123456789"), std::string::npos) << *job;
}

// A queue either takes the document as the datatype "PDF", unchanged, or
// refuses the datatype when the job starts, so that the job can go again as
// raster pages.
TEST_F(SpoolerTest, APdfDocumentArrivesUnchangedOrItsDatatypeIsRefused) {
  const std::string pdf = "%PDF-1.4\n1 0 obj <</Type /Catalog>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n";
  const Bytes payload(pdf.begin(), pdf.end());
  const std::string title = unique_title("pdf");
  const auto job = submit_to_windows_queue(queue(1), title, OutputKind::Pdf, payload, std::nullopt);
  if (!job && job.error().failure == backend::PrintJobFailure::CompletePdfJob && wine_test::running_under_wine()) {
    GTEST_SKIP() << "Wine's spooler takes any datatype at StartDocPrinterW and fails EndDocPrinter for \"PDF\" ("
                 << job.error().message() << "); a Windows print processor refuses the datatype at the start";
  }
  if (!job) {
    EXPECT_EQ(job.error().failure, backend::PrintJobFailure::PdfNotAccepted) << job.error().message();
    EXPECT_EQ(job.error().message(), "printer queue does not accept native PDF jobs (Win32 error 1804)");
    return;
  }
  const auto got = captured(queue(1), title);
  ASSERT_TRUE(got) << "no job titled \"" << title << "\" reached the backend";
  EXPECT_EQ(got->bytes, pdf);
}

// Every road names the queue to the spooler first; a queue it does not know
// ends the job there with the spooler's own code.
struct UnknownQueueCase {
  const char* name;
  OutputKind kind;
  std::optional<config::PageMedia> media;
};

class UnknownQueueTest : public SpoolerTest, public ::testing::WithParamInterface<UnknownQueueCase> {};

TEST_P(UnknownQueueTest, FailsWithTheOpenQueueTextAndError1801) {
  const UnknownQueueCase& c = GetParam();
  backend::GdiPayload gdi(300);
  gdi.push_white_page(8, 8);
  const Bytes raw = escpos_stream(100, 1);
  const std::span<const std::uint8_t> payload =
      c.kind == OutputKind::WindowsGdiRgbaPages ? std::span<const std::uint8_t>(gdi.bytes()) : raw;

  const auto job = submit_to_windows_queue("vulo-no-such-queue", unique_title(c.name), c.kind, payload, c.media);
  ASSERT_FALSE(job) << "job " << *job;
  EXPECT_EQ(job.error().message(), "could not open Windows printer queue (Win32 error 1801)");
  EXPECT_EQ(job.error().win32_code, std::optional<std::uint32_t>(1801));  // ERROR_INVALID_PRINTER_NAME
}

INSTANTIATE_TEST_SUITE_P(Roads, UnknownQueueTest,
                         ::testing::Values(UnknownQueueCase{"raw", OutputKind::EscPosRaw, std::nullopt},
                                           UnknownQueueCase{"pdf", OutputKind::Pdf, std::nullopt},
                                           UnknownQueueCase{"gdi_a4", OutputKind::WindowsGdiRgbaPages,
                                                            config::PageMedia::a4()}),
                         [](const auto& param) { return std::string(param.param.name); });

// Without a paper to set, the GDI road's first call on the queue is
// CreateDCW, which has its own text; the code is whatever the system left.
TEST_F(SpoolerTest, GdiJobToAnUnknownQueueFailsAtTheDeviceContext) {
  backend::GdiPayload gdi(300);
  gdi.push_white_page(8, 8);
  const auto job = submit_to_windows_queue("vulo-no-such-queue", unique_title("gdi"), OutputKind::WindowsGdiRgbaPages,
                                           gdi.bytes(), std::nullopt);
  ASSERT_FALSE(job) << "job " << *job;
  EXPECT_EQ(job.error().failure, backend::PrintJobFailure::CreateDeviceContext);
  ASSERT_TRUE(job.error().win32_code);
  EXPECT_NE(*job.error().win32_code, 0u);
  EXPECT_EQ(job.error().message(), "could not create Windows printer device context (Win32 error " +
                                       std::to_string(*job.error().win32_code) + ")");
}

// A payload of `pages` small pages, each with a black bar whose length
// tells the pages apart.
Bytes gdi_payload(std::size_t pages) {
  backend::GdiPayload payload(150);
  for (std::size_t p = 0; p < pages; ++p) {
    const auto pixels = payload.push_white_page(60, 80);
    std::fill_n(pixels.begin(), 4 * 10 * (p + 1), std::uint8_t{0});
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  }
  return payload.bytes();
}

// The pages reach the printer as one PostScript job of Wine's driver.
TEST_F(SpoolerTest, GdiJobArrivesWithEveryPage) {
  test_helpers::LogCapture::installed().clear();
  const std::string title = unique_title("three pages");
  const auto job =
      submit_to_windows_queue(queue(1), title, OutputKind::WindowsGdiRgbaPages, gdi_payload(3), std::nullopt);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->find_first_not_of("0123456789"), std::string::npos) << *job;

  const auto got = captured(queue(1), title);
  ASSERT_TRUE(got) << "no job titled \"" << title << "\" reached the backend";
  EXPECT_EQ(got->bytes.rfind("%!PS", 0), 0u) << got->bytes.substr(0, 64);
  EXPECT_EQ(count_lines_starting(got->bytes, "%%Page: "), 3u);
  EXPECT_NE(got->bytes.find("\n%%Pages: 3"), std::string::npos);
  EXPECT_NE(got->bytes.find("%%Title: " + title), std::string::npos);

  // Each page drew all its rows.
  const auto lines = test_helpers::LogCapture::installed().matching("windows_spooler: StretchDIBits completed ");
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(number_field(line, "written"), 80) << line;
}

// GDI and RAW jobs at once on several threads: each has its own device
// context or queue handle, and each arrives whole, with its own pages.
TEST_F(SpoolerTest, GdiAndRawJobsFromSeveralThreadsAtOnceEachArriveWhole) {
  struct Job {
    OutputKind kind;
    std::string queue;
    std::string title;
    Bytes payload;
    std::size_t pages = 0;
    std::optional<config::PageMedia> media;
    std::optional<std::string> result;
    std::string error;
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < 6; ++i) {
    Job job;
    job.queue = queue(i % 3);
    job.title = unique_title("mixed " + std::to_string(i));
    if (i % 2 == 0) {
      job.kind = OutputKind::WindowsGdiRgbaPages;
      job.pages = 1 + i / 2;
      job.payload = gdi_payload(job.pages);
      if (i == 2) job.media = config::PageMedia::a5();
    } else {
      job.kind = OutputKind::EscPosRaw;
      job.payload = escpos_stream(90000 + i, static_cast<std::uint32_t>(i));
    }
    jobs.push_back(std::move(job));
  }
  submit_at_once(jobs, [](const Job& job) {
    return submit_to_windows_queue(job.queue, job.title, job.kind, job.payload, job.media);
  });
  for (const Job& job : jobs) {
    ASSERT_TRUE(job.result) << job.title << ": " << job.error;
    const auto got = captured(job.queue, job.title);
    ASSERT_TRUE(got) << "no job titled \"" << job.title << "\" reached " << job.queue;
    if (job.kind == OutputKind::EscPosRaw) {
      EXPECT_TRUE(got->bytes == as_text(job.payload)) << job.title << ": the bytes differ";
    } else {
      EXPECT_EQ(count_lines_starting(got->bytes, "%%Page: "), job.pages) << job.title;
    }
  }
}

// The paper of a medium, as the driver reports it back (tenths of a
// millimetre), as the device context then measures it (pixels) and as the
// job asks the printer for it (points).
struct PaperCase {
  const char* name;
  std::optional<config::PageMedia> media;
  std::optional<int> paper_size;  // none: no DEVMODE is prepared
  double width_mm = 0;
  double height_mm = 0;
};

class PaperTest : public SpoolerTest, public ::testing::WithParamInterface<PaperCase> {};

TEST_P(PaperTest, TheDriverPrintsOnThePaperOfTheMedium) {
  const PaperCase& c = GetParam();
  auto& log = test_helpers::LogCapture::installed();
  log.clear();
  const std::string title = unique_title(c.name);
  const auto job = submit_to_windows_queue(queue(1), title, OutputKind::WindowsGdiRgbaPages, gdi_payload(1), c.media);
  ASSERT_TRUE(job) << job.error().message();
  const auto got = captured(queue(1), title);
  ASSERT_TRUE(got) << "no job titled \"" << title << "\" reached the backend";
  EXPECT_EQ(count_lines_starting(got->bytes, "%%Page: "), 1u);

  const auto submitted = logged("submitting Windows GDI print job");
  ASSERT_TRUE(submitted);
  EXPECT_EQ(field(*submitted, "has_devmode"), c.paper_size ? "true" : "false");
  const auto validated = logged("validated Windows printer devmode");
  if (!c.paper_size) {
    EXPECT_FALSE(validated) << *validated;
    return;
  }
  ASSERT_TRUE(validated);
  EXPECT_EQ(number_field(*validated, "dm_paper_size"), *c.paper_size) << *validated;
  EXPECT_EQ(number_field(*validated, "dm_orientation"), 1) << *validated;

  if (*c.paper_size == 256 && wine_test::running_under_wine()) {
    GTEST_SKIP() << "Wine's PostScript driver takes DMPAPER_USER for one of its PPD's page sizes and ignores "
                    "dmPaperWidth and dmPaperLength; a Windows label driver prints on the size given";
  }
  const auto tenths = [](double mm) { return static_cast<long>(std::lround(mm * 10)); };
  EXPECT_NEAR(number_field(*validated, "dm_paper_width").value_or(0), tenths(c.width_mm), 10) << *validated;
  EXPECT_NEAR(number_field(*validated, "dm_paper_length").value_or(0), tenths(c.height_mm), 10) << *validated;

  const auto caps = logged("Windows GDI printer device caps");
  ASSERT_TRUE(caps);
  const double dpi_x = static_cast<double>(number_field(*caps, "dpi_x").value_or(0));
  const double dpi_y = static_cast<double>(number_field(*caps, "dpi_y").value_or(0));
  ASSERT_GT(dpi_x, 0);
  ASSERT_GT(dpi_y, 0);
  EXPECT_NEAR(static_cast<double>(number_field(*caps, "physical_width").value_or(0)), c.width_mm / 25.4 * dpi_x,
              dpi_x / 25.4)
      << *caps;
  EXPECT_NEAR(static_cast<double>(number_field(*caps, "physical_height").value_or(0)), c.height_mm / 25.4 * dpi_y,
              dpi_y / 25.4)
      << *caps;

  const auto points = postscript_page_size(got->bytes);
  ASSERT_TRUE(points) << got->bytes.substr(0, 1024);
  EXPECT_NEAR(points->first, c.width_mm / 25.4 * 72, 2);
  EXPECT_NEAR(points->second, c.height_mm / 25.4 * 72, 2);
}

INSTANTIATE_TEST_SUITE_P(Media, PaperTest,
                         ::testing::Values(PaperCase{"printer_default", config::PageMedia::printer_default(),
                                                     std::nullopt},
                                           PaperCase{"a4", config::PageMedia::a4(), 9, 210, 297},
                                           PaperCase{"a5", config::PageMedia::a5(), 11, 148, 210},
                                           PaperCase{"labels_50x30", config::PageMedia::label(50, 30), 256, 50, 30}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vulo::transport
