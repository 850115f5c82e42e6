// End-to-end: runtime and deferred installations leave the new firmware
// pending; the verification counts a pending match as a match and shows it
// in green, as a running match is.
#include <gtest/gtest.h>

#include <string>

#include "sim_host.hpp"
#include "support/e2e_text.hpp"

namespace {

using orvo_e2e::has;
using orvo_sim::SimHost;

const std::string GREEN = "\x1b[42m";
const std::string YELLOW = "\x1b[43m";

// One generation-3 DPU whose bundle versions all stay pending after a
// runtime install.
const char* PENDING_AFTER_INSTALL = R"(
tools: {qemu_aarch64_static: true}
bundles: [{file: cv-bundle.cvb}]
dpus:
  - generation: 3
    after_install:
      running: {atf: 4.9.3-15-gd1a2b3c, uefi: 4.9.3-14-g4e5f6a7, nic: 32.43.1014, bmc: 24.10-5, cec: 00.02.0195}
      pending: {atf: 4.10.0-20-g0a1b2c3, uefi: 4.10.0-19-g1b2c3d4, nic: 32.45.1020, bmc: 25.04-7, cec: 00.02.0201}
)";

TEST(RuntimeInstall, PendingMatchesAreGreenAndTheRunSucceeds) {
  for (const char* mode : {"--runtime", "--deferred"}) {
    SimHost host(PENDING_AFTER_INSTALL);
    auto r = host.run({"-b", host.path("bundles/cv-bundle.cvb"), mode});
    EXPECT_EQ(r.status, 0) << mode << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Post-installation verification results:")) << mode;
    EXPECT_TRUE(has(r.out, GREEN + "32.45.1020\x1b[0m")) << mode << "\n" << r.out;
    EXPECT_FALSE(has(r.out, YELLOW)) << mode << "\n" << r.out;
  }
}

}  // namespace
