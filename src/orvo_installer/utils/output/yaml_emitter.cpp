/*
 * Turns a JSON document into block-style YAML, quoting strings that a YAML 1.1 reader would take
 * for another type unless the caller's force_plain option says otherwise. yaml_dump hands the root
 * to an Emitter, which walks the tree recursively. A scalar is turned into code points,
 * analyze_scalar finds the styles that can hold it, the YAML 1.1 matchers tell whether a string
 * may stay plain, and one of three writers puts it out. The writers share column, blank and
 * indentation state, so the order of calls matters and an Emitter serves one document.
 */
#include "orvo_installer/utils/output/yaml_emitter.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/device/register_access.hpp"

namespace orvo_installer::utils::output {

using nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// YAML 1.1 implicit typing of plain scalars.

class Cursor {
public:
    // Holds a view, so the text must outlive the cursor. The position moves only past matched
    // characters, and reset gets only values taken from pos(), so it never passes the end and the
    // substr in eat_word stays in range.
    explicit Cursor(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ >= s_.size(); }
    // Gives '\0' past the end, so callers may look ahead without checking the length first.
    char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    bool eat(char c) {
        if (!at_end() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    template <typename Pred>
    bool eat_if(Pred pred) {
        if (!at_end() && pred(s_[i_])) {
            ++i_;
            return true;
        }
        return false;
    }
    template <typename Pred>
    std::size_t eat_while(Pred pred) {
        std::size_t n = 0;
        while (eat_if(pred)) ++n;
        return n;
    }
    bool eat_word(std::string_view w) {
        if (s_.substr(i_, w.size()) == w) {
            i_ += w.size();
            return true;
        }
        return false;
    }
    std::size_t pos() const { return i_; }
    void reset(std::size_t p) { i_ = p; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_dec_(char c) { return is_dec(c) || c == '_'; }
bool is_oct_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_bin_(char c) { return c == '0' || c == '1' || c == '_'; }
bool is_hex_(char c) {
    return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
}
bool is_05(char c) { return c >= '0' && c <= '5'; }

// (?::[0-5]?[0-9])+ ; the part that follows it never starts with a digit, so
// taking two digits whenever possible is the only way to a match.
bool eat_sexagesimal_parts(Cursor& c) {
    std::size_t parts = 0;
    while (c.peek() == ':') {
        std::size_t p = c.pos();
        c.eat(':');
        // In "1:75" the 7 cannot open a pair, so it is taken alone, and the 5 left over makes the
        // full match fail.
        if (is_05(c.peek()) && is_dec(c.peek(1))) {
            c.eat_if(is_dec);
            c.eat_if(is_dec);
        } else if (!c.eat_if(is_dec)) {
            // A colon with no digit after it is given back: "1:30:" counts one part and then fails
            // because its last colon is left over.
            c.reset(p);
            break;
        }
        ++parts;
    }
    return parts > 0;
}

bool eat_exponent_opt(Cursor& c) {
    std::size_t p = c.pos();
    if (c.eat('e') || c.eat('E')) {
        // The sign is required: "1.5e+3" is a float, but for "1.5e3" the cursor goes back to the
        // "e" and full_match refuses the text because some of it is left.
        if ((c.eat('-') || c.eat('+')) && c.eat_while(is_dec) > 0) return true;
        c.reset(p);
    }
    return true;
}

// Always true, so that it can stand in a chain of && with or without a sign in the text.
bool eat_sign_opt(Cursor& c) { return c.eat('-') || c.eat('+') || true; }

using Matcher = bool (*)(Cursor&);

// Each form gets a fresh cursor, so a failed try leaves nothing behind for the next one.
bool full_match(std::string_view s, Matcher m) {
    Cursor c(s);
    return m(c) && c.at_end();
}

bool is_yaml11_bool(std::string_view s) {
    // Only these spellings count: "tRUE", "y" and "n" are not among them and may stay plain
    // strings.
    static constexpr std::string_view words[] = {"yes",  "Yes", "YES",  "no",    "No",    "NO",
                                                 "true", "True", "TRUE", "false", "False", "FALSE",
                                                 "on",   "On",  "ON",   "off",   "Off",   "OFF"};
    for (auto w : words)
        if (s == w) return true;
    return false;
}

bool is_yaml11_float(std::string_view s) {
    static constexpr Matcher forms[] = {
        // [-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?
        [](Cursor& c) {
            eat_sign_opt(c);
            if (!c.eat_if(is_dec)) return false;
            c.eat_while(is_dec_);
            // The point is required, so "1e+16" is no float by this form; the ".0" that float_text
            // adds makes it match.
            if (!c.eat('.')) return false;
            c.eat_while(is_dec_);
            return eat_exponent_opt(c);
        },
        // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
        [](Cursor& c) {
            if (!c.eat('.') || !c.eat_if(is_dec)) return false;
            c.eat_while(is_dec_);
            return eat_exponent_opt(c);
        },
        // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
        [](Cursor& c) {
            eat_sign_opt(c);
            if (!c.eat_if(is_dec)) return false;
            c.eat_while(is_dec_);
            if (!eat_sexagesimal_parts(c) || !c.eat('.')) return false;
            c.eat_while(is_dec_);
            return true;
        },
        // [-+]?\.(?:inf|Inf|INF)
        [](Cursor& c) {
            eat_sign_opt(c);
            return c.eat('.') && (c.eat_word("inf") || c.eat_word("Inf") || c.eat_word("INF"));
        },
        // \.(?:nan|NaN|NAN)
        [](Cursor& c) {
            return c.eat('.') && (c.eat_word("nan") || c.eat_word("NaN") || c.eat_word("NAN"));
        },
    };
    for (auto m : forms)
        if (full_match(s, m)) return true;
    return false;
}

bool is_yaml11_int(std::string_view s) {
    static constexpr Matcher forms[] = {
        // [-+]?0b[0-1_]+
        [](Cursor& c) { return eat_sign_opt(c) && c.eat_word("0b") && c.eat_while(is_bin_) > 0; },
        // [-+]?0[0-7_]+
        [](Cursor& c) { return eat_sign_opt(c) && c.eat('0') && c.eat_while(is_oct_) > 0; },
        // [-+]?(?:0|[1-9][0-9_]*)
        [](Cursor& c) {
            eat_sign_opt(c);
            // Nothing may follow a leading 0 here, and 8 is no octal digit, so "08" fits no form
            // and can stay a plain string, while "010" is an integer by the octal form.
            if (c.eat('0')) return true;
            if (!c.eat_if([](char ch) { return ch >= '1' && ch <= '9'; })) return false;
            c.eat_while(is_dec_);
            return true;
        },
        // [-+]?0x[0-9a-fA-F_]+
        [](Cursor& c) { return eat_sign_opt(c) && c.eat_word("0x") && c.eat_while(is_hex_) > 0; },
        // [-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+
        [](Cursor& c) {
            eat_sign_opt(c);
            if (!c.eat_if([](char ch) { return ch >= '1' && ch <= '9'; })) return false;
            c.eat_while(is_dec_);
            // This form makes "12:30" an integer, so a string with that text is quoted.
            return eat_sexagesimal_parts(c);
        },
    };
    for (auto m : forms)
        if (full_match(s, m)) return true;
    return false;
}

bool is_yaml11_timestamp(std::string_view s) {
    auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    // [0-9]{4}-[0-9]{2}-[0-9]{2}
    if (full_match(s, [](Cursor& c) {
            for (int i = 0; i < 4; ++i)
                if (!c.eat_if(is_dec)) return false;
            if (!c.eat('-') || !c.eat_if(is_dec) || !c.eat_if(is_dec)) return false;
            return c.eat('-') && c.eat_if(is_dec) && c.eat_if(is_dec);
        }))
        return true;
    // From here on a time of day is required, and month, day and hour may have one digit instead
    // of two.
    Cursor c(s);
    auto one_or_two = [&c] { return c.eat_if(is_dec) && (c.eat_if(is_dec) || true); };
    for (int i = 0; i < 4; ++i)
        if (!c.eat_if(is_dec)) return false;
    if (!c.eat('-') || !one_or_two() || !c.eat('-') || !one_or_two()) return false;
    // Date and time are parted by one "T" or "t" or by a run of blanks, not by both.
    if (!(c.eat('T') || c.eat('t') || c.eat_while(blank) > 0)) return false;
    if (!one_or_two()) return false;
    if (!c.eat(':') || !c.eat_if(is_dec) || !c.eat_if(is_dec)) return false;
    if (!c.eat(':') || !c.eat_if(is_dec) || !c.eat_if(is_dec)) return false;
    if (c.eat('.')) c.eat_while(is_dec);
    if (c.at_end()) return true;
    // (?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?
    c.eat_while(blank);
    if (c.eat('Z')) return c.at_end();
    // Blanks taken above must lead to a zone, so a text that merely ends in blanks is refused
    // here.
    if (!(c.eat('-') || c.eat('+')) || !one_or_two()) return false;
    if (c.at_end()) return true;
    return c.eat(':') && c.eat_if(is_dec) && c.eat_if(is_dec) && c.at_end();
}

// ---------------------------------------------------------------------------
// Scalar analysis, as the block emitter decides styles.

bool is_break(char32_t ch) { return ch == U'\n' || ch == 0x85 || ch == 0x2028 || ch == 0x2029; }
bool is_blank_or_end(char32_t ch) {
    return ch == 0 || ch == U' ' || ch == U'\t' || ch == U'\r' || is_break(ch);
}
bool in(char32_t ch, std::u32string_view set) { return set.find(ch) != std::u32string_view::npos; }

// Tells what the text permits, not which style is chosen. The flags start permissive and
// analyze_scalar only clears them, so the order of its rules does not matter.
struct ScalarAnalysis {
    std::u32string scalar;
    bool empty = false;
    bool multiline = false;
    bool allow_flow_plain = true;
    bool allow_block_plain = true;
    bool allow_single_quoted = true;
    bool allow_double_quoted = true;
    bool allow_block = true;
};

ScalarAnalysis analyze_scalar(std::u32string scalar, bool allow_unicode) {
    ScalarAnalysis a;
    // Single quotes stay allowed for the empty text. As yaml11_resolves_as_non_string counts it as
    // null, an empty string comes out as ''.
    if (scalar.empty()) {
        a.scalar = std::move(scalar);
        a.empty = true;
        a.allow_flow_plain = false;
        a.allow_block = false;
        return a;
    }
    bool block_indicators = false, flow_indicators = false, line_breaks = false,
         special_characters = false;
    bool leading_space = false, leading_break = false, trailing_space = false,
         trailing_break = false, break_space = false, space_break = false;

    // sv looks into scalar, so the move into a.scalar has to wait until the loop is done.
    std::u32string_view sv(scalar);
    // At the start of a line these would read as document markers.
    if (sv.starts_with(U"---") || sv.starts_with(U"...")) {
        block_indicators = true;
        flow_indicators = true;
    }
    bool preceded_by_whitespace = true;
    // The flag describes the neighbour of the character the loop reads next. A one-character text
    // has only its end there, which counts as a blank.
    bool followed_by_whitespace = sv.size() == 1 || is_blank_or_end(sv[1]);
    bool previous_space = false, previous_break = false;

    for (std::size_t index = 0; index < sv.size(); ++index) {
        char32_t ch = sv[index];
        if (index == 0) {
            // These open another construct, such as a comment, a quote or an anchor, when a node
            // starts with them; further on most do no harm, so "a&b" may stay plain.
            if (in(ch, U"#,[]{}&*!|>'\"%@`")) {
                flow_indicators = true;
                block_indicators = true;
            }
            if (ch == U'?' || ch == U':') {
                flow_indicators = true;
                if (followed_by_whitespace) block_indicators = true;
            }
            if (ch == U'-' && followed_by_whitespace) {
                flow_indicators = true;
                block_indicators = true;
            }
        } else {
            if (in(ch, U",?[]{}")) flow_indicators = true;
            // "a: b" would read as a mapping, so a colon before a blank rules out the plain form,
            // while "a:b" is still allowed in block context.
            if (ch == U':') {
                flow_indicators = true;
                if (followed_by_whitespace) block_indicators = true;
            }
            // "a #b" would lose its end to a comment, whereas "a#b" is one plain text.
            if (ch == U'#' && preceded_by_whitespace) {
                flow_indicators = true;
                block_indicators = true;
            }
        }
        if (is_break(ch)) line_breaks = true;
        // U+0085, U+2028 and U+2029 break lines for a YAML 1.1 reader but not
        // for a YAML 1.2 one, so only the escaped double-quoted form reads
        // back as the same text under both.
        if (ch == 0x85 || ch == 0x2028 || ch == 0x2029) special_characters = true;
        // Tab and carriage return fall outside this range too, so a text with either of them is
        // double-quoted.
        if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) {
            bool printable_unicode = (ch == 0x85 || (ch >= 0xA0 && ch <= 0xD7FF) ||
                                      (ch >= 0xE000 && ch <= 0xFFFD) ||
                                      (ch >= 0x10000 && ch < 0x10FFFF)) &&
                                     ch != 0xFEFF;
            if (!printable_unicode || !allow_unicode) special_characters = true;
        }
        if (ch == U' ') {
            if (index == 0) leading_space = true;
            if (index == sv.size() - 1) trailing_space = true;
            // previous_space and previous_break still describe the character before ch, so they
            // must be read before they are set anew.
            if (previous_break) break_space = true;
            previous_space = true;
            previous_break = false;
        } else if (is_break(ch)) {
            if (index == 0) leading_break = true;
            if (index == sv.size() - 1) trailing_break = true;
            if (previous_space) space_break = true;
            previous_space = false;
            previous_break = true;
        } else {
            previous_space = false;
            previous_break = false;
        }
        preceded_by_whitespace = is_blank_or_end(ch);
        // Prepares the flag for the next index: at index 0 of "a: b" it looks at sv[2], the blank,
        // so the colon at index 1 is seen as followed by one.
        followed_by_whitespace = index + 2 >= sv.size() || is_blank_or_end(sv[index + 2]);
    }

    // A reader drops blanks and breaks at the edges of a plain scalar; quotes keep them.
    if (leading_space || leading_break || trailing_space || trailing_break)
        a.allow_flow_plain = a.allow_block_plain = false;
    if (trailing_space) a.allow_block = false;
    // Folding drops blanks next to a line break even inside single quotes, so "a\n b" here and "a
    // \nb" below are left to the double-quoted form.
    if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
    if (space_break || special_characters)
        a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = a.allow_block = false;
    if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
    if (flow_indicators) a.allow_flow_plain = false;
    if (block_indicators) a.allow_block_plain = false;
    a.multiline = line_breaks;
    a.scalar = std::move(scalar);
    return a;
}

// ---------------------------------------------------------------------------
// Number texts.

// Python's repr() of a float, as the YAML representer lower-cases it, with
// ".0" added to an exponent form without a point ("1e+16" -> "1.0e+16").
std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string text = core::float_repr(d);
    if (text.find('.') == std::string::npos) {
        std::size_t e = text.find('e');
        if (e != std::string::npos) text.insert(e, ".0");
    }
    return text;
}

// ---------------------------------------------------------------------------
// The emitter proper: a recursive walk that keeps the column, indentation and
// white-space state of the event-driven block emitter it reproduces.

class Emitter {
public:
    explicit Emitter(const YamlEmitOptions& options) : options_(options) {}

    std::string run(const ordered_json& root) {
        expect_node(Node{&root, nullptr}, /*root=*/true, false, false, false);
        // Ends the last line: indent_ is back at -1 and the content has cleared indention_, so one
        // line break is written.
        write_indent();  // document end
        // Set when the whole document is one plain scalar: the number 5 gives "5" and then "..."
        // on a line of its own.
        if (open_ended_) {
            write_indicator(U"...", true);
            write_indent();
        }
        return std::move(out_);
    }

private:
    // A node is either a JSON value or a mapping key (always a string).
    struct Node {
        // Exactly one of the two pointers is set. key is tested first, so value is read only when
        // key is null.
        const ordered_json* value;
        const std::string* key;
    };

    struct Scalar {
        std::u32string text;
        bool is_string = true;
        bool implicit_plain = true;  // plain form reads back with the same type
        std::string_view raw;        // the original UTF-8 string, for force_plain
    };

    Scalar scalar_of(const Node& node) const {
        Scalar s;
        std::string text;
        if (node.key) {
            text = *node.key;
        } else {
            const ordered_json& v = *node.value;
            switch (v.type()) {
                case ordered_json::value_t::string:
                    text = v.get_ref<const std::string&>();
                    break;
                case ordered_json::value_t::null:
                    text = "null";
                    s.is_string = false;
                    break;
                case ordered_json::value_t::boolean:
                    text = v.get<bool>() ? "true" : "false";
                    s.is_string = false;
                    break;
                case ordered_json::value_t::number_integer:
                    text = std::to_string(v.get<std::int64_t>());
                    s.is_string = false;
                    break;
                case ordered_json::value_t::number_unsigned:
                    text = std::to_string(v.get<std::uint64_t>());
                    s.is_string = false;
                    break;
                case ordered_json::value_t::number_float:
                    text = float_text(v.get<double>());
                    s.is_string = false;
                    break;
                case ordered_json::value_t::binary:
                    // A binary value passes only if big_integer_digits finds digits in it; they
                    // count as a number and not as a string, so they are not checked for a
                    // misleading type. Other binary values end the dump with an exception.
                    if (auto digits = device::big_integer_digits(v)) {
                        text = std::move(*digits);
                        s.is_string = false;
                        break;
                    }
                    throw std::invalid_argument("value has no YAML form");
                // Arrays and objects do not get here, as expect_node sends them to the collection
                // methods.
                default:
                    throw std::invalid_argument("value has no YAML form");
            }
        }
        if (s.is_string) {
            // raw refers to the string in the document and not to the local text, which is gone
            // when this method returns.
            s.raw = node.key ? std::string_view(*node.key)
                             : std::string_view(node.value->get_ref<const std::string&>());
            s.implicit_plain = !yaml11_resolves_as_non_string(text);
        }
        s.text = core::utf8_to_u32(text);
        return s;
    }

    void expect_node(const Node& node, bool root, bool sequence, bool mapping, bool simple_key) {
        // The flags describe the node being written now and are overwritten by each child, so a
        // method must read the one it needs before it descends.
        root_context_ = root;
        sequence_context_ = sequence;
        mapping_context_ = mapping;
        simple_key_context_ = simple_key;
        if (node.key || !(node.value->is_array() || node.value->is_object())) {
            expect_scalar(node);
            return;
        }
        const ordered_json& v = *node.value;
        if (v.is_array()) {
            if (flow_level_ > 0 || v.empty())
                expect_flow_collection(U"[", U"]");
            else
                expect_block_sequence(v);
        } else {
            if (flow_level_ > 0 || v.empty())
                expect_flow_collection(U"{", U"}");
            else
                expect_block_mapping(v);
        }
    }

    // Only empty collections are written in flow style.
    void expect_flow_collection(std::u32string_view open, std::u32string_view close) {
        write_indicator(open, true, true);
        ++flow_level_;
        // The push and pop leave indent_ as it was, and nothing is written between the brackets,
        // so "key: []" stays on one line.
        increase_indent(true);
        indent_ = pop_indent();
        --flow_level_;
        write_indicator(close, false);
    }

    void expect_block_sequence(const ordered_json& seq) {
        // After "key:" the colon has cleared indention_, so the list gets no indent of its own and
        // its dashes stand under the key. After an explicit ":" line, or inside another list, the
        // test fails and the list is indented.
        bool indentless = mapping_context_ && !indention_;
        increase_indent(false, indentless);
        for (const auto& item : seq) {
            // In a nested list the outer dash leaves column_ at 1 and indention_ true, so for an
            // indent of 2 no line is broken and one blank is added, giving "- - a".
            write_indent();
            write_indicator(U"-", true, false, true);
            expect_node(Node{&item, nullptr}, false, true, false, false);
        }
        indent_ = pop_indent();
    }

    void expect_block_mapping(const ordered_json& map) {
        increase_indent(false);
        for (auto it = map.begin(); it != map.end(); ++it) {
            // Starts a new line unless the current one holds only indentation and indicators so
            // far, as for the first key in "- a: 1".
            write_indent();
            const std::string& key = it.key();
            Node key_node{nullptr, &key};
            if (check_simple_key(key_node)) {
                expect_node(key_node, false, false, true, true);
                write_indicator(U":", false);
            } else {
                // The explicit form writes "? key" and, on the next line, ": value". indention_
                // stays true after that colon, so a block collection may begin on the same line.
                write_indicator(U"?", true, false, true);
                expect_node(key_node, false, false, true, false);
                write_indent();
                write_indicator(U":", true, false, true);
            }
            expect_node(Node{&it.value(), nullptr}, false, false, true, false);
        }
        indent_ = pop_indent();
    }

    bool check_simple_key(const Node& key_node) const {
        Scalar s = scalar_of(key_node);
        ScalarAnalysis a = analyze_scalar(s.text, options_.allow_unicode);
        // The tag "!!str" counts towards the length limit of a simple key.
        std::size_t length = 5 + a.scalar.size();
        // With the 5 added, 122 code points give 127 and pass, while 123 give 128 and take the
        // explicit "?" form, as does an empty or multi-line key.
        return length < 128 && !a.empty && !a.multiline;
    }

    void expect_scalar(const Node& node) {
        // Further lines of a quoted scalar must be indented deeper than the parent; at the root
        // this takes indent_ from -1 to 2.
        increase_indent(true);
        Scalar s = scalar_of(node);
        ScalarAnalysis a = analyze_scalar(s.text, options_.allow_unicode);
        char style = choose_scalar_style(s, a);
        if (style == '"')
            write_double_quoted(a.scalar);
        else if (style == '\'')
            write_single_quoted(a.scalar);
        else
            write_plain(a.scalar);
        indent_ = pop_indent();
    }

    // Returns 0 for plain, otherwise the quote character. Plain is tried first, then single
    // quotes; double quotes remain for what needs escapes.
    char choose_scalar_style(const Scalar& s, const ScalarAnalysis& a) const {
        if (s.implicit_plain) {
            bool plain_ok = flow_level_ > 0 ? a.allow_flow_plain : a.allow_block_plain;
            if (!(simple_key_context_ && (a.empty || a.multiline)) && plain_ok) return 0;
        }
        if (a.allow_single_quoted && !(simple_key_context_ && a.multiline)) {
            // Asked only once plain has been refused and single quotes would do, so text with
            // control characters is never forced. It covers keys as well, and a string "yes"
            // written plain this way reads back as a boolean.
            if (s.is_string && options_.force_plain && options_.force_plain(s.raw)) return 0;
            return '\'';
        }
        return '"';
    }

    // --- writers -----------------------------------------------------------

    void write(std::u32string_view data) {
        out_ += core::u32_to_utf8(data);
        // Counts code points and not UTF-8 bytes, as the indentation tests compare columns.
        column_ += static_cast<long>(data.size());
    }

    // need_whitespace asks for a blank before the indicator unless one is there already;
    // whitespace says that what follows needs none, as after an opening bracket. indention keeps
    // the line counted as indentation only, which lets a nested collection start on it.
    void write_indicator(std::u32string_view indicator, bool need_whitespace,
                         bool whitespace = false, bool indention = false) {
        if (!(whitespace_ || !need_whitespace)) write(U" ");
        write(indicator);
        whitespace_ = whitespace;
        indention_ = indention_ && indention;
        open_ended_ = false;
    }

    void write_indent() {
        long indent = indent_ < 0 ? 0 : indent_;
        // Breaks the line if it holds content, has passed the indent, or stands right on it with
        // no blank before. A fresh line fails all three tests, so no empty line appears.
        if (!indention_ || column_ > indent || (column_ == indent && !whitespace_))
            write_line_break();
        if (column_ < indent) {
            whitespace_ = true;
            write(std::u32string(static_cast<std::size_t>(indent - column_), U' '));
        }
    }

    void write_line_break(char32_t br = U'\n') {
        whitespace_ = true;
        indention_ = true;
        out_ += core::u32_to_utf8(std::u32string_view(&br, 1));
        column_ = 0;
    }

    void write_plain(const std::u32string& text) {
        if (root_context_) open_ended_ = true;
        if (text.empty()) return;
        if (!whitespace_) write(U" ");
        whitespace_ = false;
        indention_ = false;
        // A plain scalar never holds a line break here, and no width limit
        // folds it, so it goes out whole.
        write(text);
    }

    void write_single_quoted(const std::u32string& text) {
        write_indicator(U"'", true);
        // start is the first character not yet written and end the one looked at; spaces and
        // breaks tell which kind of run is open between them.
        bool spaces = false, breaks = false;
        std::size_t start = 0, end = 0;
        // Goes one step past the text so that the last run is written too; none marks that step.
        while (end <= text.size()) {
            char32_t ch = end < text.size() ? text[end] : 0;
            bool none = end >= text.size();
            if (spaces) {
                if (none || ch != U' ') {
                    write(std::u32string_view(text).substr(start, end - start));
                    start = end;
                }
            } else if (breaks) {
                if (none || !is_break(ch)) {
                    // A reader folds a single line break into a blank, so a run of n is written as
                    // n + 1: "a\nb" becomes "a", an empty line, then "b" on an indented line.
                    if (text[start] == U'\n') write_line_break();
                    for (std::size_t i = start; i < end; ++i) write_line_break(text[i]);
                    write_indent();
                    start = end;
                }
            } else {
                if (none || ch == U' ' || is_break(ch) || ch == U'\'') {
                    if (start < end) {
                        write(std::u32string_view(text).substr(start, end - start));
                        start = end;
                    }
                }
            }
            if (!none && ch == U'\'') {
                write(U"''");
                // The quote has just been written doubled, so the next run must start after it.
                start = end + 1;
            }
            if (!none) {
                spaces = ch == U' ';
                breaks = is_break(ch);
            }
            ++end;
        }
        write_indicator(U"'", false);
    }

    void write_double_quoted(const std::u32string& text) {
        write_indicator(U"\"", true);
        std::size_t start = 0;
        for (std::size_t end = 0; end <= text.size(); ++end) {
            bool none = end >= text.size();
            char32_t ch = none ? 0 : text[end];
            // Characters above U+FFFF are escaped here even with allow_unicode, although the plain
            // and single-quoted writers put them out as they are.
            bool as_is = !none && !in(ch, U"\"\\\x85\u2028\u2029\uFEFF") &&
                         ((ch >= 0x20 && ch <= 0x7E) ||
                          (options_.allow_unicode &&
                           ((ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD))));
            if (as_is) continue;
            if (start < end) {
                write(std::u32string_view(text).substr(start, end - start));
                start = end;
            }
            if (none) break;
            std::string esc;
            switch (ch) {
                case 0x00: esc = "\\0"; break;
                case 0x07: esc = "\\a"; break;
                case 0x08: esc = "\\b"; break;
                case 0x09: esc = "\\t"; break;
                case 0x0A: esc = "\\n"; break;
                case 0x0B: esc = "\\v"; break;
                case 0x0C: esc = "\\f"; break;
                case 0x0D: esc = "\\r"; break;
                case 0x1B: esc = "\\e"; break;
                case U'"': esc = "\\\""; break;
                case U'\\': esc = "\\\\"; break;
                case 0x85: esc = "\\x85"; break;  // "\\N" is misread by some readers
                // Reached only without allow_unicode; with it U+00A0 passes as it is.
                case 0xA0: esc = "\\_"; break;
                case 0x2028: esc = "\\L"; break;
                case 0x2029: esc = "\\P"; break;
                default: {
                    // The longest form, "\U" with eight digits, takes 10 characters and a
                    // terminator, which fits.
                    char buf[16];
                    if (ch <= 0xFF)
                        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
                    else if (ch <= 0xFFFF)
                        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
                    else
                        std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
                    esc = buf;
                }
            }
            out_ += esc;
            // Escapes are pure ASCII, so their byte count is also their width in columns.
            column_ += static_cast<long>(esc.size());
            start = end + 1;
        }
        write_indicator(U"\"", false);
    }

    // --- indentation -------------------------------------------------------

    void increase_indent(bool flow, bool indentless = false) {
        // Saved even when the indent does not change, so that each call has its pop. From -1 a
        // block collection starts at 0.
        indents_.push_back(indent_);
        if (indent_ < 0)
            indent_ = flow ? kIndentStep : 0;
        else if (!indentless)
            indent_ += kIndentStep;
    }

    long pop_indent() {
        // Needs an earlier increase_indent, since back() on an empty vector is undefined.
        long v = indents_.back();
        indents_.pop_back();
        return v;
    }

    static constexpr long kIndentStep = 2;

    // A reference, so the options must outlive the emitter; yaml_dump keeps both within one call.
    const YamlEmitOptions& options_;
    std::string out_;
    long indent_ = -1;  // none yet
    std::vector<long> indents_;
    long column_ = 0;
    // True when the next token needs no blank before it, as at the start of a line or after
    // indentation.
    bool whitespace_ = true;
    // True while the current line holds nothing but indentation and indicators that were written
    // with indention set.
    bool indention_ = true;
    bool open_ended_ = false;
    int flow_level_ = 0;
    bool root_context_ = false;
    bool sequence_context_ = false;
    bool mapping_context_ = false;
    bool simple_key_context_ = false;
};

}  // namespace

bool yaml11_resolves_as_non_string(std::string_view text) {
    // An empty plain scalar reads as null, just as "~" does; a spelling such as "nULL" is an
    // ordinary string.
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return true;
    // In YAML 1.1 "<<" is the merge key and "=" the default-value key.
    if (text == "<<" || text == "=") return true;
    if (text == "!" || text == "&" || text == "*") return true;
    return is_yaml11_bool(text) || is_yaml11_float(text) || is_yaml11_int(text) ||
           is_yaml11_timestamp(text);
}

std::string yaml_dump(const ordered_json& document, const YamlEmitOptions& options) {
    Emitter emitter(options);
    // An exception for a value with no YAML form passes through here, so the caller gets the whole
    // text or none.
    return emitter.run(document);
}

}  // namespace orvo_installer::utils::output
