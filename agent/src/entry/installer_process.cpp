#include "entry/installer_process.h"

#include "executable/executable_path.h"

namespace vulo::entry {

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only escape when a double quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out.push_back(c);
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  // The program name is read up to the next double quote, without escapes.
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& argument : arguments) {
    line.push_back(' ');
    line += quote_windows_argument(argument);
  }
  return line;
}

Result<std::filesystem::path, OsError> current_executable_path() {
  auto exe = inkloom::running_executable();
  if (exe.path.empty()) return OsError::from_code(exe.os_error);
  return std::move(exe.path);
}

}  // namespace vulo::entry
