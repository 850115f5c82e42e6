// The host seams: where fixed host paths live and how fast time runs.
//
// Production runs use the fixed paths (/dev, /etc/gatvo.conf, /sys/bus/pci,
// /var/log/orvo_installer_logs, /tmp/upgrade_cv.lock, ...) and real time.
// Two variables, meant for the simulated host of the tests and the demo only,
// change that:
//   ORVO_INSTALLER_ROOT        every fixed host path is taken below this root;
//   ORVO_INSTALLER_TIME_SCALE  a factor applied to every fixed pause, poll
//                              interval, time-out and budget (messages keep the
//                              nominal values).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvo_installer::utils::core {

// The root below which host paths are taken, when ORVO_INSTALLER_ROOT is set
// to a non-empty value.
std::optional<std::string> host_root();

// A fixed absolute host path, below the root when one is set.
std::string host_path(std::string_view fixed_path);

// The time factor (1.0 when unset or not a positive number).
double time_scale();

// A pause or poll interval of nominal_seconds, scaled; never below 20 ms.
std::chrono::milliseconds scaled_pause(double nominal_seconds);
// A time-out or time budget of nominal_seconds, scaled; never below 1 s.
std::chrono::milliseconds scaled_timeout(double nominal_seconds);
// Sleeps for scaled_pause(nominal_seconds).
void sleep_seconds(double nominal_seconds);

}  // namespace orvo_installer::utils::core
