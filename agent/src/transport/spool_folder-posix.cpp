// The spool folder behind SpoolerApi (see spool_folder.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "base/file_system.h"
#include "base/utf16.h"
#include "png/png_encode.h"
#include "transport/spool_folder.h"

namespace vulo::transport {
namespace {

namespace fs = std::filesystem;

// The Win32 codes this stand-in reports.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kGenFailure = 31;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kDiskFull = 112;
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr std::uint32_t kInvalidPrinterName = 1801;
constexpr std::uint32_t kInvalidDatatype = 1804;

// A page larger than this many pixels is refused rather than allocated.
constexpr std::uint64_t kMaxPagePixels = 64'000'000;

thread_local std::uint32_t t_last_error = 0;

template <class T>
T fail(std::uint32_t code, T result) {
  t_last_error = code;
  return result;
}

std::uint32_t code_of_errno(int e) {
  switch (e) {
    case ENOENT: return kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kAccessDenied;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case ENOMEM: return kNotEnoughMemory;
    default: return kGenFailure;
  }
}

// A queue name names one folder directly under the root, nothing else.
bool is_queue_name(std::string_view name) {
  return !name.empty() && !name.starts_with('.') && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::uint32_t kMaxJobId = 0x7FFFFFFF;  // the positive range of an int, as GDI job ids
constexpr const char* kCounterName = ".job-id";
constexpr const char* kCounterTemporary = ".job-id.tmp";
constexpr std::string_view kPartSuffix = ".part";

std::string job_file_stem(std::uint32_t id) {
  std::string digits = std::to_string(id);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return digits;
}

// The job id that a file of the stand-in is named after ("000042.raw",
// "000042.pdf", "000042-page-3.png", each also with ".part"), or nothing for
// any other name.
std::optional<std::uint32_t> job_id_of_name(std::string_view name) {
  const std::size_t digits = std::min(name.find_first_not_of("0123456789"), name.size());
  if (digits < 6 || digits > 10) return std::nullopt;
  const std::string_view rest = name.substr(digits);
  if (!rest.starts_with(".raw") && !rest.starts_with(".pdf") && !rest.starts_with("-page-")) return std::nullopt;
  std::uint64_t id = 0;
  std::from_chars(name.data(), name.data() + digits, id);
  if (id == 0 || id > kMaxJobId) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// The counter file holds the last id given out as decimal digits and a line
// end. Anything else (a file emptied by a crash of an older version, garbage,
// a number out of range) is no counter at all.
std::optional<std::uint32_t> parse_counter(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t last = 0;
  std::from_chars(text.data(), text.data() + text.size(), last);
  if (last > kMaxJobId) return std::nullopt;
  return static_cast<std::uint32_t>(last);
}

// The lock on the whole root, held while an id is given out and a job's
// temporary file is made, and while stale temporary files are cleared, by
// every thread and process sharing the root. It locks the folder itself,
// since the counter file is replaced on every job.
class RootLock {
 public:
  explicit RootLock(const fs::path& root) {
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    int locked;
    do {
      locked = ::flock(fd_, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

std::vector<fs::path> queue_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (is_queue_name(it->path().filename().string()) && it->is_directory(type_ec)) folders.push_back(it->path());
  }
  return folders;
}

// The largest job id that a file in the queues is named after; 0 if none.
std::uint32_t largest_job_id(const std::vector<fs::path>& queues) {
  std::uint32_t largest = 0;
  for (const fs::path& folder : queues) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto id = job_id_of_name(it->path().filename().string())) largest = std::max(largest, *id);
    }
  }
  return largest;
}

bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether a queue holds a file of job `id`, finished or not.
bool job_id_in_use(const std::vector<fs::path>& queues, std::uint32_t id) {
  const std::string stem = job_file_stem(id);
  for (const fs::path& folder : queues) {
    for (const char* tail : {".raw", ".pdf", "-page-1.png"}) {
      const fs::path done = folder / (stem + tail);
      fs::path part = done;
      part += kPartSuffix;
      if (name_taken(done) || name_taken(part)) return true;
    }
  }
  return false;
}

std::uint32_t after(std::uint32_t id) { return id >= kMaxJobId ? 1 : id + 1; }

// Keeps the last id given out in the counter file by way of a temporary
// sibling flushed to the disk and renamed over it, so that a crash at any
// moment leaves either the old count or the new one.
bool store_counter(const fs::path& root, std::uint32_t id) {
  FileSystem& files = os_file_system();
  const fs::path temporary = root / kCounterTemporary;
  auto file = files.create(temporary);
  if (!file) return fail(code_of_errno(file.error().code), false);
  if (auto w = (*file)->write(std::to_string(id) + "\n"); !w) return fail(code_of_errno(w.error().code), false);
  if (auto s = (*file)->sync(); !s) return fail(code_of_errno(s.error().code), false);
  if (auto c = (*file)->close(); !c) return fail(code_of_errno(c.error().code), false);
  if (auto r = files.rename(temporary, root / kCounterName); !r) return fail(code_of_errno(r.error().code), false);
  return true;
}

// The next job id, kept in the root so that ids increase across queues,
// processes and restarts; called with the root's lock held. A counter that
// cannot be read continues above the largest id in the queues, and an id
// that a file in the queues already carries (a counter behind the folders)
// is passed over, so that no job's file takes the name of an earlier one.
std::optional<std::uint32_t> next_job_id(const fs::path& root) {
  const std::vector<fs::path> queues = queue_folders(root);
  std::optional<std::uint32_t> last;
  if (auto text = os_file_system().read_file(root / kCounterName)) last = parse_counter(*text);
  std::uint32_t id = after(last ? *last : largest_job_id(queues));
  if (job_id_in_use(queues, id)) {
    id = after(std::max(id, largest_job_id(queues)));
    // Only once the ids have run out and begun again at 1 is this needed.
    for (int tries = 0; job_id_in_use(queues, id); ++tries, id = after(id)) {
      if (tries == 1000) return fail(kGenFailure, std::nullopt);
    }
  }
  if (!store_counter(root, id)) return std::nullopt;
  return id;
}

// Makes `part`, which must not exist yet, and locks it for as long as it
// stays open: that tells a live job's temporary file from one that a killed
// process left behind. Called with the root's lock held.
int create_part(const fs::path& part) {
  int fd;
  do {
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(code_of_errno(errno), -1);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(part.c_str());
    return fail(code_of_errno(e), -1);
  }
  return fd;
}

// Gives the finished `part` its name `done`, never replacing a file there.
bool publish_part(const fs::path& part, const fs::path& done) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, done.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a new link fails as well when the name
  // is taken.
  if (::link(part.c_str(), done.c_str()) != 0) return false;
  ::unlink(part.c_str());
  return true;
}

// Removes the temporary files that jobs of killed processes left in the
// queues: those whose lock nobody holds. Called with the root's lock held.
void clear_stale_parts(const fs::path& root) {
  ::unlink((root / kCounterTemporary).c_str());
  for (const fs::path& folder : queue_folders(root)) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(kPartSuffix) || !job_id_of_name(name)) continue;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
      ::close(fd);
    }
  }
}

struct Queue {
  fs::path folder;
  int fd = -1;
  fs::path part;
  fs::path done;
  bool in_page = false;
};

struct Page {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

struct Device {
  fs::path folder;
  int width = 0;
  int height = 0;
  std::uint32_t job = 0;
  int pages = 0;
  int stretch_mode = 1;  // BLACKONWHITE until set
  std::optional<Page> page;
};

int pixels_of_tenths_mm(int tenths) { return std::max(1, (tenths * kSpoolFolderDpi + 127) / 254); }

std::optional<std::vector<std::uint8_t>> encode_png(const Page& page) {
  png::EncodeOptions options;
  options.pixels_per_metre = static_cast<std::uint32_t>(kSpoolFolderDpi * 10000 / 254);
  return png::encode({static_cast<std::uint32_t>(page.width), static_cast<std::uint32_t>(page.height), 3, 8, page.rgb},
                     options);
}

// Publishes the part open as `fd` under `done` once `written` holds, then
// closes it; on any failure it leaves no file behind.
bool close_published(int fd, const fs::path& part, const fs::path& done, bool written) {
  const bool published = written && publish_part(part, done);
  const int e = errno;
  // Closed after the rename: until then the lock keeps the file from being
  // taken for a killed job's.
  const bool closed = ::close(fd) == 0;
  if (!published || !closed) {
    ::unlink(published ? done.c_str() : part.c_str());
    return fail(code_of_errno(published ? errno : e), false);
  }
  return true;
}

// Writes `bytes` to `done` by way of a temporary sibling, so the file only
// appears once complete, and never over a file already there.
bool publish(const fs::path& root, const fs::path& done, const std::vector<std::uint8_t>& bytes) {
  fs::path part = done;
  part += kPartSuffix;
  int fd;
  {
    RootLock lock(root);
    if (!lock.held()) return fail(code_of_errno(lock.error()), false);
    fd = create_part(part);
  }
  if (fd < 0) return false;
  return close_published(fd, part, done, write_all(fd, bytes.data(), bytes.size()));
}

class SpoolFolder final : public SpoolerApi {
 public:
  explicit SpoolFolder(fs::path root) : root_(std::move(root)) {}

  bool enum_printers(std::uint8_t* buffer, std::uint32_t size, std::uint32_t& needed,
                     std::uint32_t& returned) override {
    // Layout: the record count, one offset per record, then the names as
    // zero-terminated UTF-16.
    std::vector<std::u16string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_queue_name(name) && it->is_directory(ec)) names.push_back(utf16::from_utf8(name));
    }
    std::size_t total = 4 + 4 * names.size();
    for (const auto& n : names) total += (n.size() + 1) * 2;
    needed = static_cast<std::uint32_t>(names.empty() ? 0 : total);
    returned = 0;
    if (names.empty()) return true;
    if (buffer == nullptr || size < total) return fail(kInsufficientBuffer, false);
    const auto count = static_cast<std::uint32_t>(names.size());
    std::memcpy(buffer, &count, 4);
    std::size_t at = 4 + 4 * names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto offset = static_cast<std::uint32_t>(at);
      std::memcpy(buffer + 4 + 4 * i, &offset, 4);
      std::memcpy(buffer + at, names[i].c_str(), (names[i].size() + 1) * 2);
      at += (names[i].size() + 1) * 2;
    }
    returned = count;
    return true;
  }

  const char16_t* enumerated_printer_name(const std::uint8_t* buffer, std::uint32_t index) override {
    std::uint32_t offset = 0;
    std::memcpy(&offset, buffer + 4 + 4 * std::size_t{index}, 4);
    return reinterpret_cast<const char16_t*>(buffer + offset);
  }

  bool open_printer(const char16_t* name, PrinterHandle& out) override {
    auto folder = queue_folder(name);
    if (!folder) return false;
    out =
        static_cast<PrinterHandle>(reinterpret_cast<std::uintptr_t>(new Queue{std::move(*folder), -1, {}, {}, false}));
    return true;
  }

  std::uint32_t start_doc_printer(PrinterHandle printer, const char16_t* job_name, const char16_t* datatype) override {
    (void)job_name;
    Queue* q = queue(printer);
    if (q == nullptr || q->fd >= 0) return fail(kInvalidHandle, 0u);
    const std::string type = utf16::readable(datatype);
    const char* ext = type == "RAW" ? ".raw" : type == "PDF" ? ".pdf" : nullptr;
    if (ext == nullptr) return fail(kInvalidDatatype, 0u);
    RootLock lock(root_);
    if (!lock.held()) return fail(code_of_errno(lock.error()), 0u);
    const auto id = take_job_id();
    if (!id) return 0;
    q->done = q->folder / (job_file_stem(*id) + ext);
    q->part = q->done;
    q->part += kPartSuffix;
    q->fd = create_part(q->part);
    if (q->fd < 0) return 0;
    return *id;
  }

  bool start_page_printer(PrinterHandle printer) override {
    Queue* q = queue(printer);
    if (q == nullptr || q->fd < 0 || q->in_page) return fail(kInvalidHandle, false);
    q->in_page = true;
    return true;
  }

  bool write_printer(PrinterHandle printer, const std::uint8_t* bytes, std::uint32_t size,
                     std::uint32_t& written) override {
    written = 0;
    Queue* q = queue(printer);
    if (q == nullptr || !q->in_page) return fail(kInvalidHandle, false);
    for (;;) {
      const ssize_t n = ::write(q->fd, bytes, size);
      if (n >= 0) {
        written = static_cast<std::uint32_t>(n);
        return true;
      }
      if (errno != EINTR) return fail(code_of_errno(errno), false);
    }
  }

  bool end_page_printer(PrinterHandle printer) override {
    Queue* q = queue(printer);
    if (q == nullptr || !q->in_page) return fail(kInvalidHandle, false);
    q->in_page = false;
    return true;
  }

  bool end_doc_printer(PrinterHandle printer) override {
    Queue* q = queue(printer);
    if (q == nullptr || q->fd < 0) return fail(kInvalidHandle, false);
    q->in_page = false;
    return close_published(std::exchange(q->fd, -1), q->part, q->done, true);
  }

  void close_printer(PrinterHandle printer) override {
    Queue* q = queue(printer);
    if (q == nullptr) return;
    if (q->fd >= 0) {  // a job that was never ended leaves nothing behind
      ::close(q->fd);
      ::unlink(q->part.c_str());
    }
    delete q;
  }

  std::int32_t document_properties(PrinterHandle printer, const char16_t* device, std::uint8_t* out,
                                   const std::uint8_t* in, DevModeBuffers buffers) override {
    if (queue(printer) == nullptr) return fail(kInvalidHandle, -1);
    switch (buffers) {
      case DevModeBuffers::SizeQuery: return static_cast<std::int32_t>(devmode::kPublicSize);
      case DevModeBuffers::Out: {
        if (out == nullptr) return fail(kInvalidParameter, -1);
        std::memset(out, 0, devmode::kPublicSize);
        const std::u16string name = std::u16string(device == nullptr ? u"" : device).substr(0, 31);
        std::memcpy(out, name.data(), name.size() * 2);
        put<std::uint16_t>(out, 64, 0x0401);  // dmSpecVersion
        put<std::uint16_t>(out, 68, static_cast<std::uint16_t>(devmode::kPublicSize));
        put<std::uint32_t>(out, devmode::kFields, devmode::kOrientationBit | devmode::kPaperSizeBit);
        put<std::int16_t>(out, devmode::kOrientation, devmode::kPortrait);
        put<std::int16_t>(out, devmode::kPaperSize, 9);
        return 1;
      }
      case DevModeBuffers::InOut: {
        if (out == nullptr || in == nullptr) return fail(kInvalidParameter, -1);
        if (out != in) std::memmove(out, in, devmode::kPublicSize);
        if (!paper_of(out)) return fail(kInvalidParameter, -1);
        return 1;
      }
    }
    return fail(kInvalidParameter, -1);
  }

  DeviceContext create_dc(const char16_t* driver, const char16_t* device, const std::uint8_t* devmode) override {
    if (utf16::readable(driver) != "WINSPOOL") return fail(kInvalidParameter, DeviceContext::None);
    auto folder = queue_folder(device);
    if (!folder) return DeviceContext::None;
    const auto paper = devmode == nullptr ? std::optional<std::pair<int, int>>({2100, 2970}) : paper_of(devmode);
    if (!paper) return fail(kInvalidParameter, DeviceContext::None);
    auto* d = new Device{std::move(*folder), 0, 0, 0, 0, 1, std::nullopt};
    d->width = pixels_of_tenths_mm(paper->first);
    d->height = pixels_of_tenths_mm(paper->second);
    return static_cast<DeviceContext>(reinterpret_cast<std::uintptr_t>(d));
  }

  int start_doc(DeviceContext dc, const char16_t* job_name) override {
    (void)job_name;
    Device* d = device(dc);
    if (d == nullptr || d->job != 0) return fail(kInvalidHandle, 0);
    RootLock lock(root_);
    if (!lock.held()) return fail(code_of_errno(lock.error()), 0);
    const auto id = take_job_id();
    if (!id) return 0;
    d->job = *id;
    return static_cast<int>(*id);
  }

  int device_caps(DeviceContext dc, DeviceCap cap) override {
    const Device* d = device(dc);
    if (d == nullptr) return 0;
    switch (cap) {
      case DeviceCap::HorzRes:
      case DeviceCap::PhysicalWidth: return d->width;
      case DeviceCap::VertRes:
      case DeviceCap::PhysicalHeight: return d->height;
      case DeviceCap::PhysicalOffsetX:
      case DeviceCap::PhysicalOffsetY: return 0;
      case DeviceCap::LogPixelsX:
      case DeviceCap::LogPixelsY: return kSpoolFolderDpi;
    }
    return 0;
  }

  int start_page(DeviceContext dc) override {
    Device* d = device(dc);
    if (d == nullptr || d->job == 0 || d->page) return fail(kInvalidHandle, 0);
    const std::uint64_t pixels = std::uint64_t(d->width) * std::uint64_t(d->height);
    if (pixels > kMaxPagePixels) return fail(kNotEnoughMemory, 0);
    d->page = Page{d->width, d->height, std::vector<std::uint8_t>(pixels * 3, 0xFF)};
    ++d->pages;
    return 1;
  }

  bool pat_blt_whiteness(DeviceContext dc, int x, int y, int width, int height) override {
    Device* d = device(dc);
    if (d == nullptr || !d->page) return fail(kInvalidHandle, false);
    Page& p = *d->page;
    const int x0 = std::clamp(x, 0, p.width), x1 = std::clamp(x + width, 0, p.width);
    const int y0 = std::clamp(y, 0, p.height), y1 = std::clamp(y + height, 0, p.height);
    for (int row = y0; row < y1; ++row) {
      std::fill_n(p.rgb.begin() + (std::ptrdiff_t(row) * p.width + x0) * 3, std::ptrdiff_t(x1 - x0) * 3, 0xFF);
    }
    return true;
  }

  int set_stretch_blt_halftone(DeviceContext dc) override {
    Device* d = device(dc);
    if (d == nullptr) return fail(kInvalidHandle, 0);
    const int previous = d->stretch_mode;
    d->stretch_mode = 4;  // HALFTONE
    return previous;
  }

  int stretch_dibits(DeviceContext dc, int dest_x, int dest_y, int dest_width, int dest_height, int src_x, int src_y,
                     int src_width, int src_height, const std::uint8_t* bits, const BitmapInfo& info) override {
    Device* d = device(dc);
    if (d == nullptr || !d->page) return fail(kInvalidHandle, 0);
    const bool usable = bits != nullptr && info.size == 40 && info.bit_count == 32 && info.compression == 0 &&
                        info.width > 0 && info.height > 0 && src_x >= 0 && src_y >= 0 && src_width > 0 &&
                        src_height > 0 && src_x + src_width <= info.width && src_y + src_height <= info.height &&
                        dest_width > 0 && dest_height > 0;
    if (!usable) return fail(kInvalidParameter, 0);
    Page& p = *d->page;
    // Nearest neighbour is enough for a page meant to be looked at. Source
    // rows are bottom-up and src_y counts from the bottom.
    const int top_row = info.height - (src_y + src_height);
    for (int y = std::max(0, dest_y); y < std::min(p.height, dest_y + dest_height); ++y) {
      const int from_top = top_row + int(std::int64_t(y - dest_y) * src_height / dest_height);
      const std::uint8_t* row = bits + std::size_t(info.height - 1 - from_top) * std::size_t(info.width) * 4;
      std::uint8_t* out = p.rgb.data() + std::size_t(y) * std::size_t(p.width) * 3;
      for (int x = std::max(0, dest_x); x < std::min(p.width, dest_x + dest_width); ++x) {
        const std::uint8_t* px = row + std::size_t(src_x + int(std::int64_t(x - dest_x) * src_width / dest_width)) * 4;
        out[std::size_t(x) * 3 + 0] = px[2];
        out[std::size_t(x) * 3 + 1] = px[1];
        out[std::size_t(x) * 3 + 2] = px[0];
      }
    }
    return src_height;
  }

  int end_page(DeviceContext dc) override {
    Device* d = device(dc);
    if (d == nullptr || !d->page) return fail(kInvalidHandle, 0);
    const Page page = std::move(*d->page);
    d->page.reset();
    auto png = encode_png(page);
    if (!png) return fail(kGenFailure, 0);
    const fs::path done = d->folder / (job_file_stem(d->job) + "-page-" + std::to_string(d->pages) + ".png");
    return publish(root_, done, *png) ? 1 : 0;
  }

  int end_doc(DeviceContext dc) override {
    Device* d = device(dc);
    if (d == nullptr || d->job == 0) return fail(kInvalidHandle, 0);
    d->page.reset();
    return 1;
  }

  void delete_dc(DeviceContext dc) override { delete device(dc); }

  std::uint32_t last_error() override { return t_last_error; }

 private:
  template <class T>
  static void put(std::uint8_t* buffer, std::size_t offset, T value) {
    std::memcpy(buffer + offset, &value, sizeof value);
  }
  template <class T>
  static T get(const std::uint8_t* buffer, std::size_t offset) {
    T value;
    std::memcpy(&value, buffer + offset, sizeof value);
    return value;
  }

  // The paper of a DEVMODE as width and height in tenths of a millimetre,
  // or nothing when the stand-in cannot print on it.
  static std::optional<std::pair<int, int>> paper_of(const std::uint8_t* dm) {
    const auto fields = get<std::uint32_t>(dm, devmode::kFields);
    if ((fields & devmode::kPaperSizeBit) == 0) return std::pair{2100, 2970};
    switch (get<std::int16_t>(dm, devmode::kPaperSize)) {
      case 9: return std::pair{2100, 2970};
      case 11: return std::pair{1480, 2100};
      case 256: {
        const int width = get<std::int16_t>(dm, devmode::kPaperWidth);
        const int length = get<std::int16_t>(dm, devmode::kPaperLength);
        const bool sized = (fields & devmode::kPaperWidthBit) != 0 && (fields & devmode::kPaperLengthBit) != 0;
        if (!sized || width <= 0 || length <= 0) return std::nullopt;
        return std::pair{width, length};
      }
      default: return std::nullopt;
    }
  }

  std::optional<fs::path> queue_folder(const char16_t* name) const {
    const std::string text = utf16::readable(name);
    if (!is_queue_name(text)) return fail(kInvalidPrinterName, std::nullopt);
    fs::path folder = root_ / text;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail(kInvalidPrinterName, std::nullopt);
    return folder;
  }

  // The next job id, called with the root's lock held. The first job also
  // clears what killed jobs left behind: not earlier, as the agent's start
  // would wait for another process's lock on the root.
  std::optional<std::uint32_t> take_job_id() {
    if (!cleared_.exchange(true)) clear_stale_parts(root_);
    return next_job_id(root_);
  }

  static Queue* queue(PrinterHandle h) { return reinterpret_cast<Queue*>(static_cast<std::uintptr_t>(h)); }
  static Device* device(DeviceContext dc) { return reinterpret_cast<Device*>(static_cast<std::uintptr_t>(dc)); }

  fs::path root_;
  std::atomic<bool> cleared_{false};
};

}  // namespace

fs::path spool_root_from_environment() {
  const char* root = std::getenv(kSpoolRootVariable);
  return fs::path(root != nullptr && *root != '\0' ? root : kDefaultSpoolRoot);
}

std::unique_ptr<SpoolerApi> make_spool_folder(fs::path root) { return std::make_unique<SpoolFolder>(std::move(root)); }

SpoolerApi& system_spooler() {
  static const std::unique_ptr<SpoolerApi> spooler = make_spool_folder(spool_root_from_environment());
  return *spooler;
}

}  // namespace vulo::transport
