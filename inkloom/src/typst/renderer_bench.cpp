// render_typst of an 80 mm receipt through real compile hosts: warm (a host
// that has compiled before) and first-after-start (a new compiler, so the
// time includes starting Node.js, loading the engine and the fonts).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "typst/renderer.h"

namespace inkloom::typst {
namespace {

std::string receipt_body(int order) {
  std::string body = R"(#set text(font: "IBM Plex Sans Arabic", size: 9pt)
#align(center)[#text(weight: "bold", size: 12pt)[Café Vulo] \ 12 Market Street \ مقهى فولو]
#line(length: 100%)
Order #)" + std::to_string(order) +
                     R"( #h(1fr) Table 4
#table(columns: (1fr, auto, auto), stroke: none, align: (left, right, right),
  [*Item*], [*Qty*], [*Price*],
  [Flat white], [2], [7.00],
  [Croissant], [1], [3.20],
  [Orange juice], [1], [4.50],
  [Shakshuka], [1], [11.90],
  [Mint tea], [3], [8.10],
)
#line(length: 100%)
Subtotal #h(1fr) 34.70 \
VAT 20% #h(1fr) 6.94 \
#text(weight: "bold")[Total #h(1fr) 41.64]
#line(length: 100%)
#align(center)[Paid by card \ Thank you! شكرا]
)";
  return body;
}

constexpr TypstLimits kLimits{10, 5242880};

void BM_WarmReceipt80mm(benchmark::State& state) {
  TypstCompiler compiler(default_compiler_options(), system_host_launcher());
  int order = 1000;
  const std::string first = receipt_body(order++);
  if (!render_typst(compiler, first, {}, TypstMedium::thermal80(576), kLimits)) {
    state.SkipWithError("the compile host does not work");
    return;
  }
  for (auto _ : state) {
    const std::string body = receipt_body(order++);
    auto pdf = render_typst(compiler, body, {}, TypstMedium::thermal80(576), kLimits);
    if (!pdf) state.SkipWithError("compilation failed");
    benchmark::DoNotOptimize(pdf);
  }
}
BENCHMARK(BM_WarmReceipt80mm)->Unit(benchmark::kMillisecond);

void BM_FirstReceiptAfterStart(benchmark::State& state) {
  const std::string body = receipt_body(1000);
  for (auto _ : state) {
    auto compiler = std::make_unique<TypstCompiler>(default_compiler_options(), system_host_launcher());
    auto pdf = render_typst(*compiler, body, {}, TypstMedium::thermal80(576), kLimits);
    if (!pdf) state.SkipWithError("compilation failed");
    benchmark::DoNotOptimize(pdf);
    state.PauseTiming();
    compiler.reset();  // waits for the host to end; not part of the first job
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstReceiptAfterStart)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace inkloom::typst
