/*
 * Answers version questions for display and comparison. The tool queries run a command and take
 * the last word of its output, or of one matching line, falling back to "Unknown" when the command
 * fails or gives no usable word. _parse_version_base() turns a version text into three numbers,
 * which has_limited_misoc_support() compares with a fixed limit.
 */
#include "orvo_installer/utils/core/utils.hpp"

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/constants.hpp"
#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::core {

std::string format_value(const std::optional<std::string>& value) {
  return value ? *value : std::string("N/A");
}

bool is_version_match(const std::optional<std::string>& target_value,
                      const std::optional<std::string>& actual_value) {
  if (!target_value || !actual_value) return false;
  if (*target_value == *actual_value) return true;
  // Looking both ways lets a short form match a long one whichever side holds it: "4.2" matches
  // "4.2.1", but also "14.2".
  return contains(*actual_value, *target_value) || contains(*target_value, *actual_value);
}

std::string get_gatvo_version() {
  auto [output, status] = run_command("gatvo --version");
  if (status == 0 && !output.empty()) {
    auto words = split(output);
    if (!words.empty()) return words.back();
  }
  return "Unknown";
}

std::string get_hqt_version() {
  auto [output, status] = run_command("hqt version");
  if (status == 0 && !output.empty()) {
    for (const auto& line : splitlines(output)) {
      if (contains(lower(line), "hqt:")) {
        auto words = split(line);
        if (!words.empty()) return words.back();
        return "Unknown";
      }
    }
  }
  return "Unknown";
}

std::string get_runtime_version() {
#if defined(__GNUC__) && !defined(__clang__)
  // Clang defines __GNUC__ as well, hence the exclusion above. The macros are fixed at compile
  // time, so the answer describes the build, not the machine it runs on.
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#elif defined(__clang__)
  return std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#else
  return "0.0.0";
#endif
}

std::string get_runtime_name() {
#if defined(__clang__)
  return "clang";
#else
  return "gcc";
#endif
}

std::optional<std::array<long long, 3>> _parse_version_base(std::string_view version) {
  std::string_view base = version.substr(0, version.find('-'));
  auto parts = split(base, ".");
  // Three zeros are added whatever the split gave, so indexes 0 to 2 exist: "4.9-rc1" is cut to
  // "4.9", becomes 4, 9, 0, 0, 0 and reads as {4, 9, 0}. Parts after the third are never read.
  for (int i = 0; i < 3; ++i) parts.emplace_back("0");
  std::array<long long, 3> triple{};
  for (int i = 0; i < 3; ++i) {
    auto v = parse_int(parts[static_cast<std::size_t>(i)], 10);
    if (!v) return std::nullopt;
    triple[static_cast<std::size_t>(i)] = *v;
  }
  return triple;
}

bool has_limited_misoc_support(const std::optional<std::string>& atf_version) {
  if (!atf_version || atf_version->empty()) return false;
  auto base = _parse_version_base(*atf_version);
  if (!base) return false;
  // Arrays compare element by element from the front, so {4, 10, 0} is above {4, 9, 9}, although
  // "10" sorts before "9" as text.
  return *base <= MISOC_LIMITED_SUPPORT_VERSION;
}

}  // namespace orvo_installer::utils::core
