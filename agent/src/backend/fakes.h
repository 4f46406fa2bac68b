// Scripted fakes of the back-end interfaces for tests of the code above
// them (API handlers, print-job execution, the relay). Each records every
// call it receives and answers from a script; an optional hook runs inside
// each call, so a test can hold a call back while it looks at the rest.
//
// Test code only. Calls may come from several blocking threads at once; the
// records are guarded by one mutex per fake.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/image_codec.h"

namespace vulo::backend::fakes {

class ScriptedPrinterBackend final : public PrinterBackend {
 public:
  struct Submission {
    std::string queue_name;
    std::string job_name;
    OutputKind kind;
    std::vector<std::uint8_t> bytes;
    std::optional<config::PageMedia> media;
  };

  // What list_queues answers (default: no queues).
  void set_queues(Result<std::vector<std::string>, WindowsPrintJobError> queues) {
    std::lock_guard lock(mu_);
    queues_ = std::move(queues);
  }
  // The answers of the next submits, in order; when none is left, a submit
  // succeeds with the next job id counted from 1.
  void push_submit_result(Result<std::string, WindowsPrintJobError> result) {
    std::lock_guard lock(mu_);
    submit_results_.push_back(std::move(result));
  }
  // Runs inside every submit, before it answers.
  void on_submit(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    submit_hook_ = std::move(hook);
  }
  void on_list(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    list_hook_ = std::move(hook);
  }

  std::vector<Submission> submissions() const {
    std::lock_guard lock(mu_);
    return submissions_;
  }
  int list_calls() const {
    std::lock_guard lock(mu_);
    return list_calls_;
  }

  Result<std::vector<std::string>, WindowsPrintJobError> list_queues() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++list_calls_;
      hook = list_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    return queues_;
  }

  Result<std::string, WindowsPrintJobError> submit(std::string_view queue_name, std::string_view job_name,
                                                   OutputKind kind, std::span<const std::uint8_t> bytes,
                                                   const std::optional<config::PageMedia>& media) const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      submissions_.push_back(
          {std::string(queue_name), std::string(job_name), kind, {bytes.begin(), bytes.end()}, media});
      hook = submit_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (!submit_results_.empty()) {
      auto result = std::move(submit_results_.front());
      submit_results_.pop_front();
      return result;
    }
    return std::to_string(++next_job_id_);
  }

 private:
  mutable std::mutex mu_;
  Result<std::vector<std::string>, WindowsPrintJobError> queues_ = std::vector<std::string>{};
  mutable std::deque<Result<std::string, WindowsPrintJobError>> submit_results_;
  mutable std::vector<Submission> submissions_;
  mutable int list_calls_ = 0;
  mutable int next_job_id_ = 0;
  std::function<void()> submit_hook_;
  std::function<void()> list_hook_;
};

class ScriptedDocumentProcessor final : public DocumentProcessor {
 public:
  struct Call {
    std::vector<std::uint8_t> document;
    DocumentKind kind;
    config::PrinterProfile profile;
  };

  // The answer for a document kind; without one, the processor answers the
  // document itself as one page of ESC/POS for a thermal profile, a native
  // PDF for a PDF to a system queue that prefers it, and otherwise raster
  // pages.
  void set_result(DocumentKind kind, Result<ProcessedDocument, ProcessError> result) {
    std::lock_guard lock(mu_);
    results_[static_cast<int>(kind)] = std::move(result);
  }
  void on_process(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<ProcessedDocument, ProcessError> process(std::span<const std::uint8_t> document, DocumentKind kind,
                                                  const config::PrinterProfile& profile,
                                                  const config::Limits&) const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({{document.begin(), document.end()}, kind, profile});
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (auto& scripted = results_[static_cast<int>(kind)]) return *scripted;
    OutputKind out = OutputKind::WindowsGdiRgbaPages;
    if (profile.thermal()) {
      out = OutputKind::EscPosRaw;
    } else if (kind == DocumentKind::Pdf && profile.system_queue()->prefer_native_pdf) {
      out = OutputKind::Pdf;
    }
    return ProcessedDocument{{document.begin(), document.end()}, 1, out};
  }

 private:
  mutable std::mutex mu_;
  std::optional<Result<ProcessedDocument, ProcessError>> results_[4];
  mutable std::vector<Call> calls_;
  std::function<void()> hook_;
};

class ScriptedTypstRenderer final : public TypstRenderer {
 public:
  struct Call {
    std::vector<std::uint8_t> body;
    std::vector<JobAsset> assets;
    config::PrinterProfile profile;
  };

  // Without a script the renderer answers the body itself as the "PDF".
  void set_result(Result<std::vector<std::uint8_t>, TypstError> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<std::vector<std::uint8_t>, TypstError> render_bundle(std::span<const std::uint8_t> body,
                                                              std::span<const JobAsset> assets,
                                                              const config::PrinterProfile& profile,
                                                              const config::Limits&) const override {
    std::lock_guard lock(mu_);
    calls_.push_back({{body.begin(), body.end()}, {assets.begin(), assets.end()}, profile});
    if (result_) return *result_;
    return std::vector<std::uint8_t>(body.begin(), body.end());
  }

 private:
  mutable std::mutex mu_;
  std::optional<Result<std::vector<std::uint8_t>, TypstError>> result_;
  mutable std::vector<Call> calls_;
};

class ScriptedImageCodec final : public ImageCodec {
 public:
  struct Call {
    std::vector<std::uint8_t> image;
    ImageFileFormat format;
    std::uint64_t max_pixels;
  };

  // Without a script the codec answers the image itself as the "PNG".
  void set_result(Result<std::vector<std::uint8_t>, ImageRecodeFault> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<std::vector<std::uint8_t>, ImageRecodeFault> recode_as_png(std::span<const std::uint8_t> image,
                                                                    ImageFileFormat format,
                                                                    std::uint64_t max_pixels) const override {
    std::lock_guard lock(mu_);
    calls_.push_back({{image.begin(), image.end()}, format, max_pixels});
    if (result_) return *result_;
    return std::vector<std::uint8_t>(image.begin(), image.end());
  }

 private:
  mutable std::mutex mu_;
  std::optional<Result<std::vector<std::uint8_t>, ImageRecodeFault>> result_;
  mutable std::vector<Call> calls_;
};

class ScriptedScaleReader final : public ScaleReader {
 public:
  void set_result(Result<ScaleReading, ScaleError> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  std::vector<config::ScaleConfig> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<ScaleReading, ScaleError> read(const config::ScaleConfig& scale) const override {
    std::lock_guard lock(mu_);
    calls_.push_back(scale);
    return result_;
  }

 private:
  mutable std::mutex mu_;
  Result<ScaleReading, ScaleError> result_ = ScaleError::no_reading();
  mutable std::vector<config::ScaleConfig> calls_;
};

}  // namespace vulo::backend::fakes
