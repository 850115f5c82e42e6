#include "orvo_installer/utils/installation/yaml_loader.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>


namespace orvo_installer::utils::installation::yaml {

namespace {

// Whether a YAML 1.1 line break (LF, CR LF, CR, NEL, LS, PS) stands at i;
// its length in len.
bool is_break_at(std::string_view s, std::size_t i, std::size_t& len) {
    const char c = s[i];
    if (c == '\n') return len = 1, true;
    if (c == '\r') return len = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1, true;
    if (c == '\xc2' && s.substr(i, 2) == "\xc2\x85") return len = 2, true;
    if (c == '\xe2' && (s.substr(i, 3) == "\xe2\x80\xa8" || s.substr(i, 3) == "\xe2\x80\xa9")) return len = 3, true;
    return false;
}

constexpr std::string_view STD_TAG_NAMES[STD_TAGS] = {"null", "bool", "int",   "float", "timestamp",
                                                      "merge", "value", "str",   "binary", "seq",
                                                      "omap", "pairs", "set",   "map"};

// The indentation of a block scalar written out in the text handed to
// libyaml: a digit right after the scalar's indicator and chomping, at
// source offset `offset` (which stands at `at`), and, where the block is
// indented more than the digit can say, as many spaces taken from the
// start of each of its lines as the digit falls short.  No line is added
// or removed, so marks keep their lines.
struct ExplicitIndentation {
    struct Dedent {
        std::size_t offset;   // a line's start
        std::size_t count;    // spaces taken away there
        std::uint32_t line;
    };
    std::size_t offset = 0;
    Mark at;
    char digit = '1';
    std::vector<Dedent> dedents;
    Mark header;             // the block scalar's indicator
    int parent = -1;         // the indentation of the collection it is in
};

// One change of the source, for telling places in the source: delta +1 is
// the digit inserted before offset, -n the n spaces taken from offset on.
struct Edit {
    std::size_t offset;
    Mark at;
    int delta;
};

// A byte offset of the edited text as an offset of the source.
std::size_t source_offset(const std::vector<Edit>& edits, std::size_t offset) {
    long long shift = 0;  // edited offset less source offset, so far
    for (const Edit& e : edits) {
        const long long at = (long long)e.offset + shift;
        if (e.delta > 0 ? at >= (long long)offset : at > (long long)offset) break;
        shift += e.delta;
    }
    return std::size_t((long long)offset - shift);
}

std::vector<Edit> edits_of(const std::vector<ExplicitIndentation>& fixes) {
    std::vector<Edit> edits;
    for (const ExplicitIndentation& fix : fixes) {
        edits.push_back(Edit{fix.offset, fix.at, +1});
        for (const auto& d : fix.dedents) edits.push_back(Edit{d.offset, Mark{d.line, 0}, -int(d.count)});
    }
    return edits;
}

constexpr std::string_view TAB_PROBLEM = "found a tab character where an indentation space is expected";
constexpr std::string_view BLOCK_SCALAR_CONTEXT = "while scanning a block scalar";

// libyaml's refusal of a tab at the start of a block scalar's content:
// where the scalar starts, where the tab is, and the indentation of the
// collection the scalar is in.
class TabInBlockScalar : public std::runtime_error {
public:
    TabInBlockScalar(const std::string& what, Mark header, Mark tab, int parent)
        : std::runtime_error(what), header(header), tab(tab), parent(parent) {}
    Mark header, tab;
    int parent;
};

bool is_tab_in_block_scalar(const yaml_parser_t& p) {
    return p.error == YAML_SCANNER_ERROR && p.problem && p.context && p.problem == TAB_PROBLEM &&
           p.context == BLOCK_SCALAR_CONTEXT;
}

// libyaml's parser and its current event, freed however the parse ends.
// The text it parses may be the source with digits inserted; messages name
// the places in the source.
class EventParser {
public:
    EventParser(std::string_view text, std::string_view source, const std::vector<Edit>& edits)
        : source_(source), edits_(edits) {
        if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("out of memory while reading YAML");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~EventParser() {
        if (has_event_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    EventParser(const EventParser&) = delete;
    EventParser& operator=(const EventParser&) = delete;

    const yaml_event_t& next() {
        if (has_event_) yaml_event_delete(&event_);
        has_event_ = false;
        if (!yaml_parser_parse(&parser_, &event_)) fail();
        has_event_ = true;
        return event_;
    }

private:
    static std::string at(std::size_t line, std::size_t column) {
        return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
    }

    // The line and column of a byte offset of the source, with YAML 1.1's
    // line breaks (CR LF, CR, LF, NEL, LS, PS); the column in characters.
    Mark mark_of_offset(std::size_t offset) const {
        Mark mark;
        offset = std::min(offset, source_.size());
        for (std::size_t i = 0; i < offset;) {
            std::size_t len = 0;
            if (is_break_at(source_, i, len)) {
                ++mark.line;
                mark.column = 0;
            } else {
                const auto c = static_cast<unsigned char>(source_[i]);
                len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                ++mark.column;
            }
            i += len;
        }
        return mark;
    }

    // A mark of the parsed text as a mark of the source.
    Mark source_mark(const yaml_mark_t& m) const {
        Mark mark{std::uint32_t(m.line), std::uint32_t(m.column)};
        for (const Edit& e : edits_) {
            if (e.at.line != mark.line) continue;
            if (e.delta > 0 && e.at.column < mark.column) --mark.column;
            if (e.delta < 0) mark.column += std::uint32_t(-e.delta);
        }
        return mark;
    }

    [[noreturn]] void fail() const {
        const std::string problem = parser_.problem ? parser_.problem : "unknown problem";
        switch (parser_.error) {
            case YAML_MEMORY_ERROR: throw std::runtime_error("out of memory while reading YAML");
            case YAML_READER_ERROR: {
                const Mark m = mark_of_offset(source_offset(edits_, parser_.problem_offset));
                char value[32] = "";
                if (parser_.problem_value >= 0) std::snprintf(value, sizeof value, " #x%04X", parser_.problem_value);
                throw std::runtime_error("invalid YAML at " + at(m.line, m.column) + ": " + problem + value);
            }
            default: {
                const Mark problem_mark = source_mark(parser_.problem_mark);
                std::string what = "invalid YAML at " + at(problem_mark.line, problem_mark.column) + ": " + problem;
                if (parser_.context) {
                    const Mark context_mark = source_mark(parser_.context_mark);
                    what += " (" + std::string(parser_.context) + " at " + at(context_mark.line, context_mark.column) +
                            ")";
                }
                if (is_tab_in_block_scalar(parser_))
                    throw TabInBlockScalar(what, source_mark(parser_.context_mark), problem_mark, parser_.indent);
                throw std::runtime_error(what);
            }
        }
    }

    std::string_view source_;
    const std::vector<Edit>& edits_;
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool has_event_ = false;
};

}  // namespace

// Builds a Document from the events of one parse.
class Composer {
public:
    // needs_start: directives stood before the document, so it must start
    // with "---".
    Composer(std::string_view text, std::string_view source, const std::vector<Edit>& edits, bool needs_start,
             const std::string& name, const LoadOptions& options)
        : text_(text), source_(source), edits_(edits), needs_start_(needs_start), name_(name),
          options_(options) {
        doc_.text_.reserve(text.size());
        doc_.nodes_.reserve(text.size() / 8 + 16);
        doc_.children_.reserve(text.size() / 8 + 16);
        for (std::string_view short_name : STD_TAG_NAMES) doc_.tags_.push_back(std::string(STD_TAG_PREFIX) + std::string(short_name));
    }

    Document run() {
        EventParser parser(text_, source_, edits_);
        bool had_document = false;
        for (;;) {
            const yaml_event_t& e = parser.next();
            if (needs_start_ && e.type != YAML_STREAM_START_EVENT) {
                if (e.type == YAML_STREAM_END_EVENT ||
                    (e.type == YAML_DOCUMENT_START_EVENT && e.data.document_start.implicit))
                    throw std::runtime_error("invalid YAML at line " + std::to_string(e.start_mark.line + 1) +
                                             ", column " + std::to_string(e.start_mark.column + 1) +
                                             ": did not find expected <document start>");
                needs_start_ = false;
            }
            switch (e.type) {
                case YAML_STREAM_START_EVENT: break;
                case YAML_STREAM_END_EVENT: return std::move(doc_);
                case YAML_DOCUMENT_START_EVENT:
                    if (had_document)
                        throw std::runtime_error("expected a single document in '" + name_ +
                                                 "', but found another one");
                    had_document = true;
                    break;
                case YAML_DOCUMENT_END_EVENT: break;
                case YAML_ALIAS_EVENT: alias(e); break;
                case YAML_SCALAR_EVENT: scalar(e); break;
                case YAML_SEQUENCE_START_EVENT:
                    open(e, NodeKind::SEQUENCE, e.data.sequence_start.tag, e.data.sequence_start.anchor);
                    break;
                case YAML_MAPPING_START_EVENT:
                    open(e, NodeKind::MAPPING, e.data.mapping_start.tag, e.data.mapping_start.anchor);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: close(); break;
                case YAML_NO_EVENT: break;
            }
        }
    }

private:
    struct Open {
        NodeId id;
        std::size_t first_pending;  // where its children start in pending_
    };

    static std::string_view str(const yaml_char_t* s) {
        return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
    }

    TagId tag_id(std::string_view tag) {
        if (tag.substr(0, STD_TAG_PREFIX.size()) == STD_TAG_PREFIX) {
            const std::string_view short_name = tag.substr(STD_TAG_PREFIX.size());
            for (TagId t = 0; t < STD_TAGS; ++t)
                if (STD_TAG_NAMES[t] == short_name) return t;
        }
        const auto it = other_tags_.find(std::string(tag));
        if (it != other_tags_.end()) return it->second;
        const TagId t = TagId(doc_.tags_.size());
        doc_.tags_.emplace_back(tag);
        other_tags_.emplace(std::string(tag), t);
        return t;
    }

    static std::uint32_t checked(std::size_t n) {
        if (n > std::numeric_limits<std::uint32_t>::max()) throw std::runtime_error("YAML document too large");
        return std::uint32_t(n);
    }

    // A new node at the current level.
    NodeId add(const yaml_event_t& e, NodeKind kind, std::string_view tag, std::string_view anchor) {
        check_depth();
        Node node;
        node.kind = kind;
        node.start = Mark{checked(e.start_mark.line), checked(e.start_mark.column)};
        node.tagged = !tag.empty() && tag != "!";
        if (node.tagged) {
            node.tag = tag_id(tag);
        } else {
            node.tag = kind == NodeKind::SEQUENCE ? TAG_SEQ : kind == NodeKind::MAPPING ? TAG_MAP : TAG_STR;
        }
        const NodeId id = checked(doc_.nodes_.size());
        doc_.nodes_.push_back(node);
        if (!anchor.empty()) anchors_[std::string(anchor)] = id;
        return id;
    }

    void check_depth() const {
        if (options_.max_depth && open_.size() + 1 > options_.max_depth)
            throw NestingError("its values are nested more than " + std::to_string(options_.max_depth) + " deep");
    }

    void place(NodeId id) {
        if (open_.empty()) {
            doc_.root_ = id;
        } else {
            pending_.push_back(id);
        }
    }

    void scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        const NodeId id = add(e, NodeKind::SCALAR, str(s.tag), str(s.anchor));
        Node& node = doc_.nodes_[id];
        const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        node.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        node.first = checked(doc_.text_.size());
        node.count = checked(value.size());
        doc_.text_.append(value);
        if (!node.tagged && node.plain && str(s.tag).empty()) node.tag = resolve_plain(value);
        place(id);
    }

    void alias(const yaml_event_t& e) {
        check_depth();
        const std::string anchor(str(e.data.alias.anchor));
        const auto it = anchors_.find(anchor);
        if (it == anchors_.end())
            throw std::runtime_error("invalid YAML at line " + std::to_string(e.start_mark.line + 1) + ", column " +
                                     std::to_string(e.start_mark.column + 1) + ": found undefined alias '" + anchor +
                                     "'");
        doc_.nodes_[it->second].aliased = true;
        place(it->second);
    }

    void open(const yaml_event_t& e, NodeKind kind, const yaml_char_t* tag, const yaml_char_t* anchor) {
        const NodeId id = add(e, kind, str(tag), str(anchor));
        open_.push_back(Open{id, pending_.size()});
    }

    void close() {
        const Open top = open_.back();
        open_.pop_back();
        Node& node = doc_.nodes_[top.id];
        node.first = checked(doc_.children_.size());
        node.count = checked(pending_.size() - top.first_pending);
        doc_.children_.insert(doc_.children_.end(), pending_.begin() + std::ptrdiff_t(top.first_pending),
                              pending_.end());
        pending_.resize(top.first_pending);
        place(top.id);
    }

    std::string_view text_;
    std::string_view source_;
    const std::vector<Edit>& edits_;
    bool needs_start_;
    const std::string& name_;
    LoadOptions options_;
    Document doc_;
    std::vector<Open> open_;
    std::vector<NodeId> pending_;
    std::unordered_map<std::string, NodeId> anchors_;
    std::unordered_map<std::string, TagId> other_tags_;
};

namespace {

// --- where libyaml departs from YAML 1.1 -------------------------------------------------
//
// libyaml refuses three things that YAML 1.1 reads: a %YAML directive of
// version 1 with a minor version other than 1 or 2, a directive of a name
// it does not know, and a tab right after the indentation of a block
// scalar's first line of content.  The text handed to libyaml is made to
// say the same in a form libyaml reads; every change keeps the lines, and
// every message names the place in the text as written.

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The lines of a text at YAML 1.1's line breaks: where each starts, where
// its content ends (its break excluded) and whether a break ends it.
struct Lines {
    struct Line {
        std::size_t start, end;
        bool broken;
    };
    explicit Lines(std::string_view s) {
        std::size_t start = 0, len = 0;
        for (std::size_t i = 0; i < s.size();) {
            if (is_break_at(s, i, len)) {
                lines.push_back({start, i, true});
                i += len;
                start = i;
            } else {
                ++i;
            }
        }
        lines.push_back({start, s.size(), false});
    }
    std::vector<Line> lines;
};

// Whether s is UTF-8 and its characters are all ones YAML allows in a text.
bool printable(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = c & (0x3F >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        const char32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    std::size_t len = 0;
    return first_forbidden(s, 0, s.size(), len) == std::string_view::npos;
}

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

// The directives before the document, as YAML 1.1 reads them: a %YAML
// directive of major version 1 is version 1.1 whatever its minor version,
// and a directive of another name than YAML or TAG is ignored (its line is
// made blank).  Only lines that libyaml takes for directives are looked at:
// those starting with "%" among the blank and comment lines at the start of
// the stream.  A directive that YAML 1.1 refuses too is left as written,
// and so is one with a character YAML forbids.  Every change keeps the
// length of the text.  None when nothing changes.  ignored: directives were
// made blank and none is left, so that the document's start ("---") that
// directives call for is for the reader to ask.
std::optional<std::string> directives_as_yaml11(std::string_view text, bool& ignored) {
    ignored = false;
    std::optional<std::string> out;
    const auto edit = [&]() -> std::string& {
        if (!out) out = std::string(text);
        return *out;
    };
    bool known = false;
    std::size_t i = text.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
    while (i < text.size()) {
        std::size_t end = i, len = 0;
        while (end < text.size() && !is_break_at(text, end, len)) ++end;
        const std::string_view line = text.substr(i, end - i);
        const std::size_t next = end < text.size() ? end + len : end;
        std::size_t blanks = 0;
        while (blanks < line.size() && line[blanks] == ' ') ++blanks;
        if (blanks == line.size() || line[blanks] == '#') {
            i = next;
            continue;
        }
        if (line[0] != '%') break;
        std::size_t n = 1;
        while (n < line.size() && is_name_char(line[n])) ++n;
        const std::string_view name = line.substr(1, n - 1);
        if (name.empty()) break;
        if (name == "YAML") {
            // Spaces, the version, then spaces and a comment at most (YAML
            // 1.1 takes no tab here, libyaml does).
            std::size_t k = n;
            while (k < line.size() && line[k] == ' ') ++k;
            if (k == n) break;
            const std::size_t major = k;
            while (k < line.size() && is_ascii_digit(line[k])) ++k;
            const std::string_view major_digits = line.substr(major, k - major);
            if (major_digits.empty() || major_digits.size() > 9 || std::stoul(std::string(major_digits)) != 1 ||
                k == line.size() || line[k] != '.')
                break;
            const std::size_t minor = ++k;
            while (k < line.size() && is_ascii_digit(line[k])) ++k;
            const std::string_view minor_digits = line.substr(minor, k - minor);
            if (minor_digits.empty()) break;
            std::size_t rest = k;
            while (rest < line.size() && line[rest] == ' ') ++rest;
            if ((k < line.size() && line[k] != ' ') || (rest < line.size() && line[rest] != '#')) break;
            const bool read_by_libyaml = minor_digits.size() <= 9 && (std::stoul(std::string(minor_digits)) == 1 ||
                                                                      std::stoul(std::string(minor_digits)) == 2);
            if (!read_by_libyaml) {
                std::string& s = edit();
                s[i + minor] = '1';
                for (std::size_t d = minor + 1; d < k; ++d) s[i + d] = ' ';
            }
            known = true;
        } else if (name != "TAG") {
            // The name ends at a blank or the line's end (YAML 1.1 takes
            // no tab there), and the rest of the line is not read.
            if (n < line.size() && line[n] != ' ') break;
            if (!printable(line)) break;
            std::string& s = edit();
            for (std::size_t d = 0; d < line.size(); ++d) s[i + d] = ' ';
            ignored = true;
        } else {
            known = true;
        }
        i = next;
    }
    // With a directive of its own left, libyaml asks for the document's
    // start itself.
    if (known) ignored = false;
    return out;
}

// The offset of a mark of the text (its column in characters).
std::size_t offset_of(std::string_view s, const Lines& lines, Mark m) {
    if (m.line >= lines.lines.size()) return s.size();
    std::size_t i = lines.lines[m.line].start;
    for (std::uint32_t c = 0; c < m.column && i < s.size(); ++c) {
        const auto b = static_cast<unsigned char>(s[i]);
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    }
    return i;
}

// A block scalar whose first line of content starts with a tab after its
// indentation, as YAML 1.1 reads it: the indentation is the largest of the
// spaces before the first content (the leading empty lines' and the first
// line's) and one more than the collection's (at least 1); where the tab
// line has exactly that many spaces, the tab is content, and the same
// indentation written out makes libyaml read it so.  header is the mark of
// the scalar's "|" or ">", parent the indentation of the collection the
// scalar is in (-1 at the top).  None when the header has an indicator
// already, when the first content line does not start with a tab after its
// spaces, or when YAML 1.1 refuses the tab there too (the line is indented
// less than the block).
std::optional<ExplicitIndentation> indentation_for_tab(std::string_view s, const Lines& lines, Mark header,
                                                       int parent, std::uint32_t* tab_line = nullptr) {
    const std::size_t at = offset_of(s, lines, header);
    if (at >= s.size() || (s[at] != '|' && s[at] != '>')) return std::nullopt;
    std::size_t p = at + 1;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (p < s.size() && is_ascii_digit(s[p])) return std::nullopt;
    const auto spaces_of = [&](const Lines::Line& line) {
        std::size_t n = 0;
        while (line.start + n < line.end && s[line.start + n] == ' ') ++n;
        return n;
    };
    int max_indent = 0;
    std::uint32_t l = header.line + 1;
    for (;; ++l) {
        if (l >= lines.lines.size()) return std::nullopt;
        const Lines::Line& line = lines.lines[l];
        const std::size_t spaces = spaces_of(line);
        max_indent = std::max(max_indent, int(spaces));
        if (line.start + spaces != line.end) break;
        if (!line.broken) return std::nullopt;
    }
    const Lines::Line& first = lines.lines[l];
    const std::size_t spaces = spaces_of(first);
    if (s[first.start + spaces] != '\t') return std::nullopt;
    const int indent = std::max({max_indent, parent + 1, 1});
    if (int(spaces) != indent) return std::nullopt;
    const int increment = parent >= 0 ? indent - parent : indent;
    if (tab_line) *tab_line = l;
    ExplicitIndentation fix;
    fix.offset = p;
    fix.at = Mark{header.line, header.column + std::uint32_t(p - at)};
    fix.digit = char('0' + std::min(increment, 9));
    fix.header = header;
    fix.parent = parent;
    if (increment > 9) {
        // The digit says 9: every line of the block gives up the rest of
        // its indentation (an empty line what it has of it).
        const std::size_t less = std::size_t(increment - 9);
        for (std::uint32_t k = header.line + 1; k < lines.lines.size(); ++k) {
            const Lines::Line& line = lines.lines[k];
            const std::size_t n = spaces_of(line);
            const bool empty = line.start + n == line.end;
            if (k > l && !empty && int(n) < indent) break;
            if (std::min(n, less) > 0) fix.dedents.push_back({line.start, std::min(n, less), k});
        }
    }
    return fix;
}

// The source with the indentations written out (in offset order).
std::string with_indentations(std::string_view source, const std::vector<ExplicitIndentation>& fixes) {
    std::string out;
    out.reserve(source.size() + fixes.size());
    std::size_t from = 0;
    for (const ExplicitIndentation& fix : fixes) {
        out.append(source.substr(from, fix.offset - from));
        out += fix.digit;
        from = fix.offset;
        for (const auto& d : fix.dedents) {
            out.append(source.substr(from, d.offset - from));
            from = d.offset + d.count;
        }
    }
    out.append(source.substr(from));
    return out;
}

// libyaml's scanner over a text, with the indentation of the block
// collection each block scalar is in.  visit(header, parent) is called for
// each block scalar; the scan ends at the stream's end or at the first
// error (then false; the parser stays for its error).
class BlockScalarScan {
public:
    explicit BlockScalarScan(std::string_view text) {
        if (!yaml_parser_initialize(&parser_)) throw std::runtime_error("out of memory while reading YAML");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~BlockScalarScan() { yaml_parser_delete(&parser_); }
    BlockScalarScan(const BlockScalarScan&) = delete;
    BlockScalarScan& operator=(const BlockScalarScan&) = delete;

    template <typename Visit>
    bool run(Visit visit) {
        std::vector<int> indents;
        for (;;) {
            yaml_token_t token;
            if (!yaml_parser_scan(&parser_, &token)) return false;
            const yaml_token_type_t type = token.type;
            if (type == YAML_BLOCK_SEQUENCE_START_TOKEN || type == YAML_BLOCK_MAPPING_START_TOKEN) {
                indents.push_back(int(token.start_mark.column));
            } else if (type == YAML_BLOCK_END_TOKEN) {
                if (!indents.empty()) indents.pop_back();
            } else if (type == YAML_SCALAR_TOKEN && (token.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                                                     token.data.scalar.style == YAML_FOLDED_SCALAR_STYLE)) {
                visit(Mark{std::uint32_t(token.start_mark.line), std::uint32_t(token.start_mark.column)},
                      indents.empty() ? -1 : indents.back());
            }
            yaml_token_delete(&token);
            if (type == YAML_STREAM_END_TOKEN || type == YAML_NO_TOKEN) return true;
        }
    }
    const yaml_parser_t& parser() const { return parser_; }

private:
    yaml_parser_t parser_{};
};

// Whether a line ends with what may be a block scalar's header: "|" or ">"
// at its start or after a blank, a chomping indicator at most, then blanks
// and a comment at most.
bool may_end_with_header(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((line[i] != '|' && line[i] != '>') || (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t')) continue;
        std::size_t k = i + 1;
        if (k < line.size() && (line[k] == '+' || line[k] == '-')) ++k;
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
        if (k == line.size() || (line[k] == '#' && (line[k - 1] == ' ' || line[k - 1] == '\t'))) return true;
    }
    return false;
}

// The indentations that make every block scalar whose first content line
// starts with a tab read as YAML 1.1 reads it, found in one scan: the scan runs
// over a copy of the source in which such tabs (on a line that follows one
// that may end with a header, past empty lines) are another character, so
// that libyaml goes on past them and tells each block scalar's collection.
std::vector<ExplicitIndentation> predict_indentations(std::string_view source, const Lines& lines) {
    std::string probe(source);
    bool after_header = false;
    for (const Lines::Line& line : lines.lines) {
        std::size_t spaces = 0;
        while (line.start + spaces < line.end && source[line.start + spaces] == ' ') ++spaces;
        if (line.start + spaces == line.end) continue;
        if (after_header && source[line.start + spaces] == '\t') probe[line.start + spaces] = '.';
        after_header = may_end_with_header(source.substr(line.start, line.end - line.start));
    }
    std::vector<ExplicitIndentation> insertions;
    BlockScalarScan scan(probe);
    scan.run([&](Mark header, int parent) {
        if (auto ins = indentation_for_tab(source, lines, header, parent)) insertions.push_back(*ins);
    });
    return insertions;
}

// Checks the indentations against libyaml's own scan of the text they
// make: each must stand in a block scalar's header and have counted from
// the indentation of the collection libyaml finds the scalar in.  Those
// that do not, up to where the scan ends, are dropped.  A tab at the start
// of a block scalar whose indentation is not written yet, where libyaml
// stops with it, adds that one.  True when they stand as they are.
bool settle_indentations(std::string_view source, const Lines& lines,
                         std::vector<ExplicitIndentation>& insertions) {
    const std::string text = with_indentations(source, insertions);
    std::vector<bool> confirmed(insertions.size(), false);
    std::size_t next = 0;
    BlockScalarScan scan(text);
    const bool complete = scan.run([&](Mark header, int parent) {
        while (next < insertions.size() && (insertions[next].header.line < header.line ||
                                            (insertions[next].header.line == header.line &&
                                             insertions[next].header.column < header.column)))
            ++next;
        if (next < insertions.size() && insertions[next].header.line == header.line &&
            insertions[next].header.column == header.column)
            confirmed[next] = insertions[next].parent == parent;
    });
    std::uint32_t reached = UINT32_MAX;
    std::optional<ExplicitIndentation> added;
    if (!complete) {
        const yaml_parser_t& p = scan.parser();
        reached = std::uint32_t(p.problem_mark.line);
        if (p.error == YAML_READER_ERROR) {
            // Only its offset is known: the line that holds it.
            const std::size_t at = source_offset(edits_of(insertions), p.problem_offset);
            const auto line = std::upper_bound(lines.lines.begin(), lines.lines.end(), at,
                                               [](std::size_t o, const Lines::Line& l) { return o < l.start; });
            reached = std::uint32_t(line - lines.lines.begin()) - 1;
        }
        if (is_tab_in_block_scalar(p)) {
            const Mark header{std::uint32_t(p.context_mark.line), std::uint32_t(p.context_mark.column)};
            std::uint32_t tab_line = 0;
            added = indentation_for_tab(source, lines, header, p.indent, &tab_line);
            if (added && tab_line != p.problem_mark.line) added.reset();
        }
    }
    std::vector<ExplicitIndentation> kept;
    bool changed = false;
    for (std::size_t k = 0; k < insertions.size(); ++k) {
        if (confirmed[k] || insertions[k].header.line > reached) {
            kept.push_back(insertions[k]);
        } else {
            changed = true;
        }
    }
    if (added) {
        std::erase_if(kept, [&](const ExplicitIndentation& ins) { return ins.offset == added->offset; });
        kept.push_back(*added);
        std::sort(kept.begin(), kept.end(),
                  [](const ExplicitIndentation& a, const ExplicitIndentation& b) { return a.offset < b.offset; });
        changed = true;
    }
    insertions = std::move(kept);
    return !changed;
}

}  // namespace

Document load(std::string_view text, const std::string& name, const LoadOptions& options) {
    bool ignored = false;
    const std::optional<std::string> rewritten = directives_as_yaml11(text, ignored);
    const std::string_view source = rewritten ? std::string_view(*rewritten) : text;
    static const std::vector<Edit> none;
    try {
        return Composer(source, text, none, ignored, name, options).run();
    } catch (const TabInBlockScalar&) {
        // Read again with the indentation of such block scalars written.
    }
    const Lines lines(source);
    std::vector<ExplicitIndentation> fixes = predict_indentations(source, lines);
    bool settled = false;
    for (std::size_t round = 0; round < 16 + fixes.size() && !settled; ++round)
        settled = settle_indentations(source, lines, fixes);
    if (!settled) fixes.clear();
    const std::string edited = with_indentations(source, fixes);
    const std::vector<Edit> edits = edits_of(fixes);
    return Composer(edited, text, edits, ignored, name, options).run();
}

// --- the standard scalar types ---------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string> split_at_colons(std::string_view s) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t colon = s.find(':');
        parts.emplace_back(s.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        s.remove_prefix(colon + 1);
    }
}

bool all_of_chars(std::string_view s, std::string_view allowed) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_bin_(char c) { return c == '0' || c == '1' || c == '_'; }
bool is_oct_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_dec_(char c) { return (c >= '0' && c <= '9') || c == '_'; }
bool is_hex_(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_'; }

constexpr std::string_view DEC = "0123456789";
constexpr std::string_view DEC_ = "0123456789_";

// [0-5]?[0-9]
bool is_sexagesimal_part(std::string_view p) {
    if (p.size() == 1) return is_digit(p[0]);
    return p.size() == 2 && p[0] >= '0' && p[0] <= '5' && is_digit(p[1]);
}

// [1-9][0-9_]*(?::[0-5]?[0-9])+ (the sign already taken off).
bool is_sexagesimal_int(std::string_view b) {
    const std::size_t colon = b.find(':');
    if (colon == std::string_view::npos || colon == 0 || b[0] < '1' || b[0] > '9' ||
        !all_of_chars(b.substr(0, colon), DEC_))
        return false;
    std::size_t from = colon + 1;
    for (;;) {
        const std::size_t next = b.find(':', from);
        if (!is_sexagesimal_part(b.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from)))
            return false;
        if (next == std::string_view::npos) return true;
        from = next + 1;
    }
}

std::string_view without_sign(std::string_view s) {
    return (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
}

unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    return unsigned(c - 'A' + 10);
}

// A non-negative integer of a few thousand decimal digits, built a chunk of
// digits at a time.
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

// [eE][-+][0-9]+ at the end of s from i; true when s ends at i or the
// exponent runs to the end.
bool optional_exponent(std::string_view s, std::size_t i) {
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    if (i + 1 >= s.size() || (s[i + 1] != '-' && s[i + 1] != '+')) return false;
    const std::string_view digits = s.substr(i + 2);
    return !digits.empty() && all_of_chars(digits, DEC);
}

std::optional<double> parse_plain_double(const std::string& text) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
    // Overflow reads as infinity, underflow as zero (as float() does).
    if (ec == std::errc::result_out_of_range) v = std::strtod(text.c_str(), nullptr);
    return v;
}

}  // namespace

TagId resolve_plain(std::string_view s) {
    if (s.empty()) return TAG_NULL;
    switch (s[0]) {
        case '~':
            return s.size() == 1 ? TAG_NULL : TAG_STR;
        case 'n': case 'N':
            if (s == "null" || s == "Null" || s == "NULL") return TAG_NULL;
            return bool_value(s) ? TAG_BOOL : TAG_STR;
        case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
            return bool_value(s) ? TAG_BOOL : TAG_STR;
        case '<':
            return s == "<<" ? TAG_MERGE : TAG_STR;
        case '=':
            return s.size() == 1 ? TAG_VALUE : TAG_STR;
        case '-': case '+': case '.':
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
            if (matches_int(s)) return TAG_INT;
            if (matches_float(s)) return TAG_FLOAT;
            if (matches_timestamp(s)) return TAG_TIMESTAMP;
            return TAG_STR;
        default:
            return TAG_STR;
    }
}

std::optional<bool> bool_value(std::string_view s) {
    static constexpr std::string_view TRUE_WORDS[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static constexpr std::string_view FALSE_WORDS[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (std::string_view w : TRUE_WORDS)
        if (s == w) return true;
    for (std::string_view w : FALSE_WORDS)
        if (s == w) return false;
    return std::nullopt;
}

// YAML 1.1 int forms: 0b..., 0..., decimal, 0x..., sexagesimal.
bool matches_int(std::string_view s) {
    const std::string_view b = without_sign(s);
    if (b.empty()) return false;
    if (b.size() > 2 && b[0] == '0' && b[1] == 'b') return all_of(b.substr(2), is_bin_);
    if (b.size() > 2 && b[0] == '0' && b[1] == 'x') return all_of(b.substr(2), is_hex_);
    if (b == "0") return true;
    if (b[0] == '0') return all_of(b.substr(1), is_oct_);
    if (b[0] >= '1' && b[0] <= '9' && all_of(b, is_dec_)) return true;
    return is_sexagesimal_int(b);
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
        if (has_sign || b.size() < 2 || !is_digit(b[1])) return false;
        std::size_t i = 2;
        while (i < b.size() && DEC_.find(b[i]) != std::string_view::npos) ++i;
        return optional_exponent(b, i);
    }
    if (!is_digit(b[0])) return false;
    const std::size_t dot = b.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view whole = b.substr(0, dot);
    std::size_t i = dot + 1;
    while (i < b.size() && DEC_.find(b[i]) != std::string_view::npos) ++i;
    if (whole.find(':') != std::string_view::npos) {
        // [0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
        const std::vector<std::string> parts = split_at_colons(whole);
        if (parts[0].empty() || !all_of_chars(parts[0], DEC_)) return false;
        for (std::size_t k = 1; k < parts.size(); ++k)
            if (!is_sexagesimal_part(parts[k])) return false;
        return i == b.size();
    }
    return all_of_chars(whole, DEC_) && optional_exponent(b, i);
}

bool int_constructs(std::string_view original) {
    // Only 0b or 0x without a digit after them fails, underscores aside.
    std::string_view v = without_sign(original);
    std::size_t i = 0;
    while (i < v.size() && v[i] == '_') ++i;
    if (i == v.size() || v[i] != '0') return true;
    for (++i; i < v.size() && v[i] == '_'; ++i) {
    }
    if (i == v.size() || (v[i] != 'b' && v[i] != 'x')) return true;
    return v.find_first_not_of('_', i + 1) != std::string_view::npos;
}

std::optional<IntForm> int_form(std::string_view original) {
    IntForm form;
    std::string value;
    value.reserve(original.size());
    for (char c : original)
        if (c != '_') value += c;
    form.negative = !value.empty() && value[0] == '-';
    std::size_t start = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
    const std::string_view v = std::string_view(value).substr(start);
    if (v == "0") {
        form.digits = "0";
    } else if (v.substr(0, 2) == "0b" || v.substr(0, 2) == "0x") {
        form.base = v[1] == 'b' ? 2 : 16;
        form.digits = v.substr(2);
        if (form.digits.empty()) return std::nullopt;
    } else if (!v.empty() && v[0] == '0') {
        form.base = 8;
        form.digits = v;
    } else if (v.find(':') != std::string_view::npos) {
        form.base = 60;
        form.digits = v;
    } else {
        form.digits = v;
    }
    return form;
}

bool is_decimal(std::string_view s) {
    const std::size_t n = s.size();
    if (n == 0 || n > 18) return false;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == n) return false;
    if (s[i] == '0') return n == 1;  // "0"; not "-0" nor octal
    for (; i < n; ++i)
        if (static_cast<unsigned char>(s[i] - '0') > 9) return false;
    return true;
}

// The value of an integer written in base 2, 8 or 16 (not 10 or 60) whose
// digits fit in 60 bits, or none.
std::optional<std::uint64_t> small_value(std::string_view s, bool& negative) {
    negative = !s.empty() && s[0] == '-';
    std::string_view v = without_sign(s);
    unsigned base = 0, bits = 0;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'b')) {
        base = v[1] == 'x' ? 16 : 2;
        bits = v[1] == 'x' ? 4 : 1;
        v.remove_prefix(2);
    } else if (v.size() > 1 && v[0] == '0' && v.find(':') == std::string_view::npos) {
        base = 8;
        bits = 3;
    } else {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    unsigned used = 0;
    bool any = false;
    for (char c : v) {
        if (c == '_') continue;
        any = true;
        if (value == 0 && c == '0') continue;
        used += bits;
        if (used > 60) return std::nullopt;
        value = value * base + digit_value(c);
    }
    if (!any) return std::nullopt;
    return value;
}

std::optional<std::string> int_decimal(std::string_view original, std::size_t max_digits) {
    if (is_decimal(original) && original.size() <= max_digits) return std::string(original);
    bool negative = false;
    if (const std::optional<std::uint64_t> value = small_value(original, negative)) {
        char buf[24];
        char* p = buf;
        if (negative && *value != 0) *p++ = '-';
        p = std::to_chars(p, buf + sizeof buf, *value).ptr;
        return std::string(buf, p);
    }
    const std::optional<IntForm> parsed = int_form(original);
    if (!parsed) return std::nullopt;
    const IntForm& form = *parsed;
    const std::string& d = form.digits;
    const double LOG10_2 = 0.30102999566398120;
    if (form.base == 10) {
        if (d.size() > max_digits) return std::nullopt;
        return form.negative && d != "0" ? "-" + d : d;
    }
    if (form.base != 60) {
        // Up to 60 bits at once.
        const unsigned bits_per_digit = form.base == 2 ? 1 : form.base == 8 ? 3 : 4;
        const std::size_t first = std::min(d.find_first_not_of('0'), d.size());
        const std::string_view significant = std::string_view(d).substr(first);
        if (significant.size() * bits_per_digit <= 60) {
            std::uint64_t value = 0;
            for (char c : significant) value = value * form.base + digit_value(c);
            char buf[24];
            char* p = buf;
            if (form.negative && value != 0) *p++ = '-';
            p = std::to_chars(p, buf + sizeof buf, value).ptr;
            return std::string(buf, p);
        }
        // value >= 2^(bits-1)
        const double bits = double(significant.size() - 1) * bits_per_digit +
                            std::floor(std::log2(double(digit_value(significant[0])))) + 1;
        if ((bits - 1) * LOG10_2 >= double(max_digits)) return std::nullopt;
        BigUint number;
        // Chunks of digits worth at most 28 bits.
        const std::size_t per_chunk = 28 / bits_per_digit;
        for (std::size_t i = 0; i < significant.size(); i += per_chunk) {
            const std::string_view chunk = significant.substr(i, per_chunk);
            std::uint32_t value = 0;
            for (char c : chunk) value = value * form.base + digit_value(c);
            number.mul_add(std::uint32_t(1) << (bits_per_digit * chunk.size()), value);
        }
        std::string out = number.to_decimal(form.negative);
        if (out.size() - (out[0] == '-' ? 1 : 0) > max_digits) return std::nullopt;
        return out;
    }
    // Base 60: the first part in decimal, then one base-60 digit per part.
    const std::vector<std::string> parts = split_at_colons(d);
    // value >= 10^(len-1) * 60^(parts-1)
    const double at_least = double(parts[0].size() - 1) + double(parts.size() - 1) * std::log10(60.0);
    if (at_least >= double(max_digits)) return std::nullopt;
    BigUint number;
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
    std::string out = number.to_decimal(form.negative);
    if (out.size() - (out[0] == '-' ? 1 : 0) > max_digits) return std::nullopt;
    return out;
}

std::optional<double> float_value(std::string_view original) {
    std::string value;
    value.reserve(original.size());
    for (char c : original)
        if (c != '_') value += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    double sign = 1.0;
    if (!value.empty() && value[0] == '-') sign = -1.0;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) value.erase(0, 1);
    if (value == ".inf") return sign * INFINITY;
    if (value == ".nan") return NAN;
    if (value.find(':') != std::string::npos) {
        const std::vector<std::string> parts = split_at_colons(value);
        double result = 0.0, base = 1.0;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            const std::optional<double> part = parse_plain_double(*it);
            if (!part) return std::nullopt;
            result += *part * base;
            base *= 60;
        }
        return sign * result;
    }
    const std::optional<double> v = parse_plain_double(value);
    if (!v) return std::nullopt;
    return sign * *v;
}

namespace {

// The timestamp pattern, parsed: YYYY-M[M]-D[D], then optionally T or
// blanks, H[H]:MM:SS, an optional .fraction and an optional zone (blanks,
// then Z or +H[H][:MM] or -H[H][:MM]).  short_date: the date had a month or
// day of one digit (which the resolver's pattern allows only with a time).
struct TimestampParts {
    Timestamp value;
    bool short_date = false;
    bool has_time = false;
    bool valid = false;  // names a real day, time and zone
};

std::optional<TimestampParts> parse_timestamp(std::string_view s) {
    TimestampParts parts;
    Timestamp& t = parts.value;
    std::size_t i = 0;
    const auto digits = [&](std::size_t min, std::size_t max, int& out) {
        std::size_t n = 0;
        int value = 0;
        while (i < s.size() && n < max && is_digit(s[i])) {
            value = value * 10 + (s[i] - '0');
            ++i;
            ++n;
        }
        out = value;
        return n >= min;
    };
    const auto expect = [&](char c) {
        if (i >= s.size() || s[i] != c) return false;
        ++i;
        return true;
    };
    const std::size_t month_at = 5;
    if (!digits(4, 4, t.year) || !expect('-') || !digits(1, 2, t.month)) return std::nullopt;
    const bool short_month = i - month_at == 1;
    const std::size_t day_at = i + 1;
    if (!expect('-') || !digits(1, 2, t.day)) return std::nullopt;
    parts.short_date = short_month || i - day_at == 1;
    if (i < s.size()) {
        if (s[i] == 'T' || s[i] == 't') {
            ++i;
        } else {
            if (s[i] != ' ' && s[i] != '\t') return std::nullopt;
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        }
        if (!digits(1, 2, t.hour) || !expect(':') || !digits(2, 2, t.minute) || !expect(':') ||
            !digits(2, 2, t.second))
            return std::nullopt;
        parts.has_time = true;
        t.kind = Timestamp::Kind::NAIVE;
        if (i < s.size() && s[i] == '.') {
            ++i;
            std::size_t n = 0;
            for (; i < s.size() && is_digit(s[i]); ++i, ++n)
                if (n < 6) t.microsecond = t.microsecond * 10 + (s[i] - '0');
            for (; n < 6; ++n) t.microsecond *= 10;
        }
        const std::size_t before_blanks = i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) {
            // Blanks with no zone after them are no timestamp.
            if (i != before_blanks) return std::nullopt;
        } else if (s[i] == 'Z') {
            ++i;
            t.kind = Timestamp::Kind::AWARE;
        } else if (s[i] == '+' || s[i] == '-') {
            const bool west = s[i] == '-';
            ++i;
            int zone_hours = 0, zone_minutes = 0;
            if (!digits(1, 2, zone_hours)) return std::nullopt;
            if (i < s.size() && s[i] == ':') {
                ++i;
                if (!digits(2, 2, zone_minutes)) return std::nullopt;
            }
            t.kind = Timestamp::Kind::AWARE;
            t.offset_minutes = (west ? -1 : 1) * (zone_hours * 60 + zone_minutes);
        } else {
            return std::nullopt;
        }
    }
    if (i != s.size()) return std::nullopt;
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    parts.valid = t.year >= 1 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                  t.day <= DAYS[t.month - 1] + (t.month == 2 && leap ? 1 : 0) && t.hour <= 23 && t.minute <= 59 &&
                  t.second <= 59 && std::abs(t.offset_minutes) < 24 * 60;
    return parts;
}

// Days from 1970-01-01 to the date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

bool matches_timestamp(std::string_view s) {
    if (s.size() < 8 || !is_digit(s[0])) return false;
    const std::optional<TimestampParts> parts = parse_timestamp(s);
    return parts && (parts->has_time || !parts->short_date);
}

std::optional<Timestamp> timestamp_value(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    const std::optional<TimestampParts> parts = parse_timestamp(s);
    if (!parts || !parts->valid) return std::nullopt;
    return parts->value;
}

std::string Timestamp::identity() const {
    char buf[64];
    switch (kind) {
        case Kind::DATE: std::snprintf(buf, sizeof buf, "d%04d-%02d-%02d", year, month, day); break;
        case Kind::NAIVE:
            std::snprintf(buf, sizeof buf, "n%04d-%02d-%02dT%02d:%02d:%02d.%06d", year, month, day, hour, minute,
                          second, microsecond);
            break;
        case Kind::AWARE: {
            const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                                         second - std::int64_t(offset_minutes) * 60;
            std::snprintf(buf, sizeof buf, "a%lld.%06d", static_cast<long long>(seconds), microsecond);
            break;
        }
    }
    return buf;
}

// --- the characters YAML allows -------------------------------------------------------------

std::size_t first_forbidden(std::string_view s, std::size_t from, std::size_t to, std::size_t& len) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
    std::size_t i = from;
    while (i < to) {
        if (i + 8 <= to) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // Eight characters from ' ' to '~'.
            if (((w | (w + ONES) | (w - 0x20 * ONES)) & HIGH) == 0) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return len = 1, i;
        if (c == 0xC2 && i + 1 < to) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d < 0xA0 && d != 0x85) return len = 2, i;
        }
        if (c == 0xEF && i + 2 < to && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
            return len = 3, i;
        ++i;
    }
    return std::string_view::npos;
}

}  // namespace orvo_installer::utils::installation::yaml
