// Version helpers: the display form of an optional value, the loose version
// match, the installed tool versions and the MISOC-support test of an ATF
// version.  Only the two tool-version queries run commands.
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace orvo_installer::utils::core {

// "N/A" for an absent value, else the value's text (an empty text stays empty).
std::string format_value(const std::optional<std::string>& value);
inline std::string format_value(const std::string& value) { return value; }
inline std::string format_value(std::string_view value) { return std::string(value); }
inline std::string format_value(const char* value) { return value ? std::string(value) : std::string("N/A"); }
inline std::string format_value(std::nullopt_t) { return "N/A"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string format_value(T value) {
  return std::to_string(value);
}
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string format_value(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("N/A");
}

// False when either is absent; true when equal or when either text contains
// the other (plain, case-sensitive substrings: "" matches everything).
bool is_version_match(const std::optional<std::string>& target_value,
                      const std::optional<std::string>& actual_value);

// Last word of "gatvo --version", or "Unknown".
std::string get_gatvo_version();
// Last word of the first line of "hqt version" that contains "hqt:" in any
// letter case, or "Unknown".
std::string get_hqt_version();
// The version of the C++ runtime the tool was built with (major.minor.patch).
std::string get_runtime_version();
// The lower-case name of that runtime, for the services table.
std::string get_runtime_name();

// The (major, minor, patch) base of a version text: cut at the first "-",
// split at ".", padded with "0", first three parts read as int(); nullopt
// when a part is not a number.
std::optional<std::array<long long, 3>> _parse_version_base(std::string_view version);

// True when the ATF version's base is at or below MISOC_LIMITED_SUPPORT_VERSION;
// false for an absent, empty or unreadable version.
bool has_limited_misoc_support(const std::optional<std::string>& atf_version);

}  // namespace orvo_installer::utils::core
