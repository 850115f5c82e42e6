/*
 * Checks, down to the single space, the console reports about DPUs: device tables, target
 * versions, running firmware, comparison, verification, upgrade summaries and component
 * information. A report test follows one path: the fixture fills four devices and the global
 * target map, a Capture takes over the console writer, a display function runs, and the collected
 * text is held against an expected string. Reports built on verdicts first send the same devices
 * through analyze_device_versions. Golden strings, fixture values and TARGETS therefore belong
 * together, and a change to one has to be carried into the others.
 */
#include "orvo_installer/utils/output/display.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo_installer/utils/core/console.hpp"

namespace core = orvo_installer::utils::core;
namespace dev = orvo_installer::utils::device;
namespace out = orvo_installer::utils::output;
namespace fw = orvo_installer::utils::firmware;
using dev::CVDevice;
using dev::DeviceComparisonResult;
using dev::DeviceType;
using dev::FirmwareComponent;
using dev::FirmwareState;
using nlohmann::ordered_json;

namespace {

// Golden texts, worked out from the layout and report rules.
// clang-format off
const std::string BASIC =
    "╒═══════════════╤════════════════════╤═════════════════╤═══════════════╤════════╤══════════════╕\n"
    "│ PSID          │ Part Number        │ Serial Number   │ PCI Address   │ Mode   │ Privileged   │\n"
    "╞═══════════════╪════════════════════╪═════════════════╪═══════════════╪════════╪══════════════╡\n"
    "│ CVE0000000042 │ 900-9D3B6-00CV-AA0 │ MT2301X00001    │ 0000:03:00.0  │ DPU    │ ENABLED      │\n"
    "├───────────────┼────────────────────┼─────────────────┼───────────────┼────────┼──────────────┤\n"
    "│ N/A           │ N/A                │ N/A             │ 0000:05:00.0  │ N/A    │ N/A          │\n"
    "├───────────────┼────────────────────┼─────────────────┼───────────────┼────────┼──────────────┤\n"
    "│ N/A           │ 900-9D206-0053-SU0 │ MT2105X00002    │ 0000:07:00.0  │ NIC    │ DISABLED     │\n"
    "├───────────────┼────────────────────┼─────────────────┼───────────────┼────────┼──────────────┤\n"
    "│ CVE0000000099 │ 900-9D3B6-00CV-AA0 │ MT2301X00009    │ 0000:0a:00.0  │ DPU    │ N/A          │\n"
    "╘═══════════════╧════════════════════╧═════════════════╧═══════════════╧════════╧══════════════╛\n";

// Column widths here and in the other tables follow one rule: the wider of the longest cell and
// the heading plus two, then one space on each side. "Serial Number" has 13 characters and its
// cells 12, so the column is 13 + 2 + 2 = 17 wide; "Part Number" has 11 but its cells 18, which
// gives 20. The third row keeps the empty PSID blank, whereas the basic table prints N/A for the
// same device.
const std::string ACTIVATION =
    "╒══════════╤═══════════════╤═══════════════╤════════╤═════════╤════════════════════╤═════════════════╤══════════════════╤══════════════════╕\n"
    "│ Device   │ PCI Address   │ PSID          │ Mode   │ GATVO   │ Part Number        │ Serial Number   │ Running NIC FW   │ Pending NIC FW   │\n"
    "╞══════════╪═══════════════╪═══════════════╪════════╪═════════╪════════════════════╪═════════════════╪══════════════════╪══════════════════╡\n"
    "│ CV3      │ 0000:03:00.0  │ CVE0000000042 │ DPU    │ gatvo0  │ 900-9D3B6-00CV-AA0 │ MT2301X00001    │ 32.41.1000       │ N/A              │\n"
    "├──────────┼───────────────┼───────────────┼────────┼─────────┼────────────────────┼─────────────────┼──────────────────┼──────────────────┤\n"
    "│ CV3      │ 0000:05:00.0  │ N/A           │ N/A    │ N/A     │ N/A                │ N/A             │ N/A              │ N/A              │\n"
    "├──────────┼───────────────┼───────────────┼────────┼─────────┼────────────────────┼─────────────────┼──────────────────┼──────────────────┤\n"
    "│ CV2      │ 0000:07:00.0  │               │ NIC    │ gatvo1  │ 900-9D206-0053-SU0 │ MT2105X00002    │ 24.40.1000       │ 24.41.1000       │\n"
    "├──────────┼───────────────┼───────────────┼────────┼─────────┼────────────────────┼─────────────────┼──────────────────┼──────────────────┤\n"
    "│ CV3      │ 0000:0a:00.0  │ CVE0000000099 │ DPU    │ gatvo2  │ 900-9D3B6-00CV-AA0 │ MT2301X00009    │ 32.40.1000       │ 32.41.1000       │\n"
    "╘══════════╧═══════════════╧═══════════════╧════════╧═════════╧════════════════════╧═════════════════╧══════════════════╧══════════════════╛\n";

// The count in the heading is the number of devices passed in. The version columns hold the
// running versions from before the upgrade, so the third row shows NIC 24.40.1000 although
// 24.41.1000 is pending on that device. An empty PSID stays blank here, and a value that was not
// set reads N/A.
const std::string FULL =
    "\n"
    "4 CV DPUs:\n"
    "╒═══════════════╤════════════════════╤══════════════╤══════════════╤═════════════╤════════╤══════════════╤═══════════════════╤════════════════════╤══════════════════════╤═══════════════════╤═══════════════════╕\n"
    "│ PSID          │ Part Num           │ Serial Num   │ PCI Addr     │ GATVO Dev   │ Mode   │ Privileged   │ Pre Upgrade ATF   │ Pre Upgrade UEFI   │ Pre Upgrade NIC-FW   │ Pre Upgrade BMC   │ Pre Upgrade CEC   │\n"
    "╞═══════════════╪════════════════════╪══════════════╪══════════════╪═════════════╪════════╪══════════════╪═══════════════════╪════════════════════╪══════════════════════╪═══════════════════╪═══════════════════╡\n"
    "│ CVE0000000042 │ 900-9D3B6-00CV-AA0 │ MT2301X00001 │ 0000:03:00.0 │ gatvo0      │ DPU    │ ENABLED      │ 4.9.2-14          │ 4.9.2-14           │ 32.41.1000           │ CV-24.10-5        │ 4.5.6_n02         │\n"
    "├───────────────┼────────────────────┼──────────────┼──────────────┼─────────────┼────────┼──────────────┼───────────────────┼────────────────────┼──────────────────────┼───────────────────┼───────────────────┤\n"
    "│ N/A           │ N/A                │ N/A          │ 0000:05:00.0 │ N/A         │ N/A    │ N/A          │ N/A               │ N/A                │ N/A                  │ N/A               │ N/A               │\n"
    "├───────────────┼────────────────────┼──────────────┼──────────────┼─────────────┼────────┼──────────────┼───────────────────┼────────────────────┼──────────────────────┼───────────────────┼───────────────────┤\n"
    "│               │ 900-9D206-0053-SU0 │ MT2105X00002 │ 0000:07:00.0 │ gatvo1      │ NIC    │ DISABLED     │ 4.9.2-14          │ 4.9.2-14           │ 24.40.1000           │ N/A               │ N/A               │\n"
    "├───────────────┼────────────────────┼──────────────┼──────────────┼─────────────┼────────┼──────────────┼───────────────────┼────────────────────┼──────────────────────┼───────────────────┼───────────────────┤\n"
    "│ CVE0000000099 │ 900-9D3B6-00CV-AA0 │ MT2301X00009 │ 0000:0a:00.0 │ gatvo2      │ DPU    │ N/A          │ 4.9.1-3           │ 4.9.2-14           │ 32.40.1000           │ N/A               │ 4.5.6_n02         │\n"
    "╘═══════════════╧════════════════════╧══════════════╧══════════════╧═════════════╧════════╧══════════════╧═══════════════════╧════════════════════╧══════════════════════╧═══════════════════╧═══════════════════╛\n";

// Rows come in the order in which the components first appear in TARGETS, which is why UEFI stands
// above ATF. A SHARED_ entry fills both generation columns, while the BMC and CEC entries exist
// for CV3 alone and leave N/A under Corvane-2.
const std::string TARGET =
    "\n"
    "Target Firmware Versions of the provided image:\n"
    "╒═════════════╤═════════════╤═════════════╕\n"
    "│ Component   │ Corvane-2   │ Corvane-3   │\n"
    "╞═════════════╪═════════════╪═════════════╡\n"
    "│ NIC_FW      │ 24.41.1000  │ 32.41.1000  │\n"
    "├─────────────┼─────────────┼─────────────┤\n"
    "│ BMC_FW      │ N/A         │ CV-24.10-5  │\n"
    "├─────────────┼─────────────┼─────────────┤\n"
    "│ CEC_FW      │ N/A         │ 4.5.6_n02   │\n"
    "├─────────────┼─────────────┼─────────────┤\n"
    "│ UEFI        │ 4.9.2-14    │ 4.9.2-14    │\n"
    "├─────────────┼─────────────┼─────────────┤\n"
    "│ ATF         │ 4.9.2-14    │ 4.9.2-14    │\n"
    "╘═════════════╧═════════════╧═════════════╛\n";

// ORVO leads although it is the last entry of the input; the other rows keep input order.
// CV3_ATF_UEFI is shown as Bootimage, and a GI_A without a CV2 entry reads "Not Supported" instead
// of N/A. The plain TOOLS entry fills both columns and wins over CV3_TOOLS, so t3 does not appear.
// "Not Supported" has 13 characters against 9 + 2 for the heading, so it widens the Corvane-2
// column to 15.
const std::string TARGET_RULES =
    "\n"
    "Target Firmware Versions of the provided image:\n"
    "╒═════════════╤═══════════════╤═════════════╕\n"
    "│ Component   │ Corvane-2     │ Corvane-3   │\n"
    "╞═════════════╪═══════════════╪═════════════╡\n"
    "│ ORVO        │ o             │ o           │\n"
    "├─────────────┼───────────────┼─────────────┤\n"
    "│ BMC_FW      │ N/A           │ b3          │\n"
    "├─────────────┼───────────────┼─────────────┤\n"
    "│ Bootimage   │ N/A           │ bu          │\n"
    "├─────────────┼───────────────┼─────────────┤\n"
    "│ GI_A        │ Not Supported │ ga          │\n"
    "├─────────────┼───────────────┼─────────────┤\n"
    "│ NIC_FW      │ n2            │ n3          │\n"
    "├─────────────┼───────────────┼─────────────┤\n"
    "│ GI_B        │ gb2           │ gb          │\n"
    "├─────────────┼───────────────┼─────────────┤\n"
    "│ TOOLS       │ t             │ t           │\n"
    "╘═════════════╧═══════════════╧═════════════╛\n";

// A map that has entries, none of them usable, still prints the title and a table with headings
// and no rows. That differs from an empty map, which gives a one-line message.
const std::string TARGET_SKIPPED =
    "\n"
    "Target Firmware Versions of the provided image:\n"
    "╒═════════════╤═════════════╤═════════════╕\n"
    "│ Component   │ Corvane-2   │ Corvane-3   │\n"
    "╞═════════════╪═════════════╪═════════════╡\n"
    "╘═════════════╧═════════════╧═════════════╛\n";

// The pending column is decided per device: it appears for the third one because a pending NIC
// version is stored there, and then every other component in that table reads N/A in it. Dashed
// lines stand between devices, and the last device is followed by the closing line of equals signs
// instead. The PSID is blank when set to an empty text and N/A when it was not set.
const std::string RUNNING =
    "\n"
    "Current Firmware Information:\n"
    "================================================================================\n"
    "Device: 0000:03:00.0 (PSID: CVE0000000042, Type: CV3)\n"
    "╒═════════════╤═════════════════════════════╕\n"
    "│ Component   │ Current Version (Running)   │\n"
    "╞═════════════╪═════════════════════════════╡\n"
    "│ ATF         │ 4.9.2-14                    │\n"
    "├─────────────┼─────────────────────────────┤\n"
    "│ UEFI        │ 4.9.2-14                    │\n"
    "├─────────────┼─────────────────────────────┤\n"
    "│ NIC_FW      │ 32.41.1000                  │\n"
    "├─────────────┼─────────────────────────────┤\n"
    "│ BMC         │ CV-24.10-5                  │\n"
    "├─────────────┼─────────────────────────────┤\n"
    "│ CEC         │ 4.5.6_n02                   │\n"
    "╘═════════════╧═════════════════════════════╛\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "\n"
    "Device: 0000:05:00.0 (PSID: N/A, Type: CV3)\n"
    "╒═════════════╤═════════════════════════════╕\n"
    "│ Component   │ Current Version (Running)   │\n"
    "╞═════════════╪═════════════════════════════╡\n"
    "│ ATF         │ N/A                         │\n"
    "├─────────────┼─────────────────────────────┤\n"
    "│ UEFI        │ N/A                         │\n"
    "├─────────────┼─────────────────────────────┤\n"
    "│ NIC_FW      │ N/A                         │\n"
    "├─────────────┼─────────────────────────────┤\n"
    "│ BMC         │ N/A                         │\n"
    "├─────────────┼─────────────────────────────┤\n"
    "│ CEC         │ N/A                         │\n"
    "╘═════════════╧═════════════════════════════╛\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "\n"
    "Device: 0000:07:00.0 (PSID: , Type: CV2)\n"
    "╒═════════════╤═════════════════════════════╤═════════════════════════════╕\n"
    "│ Component   │ Current Version (Running)   │ Current Version (Pending)   │\n"
    "╞═════════════╪═════════════════════════════╪═════════════════════════════╡\n"
    "│ ATF         │ 4.9.2-14                    │ N/A                         │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┤\n"
    "│ UEFI        │ 4.9.2-14                    │ N/A                         │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┤\n"
    "│ NIC_FW      │ 24.40.1000                  │ 24.41.1000                  │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┤\n"
    "│ BMC         │ N/A                         │ N/A                         │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┤\n"
    "│ CEC         │ N/A                         │ N/A                         │\n"
    "╘═════════════╧═════════════════════════════╧═════════════════════════════╛\n"
    "\n"
    "================================================================================\n";

const std::string COMPARE_AD =
    "\n"
    "Firmware Version Comparison:\n"
    "================================================================================\n"
    "Device: 0000:03:00.0 (PSID: CVE0000000042, Type: CV3)\n"
    "╒═════════════╤═════════════════════════════╤═══════════════════════════╕\n"
    "│ Component   │ Current Version (Running)   │ Image Version (Offline)   │\n"
    "╞═════════════╪═════════════════════════════╪═══════════════════════════╡\n"
    "│ ATF         │ 4.9.2-14                    │ 4.9.2-14                  │\n"
    "├─────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ UEFI        │ 4.9.2-14                    │ 4.9.2-14                  │\n"
    "├─────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ NIC_FW      │ 32.41.1000                  │ 32.41.1000                │\n"
    "├─────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ BMC_FW      │ CV-24.10-5                  │ CV-24.10-5                │\n"
    "├─────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ CEC_FW      │ 4.5.6_n02                   │ 4.5.6_n02                 │\n"
    "╘═════════════╧═════════════════════════════╧═══════════════════════════╛\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "\n"
    "Device: 0000:0a:00.0 (PSID: CVE0000000099, Type: CV3)\n"
    "╒═════════════╤═════════════════════════════╤═════════════════════════════╤═══════════════════════════╕\n"
    "│ Component   │ Current Version (Running)   │ Current Version (Pending)   │ Image Version (Offline)   │\n"
    "╞═════════════╪═════════════════════════════╪═════════════════════════════╪═══════════════════════════╡\n"
    "│ ATF         │ 4.9.1-3                     │ N/A                         │ 4.9.2-14                  │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ UEFI        │ 4.9.2-14                    │ N/A                         │ 4.9.2-14                  │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ NIC_FW      │ 32.40.1000                  │ 32.41.1000                  │ 32.41.1000                │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ BMC_FW      │ N/A                         │ N/A                         │ CV-24.10-5                │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ CEC_FW      │ 4.5.6_n02                   │ N/A                         │ 4.5.6_n02                 │\n"
    "╘═════════════╧═════════════════════════════╧═════════════════════════════╧═══════════════════════════╛\n"
    "\n"
    "================================================================================\n"
    "FIRMWARE COMPARISON SUMMARY\n"
    "================================================================================\n"
    "\n"
    "Total Devices: 2\n"
    "[V] Matching: 1\n"
    "[X] Not Matching: 1\n"
    "[X]  - Mismatch & Failed to Fetch: 1\n"
    "\n"
    "[V] MATCHING\n"
    "    0000:03:00.0  CVE0000000042\n"
    "\n"
    "[X] MISMATCH & FAILED TO FETCH\n"
    "    0000:0a:00.0  CVE0000000099\n"
    "        ATF: Found 4.9.1-3, Expected 4.9.2-14\n"
    "        N/A: BMC\n"
    "\n"
    "================================================================================\n";

// Bare has no versions at all, and since CV3 has a target for each of the five components, all
// five are listed as not fetched. Gen2 lacks BMC and CEC as well, but CV2 has no target for them,
// so N/A against N/A is no failure. The tables say BMC_FW and CEC_FW while the summary says BMC
// and CEC. The line "0000:07:00.0  " ends in two spaces because the empty PSID follows them, so
// trimming trailing blanks would break the match.
const std::string COMPARE_BC =
    "\n"
    "Firmware Version Comparison:\n"
    "================================================================================\n"
    "Device: 0000:05:00.0 (PSID: N/A, Type: CV3)\n"
    "╒═════════════╤═════════════════════════════╤═══════════════════════════╕\n"
    "│ Component   │ Current Version (Running)   │ Image Version (Offline)   │\n"
    "╞═════════════╪═════════════════════════════╪═══════════════════════════╡\n"
    "│ ATF         │ N/A                         │ 4.9.2-14                  │\n"
    "├─────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ UEFI        │ N/A                         │ 4.9.2-14                  │\n"
    "├─────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ NIC_FW      │ N/A                         │ 32.41.1000                │\n"
    "├─────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ BMC_FW      │ N/A                         │ CV-24.10-5                │\n"
    "├─────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ CEC_FW      │ N/A                         │ 4.5.6_n02                 │\n"
    "╘═════════════╧═════════════════════════════╧═══════════════════════════╛\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "\n"
    "Device: 0000:07:00.0 (PSID: , Type: CV2)\n"
    "╒═════════════╤═════════════════════════════╤═════════════════════════════╤═══════════════════════════╕\n"
    "│ Component   │ Current Version (Running)   │ Current Version (Pending)   │ Image Version (Offline)   │\n"
    "╞═════════════╪═════════════════════════════╪═════════════════════════════╪═══════════════════════════╡\n"
    "│ ATF         │ 4.9.2-14                    │ N/A                         │ 4.9.2-14                  │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ UEFI        │ 4.9.2-14                    │ N/A                         │ 4.9.2-14                  │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ NIC_FW      │ 24.40.1000                  │ 24.41.1000                  │ 24.41.1000                │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ BMC_FW      │ N/A                         │ N/A                         │ N/A                       │\n"
    "├─────────────┼─────────────────────────────┼─────────────────────────────┼───────────────────────────┤\n"
    "│ CEC_FW      │ N/A                         │ N/A                         │ N/A                       │\n"
    "╘═════════════╧═════════════════════════════╧═════════════════════════════╧═══════════════════════════╛\n"
    "\n"
    "================================================================================\n"
    "FIRMWARE COMPARISON SUMMARY\n"
    "================================================================================\n"
    "\n"
    "Total Devices: 2\n"
    "[V] Matching: 0\n"
    "[!] Matching - Pending Activation: 1\n"
    "[!] Failed to Fetch: 1\n"
    "\n"
    "[!] MATCHING - PENDING ACTIVATION\n"
    "    0000:07:00.0  \n"
    "        Pending: NIC_FW\n"
    "\n"
    "[!] FAILED TO FETCH\n"
    "    0000:05:00.0  N/A\n"
    "        N/A: ATF, UEFI, NIC_FW, BMC, CEC\n"
    "\n"
    "================================================================================\n";

// "Not Matching" is the sum of the two lines below it, 1 + 1 = 2. "Matching" is printed even at
// zero, while a category without devices gets neither a count line nor a section. For the last
// device the found NIC version is the running 32.40.1000; the pending 32.41.1000 does not reach
// the newer target 32.42.1000 either and is not mentioned.
const std::string COMPARE_SUMMARY_ACD =
    "\n"
    "================================================================================\n"
    "FIRMWARE COMPARISON SUMMARY\n"
    "================================================================================\n"
    "\n"
    "Total Devices: 3\n"
    "[V] Matching: 0\n"
    "[!] Matching - Pending Activation: 1\n"
    "[X] Not Matching: 2\n"
    "[X]  - Mismatch: 1\n"
    "[X]  - Mismatch & Failed to Fetch: 1\n"
    "\n"
    "[!] MATCHING - PENDING ACTIVATION\n"
    "    0000:07:00.0  \n"
    "        Pending: NIC_FW\n"
    "\n"
    "[X] MISMATCH\n"
    "    0000:03:00.0  CVE0000000042\n"
    "        NIC_FW: Found 32.41.1000, Expected 32.42.1000\n"
    "        BMC: Found CV-24.10-5, Expected CV-25.04-1\n"
    "\n"
    "[X] MISMATCH & FAILED TO FETCH\n"
    "    0000:0a:00.0  CVE0000000099\n"
    "        ATF: Found 4.9.1-3, Expected 4.9.2-14\n"
    "        NIC_FW: Found 32.40.1000, Expected 32.42.1000\n"
    "        N/A: BMC\n"
    "\n"
    "================================================================================\n";

// Padding counts visible characters and leaves the escape sequences out: "4.9.2-14" has 8
// characters in a cell of 14, so 6 blanks of filling and 1 of margin follow the reset code. The
// second device has a pending version after the upgrade, which splits the last column into running
// and pending. Its running NIC is still the old one and stays plain, while the pending one matches
// and is yellow. Two blank lines follow the dashes because each device block begins with an empty
// line of its own.
const std::string VERIFY_AD =
    "\n"
    "Post-installation verification results:\n"
    "\n"
    "Verification for device: 0000:03:00.0 (PSID: CVE0000000042)\n"
    "╒═════════════╤═══════════════╤════════════════════╤════════════════╕\n"
    "│ Component   │ Pre Upgrade   │ Target (Offline)   │ Post Upgrade   │\n"
    "╞═════════════╪═══════════════╪════════════════════╪════════════════╡\n"
    "│ ATF         │ 4.9.2-14      │ 4.9.2-14           │ \x1b[42m4.9.2-14\x1b[0m       │\n"
    "├─────────────┼───────────────┼────────────────────┼────────────────┤\n"
    "│ UEFI        │ 4.9.2-14      │ 4.9.2-14           │ \x1b[42m4.9.2-14\x1b[0m       │\n"
    "├─────────────┼───────────────┼────────────────────┼────────────────┤\n"
    "│ NIC_FW      │ 32.41.1000    │ 32.41.1000         │ \x1b[42m32.41.1000\x1b[0m     │\n"
    "├─────────────┼───────────────┼────────────────────┼────────────────┤\n"
    "│ BMC         │ CV-24.10-5    │ CV-24.10-5         │ \x1b[42mCV-24.10-5\x1b[0m     │\n"
    "├─────────────┼───────────────┼────────────────────┼────────────────┤\n"
    "│ CEC         │ 4.5.6_n02     │ 4.5.6_n02          │ \x1b[42m4.5.6_n02\x1b[0m      │\n"
    "╘═════════════╧═══════════════╧════════════════════╧════════════════╛\n"
    "\n"
    "--------------------------------------------------------------------------------\n"
    "\n"
    "\n"
    "Verification for device: 0000:0a:00.0 (PSID: CVE0000000099)\n"
    "╒═════════════╤═══════════════╤════════════════════╤══════════════════════════╤══════════════════════════╕\n"
    "│ Component   │ Pre Upgrade   │ Target (Offline)   │ Post Upgrade (Running)   │ Post Upgrade (Pending)   │\n"
    "╞═════════════╪═══════════════╪════════════════════╪══════════════════════════╪══════════════════════════╡\n"
    "│ ATF         │ 4.9.1-3       │ 4.9.2-14           │ \x1b[42m4.9.2-14\x1b[0m                 │ N/A                      │\n"
    "├─────────────┼───────────────┼────────────────────┼──────────────────────────┼──────────────────────────┤\n"
    "│ UEFI        │ 4.9.2-14      │ 4.9.2-14           │ \x1b[42m4.9.2-14\x1b[0m                 │ N/A                      │\n"
    "├─────────────┼───────────────┼────────────────────┼──────────────────────────┼──────────────────────────┤\n"
    "│ NIC_FW      │ 32.40.1000    │ 32.41.1000         │ 32.40.1000               │ \x1b[43m32.41.1000\x1b[0m               │\n"
    "├─────────────┼───────────────┼────────────────────┼──────────────────────────┼──────────────────────────┤\n"
    "│ BMC         │ N/A           │ CV-24.10-5         │ N/A                      │ N/A                      │\n"
    "├─────────────┼───────────────┼────────────────────┼──────────────────────────┼──────────────────────────┤\n"
    "│ CEC         │ 4.5.6_n02     │ 4.5.6_n02          │ \x1b[42m4.5.6_n02\x1b[0m                │ N/A                      │\n"
    "╘═════════════╧═══════════════╧════════════════════╧══════════════════════════╧══════════════════════════╛\n";

// The total adds the failed installations to the analysed devices, 2 + 1 = 3. Mixed has reached
// its targets apart from the BMC version that could not be read, so it counts under "Failed to
// Fetch" and not under "Upgrade Failed", which holds the installation error alone.
const std::string UPGRADE_SUMMARY_AD_FAILED_C =
    "\n"
    "================================================================================\n"
    "UPGRADE SUMMARY REPORT\n"
    "================================================================================\n"
    "Total Devices: 3\n"
    "[V] Upgrade Successful: 1\n"
    "[X] Upgrade Failed: 1\n"
    "[X]  - Installation Failed: 1\n"
    "[!] Failed to Fetch: 1\n"
    "\n"
    "The following devices passed upgrade successfully:\n"
    "      1. 0000:03:00.0 (PSID: CVE0000000042)\n"
    "\n"
    "The following devices did not pass upgrades successfully:\n"
    "      1. 0000:07:00.0 (PSID: ) - Installation error\n"
    "\n"
    "The following devices could not fetch versions after upgrade:\n"
    "      1. 0000:0a:00.0 (PSID: CVE0000000099) - Could not read BMC versions\n"
    "\n"
    "================================================================================\n";

// The three failures are one installation error, one mismatch and one mismatch with missing
// versions, and with the single pending device they make up the total of 4. The list of successful
// devices is printed even when empty and then says None. The device with both problems is counted
// as failed but has its own section, where numbering starts again at 1.
const std::string UPGRADE_SUMMARY_ACD_FAILED_B =
    "\n"
    "================================================================================\n"
    "UPGRADE SUMMARY REPORT\n"
    "================================================================================\n"
    "Total Devices: 4\n"
    "[V] Upgrade Successful: 0\n"
    "[!] Upgrade Successful - Matching Pending Activation: 1\n"
    "[X] Upgrade Failed: 3\n"
    "[X]  - Installation Failed: 1\n"
    "[X]  - Mismatch: 1\n"
    "[X]  - Mismatch & Failed to Fetch: 1\n"
    "\n"
    "The following devices passed upgrade successfully:\n"
    "      None\n"
    "\n"
    "The following devices have correct firmware pending activation:\n"
    "      1. 0000:07:00.0 (PSID: ) (NIC_FW)\n"
    "\n"
    "The following devices did not pass upgrades successfully:\n"
    "      1. 0000:03:00.0 (PSID: CVE0000000042) - NIC_FW, BMC not matching to target image content\n"
    "      2. 0000:05:00.0 (PSID: N/A) - Installation error\n"
    "\n"
    "The following devices have mismatches AND could not fetch some versions:\n"
    "      1. 0000:0a:00.0 (PSID: CVE0000000099)\n"
    "         - ATF, NIC_FW not matching to target image content\n"
    "         - Could not read BMC versions\n"
    "\n"
    "================================================================================\n";

const std::string ORVO_ABC =
    "\n"
    "================================================================================\n"
    "ORVO COMPONENT INFORMATION\n"
    "================================================================================\n"
    "\n"
    "Device 1: 0000:03:00.0\n"
    "--------------------------------------------------\n"
    "  PSID: CVE0000000042\n"
    "  Device Type: CV3\n"
    "  HQT Address: /dev/hqt/kvt41692_pciconf0\n"
    "\n"
    "\n"
    "  Firmware Components:\n"
    "    atf            : 4.9.2-14\n"
    "    nic            : 32.41.1000\n"
    "\n"
    "  ORVO Components:\n"
    "    {'name': 'x', 'version': '1.0'}\n"
    "\n"
    "  SoC Platform:\n"
    "    BF3\n"
    "\n"
    "  System Tools:\n"
    "\n"
    "  Storage Information:\n"
    "    emmc           : 64\n"
    "    ratio          : 0.5\n"
    "\n"
    "  Additional Information:\n"
    "    Alpha:\n"
    "      k            : True\n"
    "    a_very_long_key_name: v\n"
    "    beta: a, b\n"
    "    zeta           : 1\n"
    "\n"
    "Device 2: 0000:05:00.0\n"
    "--------------------------------------------------\n"
    "ERROR: No HQT address available for device 0000:05:00.0\n"
    "\n"
    "Device 3: 0000:07:00.0\n"
    "--------------------------------------------------\n"
    "  PSID: N/A\n"
    "  Device Type: CV2\n"
    "  HQT Address: N/A\n"
    "\n"
    "\n"
    "  Firmware Components:\n"
    "    atf            : 4.9.2-14\n"
    "\n"
    "  OFED Components:\n"
    "    None\n"
    "\n"
    "  System Drivers:\n"
    "  ERROR: Failed to display MIDV data: the array value of 'System Drivers' is not a mapping\n"
    "  Raw JSON data:\n"
    "    {\n"
    "    \"firmware\": {\n"
    "        \"atf\": \"4.9.2-14\"\n"
    "    },\n"
    "    \"ofed\": null,\n"
    "    \"vendor\": \"Gr\\u00f6\\u00dfe\",\n"
    "    \"drivers\": [\n"
    "        \"mlx5_core\"\n"
    "    ]\n"
    "}\n"
    "\n"
    "================================================================================\n"
    "SUMMARY: Partially extracted ORVO information from 2/3 device(s)\n"
    "================================================================================\n";

// clang-format on

// Captures everything the console writer prints while alive.
class Capture {
public:
    // The lambda holds this, so the object has to stay where it was built while output is
    // produced. Create it after any setup that might print and before the call under test.
    Capture() {
        core::set_stdout_writer([this](std::string_view t) { text_ += t; });
    }
    // Hands the console an empty writer, because the lambda would otherwise outlive the text it
    // appends to. The earlier writer is not remembered, so captures cannot be nested; tests that
    // need several put each in a block of its own.
    ~Capture() { core::set_stdout_writer({}); }
    // The reference is valid as long as the Capture lives and shows text that arrives later as
    // well.
    const std::string& text() const { return text_; }

private:
    // Grows by one piece per writer call, so several reports printed under one Capture end up
    // joined in call order.
    std::string text_;
};

// Stores the listed versions for one state of a device. Components left out of the list are not
// touched, and the fixture uses that to create missing versions that reports show as N/A.
void set_versions(CVDevice& d, FirmwareState state,
                  const std::vector<std::pair<FirmwareComponent, std::string>>& versions) {
    for (const auto& [c, v] : versions) d.firmware.set_version(c, state, v);
}

// The bundle that the fixture devices are measured against. Keys carry the generation, or SHARED_
// for both. The order of entries matters because the target table takes its row order from it, and
// leaving out BMC and CEC for CV2 is what lets gen2 pass without those versions.
const fw::TargetVersions TARGETS = {
    {"CV3_NIC_FW", "32.41.1000"}, {"CV3_BMC_FW", "CV-24.10-5"}, {"CV3_CEC_FW", "4.5.6_n02"},
    {"CV2_NIC_FW", "24.41.1000"}, {"SHARED_UEFI", "4.9.2-14"},  {"SHARED_ATF", "4.9.2-14"},
};

// The fixture DPUs:
//   complete   generation 3, every value known, running the bundle's versions
//   bare       generation 3, nothing known
//   gen2       generation 2, empty PSID, NIC mode, a pending NIC version
//   mixed      generation 3, an older ATF, no BMC version, a pending NIC version
class DisplayTest : public ::testing::Test {
protected:
    // Refills the global target map before each test, since tests clear it and several functions
    // read it when no map is passed. The devices need no reset because GoogleTest builds a new
    // fixture object for every test. Bare is not mentioned here at all, which is what makes it the
    // device without values.
    void SetUp() override {
        fw::clear_target_fw_versions();
        // Copying entry by entry into the cleared map keeps the order of TARGETS, and the TARGET
        // golden text depends on that order.
        for (const auto& [k, v] : TARGETS) fw::TARGET_FW_VERSIONS[k] = v;

        complete->set_psid("CVE0000000042");
        complete->set_part_number("900-9D3B6-00CV-AA0");
        complete->set_serial_number("MT2301X00001");
        complete->set_mode("DPU");
        complete->set_nic_fw_privileged_state("ENABLED");
        complete->set_gatvo_device("gatvo0");
        complete->set_hqt_address("/dev/hqt/kvt41692_pciconf0");
        const std::vector<std::pair<FirmwareComponent, std::string>> current = {
            {FirmwareComponent::ATF, "4.9.2-14"},   {FirmwareComponent::UEFI, "4.9.2-14"},
            {FirmwareComponent::NIC, "32.41.1000"}, {FirmwareComponent::BMC, "CV-24.10-5"},
            {FirmwareComponent::CEC, "4.5.6_n02"}};
        // The same list serves as the state before and after the upgrade, so this device matches
        // TARGETS in comparison as well as in verification.
        set_versions(*complete, FirmwareState::PRE_RUNNING, current);
        set_versions(*complete, FirmwareState::POST_RUNNING, current);

        // An empty PSID is not the same as one that was not set. The basic table and the component
        // report turn it into N/A, while the other reports print it as it is, giving for example
        // "(PSID: )".
        gen2->set_psid("");
        gen2->set_part_number("900-9D206-0053-SU0");
        gen2->set_serial_number("MT2105X00002");
        gen2->set_mode("NIC");
        gen2->set_nic_fw_privileged_state("DISABLED");
        gen2->set_gatvo_device("gatvo1");
        set_versions(*gen2, FirmwareState::PRE_RUNNING,
                     {{FirmwareComponent::ATF, "4.9.2-14"},
                      {FirmwareComponent::UEFI, "4.9.2-14"},
                      {FirmwareComponent::NIC, "24.40.1000"}});
        // With 24.40.1000 running and 24.41.1000 pending, the target is met only through the
        // pending version, which yields the verdict "pending activation". No versions after the
        // upgrade are stored for this device.
        set_versions(*gen2, FirmwareState::PRE_PENDING, {{FirmwareComponent::NIC, "24.41.1000"}});

        // The privileged state is left unset on purpose of the N/A cell in the device tables: a
        // known PSID and mode do not imply a known privileged state.
        mixed->set_psid("CVE0000000099");
        mixed->set_part_number("900-9D3B6-00CV-AA0");
        mixed->set_serial_number("MT2301X00009");
        mixed->set_mode("DPU");
        mixed->set_gatvo_device("gatvo2");
        // BMC is left out while CV3 has a BMC target, so this device has a failed fetch in each
        // analysis. ATF 4.9.1-3 against the target 4.9.2-14 adds a mismatch before the upgrade.
        set_versions(*mixed, FirmwareState::PRE_RUNNING,
                     {{FirmwareComponent::ATF, "4.9.1-3"},
                      {FirmwareComponent::UEFI, "4.9.2-14"},
                      {FirmwareComponent::NIC, "32.40.1000"},
                      {FirmwareComponent::CEC, "4.5.6_n02"}});
        set_versions(*mixed, FirmwareState::PRE_PENDING, {{FirmwareComponent::NIC, "32.41.1000"}});
        // After the upgrade ATF has reached its target, but NIC still runs 32.40.1000 and has the
        // new version pending. What remains is the missing BMC, so the verdict moves from
        // "mismatch and failed to fetch" to "failed to fetch".
        set_versions(*mixed, FirmwareState::POST_RUNNING,
                     {{FirmwareComponent::ATF, "4.9.2-14"},
                      {FirmwareComponent::UEFI, "4.9.2-14"},
                      {FirmwareComponent::NIC, "32.40.1000"},
                      {FirmwareComponent::CEC, "4.5.6_n02"}});
        set_versions(*mixed, FirmwareState::POST_PENDING, {{FirmwareComponent::NIC, "32.41.1000"}});
    }
    // The target map is global to the test program, so emptying it keeps these values from leaking
    // into tests that run later in the same process.
    void TearDown() override { fw::clear_target_fw_versions(); }

    // The row order of the three device tables follows this list. The pointers do not own anything
    // and are valid only as long as the fixture object exists.
    std::vector<CVDevice*> all() const { return {complete.get(), bare.get(), gen2.get(), mixed.get()}; }

    // The fixture owns the devices, and tests hand out raw pointers from get(). Address and
    // generation are given at construction, while the remaining values are set in SetUp.
    std::unique_ptr<CVDevice> complete = std::make_unique<CVDevice>("0000:03:00.0", DeviceType::CV3);
    std::unique_ptr<CVDevice> bare = std::make_unique<CVDevice>("0000:05:00.0", DeviceType::CV3);
    std::unique_ptr<CVDevice> gen2 = std::make_unique<CVDevice>("0000:07:00.0", DeviceType::CV2);
    std::unique_ptr<CVDevice> mixed = std::make_unique<CVDevice>("0000:0a:00.0", DeviceType::CV3);
};

// --- device tables ---------------------------------------------------------------

TEST_F(DisplayTest, DeviceTablesShowEachValueAsItsTableSays) {
    {
        // Each table gets a Capture in its own block, so one has given the writer back before the
        // next takes it and a difference points to a single table.
        Capture c;
        out::display_cv_device_basic_info(all());
        EXPECT_EQ(c.text(), BASIC);
    }
    {
        Capture c;
        out::display_cv_device_info_for_activation(all());
        EXPECT_EQ(c.text(), ACTIVATION);
    }
    {
        Capture c;
        out::display_cv_device_full_info(all());
        EXPECT_EQ(c.text(), FULL);
    }
}

TEST_F(DisplayTest, EmptyDeviceListGivesMessageOrNothing) {
    // Three calls give two messages, so one of the three tables prints nothing for an empty list.
    Capture c;
    out::display_cv_device_basic_info({});
    out::display_cv_device_info_for_activation({});
    out::display_cv_device_full_info({});
    EXPECT_EQ(c.text(), "No Corvane devices found.\nNo Corvane devices found.\n");
}

TEST_F(DisplayTest, FullTableStageNamesTheVersionColumns) {
    Capture c;
    // The second argument replaces "Pre Upgrade", the prefix seen in FULL when it is left out. The
    // searched text includes the blanks after the headings, so it also covers the column widths
    // that follow from the longer names.
    out::display_cv_device_full_info({bare.get()}, "Post Upgrade");
    EXPECT_NE(c.text().find("│ Post Upgrade ATF   │ Post Upgrade UEFI   │ Post Upgrade NIC-FW   │"), std::string::npos);
}

// --- target versions ---------------------------------------------------------------

TEST_F(DisplayTest, TargetTablePutsGenerationsSideBySide) {
    // Without an argument the function reads the global map that SetUp filled.
    Capture c;
    out::display_target_image_firmware_versions();
    EXPECT_EQ(c.text(), TARGET);
}

TEST_F(DisplayTest, TargetTableRowRules) {
    // Each entry exercises a rule of the table. The lower-case "cv3_" prefix and the unknown
    // generation CV4 must be skipped, so neither x nor y may appear, and the NIC_FW row takes its
    // place from CV3_NIC_FW further on. ORVO comes last to show that its row is moved to the top.
    const fw::TargetVersions rules = {
        {"CV3_BMC_FW", "b3"}, {"CV3_ATF_UEFI", "bu"}, {"CV3_GI_A", "ga"}, {"cv3_NIC_FW", "x"},
        {"CV4_NIC_FW", "y"},  {"CV3_NIC_FW", "n3"},   {"CV2_NIC_FW", "n2"}, {"CV3_GI_B", "gb"},
        {"CV2_GI_B", "gb2"},  {"CV3_TOOLS", "t3"},    {"TOOLS", "t"},      {"ORVO", "o"},
    };
    Capture c;
    out::display_target_image_firmware_versions(rules);
    // Both reports go into the same Capture, so the expected text is the two golden strings
    // joined. This second map holds nothing but entries that are skipped.
    out::display_target_image_firmware_versions(fw::TargetVersions{{"cv3_NIC_FW", "x"}, {"GEN_X", "y"}});
    EXPECT_EQ(c.text(), TARGET_RULES + TARGET_SKIPPED);
}

TEST_F(DisplayTest, NoTargetVersionsGivesOneLine) {
    Capture c;
    // An empty map passed explicitly does not fall back to the global one, which still holds
    // TARGETS at this point. Only after the global map is cleared does the call without an
    // argument give the same message.
    out::display_target_image_firmware_versions(fw::TargetVersions{});
    fw::clear_target_fw_versions();
    out::display_target_image_firmware_versions();
    EXPECT_EQ(c.text(), "No firmware version information available.\n"
                        "No firmware version information available.\n");
}

// --- formatted versions ------------------------------------------------------------

TEST_F(DisplayTest, FormattedVersionsHaveFiveKeysInEveryState) {
    // The result is a variant: a known state name yields the versions of that state, other texts
    // yield all four states. std::get throws if the variant holds the other form, so a wrong form
    // fails the test here.
    auto pre = std::get<out::FormattedVersions>(out::get_formatted_versions(*gen2, "pre_running"));
    // Copied into a vector of pairs so that the comparison covers the order of the keys as well as
    // their values.
    std::vector<std::pair<std::string, std::string>> got(pre.begin(), pre.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"atf", "4.9.2-14"}, {"uefi", "4.9.2-14"}, {"nic", "24.40.1000"}, {"bmc", "N/A"}, {"cec", "N/A"}}));
    // "PRE_RUNNING" is in the list because state names are case-sensitive; written in capitals it
    // is treated like "all" or an empty text and selects no single state.
    for (const char* type : {"all", "", "PRE_RUNNING"}) {
        auto all_states = out::get_formatted_versions(*gen2, type);
        // ASSERT leaves the test before the std::get below could throw on the wrong form, and the
        // streamed type names the input that failed.
        ASSERT_TRUE(std::holds_alternative<out::AllFormattedVersions>(all_states)) << type;
        const auto& a = std::get<out::AllFormattedVersions>(all_states);
        EXPECT_EQ(a.pre_running, pre);
        EXPECT_EQ(a.pre_pending.at("nic"), "24.41.1000");
        // Nothing after the upgrade is stored for gen2, yet the keys exist and at() finds N/A. The
        // same holds for the size check: a state without versions still has its five keys.
        EXPECT_EQ(a.post_running.at("atf"), "N/A");
        EXPECT_EQ(a.post_pending.size(), 5u);
    }
    // A version stored as an empty text is reported as N/A, just like one that was not stored.
    gen2->firmware.set_version(FirmwareComponent::ATF, FirmwareState::POST_PENDING, "");
    EXPECT_EQ(out::get_formatted_state_versions(*gen2, FirmwareState::POST_PENDING).at("atf"), "N/A");
}

// --- running firmware and comparison --------------------------------------------------

TEST_F(DisplayTest, RunningFirmwareReportAddsPendingColumnPerDevice) {
    Capture c;
    // Gen2 is the only one of the three with a pending version, so one report covers tables with
    // and without the extra column.
    out::display_running_firmware_info({complete.get(), bare.get(), gen2.get()});
    EXPECT_EQ(c.text(), RUNNING);
}

TEST_F(DisplayTest, RunningFirmwareReportWithoutDevicesIsFrameOnly) {
    Capture c;
    out::display_running_firmware_info({});
    // Opening and closing lines remain, with one blank line between them where the devices would
    // stand.
    EXPECT_EQ(c.text(), "\nCurrent Firmware Information:\n" + std::string(80, '=') + "\n\n" + std::string(80, '=') + "\n");
}

TEST_F(DisplayTest, ComparisonReportOfMatchingAndMixedDevicesFails) {
    Capture c;
    // The return value is 1 as soon as a device has a real mismatch, here the ATF of mixed; the
    // matching device beside it does not change that.
    EXPECT_EQ(out::display_firmware_comparison({complete.get(), mixed.get()}), 1);
    EXPECT_EQ(c.text(), COMPARE_AD);
}

TEST_F(DisplayTest, ComparisonReportWithUnreadableVersionsWarns) {
    Capture c;
    // Neither device has a wrong version: what bare lacks counts as not fetched, and gen2 meets
    // its target through the pending NIC version. The result is therefore 2 and not 1.
    EXPECT_EQ(out::display_firmware_comparison({bare.get(), gen2.get()}), 2);
    EXPECT_EQ(c.text(), COMPARE_BC);
}

TEST_F(DisplayTest, ComparisonReportWithoutTargetsFailsAtOnce) {
    // SetUp has filled the map, so it has to be cleared here. Without targets there is nothing to
    // compare with, and the function returns 1 after the error line, before any heading or table.
    fw::clear_target_fw_versions();
    Capture c;
    EXPECT_EQ(out::display_firmware_comparison({complete.get()}), 1);
    EXPECT_EQ(c.text(), "ERROR: No target firmware version information available from the image bundle.\n");
}

TEST_F(DisplayTest, ComparisonReportWithoutDevicesSucceeds) {
    Capture c;
    // Targets exist but there are no devices: the heading is printed, the summary is left out, and
    // the result is 0.
    EXPECT_EQ(out::display_firmware_comparison({}), 0);
    EXPECT_EQ(c.text(), "\nFirmware Version Comparison:\n" + std::string(80, '=') + "\n");
}

// Against a newer bundle: complete mismatches NIC and BMC, gen2 matches
// through its pending NIC version, mixed mismatches ATF and NIC and lacks BMC.
fw::TargetVersions newer_targets() {
    // Works on a copy, so TARGETS and the global map keep their values. Both assignments replace
    // existing entries. CV2_NIC_FW stays at 24.41.1000, which is why gen2 still matches against
    // the newer bundle.
    fw::TargetVersions t = TARGETS;
    t["CV3_NIC_FW"] = "32.42.1000";
    t["CV3_BMC_FW"] = "CV-25.04-1";
    return t;
}

TEST_F(DisplayTest, ComparisonSummaryListsEveryVerdictWithItsDetails) {
    const fw::TargetVersions newer = newer_targets();
    std::vector<out::DeviceComparisonData> data;
    // Builds the records the way a caller of the summary has to: the device pointer together with
    // the verdict of its analysis. In compare mode the versions from before the upgrade are
    // judged, so mixed is measured with ATF 4.9.1-3.
    for (CVDevice* d : {complete.get(), gen2.get(), mixed.get()}) {
        out::DeviceComparisonData rec;
        rec.device = d;
        rec.comparison_result = dev::analyze_device_versions(d, newer, {.compare_mode = true});
        data.push_back(rec);
    }
    // The expected total stays at 3 with this fourth record in the list.
    data.push_back(out::DeviceComparisonData{});  // a record without a result is skipped
    Capture c;
    out::display_firmware_comparison_summary(data);
    EXPECT_EQ(c.text(), COMPARE_SUMMARY_ACD);
}

TEST_F(DisplayTest, ComparisonSummaryWithoutResultsPrintsNothing) {
    Capture c;
    // An empty list and a list holding only a record without a result behave alike: not even the
    // frame lines are printed.
    out::display_firmware_comparison_summary({});
    out::display_firmware_comparison_summary({out::DeviceComparisonData{}});
    EXPECT_EQ(c.text(), "");
}

// --- verification ----------------------------------------------------------------------

std::vector<DeviceComparisonResult> verify(const std::vector<CVDevice*>& devices, bool runtime_mode) {
    // Analyses the devices against the global target map, so it needs the fixture's SetUp to have
    // run. Install mode judges the versions after the upgrade: mixed then has ATF 4.9.2-14 and no
    // mismatch, whereas the default options judge its earlier 4.9.1-3. Results keep the order of
    // the devices.
    std::vector<DeviceComparisonResult> results;
    for (CVDevice* d : devices)
        results.push_back(dev::analyze_device_versions(d, fw::TARGET_FW_VERSIONS,
                                                       {.install_mode = true, .runtime_mode = runtime_mode}));
    return results;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, because it would be found
    // at each position and the loop would not end.
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

TEST_F(DisplayTest, VerificationTablesColourMatchingVersions) {
    {
        // Verification does not judge overall success here; it shows per cell whether a version
        // after the upgrade fits its target.
        Capture c;
        out::display_verification_results(verify({complete.get(), mixed.get()}, false));
        EXPECT_EQ(c.text(), VERIFY_AD);
    }
    {
        // In runtime mode a matching pending version is green, not yellow.
        Capture c;
        // Runtime mode is given both to the analysis and to the display. One cell of the expected
        // text changes, the pending NIC version of mixed, which is the only yellow one.
        out::display_verification_results(verify({complete.get(), mixed.get()}, true), true);
        EXPECT_EQ(c.text(), replace_all(VERIFY_AD, "\x1b[43m", "\x1b[42m"));
    }
}

TEST(ColorIfMatch, ColoursOnlyLooseMatches) {
    // ANSI sequences for a green background, a yellow background and the reset that has to follow
    // the coloured text.
    const std::string G = "\x1b[42m", Y = "\x1b[43m", R = "\x1b[0m";
    // The target is optional because a component may have no target at all, which is a different
    // case from a target that reads N/A.
    struct Case {
        std::optional<std::string> target;
        std::string actual;
        bool is_pending;
        bool runtime_mode;
        std::string expected;
    };
    // A match is loose in both directions: "4.9.2" fits "4.9.2-14" whichever side is the shorter
    // one, while "4.9.3" does not fit "4.9.2". N/A fits only N/A, and a missing target leaves the
    // text plain. Yellow needs a match that is pending outside runtime mode; the other matches are
    // green.
    const std::vector<Case> cases = {
        {"4.9.2", "4.9.2-14", false, false, G + "4.9.2-14" + R},
        {"4.9.2-14", "4.9.2", false, false, G + "4.9.2" + R},
        {"N/A", "N/A", false, false, G + "N/A" + R},
        {"N/A", "4.9.2", false, false, "4.9.2"},
        {std::nullopt, "4.9.2", false, false, "4.9.2"},
        {"4.9.2", "4.9.3", true, false, "4.9.3"},
        {"4.9.2", "4.9.2", true, false, Y + "4.9.2" + R},
        {"4.9.2", "4.9.2", true, true, G + "4.9.2" + R},
        {"4.9.2", "4.9.2", false, true, G + "4.9.2" + R},
    };
    for (const auto& c : cases)
        EXPECT_EQ(out::_color_if_match(c.target, c.actual, c.is_pending, c.runtime_mode), c.expected) << c.actual;
}

TEST_F(DisplayTest, UpgradeSummaryCountsFailedInstallations) {
    Capture c;
    // Gen2 is not analysed; it enters the report only through the list of failed installations,
    // which adds it to the total and to the failure count.
    out::display_verification_summary(verify({complete.get(), mixed.get()}, false),
                                      std::vector<CVDevice*>{gen2.get()});
    EXPECT_EQ(c.text(), UPGRADE_SUMMARY_AD_FAILED_C);
}

TEST_F(DisplayTest, UpgradeSummaryNumbersFailedInstallationsAfterMismatches) {
    const fw::TargetVersions newer = newer_targets();
    std::vector<DeviceComparisonResult> results;
    // The default options judge the versions from before the upgrade. That gives one device per
    // verdict: complete has mismatches, gen2 is pending, and mixed has mismatches plus a missing
    // BMC. Gen2 could not be pending otherwise, since it has no later versions.
    for (CVDevice* d : {complete.get(), gen2.get(), mixed.get()})
        results.push_back(dev::analyze_device_versions(d, newer));
    Capture c;
    // Bare is passed only as a failed installation. It has to be number 2, behind the mismatch of
    // complete, in the list they share.
    out::display_verification_summary(results, std::vector<CVDevice*>{bare.get()});
    EXPECT_EQ(c.text(), UPGRADE_SUMMARY_ACD_FAILED_B);
}

TEST_F(DisplayTest, UpgradeSummaryOfAllMatchingHasNoFailureLines) {
    const std::string sep(80, '=');
    // With no failures the report ends after the list of successful devices: lines for zero
    // failures, pending or unread versions must not appear.
    const std::string expected = "\n" + sep + "\nUPGRADE SUMMARY REPORT\n" + sep +
                                 "\nTotal Devices: 1\n[V] Upgrade Successful: 1\n"
                                 "\nThe following devices passed upgrade successfully:\n"
                                 "      1. 0000:03:00.0 (PSID: CVE0000000042)\n\n" +
                                 sep + "\n";
    // A list that was not given and a list that is empty must lead to the same report.
    for (const auto& failed : {std::optional<std::vector<CVDevice*>>{}, std::optional(std::vector<CVDevice*>{})}) {
        Capture c;
        out::display_verification_summary(verify({complete.get()}, false), failed);
        EXPECT_EQ(c.text(), expected);
    }
}

// --- component information --------------------------------------------------------------

TEST_F(DisplayTest, ComponentInformationReportShowsSectionsAndErrors) {
    // The document is built to reach each form of output: a mapping, a list of objects, a single
    // value in place of a section, an empty section, and keys that belong to no section. Among the
    // latter, "beta" shows a list of texts joined by commas and the long name shows a key wider
    // than its column.
    const ordered_json complete_doc = ordered_json::parse(R"({
        "firmware": {"atf": "4.9.2-14", "nic": "32.41.1000"},
        "orvo": [{"name": "x", "version": "1.0"}],
        "soc_platform": "BF3",
        "storage": {"emmc": 64, "ratio": 0.5},
        "zeta": 1,
        "Alpha": {"k": true},
        "beta": ["a", "b"],
        "a_very_long_key_name": "v",
        "tools": {}
    })");
    // A null section prints None, but an array under "drivers" cannot be shown as one and stops
    // the display of this device. The raw document follows the error message, and "vendor"
    // therefore appears only in that dump, with its non-ASCII letters escaped.
    const ordered_json gen2_doc = ordered_json::parse(R"({
        "firmware": {"atf": "4.9.2-14"},
        "ofed": null,
        "vendor": "Größe",
        "drivers": ["mlx5_core"]
    })");
    // Stands in for reading the hardware and picks its answer by the identity of the device. A
    // result is a document or an error text, with the other half empty.
    auto reader = [&](CVDevice& d) -> dev::MidvResult {
        if (&d == complete.get()) return {complete_doc, std::nullopt};
        if (&d == gen2.get()) return {gen2_doc, std::nullopt};
        // Printed through the console writer so that the capture sees it. In the golden text it
        // stands right below the device heading, which shows that the heading is printed before
        // the reader is called.
        core::print("ERROR: No HQT address available for device " + d.cv_pci_address());
        return {std::nullopt, "No HQT address available"};
    };
    Capture c;
    auto [data, count] = out::display_orvo_information({complete.get(), bare.get(), gen2.get()}, reader);
    EXPECT_EQ(c.text(), ORVO_ABC);
    // Gen2 counts as extracted because its document was read, even though displaying it failed.
    // Only bare, which has no document, is missing from the count.
    EXPECT_EQ(count, 2);
    // The returned data has an entry for each device, failed ones included, keyed by PCI address
    // and in the order of the input. A failed entry has no document and carries the error text.
    std::vector<std::string> keys;
    for (const auto& [k, _] : data) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"0000:03:00.0", "0000:05:00.0", "0000:07:00.0"}));
    EXPECT_EQ(data.at("0000:05:00.0").first, std::nullopt);
    EXPECT_EQ(data.at("0000:05:00.0").second, "No HQT address available");
    EXPECT_EQ(data.at("0000:07:00.0").first, gen2_doc);
}

TEST_F(DisplayTest, ComponentInformationSummaryLineFollowsTheCount) {
    const ordered_json empty = ordered_json::object();
    // Both readers ignore the device, so the count depends only on which reader is used. The first
    // captures the empty document by reference, and that document has to live until the last call.
    auto ok = [&](CVDevice&) -> dev::MidvResult { return {empty, std::nullopt}; };
    auto fail = [&](CVDevice&) -> dev::MidvResult { return {std::nullopt, "x"}; };
    struct Case {
        out::MidvReader reader;
        std::size_t devices;
        std::string summary;
        int count;
    };
    // These cover the two ends of the summary line, all devices read and none read; the partial
    // wording is checked by ORVO_ABC.
    const std::vector<Case> cases = {
        {ok, 2, "SUMMARY: Successfully extracted ORVO information from all 2 device(s)", 2},
        {fail, 1, "SUMMARY: Failed to extract ORVO information from all 1 device(s)", 0},
    };
    for (const auto& k : cases) {
        std::vector<CVDevice*> devices{complete.get(), bare.get()};
        // Shortens the list of two to the size the case asks for. A case must not ask for more
        // than two, as resize would then add null pointers.
        devices.resize(k.devices);
        Capture c;
        auto [data, count] = out::display_orvo_information(devices, k.reader);
        EXPECT_EQ(count, k.count);
        EXPECT_EQ(data.size(), k.devices);
        // The line breaks on both sides make sure that the summary fills a whole line and is not
        // part of a longer one.
        EXPECT_NE(c.text().find("\n" + k.summary + "\n"), std::string::npos) << c.text();
        // An empty document shows the device lines alone.
        EXPECT_EQ(c.text().find("Additional Information"), std::string::npos);
    }
    Capture c;
    // Without devices the message takes the place of the whole report, and the result is an empty
    // map with a count of zero.
    auto [data, count] = out::display_orvo_information({}, ok);
    EXPECT_EQ(c.text(), "No Corvane devices found.\n");
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(count, 0);
}

TEST(MidvTextForm, ValuesPrintAsTheReportShowsThem) {
    // Values print as Python's str() would show them. Floats switch to exponent form below 0.0001
    // and from 1e16 on, so 0.00001 becomes 1e-05. Texts inside lists and mappings get single
    // quotes, or double quotes if they contain a single one, and a character beyond four hex
    // digits is escaped in the eight-digit \U form. The last expected text is split before "b"
    // because "b" is itself a hex digit and would be read as part of the \x8B escape.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"("text")", "text"},
        {"-3", "-3"},
        {"2.0", "2.0"},
        {"0.5", "0.5"},
        {"0.0001", "0.0001"},
        {"0.00001", "1e-05"},
        {"1e16", "1e+16"},
        {"1.5e16", "1.5e+16"},
        {"123456789012345.6", "123456789012345.6"},
        {"true", "True"},
        {"null", "None"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"(["a", "it's", 1, null])", R"(['a', "it's", 1, None])"},
        {R"({"name": "x", "count": 2, "sub": {"ok": false}})", "{'name': 'x', 'count': 2, 'sub': {'ok': False}}"},
        {R"(["tab\there", "Größe"])", R"(['tab\there', 'Größe'])"},
        // Nested texts escape what str.isprintable() rejects; a text on its own stays raw.
        {R"(["zero\u200bwidth", "\u3000x", "\ud83d\ude00"])", R"(['zero\u200bwidth', '\u3000x', '😀'])"},
        {R"({"\ufeffkey": "\ue000", "n": ["\udb40\udc01"]})", R"({'\ufeffkey': '\ue000', 'n': ['\U000e0001']})"},
        {R"("a\u200bb")", "a\xE2\x80\x8B" "b"},
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(out::midv_text_form(ordered_json::parse(json)), expected) << json;
}

TEST(ComponentDisplayNames, KnownKeysAndUpperCaseFallback) {
    // "nic" has a display name of its own in the table, while "pending" is not a key there and is
    // simply turned to upper case.
    EXPECT_EQ(out::component_display_name("nic"), "NIC_FW");
    EXPECT_EQ(out::component_display_name("atf"), "ATF");
    EXPECT_EQ(out::component_display_name("pending"), "PENDING");
    std::vector<std::string> keys;
    // The order of the keys is checked because it is also the row order of the per-device tables,
    // from ATF down to CEC.
    for (const auto& [k, _] : out::COMPONENT_DISPLAY_NAMES) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"atf", "uefi", "nic", "bmc", "cec"}));
}

}  // namespace
