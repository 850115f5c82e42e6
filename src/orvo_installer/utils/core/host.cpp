/*
 * Turns fixed paths and nominal seconds into the values this run uses. Both environment variables
 * are read afresh on each call; nothing is cached. Paths pass through host_root(), durations
 * through time_scale() and scaled_ms(), where pauses and time-outs differ only in their floor.
 */
#include "orvo_installer/utils/core/host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::core {

std::optional<std::string> host_root() {
  const char* root = std::getenv("ORVO_INSTALLER_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string host_path(std::string_view fixed_path) {
  auto root = host_root();
  if (!root) return std::string(fixed_path);
  // Prefixing "/" would double the slash: "/dev" would become "//dev".
  if (*root == "/") return std::string(fixed_path);
  std::string p(fixed_path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return *root + p;
}

double time_scale() {
  const char* v = std::getenv("ORVO_INSTALLER_TIME_SCALE");
  if (v == nullptr) return 1.0;
  auto f = parse_float(v);
  if (!f || !std::isfinite(*f) || *f <= 0.0) return 1.0;
  return *f;
}

namespace {
std::chrono::milliseconds scaled_ms(double nominal_seconds, long long floor_ms) {
  double ms = nominal_seconds * 1000.0 * time_scale();
  // An overflowed product has no usable rounding; as 0 it ends up at the floor.
  if (!std::isfinite(ms)) ms = 0;
  long long v = static_cast<long long>(std::llround(ms));
  // A 45 s time-out at scale 0.01 gives 450 ms, raised to 1000.
  return std::chrono::milliseconds(std::max(v, floor_ms));
}
}  // namespace

std::chrono::milliseconds scaled_pause(double nominal_seconds) {
  return scaled_ms(nominal_seconds, 20);
}

std::chrono::milliseconds scaled_timeout(double nominal_seconds) {
  return scaled_ms(nominal_seconds, 1000);
}

void sleep_seconds(double nominal_seconds) {
  std::this_thread::sleep_for(scaled_pause(nominal_seconds));
}

}  // namespace orvo_installer::utils::core
