#include "orvo_installer/utils/device/device_types.hpp"

#include <algorithm>
#include <cstdio>

namespace orvo_installer::utils::device {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length
// (an invalid byte is returned as itself with length 1 and flagged).
struct Decoded {
    char32_t cp;
    std::size_t len;
    bool valid;
};

Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return {b0, 1, false};
    if (i + len > s.size()) return {b0, 1, false};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {b0, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len, true};
}

void append_hex(std::string& out, const char* fmt, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, fmt, value);
    out += buf;
}

}  // namespace

std::string py_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        const std::string_view raw = text.substr(i, d.len);
        i += d.len;
        if (!d.valid) {
            // Not text Python could hold; show the byte the way bytes are shown.
            append_hex(out, "\\x%02x", static_cast<unsigned>(d.cp));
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
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0xAD) {
            append_hex(out, "\\x%02x", static_cast<unsigned>(c));
        } else if (c == 0x2028 || c == 0x2029) {
            append_hex(out, "\\u%04x", static_cast<unsigned>(c));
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
    throw std::out_of_range(to_string(device_type));
}

}  // namespace orvo_installer::utils::device
