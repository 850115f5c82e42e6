// The hardware register reads of one DPU, all through `kvtreg` against the
// DPU's hqt device node: MISOC (running/pending ATF, UEFI, BMC, CEC versions of
// a generation-3 DPU), MCQI (NIC firmware version), MFRL (does the DPU need a
// PCI rescan), MIDV (the component-information JSON document, read in parts).
//
// Every read runs its command once, saves the output as a command log in the
// DPU's log directory before judging the status, and reports a failed read by
// an absent result (and, for MFRL and MIDV, a printed line).  Nothing is kept
// between calls, so reads of different DPUs may run at the same time.
//
// The decoders are pure functions over the tool's text (namespace
// register_decode) so that they can be tested without a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvo_installer/utils/device/device_types.hpp"
#include "orvo_installer/utils/device/probe_text.hpp"

namespace orvo_installer::utils::device {

class CVDevice;

// The component-information document, or why there is none: exactly one
// member is present.
using MidvResult = std::pair<std::optional<nlohmann::ordered_json>, std::optional<std::string>>;

// A whole number of the MIDV document beyond 64 bits keeps its decimal
// digits: the JSON reader holds it as a binary value of subtype
// BIG_INTEGER_SUBTYPE whose bytes are the number's text (a "-" and digits),
// which JSON text never yields otherwise.  Printers write it as those digits.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x4249;
nlohmann::ordered_json big_integer(std::string_view digits);
// The digits of such a value; absent for every other value.
std::optional<std::string> big_integer_digits(const nlohmann::ordered_json& value);
// nlohmann's dump(indent, ' ', ensure_ascii) of a document, big integers
// written as their digits.  Throws as dump does (invalid UTF-8).
std::string dump_keeping_big_integers(const nlohmann::ordered_json& document, int indent, bool ensure_ascii);

class RegisterOperations {
 public:
  // Running (query_pending false) or pending version of "ATF", "UEFI", "BMC"
  // or "CEC" of a generation-3 DPU; may be the empty text; absent when the
  // register gives none.
  static std::optional<std::string> get_misoc_version(
      const CVDevice& device, std::string_view required_component, bool query_pending = false,
      std::optional<InstallationPhase> installation_phase = std::nullopt);

  // Running or pending NIC firmware version (both generations); never empty.
  static std::optional<std::string> get_mcqi_version(
      const CVDevice& device, bool query_pending = false,
      std::optional<InstallationPhase> installation_phase = std::nullopt);

  // The MIDV document or the error text (printed too).
  static MidvResult get_midv_information(const CVDevice& device);

  // Parses the rebuilt MIDV text, trying three cut-outs around its braces;
  // whole numbers beyond 64 bits become big_integer values.
  // A failure of the JSON reader other than a syntax error is thrown.
  static MidvResult _parse_json_with_fallback_strategies(std::string_view ascii_string);

  // One-line diagnostic of a failed kvtreg run, or absent.
  static std::optional<std::string> _extract_syndrome_number(std::string_view command_output);

  // True when MFRL's pci_rescan_required is 1, false for another number,
  // absent when it cannot be told.
  static std::optional<bool> get_mfrl_pci_rescan_required(const CVDevice& device);
};

namespace register_decode {

// The MISOC type index of a component text ("ATF" 0, "UEFI" 1, "BMC" 2,
// "CEC" 3), exact and upper case; absent for any other text.
std::optional<int> misoc_component_type(std::string_view component);

std::string misoc_command(std::string_view hqt_address, int type, bool query_pending);
std::string mcqi_command(std::string_view hqt_address, bool query_pending);
std::string mfrl_command(std::string_view hqt_address);
std::string midv_base_command(std::string_view hqt_address);
std::string midv_part_command(std::string_view hqt_address, long long part_num);

// "CV_" + the PCI address with ":" replaced by "_".
std::string device_log_prefix(std::string_view pci_address);

// True when the MISOC output says query_not_available is 1.
bool misoc_query_not_available(std::string_view output);
// The version[i] words, decoded as the MISOC read decodes them (the empty
// text when there is none); does not look at query_not_available.
std::string decode_misoc_words(std::string_view output);
// The MISOC result for an output that is to be scanned (steps after the
// status test): absent when query_not_available is 1, else the words.
std::optional<std::string> decode_misoc_output(std::string_view output);
// The MCQI result for an output that is to be scanned.
std::optional<std::string> decode_mcqi_output(std::string_view output);

// The outcome of parsing a successful MFRL read: the flag, or absent with the
// warning to print ("{pci}" stands for the address).
struct MfrlParse {
  std::optional<bool> rescan_required;
  std::optional<std::string> warning;
};
MfrlParse parse_mfrl_output(std::string_view output, std::string_view pci_address);

// The value text of the first "field ... | value" line of the output that
// names the field; absent when no line does.
std::optional<std::string> midv_field_text(std::string_view output, std::string_view field);
// The accepted part entries ("version[" lines with a base-16 value), in line order.
std::vector<probe_text::HexNumber> midv_part_entries(std::string_view output);
// The text rebuilt from the part entries: ends at the first zero, one ISO
// 8859-1 character per entry (its low byte), given as UTF-8.
std::string midv_rebuild_text(const std::vector<probe_text::HexNumber>& entries);

}  // namespace register_decode

}  // namespace orvo_installer::utils::device
