// YAML text of the result documents.
//
// The documents are built as nlohmann::ordered_json and written here in one
// fixed block style: keys in insertion order, an indentation step of two
// blanks, sequences under a mapping key written at the key's own indentation
// ("- " not indented further), empty collections inline as "[]" and "{}",
// null/true/false, and every text in the plainest style that a YAML 1.1
// reader reads back as the same text (plain, else single-quoted with ''
// doubling, else double-quoted with escapes).  No line-width limit applies,
// so no scalar is ever folded over several lines; a text holding a line
// break is never written plain.
//
// The rules follow the widely used PyYAML emitter (yaml.dump with
// default_flow_style=False, sort_keys=False, width unlimited), so documents
// read exactly like the ones earlier versions of the tool wrote.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvo_installer::utils::output {

struct YamlEmitOptions {
    // Non-ASCII characters written as they are (true) or escaped in a
    // double-quoted scalar (false).
    bool allow_unicode = true;
    // A text for which this returns true is written plain where it would
    // otherwise be single-quoted.  Applies to whole scalars only, keys and
    // values alike.
    std::function<bool(std::string_view)> force_plain;
};

// The YAML text of one document: no "---"/"..." markers for a collection
// root, every line ending with "\n".  A whole number too large for 64 bits
// read from a MIDV document (a binary value of the big-integer subtype) is
// written as its digits; any other value without a YAML form (binary,
// discarded) throws std::invalid_argument.
std::string yaml_dump(const nlohmann::ordered_json& document, const YamlEmitOptions& options = {});

// Whether a plain scalar with this text would be read by a YAML 1.1 reader
// as something other than a string (bool, int, float, null, timestamp,
// merge "<<", value "=").
bool yaml11_resolves_as_non_string(std::string_view text);

}  // namespace orvo_installer::utils::output
