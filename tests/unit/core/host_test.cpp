/*
 * Pins how two environment variables steer the host helpers: one puts a root in front of absolute
 * paths, the other scales timeouts and pauses. The tests change the variable between calls and
 * expect the next result to follow, so a value cached at first use would fail them.
 */
#include "orvo_installer/utils/core/host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace orvo_installer::utils::core;

namespace {
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    const char* v = std::getenv(n);
    // Copies the text, because a later setenv may invalidate the pointer from getenv. An empty
    // optional means the variable was unset, which differs from set but empty.
    if (v) saved = v;
  }
  ~EnvGuard() {
    if (saved) setenv(name, saved->c_str(), 1); else unsetenv(name);
  }
  const char* name;
  std::optional<std::string> saved;
};
}  // namespace

TEST(Host, PathsAreFixedWithoutRootAndBelowRootWithIt) {
  EnvGuard g("ORVO_INSTALLER_ROOT");
  unsetenv("ORVO_INSTALLER_ROOT");
  EXPECT_EQ(host_path("/etc/gatvo.conf"), "/etc/gatvo.conf");
  setenv("ORVO_INSTALLER_ROOT", "", 1);
  EXPECT_EQ(host_path("/etc/gatvo.conf"), "/etc/gatvo.conf");
  setenv("ORVO_INSTALLER_ROOT", "/tmp/simroot/", 1);
  EXPECT_EQ(host_path("/etc/gatvo.conf"), "/tmp/simroot/etc/gatvo.conf");
  EXPECT_EQ(host_path("/tmp/upgrade_cv.lock"), "/tmp/simroot/tmp/upgrade_cv.lock");
}

TEST(Host, TimeScaleKeepsFloors) {
  EnvGuard g("ORVO_INSTALLER_TIME_SCALE");
  unsetenv("ORVO_INSTALLER_TIME_SCALE");
  EXPECT_EQ(time_scale(), 1.0);
  EXPECT_EQ(scaled_timeout(120), std::chrono::milliseconds(120000));
  EXPECT_EQ(scaled_pause(0.5), std::chrono::milliseconds(500));
  setenv("ORVO_INSTALLER_TIME_SCALE", "0.01", 1);
  EXPECT_EQ(scaled_timeout(120), std::chrono::milliseconds(1200));
  // 5 s times 0.01 is 50 ms, so the floor decides.
  EXPECT_EQ(scaled_timeout(5), std::chrono::milliseconds(1000));   // never below 1 s
  EXPECT_EQ(scaled_pause(1), std::chrono::milliseconds(20));       // never below 20 ms
  EXPECT_EQ(scaled_pause(10), std::chrono::milliseconds(100));
  for (const char* bad : {"0", "-1", "abc", ""}) {
    setenv("ORVO_INSTALLER_TIME_SCALE", bad, 1);
    EXPECT_EQ(time_scale(), 1.0) << bad;
  }
}
