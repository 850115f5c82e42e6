// Per-device configuration files for cvb-install.
//
// The operator hands the tool one configuration file (--config-file); each
// DPU gets its own text of variable lines (NAME=value) and method blocks
// (name() { ... }) in /tmp/<gatvo channel>-cv.cfg, whose path is recorded in
// the DPU's device_config_file.  Two input formats, chosen by the file-name
// extension (any case):
//   .yaml / .yml  settings for every DPU ("global_configs") and per gatvo
//                 channel ("gatvo"), each with "variables" and "methods";
//                 plain scalars are typed by YAML 1.1 rules (yes/no/on/off
//                 are flags, unquoted numbers are numbers);
//   .cfg          the legacy text, where lines prefixed "GATVO<n>_" override
//                 a variable or name a method for one channel only.
// Any other extension is an error (std::invalid_argument) that ends the run.
// A document of the wrong shape, an unreadable file or invalid YAML throws
// std::runtime_error.  YAML is read as YAML 1.1 reads it (yaml_loader: the
// reference parser libyaml, one document).
//
// A configuration file is data: reading one costs time and memory in
// proportion to its size.  An alias shares the value of its anchor instead
// of copying it; a node that holds an alias of itself (directly or through a
// merge key) is an error, and so is a document whose aliases would make the
// text that is written out grow beyond a fixed multiple of the file's size.
// A scalar that nothing reads costs only its typing: an integer is turned
// into decimal digits only where it is written out (or is a key of a mapping
// that is kept), and one of more than 4300 decimal digits is an error there.
// Impossible dates and times are errors; timestamp keys are equal when they
// name the same date, or the same date and time (the same instant, where a
// zone is given); the double-quoted escapes \N and \_ are U+0085 and U+00A0
// in UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo_installer::utils::device {
class CVDevice;
}

namespace orvo_installer::utils::installation {

// A value of the YAML configuration document, typed as a YAML 1.1 safe
// loader types it.
struct ConfigValue {
    enum class Kind { NONE, BOOL, INT, FLOAT, STR, SEQ, MAP, OTHER };
    // Values are shared: every alias of an anchor holds the anchor's value.
    using Ptr = std::shared_ptr<const ConfigValue>;

    Kind kind = Kind::NONE;
    // STR: the text.  INT: the integer as written, in any base (0x1F,
    // 017, 0b101, 1_000, 1:30), turned into decimal digits only by str()
    // (at most 4300 digits; more is an error); a key of a mapping holds
    // its decimal digits already where they are short enough.  OTHER (dates, binary): the
    // scalar as written.
    std::string text;
    bool boolean = false;  // BOOL
    double number = 0.0;   // FLOAT
    std::vector<Ptr> items;                    // SEQ
    std::vector<std::pair<Ptr, Ptr>> entries;  // MAP, in document order, keys unique

    // The value under a text key of a mapping, or nullptr (also for a
    // value that is not a mapping).
    const ConfigValue* get(std::string_view key) const;
    // The value's plain text form: text as is, 12, 2.0, True, None,
    // ['a', 1], {'k': 'v'}.  Throws std::runtime_error for an integer whose
    // decimal text would be longer than 4300 digits.
    std::string str() const;
};

// Writes one configuration file per DPU that has a gatvo channel and sets
// its device_config_file; a DPU without a channel gets an error line and is
// skipped.  Throws std::invalid_argument("Unsupported configuration file
// format: <ext>") for any extension other than .yaml, .yml and .cfg.
void generate_device_cfg(const std::vector<device::CVDevice*>& cv_devices, const std::string& config_file_path);

// Reads and parses the YAML file (one document; no tags beyond the standard
// ones).  The file is read in pieces, each checked as it comes, so that one
// that is no text is refused at its first bad byte (bytes that are no UTF-8,
// or a character YAML forbids) without reading on.  An empty file gives a
// NONE value.  The whole document is checked
// (tags, typed scalars, keys, merge keys, self-reference), but only what the
// text for a DPU reads is kept: at the top level "global_configs" and
// "gatvo", in those their "variables" and "methods" (the channel entries of
// "gatvo" by their text keys), every variable whole, and of each method its
// "command".  A list found where a mapping is read is kept without its items.
ConfigValue _load_yaml_config(const std::string& config_file_path);

// The configuration text for the DPU on channel gatvo_id: merged variables
// (global order, device values, then the device's own extras), an empty
// line, merged method blocks; lines joined by "\n".
std::string _generate_ini_content_from_yaml(const ConfigValue& config_yaml, const std::string& gatvo_id);

// The configuration text of a legacy file for one channel: its overrides,
// an empty line, "# ORIGINAL-CONFIG-CONTENT", an empty line, then the file's
// lines without those the variable overrides replace.  A missing file
// prints "ERROR: File '<path>' not found." and ends the process with status
// 1 (core::exit_request); other read failures throw std::runtime_error.
std::string _legacy_config_processor(const std::string& config_file_path, const std::string& gatvo);

}  // namespace orvo_installer::utils::installation
