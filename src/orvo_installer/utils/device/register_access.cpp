/*
 * Queries device registers by running kvtreg through the shell and decodes the printed tables. The
 * functions in register_decode build the commands and turn output into values without running
 * anything; the RegisterOperations methods run a command, write its output to a log file and pass
 * it to those decoders. Version strings are rebuilt from register words, whereas the MIDV query
 * joins the characters of several parts into one JSON text and parses it. Whole numbers beyond 64
 * bits are carried through that JSON as tagged binary values, so they must be written with
 * dump_keeping_big_integers to come out as numbers.
 */
#include "orvo_installer/utils/device/register_access.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/cv_utils.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"

namespace orvo_installer::utils::device {

namespace pt = probe_text;

namespace {

// A missing phase is logged under the name of UNKNOWN, so the log name always has a phase part.
std::string phase_text(std::optional<InstallationPhase> phase) {
  return std::string(value(phase.value_or(InstallationPhase::UNKNOWN)));
}

std::string state_text(bool query_pending) { return query_pending ? "pending" : "running"; }

// One "<name>[<digits>] <ws> | <ws> 0x<hex>" match.
struct IndexedWord {
  std::string index;  // decimal digits as printed
  std::string hex;    // the hexadecimal digits after "0x"
};

// Every non-overlapping match of `name\[(\d+)\]\s+\|\s+(0x[0-9a-fA-F]+)`.
std::vector<IndexedWord> find_indexed_words(std::string_view text, std::string_view name) {
  std::vector<IndexedWord> words;
  std::string head = std::string(name) + "[";
  std::size_t pos = 0;
  while ((pos = text.find(head, pos)) != std::string_view::npos) {
    std::size_t i = pos + head.size();
    std::size_t nd = pt::digit_run(text, i);
    bool ok = nd > 0;
    std::size_t j = i + nd;
    if (ok) ok = j < text.size() && text[j] == ']';
    if (ok) {
      ++j;
      std::size_t k = pt::skip_spaces(text, j);
      // k > j demands at least one white-space character before the bar, and m > k + 1 below
      // demands one after it. "version[0]| 0x41" therefore does not match.
      ok = k > j && k < text.size() && text[k] == '|';
      if (ok) {
        std::size_t m = pt::skip_spaces(text, k + 1);
        ok = m > k + 1 && m + 2 <= text.size() && text.compare(m, 2, "0x") == 0;
        if (ok) {
          std::size_t nh = pt::hex_run(text, m + 2);
          ok = nh > 0;
          if (ok) {
            words.push_back({std::string(text.substr(i, nd)), std::string(text.substr(m + 2, nh))});
            // Resumes after the matched word, which keeps matches from overlapping.
            pos = m + 2 + nh;
            continue;
          }
        }
      }
    }
    // A failed match moves on by one byte only, so a proper match that begins inside the rejected
    // stretch is still found.
    pos += 1;
  }
  return words;
}

// Compares decimal digit strings by numeric value.
bool numeric_less(const std::string& a, const std::string& b) {
  auto trim = [](const std::string& s) {
    std::size_t f = s.find_first_not_of('0');
    return f == std::string::npos ? std::string("0") : s.substr(f);
  };
  std::string ta = trim(a), tb = trim(b);
  // With leading zeros gone, the longer string is the larger number, and equal lengths compare as
  // text. So "9" sorts before "10", and an index of any length is compared without integer
  // overflow.
  if (ta.size() != tb.size()) return ta.size() < tb.size();
  return ta < tb;
}

std::string trim_index(const std::string& s) {
  std::size_t f = s.find_first_not_of('0');
  return f == std::string::npos ? std::string("0") : s.substr(f);
}

// Expects a hexadecimal digit; any other character falls through to the upper-case formula and
// gives a meaningless number.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

namespace register_decode {

// Maps a component name to the type index sent to the MISOC register. The match is exact and
// case-sensitive, and an unknown name gives nullopt, which get_misoc_version reports as an error.
std::optional<int> misoc_component_type(std::string_view component) {
  if (component == "ATF") return 0;
  if (component == "UEFI") return 1;
  if (component == "BMC") return 2;
  if (component == "CEC") return 3;
  return std::nullopt;
}

std::string misoc_command(std::string_view hqt_address, int type, bool query_pending) {
  return "kvtreg -d " + core::shell_quote(hqt_address) + " --reg_name MISOC --get --index type=" +
         std::to_string(type) + ",query_pending=" + (query_pending ? "1" : "0");
}

// The pipe supplies the letter n as the tool's standard input, so the command does not read from
// the terminal. query_pending selects the pending component instead of the running one.
std::string mcqi_command(std::string_view hqt_address, bool query_pending) {
  return "printf \"n\" | kvtreg -d " + core::shell_quote(hqt_address) +
         " --reg_name MCQI --set \"info_type=1,data_size=0x34,offset=0\" "
         "--indexes=\"component_index=0,device_index=1,read_pending_component=" +
         (query_pending ? "1" : "0") + ",device_type=0\"";
}

std::string mfrl_command(std::string_view hqt_address) {
  return "kvtreg -d " + core::shell_quote(hqt_address) + " --reg_name MFRL --get";
}

std::string midv_base_command(std::string_view hqt_address) {
  return "kvtreg -d " + core::shell_quote(hqt_address) + " --reg_name MIDV --get";
}

std::string midv_part_command(std::string_view hqt_address, long long part_num) {
  return midv_base_command(hqt_address) + " --index part_number=" + std::to_string(part_num);
}

std::string device_log_prefix(std::string_view pci_address) {
  return "CV_" + core::replace_all(pci_address, ":", "_");
}

// Hand-written search for the pattern below. For each occurrence of the name it tries the literals
// that follow, and accepts one when white space follows the name, white space precedes the
// literal, and what lies between them can be matched by ".*".
bool misoc_query_not_available(std::string_view text) {
  // query_not_available\s+.*\s+0x00000001: "\s" also matches line breaks,
  // "." does not.
  static constexpr std::string_view kName = "query_not_available";
  static constexpr std::string_view kOne = "0x00000001";
  // Length of the white-space code point that ends at `end` (0 when none).
  auto space_before = [&](std::size_t end, std::size_t floor) -> std::size_t {
    // A UTF-8 code point has at most four bytes, so lengths one to four are tried backwards from
    // `end`, never reaching before `floor`.
    for (std::size_t len = 1; len <= 4 && len <= end - floor; ++len) {
      if (pt::space_length(text, end - len) == len) return len;
    }
    return 0;
  };
  std::size_t pos = 0;
  while ((pos = text.find(kName, pos)) != std::string_view::npos) {
    std::size_t q = pos + kName.size();
    std::size_t first = pt::space_length(text, q);
    if (first > 0) {
      std::size_t w_end = pt::skip_spaces(text, q);
      for (std::size_t c = text.find(kOne, q + first); c != std::string_view::npos; c = text.find(kOne, c + 1)) {
        // The white-space run [b, c) right before the literal.
        std::size_t b = c;
        std::size_t last = 0;
        while (std::size_t len = space_before(b, q)) {
          // Keeps the length of the white-space character nearest the literal, which the
          // all-white-space case below needs.
          if (b == c) last = len;
          b -= len;
        }
        if (b == c) continue;
        if (b <= w_end) {
          // Only white space lies between name and literal here, and the pattern needs two
          // separate white-space characters, one for each "\s+". With a single space, c is q + 1
          // and the test q + 1 <= q fails; with two spaces it becomes q + 1 <= q + 1 and holds.
          if (std::max(q + first, b) <= c - last) return true;
        } else {
          // The text between the two white-space runs has to fit "." and so may hold no line feed;
          // line breaks inside the runs themselves are allowed.
          if (text.substr(w_end, b - w_end).find('\n') == std::string_view::npos) return true;
          break;  // later literals lie beyond the same line break
        }
      }
    }
    pos += 1;
  }
  return false;
}

// Each word carries one character in its low byte. Words 0x41, 0x42 and 0x0 at indexes 0, 1 and 2
// give "AB".
std::string decode_misoc_words(std::string_view output) {
  std::vector<IndexedWord> words = find_indexed_words(output, "version");
  // Tools may print the words in another order, so they are sorted by numeric index; the stable
  // sort keeps words with the same index in printed order.
  std::stable_sort(words.begin(), words.end(),
                   [](const IndexedWord& a, const IndexedWord& b) { return numeric_less(a.index, b.index); });
  std::string bytes;
  for (const IndexedWord& w : words) {
    auto number = pt::parse_hex_number(w.hex);
    // A word that is zero as a whole ends the string, and later words are ignored. A word such as
    // 0x100 is not zero but adds a NUL byte, which is removed only at the ends.
    if (!number || number->zero) break;
    bytes.push_back(static_cast<char>(number->low_byte));
  }
  return pt::strip_nul(pt::decode_utf8_ignore(bytes));
}

// nullopt means the register reported the query as not available. An output without version words
// gives an empty string instead, so callers can tell the two apart.
std::optional<std::string> decode_misoc_output(std::string_view output) {
  if (misoc_query_not_available(output)) return std::nullopt;
  return decode_misoc_words(output);
}

// Unlike MISOC, each word here packs several characters. The hexadecimal digits of all words are
// joined and read two at a time: 0x34302e33 gives the bytes 34 30 2e 33, which is "40.3".
std::optional<std::string> decode_mcqi_output(std::string_view output) {
  std::vector<IndexedWord> words = find_indexed_words(output, "version_string");
  // One value per index (the last match), walked in ascending index order.
  std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)> by_index(numeric_less);
  for (const IndexedWord& w : words) by_index[trim_index(w.index)] = w.hex;
  if (by_index.empty()) return std::nullopt;
  std::string digits;
  for (const auto& [index, hex] : by_index) {
    auto number = pt::parse_hex_number(hex);
    std::string d = number ? number->digits : std::string("0");
    // Parsing dropped the leading zeros, so a single digit is padded back to a whole byte: 0x0
    // adds "00" and 0x5 adds "05".
    if (d.size() < 2) d = std::string(2 - d.size(), '0') + d;
    digits += d;
  }
  // An odd number of digits cannot be split into bytes, so no version is returned. This check also
  // keeps digits[i + 1] below in range.
  if (digits.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<char>(hexval(digits[i]) * 16 + hexval(digits[i + 1])));
  }
  std::string text = pt::strip_nul(pt::decode_utf8_ignore(bytes));
  // A string of nothing but NUL bytes, as from all-zero words, counts as no version.
  if (text.empty()) return std::nullopt;
  return text;
}

// Only the first line that holds both the field name and a bar decides. The result has three
// states: true for exactly 1 (printed as 0x00000001, for instance), false for any other number,
// and no value with a warning text when the field is missing or unreadable. Printing the warning
// is left to the caller.
MfrlParse parse_mfrl_output(std::string_view output, std::string_view pci_address) {
  for (const std::string& line : pt::split_newline(output)) {
    if (line.find("pci_rescan_required") == std::string::npos || line.find('|') == std::string::npos) continue;
    // The check above guarantees a bar in the line, so the optional returned by bar_value holds a
    // value and can be dereferenced.
    std::string value_text = *pt::bar_value(line);
    auto number = pt::parse_hex_number(value_text);
    if (!number) {
      return {std::nullopt, "WARN: Could not parse pci_rescan_required value '" + value_text + "' for " +
                                std::string(pci_address)};
    }
    return {!number->negative && number->digits == "1", std::nullopt};
  }
  return {std::nullopt, "WARN: pci_rescan_required field not found in MFRL register for " + std::string(pci_address)};
}

// The field name is matched anywhere in the line, and the first matching line that also has a bar
// wins. Lines naming the field without a bar, such as headings, are passed over.
std::optional<std::string> midv_field_text(std::string_view output, std::string_view field) {
  for (const std::string& line : pt::split_newline(output)) {
    if (line.find(field) == std::string::npos) continue;
    auto value_text = pt::bar_value(line);
    if (!value_text) continue;
    return value_text;
  }
  return std::nullopt;
}

// Entries stay in printed order and their indexes are not looked at, unlike the MISOC words. Lines
// whose value is not a hexadecimal number are skipped.
std::vector<pt::HexNumber> midv_part_entries(std::string_view output) {
  std::vector<pt::HexNumber> entries;
  for (const std::string& line : pt::split_newline(output)) {
    if (line.find("version[") == std::string::npos) continue;
    auto value_text = pt::bar_value(line);
    if (!value_text) continue;
    if (auto number = pt::parse_hex_number(*value_text)) entries.push_back(*number);
  }
  return entries;
}

std::string midv_rebuild_text(const std::vector<pt::HexNumber>& entries) {
  std::string latin1;
  for (const pt::HexNumber& n : entries) {
    // The first zero entry ends the text. The caller passes the entries of all parts in one list,
    // so a zero in an early part also cuts off the parts after it.
    if (n.zero) break;
    latin1.push_back(static_cast<char>(n.low_byte));
  }
  return pt::latin1_to_utf8(latin1);
}

}  // namespace register_decode

// ---------------------------------------------------------------------------

std::optional<std::string> RegisterOperations::get_misoc_version(const CVDevice& device,
                                                                 std::string_view required_component,
                                                                 bool query_pending,
                                                                 std::optional<InstallationPhase> installation_phase) {
  // The MISOC query is made for cv3 devices only; for other types nullopt comes back without
  // running a command or printing anything.
  if (device.cv_type() != "cv3") return std::nullopt;
  auto type = register_decode::misoc_component_type(required_component);
  if (!type) {
    core::print("ERROR: Unknown version type: " + std::string(required_component));
    return std::nullopt;
  }
  std::string cmd = register_decode::misoc_command(device.hqt_address().value_or(""), *type, query_pending);
  auto [output, status] = core::run_command(cmd);
  std::string log_name = register_decode::device_log_prefix(device.cv_pci_address()) + "_misoc_" +
                         core::lower(required_component) + "_" + phase_text(installation_phase) + "_" +
                         state_text(query_pending);
  // The log is written before the status is looked at, so the output of a failed command is kept
  // for diagnosis.
  write_to_file(log_name, cmd, output, &device);
  // A failing status ends only the query for the running version. For a pending version the output
  // is decoded regardless of the status, and the decoder settles whether there is a value.
  if (status != 0 && !query_pending) return std::nullopt;
  return register_decode::decode_misoc_output(output);
}

std::optional<std::string> RegisterOperations::get_mcqi_version(const CVDevice& device, bool query_pending,
                                                                std::optional<InstallationPhase> installation_phase) {
  std::string cmd = register_decode::mcqi_command(device.hqt_address().value_or(""), query_pending);
  auto [output, status] = core::run_command(cmd);
  std::string log_name = register_decode::device_log_prefix(device.cv_pci_address()) + "_mcqi_nic_fw_" +
                         phase_text(installation_phase) + "_" + state_text(query_pending);
  write_to_file(log_name, cmd, output, &device);
  // The same status rule as in get_misoc_version applies: a failure is final for the running
  // version but not for the pending one.
  if (status != 0 && !query_pending) return std::nullopt;
  return register_decode::decode_mcqi_output(output);
}

// Searches in three passes from the most to the least detailed message, each over the whole text,
// so an error with a syndrome on a late line is preferred to a bare error code on an early one.
// Gives nullopt when no pass finds anything.
std::optional<std::string> RegisterOperations::_extract_syndrome_number(std::string_view text) {
  static constexpr std::string_view kIcmd = "ICMD error 0x";
  static constexpr std::string_view kSyndrome = "syndrome number is: 0x";
  // 1. "ICMD error (0x..):.*syndrome number is: (0x..)" on one line; the
  //    greedy ".*" takes the last syndrome of that line.
  std::size_t pos = 0;
  while ((pos = text.find(kIcmd, pos)) != std::string_view::npos) {
    std::size_t h = pos + kIcmd.size();
    std::size_t nh = pt::hex_run(text, h);
    if (nh > 0 && h + nh < text.size() && text[h + nh] == ':') {
      std::size_t line_end = text.find('\n', h + nh);
      if (line_end == std::string_view::npos) line_end = text.size();
      std::string_view rest = text.substr(h + nh + 1, line_end - (h + nh + 1));
      std::size_t s = rest.rfind(kSyndrome);
      // Walks backwards from the last syndrome label of the line until one is followed by
      // hexadecimal digits.
      while (s != std::string_view::npos) {
        std::size_t sh = s + kSyndrome.size();
        std::size_t ns = pt::hex_run(rest, sh);
        if (ns > 0) {
          return "ICMD error 0x" + std::string(text.substr(h, nh)) + ", syndrome: 0x" +
                 std::string(rest.substr(sh, ns));
        }
        // At position 0, s - 1 would wrap round to the largest value and rfind would start again
        // from the end, so the loop would never finish.
        if (s == 0) break;
        s = rest.rfind(kSyndrome, s - 1);
      }
    }
    pos += 1;
  }
  // 2. "ICMD error (0x..)".
  pos = 0;
  while ((pos = text.find(kIcmd, pos)) != std::string_view::npos) {
    std::size_t h = pos + kIcmd.size();
    std::size_t nh = pt::hex_run(text, h);
    if (nh > 0) return "ICMD error 0x" + std::string(text.substr(h, nh));
    pos += 1;
  }
  // 3. The first line that begins with "-E-" once trimmed.
  for (const std::string& line : pt::split_newline(text)) {
    std::string trimmed = core::strip(line);
    if (trimmed.rfind("-E-", 0) == 0) return trimmed;
  }
  return std::nullopt;
}

// nullopt means that the answer is unknown (no address, failed command or unreadable field) and
// must not be taken for false.
std::optional<bool> RegisterOperations::get_mfrl_pci_rescan_required(const CVDevice& device) {
  auto hqt = device.hqt_address();
  if (!hqt || hqt->empty()) return std::nullopt;
  std::string pci = device.cv_pci_address();
  std::string cmd = register_decode::mfrl_command(*hqt);
  auto [output, status] = core::run_command(cmd);
  write_to_file(register_decode::device_log_prefix(pci) + "_mfrl_pci_rescan_check", cmd, output, &device);
  if (status != 0) {
    auto diagnostic = _extract_syndrome_number(output);
    if (diagnostic) {
      core::print("WARN: Failed to query MFRL register for " + pci + ": " + *diagnostic);
    } else {
      core::print("WARN: Failed to query MFRL register for " + pci);
    }
    return std::nullopt;
  }
  register_decode::MfrlParse parsed = register_decode::parse_mfrl_output(output, pci);
  if (parsed.warning) core::print(*parsed.warning);
  return parsed.rescan_required;
}

namespace {

// Builds the document as nlohmann's own reader does (a repeated key keeps its
// first place and takes the later value), except that a whole number too
// large for 64 bits, which the reader offers as a float, keeps its digits.
class MidvDocumentBuilder {
 public:
  using json = nlohmann::ordered_json;

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    // The reader passes the number's original text along with the float. Without a point or
    // exponent it was a whole number outside the 64-bit range, such as 18446744073709551616, whose
    // digits a double could not hold exactly.
    if (text.find_first_of(".eE") == json::string_t::npos) return add(big_integer(text));
    return add(v);
  }
  bool string(json::string_t& v) { return add(v); }
  bool binary(json::binary_t& v) { return add(json::binary(v)); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    // Indexing creates the member or finds the one already there, which gives a repeated key its
    // first place and its last value. The pointer is used by the place call for the value that
    // follows, before anything else can be added to this object.
    pending_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse report failure instead of throwing, so the caller can try its
  // next candidate.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  // Stores a value where the parse stands (as the root, at the end of the open array or under the
  // pending key) and returns its address. The addresses on stack_ stay valid because only the
  // innermost open container grows, and growing it moves only its already closed children.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      return &stack_.back()->back();
    }
    *pending_ = std::move(v);
    return pending_;
  }
  bool add(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    // The container is put into its parent first and then pushed by address, so its children are
    // written straight into the final document.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  json* pending_ = nullptr;
};

void dump_into(std::string& out, const nlohmann::ordered_json& v, int indent, bool ensure_ascii, int level) {
  // This must come before the general case, which would write the tagged value as a binary object
  // rather than as a number.
  if (auto digits = big_integer_digits(v)) {
    out += *digits;
    return;
  }
  const bool object = v.is_object();
  // Scalars and empty containers go to the library's own writer, so "{}" and "[]" stay on one line
  // at any indentation.
  if (!(object || v.is_array()) || v.empty()) {
    out += v.dump(-1, ' ', ensure_ascii);
    return;
  }
  auto newline = [&](int depth) {
    // A negative indent means compact output: no line breaks, and no space after the colon.
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  };
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    newline(level + 1);
    if (object) {
      // The key is wrapped in a JSON value so that it gets the same quoting and escaping as any
      // other string.
      out += nlohmann::ordered_json(it.key()).dump(-1, ' ', ensure_ascii);
      out += indent < 0 ? ":" : ": ";
    }
    dump_into(out, *it, indent, ensure_ascii, level + 1);
  }
  newline(level);
  out += object ? '}' : ']';
}

}  // namespace

// JSON values here have no integer type wider than 64 bits, so the digits, with any minus sign,
// are kept as bytes under a subtype of their own. big_integer_digits recognises them by that
// subtype.
nlohmann::ordered_json big_integer(std::string_view digits) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

std::optional<std::string> big_integer_digits(const nlohmann::ordered_json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != BIG_INTEGER_SUBTYPE) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::string dump_keeping_big_integers(const nlohmann::ordered_json& document, int indent, bool ensure_ascii) {
  std::string out;
  dump_into(out, document, indent, ensure_ascii, 0);
  return out;
}

// Tries up to three cuts of the text, from the narrowest, and returns the first that parses
// completely. Text around the outermost braces, as in "xx{...}yy", is dropped by the first cut.
MidvResult RegisterOperations::_parse_json_with_fallback_strategies(std::string_view ascii_string) {
  std::size_t first = ascii_string.find('{');
  std::size_t last = ascii_string.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos) {
    return {std::nullopt, std::string("No JSON boundaries found in MIDV data")};
  }
  std::vector<std::string_view> candidates;
  // When the last "}" comes before the first "{", the length would underflow, so an empty
  // candidate takes its place and is skipped in the loop.
  candidates.push_back(last >= first ? ascii_string.substr(first, last - first + 1) : std::string_view{});
  candidates.push_back(ascii_string.substr(0, last + 1));
  candidates.push_back(ascii_string.substr(first));
  for (std::string_view candidate : candidates) {
    std::string text = core::strip(candidate);
    if (text.empty()) continue;
    // Each candidate gets a fresh builder, so a failed attempt leaves no half-built document
    // behind for the next.
    MidvDocumentBuilder builder;
    if (nlohmann::ordered_json::sax_parse(text, &builder)) return {builder.take(), std::nullopt};
  }
  return {std::nullopt, std::string("All JSON parsing strategies failed")};
}

// Works in three steps: a base query gives the number of parts, each part is read in turn, and the
// joined characters are parsed as JSON. The result holds either the document or an error text, and
// standard exceptions raised along the way are turned into an error text as well.
MidvResult RegisterOperations::get_midv_information(const CVDevice& device) {
  std::string pci = device.cv_pci_address();
  auto hqt = device.hqt_address();
  if (!hqt || hqt->empty()) {
    core::print("ERROR: No HQT address available for device " + pci);
    return {std::nullopt, std::string("No HQT address available")};
  }
  std::string prefix = register_decode::device_log_prefix(pci);
  auto fail = [&](const std::string& error_msg) -> MidvResult {
    core::print("ERROR: " + error_msg + " for " + pci);
    return {std::nullopt, error_msg};
  };
  try {
    std::string base_cmd = register_decode::midv_base_command(*hqt);
    auto [base_output, base_status] = core::run_command(base_cmd);
    write_to_file(prefix + "_midv_initial_query", base_cmd, base_output, &device);
    if (base_status != 0) {
      auto syndrome = _extract_syndrome_number(base_output);
      std::string error =
          syndrome ? *syndrome
                   : std::string("MIDV register access failed - device may not support MIDV or HQT tools unavailable");
      core::print("ERROR: Failed to query MIDV register for " + pci);
      core::print("       " + error);
      return {std::nullopt, error};
    }
    auto parts_text = register_decode::midv_field_text(base_output, "number_of_parts");
    if (!parts_text) {
      core::print("ERROR: Could not determine number_of_parts from MIDV register for " + pci);
      return {std::nullopt, std::string("Could not determine number_of_parts from MIDV register")};
    }
    // The count is read in base 16, so "0x10" means sixteen parts. A count of zero skips the loop,
    // and the empty text then ends in the error about missing JSON boundaries.
    auto number_of_parts = core::parse_int(*parts_text, 16);
    if (!number_of_parts) {
      return fail("Exception during MIDV extraction: invalid literal for int() with base 16: '" + *parts_text + "'");
    }
    std::vector<pt::HexNumber> complete_hex_data;
    for (long long part_num = 0; part_num < *number_of_parts; ++part_num) {
      // The base query is repeated before each part because the device may begin updating its data
      // between two reads; as soon as it reports that, the whole extraction stops and the parts
      // read so far are discarded.
      auto [check_output, check_status] = core::run_command(base_cmd);
      if (check_status == 0) {
        auto flag_text = register_decode::midv_field_text(check_output, "info_not_available");
        if (flag_text) {
          auto flag = pt::parse_hex_number(*flag_text);
          // Only a readable, non-zero flag stops the run; a missing or unreadable one is treated
          // as available.
          if (flag && !flag->zero) {
            std::string error = "ORVO information is currently not available. Please try again in a couple of minutes.";
            core::print("INFO: " + error);
            core::print("      Device " + pci + " may be initializing or updating internal data.");
            return {std::nullopt, error};
          }
        }
      } else {
        auto syndrome = _extract_syndrome_number(check_output);
        if (syndrome) return fail("Failed to check MIDV availability: " + *syndrome);
        return fail("Failed to check MIDV register availability");
      }
      std::string part_cmd = register_decode::midv_part_command(*hqt, part_num);
      auto [part_output, part_status] = core::run_command(part_cmd);
      write_to_file(prefix + "_midv_part_" + std::to_string(part_num), part_cmd, part_output, &device);
      if (part_status != 0) {
        core::print("ERROR: Failed to query MIDV part " + std::to_string(part_num) + " for " + pci);
        continue;
      }
      auto entries = register_decode::midv_part_entries(part_output);
      // Parts are appended in ascending number, which the rebuilt text depends on, since a JSON
      // token may be split across two parts.
      complete_hex_data.insert(complete_hex_data.end(), entries.begin(), entries.end());
    }
    std::string ascii_string = register_decode::midv_rebuild_text(complete_hex_data);
    // The inner try keeps ascii_string in reach, so the raw text can be logged when parsing or
    // writing the document throws; the outer handler could not do that.
    try {
      auto [document, parse_error] = _parse_json_with_fallback_strategies(ascii_string);
      if (!document) {
        std::string error = parse_error && !parse_error->empty() ? *parse_error : std::string("JSON parsing failed");
        core::print("ERROR: " + error + " for " + pci);
        write_to_file(prefix + "_midv_raw_ascii", "MIDV Raw ASCII Data", ascii_string, &device);
        return {std::nullopt, error};
      }
      // The document is written to the log before it is moved into the result below, because
      // afterwards it would be empty.
      write_to_file(prefix + "_midv_parsed_json", "MIDV JSON Data", dump_keeping_big_integers(*document, 2, true), &device);
      return {std::move(document), std::nullopt};
    } catch (const std::exception& e) {
      std::string error = std::string("Exception during JSON parsing: ") + e.what();
      core::print("ERROR: " + error + " for " + pci);
      write_to_file(prefix + "_midv_raw_ascii", "MIDV Raw ASCII Data", ascii_string, &device);
      return {std::nullopt, error};
    }
  } catch (const std::exception& e) {
    // Reached by exceptions from the queries and from decoding the parts, so callers get an error
    // result rather than the exception.
    return fail(std::string("Exception during MIDV extraction: ") + e.what());
  }
}

}  // namespace orvo_installer::utils::device
