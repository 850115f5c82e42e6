/*
 * Checks how a list of CV devices is narrowed before an installation: by Gatvo channel, requested
 * operation, prerequisites, exclusions, part number and firmware state. Devices live in a Pool,
 * which lends raw pointers to the code under test; results are compared with pool indexes and with
 * the exact console text. The outside world is replaced by fakes: FakeGatvoHost supplies
 * callbacks, a string stream answers the prompt, and a script takes the place of pryle. A
 * ConsoleCapture has to exist before the call whose output is compared.
 */
#include "orvo_installer/utils/device/device_validation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "unit/support/test_env.hpp"

namespace fs = std::filesystem;
namespace core = orvo_installer::utils::core;
using namespace orvo_installer::utils::device;

using orvo_test::ConsoleCapture;

namespace {

// A small pool of records; devices are referred to by index.
struct Pool {
  // Each record sits in its own allocation, so pointers handed out by add stay valid when the
  // vector grows. They end with the Pool.
  std::vector<std::unique_ptr<CVDevice>> owned;
  CVDevice* add(const std::string& pci, DeviceType type = DeviceType::CV3) {
    owned.push_back(std::make_unique<CVDevice>(pci, type));
    return owned.back().get();
  }
  std::vector<CVDevice*> all() const {
    std::vector<CVDevice*> v;
    for (const auto& d : owned) v.push_back(d.get());
    return v;
  }
  // Builds an expected result. Comparing it with a returned list checks identity and order, since
  // the elements are pointers. Indexes are not range-checked.
  std::vector<CVDevice*> pick(const std::vector<int>& idx) const {
    std::vector<CVDevice*> v;
    for (int i : idx) v.push_back(owned[static_cast<std::size_t>(i)].get());
    return v;
  }
};

// ---------------------------------------------------------------------------
// Gatvo channel check

// Channel listings per attempt (the last one repeats), with a record of what
// the check asked for.
struct FakeGatvoHost {
  std::vector<std::map<std::string, std::string>> listings;
  int restarts = 0;
  std::vector<std::string> display_level_writes;

  // The callbacks capture this, so the host must stay alive and in place for as long as the
  // returned services are used.
  GatvoCheckServices services() {
    GatvoCheckServices s;
    s.restart_service = [this] { ++restarts; };
    s.list_channels = [this] {
      // The attempt number comes from the restart count, so the check has to restart the service
      // before it lists channels. With AB, AB, ABC the third restart gives index 2 and so ABC;
      // with AB alone the fifth gives min(4, 0) = 0 and AB again.
      std::size_t i = static_cast<std::size_t>(restarts - 1);
      return listings.empty() ? std::map<std::string, std::string>{} : listings[std::min(i, listings.size() - 1)];
    };
    s.set_display_level = [this](CVDevice& d) { display_level_writes.push_back(*d.gatvo_device()); };
    return s;
  }
};

// Keys are management function addresses ending in .1, while the devices themselves end in .0. The
// check has to match on the former yet names the latter in its messages.
const std::map<std::string, std::string> ABC = {
    {"0000:03:00.1", "gatvo0"}, {"0000:04:00.1", "gatvo1"}, {"0000:05:00.1", "gatvo2"}};
const std::map<std::string, std::string> AB = {{"0000:03:00.1", "gatvo0"}, {"0000:04:00.1", "gatvo1"}};
const std::map<std::string, std::string> BC = {{"0000:04:00.1", "gatvo1"}, {"0000:05:00.1", "gatvo2"}};

const std::string MISSING_C = "ERROR: Failed to find GATVO port for CV device 0000:05:00.0!\n";
const std::string MISSING_A = "ERROR: Failed to find GATVO port for CV device 0000:03:00.0!\n";
const std::string ONE_OF_THREE = "ERROR: 1 out of 3 CV DPUs missing GATVO port! Retrying...\n";

std::string times(int n, const std::string& s) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

struct GatvoCase {
  const char* title;
  int device_count;
  std::vector<std::map<std::string, std::string>> listings;
  std::optional<std::string> specific;
  bool ok;
  std::vector<int> returned;
  int restarts;
  std::string output;
  int display_level_writes;
};

TEST(GatvoChannelCheck, AssignsChannelsRetriesAndSelectsTheNamedChannel) {
  const std::string unknown_channel = "ERROR: Got request to upgrade specific GATVO device GATVO1!\n\n"
                                      "ERROR: Failed to find device with GATVO port GATVO1!\n\n";
  // Five attempts are the limit, and the display level is written for each channel found in each
  // attempt: AB five times gives 5 * 2 = 10 writes, and AB, BC, ABC gives 2 + 2 + 3 = 7. A named
  // channel is decided after one attempt, so its row has the missing-port line but no retry line.
  // An empty device list succeeds without a name, as nothing is missing, but fails with one.
  const GatvoCase cases[] = {
      {"every channel in the first listing", 3, {ABC}, std::nullopt, true, {0, 1, 2}, 1, "", 3},
      {"one channel appears only in the third attempt", 3, {AB, AB, ABC}, std::nullopt, true, {0, 1, 2}, 3,
       times(2, MISSING_C + ONE_OF_THREE), 7},
      {"a channel that never appears", 3, {AB}, std::nullopt, false, {}, 5, times(5, MISSING_C + ONE_OF_THREE), 10},
      {"channels found, lost and found again", 3, {AB, BC, ABC}, std::nullopt, true, {0, 1, 2}, 3,
       MISSING_C + ONE_OF_THREE + MISSING_A + ONE_OF_THREE, 7},
      {"named channel kept, others ignored", 3, {AB}, "gatvo1", true, {1}, 1, MISSING_C, 2},
      {"named channel compared exactly", 3, {ABC}, "GATVO1", false, {}, 1, unknown_channel, 3},
      {"empty name counts as no name", 3, {AB}, "", false, {}, 5, times(5, MISSING_C + ONE_OF_THREE), 10},
      {"empty list without a name", 0, {ABC}, std::nullopt, true, {}, 1, "", 0},
      {"empty list with a name", 0, {ABC}, "GATVO1", false, {}, 1, unknown_channel, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Pool pool;
    const char* pcis[] = {"0000:03:00.0", "0000:04:00.0", "0000:05:00.0"};
    for (int i = 0; i < c.device_count; ++i) {
      CVDevice* d = pool.add(pcis[i]);
      std::string mgmt = pcis[i];
      // The management function shares the address apart from its last digit: 0000:03:00.0 becomes
      // 0000:03:00.1, the form the listings use as keys.
      mgmt.back() = '1';
      d->set_gatvo_pci_address(mgmt);
    }
    FakeGatvoHost host{c.listings, 0, {}};
    ConsoleCapture console;
    auto [ok, devices] = DeviceValidator::check_gatvo_availability(pool.all(), c.specific, host.services());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(devices, pool.pick(c.returned));
    EXPECT_EQ(host.restarts, c.restarts);
    EXPECT_EQ(console.text, c.output);
    EXPECT_EQ(static_cast<int>(host.display_level_writes.size()), c.display_level_writes);
  }
}

TEST(GatvoChannelCheck, RecordsTheOutcomeOfTheLastAttemptOnEveryDevice) {
  Pool pool;
  CVDevice* a = pool.add("0000:03:00.0");
  a->set_gatvo_pci_address("0000:03:00.1");
  CVDevice* b = pool.add("0000:04:00.0");
  b->set_gatvo_pci_address("0000:04:00.1");
  CVDevice* no_mgmt = pool.add("0000:05:00.0");  // discovery found no management function
  // The third device has no management address, so it stays missing even in the first attempt,
  // where ABC does list 0000:05:00.1. All five attempts are therefore used up, although the other
  // two devices get their channels.
  FakeGatvoHost host{{ABC, AB}, 0, {}};
  ConsoleCapture console;
  auto [ok, devices] = DeviceValidator::check_gatvo_availability(pool.all(), std::nullopt, host.services());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(devices.empty());
  // A failed check returns no devices, yet the records keep what the last attempt found.
  EXPECT_EQ(a->gatvo_device(), "gatvo0");
  EXPECT_EQ(b->gatvo_device(), "gatvo1");
  EXPECT_EQ(no_mgmt->gatvo_device(), std::nullopt);
  EXPECT_EQ(console.text, times(5, MISSING_C + ONE_OF_THREE));
  // With a named channel the other DPUs keep the channels they got.
  FakeGatvoHost named{{ABC}, 0, {}};
  // Now the third device can be matched as well. Naming gatvo1 narrows the returned list, not the
  // assignment: gatvo2 is still stored and its display level written.
  no_mgmt->set_gatvo_pci_address("0000:05:00.1");
  auto [ok2, only_b] = DeviceValidator::check_gatvo_availability(pool.all(), "gatvo1", named.services());
  EXPECT_TRUE(ok2);
  EXPECT_EQ(only_b, pool.pick({1}));
  EXPECT_EQ(no_mgmt->gatvo_device(), "gatvo2");
  EXPECT_EQ(named.display_level_writes, (std::vector<std::string>{"gatvo0", "gatvo1", "gatvo2"}));
}

// ---------------------------------------------------------------------------
// Operation compatibility

struct NoActivationField {  // an options record without activation_only_mode
  // operation_options_from has to cope with a type that lacks the field. activation_only_mode then
  // ends up false, or the name below would be activation_only rather than compare.
  bool deferred = false, runtime = false, show_orvo_info = false, show_running_fw = false, compare = false;
};

TEST(OperationCompatibility, NamesTheOperationByTheFirstFlagThatApplies) {
  struct Case {
    OperationOptions options;
    const char* operation;
  };
  // Rows that set several flags fix the precedence: activation-only, deferred, runtime,
  // show_orvo_info, show_running_fw, compare. With deferred, runtime and compare all set, the name
  // is deferred; with no flag it is normal_install.
  const Case cases[] = {
      {{}, "normal_install"},
      {{.activation_only_mode = true, .deferred = true}, "activation_only"},
      {{.deferred = true, .runtime = true, .compare = true}, "deferred"},
      {{.runtime = true, .show_orvo_info = true}, "runtime"},
      {{.show_orvo_info = true, .show_running_fw = true}, "show_orvo_info"},
      {{.show_running_fw = true, .compare = true}, "show_running_fw"},
      {{.compare = true}, "compare"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceValidator::operation_name(c.options), c.operation);
  NoActivationField record;
  record.compare = true;
  EXPECT_EQ(DeviceValidator::operation_name(operation_options_from(record)), "compare");
}

// The prompt passes through the captured console, so it is part of the expected output. It has no
// line end, as the answer follows on the same line.
const char* PROMPT = "Continue with the available devices? (y/N): ";

struct CompatCase {
  const char* title;
  OperationOptions options;
  std::vector<DeviceType> types;
  std::string input;
  bool ok;
  std::vector<int> returned;
  std::string output;
};

TEST(OperationCompatibility, RefusesOrAsksBeforeSkippingGeneration2) {
  const auto CV2 = DeviceType::CV2;
  const auto CV3 = DeviceType::CV3;
  const std::string compare_warning =
      "WARNING: --compare is not supported on CV2 devices.\n"
      "Proceeding with 1 CV3 device(s):\n  - 0000:04:00.0\n"
      "Skipping 1 CV2 device(s):\n  - 0000:03:00.0\n"
      "Firmware comparison is not available on CV2 devices.\n\n" +
      std::string(PROMPT);
  // The outcome depends on the mix of devices. CV2 alone is refused outright: the runtime row
  // supplies a y, yet the expected text has no prompt. A mixed host is asked, and only a lone y or
  // Y, with or without a line end, goes on with the CV3 devices. The answer yes, a leading blank,
  // an empty line and end of input all count as refusal.
  const CompatCase cases[] = {
      {"plain installation on both generations", {}, {CV2, CV3}, "", true, {0, 1}, ""},
      {"runtime on generation 3 only", {.runtime = true}, {CV3, CV3}, "", true, {0, 1}, ""},
      {"runtime on generation 2 only is refused without a prompt",
       {.runtime = true},
       {CV2, CV2},
       "y\n",
       false,
       {},
       "ERROR: Runtime upgrade is not supported on CV2 devices.\n"
       "Found 2 CV2 device(s):\n  - 0000:03:00.0\n  - 0000:04:00.0\n\n"
       "Runtime upgrade is not supported on CV2 devices.\n"},
      {"activation-only on generation 2 only",
       {.activation_only_mode = true},
       {CV2},
       "",
       false,
       {},
       "ERROR: Activation-only mode (--activate=1) is not supported on CV2 devices.\n"
       "Found 1 CV2 device(s):\n  - 0000:03:00.0\n\nFirmware activation is not supported on CV2 devices.\n"},
      {"deferred wins over compare",
       {.deferred = true, .compare = true},
       {CV2},
       "",
       false,
       {},
       "ERROR: Deferred upgrade is not supported on CV2 devices.\n"
       "Found 1 CV2 device(s):\n  - 0000:03:00.0\n\nDeferred upgrade is not supported on CV2 devices.\n"},
      {"mixed host answered Y", {.compare = true}, {CV2, CV3}, "Y\n", true, {1}, compare_warning},
      {"mixed host answered y without a line end", {.compare = true}, {CV2, CV3}, "y", true, {1}, compare_warning},
      {"mixed host answered yes", {.compare = true}, {CV2, CV3}, "yes\n", false, {}, compare_warning},
      {"mixed host answered n", {.compare = true}, {CV2, CV3}, "n\n", false, {}, compare_warning},
      {"mixed host answered blank-y", {.compare = true}, {CV2, CV3}, " y\n", false, {}, compare_warning},
      {"mixed host answered an empty line", {.compare = true}, {CV2, CV3}, "\n", false, {}, compare_warning},
      {"mixed host at end of input", {.compare = true}, {CV2, CV3}, "", false, {}, compare_warning},
      {"empty list", {.runtime = true}, {}, "", true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Pool pool;
    int bus = 3;
    // Buses count up from 3, giving the addresses 0000:03:00.0 and 0000:04:00.0 used in the
    // expected texts. The single digit limits a row to seven devices.
    for (DeviceType t : c.types) pool.add("0000:0" + std::to_string(bus++) + ":00.0", t);
    std::istringstream input(c.input);
    ConsoleCapture console;
    auto [ok, devices] = DeviceValidator::validate_and_filter_devices_for_operation(c.options, pool.all(), input);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(devices, pool.pick(c.returned));
    EXPECT_EQ(console.text, c.output);
  }
}

TEST(OperationCompatibility, RuleAloneReturnsTheGivenListForCompatibleOperations) {
  Pool pool;
  pool.add("0000:03:00.0", DeviceType::CV2);
  pool.add("0000:04:00.0", DeviceType::CV3);
  // An unknown operation name is treated like a normal installation: no messages, and the CV2
  // device stays in the list.
  for (const char* op : {"normal_install", "anything_else"}) {
    auto [ok, messages, devices] = DeviceValidator::validate_operation_compatibility(pool.all(), op);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(devices, pool.all());
  }
  const std::vector<std::pair<const char*, const char*>> advice = {
      {"show_orvo_info", "ORVO component information is not available on CV2 devices."},
      {"show_running_fw", "Firmware version display is not available on CV2 devices."},
      {"runtime", "Runtime upgrade is not supported on CV2 devices."},
  };
  for (const auto& [op, last] : advice) {
    // The rule hands back its messages and the narrowed list; the user's answer is handled in
    // validate_and_filter_devices_for_operation, which takes the input stream. ok is true here
    // because one CV3 device remains.
    auto [ok, messages, devices] = DeviceValidator::validate_operation_compatibility(pool.all(), op);
    EXPECT_TRUE(ok);
    EXPECT_EQ(messages.back(), last);
    EXPECT_EQ(devices, pool.pick({1}));
  }
}

// ---------------------------------------------------------------------------
// Prerequisites

TEST(Prerequisites, PciAddressForm) {
  // The form is four, two and two hex digits in either case, then one decimal digit for the
  // function. That digit is not held to the PCI limit of 7, so .9 passes, while .a and .10 do not.
  // One trailing newline is accepted, but two newlines or a trailing space are not.
  const std::pair<const char*, bool> cases[] = {
      {"0000:03:00.0", true},   {"000A:0b:1F.7", true},   {"0000:03:00.9", true},  {"0000:03:00.0\n", true},
      {"03:00.0", false},       {"0000:3:00.0", false},   {"0000:03:00.a", false}, {"0000:03:00.0 ", false},
      {"0000:03:00.0\n\n", false}, {"0000-03:00.0", false}, {"", false},          {"g000:03:00.0", false},
      {"0000:03:00.10", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(DeviceValidator::_is_valid_pci_address(text), ok) << text;
}

struct PrereqCase {
  const char* title;
  std::optional<std::string> psid;
  // Chooses the prefix of the report lines or silences them, without changing which devices pass.
  // The lower-case error prints nothing, just like SILENT.
  std::string mode;
  bool ok;
  std::vector<int> passed;
  std::string output;
};

// A device is reported at the first check it fails. A requested PSID is compared first, and its
// mismatch lines ignore the report mode. With MT_1 and SILENT, device 4 matches the PSID but then
// falls silently at its address, leaving device 0. In mismatch lines an absent PSID prints as None
// and an empty one as nothing, which leaves two blanks. The result is false when no device is
// left.
TEST(Prerequisites, DropsDevicesAtTheFirstFailingCheck) {
  // 0: good, PSID MT_1; 1: no PSID; 2: empty PSID; 3: PSID MT_2; 4: malformed address, PSID MT_1.
  const PrereqCase cases[] = {
      {"no PSID asked, ERROR",
       std::nullopt,
       "ERROR",
       true,
       {0, 3},
       "ERROR: Device 0000:04:00.0 has no PSID information\n"
       "ERROR: Device 0000:05:00.0 has no PSID information\n"
       "ERROR: Device 03:00.0 has invalid PCI address format\n"},
      {"no PSID asked, WARN",
       std::nullopt,
       "WARN",
       true,
       {0, 3},
       "WARN: Device 0000:04:00.0 has no PSID information\n"
       "WARN: Device 0000:05:00.0 has no PSID information\n"
       "WARN: Device 03:00.0 has invalid PCI address format\n"},
      {"no PSID asked, SILENT", std::nullopt, "SILENT", true, {0, 3}, ""},
      {"report mode compared exactly", std::nullopt, "error", true, {0, 3}, ""},
      {"PSID asked: mismatch lines in every mode",
       "MT_1",
       "SILENT",
       true,
       {0},
       "Device 0000:04:00.0 PSID None doesn't match required MT_1 - Skipping\n"
       "Device 0000:05:00.0 PSID  doesn't match required MT_1 - Skipping\n"
       "Device 0000:06:00.0 PSID MT_2 doesn't match required MT_1 - Skipping\n"},
      {"PSID that nothing has",
       "mt_2",
       "ERROR",
       false,
       {},
       "Device 0000:03:00.0 PSID MT_1 doesn't match required mt_2 - Skipping\n"
       "Device 0000:04:00.0 PSID None doesn't match required mt_2 - Skipping\n"
       "Device 0000:05:00.0 PSID  doesn't match required mt_2 - Skipping\n"
       "Device 0000:06:00.0 PSID MT_2 doesn't match required mt_2 - Skipping\n"
       "Device 03:00.0 PSID MT_1 doesn't match required mt_2 - Skipping\n"},
      {"empty PSID counts as none asked",
       "",
       "ERROR",
       true,
       {0, 3},
       "ERROR: Device 0000:04:00.0 has no PSID information\n"
       "ERROR: Device 0000:05:00.0 has no PSID information\n"
       "ERROR: Device 03:00.0 has invalid PCI address format\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Pool pool;
    pool.add("0000:03:00.0")->set_psid("MT_1");
    pool.add("0000:04:00.0");
    pool.add("0000:05:00.0")->set_psid("");
    pool.add("0000:06:00.0", DeviceType::CV2)->set_psid("MT_2");
    pool.add("03:00.0")->set_psid("MT_1");
    ConsoleCapture console;
    auto [ok, devices] = DeviceValidator::check_prerequisites(pool.all(), c.psid, c.mode);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(devices, pool.pick(c.passed));
    EXPECT_EQ(console.text, c.output);
  }
  ConsoleCapture console;
  // With no devices given the result is false, unlike the exclusion filter below, which returns
  // true for an empty list.
  EXPECT_EQ(check_cv_devices_prerequisites({}), (DeviceFilterResult{false, {}}));
}

// ---------------------------------------------------------------------------
// Exclusion and OPN filters

TEST(ExclusionFilter, DropsListedChannelsAddressesAndPsids) {
  // Both devices are reused by all rows, so the filter must hand back a shorter list without
  // changing the records.
  Pool pool;
  CVDevice* a = pool.add("0000:03:00.0");
  a->set_gatvo_device("gatvo0");
  a->set_psid("MT_1");
  CVDevice* b = pool.add("0000:04:00.0");
  b->set_gatvo_device("gatvo1");
  b->set_psid("MT_2");
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    const char* title;
    List gatvos, pcis, psids;
    bool ok;
    std::vector<int> left;
    std::string output;
  };
  // One match in any of the three lists is enough to drop a device, and a device that matches
  // several gets a single line naming the matches in the order gatvo, pci, psid. An absent list
  // and an empty one both exclude nothing. Names must be equal in full: neither GATVO0 nor the
  // prefix gatvo hits gatvo0.
  const Case cases[] = {
      {"nothing listed", std::nullopt, std::nullopt, std::nullopt, true, {0, 1}, ""},
      {"empty lists", List{std::vector<std::string>{}}, List{std::vector<std::string>{}}, List{std::vector<std::string>{}}, true, {0, 1}, ""},
      {"one channel", List{{"gatvo1"}}, std::nullopt, std::nullopt, true, {0}, "  Excluded: 0000:04:00.0 (gatvo: gatvo1)\n"},
      {"every channel",
       List{{"gatvo0", "gatvo1"}},
       std::nullopt,
       std::nullopt,
       false,
       {},
       "  Excluded: 0000:03:00.0 (gatvo: gatvo0)\n  Excluded: 0000:04:00.0 (gatvo: gatvo1)\n"
       "No devices remaining after exclusion filter\n"},
      {"channel and PSID together",
       List{{"gatvo0"}},
       List{{"0000:03:00.0"}},
       List{{"MT_1"}},
       true,
       {1},
       "  Excluded: 0000:03:00.0 (gatvo: gatvo0, pci: 0000:03:00.0, psid: MT_1)\n"},
      {"names compared exactly", List{{"GATVO0", "gatvo"}}, std::nullopt, std::nullopt, true, {0, 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ConsoleCapture console;
    auto [ok, left] = DeviceFilter::filter_excluded_devices(pool.all(), c.gatvos, c.pcis, c.psids);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(left, pool.pick(c.left));
    EXPECT_EQ(console.text, c.output);
  }
  ConsoleCapture console;
  // An empty input is a success, but a list emptied by the filter is a failure, as the row with
  // every channel shows. The flag thus tells these two empty results apart.
  EXPECT_EQ(filter_excluded_devices({}, std::nullopt), (DeviceFilterResult{true, {}}));
  EXPECT_EQ(filter_excluded_devices(pool.all(), std::vector<std::string>{"gatvo0"}), (DeviceFilterResult{true, pool.pick({1})}));
}

TEST(OpnFilter, KeepsOnlyTheBundlesPartNumber) {
  Pool pool;
  pool.add("0000:03:00.0")->set_part_number("900-9D3B6-00CV-AA0");
  pool.add("0000:04:00.0")->set_part_number("900-9D3B6-00SV-AA0");
  pool.add("0000:05:00.0");
  pool.add("0000:06:00.0")->set_part_number("");
  struct Case {
    const char* opn;
    bool ok;
    std::vector<int> left;
    std::string output;
  };
  // Devices with an absent or empty part number are dropped without a line of their own but still
  // count in the total: one mismatch plus two such devices gives 3 in the first row, and two
  // mismatches plus the same two give 4 in the second.
  const Case cases[] = {
      {"900-9D3B6-00CV-AA0", true, {0},
       "  Excluded: 0000:04:00.0 (OPN 900-9D3B6-00SV-AA0 != 900-9D3B6-00CV-AA0)\n"
       "Filtered out 3 device(s) - keeping only devices with OPN '900-9D3B6-00CV-AA0'\n"},
      {"900-9d3b6-00cv-aa0", false, {},
       "  Excluded: 0000:03:00.0 (OPN 900-9D3B6-00CV-AA0 != 900-9d3b6-00cv-aa0)\n"
       "  Excluded: 0000:04:00.0 (OPN 900-9D3B6-00SV-AA0 != 900-9d3b6-00cv-aa0)\n"
       "Filtered out 4 device(s) - keeping only devices with OPN '900-9d3b6-00cv-aa0'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opn);
    ConsoleCapture console;
    auto [ok, left] = filter_devices_by_opn(pool.all(), c.opn);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(left, pool.pick(c.left));
    EXPECT_EQ(console.text, c.output);
  }
  ConsoleCapture console;
  // With nothing dropped there is no summary line either.
  auto [ok, all] = filter_devices_by_opn(pool.pick({0}), "900-9D3B6-00CV-AA0");
  EXPECT_TRUE(ok);
  EXPECT_EQ(all, pool.pick({0}));
  EXPECT_EQ(console.text, "");
}

// ---------------------------------------------------------------------------
// Firmware state

// A fake pryle on PATH that fails for 0000:04:00.0 and records its calls.
class FirmwareStateTest : public ::testing::Test {
 protected:
  FirmwareStateTest() {
    // The script logs its arguments before it decides the outcome, so failing calls are recorded
    // too. In "-d 0000:04:00.0 ir" the address is $2, the word the case tests.
    orvo_test::write_script(
        dir / "pryle",
        "echo \"$@\" >> \"" + (dir / "calls").string() + "\"\n"
        "case \"$2\" in 0000:04:00.0) echo '-E- image reactivation failed'; echo 'second line'; exit 1;; esac\n"
        "exit 0");
  }
  // Members are initialised in declaration order and before the constructor body: the scratch
  // directory must exist before dir is taken from it, and dir must be set before fake_tools uses
  // it.
  orvo_test::ScratchDir scratch{"fw_state"};
  fs::path dir = scratch.path();
  orvo_test::PathFirst fake_tools{dir};
  // The log is created by the first call of the script, so a test that expects no calls relies on
  // a missing file reading as empty.
  std::string calls() { return orvo_test::slurp(dir / "calls"); }
};

TEST_F(FirmwareStateTest, ReactivatesBurnedImagesAndDropsFailures) {
  Pool pool;
  pool.add("0000:03:00.0")->set_running_dual_fw(true);
  pool.add("0000:04:00.0")->set_running_dual_fw(true);
  pool.add("0000:05:00.0");
  pool.add("0000:06:00.0");
  ConsoleCapture console;
  auto result = verify_device_fw_state(pool.all());
  // Devices that needed nothing come first, then those reactivated, so the input order is not
  // kept: 0 moves behind 2 and 3, and 1 is gone because its command failed.
  EXPECT_EQ(result, pool.pick({2, 3, 0}));
  EXPECT_EQ(console.text,
            "WARN: Device 0000:03:00.0 is running unloaded burned FW, running pryle image reactivate\n"
            "WARN: Device 0000:04:00.0 is running unloaded burned FW, running pryle image reactivate\n"
            "ERROR: Failed to reset IR on device 0000:04:00.0: -E- image reactivation failed\nsecond line\n\n");
  EXPECT_EQ(calls(), "-d 0000:03:00.0 ir\n-d 0000:04:00.0 ir\n");
}

TEST_F(FirmwareStateTest, NothingRunsWithoutFlaggedDevicesOrInActivationOnlyRuns) {
  Pool pool;
  pool.add("0000:03:00.0");
  pool.add("0000:04:00.0")->set_running_dual_fw(true);
  pool.add("0000:05:00.0")->set_running_dual_fw(true);
  struct Case {
    std::vector<int> given;
    bool activation_only;
    std::vector<int> result;
    std::string output;
  };
  // In a normal run the unflagged devices are returned as they are. In an activation-only run the
  // flagged ones are kept instead and merely reported, so 0, 1, 2 gives 1, 2. An empty result
  // prints a line there but nothing in a normal run.
  const Case cases[] = {
      {{0}, false, {0}, ""},
      {{}, false, {}, ""},
      {{0, 1, 2}, true, {1, 2},
       "INFO: Found 2 device(s) with pending firmware for activation.\n"
       "INFO: Device 0000:04:00.0 has pending firmware that will be activated.\n"
       "INFO: Device 0000:05:00.0 has pending firmware that will be activated.\n"},
      {{0}, true, {}, "INFO: No devices found with pending firmware to activate.\n"},
      {{}, true, {}, "INFO: No devices found with pending firmware to activate.\n"},
  };
  for (const auto& c : cases) {
    ConsoleCapture console;
    EXPECT_EQ(DeviceValidator::verify_firmware_state(pool.pick(c.given), c.activation_only), pool.pick(c.result));
    EXPECT_EQ(console.text, c.output);
  }
  // Checked once after all rows, so it also covers the flagged devices of the activation-only row.
  EXPECT_EQ(calls(), "");
}

}  // namespace
