/*
 * Checks the YAML text that the export code builds from device data, and how that text is saved to
 * disk. The document tests typically fill a Fleet with in-memory devices, pass the pointers to a
 * builder, convert the result with _convert_to_yaml and compare it with a literal, so key order,
 * quoting and indentation all count. The saving tests create a HostRoot, which points the
 * installer at a temporary directory through an environment variable, and capture the console.
 * Stored reset analysis outlives a single call, so the ResultsDocument fixture clears it around
 * each test.
 */
#include "orvo_installer/utils/output/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/device/comparison_analysis.hpp"
#include "orvo_installer/utils/firmware/reset_manager.hpp"
#include "orvo_installer/utils/infrastructure/logging_utils.hpp"
#include "unit/support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo_installer::utils;
using device::CVDevice;
using orvo_test::ConsoleCapture;
using device::DeviceType;
using device::FirmwareComponent;
using device::FirmwareState;
using output::Document;

// --- fixtures ----------------------------------------------------------------

struct DeviceSpec {
    // The members form an aggregate for designated initializers, which must follow declaration
    // order. That is why the tests write .mode before .type, and why moving a member here can stop
    // them compiling.
    std::string pci;
    // Without an initializer this starts as nullopt, so a spec that leaves it out describes a
    // device with no serial, which the documents show as N/A.
    std::optional<std::string> serial;
    // From here on the members have ordinary values as defaults. A test that wants one of them
    // missing has to pass std::nullopt explicitly; leaving it out gives the default instead.
    std::optional<std::string> psid = "AB_0000000001";
    std::optional<std::string> part = "PN-0001-A";
    std::optional<std::string> gatvo = "gatvo0";
    std::optional<std::string> mode = "DPU";
    std::optional<std::string> privilege = "ENABLED";
    DeviceType type = DeviceType::CV3;
};

// The order here defines what each index of Versions means: 0 is ATF, 1 UEFI, 2 NIC, 3 BMC and 4
// CEC. Reordering it would silently shift the version lists in the tests.
constexpr FirmwareComponent kComponents[] = {FirmwareComponent::ATF, FirmwareComponent::UEFI,
                                             FirmwareComponent::NIC, FirmwareComponent::BMC,
                                             FirmwareComponent::CEC};

// Versions of the five components in one state ("" leaves the slot empty).
using Versions = std::array<std::string, 5>;

// Owns the devices of one test. The raw pointers given out stay valid until the Fleet is
// destroyed, so it has to outlive the documents being built from them.
class Fleet {
public:
    // Passes the address and type to the constructor and the remaining values through setters.
    // Firmware versions are not touched here; a test adds those with set().
    CVDevice* add(const DeviceSpec& spec) {
        auto device = std::make_unique<CVDevice>(spec.pci, spec.type);
        device->set_serial_number(spec.serial);
        device->set_psid(spec.psid);
        device->set_part_number(spec.part);
        device->set_gatvo_device(spec.gatvo);
        device->set_mode(spec.mode);
        device->set_nic_fw_privileged_state(spec.privilege);
        // Holding each device by unique_ptr keeps its address fixed when the vector grows, so
        // pointers returned by earlier calls survive later ones.
        devices_.push_back(std::move(device));
        return devices_.back().get();
    }
    // Records one version per component for a single state. An empty string makes no call at all,
    // which leaves the component as if it was not read, whereas "N/A" is stored as a literal
    // value; the golden tests use both forms.
    static void set(CVDevice* device, FirmwareState state, const Versions& versions) {
        // The bound has to agree with the length of both kComponents and Versions, because the
        // same index reads from each.
        for (std::size_t i = 0; i < 5; ++i)
            if (!versions[i].empty()) device->firmware.set_version(kComponents[i], state, versions[i]);
    }

private:
    std::vector<std::unique_ptr<CVDevice>> devices_;
};

// The CEC version is the same in kOld and kNew, so a device on kOld still agrees with the target
// table for that component.
const Versions kOld = {"4.9.0-20-g1a2b3c4", "4.9.0-20-g1a2b3c4", "32.43.100", "24.10-5", "00.02.0195.0000"};
const Versions kNew = {"4.9.1-12-g0a1b2c3", "4.9.1-12-g0a1b2c3", "32.44.200", "25.04-7", "00.02.0195.0000"};

// Holds the same versions as kNew, so a device given kNew matches on all five components. NIC, BMC
// and CEC have CV3 keys, while UEFI and ATF are found under SHARED keys. Tests that need a gap
// erase or blank an entry in their own copy.
firmware::TargetVersions all_targets() {
    firmware::TargetVersions t;
    t["CV3_NIC_FW"] = "32.44.200";
    t["CV3_BMC_FW"] = "25.04-7";
    t["CV3_CEC_FW"] = "00.02.0195.0000";
    t["SHARED_UEFI"] = "4.9.1-12-g0a1b2c3";
    t["SHARED_ATF"] = "4.9.1-12-g0a1b2c3";
    return t;
}

// A host root with the base log directory, for the file-writing tests.
class HostRoot {
public:
    // Prepares the tree first and sets the variable last. The variable belongs to the whole
    // process, so two HostRoot objects must not be alive together: the second would redirect the
    // first, and whichever is destroyed first would unset it for both.
    HostRoot() {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/orvo_export_test_XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(log_dir());
        setenv("ORVO_INSTALLER_ROOT", root_.c_str(), 1);
    }
    // Cleans up without throwing, since the error_code overloads report problems in ec, which is
    // ignored. A test may already have removed the log directory, and that must not end the run
    // from inside a destructor.
    ~HostRoot() {
        unsetenv("ORVO_INSTALLER_ROOT");
        std::error_code ec;
        // Gives the owner full access again before the removal, because entries cannot be deleted
        // from a directory that lacks write permission.
        fs::permissions(log_dir(), fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }
    // Where the tests expect the log copy of an export, below the root that ORVO_INSTALLER_ROOT
    // names.
    std::string log_dir() const { return root_ + "/var/log/orvo_installer_logs"; }
    // Creates the directory below the temporary root, so the destructor removes it together with
    // its contents.
    std::string make_dir(const std::string& name) const {
        std::string p = root_ + "/" + name;
        fs::create_directories(p);
        return p;
    }

private:
    std::string root_;
};

// Reads the bytes unchanged, so line endings take part in comparisons. A file that cannot be
// opened yields an empty string and not an exception, which then shows up as a mismatch in the
// calling test.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The regular files of a directory whose name has the prefix.
std::vector<fs::path> files_with_prefix(const std::string& dir, const std::string& prefix) {
    std::vector<fs::path> found;
    // directory_iterator would throw on a missing directory; returning an empty list lets the
    // caller's count check fail or pass normally.
    if (!fs::exists(dir)) return found;
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    // The order of the entries is unspecified, so callers check the size before they use an index.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0 && e.is_regular_file()) found.push_back(e.path());
    return found;
}

// Verifies the shape of the name but not whether the digits form a real date. For
// "running_firmware" the length must be 16 + 1 + 15 + 5 = 37 characters.
bool is_timestamped_name(const std::string& name, const std::string& prefix) {
    // prefix _ YYYYmmdd _ HHMMSS .yaml
    if (name.size() != prefix.size() + 1 + 15 + 5 || name.rfind(prefix + "_", 0) != 0) return false;
    // The length check above guarantees that all 15 characters exist; the same check keeps the
    // size() - 5 further down from wrapping around.
    std::string ts = name.substr(prefix.size() + 1, 15);
    // Index 8 is the underscore between date and time, and the other 14 positions must be digits.
    // The cast matters because isdigit is undefined for negative char values.
    for (std::size_t i = 0; i < ts.size(); ++i)
        if (i == 8 ? ts[i] != '_' : !std::isdigit(static_cast<unsigned char>(ts[i]))) return false;
    return name.substr(name.size() - 5) == ".yaml";
}

// --- text of a document ------------------------------------------------------

TEST(ConvertToYaml, WritesEveryWholePciAddressPlainAsKeyAndValue) {
    // YAML 1.1 readers can take colon-separated digits for a base 60 number, so such text would
    // normally need quotes. This test pins the exception made for complete PCI addresses, and its
    // limits.
    Document doc;
    doc["0000:03:00.0"] = "0000:03:00.0";
    // Hexadecimal letters are accepted in both cases, and the function digit need not be zero.
    doc["0000:af:00.0"] = "0000:AF:01.7";
    // A key made only of digits needs quotes or it would be read back as an integer. The braces
    // give a list of two strings, not a key with a value.
    doc["777"] = {"777", "0000:00:00.0"};
    // An address inside a longer sentence gets no exception. The text contains a colon followed by
    // a space, so the whole of it is single-quoted and its inner quotes are doubled.
    doc["Error"] = "bad device '0000:03:00.0': gone";
    // Two digits after the dot mean this is not a whole address, so the ordinary quoting applies.
    doc["Longer"] = "0000:03:00.01";
    EXPECT_EQ(output::_convert_to_yaml(doc),
              "0000:03:00.0: 0000:03:00.0\n"
              "0000:af:00.0: 0000:AF:01.7\n"
              "'777':\n"
              "- '777'\n"
              "- 0000:00:00.0\n"
              "Error: 'bad device ''0000:03:00.0'': gone'\n"
              "Longer: '0000:03:00.01'\n");
}

// --- metadata block and device list -----------------------------------------

TEST(DeviceMetadata, FillsMissingValuesAndInvertsThePrivilegeIntoZeroTrust) {
    // Pairs a privilege state with the Zero_Trust value it must produce. The two are opposites:
    // "ENABLED" gives "DISABLED".
    struct Case {
        std::optional<std::string> privilege;
        const char* zero_trust;
    };
    // The third case fixes the default: a device whose privilege is unknown is reported with
    // Zero_Trust DISABLED, the same as one with privilege ENABLED.
    const Case cases[] = {{"ENABLED", "DISABLED"}, {"DISABLED", "ENABLED"}, {std::nullopt, "DISABLED"}};
    Fleet fleet;
    for (const auto& c : cases) {
        // The nullopt values must be spelled out, because DeviceSpec would otherwise supply its
        // defaults and no N/A would appear.
        CVDevice* d = fleet.add({.pci = "0000:03:00.0", .serial = std::nullopt, .psid = std::nullopt,
                                 .part = std::nullopt, .gatvo = std::nullopt, .mode = std::nullopt,
                                 .privilege = c.privilege});
        // The leading std::string makes the additions string concatenation; the literal and the
        // const char pointer could not be added to each other directly.
        EXPECT_EQ(output::_convert_to_yaml(output::_build_device_metadata(*d)),
                  std::string("PSID: N/A\nPart_Number: N/A\nPCI_Address: 0000:03:00.0\nGATVO: N/A\nMode: N/A\n"
                              "Zero_Trust: ") +
                      c.zero_trust + "\n");
    }
}

// The list has one entry per device and removes no duplicates: two devices without a serial give
// two N/A entries. Its length therefore equals the number of devices, even where the document
// keeps a single block for a shared serial.
TEST(DeviceList, ListsEverySerialOnceForEachDeviceThenTheFailedOnes) {
    Fleet fleet;
    CVDevice* a = fleet.add({.pci = "0000:03:00.0", .serial = "777"});
    CVDevice* b = fleet.add({.pci = "0000:04:00.0", .serial = std::nullopt});
    CVDevice* c = fleet.add({.pci = "0000:05:00.0", .serial = std::nullopt});
    CVDevice* f = fleet.add({.pci = "0000:06:00.0", .serial = "SNF"});
    EXPECT_EQ(output::_build_device_list_generic({a, b, c}, std::vector<CVDevice*>{f}),
              (std::vector<std::string>{"777", "N/A", "N/A", "SNF"}));
    // The same list can be built from mappings, and there an entry without a device is skipped.
    // _build_results_document treats that entry more strictly and throws, as a later test shows.
    std::vector<output::AnalysisMapping> mappings(2);
    mappings[0].cv_device = a;  // mappings[1] has no device and contributes nothing
    EXPECT_EQ(output::_build_device_list_generic(mappings), (std::vector<std::string>{"777"}));
    // With no devices the document still has its Devices key, holding an empty list.
    EXPECT_EQ(output::_convert_to_yaml(output::_build_running_fw_document({})), "Devices: []\n");
}

// --- summary section -----------------------------------------------------------

device::ComparisonDeviceInfo info(const std::string& serial, const std::string& pci) {
    // The component lists are left unset here. Each test fills in only the list that its verdict
    // needs.
    device::ComparisonDeviceInfo i;
    i.pci_address = pci;
    i.psid = "AB_1";
    i.serial = serial;
    i.device_type = "CV3";
    return i;
}

// Puts devices in each of the five verdict groups plus the failed installations, to pin where
// every group lands. The summary is filled by hand, so no version analysis takes part.
TEST(SummarySection, GroupsDevicesByVerdictWithDisplayNamesAndInstallationErrors) {
    device::ComparisonSummary s;
    s.matching_devices = {info("SN1", "0000:03:00.0")};
    auto pending = info("SN2", "0000:04:00.0");
    // Components are given by their short lower-case names and printed under display names: "nic"
    // becomes NIC_FW, while "bmc" becomes BMC.
    pending.pending_components = std::vector<std::string>{"nic"};
    s.pending_activation_devices = {pending};
    auto mismatch = info("SN3", "0000:05:00.0");
    mismatch.mismatched_components = std::vector<std::string>{"nic", "bmc"};
    s.mismatched_devices = {mismatch};
    auto mixed = info("SN4", "0000:06:00.0");
    mixed.mismatched_components = std::vector<std::string>{"atf"};
    // A mixed device brings its unread components in unavailable_components, a purely unavailable
    // one in failed_components, and both are printed as Failed_Components. "xyz" is not a known
    // component and comes out in upper case as XYZ.
    mixed.unavailable_components = std::vector<std::string>{"cec", "xyz"};
    s.mixed_devices = {mixed};
    auto unavailable = info("SN5", "0000:07:00.0");
    unavailable.failed_components = std::vector<std::string>{"uefi"};
    s.unavailable_devices = {unavailable, info("SN6", "0000:08:00.0")};  // SN6 compared nothing
    // The order is total, matching, pending, mismatched, unavailable, mixed, and 1 + 1 + 1 + 2 + 1
    // gives the total of 6. The two failed installations passed in below are not part of it.
    s.statistics = {6, 1, 1, 1, 2, 1};

    Fleet fleet;
    CVDevice* f1 = fleet.add({.pci = "0000:09:00.0", .serial = std::nullopt, .psid = std::nullopt});
    // Neither failed device has a serial, so both use the key N/A. The later one wins, which is
    // why Installation_Errors shows 0000:0a:00.0 and its CV2 type and nothing of 0000:09:00.0.
    CVDevice* f2 = fleet.add({.pci = "0000:0a:00.0", .serial = std::nullopt, .type = DeviceType::CV2});

    EXPECT_EQ(output::_convert_to_yaml(output::_build_summary_yaml(s, std::vector<CVDevice*>{f1, f2})),
              "Statistics:\n"
              "  total: 6\n"
              "  matching: 1\n"
              "  pending_activation: 1\n"
              "  mismatched: 1\n"
              "  unavailable: 2\n"
              "  mixed: 1\n"
              "Matching_Devices:\n"
              "  SN1:\n"
              "    PCI_Address: 0000:03:00.0\n"
              "    PSID: AB_1\n"
              "    Type: CV3\n"
              "Matching_Pending_Activation:\n"
              "  SN2:\n"
              "    PCI_Address: 0000:04:00.0\n"
              "    PSID: AB_1\n"
              "    Type: CV3\n"
              "    Pending_Components:\n"
              "    - NIC_FW\n"
              "Not_Matching_Devices:\n"
              "  Version_Mismatch:\n"
              "    SN3:\n"
              "      PCI_Address: 0000:05:00.0\n"
              "      PSID: AB_1\n"
              "      Type: CV3\n"
              "      Mismatched_Components:\n"
              "      - NIC_FW\n"
              "      - BMC\n"
              "  Mismatch_And_Failed_To_Fetch:\n"
              "    SN4:\n"
              "      PCI_Address: 0000:06:00.0\n"
              "      PSID: AB_1\n"
              "      Type: CV3\n"
              "      Mismatched_Components:\n"
              "      - ATF\n"
              "      Failed_Components:\n"
              "      - CEC\n"
              "      - XYZ\n"
              "  Failed_To_Fetch:\n"
              "    SN5:\n"
              "      PCI_Address: 0000:07:00.0\n"
              "      PSID: AB_1\n"
              "      Type: CV3\n"
              "      Failed_Components:\n"
              "      - UEFI\n"
              "    SN6:\n"
              "      PCI_Address: 0000:08:00.0\n"
              "      PSID: AB_1\n"
              "      Type: CV3\n"
              "      Failed_Components: []\n"
              "  Installation_Errors:\n"
              "    N/A:\n"
              "      PCI_Address: 0000:0a:00.0\n"
              "      PSID: AB_0000000001\n"
              "      Type: CV2\n");
}

// Group keys are written even when nothing belongs to them, so a reader can rely on their
// presence. Installation_Errors is different and appears only when a device failed.
TEST(SummarySection, EmptyGroupsAreNullAndAnEmptyFailedListAddsNoInstallationErrors) {
    device::ComparisonSummary none;
    const std::string expected =
        "Statistics:\n  total: 0\n  matching: 0\n  pending_activation: 0\n  mismatched: 0\n  unavailable: 0\n"
        "  mixed: 0\nMatching_Devices: null\nMatching_Pending_Activation: null\nNot_Matching_Devices:\n"
        "  Version_Mismatch: null\n  Mismatch_And_Failed_To_Fetch: null\n  Failed_To_Fetch: null\n";
    EXPECT_EQ(output::_convert_to_yaml(output::_build_summary_yaml(none)), expected);
    // An empty failed list must give the same text as no list at all.
    EXPECT_EQ(output::_convert_to_yaml(output::_build_summary_yaml(none, std::vector<CVDevice*>{})), expected);
}

// Serials serve as keys, so devices that share one collapse into a single entry. Assigning to an
// existing key keeps its position and replaces its value: three devices give two entries, N/A
// stays first, and its address is that of the third device.
TEST(SummarySection, EqualSerialsKeepOneEntryAtTheFirstPlaceWithTheLaterFields) {
    device::ComparisonSummary s;
    s.matching_devices = {info("N/A", "0000:03:00.0"), info("SN1", "0000:04:00.0"), info("N/A", "0000:05:00.0")};
    Document block = output::_build_summary_yaml(s);
    // Through a const reference the lookups below cannot insert a missing key, so they do not
    // alter the document under test.
    const Document& group = block["Matching_Devices"];
    // This stops the test on a wrong size, because the following lines need the first entry and
    // the N/A key to exist.
    ASSERT_EQ(group.size(), 2u);
    EXPECT_EQ(group.begin().key(), "N/A");
    EXPECT_EQ(group["N/A"]["PCI_Address"], "0000:05:00.0");
}

// --- running firmware document -------------------------------------------------

TEST(RunningFirmwareDocument, GoldenTextWithPendingImagesAndSharedSerials) {
    // Covers which pending versions count, how missing versions are shown, and what happens to
    // devices without a serial. Blocks follow the order of the devices passed in.
    Fleet fleet;
    CVDevice* a = fleet.add({.pci = "0000:03:00.0", .serial = "SN0001"});
    Fleet::set(a, FirmwareState::PRE_RUNNING, kOld);
    // A pending version counts only if it is a real value that differs from the running one. ATF
    // has "N/A", UEFI repeats its running version and CEC has none, so just NIC_FW and BMC are
    // listed and split into Running and Pending lines.
    Fleet::set(a, FirmwareState::PRE_PENDING, {"N/A", "4.9.0-20-g1a2b3c4", "32.44.200", "25.04-7", ""});
    CVDevice* b = fleet.add({.pci = "0000:af:00.0", .serial = "777", .gatvo = "gatvo1", .privilege = "DISABLED"});
    // ATF has no running version but does have a pending 4.9.2, so it is still split, with N/A as
    // the running half. "32.44" looks like a decimal number and is quoted, whereas "4.9.1" with
    // its two dots is not.
    Fleet::set(b, FirmwareState::PRE_RUNNING, {"", "4.9.1", "32.44", "", ""});
    Fleet::set(b, FirmwareState::PRE_PENDING, {"4.9.2", "", "", "", ""});
    CVDevice* c = fleet.add({.pci = "0000:04:00.0", .serial = std::nullopt, .type = DeviceType::CV2});
    // This device and the one before it both lack a serial. The Devices list shows N/A twice, but
    // there is one N/A block and it describes this later device. Nothing is pending, so
    // Pending_versions is false and not an empty list.
    CVDevice* d = fleet.add({.pci = "0000:05:00.0", .serial = std::nullopt, .mode = "NIC", .type = DeviceType::CV2});
    Fleet::set(d, FirmwareState::PRE_RUNNING, {"4.0", "4.0", "24.35.1000", "", ""});

    EXPECT_EQ(output::_convert_to_yaml(output::_build_running_fw_document({a, b, c, d})),
              "Devices:\n"
              "- SN0001\n"
              "- '777'\n"
              "- N/A\n"
              "- N/A\n"
              "SN0001:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:03:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  Pending_versions:\n"
              "  - NIC_FW\n"
              "  - BMC\n"
              "  Current_Firmware:\n"
              "    ATF: 4.9.0-20-g1a2b3c4\n"
              "    UEFI: 4.9.0-20-g1a2b3c4\n"
              "    NIC_FW (Running): 32.43.100\n"
              "    NIC_FW (Pending): 32.44.200\n"
              "    BMC (Running): 24.10-5\n"
              "    BMC (Pending): 25.04-7\n"
              "    CEC: 00.02.0195.0000\n"
              "'777':\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:af:00.0\n"
              "  GATVO: gatvo1\n"
              "  Mode: DPU\n"
              "  Zero_Trust: ENABLED\n"
              "  Pending_versions:\n"
              "  - ATF\n"
              "  Current_Firmware:\n"
              "    ATF (Running): N/A\n"
              "    ATF (Pending): 4.9.2\n"
              "    UEFI: 4.9.1\n"
              "    NIC_FW: '32.44'\n"
              "    BMC: N/A\n"
              "    CEC: N/A\n"
              "N/A:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:05:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: NIC\n"
              "  Zero_Trust: DISABLED\n"
              "  Pending_versions: false\n"
              "  Current_Firmware:\n"
              "    ATF: '4.0'\n"
              "    UEFI: '4.0'\n"
              "    NIC_FW: 24.35.1000\n"
              "    BMC: N/A\n"
              "    CEC: N/A\n");
}

// --- target firmware document --------------------------------------------------

TEST(TargetFirmwareDocument, WritesTheTableInItsOrderAndWarnsWhenEmpty) {
    // Exports a partial table. Only the entries present are written, in the order they were added,
    // so no UEFI line appears.
    HostRoot host;
    ConsoleCapture console;
    firmware::TargetVersions t;
    t["CV3_NIC_FW"] = "32.44.200";
    // The version is written exactly as given, including its CV- prefix. The CEC value "4.9" on
    // the next line keeps its text too, but needs quotes so that it is not read as a number.
    t["CV3_BMC_FW"] = "CV-24.10-5";
    t["CV3_CEC_FW"] = "4.9";
    t["SHARED_ATF"] = "4.9.2-3-g0a1b2c3";
    std::string exp_dir = host.make_dir("export");
    output::export_target_fw_to_yaml(t, exp_dir);
    auto files = files_with_prefix(host.log_dir(), "target_firmware");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]),
              "Target_Firmware_Versions:\n  CV3_NIC_FW: 32.44.200\n  CV3_BMC_FW: CV-24.10-5\n  CV3_CEC_FW: '4.9'\n"
              "  SHARED_ATF: 4.9.2-3-g0a1b2c3\n");
    EXPECT_EQ(console.text, "");

    // Removes the log copy so that the later check for an empty directory proves that the next two
    // calls wrote nothing.
    fs::remove(files[0]);
    // An empty table and an absent one are handled alike: each call prints one warning and creates
    // no file.
    output::export_target_fw_to_yaml(firmware::TargetVersions{}, exp_dir);
    output::export_target_fw_to_yaml(std::nullopt, exp_dir);
    EXPECT_EQ(console.text, "WARNING: No target firmware version information available to export.\n"
                              "WARNING: No target firmware version information available to export.\n");
    EXPECT_TRUE(files_with_prefix(host.log_dir(), "target_firmware").empty());
    EXPECT_EQ(files_with_prefix(exp_dir, "target_firmware").size(), 1u);  // the first call's copy only
}

// --- firmware comparison document ----------------------------------------------

TEST(FirmwareComparisonDocument, GoldenTextAgainstTheTargetTable) {
    // Compares three devices with a table that has gaps. A component without a usable target
    // counts as failed, so even the first device, which runs kNew, ends up under Failed_To_Fetch
    // and not as matching.
    Fleet fleet;
    CVDevice* a = fleet.add({.pci = "0000:03:00.0", .serial = "SN0001"});
    Fleet::set(a, FirmwareState::PRE_RUNNING, kNew);
    CVDevice* b = fleet.add({.pci = "0000:04:00.0", .serial = "SN0002"});
    Fleet::set(b, FirmwareState::PRE_RUNNING, kOld);
    // The pending NIC version equals the target, so NIC_FW is not listed as mismatched although
    // the running 32.43.100 is older. ATF and UEFI have no newer pending image and remain
    // mismatched; with BMC and CEC lacking a target, the device becomes mixed.
    Fleet::set(b, FirmwareState::PRE_PENDING, {"N/A", "4.9.0-20-g1a2b3c4", "32.44.200", "", ""});
    CVDevice* c = fleet.add({.pci = "0000:05:00.0", .serial = "SN0003"});
    // The missing ATF version puts ATF among the failed components even though a target for it
    // exists. In the comparison block it still has a row, with N/A as Current.
    Fleet::set(c, FirmwareState::PRE_RUNNING, {"", "4.9.1-12-g0a1b2c3", "32.40.1", "25.04-7", "00.02.0195.0000"});
    firmware::TargetVersions t = all_targets();
    // Two kinds of gap are tested. The erased BMC entry removes the BMC row from each comparison
    // block, while the blank CEC entry keeps its row with an empty Target. In the summary both are
    // listed under Failed_Components.
    t.erase("CV3_BMC_FW");
    t["CV3_CEC_FW"] = "";

    EXPECT_EQ(output::_convert_to_yaml(output::_build_firmware_comparison_document({a, b, c}, t)),
              "Summary:\n"
              "  Statistics:\n"
              "    total: 3\n"
              "    matching: 0\n"
              "    pending_activation: 0\n"
              "    mismatched: 0\n"
              "    unavailable: 1\n"
              "    mixed: 2\n"
              "  Matching_Devices: null\n"
              "  Matching_Pending_Activation: null\n"
              "  Not_Matching_Devices:\n"
              "    Version_Mismatch: null\n"
              "    Mismatch_And_Failed_To_Fetch:\n"
              "      SN0002:\n"
              "        PCI_Address: 0000:04:00.0\n"
              "        PSID: AB_0000000001\n"
              "        Type: CV3\n"
              "        Mismatched_Components:\n"
              "        - ATF\n"
              "        - UEFI\n"
              "        Failed_Components:\n"
              "        - BMC\n"
              "        - CEC\n"
              "      SN0003:\n"
              "        PCI_Address: 0000:05:00.0\n"
              "        PSID: AB_0000000001\n"
              "        Type: CV3\n"
              "        Mismatched_Components:\n"
              "        - NIC_FW\n"
              "        Failed_Components:\n"
              "        - ATF\n"
              "        - BMC\n"
              "        - CEC\n"
              "    Failed_To_Fetch:\n"
              "      SN0001:\n"
              "        PCI_Address: 0000:03:00.0\n"
              "        PSID: AB_0000000001\n"
              "        Type: CV3\n"
              "        Failed_Components:\n"
              "        - BMC\n"
              "        - CEC\n"
              "Devices:\n"
              "- SN0001\n"
              "- SN0002\n"
              "- SN0003\n"
              "SN0001:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:03:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  Firmware_Comparison:\n"
              "    ATF:\n"
              "      Current: 4.9.1-12-g0a1b2c3\n"
              "      Target: 4.9.1-12-g0a1b2c3\n"
              "    UEFI:\n"
              "      Current: 4.9.1-12-g0a1b2c3\n"
              "      Target: 4.9.1-12-g0a1b2c3\n"
              "    NIC_FW:\n"
              "      Current: 32.44.200\n"
              "      Target: 32.44.200\n"
              "    CEC:\n"
              "      Current: 00.02.0195.0000\n"
              "      Target: ''\n"
              "SN0002:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:04:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  Firmware_Comparison:\n"
              "    ATF:\n"
              "      Current: 4.9.0-20-g1a2b3c4\n"
              "      Target: 4.9.1-12-g0a1b2c3\n"
              "    UEFI:\n"
              "      Current: 4.9.0-20-g1a2b3c4\n"
              "      Target: 4.9.1-12-g0a1b2c3\n"
              "    NIC_FW:\n"
              "      Current (Running): 32.43.100\n"
              "      Current (Pending): 32.44.200\n"
              "      Target: 32.44.200\n"
              "    CEC:\n"
              "      Current: 00.02.0195.0000\n"
              "      Target: ''\n"
              "SN0003:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:05:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  Firmware_Comparison:\n"
              "    ATF:\n"
              "      Current: N/A\n"
              "      Target: 4.9.1-12-g0a1b2c3\n"
              "    UEFI:\n"
              "      Current: 4.9.1-12-g0a1b2c3\n"
              "      Target: 4.9.1-12-g0a1b2c3\n"
              "    NIC_FW:\n"
              "      Current: 32.40.1\n"
              "      Target: 32.44.200\n"
              "    CEC:\n"
              "      Current: 00.02.0195.0000\n"
              "      Target: ''\n");
}

TEST(FirmwareComparisonDocument, EmptyTargetTableGivesEmptyComparisons) {
    Fleet fleet;
    CVDevice* a = fleet.add({.pci = "0000:03:00.0", .serial = "SN0001"});
    // The device has no versions and the table has no targets, so nothing can be compared. The
    // document must still contain a block for it.
    Document doc = output::_build_firmware_comparison_document({a}, {});
    // Both checks are needed, because empty() would also be true for a null value or an empty
    // list, and the block has to stay a mapping.
    EXPECT_TRUE(doc["SN0001"]["Firmware_Comparison"].is_object());
    EXPECT_TRUE(doc["SN0001"]["Firmware_Comparison"].empty());
    // With no component compared, the device is counted as unavailable and not as matching.
    EXPECT_EQ(doc["Summary"]["Statistics"]["unavailable"], 1);
}

// --- upgrade results document ----------------------------------------------------

class ResultsDocument : public ::testing::Test {
protected:
    // Results documents read the stored reset analysis. A strategy left by another test that
    // covers 0000:03:00.0 would turn the expected "ResetRequired: false" into true.
    void SetUp() override { firmware::clear_reset_analysis(); }
    // Clears again afterwards, so that the strategy stored by the golden test does not leak into
    // tests outside this fixture.
    void TearDown() override { firmware::clear_reset_analysis(); }

    // Runs the real version analysis against the full target table. In install mode the verdict
    // comes from the POST versions: the golden test's first device starts on kOld and is still
    // reported as Success.
    static device::DeviceComparisonResult install_result(CVDevice* d) {
        device::AnalyzeOptions o;
        o.install_mode = true;
        return device::analyze_device_versions(d, all_targets(), o);
    }
};

TEST_F(ResultsDocument, GoldenTextWithResetAnalysisAndFailedDevices) {
    Fleet fleet;
    // Pending ready: NIC waits for activation; covered by the reset with a reason.
    CVDevice* a = fleet.add({.pci = "0000:03:00.0", .serial = "SN0001"});
    // The PRE versions supply the "Pre Upgrade" lines.
    Fleet::set(a, FirmwareState::PRE_RUNNING, kOld);
    // Four components have reached the target, while NIC still runs 32.43.100. The pending
    // 32.44.200 set on the next line equals the target, so the device is a Success awaiting
    // activation and its NIC lines are split into Running and Pending.
    Fleet::set(a, FirmwareState::POST_RUNNING, {kNew[0], kNew[1], "32.43.100", kNew[3], kNew[4]});
    Fleet::set(a, FirmwareState::POST_PENDING, {"", "", "32.44.200", "", ""});
    // Mismatch, BMC never read again; covered by the reset without a reason.
    CVDevice* b = fleet.add({.pci = "0000:af:00.0", .serial = "777"});
    Fleet::set(b, FirmwareState::PRE_RUNNING, kOld);
    // NIC runs 32.40.1, which is neither the target nor covered by a pending image, and the empty
    // BMC slot is shown as N/A. One mismatch plus one unread component makes the device mixed and
    // its Status Failed.
    Fleet::set(b, FirmwareState::POST_RUNNING, {kNew[0], kNew[1], "32.40.1", "", kNew[4]});
    // All match; not covered by the reset.
    CVDevice* c = fleet.add({.pci = "0000:05:00.0", .serial = "SN0003"});
    // The same versions before and after show that a device which needed no change is reported as
    // a Success.
    Fleet::set(c, FirmwareState::PRE_RUNNING, kNew);
    Fleet::set(c, FirmwareState::POST_RUNNING, kNew);
    // Failed devices carry no analysis. They get a block with just a Status, are added at the end
    // of the Device list and appear under Installation_Errors, while the statistics still total 3.
    CVDevice* f1 = fleet.add({.pci = "0000:06:00.0", .serial = "SNF1"});
    CVDevice* f2 = fleet.add({.pci = "0000:07:00.0", .serial = std::nullopt, .type = DeviceType::CV2});

    // The strategy must be stored before the document is built, because the builder is not given
    // it as an argument and picks it up from the stored analysis.
    firmware::PoolResetStrategy strategy;
    strategy.method = firmware::ResetMethod::CORVANE_REBOOT;
    strategy.level = "3";
    strategy.command = firmware::CORVANE_REBOOT_COMMAND;
    // Coverage is decided by PCI address. SN0003 at 0000:05:00.0 is not in this list, so its block
    // ends with "ResetRequired: false" and has neither method nor command.
    strategy.all_devices = {"0000:03:00.0", "0000:af:00.0"};
    // A reason is given for the first address only. The block of '777' therefore has the method
    // and command but no ResetReason line.
    firmware::store_reset_analysis(strategy, firmware::DeviceReasons{{"0000:03:00.0", "Pending NIC_FW"}});

    // The order of the results sets the order of the blocks, and the failed devices follow. The
    // serial list is stored under the key Device in this document, not Devices as in the others.
    Document doc = output::_build_results_document(
        std::vector<device::DeviceComparisonResult>{install_result(a), install_result(b), install_result(c)},
        std::vector<CVDevice*>{f1, f2});
    EXPECT_EQ(output::_convert_to_yaml(doc),
              "Summary:\n"
              "  Statistics:\n"
              "    total: 3\n"
              "    matching: 1\n"
              "    pending_activation: 1\n"
              "    mismatched: 0\n"
              "    unavailable: 0\n"
              "    mixed: 1\n"
              "  Matching_Devices:\n"
              "    SN0003:\n"
              "      PCI_Address: 0000:05:00.0\n"
              "      PSID: AB_0000000001\n"
              "      Type: CV3\n"
              "  Matching_Pending_Activation:\n"
              "    SN0001:\n"
              "      PCI_Address: 0000:03:00.0\n"
              "      PSID: AB_0000000001\n"
              "      Type: CV3\n"
              "      Pending_Components:\n"
              "      - NIC_FW\n"
              "  Not_Matching_Devices:\n"
              "    Version_Mismatch: null\n"
              "    Mismatch_And_Failed_To_Fetch:\n"
              "      '777':\n"
              "        PCI_Address: 0000:af:00.0\n"
              "        PSID: AB_0000000001\n"
              "        Type: CV3\n"
              "        Mismatched_Components:\n"
              "        - NIC_FW\n"
              "        Failed_Components:\n"
              "        - BMC\n"
              "    Failed_To_Fetch: null\n"
              "    Installation_Errors:\n"
              "      SNF1:\n"
              "        PCI_Address: 0000:06:00.0\n"
              "        PSID: AB_0000000001\n"
              "        Type: CV3\n"
              "      N/A:\n"
              "        PCI_Address: 0000:07:00.0\n"
              "        PSID: AB_0000000001\n"
              "        Type: CV2\n"
              "Device:\n"
              "- SN0001\n"
              "- '777'\n"
              "- SN0003\n"
              "- SNF1\n"
              "- N/A\n"
              "SN0001:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:03:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  Status: Success\n"
              "  Component:\n"
              "  - ATF\n"
              "  - UEFI\n"
              "  - NIC_FW\n"
              "  - BMC\n"
              "  - CEC\n"
              "  Pending:\n"
              "  - NIC_FW\n"
              "  ATF:\n"
              "    Pre Upgrade: 4.9.0-20-g1a2b3c4\n"
              "    Target (Offline): 4.9.1-12-g0a1b2c3\n"
              "    Post Upgrade: 4.9.1-12-g0a1b2c3\n"
              "  UEFI:\n"
              "    Pre Upgrade: 4.9.0-20-g1a2b3c4\n"
              "    Target (Offline): 4.9.1-12-g0a1b2c3\n"
              "    Post Upgrade: 4.9.1-12-g0a1b2c3\n"
              "  NIC_FW:\n"
              "    Pre Upgrade: 32.43.100\n"
              "    Target (Offline): 32.44.200\n"
              "    Post Upgrade (Running): 32.43.100\n"
              "    Post Upgrade (Pending): 32.44.200\n"
              "  BMC:\n"
              "    Pre Upgrade: 24.10-5\n"
              "    Target (Offline): 25.04-7\n"
              "    Post Upgrade: 25.04-7\n"
              "  CEC:\n"
              "    Pre Upgrade: 00.02.0195.0000\n"
              "    Target (Offline): 00.02.0195.0000\n"
              "    Post Upgrade: 00.02.0195.0000\n"
              "  ResetRequired: true\n"
              "  ResetMethod: CORVANE_REBOOT\n"
              "  ResetCommand: kvtfwreset -d <each-device> -y -l 3 --sync 1 r\n"
              "  ResetReason: Pending NIC_FW\n"
              "'777':\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:af:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  Status: Failed\n"
              "  Component:\n"
              "  - ATF\n"
              "  - UEFI\n"
              "  - NIC_FW\n"
              "  - BMC\n"
              "  - CEC\n"
              "  Pending: false\n"
              "  ATF:\n"
              "    Pre Upgrade: 4.9.0-20-g1a2b3c4\n"
              "    Target (Offline): 4.9.1-12-g0a1b2c3\n"
              "    Post Upgrade: 4.9.1-12-g0a1b2c3\n"
              "  UEFI:\n"
              "    Pre Upgrade: 4.9.0-20-g1a2b3c4\n"
              "    Target (Offline): 4.9.1-12-g0a1b2c3\n"
              "    Post Upgrade: 4.9.1-12-g0a1b2c3\n"
              "  NIC_FW:\n"
              "    Pre Upgrade: 32.43.100\n"
              "    Target (Offline): 32.44.200\n"
              "    Post Upgrade: 32.40.1\n"
              "  BMC:\n"
              "    Pre Upgrade: 24.10-5\n"
              "    Target (Offline): 25.04-7\n"
              "    Post Upgrade: N/A\n"
              "  CEC:\n"
              "    Pre Upgrade: 00.02.0195.0000\n"
              "    Target (Offline): 00.02.0195.0000\n"
              "    Post Upgrade: 00.02.0195.0000\n"
              "  ResetRequired: true\n"
              "  ResetMethod: CORVANE_REBOOT\n"
              "  ResetCommand: kvtfwreset -d <each-device> -y -l 3 --sync 1 r\n"
              "SN0003:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:05:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  Status: Success\n"
              "  Component:\n"
              "  - ATF\n"
              "  - UEFI\n"
              "  - NIC_FW\n"
              "  - BMC\n"
              "  - CEC\n"
              "  Pending: false\n"
              "  ATF:\n"
              "    Pre Upgrade: 4.9.1-12-g0a1b2c3\n"
              "    Target (Offline): 4.9.1-12-g0a1b2c3\n"
              "    Post Upgrade: 4.9.1-12-g0a1b2c3\n"
              "  UEFI:\n"
              "    Pre Upgrade: 4.9.1-12-g0a1b2c3\n"
              "    Target (Offline): 4.9.1-12-g0a1b2c3\n"
              "    Post Upgrade: 4.9.1-12-g0a1b2c3\n"
              "  NIC_FW:\n"
              "    Pre Upgrade: 32.44.200\n"
              "    Target (Offline): 32.44.200\n"
              "    Post Upgrade: 32.44.200\n"
              "  BMC:\n"
              "    Pre Upgrade: 25.04-7\n"
              "    Target (Offline): 25.04-7\n"
              "    Post Upgrade: 25.04-7\n"
              "  CEC:\n"
              "    Pre Upgrade: 00.02.0195.0000\n"
              "    Target (Offline): 00.02.0195.0000\n"
              "    Post Upgrade: 00.02.0195.0000\n"
              "  ResetRequired: false\n"
              "SNF1:\n"
              "  Status: Failed\n"
              "N/A:\n"
              "  Status: Failed\n");
}

TEST_F(ResultsDocument, FailedDevicesOnlyGiveNoSummaryAndFailedBlocks) {
    Fleet fleet;
    CVDevice* f = fleet.add({.pci = "0000:06:00.0", .serial = "SNF1"});
    // The empty vector is fully typed because the builder also accepts analysis mappings, and bare
    // braces would not say which is meant.
    Document doc = output::_build_results_document(std::vector<device::DeviceComparisonResult>{},
                                                   std::vector<CVDevice*>{f});
    // Without any result there is no Summary, so the failed device is visible only in the list and
    // in its own block, which holds no metadata.
    EXPECT_EQ(output::_convert_to_yaml(doc), "Device:\n- SNF1\nSNF1:\n  Status: Failed\n");
}

// Feeds mappings written by hand, to show that the builder prints the fields it is given and does
// not work out the verdict again from the device.
TEST_F(ResultsDocument, AnalysisMappingsAsGiven) {
    Fleet fleet;
    CVDevice* a = fleet.add({.pci = "0000:03:00.0", .serial = "SN0001"});
    CVDevice* f = fleet.add({.pci = "0000:04:00.0", .serial = "SN0001"});  // same serial as a
    output::AnalysisMapping m;
    m.cv_device = a;
    // This flag alone decides the Status line of the block: false gives Failed.
    m.upgrade_successful = false;
    m.failed_components = std::vector<std::string>{"BMC"};
    // The two entries test which lines are left out. NIC_FW has no target, so its Target line is
    // missing; it is flagged as pending, yet its "N/A" pending version keeps Post Upgrade on one
    // line. BMC has no running version, so it has no Post Upgrade line, and with has_pending unset
    // its pending 25.04-7 does not put it in the Pending list.
    m.components = {
        {"NIC_FW", {.pre = "32.43.100", .target = "", .post_running = "32.44.200", .post_pending = "N/A",
                    .has_pending = true}},
        {"BMC", {.pre = "24.10-5", .target = "25.04-7", .post_running = "", .post_pending = "25.04-7", .has_pending = std::nullopt}},
    };
    // Without a comparison result: no Summary, and the failed DPU's block
    // replaces the analysed one at its place.
    Document doc = output::_build_results_document(std::vector<output::AnalysisMapping>{m}, std::vector<CVDevice*>{f});
    // The list names the serial twice, once per device, but a mapping can hold the key only once,
    // and the failed block is written last.
    EXPECT_EQ(output::_convert_to_yaml(doc), "Device:\n- SN0001\n- SN0001\nSN0001:\n  Status: Failed\n");

    // Builds the block of the mapping on its own, since the document above has replaced it with
    // the failed one.
    Document block = output::_build_device_data(m);
    EXPECT_EQ(output::_convert_to_yaml(block),
              "PSID: AB_0000000001\n"
              "Part_Number: PN-0001-A\n"
              "PCI_Address: 0000:03:00.0\n"
              "GATVO: gatvo0\n"
              "Mode: DPU\n"
              "Zero_Trust: DISABLED\n"
              "Status: Failed\n"
              "Component:\n"
              "- NIC_FW\n"
              "- BMC\n"
              "Pending:\n"
              "- NIC_FW\n"
              "Failed_Components:\n"
              "- BMC\n"
              "NIC_FW:\n"
              "  Pre Upgrade: 32.43.100\n"
              "  Post Upgrade: 32.44.200\n"
              "BMC:\n"
              "  Pre Upgrade: 24.10-5\n"
              "  Target (Offline): 25.04-7\n"
              "ResetRequired: false\n");

    // A mapping holding a comparison result brings the Summary back.
    m.comparison_result = install_result(a);
    // Only the added comparison result differs from the earlier mapping; the statistics are drawn
    // from it, hence a total of 1.
    Document with_summary = output::_build_results_document(std::vector<output::AnalysisMapping>{m});
    EXPECT_EQ(with_summary.begin().key(), "Summary");
    EXPECT_EQ(with_summary["Summary"]["Statistics"]["total"], 1);

    // A mapping without a device has no serial or metadata to print, so the builder throws instead
    // of skipping it.
    output::AnalysisMapping without_device;
    EXPECT_THROW(output::_build_results_document(std::vector<output::AnalysisMapping>{without_device}),
                 std::invalid_argument);
}

// --- component information document --------------------------------------------

TEST(OrvoInformationDocument, GoldenTextForEveryReadOutcome) {
    // Five devices stand for five outcomes of reading the data: values, an error with text, an
    // empty object, an empty error text, and no entry at all. Each still gets its metadata block,
    // and only the ends of the blocks differ.
    Fleet fleet;
    CVDevice* a = fleet.add({.pci = "0000:03:00.0", .serial = "SN0001"});
    CVDevice* b = fleet.add({.pci = "0000:04:00.0", .serial = "SN0002", .gatvo = "gatvo1"});
    CVDevice* c = fleet.add({.pci = "0000:05:00.0", .serial = "SN0003"});
    CVDevice* d = fleet.add({.pci = "0000:06:00.0", .serial = "SN0004"});
    CVDevice* e = fleet.add({.pci = "0000:07:00.0", .serial = "SN0005"});

    // Entries are found by PCI address, not by serial. Each pairs the data that was read with an
    // error text, and either half may be missing.
    output::DeviceMidvData data;
    // ordered_json keeps keys as they appear in the text, so "nic" stays ahead of "atf" in the
    // output. Nested objects, lists, numbers and null go through with their types, and the string
    // "4.9" is quoted to remain a string.
    data["0000:03:00.0"] = {nlohmann::ordered_json::parse(
                                R"({"firmware": {"nic": "32.41.1000", "atf": "4.9"}, "orvo": {"version": "2.9.0"},
                                    "tools": [{"name": "hqt", "bus": "0000:03:00.0"}], "count": 2, "flag": null})"),
                            std::nullopt};
    // The error text is copied to MIDV_Error_Details and quoted, because it contains a colon
    // followed by a space.
    data["0000:04:00.0"] = {std::nullopt, "ICMD error: 0x5 (syndrome 0x1)"};
    // An object without content counts as a failed read. As there is no error text, no details
    // line is written.
    data["0000:05:00.0"] = {nlohmann::ordered_json::object(), std::nullopt};
    // An empty error text is treated like none: the status is Failed and the details line is left
    // out.
    data["0000:06:00.0"] = {std::nullopt, ""};

    // The last device has no entry in the data, which gives the longer status "Failed - No data
    // available" and sets it apart from a read that was tried and failed.
    EXPECT_EQ(output::_convert_to_yaml(output::_build_orvo_information_document({a, b, c, d, e}, data)),
              "Devices:\n- SN0001\n- SN0002\n- SN0003\n- SN0004\n- SN0005\n"
              "SN0001:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:03:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  ORVO_Information:\n"
              "    firmware:\n"
              "      nic: 32.41.1000\n"
              "      atf: '4.9'\n"
              "    orvo:\n"
              "      version: 2.9.0\n"
              "    tools:\n"
              "    - name: hqt\n"
              "      bus: 0000:03:00.0\n"
              "    count: 2\n"
              "    flag: null\n"
              "  MIDV_Status: Success\n"
              "SN0002:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:04:00.0\n"
              "  GATVO: gatvo1\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  ORVO_Information: {}\n"
              "  MIDV_Status: Failed\n"
              "  MIDV_Error_Details: 'ICMD error: 0x5 (syndrome 0x1)'\n"
              "SN0003:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:05:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  ORVO_Information: {}\n"
              "  MIDV_Status: Failed\n"
              "SN0004:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:06:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  ORVO_Information: {}\n"
              "  MIDV_Status: Failed\n"
              "SN0005:\n"
              "  PSID: AB_0000000001\n"
              "  Part_Number: PN-0001-A\n"
              "  PCI_Address: 0000:07:00.0\n"
              "  GATVO: gatvo0\n"
              "  Mode: DPU\n"
              "  Zero_Trust: DISABLED\n"
              "  ORVO_Information: {}\n"
              "  MIDV_Status: Failed - No data available\n");
}

// --- saving ------------------------------------------------------------------------

TEST(SaveYaml, EveryExportWritesOneTimestampedFileIntoBothDirectories) {
    // Runs the five export functions through the same checks, so they must agree on naming,
    // destinations and silence on success.
    Fleet fleet;
    CVDevice* a = fleet.add({.pci = "0000:03:00.0", .serial = "SN0001"});
    struct Case {
        std::string prefix;
        std::function<void(const output::ExportDir&)> run;
    };
    // The prefix is both the start of the expected file name and the label in failure messages.
    // The lambdas capture by reference, which works because the device pointer outlives this
    // table.
    const std::vector<Case> cases = {
        {"running_firmware", [&](const output::ExportDir& dir) { output::export_running_fw_to_yaml({a}, dir); }},
        {"firmware_comparison",
         [&](const output::ExportDir& dir) { output::export_firmware_comparison_to_yaml({a}, all_targets(), dir); }},
        {"target_firmware", [&](const output::ExportDir& dir) { output::export_target_fw_to_yaml(all_targets(), dir); }},
        {"upgrade_results",
         [&](const output::ExportDir& dir) {
             // Passing the device as a failed one gives the document some content although there
             // are no comparison results.
             output::export_results_to_yaml(std::vector<device::DeviceComparisonResult>{}, std::vector<CVDevice*>{a}, dir);
         }},
        {"orvo_information",
         [&](const output::ExportDir& dir) { output::export_orvo_information_to_yaml({a}, {}, dir); }},
    };
    for (const auto& c : cases) {
        // Each case gets a new root, so files from one export cannot affect the counts for the
        // next.
        HostRoot host;
        ConsoleCapture console;
        std::string exp_dir = host.make_dir("export");
        // The trailing slash checks that the directory is joined to the file name correctly either
        // way.
        c.run(exp_dir + "/");
        auto logged = files_with_prefix(host.log_dir(), c.prefix);
        auto exported = files_with_prefix(exp_dir, c.prefix);
        // ASSERT ends the test here if the count is wrong, since the lines below use element 0 of
        // both lists.
        ASSERT_EQ(logged.size(), 1u) << c.prefix;
        ASSERT_EQ(exported.size(), 1u) << c.prefix;
        EXPECT_TRUE(is_timestamped_name(logged[0].filename().string(), c.prefix)) << logged[0];
        // Both copies must carry the same timestamp, so that they can be recognised as one export.
        EXPECT_EQ(logged[0].filename(), exported[0].filename());
        EXPECT_EQ(read_file(logged[0]), read_file(exported[0]));
        EXPECT_EQ(fs::directory_iterator(exp_dir)->path(), exported[0]) << "no temporary file left";
        EXPECT_EQ(console.text, "") << c.prefix;

        // Without an export directory only the log-directory copy is written.
        fs::remove(logged[0]);
        // With both files gone, whatever is found after the next runs must have come from them.
        fs::remove(exported[0]);
        // An unset directory and an empty string both mean that no export copy is wanted.
        for (const output::ExportDir& none : {output::ExportDir{}, output::ExportDir{""}}) c.run(none);
        // The check is for at least one file and not for two, because two runs within the same
        // second produce the same name and the second replaces the first.
        EXPECT_FALSE(files_with_prefix(host.log_dir(), c.prefix).empty());
        EXPECT_TRUE(files_with_prefix(exp_dir, c.prefix).empty());
    }
}

// The two copies are written independently. Each half of this test makes one destination
// unavailable and expects one error message and a complete copy in the other place.
TEST(SaveYaml, AFailedCopyIsReportedAndTheOtherIsStillWritten) {
    HostRoot host;
    ConsoleCapture console;
    std::string exp_dir = host.make_dir("export");
    // With its directory missing the log copy cannot be written; the save is expected to report
    // this and not to recreate the directory.
    fs::remove_all(host.log_dir());
    output::_save_yaml_to_files("a: 1\n", "running_firmware", exp_dir);
    EXPECT_EQ(files_with_prefix(exp_dir, "running_firmware").size(), 1u);
    // Only the start of the message is compared. Errno 2 is the system's code for a missing file
    // or directory.
    EXPECT_EQ(console.text.rfind("ERROR: Failed to save running_firmware YAML to log directory: [Errno 2] ", 0), 0u)
        << console.text;

    // Restores the log directory so that in the second half only the export copy can fail.
    fs::create_directories(host.log_dir());
    // A separate capture keeps the first message out of the second check, which compares from
    // position 0.
    ConsoleCapture second;
    // This path is never created. Its message names the directory, unlike the one for the log
    // copy.
    std::string gone = exp_dir + "/removed";
    output::_save_yaml_to_files("a: 1\n", "upgrade_results", gone);
    EXPECT_EQ(files_with_prefix(host.log_dir(), "upgrade_results").size(), 1u);
    EXPECT_EQ(second.text.rfind("ERROR: Failed to save upgrade_results YAML to export directory " + gone + ": ", 0),
              0u)
        << second.text;
}

// Shows that saving puts a new file in place of the link. Writing through the link would have
// changed the file it points to.
TEST(SaveYaml, ASymbolicLinkPlantedAtTheTargetNameIsReplacedNotFollowed) {
    HostRoot host;
    ConsoleCapture console;
    std::string exp_dir = host.make_dir("export");
    std::string victim = host.make_dir("elsewhere") + "/victim";
    { std::ofstream(victim) << "keep\n"; }
    // Plant links under the names of this second and the next ones.
    std::time_t now = std::time(nullptr);
    // The save reads the clock itself, so its timestamp may be later than the one taken here.
    // Names for three consecutive seconds make it likely that one of them is hit.
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        std::string name = "target_firmware_" + infrastructure::format_local_timestamp(now + i) + ".yaml";
        names.push_back(name);
        fs::create_symlink(victim, exp_dir + "/" + name);
    }
    output::_save_yaml_to_files("a: 1\n", "target_firmware", exp_dir);
    // The linked file keeps its content; had the link been followed, it would now hold "a: 1".
    EXPECT_EQ(read_file(victim), "keep\n");
    int regular = 0;
    for (const auto& name : names) {
        fs::path p = exp_dir + "/" + name;
        // is_symlink has to be tested as well, because is_regular_file follows links and would
        // also be true for the untouched ones.
        if (!fs::is_symlink(p) && fs::is_regular_file(p)) {
            ++regular;
            EXPECT_EQ(read_file(p), "a: 1\n");
        }
    }
    // Exactly one of the three names was used by the save, and the other two are still links.
    EXPECT_EQ(regular, 1);
    EXPECT_EQ(console.text, "");
}

// Checks that a save over an existing file leaves no trace of the earlier content. As above, three
// names cover the seconds in which the save may fall.
TEST(SaveYaml, ALaterDocumentOfTheSameNameReplacesTheEarlierOne) {
    HostRoot host;
    ConsoleCapture console;
    // Pre-create the names of this second and the next ones with old content.
    std::time_t now = std::time(nullptr);
    std::vector<fs::path> paths;
    for (int i = 0; i < 3; ++i) {
        paths.push_back(host.log_dir() + "/running_firmware_" + infrastructure::format_local_timestamp(now + i) + ".yaml");
        // The old text is longer on purpose: if the new text were written over it without
        // truncation, its tail would remain and the comparison would fail. The temporary stream
        // closes at the end of the statement, so the content is on disk before the save.
        std::ofstream(paths.back()) << "old content that is longer than the new\n";
    }
    // No export directory is passed, so only the log directory is written, and that is where the
    // prepared files are.
    output::_save_yaml_to_files("a: 1\n", "running_firmware");
    int replaced = 0;
    // Each comparison adds 0 or 1, so the sum is the number of files that hold exactly the new
    // text. The two names not used keep their old content.
    for (const auto& p : paths) replaced += read_file(p) == "a: 1\n";
    EXPECT_EQ(replaced, 1);
}

}  // namespace
