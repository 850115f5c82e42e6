// The core package: the command runner (commands), the shared time-outs and
// paths (constants) and the version helpers (utils).  Every other package
// may depend on it; it depends on none.  Each module defines its names in
// orvo_installer::utils::core; this umbrella brings the modules in and lists
// the package's public names (the modules' own objects, not copies).
// MISOC_LIMITED_SUPPORT_VERSION stays out: only has_limited_misoc_support
// reads it.
#pragma once

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/constants.hpp"
#include "orvo_installer/utils/core/utils.hpp"

namespace orvo_installer::utils::core {

// commands
using ::orvo_installer::utils::core::run_command;

// constants
using ::orvo_installer::utils::core::DEFAULT_TIMEOUT;
using ::orvo_installer::utils::core::TIME_FOR_DEVICE_TO_BOOT;
using ::orvo_installer::utils::core::BUNDLE_INSTALL_TIMEOUT;
using ::orvo_installer::utils::core::CONSOLE_READ_TIMEOUT;
using ::orvo_installer::utils::core::CONST_SEPERATOR_LENGTH;
using ::orvo_installer::utils::core::CVB_INSTALL_PATH;

// utils
using ::orvo_installer::utils::core::format_value;
using ::orvo_installer::utils::core::is_version_match;
using ::orvo_installer::utils::core::get_gatvo_version;
using ::orvo_installer::utils::core::get_hqt_version;
using ::orvo_installer::utils::core::get_runtime_version;
using ::orvo_installer::utils::core::has_limited_misoc_support;

}  // namespace orvo_installer::utils::core
