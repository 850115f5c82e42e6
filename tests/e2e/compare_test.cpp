// End-to-end: the jobs that read a bundle's target versions without
// installing it: --show-target-fw (no DPU is touched) and --compare (the
// running versions against the bundle's), with bundles whose versions cannot
// be extracted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_host.hpp"
#include "support/deep_directory.hpp"
#include "support/e2e_text.hpp"

namespace {

using orvo_sim::RunResult;
using orvo_sim::SimHost;
using orvo_e2e::has;
using orvo_e2e::run_dir;
using orvo_e2e::run_files;

// The DPUs were not looked for, nor were terminal programs ended.
void expect_no_discovery(const SimHost& host, const RunResult& r) {
  // The journal of simulated commands shows whether discovery started, since the device listing
  // comes from lspci; the printed lines below rule out the steps around it, which leave no lspci
  // call.
  EXPECT_TRUE(host.commands("lspci").empty());
  EXPECT_FALSE(has(r.out, "Searching for interfering processes"));
  EXPECT_FALSE(has(r.out, "Available DPUs on host:"));
  EXPECT_FALSE(has(r.out, "\nBundle install of "));
}

// A std::string and not a char pointer, so that the case table below can append the error line to
// it with +. The joined text is searched as one piece, so the error must follow the warning
// directly.
const std::string WARNING =
    "Warning: Failed to extract firmware versions from the image bundle - Will not be able to verify post "
    "installation versions.\n";

// Both DPUs are there to be found, which gives the checks for no discovery their meaning. Only the
// second bundle lacks info-v0, so one host serves good and bad bundles.
const char* TWO_DPUS = "bundles: [{file: cv-bundle.cvb}, {file: no-info.cvb, omit: [info-v0]}]\n"
                       "dpus: [{generation: 3}, {generation: 3}]\n";

TEST(TargetVersions, ShowTargetFirmwarePrintsTheTableWritesTheDocumentAndTouchesNoDpu) {
  SimHost host(TWO_DPUS);
  host.sh("mkdir -p " + host.path("export"));
  const std::string bundle = host.path("bundles/cv-bundle.cvb");
  auto r = host.run({"--show-target-fw", "-b", bundle, "--export-yaml", host.path("export")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\nExtracting firmware versions from " + bundle + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Target Firmware Versions of the provided image:\n")) << r.out;
  // The first value column is generation 2, the second generation 3: 24.45.1020 and 32.45.1020
  // return below as CV2_NIC_FW and CV3_NIC_FW. BMC_FW has no CV2 entry in the document, hence N/A,
  // while the shared ATF version fills both columns.
  for (const char* cell : {"│ NIC_FW      │ 24.45.1020         │ 32.45.1020         │",
                           "│ BMC_FW      │ N/A                │ CV-25.04-7         │",
                           "│ ATF         │ 4.10.0-20-g0a1b2c3 │ 4.10.0-20-g0a1b2c3 │"}) {
    EXPECT_TRUE(has(r.out, cell)) << cell;
  }
  EXPECT_FALSE(has(r.out, "Warning:"));
  expect_no_discovery(host, r);

  // The count is asserted, not just expected, because docs[0] is read next.
  auto docs = run_files(host, "target_firmware_");
  ASSERT_EQ(docs.size(), 1u);
  // The whole text is compared, so the order of the keys counts too, and a version the bundle
  // lacks, such as a CV2 BMC, must have no line at all.
  EXPECT_EQ(host.read_file(run_dir(host) + "/" + docs[0]),
            "Target_Firmware_Versions:\n"
            "  CV3_NIC_FW: 32.45.1020\n"
            "  CV3_BMC_FW: CV-25.04-7\n"
            "  CV3_CEC_FW: 00.02.0201_n02\n"
            "  CV2_NIC_FW: 24.45.1020\n"
            "  SHARED_UEFI: 4.10.0-19-g1b2c3d4\n"
            "  SHARED_ATF: 4.10.0-20-g0a1b2c3\n");
  // The export directory started empty, so it must now hold a document of the same name and
  // nothing else.
  EXPECT_EQ(host.list_dir("export"), docs);
  // The log repeats standard output byte for byte; a line printed past the logger would break
  // this.
  EXPECT_EQ(host.read_file(run_dir(host) + "/CV_Upgrade.log"), r.out);
}

// --show-target-fw and --compare need the target versions: a bundle whose
// versions cannot be extracted ends the run with status 1, before discovery
// and without the exit routine.
TEST(TargetVersions, JobsThatNeedTheVersionsEndWithOneWhenTheyCannotBeExtracted) {
  struct Case {
    const char* title;
    std::vector<std::string> env;  // prefix of the command: env VAR=value ... (<DEEP>: see below)
    const char* job;
    const char* bundle;
    // Matched as a part of the output, so the last case can stop where the text of the underlying
    // error begins.
    std::string printed;
  };
  const Case cases[] = {
      {"no info-v0, compare", {}, "--compare", "no-info.cvb",
       WARNING + "ERROR: Cannot extract firmware versions from the image bundle.\n"},
      {"no info-v0, target versions", {}, "--show-target-fw", "no-info.cvb",
       WARNING + "ERROR: Cannot extract firmware versions from the image bundle.\n"},
      {"no scratch directory can be made, compare", {"TMPDIR=<DEEP>"}, "--compare", "cv-bundle.cvb",
       "ERROR: An unexpected error occurred while processing the image: "},
  };
  // The last case uses the intact bundle, so only its temporary directory can make it fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host(TWO_DPUS);
    // Without assignments env just runs the command, so cases with and without variables share one
    // path.
    std::vector<std::string> argv{"env"};
    // The deep directory belongs to the host made for this case, so the table can hold only a
    // placeholder for it.
    for (const std::string& var : c.env) {
      // A directory for temporary files in which no scratch directory fits.
      argv.push_back(orvo_installer::utils::core::replace_all(var, "<DEEP>",
                                                              orvo_e2e::directory_too_deep_for_scratch(host)));
    }
    // The program must come after the assignments, because env takes the first word without an
    // equals sign as the command.
    argv.insert(argv.end(), {orvo_sim::orvo_installer_binary(), c.job, "-b", host.path("bundles/") + c.bundle});
    auto r = host.exec(argv);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.printed)) << r.out;
    EXPECT_FALSE(has(r.out, "Process is terminating"));
    EXPECT_FALSE(has(r.out, "Continuing with installation"));
    EXPECT_FALSE(has(r.out, "Target Firmware Versions"));
    expect_no_discovery(host, r);
    EXPECT_TRUE(run_files(host, "target_firmware_").empty());
    EXPECT_TRUE(run_files(host, "firmware_comparison_").empty());
    // The early end must not leave a lock file behind.
    EXPECT_FALSE(host.exists("tmp/upgrade_cv.lock"));
  }
}

TEST(Compare, StatusFollowsTheComparisonAndTheDocumentIsWritten) {
  struct Case {
    const char* title;
    const char* second_dpu;
    int status;
    std::vector<std::string> printed;
  };
  // These versions count as the bundle's own: the first case expects a match although the target
  // document writes the last two as CV-25.04-7 and 00.02.0201_n02.
  const char* const current =
      "{generation: 3, firmware: {running: {atf: 4.10.0-20-g0a1b2c3, uefi: 4.10.0-19-g1b2c3d4, nic: 32.45.1020, "
      "bmc: 25.04-7, cec: 00.02.0201}}}";
  // The first DPU is up to date in each case, so the second alone decides the status: 0 when it
  // matches, 1 for a mismatch, 2 when a version could not be fetched. In the last case the bytes
  // c4 b1 are the dotless i, so the version upper-cases to "24.10-6 FAILED".
  const Case cases[] = {
      {"all matching", current, 0, {"[V] Matching: 2\n", "[V] MATCHING\n    0000:03:00.0  CV_0000000035\n    0000:04:00.0"}},
      {"one mismatch",
       "{generation: 3}",
       1,
       {"[V] Matching: 1\n[X] Not Matching: 1\n[X]  - Mismatch: 1\n",
        "[X] MISMATCH\n    0000:04:00.0  CV_0000000035\n",
        "        NIC_FW: Found 32.43.1014, Expected 32.45.1020\n"}},
      // Upper-cased as Python does it, the dotless i reads as I: the
      // version is an error text, not a mismatch.
      {"running version that upper-cases to an error text",
       "{generation: 3, firmware: {running: {atf: 4.10.0-20-g0a1b2c3, uefi: 4.10.0-19-g1b2c3d4, "
       "nic: \"24.10-6 fa\xc4\xb1led\", bmc: 25.04-7, cec: 00.02.0201}}}",
       2,
       {"[V] Matching: 1\n[!] Failed to Fetch: 1\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SimHost host(std::string("bundles: [{file: cv-bundle.cvb}]\ndpus:\n  - ") + current + "\n  - " + c.second_dpu +
                 "\n");
    auto r = host.run({"--compare", "-b", host.path("bundles/cv-bundle.cvb")});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Target Firmware Versions of the provided image:\n"));
    // A comparison installs nothing and announces no installation.
    EXPECT_FALSE(has(r.out, "\nBundle install of "));
    EXPECT_TRUE(has(r.out, "\nFirmware Version Comparison:\n")) << r.out;
    for (const auto& line : c.printed) EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    // Checked both ways: a version that could not be fetched gives status 2 and must not be
    // counted as not matching.
    EXPECT_EQ(has(r.out, "[X] Not Matching"), c.status == 1);
    EXPECT_FALSE(has(r.out, "Process is terminating"));
    // The journal proves what the printed text cannot, that no installer was started.
    EXPECT_TRUE(host.commands("cvb-install").empty());
    EXPECT_TRUE(host.commands("hqtdump").empty());
    auto docs = run_files(host, "firmware_comparison_");
    ASSERT_EQ(docs.size(), 1u);
    auto doc = host.read_file(run_dir(host) + "/" + docs[0]);
    ASSERT_TRUE(doc.has_value());
    // The document covers both DPUs, also those that match.
    EXPECT_TRUE(has(*doc, "0000:03:00.0")) << *doc;
    EXPECT_TRUE(has(*doc, "0000:04:00.0")) << *doc;
    EXPECT_EQ(host.read_file(run_dir(host) + "/CV_Upgrade.log"), r.out);
  }
}

}  // namespace
