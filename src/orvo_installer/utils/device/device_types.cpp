/*
 * Renders text in the form Python's repr() would give and holds the constant tables that link
 * device generations, modes and firmware components. The rows in the anonymous namespace are the
 * single source: the exported component maps are built from them, and get_target_fw_key and
 * is_component_supported work from the same rows without touching those maps. A new component
 * therefore needs a key row here and an entry in the list of each generation that has it.
 */
#include "orvo_installer/utils/device/device_types.hpp"

#include <algorithm>
#include <cstdio>

#include "orvo_installer/utils/core/pystr.hpp"

namespace orvo_installer::utils::device {

namespace {

// The longest form used here, a backslash, U and eight digits, takes ten characters plus the
// terminator, so 16 bytes hold it without truncation.
void append_hex(std::string& out, const char* fmt, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, fmt, value);
    out += buf;
}

}  // namespace

std::string py_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Text holding both kinds of quote stays in single quotes and gets its single quotes escaped;
    // it's alone comes out in double quotes with nothing escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        const core::Utf8Unit d = core::decode_utf8_at(text, i);
        const std::string_view raw = text.substr(i, d.len);
        i += d.len;
        if (!d.valid) {
            // Not text Python could hold; show the bytes the way bytes are shown.
            for (unsigned char b : raw) append_hex(out, "\\x%02x", b);
            continue;
        }
        const char32_t c = d.cp;
        if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            out += "\\t";
        } else if (!core::is_printable_code_point(c)) {
            const char* fmt = c < 0x100 ? "\\x%02x" : c < 0x10000 ? "\\u%04x" : "\\U%08x";
            append_hex(out, fmt, static_cast<unsigned>(c));
        } else {
            out += raw;
        }
    }
    out += quote;
    return out;
}

// ---------------------------------------------------------------------------
// Tables.  The functions below read constexpr data directly, so they work at
// any time, also during the static initialisation of other files.

namespace {

struct TargetKeyRow {
    FirmwareComponent component;
    std::string_view cv2;
    std::string_view cv3;
};

// ATF and UEFI use one key for both generations, while NIC, BMC and CEC have one per generation.
constexpr std::array<TargetKeyRow, 5> TARGET_KEYS{{
    {FirmwareComponent::ATF, "SHARED_ATF", "SHARED_ATF"},
    {FirmwareComponent::UEFI, "SHARED_UEFI", "SHARED_UEFI"},
    {FirmwareComponent::NIC, "CV2_NIC_FW", "CV3_NIC_FW"},
    {FirmwareComponent::BMC, "CV2_BMC_FW", "CV3_BMC_FW"},
    {FirmwareComponent::CEC, "CV2_CEC_FW", "CV3_CEC_FW"},
}};

constexpr std::array<FirmwareComponent, 3> CV2_COMPONENTS{
    FirmwareComponent::ATF, FirmwareComponent::UEFI, FirmwareComponent::NIC};
constexpr std::array<FirmwareComponent, 5> CV3_COMPONENTS{
    FirmwareComponent::ATF, FirmwareComponent::UEFI, FirmwareComponent::NIC, FirmwareComponent::BMC,
    FirmwareComponent::CEC};

std::map<FirmwareComponent, std::map<DeviceType, std::string>> build_target_mapping() {
    std::map<FirmwareComponent, std::map<DeviceType, std::string>> out;
    for (const auto& row : TARGET_KEYS) {
        out[row.component] = {{DeviceType::CV2, std::string(row.cv2)}, {DeviceType::CV3, std::string(row.cv3)}};
    }
    return out;
}

}  // namespace

const std::map<std::string, DeviceType, std::less<>> DEVICE_TYPE_MAP{
    {"cv2", DeviceType::CV2},
    {"cv3", DeviceType::CV3},
};

const std::map<std::string, DeviceMode, std::less<>> DEVICE_MODE_MAP{
    {"dpu", DeviceMode::DPU},
    {"nic", DeviceMode::NIC},
};

// Built during static initialisation, so initialisers in other files must not rely on it; they can
// call get_target_fw_key instead.
const std::map<FirmwareComponent, std::map<DeviceType, std::string>> COMPONENT_TARGET_MAPPING =
    build_target_mapping();

const std::map<DeviceType, std::vector<FirmwareComponent>> SUPPORTED_COMPONENTS{
    {DeviceType::CV2, std::vector<FirmwareComponent>(CV2_COMPONENTS.begin(), CV2_COMPONENTS.end())},
    {DeviceType::CV3, std::vector<FirmwareComponent>(CV3_COMPONENTS.begin(), CV3_COMPONENTS.end())},
};

const std::string& get_target_fw_key(FirmwareComponent component, DeviceType device_type) {
    // Function-local copies keep this usable before the namespace tables exist.
    static const auto mapping = build_target_mapping();
    // .at() is the lookup error for a value outside the table.
    return mapping.at(component).at(device_type);
}

bool is_component_supported(FirmwareComponent component, DeviceType device_type) {
    switch (device_type) {
        case DeviceType::CV2:
            return std::find(CV2_COMPONENTS.begin(), CV2_COMPONENTS.end(), component) != CV2_COMPONENTS.end();
        case DeviceType::CV3:
            return std::find(CV3_COMPONENTS.begin(), CV3_COMPONENTS.end(), component) != CV3_COMPONENTS.end();
    }
    // Reached for a value that is neither CV2 nor CV3, such as a bad cast; the text is then
    // "DeviceType.?".
    throw std::out_of_range(to_string(device_type));
}

}  // namespace orvo_installer::utils::device
