// End-to-end: activation-only runs (--activate 1 without a bundle) on the
// simulated host: nothing pending, every DPU activated, one DPU failing.
#include <gtest/gtest.h>

#include <string>

#include "sim_host.hpp"
#include "support/e2e_text.hpp"

namespace {

using orvo_sim::SimHost;
using orvo_e2e::has;

// Counts recorded cvb-install calls by the argument text of an activation. The match stops before
// the device number, so calls for gatvo0 and gatvo3 both count while a plain "--help" call does
// not. It counts calls, not devices: two calls for one DPU give 2.
int activations(const SimHost& host) {
  int n = 0;
  for (const auto& c : host.commands("cvb-install")) {
    if (has(c.args(), "-v -a 1 -r gatvo")) ++n;
  }
  return n;
}

TEST(ActivationOnly, NothingPendingEndsWithZeroBeforeAnyActivation) {
  SimHost host("dpus: [{generation: 3}, {generation: 3, mode: NIC}]");
  auto r = host.run({"--activate", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out,
                  "\nActivation-only mode detected (--activate 1 without bundle)\n"
                  "Running firmware activation without bundle installation...\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "Extracting firmware versions"));
  // One joined literal, so the search also pins the order and that nothing is printed in between:
  // the INFO line comes once as progress and again under "Summary:".
  EXPECT_TRUE(has(r.out,
                  "INFO: No devices found with pending firmware to activate.\n"
                  "\nSummary:\nINFO: No devices found with pending firmware to activate.\n"
                  "Activation has nothing to do - all devices are already using their active firmware.\n\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "The following DPUs will be activated:"));
  EXPECT_FALSE(has(r.out, "FIRMWARE ACTIVATION RESULTS"));
  EXPECT_EQ(activations(host), 0);
  EXPECT_EQ(host.commands("hqtdump").size(), 0u);
}

TEST(ActivationOnly, OutcomeOfThreePendingDpus) {
  struct Case {
    const char* title;
    // Spliced into the host description as the second DPU's "activation" value; the other DPUs
    // carry no such key in either case.
    const char* second_dpu_activation;
    int status;
    const char* last_line;
  };
  const Case cases[] = {
      {"all activated", "ok", 0, "\nFirmware activation completed successfully on all devices.\n"},
      {"one fails", "failed", 1, "\nFirmware activation failed on 1 device(s).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The fourth DPU has nothing pending and is left out of the activation.
    SimHost host(std::string("defaults: {firmware: {pending: {nic: 32.45.1020}}}\n"
                             "dpus:\n"
                             "  - {generation: 3}\n"
                             "  - {generation: 3, activation: ") +
                 c.second_dpu_activation +
                 "}\n"
                 "  - {generation: 3}\n"
                 "  - {generation: 3, firmware: {pending: {nic: null}}}\n");
    auto r = host.run({"--activate", "1"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Three of four: the defaults give each DPU a pending NIC image, and the fourth overrides it
    // with null.
    EXPECT_TRUE(has(r.out, "INFO: Found 3 device(s) with pending firmware for activation.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nThe following DPUs will be activated:\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nRunning firmware activation on 3 device(s)...\n"));
    EXPECT_TRUE(has(r.out, "FIRMWARE ACTIVATION RESULTS\n"));
    const std::string summary = c.status == 0 ? "Summary: 3/3 devices successfully activated\n"
                                              : "Summary: 2/3 devices successfully activated\n";
    EXPECT_TRUE(has(r.out, summary)) << r.out;
    // The run's last words; no exit routine, so no dump either.
    const std::string tail = c.last_line;
    // Must stop the test here, because with a shorter output the subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_FALSE(has(r.out, "Process is terminating"));
    // Three in both cases: the failing call is counted too, and the failure of the second DPU does
    // not keep the third from getting its own call.
    EXPECT_EQ(activations(host), 3);
    EXPECT_EQ(host.commands("hqtdump").size(), 0u);
    // The lock file has to be gone after the failed run as well as after the good one.
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
  }
}

}  // namespace
