// TypstMedium: the page a Typst body is set on, and the two texts built from
// it before a compilation: the page preset line and the main file that sets
// the page and includes the body.
//
// Plain values and pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "escpos/error.h"
#include "inkloom/result.h"

namespace inkloom::typst {

enum class MediumKind : std::uint8_t { A4, A5, Thermal80, Thermal58, Labels, PrinterDefault };

struct TypstMedium {
  MediumKind kind = MediumKind::PrinterDefault;
  // Labels: the label's size.
  std::uint16_t width_mm = 0;
  std::uint16_t height_mm = 0;
  // Thermal80, Thermal58: the printer's dot width, from which the page width follows.
  std::uint16_t dot_width = 0;

  static TypstMedium a4() { return of(MediumKind::A4); }
  static TypstMedium a5() { return of(MediumKind::A5); }
  static TypstMedium printer_default() { return of(MediumKind::PrinterDefault); }
  static TypstMedium labels(std::uint16_t width, std::uint16_t height) {
    TypstMedium m = of(MediumKind::Labels);
    m.width_mm = width;
    m.height_mm = height;
    return m;
  }
  static TypstMedium thermal80(std::uint16_t dots) { return thermal(MediumKind::Thermal80, dots); }
  static TypstMedium thermal58(std::uint16_t dots) { return thermal(MediumKind::Thermal58, dots); }

  bool operator==(const TypstMedium&) const = default;

 private:
  static TypstMedium of(MediumKind k) {
    TypstMedium m;
    m.kind = k;
    return m;
  }
  static TypstMedium thermal(MediumKind k, std::uint16_t dots) {
    TypstMedium m = of(k);
    m.dot_width = dots;
    return m;
  }
};

// The "#set page(...)" line for the medium. Fails with InvalidRequest for a
// label outside 10-500 x 10-100 mm and for a thermal dot width that is not a
// non-zero multiple of 8.
inkloom::Result<std::string, escpos::RenderError> page_preset(const TypstMedium& medium);

// The main file: the preset line, then the include of "body.typ".
std::string main_source(std::string_view preset_line);

}  // namespace inkloom::typst
