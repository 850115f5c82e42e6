/*
 * Prints the installer's console reports on Corvane devices: device tables, running, target and
 * compared firmware versions, verification results and component information. The running and
 * comparison reports read each firmware state into a map with the same five component keys, build
 * rows from those maps and hand them to tabulate(). The comparison report first collects one
 * record per device, then takes its tables, its summary and the returned exit code from those
 * records. Component information is fetched device by device through a reader and printed section
 * by section, with JSON values in a Python-like text form.
 */
#include "orvo_installer/utils/output/display.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/constants.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/core/utils.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/output/tabulate.hpp"

namespace orvo_installer::utils::output {
namespace {

namespace core = orvo_installer::utils::core;
using device::ComparisonDeviceInfo;
using device::ComponentState;
using device::DeviceComparisonResult;
using device::FirmwareComponent;
using device::FirmwareState;
using firmware::TargetVersions;

// The parentheses matter: they select the constructor taking a count and a character, while braces
// would ask for a list of characters.
const std::string SEPARATOR(core::CONST_SEPERATOR_LENGTH, '=');
const std::string DASHES(core::CONST_SEPERATOR_LENGTH, '-');

// The components in table order with their keys.
constexpr std::array<std::pair<FirmwareComponent, const char*>, 5> COMPONENTS{{
    {FirmwareComponent::ATF, "atf"},
    {FirmwareComponent::UEFI, "uefi"},
    {FirmwareComponent::NIC, "nic"},
    {FirmwareComponent::BMC, "bmc"},
    {FirmwareComponent::CEC, "cec"},
}};

// Takes the type in upper case for the "Type:" and "Device Type:" lines; the activation table
// builds its own short form instead.
std::string upper_type(const CVDevice& d) { return core::upper(d.cv_type()); }

// The value, or "N/A" when it is absent or empty.
std::string value_or_na(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "N/A"; }

// The fallback stands in for a missing key only. A key stored with an empty value gives that empty
// value back, so the maps must already hold formatted text.
std::string lookup(const FormattedVersions& m, const std::string& key, const std::string& fallback = "N/A") {
    auto it = m.find(key);
    return it != m.end() ? it->second : fallback;
}

// Turns component keys into one line of display names, in the order of the list: "nic" and "bmc"
// become "NIC_FW, BMC". Callers that want a word for an empty list test for it before they call.
std::string names_of(const std::vector<std::string>& keys) {
    std::vector<std::string> names;
    for (const auto& k : keys) names.push_back(component_display_name(k));
    return core::join(names, ", ");
}

// Returns a reference in both cases, which is why the empty list is static: a local one would be
// gone when the caller reads it. The optional passed in must outlive the reference, so don't pass
// a temporary.
const std::vector<std::string>& list_or_empty(const std::optional<std::vector<std::string>>& v) {
    static const std::vector<std::string> empty;
    return v ? *v : empty;
}

// A key in a field of width characters (longer keys are kept whole).
std::string ljust(const std::string& s, std::size_t width) {
    // The width is compared with the length core::utf8_length gives, not with the byte count. The
    // test n >= width must come before the subtraction, which is unsigned and would wrap to a huge
    // padding. The key "nic" in a field of 15 gets 12 spaces.
    std::size_t n = core::utf8_length(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

// Whether some component's pending version is real and differs from running.
bool has_differing_pending(const FormattedVersions& running, const FormattedVersions& pending) {
    // One differing component is enough to give the whole device a pending column. A pending "2.0"
    // over a running "1.0" counts, and so does one over a running "N/A"; a pending version equal
    // to the running one does not.
    for (const auto& [_, key] : COMPONENTS) {
        std::string p = lookup(pending, key);
        if (p != "N/A" && p != lookup(running, key)) return true;
    }
    return false;
}

// Applies the test of has_differing_pending() to a single component, so the two must change
// together: if that function returns false, each cell made here would be "N/A" and the column can
// be left out. A pending version equal to the running one is shown as "N/A" too.
std::string pending_cell(const FormattedVersions& running, const FormattedVersions& pending, const std::string& key) {
    std::string p = lookup(pending, key);
    return p != "N/A" && p != lookup(running, key) ? p : "N/A";
}

// --- text form of MIDV values ----------------------------------------------

// The shortest text that reads back as the same double, laid out as the
// report shows reals: fixed notation for exponents from -4 to 15 (with ".0"
// for whole values), else d.ddde+XX.
std::string real_text(double v) {
    // NaN and the infinities are answered first because to_chars writes them without an exponent,
    // and the split at 'e' below relies on finding one.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The longest result is 24 characters (sign, 17 digits, point and an exponent like e-308), so
    // the buffer can't run out and the error code needs no test.
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back as the same
    // double. The value 1234.5 gives "1.2345e+03", from which the steps below take the digits
    // "12345" and the exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = !sci.empty() && sci[0] == '-';
    // The sign is taken off so that it doesn't count as a digit, and put back at the very end.
    // This also keeps it for negative zero, which comes out as "-0.0".
    if (negative) sci.erase(0, 1);
    std::size_t epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    // std::stoi accepts the leading plus sign and zeros, so "+03" reads as 3 and "-04" as -4.
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    std::string text;
    // exp is the place of the first digit: exp + 1 digits stand before the point when it is not
    // negative. The three fixed layouts below follow from comparing that number with the digits at
    // hand.
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // The zeros between the point and the first digit number -exp - 1. For 0.00012 the
            // digits are "12" and exp is -4, which gives three zeros and "0.00012".
            text = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
            // The digits end at or before the point, so zeros fill the gap: 1500 has the digits
            // "15" and exp 3, needs 4 places and gets two zeros, giving "1500.0". With equal
            // lengths no zero is added, as for 12, which gives "12.0".
            text = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits: for "12345" with exp 3 the first 4 go before it,
            // giving "1234.5". The branch above has caught the case where nothing would follow the
            // point.
            text = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
                   digits.substr(static_cast<std::size_t>(exp) + 1);
        }
    } else {
        // A single digit gets no point, so 1e16 is "1e+16", while 0.000015 is "1.5e-05". The
        // exponent is padded to two digits and may have three.
        text = digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        text += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    }
    return negative ? "-" + text : text;
}

// Declared ahead because nested_form() and text_form() call each other.
std::string text_form(const nlohmann::ordered_json& v, bool nested);

// Used for values inside an array or object, where a string must be quoted to stay distinct from a
// number or a word like None.
std::string nested_form(const nlohmann::ordered_json& v) { return text_form(v, true); }

// Writes a JSON value the way Python prints it: [1, true, null, 2.0] becomes "[1, True, None,
// 2.0]". The flag nested changes strings alone: bare at the top, in their repr form inside a
// collection. Each level of nesting is one more level of recursion, and object members keep the
// order of the ordered_json.
std::string text_form(const nlohmann::ordered_json& v, bool nested) {
    switch (v.type()) {
        case nlohmann::json::value_t::string:
            return nested ? device::py_repr(v.get_ref<const std::string&>()) : v.get<std::string>();
        case nlohmann::json::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case nlohmann::json::value_t::null:
            return "None";
        case nlohmann::json::value_t::number_integer:
            return std::to_string(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return std::to_string(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return real_text(v.get<double>());
        case nlohmann::json::value_t::binary:
            // A binary value for which big_integer_digits() finds digits is printed as those bare
            // digits, like the other integers. Without them the value falls back to its JSON dump.
            if (auto digits = device::big_integer_digits(v)) return *digits;
            return v.dump();
        case nlohmann::json::value_t::array: {
            std::vector<std::string> parts;
            for (const auto& e : v) parts.push_back(nested_form(e));
            return "[" + core::join(parts, ", ") + "]";
        }
        case nlohmann::json::value_t::object: {
            std::vector<std::string> parts;
            for (const auto& [k, e] : v.items()) parts.push_back(device::py_repr(k) + ": " + nested_form(e));
            return "{" + core::join(parts, ", ") + "}";
        }
        default:
            return v.dump();
    }
}

// The MIDV sections in display order: key, title, whether the value is
// taken as a mapping without a test.
struct MidvSection {
    // The key is both what is looked up in the device's data and what is noted as shown, so a
    // section listed here doesn't come up again under "Additional Information".
    const char* key;
    const char* title;
    // When true, a value that is not a mapping makes the section throw, and the caller then prints
    // the raw data. When false, lists and single values are printed as they are.
    bool force_dict;
};
// Sections print in this order whatever their order in the data. A key that is not in this table
// still shows, in the sorted remainder.
constexpr std::array<MidvSection, 8> COMPONENT_SECTIONS{{
    {"firmware", "Firmware Components", true},
    {"orvo", "ORVO Components", false},
    {"tessam", "Tessam Components", false},
    {"soc_platform", "SoC Platform", false},
    {"ofed", "OFED Components", false},
    {"drivers", "System Drivers", true},
    {"tools", "System Tools", true},
    {"storage", "Storage Information", false},
}};

// The two widths belong together: keys padded to 15 stand after four spaces and keys padded to 13
// after six, so the colon lands in column 19 in both cases. Change one and the other must follow.
constexpr std::size_t PRIMARY_WIDTH = 15;
constexpr std::size_t SECONDARY_WIDTH = 13;

// Prints one titled block: a line per member for a mapping, a line per item for a list, otherwise
// a single line. The title goes out before the value is examined, so a value that is refused
// leaves its title standing above the error message.
void _display_component_section(const std::string& title, const nlohmann::ordered_json& data,
                                bool force_dict = false) {
    core::print();
    core::print("  " + title + ":");
    if (force_dict || data.is_object()) {
        // This can fail only when force_dict brought a value here that is not a mapping. The
        // exception ends the whole display of the device in _display_midv_data(), not just this
        // section.
        if (!data.is_object())
            throw std::runtime_error(fmt::format("the {} value of '{}' is not a mapping", data.type_name(), title));
        for (const auto& [k, v] : data.items()) core::print("    " + ljust(k, PRIMARY_WIDTH) + ": " + midv_text_form(v));
    } else if (data.is_array()) {
        for (const auto& e : data) core::print("    " + midv_text_form(e));
    } else {
        core::print("    " + midv_text_form(data));
    }
}

}  // namespace

// --- component names ----------------------------------------------------------

const nlohmann::ordered_map<std::string, std::string> COMPONENT_DISPLAY_NAMES{
    {"atf", "ATF"}, {"uefi", "UEFI"}, {"nic", "NIC_FW"}, {"bmc", "BMC"}, {"cec", "CEC"}};

// A key outside the table is no error and shows in upper case. That matters for a key like "nic",
// whose display name "NIC_FW" is not its upper-case form.
std::string component_display_name(std::string_view key) {
    auto it = COMPONENT_DISPLAY_NAMES.find(std::string(key));
    return it != COMPONENT_DISPLAY_NAMES.end() ? it->second : core::upper(key);
}

// --- device tables --------------------------------------------------------------

void DeviceDisplayManager::display_basic_info(const std::vector<CVDevice*>& devices) {
    // Without this test an empty list would print a table of headings alone.
    if (devices.empty()) {
        core::print("No Corvane devices found.");
        return;
    }
    const std::vector<std::string> headers{"PSID", "Part Number", "Serial Number", "PCI Address", "Mode", "Privileged"};
    std::vector<TableRow> rows;
    // The pointers are followed without a test, here and in the other reports, so the list must
    // hold no null entry.
    for (const CVDevice* d : devices) {
        // The cells are matched to the headings by position alone, so a new column has to be added
        // at the same place in both lists.
        rows.push_back({value_or_na(d->psid()), value_or_na(d->part_number()), value_or_na(d->serial_number()),
                        d->cv_pci_address(), value_or_na(d->mode()), value_or_na(d->nic_fw_privileged_state())});
    }
    core::print(tabulate(rows, headers));
}

void DeviceDisplayManager::display_activation_info(const std::vector<CVDevice*>& devices) {
    if (devices.empty()) {
        core::print("No Corvane devices found.");
        return;
    }
    const std::vector<std::string> headers{"Device", "PCI Address",   "PSID",           "Mode",          "GATVO",
                                           "Part Number", "Serial Number", "Running NIC FW", "Pending NIC FW"};
    std::vector<TableRow> rows;
    for (const CVDevice* d : devices) {
        // Both versions are the ones recorded before an installation, for the NIC component alone.
        std::string running = d->firmware.get_version(FirmwareComponent::NIC, FirmwareState::PRE_RUNNING);
        std::string pending = d->firmware.get_version(FirmwareComponent::NIC, FirmwareState::PRE_PENDING);
        std::string type = d->cv_type();
        // The device name is "CV" and the last character of the type, so a type ending in 3 shows
        // as "CV3". An empty type must be asked for first: its size minus one would wrap around
        // and make substr throw. It shows as plain "CV".
        rows.push_back({"CV" + type.substr(type.empty() ? 0 : type.size() - 1), core::format_value(d->cv_pci_address()),
                        core::format_value(d->psid()), core::format_value(d->mode()),
                        core::format_value(d->gatvo_device()), core::format_value(d->part_number()),
                        core::format_value(d->serial_number()), core::format_value(running),
                        core::format_value(pending)});
    }
    core::print(tabulate(rows, headers));
}

// The stage goes only into the five version headings, as in "Pre ATF" for the stage "Pre"; the
// versions themselves are read from the PRE_RUNNING state.
void DeviceDisplayManager::display_full_info(const std::vector<CVDevice*>& devices, const std::string& stage) {
    const std::vector<std::string> headers{"PSID",          "Part Num",       "Serial Num",       "PCI Addr",
                                           "GATVO Dev",     "Mode",           "Privileged",       stage + " ATF",
                                           stage + " UEFI", stage + " NIC-FW", stage + " BMC", stage + " CEC"};
    // An empty list prints nothing here, unlike the basic and the activation table, which print a
    // message.
    if (devices.empty()) return;
    std::vector<TableRow> rows;
    for (const CVDevice* d : devices) {
        // Absent values stay absent in the row instead of being replaced here; the "N/A" passed to
        // tabulate() below covers them.
        TableRow row{d->psid(), d->part_number(), d->serial_number(), d->cv_pci_address(),
                     d->gatvo_device(), d->mode(), d->nic_fw_privileged_state()};
        // Adds five cells to the seven above, in the order of COMPONENTS. The last five headings
        // must keep that order, or versions would appear under the wrong component.
        for (const auto& [component, _] : COMPONENTS) row.push_back(d->version(component, FirmwareState::PRE_RUNNING));
        rows.push_back(std::move(row));
    }
    core::print();
    core::print(fmt::format("{} CV DPUs:", devices.size()));
    core::print(tabulate(rows, headers, "N/A"));
}

// Folds a flat list of prefixed keys into one row per component with a cell for each device
// generation. CV2_NIC and CV3_NIC meet in the row "NIC", one in each column, while SHARED_NIC
// would fill both. Where two keys set the same cell, the later one in the map's order wins.
void DeviceDisplayManager::display_target_firmware_versions(const TargetVersions& target_versions) {
    if (target_versions.empty()) {
        core::print("No firmware version information available.");
        return;
    }
    // Component name -> (Corvane-2 cell, Corvane-3 cell), in first-seen order.
    nlohmann::ordered_map<std::string, std::pair<std::string, std::string>> table;
    for (const auto& [key, version] : target_versions) {
        // The split is at the first underscore, so a component name may contain more of them:
        // CV2_ATF_UEFI gives the name ATF_UEFI, not UEFI.
        std::size_t sep = key.find('_');
        if (sep == std::string::npos) {
            // A key without an underscore has no prefix to choose a column, so its version goes
            // into both.
            table[key] = {version, version};
            continue;
        }
        std::string name = key.substr(sep + 1);
        bool cv2 = false, cv3 = false;
        if (key.starts_with("SHARED_")) {
            cv2 = cv3 = true;
        } else if (key.starts_with("CV2_")) {
            cv2 = true;
        } else if (key.starts_with("CV3_")) {
            cv3 = true;
        } else {
            // A key with some other prefix is left out of the table altogether.
            continue;
        }
        auto it = table.find(name);
        // A new row starts with "N/A" in both cells, so a component known for one generation only
        // still has a complete row.
        if (it == table.end()) it = table.emplace(name, std::pair<std::string, std::string>{"N/A", "N/A"}).first;
        if (cv2) it->second.first = version;
        if (cv3) it->second.second = version;
    }

    std::vector<std::vector<std::string>> rows;
    // ORVO goes first whatever its place in the map. Its cells are copied before the entry is
    // erased, and erasing it keeps the loop below from listing it a second time.
    if (auto it = table.find("ORVO"); it != table.end()) {
        rows.push_back({"ORVO", it->second.first, it->second.second});
        table.erase(it);
    }
    for (auto& [name, cells] : table) {
        std::string cv2 = cells.first;
        // Only an absent Corvane-2 version is reworded, and only for names containing "GI". The
        // change is made on a copy of the cell.
        if (core::contains(name, "GI") && cv2 == "N/A") cv2 = "Not Supported";
        rows.push_back({name == "ATF_UEFI" ? "Bootimage" : name, cv2, cells.second});
    }
    core::print("\nTarget Firmware Versions of the provided image:");
    core::print(tabulate(rows, {"Component", "Corvane-2", "Corvane-3"}));
}

void display_cv_device_basic_info(const std::vector<CVDevice*>& cv_devices) {
    DeviceDisplayManager::display_basic_info(cv_devices);
}

void display_cv_device_info_for_activation(const std::vector<CVDevice*>& cv_devices) {
    DeviceDisplayManager::display_activation_info(cv_devices);
}

void display_cv_device_full_info(const std::vector<CVDevice*>& cv_devices, const std::string& stage) {
    DeviceDisplayManager::display_full_info(cv_devices, stage);
}

// Only an absent argument selects the global target versions. A map that is present but empty is
// used as it is and leads to the message that no information is available.
void display_target_image_firmware_versions(const std::optional<TargetVersions>& target_versions) {
    DeviceDisplayManager::display_target_firmware_versions(target_versions ? *target_versions
                                                                           : firmware::TARGET_FW_VERSIONS);
}

// --- formatted versions ---------------------------------------------------------------

FormattedVersions get_formatted_state_versions(const CVDevice& cv_device, FirmwareState state) {
    // Fills all five component keys for any state, so a later lookup with one of these keys finds
    // its entry and doesn't need the "N/A" fallback.
    FormattedVersions versions;
    for (const auto& [component, key] : COMPONENTS)
        versions[key] = core::format_value(cv_device.firmware.get_version(component, state));
    return versions;
}

// The four maps are matched to the fields of the result by position, so their order must be that
// of its declaration. Running comes before pending, and the states before the installation come
// before those after it.
AllFormattedVersions get_all_formatted_versions(const CVDevice& cv_device) {
    return {get_formatted_state_versions(cv_device, FirmwareState::PRE_RUNNING),
            get_formatted_state_versions(cv_device, FirmwareState::PRE_PENDING),
            get_formatted_state_versions(cv_device, FirmwareState::POST_RUNNING),
            get_formatted_state_versions(cv_device, FirmwareState::POST_PENDING)};
}

// The type of the result depends on the text passed in: a single map when version_type equals the
// value of a FirmwareState, otherwise the set of all four. An unknown text is therefore no error,
// and the caller must check which alternative it received.
std::variant<FormattedVersions, AllFormattedVersions> get_formatted_versions(const CVDevice& cv_device,
                                                                            std::string_view version_type) {
    for (const auto& entry : device::EnumInfo<FirmwareState>::members) {
        if (entry.value == version_type) return get_formatted_state_versions(cv_device, entry.member);
    }
    return get_all_formatted_versions(cv_device);
}

// --- running firmware -----------------------------------------------------------------

void display_running_firmware_info(const std::vector<CVDevice*>& cv_devices) {
    // The keys must be among those in COMPONENTS, since a key without an entry in the version map
    // would print as "N/A" rather than fail.
    static constexpr std::array<std::pair<const char*, const char*>, 5> ROWS{
        {{"ATF", "atf"}, {"UEFI", "uefi"}, {"NIC_FW", "nic"}, {"BMC", "bmc"}, {"CEC", "cec"}}};
    core::print("\nCurrent Firmware Information:");
    core::print(SEPARATOR);
    for (std::size_t i = 0; i < cv_devices.size(); ++i) {
        const CVDevice& d = *cv_devices[i];
        // The dashed line separates devices, so there is none before the first.
        if (i > 0) core::print("\n" + DASHES + "\n");
        core::print("Device: " + d.cv_pci_address() + " (PSID: " + core::format_value(d.psid()) +
                    ", Type: " + upper_type(d) + ")");
        FormattedVersions running = get_formatted_state_versions(d, FirmwareState::PRE_RUNNING);
        FormattedVersions pending = get_formatted_state_versions(d, FirmwareState::PRE_PENDING);
        // Decided for each device on its own: tables in the same report may have two or three
        // columns. Rows and headings below both test this flag and have to stay in step.
        bool with_pending = has_differing_pending(running, pending);
        std::vector<std::vector<std::string>> rows;
        for (const auto& [name, key] : ROWS) {
            std::vector<std::string> row{name, lookup(running, key)};
            if (with_pending) row.push_back(pending_cell(running, pending, key));
            rows.push_back(std::move(row));
        }
        std::vector<std::string> headers{"Component", "Current Version (Running)"};
        if (with_pending) headers.emplace_back("Current Version (Pending)");
        core::print(tabulate(rows, headers, "N/A"));
    }
    core::print("\n" + SEPARATOR);
}

// --- comparison report ----------------------------------------------------------------

std::vector<DeviceComparisonData> _collect_firmware_comparison_data(const std::vector<CVDevice*>& cv_devices) {
    std::vector<DeviceComparisonData> data;
    for (CVDevice* d : cv_devices) {
        DeviceComparisonData rec;
        // The record keeps the pointer, not a copy, so the devices must live as long as the
        // records are in use.
        rec.device = d;
        rec.running_versions = get_formatted_state_versions(*d, FirmwareState::PRE_RUNNING);
        rec.pending_versions = get_formatted_state_versions(*d, FirmwareState::PRE_PENDING);
        rec.has_pending = has_differing_pending(rec.running_versions, rec.pending_versions);
        for (const auto& [component, key] : COMPONENTS) {
            // The key depends on the device type as well as the component, so two devices in one
            // report can have different targets. A target missing from the image is recorded as
            // "N/A" instead of stopping the report.
            const std::string& target_key = device::get_target_fw_key(component, d->device_type());
            auto it = firmware::TARGET_FW_VERSIONS.find(target_key);
            rec.target_versions[key] = core::format_value(it != firmware::TARGET_FW_VERSIONS.end() ? it->second : "N/A");
        }
        // The result may be absent. The summary and the exit code both test for that before they
        // read it, and leave out a device without one, though its table is still printed.
        rec.comparison_result =
            device::analyze_device_versions(d, firmware::TARGET_FW_VERSIONS, {.compare_mode = true});
        data.push_back(std::move(rec));
    }
    return data;
}

// Returns 1 when no target versions are loaded, otherwise the code that determine_exit_code()
// derives from the comparison results. The test comes before any heading is printed, so that
// failure shows the error line alone.
int display_firmware_comparison(const std::vector<CVDevice*>& cv_devices) {
    // These row labels belong to this table: "BMC_FW" and "CEC_FW" here are "BMC" and "CEC" in the
    // summary, which takes its names from component_display_name().
    static constexpr std::array<std::pair<const char*, const char*>, 5> ROWS{
        {{"ATF", "atf"}, {"UEFI", "uefi"}, {"NIC_FW", "nic"}, {"BMC_FW", "bmc"}, {"CEC_FW", "cec"}}};
    if (firmware::TARGET_FW_VERSIONS.empty()) {
        core::print("ERROR: No target firmware version information available from the image bundle.");
        return 1;
    }
    core::print("\nFirmware Version Comparison:");
    core::print(SEPARATOR);
    // All devices are collected before the first table is printed, so the tables, the summary and
    // the exit code rest on the same readings.
    std::vector<DeviceComparisonData> devices_data = _collect_firmware_comparison_data(cv_devices);
    for (std::size_t i = 0; i < devices_data.size(); ++i) {
        const DeviceComparisonData& rec = devices_data[i];
        const CVDevice& d = *rec.device;
        if (i > 0) core::print("\n" + DASHES + "\n");
        core::print("Device: " + d.cv_pci_address() + " (PSID: " + core::format_value(d.psid()) +
                    ", Type: " + upper_type(d) + ")");
        std::vector<std::vector<std::string>> rows;
        for (const auto& [name, key] : ROWS) {
            std::vector<std::string> row{name, lookup(rec.running_versions, key)};
            // The optional pending cell sits between the running and the image version, and the
            // headings below are built in that same order under the same condition.
            if (rec.has_pending) row.push_back(pending_cell(rec.running_versions, rec.pending_versions, key));
            row.push_back(lookup(rec.target_versions, key));
            rows.push_back(std::move(row));
        }
        std::vector<std::string> headers{"Component", "Current Version (Running)"};
        if (rec.has_pending) headers.emplace_back("Current Version (Pending)");
        headers.emplace_back("Image Version (Offline)");
        core::print(tabulate(rows, headers));
    }
    display_firmware_comparison_summary(devices_data);
    std::vector<DeviceComparisonResult> results;
    for (const auto& rec : devices_data)
        if (rec.comparison_result) results.push_back(*rec.comparison_result);
    return device::determine_exit_code(results);
}

// Prints the counts first and then the devices group by group, each group under its own heading
// and only if it has members. Records without a comparison result are dropped, and if none is left
// nothing is printed, not even the banner.
void display_firmware_comparison_summary(const std::vector<DeviceComparisonData>& devices_data) {
    std::vector<DeviceComparisonResult> results;
    for (const auto& rec : devices_data)
        if (rec.comparison_result) results.push_back(*rec.comparison_result);
    if (results.empty()) return;

    const device::ComparisonSummary summary = device::build_comparison_summary(results);
    const device::ComparisonStatistics& s = summary.statistics;
    // Mixed devices have both a mismatch and a failed read, and count as not matching. With 2
    // mismatched and 1 mixed the line reads 3, and the two lines under it split that into 2 and 1.
    // Devices that only failed to fetch are counted separately.
    const int not_matching = s.mismatched + s.mixed;

    core::print();
    core::print(SEPARATOR);
    core::print("FIRMWARE COMPARISON SUMMARY");
    core::print(SEPARATOR);
    core::print(fmt::format("\nTotal Devices: {}", s.total));
    core::print(fmt::format("[V] Matching: {}", s.matching));
    if (s.pending_activation > 0) core::print(fmt::format("[!] Matching - Pending Activation: {}", s.pending_activation));
    if (not_matching > 0) {
        core::print(fmt::format("[X] Not Matching: {}", not_matching));
        if (s.mismatched > 0) core::print(fmt::format("[X]  - Mismatch: {}", s.mismatched));
        if (s.mixed > 0) core::print(fmt::format("[X]  - Mismatch & Failed to Fetch: {}", s.mixed));
    }
    if (s.unavailable > 0) core::print(fmt::format("[!] Failed to Fetch: {}", s.unavailable));

    auto device_line = [](const ComparisonDeviceInfo& e) { core::print("    " + e.pci_address + "  " + e.psid); };
    // The details are optional, so a device without them gets its address line and nothing more.
    auto detail_lines = [](const ComparisonDeviceInfo& e) {
        if (!e.component_details) return;
        for (const auto& [key, detail] : *e.component_details)
            core::print("        " + component_display_name(key) + ": Found " + detail.running + ", Expected " +
                        detail.target);
    };
    // Prints the label only when there is a name to follow it; an absent list and an empty one are
    // treated alike.
    auto name_line = [](const char* label, const std::optional<std::vector<std::string>>& keys) {
        if (keys && !keys->empty()) core::print(std::string(label) + names_of(*keys));
    };

    if (!summary.matching_devices.empty()) {
        core::print("\n[V] MATCHING");
        for (const auto& e : summary.matching_devices) device_line(e);
    }
    if (!summary.pending_activation_devices.empty()) {
        core::print("\n[!] MATCHING - PENDING ACTIVATION");
        for (const auto& e : summary.pending_activation_devices) {
            device_line(e);
            name_line("        Pending: ", e.pending_components);
        }
    }
    if (!summary.mismatched_devices.empty()) {
        core::print("\n[X] MISMATCH");
        for (const auto& e : summary.mismatched_devices) {
            device_line(e);
            detail_lines(e);
        }
    }
    if (!summary.unavailable_devices.empty()) {
        core::print("\n[!] FAILED TO FETCH");
        for (const auto& e : summary.unavailable_devices) {
            device_line(e);
            name_line("        N/A: ", e.failed_components);
        }
    }
    if (!summary.mixed_devices.empty()) {
        core::print("\n[X] MISMATCH & FAILED TO FETCH");
        for (const auto& e : summary.mixed_devices) {
            device_line(e);
            detail_lines(e);
            name_line("        N/A: ", e.unavailable_components);
        }
    }
    core::print();
    core::print(SEPARATOR);
}

// --- verification ---------------------------------------------------------------------

std::string _color_if_match(const std::optional<std::string>& target_value, const std::string& actual_value,
                            bool is_pending, bool runtime_mode) {
    // These are terminal escape sequences: 42 and 43 set a green and a yellow background, and 0
    // resets all attributes. Without the reset the colour would run on into the rest of the table.
    static const std::string GREEN_BG = "\x1b[42m";
    static const std::string YELLOW_BG = "\x1b[43m";
    static const std::string RESET = "\x1b[0m";
    // A version that doesn't match is returned as plain text. core::is_version_match() decides
    // what counts as a match; the texts are not compared here.
    if (!core::is_version_match(target_value, actual_value)) return actual_value;
    // This comes before the pending test on purpose of order: in runtime mode a matching pending
    // version is green as well, and yellow is left for pending matches outside that mode.
    if (runtime_mode) return GREEN_BG + actual_value + RESET;
    if (is_pending) return YELLOW_BG + actual_value + RESET;
    return GREEN_BG + actual_value + RESET;
}

void display_verification_results(const std::vector<DeviceComparisonResult>& comparison_results, bool runtime_mode) {
    core::print("\nPost-installation verification results:");
    for (std::size_t i = 0; i < comparison_results.size(); ++i) {
        const DeviceComparisonResult& result = comparison_results[i];
        const CVDevice& d = *result.device;
        if (i > 0) core::print("\n" + DASHES + "\n");
        core::print("\nVerification for device: " + d.cv_pci_address() + " (PSID: " + core::format_value(d.psid()) +
                    ")");
        // Only the "Pre Upgrade" column is read from the device; the target and the versions after
        // the upgrade come from the comparison result.
        const FormattedVersions pre_running = get_all_formatted_versions(d).pre_running;
        // The flag comes from the comparison result, not from has_differing_pending(), which the
        // running and comparison reports use.
        const bool with_pending = result.has_pending;
        std::vector<std::vector<std::string>> rows;
        for (const auto& [key, rec] : result.components) {
            std::vector<std::string> row{component_display_name(key), lookup(pre_running, key), rec.target,
                                         _color_if_match(rec.target, rec.running, false, runtime_mode)};
            if (with_pending) {
                // A component without a pending version still needs a cell, so that its row has
                // the five cells the headings below call for.
                row.push_back(rec.pending && !rec.pending->empty()
                                  ? _color_if_match(rec.target, *rec.pending, true, runtime_mode)
                                  : std::string("N/A"));
            }
            rows.push_back(std::move(row));
        }
        std::vector<std::string> headers{"Component", "Pre Upgrade", "Target (Offline)"};
        if (with_pending) {
            headers.emplace_back("Post Upgrade (Running)");
            headers.emplace_back("Post Upgrade (Pending)");
        } else {
            headers.emplace_back("Post Upgrade");
        }
        core::print(tabulate(rows, headers));
    }
}

// Combines the comparison results with the devices whose installation failed. The failed devices
// are added on top of the compared ones, so a device must not be in both lists or it would be
// counted twice.
void display_verification_summary(const std::vector<DeviceComparisonResult>& comparison_results,
                                  const std::optional<std::vector<CVDevice*>>& failed_devices) {
    const device::ComparisonSummary summary = device::build_comparison_summary(comparison_results);
    const device::ComparisonStatistics& s = summary.statistics;
    const std::vector<CVDevice*> failed = failed_devices.value_or(std::vector<CVDevice*>{});
    const int install_error_count = static_cast<int>(failed.size());
    // With 3 compared devices, 1 of them mismatched, and 1 failed installation, the total is 4 and
    // the failed count below is 2.
    const int total_devices = s.total + install_error_count;
    const int upgrade_failed_total = s.mismatched + s.mixed + install_error_count;

    core::print();
    core::print(SEPARATOR);
    core::print("UPGRADE SUMMARY REPORT");
    core::print(SEPARATOR);
    core::print(fmt::format("Total Devices: {}", total_devices));
    core::print(fmt::format("[V] Upgrade Successful: {}", s.matching));
    if (s.pending_activation > 0)
        core::print(fmt::format("[!] Upgrade Successful - Matching Pending Activation: {}", s.pending_activation));
    if (upgrade_failed_total > 0) {
        core::print(fmt::format("[X] Upgrade Failed: {}", upgrade_failed_total));
        if (install_error_count > 0) core::print(fmt::format("[X]  - Installation Failed: {}", install_error_count));
        if (s.mismatched > 0) core::print(fmt::format("[X]  - Mismatch: {}", s.mismatched));
        if (s.mixed > 0) core::print(fmt::format("[X]  - Mismatch & Failed to Fetch: {}", s.mixed));
    }
    if (s.unavailable > 0) core::print(fmt::format("[!] Failed to Fetch: {}", s.unavailable));

    // The parenthesis is left open: each caller adds the ")" together with whatever text follows
    // on its line.
    auto entry = [](std::size_t n, const std::string& pci, const std::string& psid) {
        return fmt::format("      {}. {} (PSID: {}", n, pci, psid);
    };
    // Gives "Unknown" for an absent or empty list, because the name stands in the middle of a
    // sentence that would otherwise have a gap.
    auto names_or_unknown = [](const std::optional<std::vector<std::string>>& keys) {
        return keys && !keys->empty() ? names_of(*keys) : std::string("Unknown");
    };

    core::print("\nThe following devices passed upgrade successfully:");
    // This section is printed even when it is empty, with "None" as its content. The sections
    // after it are left out when they have no devices.
    if (summary.matching_devices.empty()) core::print("      None");
    for (std::size_t i = 0; i < summary.matching_devices.size(); ++i) {
        const auto& e = summary.matching_devices[i];
        core::print(entry(i + 1, e.pci_address, e.psid) + ")");
    }
    if (!summary.pending_activation_devices.empty()) {
        core::print("\nThe following devices have correct firmware pending activation:");
        for (std::size_t i = 0; i < summary.pending_activation_devices.size(); ++i) {
            const auto& e = summary.pending_activation_devices[i];
            std::string line = entry(i + 1, e.pci_address, e.psid) + ")";
            const auto& pending = list_or_empty(e.pending_components);
            if (!pending.empty()) line += " (" + names_of(pending) + ")";
            core::print(line);
        }
    }
    if (!summary.mismatched_devices.empty() || install_error_count > 0) {
        core::print("\nThe following devices did not pass upgrades successfully:");
        // One counter runs through both loops: after two mismatched devices, the first
        // installation error is number 3. Mixed devices are part of the failed count above but
        // have their own section and numbering further down.
        std::size_t n = 0;
        for (const auto& e : summary.mismatched_devices)
            core::print(entry(++n, e.pci_address, e.psid) + ") - " + names_or_unknown(e.mismatched_components) +
                        " not matching to target image content");
        for (const CVDevice* d : failed)
            core::print(entry(++n, d->cv_pci_address(), core::format_value(d->psid())) + ") - Installation error");
    }
    if (!summary.unavailable_devices.empty()) {
        core::print("\nThe following devices could not fetch versions after upgrade:");
        for (std::size_t i = 0; i < summary.unavailable_devices.size(); ++i) {
            const auto& e = summary.unavailable_devices[i];
            core::print(entry(i + 1, e.pci_address, e.psid) + ") - Could not read " +
                        names_or_unknown(e.failed_components) + " versions");
        }
    }
    if (!summary.mixed_devices.empty()) {
        core::print("\nThe following devices have mismatches AND could not fetch some versions:");
        for (std::size_t i = 0; i < summary.mixed_devices.size(); ++i) {
            const auto& e = summary.mixed_devices[i];
            core::print(entry(i + 1, e.pci_address, e.psid) + ")");
            // The two lists are printed independently, so an empty one leaves out its line instead
            // of showing a sentence without names.
            const auto& mismatched = list_or_empty(e.mismatched_components);
            if (!mismatched.empty())
                core::print("         - " + names_of(mismatched) + " not matching to target image content");
            const auto& unavailable = list_or_empty(e.unavailable_components);
            if (!unavailable.empty()) core::print("         - Could not read " + names_of(unavailable) + " versions");
        }
    }
    core::print();
    core::print(SEPARATOR);
}

// --- component information ------------------------------------------------------------

std::string midv_text_form(const nlohmann::ordered_json& value) { return text_form(value, false); }

// Prints the device's identity, then the known sections, then whatever keys are left. The whole
// body is inside one try block: an exception from any step ends the formatted output where it
// stands, and the data is printed raw after it, so lines already printed remain.
void _display_midv_data(const nlohmann::ordered_json& midv_data, const CVDevice& device) {
    try {
        core::print("  PSID: " + value_or_na(device.psid()));
        core::print("  Device Type: " + upper_type(device));
        core::print("  HQT Address: " + value_or_na(device.hqt_address()));
        core::print();
        if (!midv_data.is_object())
            throw std::runtime_error(fmt::format("the {} value of the component information is not a mapping",
                                                midv_data.type_name()));

        std::vector<std::string> shown;
        for (const auto& section : COMPONENT_SECTIONS) {
            auto it = midv_data.find(section.key);
            // An absent section is simply skipped, without a title.
            if (it == midv_data.end()) continue;
            _display_component_section(section.title, *it, section.force_dict);
            shown.emplace_back(section.key);
        }

        std::vector<std::string> remaining;
        for (const auto& [k, _] : midv_data.items())
            if (std::find(shown.begin(), shown.end(), k) == shown.end()) remaining.push_back(k);
        if (remaining.empty()) return;
        // Sorting makes the order of the remaining keys independent of their order in the data,
        // unlike the members inside each value, which keep theirs.
        std::sort(remaining.begin(), remaining.end());
        core::print();
        core::print("  Additional Information:");
        for (const auto& key : remaining) {
            const auto& value = midv_data.at(key);
            if (value.is_object()) {
                core::print("    " + key + ":");
                // Only the first level of a mapping is spread over lines. A collection inside it
                // is written on its member's line in the text form.
                for (const auto& [k, v] : value.items())
                    core::print("      " + ljust(k, SECONDARY_WIDTH) + ": " + midv_text_form(v));
            } else if (value.is_array()) {
                std::vector<std::string> parts;
                // Items are converted one by one rather than as a whole list, so strings stay
                // unquoted and no brackets appear, as in "a, b".
                for (const auto& e : value) parts.push_back(midv_text_form(e));
                core::print("    " + key + ": " + core::join(parts, ", "));
            } else {
                core::print("    " + ljust(key, PRIMARY_WIDTH) + ": " + midv_text_form(value));
            }
        }
    } catch (const std::exception& e) {
        core::print(std::string("  ERROR: Failed to display MIDV data: ") + e.what());
        core::print("  Raw JSON data:");
        // Declared outside the inner try so that either way of producing the text can fill it. The
        // dump may throw as well; the text form then takes its place, and the error report still
        // ends with the data.
        std::string raw;
        try {
            raw = device::dump_keeping_big_integers(midv_data, 4, true);
        } catch (const std::exception&) {
            raw = midv_text_form(midv_data);
        }
        core::print("    " + raw);
    }
}

// Returns the reader's result for each device, keyed by PCI address, and the number of devices
// that yielded data. Devices sharing an address would share an entry, holding the last result. The
// data is returned along with being printed, so the caller need not read the devices again.
std::pair<DeviceMidvData, int> display_orvo_information(const std::vector<CVDevice*>& devices,
                                                        const MidvReader& reader) {
    DeviceMidvData device_midv_data;
    if (devices.empty()) {
        core::print("No Corvane devices found.");
        return {device_midv_data, 0};
    }
    core::print();
    core::print(SEPARATOR);
    core::print("ORVO COMPONENT INFORMATION");
    core::print(SEPARATOR);

    int successful_extractions = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        CVDevice& d = *devices[i];
        core::print();
        core::print(fmt::format("Device {}: {}", i + 1, d.cv_pci_address()));
        core::print(std::string(50, '-'));
        device::MidvResult result = reader(d);
        // Stored before the test below, so a failed read is in the returned map too.
        device_midv_data[d.cv_pci_address()] = result;
        if (!result.first) continue;
        // Counts successful reads, not successful displays: _display_midv_data() reports a value
        // it can't lay out by itself, and the count stands.
        ++successful_extractions;
        _display_midv_data(*result.first, d);
    }

    const int n = static_cast<int>(devices.size());
    core::print();
    core::print(SEPARATOR);
    // The list can't be empty here, since that case returned at the top, so zero successes really
    // means that each read failed. Reading 3 of 5 devices gives the "3/5" line.
    if (successful_extractions == 0)
        core::print(fmt::format("SUMMARY: Failed to extract ORVO information from all {} device(s)", n));
    else if (successful_extractions == n)
        core::print(fmt::format("SUMMARY: Successfully extracted ORVO information from all {} device(s)", n));
    else
        core::print(fmt::format("SUMMARY: Partially extracted ORVO information from {}/{} device(s)",
                                successful_extractions, n));
    core::print(SEPARATOR);
    return {device_midv_data, successful_extractions};
}

// Supplies the standard reader; the overload above lets a caller pass another source of the data
// and keep the same report.
std::pair<DeviceMidvData, int> display_orvo_information(const std::vector<CVDevice*>& devices) {
    return display_orvo_information(devices, [](CVDevice& d) { return utils::get_midv_information(d); });
}

}  // namespace orvo_installer::utils::output
