// YAML 1.1 documents read with libyaml into a node graph of our own.
//
// load() runs libyaml's event parser over a text and composes its events,
// without recursion, into a Document: an arena of nodes in document order
// (a node's id is its place in that order), linked by ids.  A node is a
// scalar, a sequence or a mapping, with its tag, its style (plain or not),
// its text (scalars), its children (collections) and the mark where it
// starts.  An alias is no node of its own: it is the id of its anchor's
// node wherever it stands, so every alias of an anchor shares that node
// (an alias inside the anchored node itself makes the graph cyclic; the
// reader of the graph decides what that means).  A redefined anchor names
// its latest node from there on; an alias of an anchor not yet defined is
// an error.
//
// Tags are given in their full form ("!!int" is tag:yaml.org,2002:int).  A
// plain scalar without a tag gets the tag that a YAML 1.1 safe loader
// resolves for it (null, bool, int, float, timestamp, merge, value or
// str); any other untagged node, and one with the non-specific tag "!",
// gets str, seq or map.
//
// Where libyaml is stricter than YAML 1.1, the text is read as YAML 1.1
// reads it: a %YAML directive of major version 1 is version 1.1 whatever
// its minor version (another major version is an error), a directive of an
// unknown name is ignored, and a tab right after the indentation of a block
// scalar's first line of content is part of its text.  libyaml parses a
// copy of the text with the same lines in which these are written in forms
// it reads (a directive made blank or its version 1.1, the block scalar's
// indentation written out); messages name places in the text as given.
//
// The stream may hold at most one document: an empty stream gives an empty
// Document, a second document is an error.  Syntax errors (libyaml's
// problem and the line and column where it was found), characters YAML
// does not allow and unknown escapes throw std::runtime_error; nesting
// deeper than LoadOptions::max_depth throws NestingError.
//
// Beside the loader, the YAML 1.1 rules for the standard scalar types: the
// forms a safe loader resolves plain scalars to, and what its constructors
// make of a scalar's text (an empty optional where a constructor fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvo_installer::utils::installation::yaml {

// Zero-based line and column (in characters), as libyaml counts them.
struct Mark {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

enum class NodeKind : std::uint8_t { SCALAR, SEQUENCE, MAPPING };

using NodeId = std::uint32_t;
using TagId = std::uint32_t;

// The standard tags have fixed ids; every other tag of a document is
// numbered after them (Document::tag_name gives its full form).
enum StdTag : TagId {
    TAG_NULL,
    TAG_BOOL,
    TAG_INT,
    TAG_FLOAT,
    TAG_TIMESTAMP,
    TAG_MERGE,
    TAG_VALUE,
    TAG_STR,
    TAG_BINARY,
    TAG_SEQ,
    TAG_OMAP,
    TAG_PAIRS,
    TAG_SET,
    TAG_MAP,
    STD_TAGS
};

inline constexpr std::string_view STD_TAG_PREFIX = "tag:yaml.org,2002:";

struct Node {
    NodeKind kind = NodeKind::SCALAR;
    bool plain = false;     // a scalar written without quotes, not as a block
    bool tagged = false;    // its tag was written in the document (not "!")
    bool aliased = false;   // an alias refers to it: it is shared
    TagId tag = TAG_STR;
    // A scalar's text, or a collection's children, in Document's pools.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    Mark start;
};

// Nesting deeper than the bound of LoadOptions.
class NestingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LoadOptions {
    // How many levels of nodes may be written inside each other (a
    // scalar at the top level is one level); 0 is no bound.
    std::size_t max_depth = 0;
};

class Document {
public:
    // True when the stream held no document.
    bool empty() const { return nodes_.empty(); }
    NodeId root() const { return root_; }
    // Ids run from 0 to size() - 1, in the order the nodes start in the text.
    std::size_t size() const { return nodes_.size(); }
    const Node& node(NodeId id) const { return nodes_[id]; }
    // A scalar's text (escapes, folding and chomping done).
    std::string_view text(NodeId id) const {
        const Node& n = nodes_[id];
        return std::string_view(text_).substr(n.first, n.count);
    }
    // A sequence's items, or a mapping's keys and values one after the
    // other (key, value, key, value, ...); none for a scalar.
    std::span<const NodeId> children(NodeId id) const {
        const Node& n = nodes_[id];
        if (n.kind == NodeKind::SCALAR) return {};
        return std::span<const NodeId>(children_).subspan(n.first, n.count);
    }
    // The tag's full form.
    const std::string& tag_name(TagId tag) const { return tags_[tag]; }

private:
    friend class Composer;
    std::vector<Node> nodes_;
    std::string text_;
    std::vector<NodeId> children_;
    std::vector<std::string> tags_;
    NodeId root_ = 0;
};

// Reads the one document of a YAML text; name stands for the text in the
// message about a second document.
Document load(std::string_view text, const std::string& name, const LoadOptions& options = {});

// --- the standard scalar types ---------------------------------------------------------

// The tag a safe loader resolves a plain, untagged scalar to.
TagId resolve_plain(std::string_view text);

// Whether the text has a form of the type (the patterns of the resolver;
// an int or a float may still fail its constructor).
bool matches_int(std::string_view text);
bool matches_float(std::string_view text);
bool matches_timestamp(std::string_view text);

// bool: yes/no, true/false, on/off in any case.
std::optional<bool> bool_value(std::string_view text);

// An integer's text taken apart as the int constructor takes it: its sign,
// its base and its digits without the underscores and the base prefix (for
// base 60, all parts with their colons).  None when the constructor fails
// (no digit after 0b or 0x).  The text must match matches_int().
struct IntForm {
    bool negative = false;
    unsigned base = 10;
    std::string digits;
};
std::optional<IntForm> int_form(std::string_view text);
// Whether int_form() succeeds, without taking the text apart.
bool int_constructs(std::string_view text);

// The decimal text of an integer (matches_int() holds and int_form()
// succeeds), or none when it would be longer than max_digits digits.  The
// length is bounded before any conversion, so the work is bounded too.
std::optional<std::string> int_decimal(std::string_view text, std::size_t max_digits);

// Whether an integer's text is its own decimal text already: decimal
// digits without a leading zero, underscore or plus sign (a minus sign may
// stand before them), short enough to need no conversion.
bool is_decimal(std::string_view text);

// The float constructor: none when it fails.
std::optional<double> float_value(std::string_view text);

// A timestamp as the timestamp constructor makes it: a date, or a date and
// time without a zone (naive) or with one (aware), to the microsecond (a
// longer fraction is cut).  None when the text is no timestamp or names no
// real day, time or zone (a single line feed may end the text).
struct Timestamp {
    enum class Kind { DATE, NAIVE, AWARE } kind = Kind::DATE;
    int year = 1, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
    int offset_minutes = 0;  // AWARE: the zone's distance east of UTC
    // Equal for timestamps that compare equal as Python's date and datetime
    // do: a date never equals a date and time, a naive one never an aware
    // one, aware ones are equal when they name the same instant.
    std::string identity() const;
};
std::optional<Timestamp> timestamp_value(std::string_view text);

// The first character YAML forbids in s[from, to) (C0 controls but TAB, LF
// and CR; DEL; C1 controls but NEL; U+FFFE and U+FFFF), or npos; its length
// in len.  Valid UTF-8 is assumed up to the character found.
std::size_t first_forbidden(std::string_view s, std::size_t from, std::size_t to, std::size_t& len);

}  // namespace orvo_installer::utils::installation::yaml
