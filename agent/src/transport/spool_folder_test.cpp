// The spool-folder stand-in under the real transport: queues are folders,
// jobs become files.
#ifndef _WIN32

#include "base/test_dir.h"
#include "transport/spool_folder.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include "transport/spool_test_support.h"
#include "transport/windows_spooler.h"

namespace vulo::transport {
namespace {

namespace fs = std::filesystem;
using backend::OutputKind;
using Bytes = std::vector<std::uint8_t>;

using spool_testing::Png;
using spool_testing::read_file;

// A failed decode is recorded without ending the test, since gtest's ASSERT macros cannot be used
// in a function that returns a value. The caller then gets a default Png.
Png decode_png(const fs::path& p) {
  auto png = spool_testing::decode_png(p);
  EXPECT_TRUE(png) << p;
  return png.value_or(Png{});
}

// Each test gets its own root with two empty queues and no counter file, so the first job of a
// test has id 1.
class SpoolFolderTest : public testing::Test {
 protected:
  // The spooler never makes a queue folder itself; a job for a folder that does not exist fails
  // with 1801.
  void SetUp() override {
    fs::create_directories(root_ / "Receipt Printer");
    fs::create_directories(root_ / "Office");
    api_ = make_spool_folder(root_);
  }

  // Goes through the real transport rather than calling the spooler directly. On success the
  // result is the job id in plain decimal, without the zeros that pad the file name.
  Result<std::string, backend::WindowsPrintJobError> submit(std::string_view queue, backend::OutputKind kind,
                                                            const Bytes& bytes,
                                                            std::optional<config::PageMedia> media = std::nullopt) {
    return submit_to_windows_queue(queue, "job", kind, bytes, media, *api_);
  }

  // Lists every entry, ".part" files too, so comparing the whole set also proves that no temporary
  // file stayed behind. The set makes the order of the directory irrelevant.
  std::set<std::string> files(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

  test_files::TestDir dir_;
  // Refers into dir_, which therefore has to be declared first.
  const fs::path& root_ = dir_.path();
  std::unique_ptr<SpoolerApi> api_;
};

TEST_F(SpoolFolderTest, ListsTheFoldersUnderTheRoot) {
  fs::create_directories(root_ / ".hidden");
  fs::create_directories(root_ / "label");
  // Has a valid queue name, so only the check for a directory keeps it out of the list.
  std::ofstream(root_ / "not-a-queue.txt") << "x";
  const auto r = list_windows_queues(*api_);
  ASSERT_TRUE(r) << r.error().message();
  // enum_printers reports names in directory order, which is unspecified, so the list has to be
  // sorted after it. Capitals sort before "label".
  EXPECT_EQ(*r, (std::vector<std::string>{"Office", "Receipt Printer", "label"}));

  // A root that cannot be read counts as one without queues: the iterator fails, no name is
  // collected and enum_printers still returns true.
  const auto missing = make_spool_folder(root_ / "nowhere");
  const auto none = list_windows_queues(*missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SpoolFolderTest, RawAndPdfJobsBecomeFilesWithIncreasingIds) {
  const Bytes escpos = {0x1B, 0x40, 'h', 'i', 0x0A, 0x1D, 0x56, 0x42, 0x00};
  Bytes big(150000);
  // 251 is prime, so the pattern does not line up with power-of-two chunk sizes, and a chunk
  // written twice or out of place would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  const auto first = submit("Receipt Printer", backend::OutputKind::EscPosRaw, escpos);
  const auto second = submit("Office", backend::OutputKind::Pdf, big);
  // An empty job still takes an id and leaves a file, the 000003.raw expected below.
  const auto third = submit("Receipt Printer", backend::OutputKind::EscPosRaw, {});
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, "1");
  EXPECT_EQ(*second, "2");
  EXPECT_EQ(*third, "3");
  EXPECT_EQ(read_file(root_ / "Receipt Printer" / "000001.raw"), escpos);
  EXPECT_EQ(read_file(root_ / "Office" / "000002.pdf"), big);
  EXPECT_EQ(files(root_ / "Receipt Printer"), (std::set<std::string>{"000001.raw", "000003.raw"}));

  // Ids go on increasing after a restart.
  const auto again = make_spool_folder(root_);
  // The new instance shares no memory with api_; it can only know of id 3 from the root folder.
  const auto fourth = submit_to_windows_queue("Office", "job", backend::OutputKind::Pdf, big, std::nullopt, *again);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(*fourth, "4");
}

// Each RootLock opens the root anew, so flock also excludes threads of one process from each other
// while an id is taken.
TEST_F(SpoolFolderTest, ConcurrentJobsGetDistinctIds) {
  std::vector<std::future<Result<std::string, backend::WindowsPrintJobError>>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(std::async(std::launch::async, [this, i] {
      return submit(i % 2 ? "Office" : "Receipt Printer", backend::OutputKind::EscPosRaw, Bytes(1000, std::uint8_t(i)));
    }));
  }
  std::set<std::string> ids;
  for (auto& job : jobs) {
    const auto r = job.get();
    ASSERT_TRUE(r) << r.error().message();
    ids.insert(*r);
  }
  // A duplicate id would collapse in the set and leave fewer than eight.
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(files(root_ / "Office").size() + files(root_ / "Receipt Printer").size(), 8u);
}

TEST_F(SpoolFolderTest, AMissingOrForeignQueueFailsToOpen) {
  // "Nowhere" is a valid name without a folder. The others are refused by their form, being empty,
  // starting with a dot or containing a slash, before the disk is looked at.
  for (const char* queue : {"Nowhere", "", "..", "../Office", "Office/..", ".job-id"}) {
    const auto r = submit(queue, backend::OutputKind::EscPosRaw, {1, 2, 3});
    ASSERT_FALSE(r) << queue;
    EXPECT_EQ(r.error().message(), "could not open Windows printer queue (Win32 error 1801)") << queue;
    // GDI jobs reach the queue through create_dc instead of open_printer, so the same names are
    // tried on that path. The single page is well formed, four bytes for one pixel, so that only
    // the queue can be at fault.
    const auto gdi = submit(queue, backend::OutputKind::WindowsGdiRgbaPages, [] {
      backend::GdiPayload p(300);
      p.push_page(1, 1, Bytes(4, 0));
      return std::move(p).take_bytes();
    }());
    ASSERT_FALSE(gdi) << queue;
    EXPECT_EQ(gdi.error().message(), "could not create Windows printer device context (Win32 error 1801)");
  }
  EXPECT_FALSE(fs::exists(root_.parent_path() / "Office"));
}

TEST_F(SpoolFolderTest, GdiPagesBecomePngImagesOnTheirPaper) {
  // A red page of 4 x 2 whose right half is blue, then a green one.
  backend::GdiPayload payload(300);
  Bytes first;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const Bytes px = x < 2 ? Bytes{255, 0, 0, 255} : Bytes{0, 0, 255, 255};
      first.insert(first.end(), px.begin(), px.end());
    }
  }
  payload.push_page(4, 2, first);
  Bytes green;
  for (int i = 0; i < 9; ++i) green.insert(green.end(), {0, 255, 0, 255});
  payload.push_page(3, 3, green);

  struct Case {
    std::optional<config::PageMedia> media;
    std::uint32_t width, height;
  };
  // Pixels are tenths of a millimetre * 150 / 254, rounded to nearest. A4 is 2100 wide: (315000 +
  // 127) / 254 = 1240. The label's 50 mm are 500 tenths: (75000 + 127) / 254 = 295.
  const Case cases[] = {
      {std::nullopt, 1240, 1754}, {config::PageMedia::a5(), 874, 1240}, {config::PageMedia::label(50, 30), 295, 177}};
  std::uint32_t id = 0;
  for (const Case& c : cases) {
    const auto r = submit("Office", backend::OutputKind::WindowsGdiRgbaPages, payload.bytes(), c.media);
    ASSERT_TRUE(r) << r.error().message();
    // The document takes one id, and both of its pages carry it in their names.
    EXPECT_EQ(*r, std::to_string(++id));
    // Five zeros pad to the six digits of a file name only while the id has a single digit.
    const std::string stem = "00000" + *r;
    const Png one = decode_png(root_ / "Office" / (stem + "-page-1.png"));
    const Png two = decode_png(root_ / "Office" / (stem + "-page-2.png"));
    ASSERT_EQ(one.width, c.width);
    ASSERT_EQ(one.height, c.height);
    EXPECT_EQ(two.width, c.width);
    // Stretched over the whole page: left half red, right half blue.
    const auto pixel = [](const Png& png, std::uint32_t x, std::uint32_t y) {
      const std::size_t at = (std::size_t(y) * png.width + x) * 3;
      return Bytes(png.rgb.begin() + std::ptrdiff_t(at), png.rgb.begin() + std::ptrdiff_t(at + 3));
    };
    EXPECT_EQ(pixel(one, 0, 0), (Bytes{255, 0, 0}));
    // At the A4 width of 1240, the last column maps to source column 1239 * 4 / 1240 = 3, which is
    // blue.
    EXPECT_EQ(pixel(one, c.width - 1, c.height - 1), (Bytes{0, 0, 255}));
    EXPECT_EQ(pixel(two, c.width / 2, c.height / 2), (Bytes{0, 255, 0}));
  }
  EXPECT_EQ(files(root_ / "Office").size(), 6u);
}

TEST_F(SpoolFolderTest, ADocumentThatIsNeverEndedLeavesNothing) {
  const std::u16string queue = u"Office";
  PrinterHandle h = PrinterHandle::None;
  ASSERT_TRUE(api_->open_printer(queue.c_str(), h));
  // The datatype is refused before an id is taken or a file made, so the same handle can start a
  // valid document next.
  EXPECT_EQ(api_->start_doc_printer(h, u"job", u"TEXT"), 0u);
  EXPECT_EQ(api_->last_error(), 1804u);
  ASSERT_NE(api_->start_doc_printer(h, u"job", u"RAW"), 0u);
  ASSERT_TRUE(api_->start_page_printer(h));
  std::uint32_t written = 0;
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(api_->write_printer(h, bytes, 3, written));
  EXPECT_EQ(written, 3u);
  // Neither the page nor the document was ended, so closing has to delete the ".part" file as well
  // as free the handle.
  api_->close_printer(h);
  EXPECT_TRUE(files(root_ / "Office").empty());
}

TEST_F(SpoolFolderTest, TheCounterNeverGivesAnIdThatAFileInTheQueuesCarries) {
  struct Case {
    const char* name;
    // An empty string is different: the file exists but holds nothing.
    std::optional<std::string> counter;  // nothing: no counter file
    std::vector<std::string> files;      // under the root, each holding its own name
    std::string expected;
  };
  // A counter that is missing or does not parse gives way to the largest id in the queues, where
  // any page of a GDI job counts. A valid one is followed unless its next id is in use: with count
  // 4 and files 5 and 9, id 5 is taken, so the next is max(5, 9) + 1 = 10. After 2147483647 the
  // ids begin again at 1, which a file holds here, so 2 is given.
  const Case cases[] = {
      {"no counter, empty queues", std::nullopt, {}, "1"},
      {"no counter", std::nullopt, {"Receipt Printer/000007.raw", "Office/000003-page-2.png"}, "8"},
      {"an emptied counter", "", {"Office/000012.pdf", "Receipt Printer/000004.raw"}, "13"},
      {"garbage", "12abc\n", {"Office/000040-page-1.png"}, "41"},
      {"a negative count", "-3\n", {"Receipt Printer/000009.raw"}, "10"},
      {"a count out of range", "2147483648\n", {"Office/000005.pdf"}, "6"},
      {"a count too long to be one", "00000000000000000001\n", {"Office/000002.pdf"}, "3"},
      {"a valid count above the files", "20\n", {"Office/000005.pdf"}, "21"},
      {"a valid count without a line end", "20", {}, "21"},
      {"files above a valid count", "4\n", {"Office/000005.pdf", "Receipt Printer/000009.raw"}, "10"},
      {"a page of the next id in another queue", "4\n", {"Office/000005-page-1.png"}, "6"},
      {"the last id there is", "2147483647\n", {"Office/000001.pdf"}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the counter and files of the case before, which would otherwise decide the next id.
    fs::remove_all(root_);
    fs::create_directories(root_ / "Receipt Printer");
    fs::create_directories(root_ / "Office");
    if (c.counter) std::ofstream(root_ / ".job-id", std::ios::binary) << *c.counter;
    for (const std::string& f : c.files) std::ofstream(root_ / f, std::ios::binary) << f;

    const Bytes job = {'n', 'e', 'w'};
    const auto r = submit_to_windows_queue("Receipt Printer", "job", OutputKind::EscPosRaw, job, std::nullopt,
                                           *make_spool_folder(root_));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected);
    const std::string counter = c.expected + "\n";
    // The counter is rewritten in its normal form whatever it held before.
    EXPECT_EQ(read_file(root_ / ".job-id"), Bytes(counter.begin(), counter.end()));
    EXPECT_EQ(read_file(root_ / "Receipt Printer" / (std::string(6 - r->size(), '0') + *r + ".raw")), job);
    for (const std::string& f : c.files) {
      EXPECT_EQ(read_file(root_ / f), Bytes(f.begin(), f.end())) << f;
    }
  }
}

TEST_F(SpoolFolderTest, AJobNeverReplacesAFileOfItsName) {
  // The name is taken while the job is written, as by another program.
  const std::u16string queue = u"Office";
  PrinterHandle h = PrinterHandle::None;
  ASSERT_TRUE(api_->open_printer(queue.c_str(), h));
  const std::uint32_t id = api_->start_doc_printer(h, u"job", u"PDF");
  ASSERT_EQ(id, 1u);
  // Made only after start_doc_printer, which would otherwise have passed over id 1. The clash thus
  // first shows when the finished part is renamed.
  std::ofstream(root_ / "Office" / "000001.pdf") << "earlier";
  ASSERT_TRUE(api_->start_page_printer(h));
  std::uint32_t written = 0;
  const std::uint8_t bytes[] = {'%', 'P', 'D', 'F'};
  ASSERT_TRUE(api_->write_printer(h, bytes, 4, written));
  ASSERT_TRUE(api_->end_page_printer(h));
  EXPECT_FALSE(api_->end_doc_printer(h));
  // end_doc_printer has already closed the file and removed the part despite failing, so this only
  // frees the handle.
  api_->close_printer(h);
  EXPECT_EQ(read_file(root_ / "Office" / "000001.pdf"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
  EXPECT_EQ(files(root_ / "Office"), (std::set<std::string>{"000001.pdf"}));
}

TEST_F(SpoolFolderTest, TemporaryFilesOfKilledJobsAreClearedAtFirstUse) {
  // The first two are stale parts. The third will be locked below, and "notes.part" is not named
  // after a job, so both must survive.
  for (const char* name : {"000003.pdf.part", "000004-page-2.png.part", "000005.raw.part", "notes.part"}) {
    std::ofstream(root_ / "Office" / name) << name;
  }
  std::ofstream(root_ / ".job-id.tmp") << "4";
  // A job of another process sharing the root, still being written.
  const int live = ::open((root_ / "Office" / "000005.raw.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // The lock belongs to this open file, so the spooler's own attempt through another descriptor
  // fails even within one process.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  const auto r = submit("Office", OutputKind::Pdf, Bytes{1});
  ::close(live);
  ASSERT_TRUE(r);
  // With no counter file, counting goes on above the largest id left after clearing, the live
  // job's 5.
  EXPECT_EQ(*r, "6") << "the live job's id is not given out again";
  EXPECT_EQ(files(root_ / "Office"), (std::set<std::string>{"000005.raw.part", "000006.pdf", "notes.part"}));
  EXPECT_FALSE(fs::exists(root_ / ".job-id.tmp"));
}

}  // namespace
}  // namespace vulo::transport

#endif  // _WIN32
