#include "orvo_installer/utils/installation/config_processor.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"

namespace orvo_installer::utils::installation {

namespace {

using Kind = ConfigValue::Kind;

// --- files ------------------------------------------------------------------------

std::string read_text_file(const std::string& path) {
    auto data = core::read_whole_file(path);
    if (!data) throw std::runtime_error(core::os_error_text(errno, path));
    if (!core::is_valid_utf8(*data)) throw std::runtime_error("'" + path + "' is not valid UTF-8 text");
    return *data;
}

// Replaces the file: a stale file (or a link planted in its place) is
// removed first, then the file is created anew, exclusively, without
// following links, readable by its owner only.
void write_device_file(const std::string& path, const std::string& content) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(core::os_error_text(errno, path));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(core::os_error_text(errno, path));
    if (!core::write_all(fd, content)) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(core::os_error_text(err, path));
    }
    if (::close(fd) != 0) throw std::runtime_error(core::os_error_text(errno, path));
}

// os.path.splitext's extension of the last path component, lower-cased.
std::string file_extension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    for (std::size_t i = start; i < dot; ++i) {
        if (path[i] != '.') return core::lower(path.substr(dot));
    }
    return "";
}

// --- integers -----------------------------------------------------------------------

// An integer is kept as written and turned into decimal digits only when it
// is written out (or is the key of a mapping that is kept), so that one
// nobody reads costs no more than its typing.  Its decimal text may be at
// most MAX_INT_DIGITS digits long, Python's own limit for int-to-text
// conversion; longer is an error.
constexpr std::size_t MAX_INT_DIGITS = 4300;

// A non-negative integer of at most about MAX_INT_DIGITS decimal digits,
// built a chunk of digits at a time.
class BigUint {
public:
    // number = number * factor + addend, factor and addend below 2^32.
    void mul_add(std::uint32_t factor, std::uint32_t addend) {
        std::uint64_t carry = addend;
        for (auto& limb : limbs_) {
            const std::uint64_t v = std::uint64_t(limb) * factor + carry;
            limb = static_cast<std::uint32_t>(v % 1000000000u);
            carry = v / 1000000000u;
        }
        while (carry) {
            limbs_.push_back(static_cast<std::uint32_t>(carry % 1000000000u));
            carry /= 1000000000u;
        }
    }
    std::string to_decimal(bool negative) const {
        std::string out = std::to_string(limbs_.back());
        for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
            const std::string part = std::to_string(limbs_[i]);
            out += std::string(9 - part.size(), '0') + part;
        }
        if (negative && out != "0") out.insert(out.begin(), '-');
        return out;
    }

private:
    std::vector<std::uint32_t> limbs_{0};  // base 1e9, least significant first
};

bool all_of_chars(std::string_view s, std::string_view allowed) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

constexpr std::string_view DEC = "0123456789";
constexpr std::string_view DEC_ = "0123456789_";

// [0-5]?[0-9]
bool is_sexagesimal_part(std::string_view p) {
    if (p.size() == 1) return all_of_chars(p, DEC);
    return p.size() == 2 && p[0] >= '0' && p[0] <= '5' && all_of_chars(p.substr(1), DEC);
}

// [1-9][0-9_]*(?::[0-5]?[0-9])+ (the sign already taken off).
bool is_sexagesimal_int(std::string_view b) {
    auto parts = core::split(b, ":");
    if (parts.size() < 2 || parts[0].empty() || parts[0][0] < '1' || parts[0][0] > '9' ||
        !all_of_chars(parts[0], DEC_))
        return false;
    return std::all_of(parts.begin() + 1, parts.end(), [](const std::string& p) { return is_sexagesimal_part(p); });
}

std::string_view without_sign(std::string_view s) {
    return (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
}

// YAML 1.1 int forms: 0b..., 0..., decimal, 0x..., sexagesimal.
bool matches_int(std::string_view s) {
    const std::string_view b = without_sign(s);
    if (b.empty()) return false;
    if (b.size() > 2 && b.substr(0, 2) == "0b") return all_of_chars(b.substr(2), "01_");
    if (b.size() > 2 && b.substr(0, 2) == "0x") return all_of_chars(b.substr(2), "0123456789abcdefABCDEF_");
    if (b == "0") return true;
    if (b[0] == '0') return all_of_chars(b.substr(1), "01234567_");
    if (b[0] >= '1' && b[0] <= '9' && all_of_chars(b, DEC_)) return true;
    return is_sexagesimal_int(b);
}

unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    return unsigned(c - 'A' + 10);
}

// Shows at most the start of a long scalar in a message.
std::string excerpt(std::string_view text) {
    constexpr std::size_t SHOWN = 40;
    if (text.size() <= SHOWN) return std::string(text);
    return std::string(text.substr(0, SHOWN)) + "... (" + std::to_string(text.size()) + " characters)";
}

[[noreturn]] void invalid_int(std::string_view original) {
    throw std::runtime_error("invalid integer in the configuration: '" + excerpt(original) + "'");
}

[[noreturn]] void int_too_long(std::string_view original) {
    throw std::runtime_error("integer in the configuration has more than " + std::to_string(MAX_INT_DIGITS) +
                             " decimal digits: '" + excerpt(original) + "'");
}

// An integer as written, taken apart: its sign, its base and its digits
// without the underscores and the base prefix (for base 60, all parts with
// their colons).
struct IntForm {
    bool negative = false;
    unsigned base = 10;
    std::string digits;
};

// What the int constructor of a safe loader does to the text before it
// converts it; fails where that constructor fails (no digit after 0b or 0x).
// The text matches matches_int() already.
IntForm int_form(std::string_view original) {
    IntForm form;
    std::string value = core::replace_all(original, "_", "");
    form.negative = !value.empty() && value[0] == '-';
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) value.erase(0, 1);
    if (value == "0") {
        form.digits = "0";
    } else if (value.rfind("0b", 0) == 0 || value.rfind("0x", 0) == 0) {
        form.base = value[1] == 'b' ? 2 : 16;
        form.digits = value.substr(2);
        if (form.digits.empty()) invalid_int(original);
    } else if (!value.empty() && value[0] == '0') {
        form.base = 8;
        form.digits = value;
    } else if (value.find(':') != std::string::npos) {
        form.base = 60;
        form.digits = value;
    } else {
        form.digits = value;
    }
    return form;
}

// Types a scalar as an integer: checked as the constructor checks it, kept as written.
void check_int(std::string_view original) { int_form(original); }

// The decimal text of an integer as written (matches_int() holds), or none
// when it would be longer than MAX_INT_DIGITS digits.  The length is
// bounded before any conversion starts, so a conversion costs at most a
// fixed amount.
std::optional<std::string> decimal_within_bound(std::string_view original) {
    const IntForm form = int_form(original);
    const std::string& d = form.digits;
    const double LOG10_2 = 0.30102999566398120;
    if (form.base == 10) {
        if (d.size() > MAX_INT_DIGITS) return std::nullopt;
        return form.negative && d != "0" ? "-" + d : d;
    }
    BigUint number;
    if (form.base == 60) {
        // The first part in decimal, then one base-60 digit per part.
        const std::vector<std::string> parts = core::split(d, ":");
        // value >= 10^(len-1) * 60^(parts-1)
        const double at_least = double(parts[0].size() - 1) + double(parts.size() - 1) * std::log10(60.0);
        if (at_least >= double(MAX_INT_DIGITS)) return std::nullopt;
        for (std::size_t i = 0; i < parts[0].size(); i += 9) {
            const std::string_view chunk = std::string_view(parts[0]).substr(i, 9);
            std::uint32_t value = 0, factor = 1;
            for (char c : chunk) {
                value = value * 10 + digit_value(c);
                factor *= 10;
            }
            number.mul_add(factor, value);
        }
        for (std::size_t i = 1; i < parts.size(); ++i) number.mul_add(60, unsigned(std::stoul(parts[i])));
    } else {
        const unsigned bits_per_digit = form.base == 2 ? 1 : form.base == 8 ? 3 : 4;
        const std::size_t first = std::min(d.find_first_not_of('0'), d.size());
        const std::string_view significant = std::string_view(d).substr(first);
        // value >= 2^(bits-1)
        if (!significant.empty()) {
            const double bits = double(significant.size() - 1) * bits_per_digit +
                                std::floor(std::log2(double(digit_value(significant[0])))) + 1;
            if ((bits - 1) * LOG10_2 >= double(MAX_INT_DIGITS)) return std::nullopt;
        }
        // Chunks of digits worth at most 28 bits.
        const std::size_t per_chunk = 28 / bits_per_digit;
        for (std::size_t i = 0; i < significant.size(); i += per_chunk) {
            const std::string_view chunk = significant.substr(i, per_chunk);
            std::uint32_t value = 0;
            for (char c : chunk) value = value * form.base + digit_value(c);
            number.mul_add(std::uint32_t(1) << (bits_per_digit * chunk.size()), value);
        }
    }
    std::string out = number.to_decimal(form.negative);
    if (out.size() - (out[0] == '-' ? 1 : 0) > MAX_INT_DIGITS) return std::nullopt;
    return out;
}

// The decimal text of an integer as written, or an error when it would be
// longer than MAX_INT_DIGITS digits.
std::string int_decimal(std::string_view original) {
    std::optional<std::string> decimal = decimal_within_bound(original);
    if (!decimal) int_too_long(original);
    return std::move(*decimal);
}

// --- floats -------------------------------------------------------------------------

// [eE][-+][0-9]+ at the end of s from i; true when s ends at i or the
// exponent runs to the end.
bool optional_exponent(std::string_view s, std::size_t i) {
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    if (i + 1 >= s.size() || (s[i + 1] != '-' && s[i + 1] != '+')) return false;
    const std::string_view digits = s.substr(i + 2);
    return !digits.empty() && all_of_chars(digits, DEC);
}

// YAML 1.1 float forms as a safe loader resolves them: 1.5, 1., .5 (a digit
// right after the leading dot, no sign), 1.0e+3, 1:30.5, .inf, -.inf, .nan.
bool matches_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    const bool has_sign = !s.empty() && (s[0] == '-' || s[0] == '+');
    const std::string_view b = without_sign(s);
    if (b == ".inf" || b == ".Inf" || b == ".INF") return true;
    if (b.empty()) return false;
    if (b[0] == '.') {
        // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?, without a sign
        if (has_sign || b.size() < 2 || !(b[1] >= '0' && b[1] <= '9')) return false;
        std::size_t i = 2;
        while (i < b.size() && DEC_.find(b[i]) != std::string_view::npos) ++i;
        return optional_exponent(b, i);
    }
    if (!(b[0] >= '0' && b[0] <= '9')) return false;
    const std::size_t dot = b.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view whole = b.substr(0, dot);
    std::size_t i = dot + 1;
    while (i < b.size() && DEC_.find(b[i]) != std::string_view::npos) ++i;
    if (whole.find(':') != std::string_view::npos) {
        // [0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
        auto parts = core::split(whole, ":");
        if (!all_of_chars(parts[0], DEC_) || parts[0].empty()) return false;
        for (std::size_t k = 1; k < parts.size(); ++k)
            if (!is_sexagesimal_part(parts[k])) return false;
        return i == b.size();
    }
    return all_of_chars(whole, DEC_) && optional_exponent(b, i);
}

double parse_plain_double(const std::string& text, std::string_view original) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
        throw std::runtime_error("invalid float in the configuration: '" + std::string(original) + "'");
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero (as float() does).
        v = std::strtod(text.c_str(), nullptr);
    }
    return v;
}

// The float constructor of a safe loader.
double construct_float(std::string_view original) {
    std::string value = core::lower(core::replace_all(original, "_", ""));
    double sign = 1.0;
    if (!value.empty() && value[0] == '-') sign = -1.0;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) value.erase(0, 1);
    if (value == ".inf") return sign * INFINITY;
    if (value == ".nan") return NAN;
    if (value.find(':') != std::string::npos) {
        auto parts = core::split(value, ":");
        double result = 0.0, base = 1.0;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            result += parse_plain_double(*it, original) * base;
            base *= 60;
        }
        return sign * result;
    }
    return sign * parse_plain_double(value, original);
}

// --- typing of scalars ----------------------------------------------------------------

bool matches_timestamp(const std::string& s) {
    if (s.size() < 8 || s.size() > 64 || !(s[0] >= '0' && s[0] <= '9')) return false;
    static const std::regex pattern(
        "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
        "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
        "(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
        "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
    return std::regex_match(s, pattern);
}

// A timestamp as the timestamp constructor of a safe loader reads it:
//   YYYY-M[M]-D[D], optionally followed by T or blanks, H[H]:MM:SS, an
//   optional .fraction and an optional zone (blanks, then Z or +H[H][:MM]
//   or -H[H][:MM]); a single line feed may end the text.
// It must name a real day and time (no 2001-02-30, no hour 25, a zone less
// than a day away from UTC), as the date and time types it becomes check.
// Fails with an error when it does not.
void check_timestamp(std::string_view s) {
    const std::string original(s);
    const auto fail = [&]() {
        throw std::runtime_error("invalid timestamp in the configuration: '" + excerpt(original) + "'");
    };
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    std::size_t i = 0;
    const auto digits = [&](std::size_t min, std::size_t max) {
        std::size_t n = 0;
        unsigned value = 0;
        while (i < s.size() && n < max + 1 && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + unsigned(s[i] - '0');
            ++i;
            ++n;
        }
        if (n < min || n > max) fail();
        return value;
    };
    const auto expect = [&](char c) {
        if (i >= s.size() || s[i] != c) fail();
        ++i;
    };
    const unsigned year = digits(4, 4);
    expect('-');
    const unsigned month = digits(1, 2);
    expect('-');
    const unsigned day = digits(1, 2);
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0))
        fail();
    if (i == s.size()) return;
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else {
        if (s[i] != ' ' && s[i] != '\t') fail();
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    const unsigned hour = digits(1, 2);
    expect(':');
    const unsigned minute = digits(2, 2);
    expect(':');
    const unsigned second = digits(2, 2);
    if (hour > 23 || minute > 59 || second > 59) fail();
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) {
        // Blanks with no zone after them are no timestamp.
        if (s.back() == ' ' || s.back() == '\t') fail();
        return;
    }
    if (s[i] == 'Z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        ++i;
        const unsigned zone_hours = digits(1, 2);
        unsigned zone_minutes = 0;
        if (i < s.size() && s[i] == ':') {
            ++i;
            zone_minutes = digits(2, 2);
        }
        if (zone_hours * 60 + zone_minutes >= 24 * 60) fail();
    } else {
        fail();
    }
    if (i != s.size()) fail();
}

const std::vector<std::string_view> TRUE_WORDS{"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
const std::vector<std::string_view> FALSE_WORDS{"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};

bool in_words(const std::vector<std::string_view>& words, std::string_view s) {
    return std::find(words.begin(), words.end(), s) != words.end();
}

using Ptr = ConfigValue::Ptr;
using Entries = std::vector<std::pair<Ptr, Ptr>>;

std::shared_ptr<ConfigValue> make(Kind kind, std::string text = {}) {
    auto v = std::make_shared<ConfigValue>();
    v->kind = kind;
    v->text = std::move(text);
    return v;
}

Ptr make_bool(bool b) {
    auto v = make(Kind::BOOL);
    v->boolean = b;
    return v;
}

Ptr make_float(double d) {
    auto v = make(Kind::FLOAT);
    v->number = d;
    return v;
}

// A plain (unquoted, untagged) scalar, typed by the YAML 1.1 rules.
Ptr resolve_plain(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return make(Kind::NONE);
    if (in_words(TRUE_WORDS, s)) return make_bool(true);
    if (in_words(FALSE_WORDS, s)) return make_bool(false);
    if (matches_int(s)) {
        check_int(s);
        return make(Kind::INT, s);
    }
    if (matches_float(s)) return make_float(construct_float(s));
    if (matches_timestamp(s)) {
        check_timestamp(s);
        return make(Kind::OTHER, s);
    }
    return make(Kind::STR, s);
}

constexpr std::string_view STD_TAG = "tag:yaml.org,2002:";

[[noreturn]] void no_constructor(const std::string& tag) {
    throw std::runtime_error("could not determine a constructor for the tag '" + tag + "'");
}

// The standard tag's short name ("str", "map", ...) or "" for a non-specific tag.
std::string tag_name(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (tag.empty() || tag == "?" || tag == "!") return "";
    if (tag.rfind(STD_TAG, 0) == 0) return tag.substr(STD_TAG.size());
    no_constructor(tag);
}

bool is_merge_key(const YAML::Node& key) {
    return key.Type() == YAML::NodeType::Scalar && key.Tag() == "?" && key.Scalar() == "<<";
}

// The items of a list, or the keys and values of a mapping one after the
// other (key, value, key, value, ...); nothing for a scalar.  Kept apart from
// the functions that go down the document, which would otherwise hold
// yaml-cpp's heavy iterators on the stack at every level.
std::vector<YAML::Node> children_of(const YAML::Node& node) {
    std::vector<YAML::Node> children;
    if (node.Type() == YAML::NodeType::Sequence) {
        for (const auto& item : node) children.push_back(item);
    } else if (node.Type() == YAML::NodeType::Map) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            children.push_back(it->first);
            children.push_back(it->second);
        }
    }
    return children;
}

bool is_collection(const YAML::Node& node) {
    return node.Type() == YAML::NodeType::Sequence || node.Type() == YAML::NodeType::Map;
}

// yaml-cpp decodes the double-quoted escapes \N and \_ to the single bytes
// 0x85 and 0xA0, not to U+0085 and U+00A0 in UTF-8 (every other escape,
// \x.., \u.... and \U........ included, it writes in UTF-8).  All other text
// of a scalar is copied from the file, which is valid UTF-8, and no escape
// leaves half a character, so a byte that is no part of a well-formed UTF-8
// sequence can only be one of these two escapes of a double-quoted scalar:
// it becomes the character of that code point.  Any other scalar is left as
// it is.
std::string named_escapes_in_utf8(const std::string& s) {
    if (core::is_valid_utf8(s)) return s;
    std::string out;
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size();) {
        const core::Utf8Unit unit = core::decode_utf8_at(s, i);
        if (unit.valid) {
            out.append(s, i, unit.len);
            i += unit.len;
            continue;
        }
        const auto byte = static_cast<unsigned char>(s[i++]);
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
    return out;
}

Ptr convert_scalar(const YAML::Node& node) {
    if (node.Tag() == "?") return resolve_plain(node.Scalar());
    // Quoted, block or tagged: only a double-quoted one can hold escapes.
    const std::string s = named_escapes_in_utf8(node.Scalar());
    const std::string name = tag_name(node);
    if (name.empty() || name == "str") return make(Kind::STR, s);
    if (name == "int") {
        if (!matches_int(s)) invalid_int(s);
        check_int(s);
        return make(Kind::INT, s);
    }
    if (name == "timestamp") {
        check_timestamp(s);
        return make(Kind::OTHER, s);
    }
    if (name == "float") return make_float(construct_float(s));
    if (name == "bool") {
        const std::string l = core::lower(s);
        if (l == "yes" || l == "true" || l == "on") return make_bool(true);
        if (l == "no" || l == "false" || l == "off") return make_bool(false);
        throw std::runtime_error("invalid flag in the configuration: '" + s + "'");
    }
    if (name == "null") return make(Kind::NONE);
    if (name == "binary") return make(Kind::OTHER, s);
    no_constructor(node.Tag());
}

// The same node for every alias of an anchor: yaml-cpp hands out the
// anchor's own node for an alias, so the nodes share their data, and the
// address of the tag text inside that data tells them apart from all others
// (Node::is() compares the same thing, but gives nothing to hash).
const void* identity(const YAML::Node& node) { return &node.Tag(); }

[[noreturn]] void shape_error(const std::string& what) {
    throw std::runtime_error("Invalid configuration document: " + what);
}

// The entries of a mapping being built, with an index of their keys, so that
// a repeated key is found at once.  Keys are equal when they are texts (or
// dates, or both empty) of the same text, integers or flags of the same
// value (a flag counts as 1 or 0; an integer by its decimal text, whatever
// base it is written in), or numbers of which one is a float and both have
// the same value.  Only the keys of the mappings that are kept are put
// here, so only their integers are converted, and only those short enough
// to be written.
class EntryTable {
public:
    // Adds an entry; a repeated key keeps its first position and takes the last value.
    void put(Ptr key, Ptr value) {
        const Index index = index_of(*key);
        if (const auto at = find(index)) {
            entries_[*at].second = std::move(value);
            return;
        }
        const std::size_t at = entries_.size();
        if (index.is_float) {
            if (!std::isnan(index.number)) {  // NaN equals no key, not even itself
                floats_.emplace(index.number, at);
                numbers_.emplace(index.number, at);
            }
        } else {
            exact_.emplace(index.exact, at);
            if (index.is_integer) numbers_.emplace(index.number, at);
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }
    const Entries& entries() const { return entries_; }
    Entries take() { return std::move(entries_); }

private:
    struct Index {
        bool is_float = false;
        bool is_integer = false;  // an integer or a flag
        double number = 0.0;      // a float's or an integer's value
        std::string exact;        // by kind and text, for all but floats
    };
    static Index index_of(const ConfigValue& v) {
        Index index;
        switch (v.kind) {
            case Kind::FLOAT:
                index.is_float = true;
                index.number = v.number;
                return index;
            case Kind::INT:
            case Kind::BOOL: {
                std::optional<std::string> digits = v.kind == Kind::BOOL ? std::string(v.boolean ? "1" : "0")
                                                                         : decimal_within_bound(v.text);
                if (!digits) {
                    // Too long to be written: writing the key is an error
                    // wherever the mapping is written, so which entry it
                    // shares with an equal key cannot show.  It is told
                    // apart by its text, without converting it.
                    index.exact = "I" + v.text;
                    return index;
                }
                index.is_integer = true;
                index.number = std::strtod(digits->c_str(), nullptr);
                index.exact = "i" + *digits;
                return index;
            }
            case Kind::STR: index.exact = "s" + v.text; return index;
            case Kind::OTHER: index.exact = "o" + v.text; return index;
            default: index.exact = "n"; return index;  // NONE; lists and mappings are no keys
        }
    }
    template <typename Map, typename Key>
    static std::optional<std::size_t> lookup(const Map& map, const Key& key) {
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
    // Entries never hold two equal keys, so an integer key meets at most one
    // of an integer of its value and a float of its value.
    std::optional<std::size_t> find(const Index& k) const {
        if (k.is_float) return std::isnan(k.number) ? std::nullopt : lookup(numbers_, k.number);
        if (const auto at = lookup(exact_, k.exact)) return at;
        if (k.is_integer) return lookup(floats_, k.number);
        return std::nullopt;
    }

    Entries entries_;
    std::unordered_map<std::string, std::size_t> exact_;  // by kind and text
    std::unordered_map<double, std::size_t> floats_;      // float keys by value
    std::unordered_map<double, std::size_t> numbers_;     // the first numeric key of each value
};

// Where a value stands in the configuration document, which says what of it
// is read: a mapping keeps only the entries that are read below it, with
// the place of their values; a list is read only as a variable's value (or
// inside one).
enum class Place { DOCUMENT, LEVEL, CHANNELS, VARIABLES, METHODS, METHOD, VALUE };
constexpr std::size_t PLACES = 7;

// The place of the value under key in a mapping at place, or none when it is not read.
std::optional<Place> value_place(Place place, const ConfigValue& key) {
    const auto is = [&](std::string_view text) { return key.kind == Kind::STR && key.text == text; };
    switch (place) {
        case Place::DOCUMENT:
            if (is("global_configs")) return Place::LEVEL;
            if (is("gatvo")) return Place::CHANNELS;
            return std::nullopt;
        case Place::LEVEL:
            if (is("variables")) return Place::VARIABLES;
            if (is("methods")) return Place::METHODS;
            return std::nullopt;
        case Place::CHANNELS:
            if (key.kind == Kind::STR) return Place::LEVEL;
            return std::nullopt;
        case Place::VARIABLES: return Place::VALUE;
        case Place::METHODS: return Place::METHOD;
        case Place::METHOD:
            if (is("command")) return Place::VALUE;
            return std::nullopt;
        case Place::VALUE: return Place::VALUE;
    }
    return std::nullopt;
}

// Reads a parsed document into ConfigValues: check() goes once over every
// node of the document (each anchor's node once, however many aliases it
// has), build() converts what is read, each node once for each place it
// is read at.  The work is measured against the file's size: every value
// built and every entry put counts, and so does the length of the text that
// the variables and methods will be written as, since an alias written out
// is its anchor's text again.
class DocumentReader {
public:
    // The work allowed: a multiple of the file's size, and some room for small files.
    static constexpr std::uint64_t WORK_PER_BYTE = 16;
    static constexpr std::uint64_t WORK_ALLOWANCE = 1u << 20;

    // How deep values may be nested, counting the levels that aliases and
    // merge keys bring in: the values are built, written out and freed
    // level by level on the stack.
    static constexpr unsigned MAX_DEPTH = 1000;

    explicit DocumentReader(std::size_t file_size) : limit_(WORK_PER_BYTE * file_size + WORK_ALLOWANCE) {}

    // Fails on a tag or scalar that a safe loader rejects, a list or mapping
    // as a key, a merge key of no mapping, a node that holds an alias of
    // itself, and values nested more than MAX_DEPTH deep.  Also types every
    // scalar.
    void check(const YAML::Node& root) {
        struct Seen {
            bool open;
            unsigned depth;  // levels of the value, its own included, once done
        };
        struct Frame {
            const void* id;
            std::vector<YAML::Node> children;
            std::size_t next = 0;
            unsigned below = 0;  // the deepest child so far
        };
        std::unordered_map<const void*, Seen> seen;
        std::vector<Frame> stack;
        // A value that is done tells the one that holds it how deep it is.
        const auto done = [&](const void* id, unsigned depth) {
            if (depth > MAX_DEPTH) shape_error("its values are nested more than " + std::to_string(MAX_DEPTH) + " deep");
            seen[id] = Seen{false, depth};
            if (!stack.empty()) stack.back().below = std::max(stack.back().below, depth);
        };
        const auto open = [&](const YAML::Node& node) {
            check_node(node);
            Frame frame{identity(node), children_of(node), 0, 0};
            if (frame.children.empty()) return done(frame.id, 1);
            seen[frame.id] = Seen{true, 0};
            stack.push_back(std::move(frame));
        };
        open(root);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.children.size()) {
                const Frame finished = std::move(top);
                stack.pop_back();
                done(finished.id, finished.below + 1);
                continue;
            }
            const YAML::Node child = top.children[top.next++];
            const auto it = seen.find(identity(child));
            if (it == seen.end()) {
                open(child);
            } else if (it->second.open) {
                shape_error("the value at line " + std::to_string(child.Mark().line + 1) +
                            " holds an alias of itself");
            } else {
                top.below = std::max(top.below, it->second.depth);
            }
        }
    }

    Ptr read(const YAML::Node& root) { return build(root, Place::DOCUMENT).value; }

private:
    struct Built {
        Ptr value;
        std::uint64_t weight = 0;  // about the length of the value's text form
    };

    static std::uint64_t add(std::uint64_t a, std::uint64_t b) {
        constexpr std::uint64_t CAP = std::uint64_t(1) << 62;
        return a >= CAP || b >= CAP - a ? CAP : a + b;
    }

    void spend(std::uint64_t work) {
        work_ = add(work_, work);
        if (work_ > limit_)
            shape_error("its aliases make it more than " + std::to_string(WORK_PER_BYTE) +
                        " times as big as the file");
    }

    void check_node(const YAML::Node& node) {
        switch (node.Type()) {
            case YAML::NodeType::Null:
                if (!node.Tag().empty() && node.Tag() != "?" && node.Tag() != "!") tag_name(node);
                keep_scalar(node, make(Kind::NONE));
                break;
            case YAML::NodeType::Scalar:
                keep_scalar(node, convert_scalar(node));
                break;
            case YAML::NodeType::Sequence: {
                const std::string name = tag_name(node);
                if (!name.empty() && name != "seq" && name != "omap" && name != "pairs") no_constructor(node.Tag());
                break;
            }
            case YAML::NodeType::Map: {
                const std::string name = tag_name(node);
                if (!name.empty() && name != "map" && name != "set") no_constructor(node.Tag());
                for (auto it = node.begin(); it != node.end(); ++it) {
                    if (is_merge_key(it->first)) {
                        check_merge_source(it->second);
                    } else if (is_collection(it->first)) {
                        throw std::runtime_error("found unhashable key in the configuration");
                    }
                }
                break;
            }
            case YAML::NodeType::Undefined:
                break;
        }
    }

    static void check_merge_source(const YAML::Node& source) {
        if (source.Type() == YAML::NodeType::Map) return;
        if (source.Type() != YAML::NodeType::Sequence)
            throw std::runtime_error("expected a mapping or list of mappings for merging in the configuration");
        for (const auto& item : source) {
            if (item.Type() != YAML::NodeType::Map)
                throw std::runtime_error("expected a mapping for merging in the configuration");
        }
    }

    void keep_scalar(const YAML::Node& node, Ptr value) {
        const std::uint64_t weight = value->text.size() + 8;
        weights_[value.get()] = weight;
        scalars_[identity(node)] = Built{std::move(value), weight};
    }

    std::uint64_t weight_of(const Ptr& value) const { return weights_.at(value.get()); }

    Built build(const YAML::Node& node, Place place) {
        const bool collection = node.Type() == YAML::NodeType::Map ||
                                (node.Type() == YAML::NodeType::Sequence && place == Place::VALUE);
        if (!collection) {
            if (node.Type() == YAML::NodeType::Sequence) return kept(unread_list_, Kind::SEQ);
            const auto it = scalars_.find(identity(node));
            return it != scalars_.end() ? it->second : kept(none_, Kind::NONE);
        }
        auto& memo = built_[std::size_t(place)];
        if (const auto it = memo.find(identity(node)); it != memo.end()) return it->second;
        spend(1);
        Built built = node.Type() == YAML::NodeType::Map ? build_map(node, place) : build_list(node);
        weights_[built.value.get()] = built.weight;
        memo.emplace(identity(node), built);
        return built;
    }

    // An empty value of the kind, made once: a list that is not read, or
    // an empty value where yaml-cpp has no node.
    Built kept(Built& slot, Kind kind) {
        if (!slot.value) {
            slot = Built{make(kind), 8};
            weights_[slot.value.get()] = slot.weight;
        }
        return slot;
    }

    Built build_list(const YAML::Node& node) {
        auto list = make(Kind::SEQ);
        std::uint64_t weight = 2;
        for (const YAML::Node& item : children_of(node)) {
            Built b = build(item, Place::VALUE);
            weight = add(weight, add(b.weight, 2));
            list->items.push_back(std::move(b.value));
        }
        return Built{std::move(list), weight};
    }

    // Merge keys ("<<") bring in the entries of other mappings first, each
    // key at the place where it first comes and with the value it last
    // gets: of a list of mappings, the last one's entries come first and the
    // first one's values win (<<: [{A: 1}, {B: 2}] gives B, then A).  The
    // mapping's own entries come after them and win.
    Built build_map(const YAML::Node& node, Place place) {
        // The text of variables and methods is written out; elsewhere only
        // the entries themselves count.
        const bool written = place == Place::VARIABLES || place == Place::METHODS;
        EntryTable table;
        const auto put = [&](const Ptr& key, const Ptr& value) {
            spend(written ? add(weight_of(key), weight_of(value)) : 1);
            table.put(key, value);
        };
        const std::vector<YAML::Node> pairs = children_of(node);
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            if (!is_merge_key(pairs[i])) continue;
            const auto merge = [&](const YAML::Node& source) {
                const Ptr merged = build(source, place).value;
                for (const auto& [key, value] : merged->entries) put(key, value);
            };
            const YAML::Node& source = pairs[i + 1];
            if (source.Type() != YAML::NodeType::Sequence) {
                merge(source);
                continue;
            }
            // The list's last mapping first, its first one last, so the
            // first one's values win.  The nodes are only read: assigning a
            // YAML::Node (as swapping them to reverse the list would) writes
            // into the document the node refers to.
            const std::vector<YAML::Node> maps = children_of(source);
            for (std::size_t k = maps.size(); k-- > 0;) merge(maps[k]);
        }
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            if (is_merge_key(pairs[i])) continue;
            const Ptr key = build(pairs[i], Place::VALUE).value;
            if (const std::optional<Place> inner = value_place(place, *key)) put(key, build(pairs[i + 1], *inner).value);
        }
        auto map = make(Kind::MAP);
        map->entries = table.take();
        std::uint64_t weight = 2;
        for (const auto& [key, value] : map->entries) weight = add(weight, add(add(weight_of(key), weight_of(value)), 4));
        return Built{std::move(map), weight};
    }

    std::uint64_t limit_;
    std::uint64_t work_ = 0;
    std::unordered_map<const void*, Built> scalars_;
    std::unordered_map<const void*, Built> built_[PLACES];
    std::unordered_map<const ConfigValue*, std::uint64_t> weights_;
    Built unread_list_;
    Built none_;
};

// Appends the value's plain text form (ConfigValue::str()).
void append_text(std::string& out, const ConfigValue& v);

// Appends repr() of a value inside a list or mapping.
void append_repr(std::string& out, const ConfigValue& v) {
    if (v.kind != Kind::STR) return append_text(out, v);
    const bool use_double = v.text.find('\'') != std::string::npos && v.text.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    out += quote;
    for (unsigned char c : v.text) {
        if (c == '\\') out += "\\\\";
        else if (c == quote) { out += '\\'; out += char(c); }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    out += quote;
}

void append_text(std::string& out, const ConfigValue& v) {
    switch (v.kind) {
        case Kind::NONE: out += "None"; return;
        case Kind::BOOL: out += v.boolean ? "True" : "False"; return;
        case Kind::FLOAT: out += core::float_repr(v.number); return;
        case Kind::SEQ:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ", ";
                append_repr(out, *v.items[i]);
            }
            out += ']';
            return;
        case Kind::MAP:
            out += '{';
            for (std::size_t i = 0; i < v.entries.size(); ++i) {
                if (i) out += ", ";
                append_repr(out, *v.entries[i].first);
                out += ": ";
                append_repr(out, *v.entries[i].second);
            }
            out += '}';
            return;
        case Kind::INT: out += int_decimal(v.text); return;
        case Kind::STR:
        case Kind::OTHER: out += v.text; return;
    }
}

// --- document shape -------------------------------------------------------------------

// The entries of an optional mapping-valued key ("variables", "methods").
const Entries& section_entries(const ConfigValue& level, std::string_view key, const std::string& where) {
    static const Entries empty;
    const ConfigValue* v = level.get(key);
    if (!v) return empty;
    if (v->kind != Kind::MAP) shape_error("'" + std::string(key) + "' of " + where + " is not a mapping");
    return v->entries;
}

// Global entries first (with the device's value for a shared key), then the
// device's own extra entries.
Entries merge_entries(const Entries& global, const Entries& device) {
    EntryTable merged;
    for (const auto& [key, value] : global) merged.put(key, value);
    for (const auto& [key, value] : device) merged.put(key, value);
    return merged.take();
}

std::string variable_value_text(const ConfigValue& v) {
    if (v.kind == Kind::STR) {
        if (!v.text.empty() && v.text.front() == '"' && v.text.back() == '"') return v.text;
        return "\"" + v.text + "\"";
    }
    return v.str();
}

// --- legacy files ---------------------------------------------------------------------

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t word_run(std::string_view s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size() && is_word_char(s[i])) ++i;
    return i - from;
}

struct VariableOverride {
    std::string name;
    std::string value;
};

// "(<PREFIX>)?(\w+)=(.*)" from the first character.
std::optional<VariableOverride> match_variable_override(std::string_view line, std::string_view prefix) {
    for (std::size_t start : {prefix.size(), std::size_t(0)}) {
        if (start && line.substr(0, prefix.size()) != prefix) continue;
        const std::size_t n = word_run(line, start);
        if (n > 0 && start + n < line.size() && line[start + n] == '=')
            return VariableOverride{std::string(line.substr(start, n)), core::strip(line.substr(start + n + 1))};
    }
    return std::nullopt;
}

// "<PREFIX>(\w+)\(\)" from the first character: the name.
std::optional<std::string> match_method_override(std::string_view line, std::string_view prefix) {
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::size_t n = word_run(line, prefix.size());
    if (n == 0 || line.substr(prefix.size() + n, 2) != "()") return std::nullopt;
    return std::string(line.substr(prefix.size(), n));
}

// The line is the prefix or nothing, then one of the names, then "=" or
// "()".  A name is a run of word characters, so it is the whole run that
// follows the prefix or the line's start.
bool replaced_by(std::string_view line, std::string_view prefix, const std::unordered_set<std::string>& names) {
    for (std::string_view head : {prefix, std::string_view()}) {
        if (line.substr(0, head.size()) != head) continue;
        const std::size_t n = word_run(line, head.size());
        const std::string_view rest = line.substr(head.size() + n);
        if (n > 0 && (rest.substr(0, 1) == "=" || rest.substr(0, 2) == "()") &&
            names.count(std::string(line.substr(head.size(), n))))
            return true;
    }
    return false;
}

}  // namespace

// --- ConfigValue -----------------------------------------------------------------------

const ConfigValue* ConfigValue::get(std::string_view key) const {
    if (kind != Kind::MAP) return nullptr;
    for (const auto& [k, v] : entries) {
        if (k->kind == Kind::STR && k->text == key) return v.get();
    }
    return nullptr;
}

std::string ConfigValue::str() const {
    std::string out;
    append_text(out, *this);
    return out;
}

// --- the four functions ------------------------------------------------------------------

ConfigValue _load_yaml_config(const std::string& config_file_path) {
    const std::string text = read_text_file(config_file_path);
    const std::vector<YAML::Node> documents = YAML::LoadAll(text);
    if (documents.size() > 1)
        throw std::runtime_error("expected a single document in '" + config_file_path + "', but found another one");
    if (documents.empty()) return ConfigValue{};
    DocumentReader reader(text.size());
    reader.check(documents.front());
    return *reader.read(documents.front());
}

std::string _generate_ini_content_from_yaml(const ConfigValue& config_yaml, const std::string& gatvo_id) {
    if (config_yaml.kind != Kind::MAP) shape_error("the document is not a mapping");

    static const Entries empty;
    const Entries* global_vars = &empty;
    const Entries* global_methods = &empty;
    if (const ConfigValue* global = config_yaml.get("global_configs"); global && global->kind == Kind::MAP) {
        global_vars = &section_entries(*global, "variables", "global_configs");
        global_methods = &section_entries(*global, "methods", "global_configs");
    }

    const Entries* device_vars = &empty;
    const Entries* device_methods = &empty;
    if (const ConfigValue* channels = config_yaml.get("gatvo")) {
        if (channels->kind != Kind::MAP) shape_error("'gatvo' is not a mapping");
        if (const ConfigValue* channel = channels->get(gatvo_id)) {
            if (channel->kind != Kind::MAP) shape_error("the entry of " + gatvo_id + " is not a mapping");
            device_vars = &section_entries(*channel, "variables", gatvo_id);
            device_methods = &section_entries(*channel, "methods", gatvo_id);
        }
    }

    const Entries merged_vars = merge_entries(*global_vars, *device_vars);
    const Entries merged_methods = merge_entries(*global_methods, *device_methods);

    std::vector<std::string> lines;
    for (const auto& [name, value] : merged_vars) lines.push_back(name->str() + "=" + variable_value_text(*value));
    lines.emplace_back();
    for (const auto& [name, method] : merged_methods) {
        if (method->kind != Kind::MAP) shape_error("method '" + name->str() + "' is not a mapping");
        std::string command;
        if (const ConfigValue* c = method->get("command")) {
            if (c->kind != Kind::STR) shape_error("the command of method '" + name->str() + "' is not text");
            command = c->text;
        }
        lines.push_back(name->str() + "()");
        lines.emplace_back("{");
        for (const std::string& line : core::splitlines(command)) lines.push_back("    " + core::rstrip(line));
        lines.emplace_back("}");
    }
    return core::join(lines, "\n");
}

std::string _legacy_config_processor(const std::string& config_file_path, const std::string& gatvo) {
    std::optional<std::string> data = core::read_whole_file(config_file_path);
    const int err = data ? 0 : errno;
    if (!data) {
        if (err == ENOENT) {
            core::print("ERROR: File '" + config_file_path + "' not found.");
            core::exit_request(1);
        }
        throw std::runtime_error(core::os_error_text(err, config_file_path));
    }
    if (!core::is_valid_utf8(*data))
        throw std::runtime_error("'" + config_file_path + "' is not valid UTF-8 text");

    const std::string gatvo_number = core::upper(gatvo);
    const std::string prefix = gatvo_number + "_";
    const std::vector<std::string> lines = core::splitlines(*data);

    // The override lines: variables first, then method blocks, each name
    // the first time it is met.
    std::vector<std::string> variable_lines;
    std::vector<std::string> method_blocks;
    std::unordered_set<std::string> variable_names;
    std::unordered_set<std::string> method_names;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        if (line.find('=') != std::string::npos) {
            if (auto var = match_variable_override(line, prefix); var && variable_names.insert(var->name).second)
                variable_lines.push_back(var->name + "=" + var->value);
        } else if (line.find("()") != std::string::npos) {
            if (auto name = match_method_override(line, prefix); name && method_names.insert(*name).second) {
                const std::string body = core::replace_all(core::strip(line), "()", "");
                method_blocks.push_back(*name + "()\n{\n    " + body + "\n}");
            }
        }
    }

    std::string result;
    result.reserve(data->size() + 64);
    bool first = true;
    const auto add_line = [&](std::string_view line) {
        if (!first) result += '\n';
        first = false;
        result += line;
    };
    for (const std::string& line : variable_lines) add_line(line);
    for (const std::string& block : method_blocks) add_line(block);
    add_line("");
    add_line("# ORIGINAL-CONFIG-CONTENT");
    add_line("");
    for (const std::string& line : lines) {
        if (!replaced_by(line, prefix, variable_names)) add_line(line);
    }
    return result;
}

void generate_device_cfg(const std::vector<device::CVDevice*>& cv_devices, const std::string& config_file_path) {
    const std::string extension = file_extension(config_file_path);
    const bool yaml = extension == ".yaml" || extension == ".yml";
    if (!yaml && extension != ".cfg")
        throw std::invalid_argument("Unsupported configuration file format: " + extension);

    std::optional<ConfigValue> document;
    if (yaml) document = _load_yaml_config(config_file_path);

    for (device::CVDevice* cv_device : cv_devices) {
        const std::optional<std::string> gatvo = cv_device->gatvo_device();
        if (!gatvo || gatvo->empty()) {
            core::print("ERROR: Device " + cv_device->cv_pci_address() + " is missing a 'gatvo_device' attribute.");
            continue;
        }
        const std::string content = yaml ? _generate_ini_content_from_yaml(*document, *gatvo)
                                         : _legacy_config_processor(config_file_path, *gatvo);
        const std::string path = core::host_path("/tmp/" + *gatvo + "-cv.cfg");
        write_device_file(path, content);
        cv_device->set_device_config_file(path);
    }
}

}  // namespace orvo_installer::utils::installation
