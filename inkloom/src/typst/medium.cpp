/*
 * Turns a TypstMedium into the Typst source that stands in front of a body. page_preset picks the
 * page line by kind and refuses label sizes and dot widths out of range before any text is built
 * from them; main_source then puts that line above the include of the body.
 */
#include "typst/medium.h"

#include <charconv>
#include <system_error>

namespace inkloom::typst {
namespace {

using escpos::RenderError;

// Thermal heads print 203 dots per inch; the page is exactly as wide as the
// head, written with two decimals ("72.07" for 576 dots).
std::string thermal_width_mm(std::uint16_t dot_width) {
  const double mm = static_cast<double>(dot_width) / 203.0 * 25.4;
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mm, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";  // unreachable for a 16-bit dot width
  return std::string(buf, end);
}

}  // namespace

inkloom::Result<std::string, RenderError> page_preset(const TypstMedium& medium) {
  switch (medium.kind) {
    case MediumKind::A4: return std::string("#set page(width: 210mm, height: 297mm, margin: 10mm)");
    case MediumKind::A5: return std::string("#set page(width: 148mm, height: 210mm, margin: 8mm)");
    case MediumKind::Labels:
      // Both ends of each range are allowed: 10 x 10 and 500 x 100 pass, 9 x 50 is refused.
      if (medium.width_mm < 10 || medium.width_mm > 500 || medium.height_mm < 10 || medium.height_mm > 100) {
        return RenderError::invalid_request("Invalid label page dimensions");
      }
      return "#set page(width: " + std::to_string(medium.width_mm) + "mm, height: " + std::to_string(medium.height_mm) +
             "mm, margin: 0mm)";
    case MediumKind::Thermal80:
    case MediumKind::Thermal58: {
      if (auto ok = escpos::check_dot_width(medium.dot_width); !ok) return ok.error();
      return "#set page(width: " + thermal_width_mm(medium.dot_width) + "mm, height: auto, margin: 0mm)";
    }
    // With no width or height given, Typst keeps its default paper, A4, and just the margin
    // changes.
    case MediumKind::PrinterDefault: return std::string("#set page(margin: 10mm)");
  }
  // Reached for a value outside the enumerators, which gets the same page as PrinterDefault.
  return std::string("#set page(margin: 10mm)");
}

std::string main_source(std::string_view preset_line) {
  std::string main(preset_line);
  main += "\n#include \"body.typ\"\n";
  return main;
}

}  // namespace inkloom::typst
