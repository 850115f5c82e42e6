// Shared constants: time-outs, the install tool's path, the width of report
// separators and the ATF version at or below which the MISOC register answers
// only in part.  Values only; nothing here runs.
//
// Time-outs are nominal seconds; the places that wait scale them through
// core::scaled_timeout() (ORVO_INSTALLER_TIME_SCALE), messages keep these
// values.  CVB_INSTALL_PATH is the fixed host path; resolve it with
// cvb_install_path() (below ORVO_INSTALLER_ROOT when that is set).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvo_installer::utils::core {

inline constexpr int DEFAULT_TIMEOUT = 120;
inline constexpr int TIME_FOR_DEVICE_TO_BOOT = 2700;
inline constexpr int BUNDLE_INSTALL_TIMEOUT = 2700;
inline constexpr int CONSOLE_READ_TIMEOUT = 45;
inline constexpr int CONST_SEPERATOR_LENGTH = 80;
inline constexpr std::string_view CVB_INSTALL_PATH = "/usr/sbin/cvb-install";
inline constexpr std::array<long long, 3> MISOC_LIMITED_SUPPORT_VERSION = {4, 9, 2};

// CVB_INSTALL_PATH as a path on this host (host_path of it).
std::string cvb_install_path();

}  // namespace orvo_installer::utils::core
