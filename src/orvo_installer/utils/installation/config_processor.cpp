#include "orvo_installer/utils/installation/config_processor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/console.hpp"
#include "orvo_installer/utils/core/fileio.hpp"
#include "orvo_installer/utils/core/host.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "orvo_installer/utils/installation/yaml_loader.hpp"

namespace orvo_installer::utils::installation {

namespace {

using Kind = ConfigValue::Kind;
using Ptr = ConfigValue::Ptr;
using Entries = std::vector<std::pair<Ptr, Ptr>>;
using yaml::NodeId;
using yaml::NodeKind;

// --- files ------------------------------------------------------------------------

// A configuration file is read in pieces, and each piece is checked as it
// comes, so that a file that is no text (a device that never ends, such as
// /dev/zero or /dev/urandom) is refused at its first bad byte, having cost
// one piece of memory.
constexpr std::size_t PIECE = std::size_t(64) << 10;

struct TextFile {
    // The whole file; or, when it holds a character YAML forbids (and
    // those are looked for), the file up to and with the first of them.
    std::string text;
    bool utf8 = true;  // false: reading stopped at bytes that are no UTF-8
};

// Where the characters of s[from, to) that are whole end: an incomplete
// UTF-8 sequence at the end waits for the next piece.
std::size_t whole_characters_end(std::string_view s, std::size_t from, std::size_t to) {
    for (std::size_t k = 1; k <= 3 && k <= to - from; ++k) {
        const auto b = static_cast<unsigned char>(s[to - k]);
        if (b < 0x80) return to;
        if (b >= 0xC0) {
            const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            return need > k ? to - k : to;
        }
    }
    return to;
}

// Reads the file to its end, or to its first bad byte: bytes that are no
// UTF-8, or (with yaml_characters) a character YAML forbids.  None, with
// errno set, when it cannot be opened or read.
std::optional<TextFile> read_in_pieces(const std::string& path, bool yaml_characters) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    TextFile file;
    std::string& text = file.text;
    std::size_t checked = 0;  // text before this is whole characters, checked
    for (;;) {
        const std::size_t size = text.size();
        text.resize(size + PIECE);
        ssize_t n;
        while ((n = ::read(fd, text.data() + size, PIECE)) < 0 && errno == EINTR) {
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
        text.resize(size + std::size_t(n));
        const bool at_end = n == 0;
        const std::size_t end = at_end ? text.size() : whole_characters_end(text, checked, text.size());
        std::size_t len = 0;
        const std::size_t bad = yaml_characters ? yaml::first_forbidden(text, checked, end, len) : std::string::npos;
        const std::size_t valid_to = bad == std::string::npos ? end : bad;
        if (!core::is_valid_utf8(std::string_view(text).substr(checked, valid_to - checked))) {
            file.utf8 = false;
            break;
        }
        if (bad != std::string::npos) {
            text.resize(bad + len);
            break;
        }
        checked = end;
        if (at_end) break;
    }
    ::close(fd);
    return file;
}

[[noreturn]] void not_utf8(const std::string& path) {
    throw std::runtime_error("'" + path + "' is not valid UTF-8 text");
}

std::string read_text_file(const std::string& path) {
    std::optional<TextFile> file = read_in_pieces(path, true);
    if (!file) throw std::runtime_error(core::os_error_text(errno, path));
    if (!file->utf8) not_utf8(path);
    return std::move(file->text);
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


// --- scalars ------------------------------------------------------------------------

// An integer is kept as written and turned into decimal digits only when it
// is written out (or is the key of a mapping that is kept), so that one
// nobody reads costs no more than its typing.  Its decimal text may be at
// most MAX_INT_DIGITS digits long, Python's own limit for int-to-text
// conversion; longer is an error.
constexpr std::size_t MAX_INT_DIGITS = 4300;

// Shows at most the start of a long scalar in a message.
std::string excerpt(std::string_view text) {
    constexpr std::size_t SHOWN = 40;
    if (text.size() <= SHOWN) return std::string(text);
    return std::string(text.substr(0, SHOWN)) + "... (" + std::to_string(text.size()) + " characters)";
}

[[noreturn]] void invalid_int(std::string_view original) {
    throw std::runtime_error("invalid integer in the configuration: '" + excerpt(original) + "'");
}

// The decimal text of an integer as written, or an error when it would be
// longer than MAX_INT_DIGITS digits.
std::string int_decimal(std::string_view original) {
    std::optional<std::string> decimal = yaml::int_decimal(original, MAX_INT_DIGITS);
    if (!decimal)
        throw std::runtime_error("integer in the configuration has more than " + std::to_string(MAX_INT_DIGITS) +
                                 " decimal digits: '" + excerpt(original) + "'");
    return std::move(*decimal);
}

[[noreturn]] void no_constructor(const std::string& tag) {
    throw std::runtime_error("could not determine a constructor for the tag '" + tag + "'");
}

[[noreturn]] void shape_error(const std::string& what) {
    throw std::runtime_error("Invalid configuration document: " + what);
}

// Memory for the lists and mappings of one document, handed out in large
// blocks and freed whole when the last of them is gone (each one's count
// holds a share of it), so that they cost no heap allocation each.
class ValueArena {
public:
    void* allocate(std::size_t n, std::size_t align) {
        std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (blocks_.empty() || at + n > size_) {
            size_ = std::max(BLOCK, n);
            blocks_.emplace_back(new std::byte[size_]);
            at = 0;
        }
        used_ = at + n;
        return blocks_.back().get() + at;
    }

private:
    static constexpr std::size_t BLOCK = std::size_t(1) << 16;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
};

// The scalars of one document, made in blocks.  A scalar holds no other
// value, so all of them can share the one count of their store: it is
// freed when the last of them is gone.
class ScalarStore {
public:
    ConfigValue* make() {
        if (used_ == BLOCK) {
            blocks_.emplace_back(new ConfigValue[BLOCK]);
            used_ = 0;
        }
        return &blocks_.back()[used_++];
    }

private:
    static constexpr std::size_t BLOCK = 1024;
    std::vector<std::unique_ptr<ConfigValue[]>> blocks_;
    std::size_t used_ = BLOCK;
};

template <typename T>
struct ArenaAllocator {
    using value_type = T;
    explicit ArenaAllocator(std::shared_ptr<ValueArena> a) : arena(std::move(a)) {}
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}
    T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T*, std::size_t) noexcept {}
    template <typename U>
    bool operator==(const ArenaAllocator<U>& other) const {
        return arena == other.arena;
    }
    std::shared_ptr<ValueArena> arena;
};

// A scalar node as a safe loader constructs it: checked always, and made
// into a value when out is given.  Plain scalars are typed by the YAML 1.1
// rules; "<<" and "=" written plainly are text wherever they are no merge
// key.  Quoting a scalar keeps it text; a tag names its type.
void convert_scalar(const yaml::Document& doc, NodeId id, ConfigValue* out) {
    const yaml::Node& node = doc.node(id);
    const std::string_view s = doc.text(id);
    yaml::TagId tag = node.tag;
    if (!node.tagged && (tag == yaml::TAG_MERGE || tag == yaml::TAG_VALUE)) tag = yaml::TAG_STR;
    Kind kind = Kind::STR;
    switch (tag) {
        case yaml::TAG_NULL: kind = Kind::NONE; break;
        case yaml::TAG_STR: break;
        case yaml::TAG_BINARY: kind = Kind::OTHER; break;
        case yaml::TAG_BOOL: {
            const std::optional<bool> flag = yaml::bool_value(node.tagged ? core::lower(s) : std::string(s));
            if (!flag) throw std::runtime_error("invalid flag in the configuration: '" + std::string(s) + "'");
            if (out) out->boolean = *flag;
            kind = Kind::BOOL;
            break;
        }
        case yaml::TAG_INT:
            if ((node.tagged && !yaml::matches_int(s)) || !yaml::int_constructs(s)) invalid_int(s);
            kind = Kind::INT;
            break;
        case yaml::TAG_FLOAT: {
            const std::optional<double> number = yaml::float_value(s);
            if (!number) throw std::runtime_error("invalid float in the configuration: '" + std::string(s) + "'");
            if (out) out->number = *number;
            kind = Kind::FLOAT;
            break;
        }
        case yaml::TAG_TIMESTAMP:
            if (!yaml::timestamp_value(s))
                throw std::runtime_error("invalid timestamp in the configuration: '" + excerpt(s) + "'");
            kind = Kind::OTHER;
            break;
        default: no_constructor(doc.tag_name(tag));
    }
    if (!out) return;
    out->kind = kind;
    if (kind == Kind::STR || kind == Kind::INT || kind == Kind::OTHER) out->text = s;
}

bool is_merge_key(const yaml::Document& doc, NodeId key) {
    const yaml::Node& node = doc.node(key);
    return node.kind == NodeKind::SCALAR && node.tag == yaml::TAG_MERGE;
}

// --- keys -------------------------------------------------------------------------------

// Positions of entries, found by a hash of their key and an equality test
// on the position: open addressing over a power-of-two array, so a large
// mapping costs two flat arrays instead of a heap node per key.
class FlatIndex {
public:
    void reserve(std::size_t n) {
        std::size_t want = 16;
        while (want < 2 * n) want *= 2;
        if (want > slots_.size()) rehash(want);
    }
    template <typename Equal>
    std::optional<std::size_t> find(std::uint64_t hash, Equal&& equal) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.position == 0) return std::nullopt;
            if (slot.hash == std::uint32_t(hash) && equal(slot.position - 1)) return slot.position - 1;
        }
    }
    void insert(std::uint64_t hash, std::size_t position) {
        if (2 * (count_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
        place(Slot{std::uint32_t(hash), std::uint32_t(position + 1)});
        ++count_;
    }

private:
    struct Slot {
        std::uint32_t hash = 0;      // the hash's low half
        std::uint32_t position = 0;  // the entry's position + 1; 0 is a free slot
    };
    void place(const Slot& slot) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = slot.hash & mask;
        while (slots_[i].position != 0) i = (i + 1) & mask;
        slots_[i] = slot;
    }
    void rehash(std::size_t size) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(size, Slot{});
        for (const Slot& slot : old)
            if (slot.position != 0) place(slot);
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

std::uint64_t hash_of_number(double d) {
    if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return mix(bits);
}

// The entries of a mapping being built, with an index of their keys, so that
// a repeated key is found at once.  Keys are equal when they are texts of
// the same text, integers or flags of the same value (a flag counts as 1 or
// 0; an integer by its decimal text, whatever base it is written in),
// numbers of which one is a float and both have the same value, dates and
// times that compare equal as Python's do (by the instant they name, where
// they name one), or both empty.  Only the keys of the mappings that are
// kept are put here, so only their integers are converted, and only those
// short enough to be written.
class EntryTable {
public:
    void reserve(std::size_t n) {
        entries_.reserve(n);
        keys_.reserve(n);
        exact_.reserve(n);
    }
    // Adds an entry; a repeated key keeps its first position and takes the
    // last value.
    void put(Ptr key, Ptr value) {
        Probe p = probe_of(*key);
        if (const auto at = find(p)) {
            entries_[*at].second = std::move(value);
            return;
        }
        const std::size_t at = entries_.size();
        Key& k = p.key;
        if (k.cls == FLOAT) {
            if (!std::isnan(k.number)) {  // NaN equals no key, not even itself
                floats_.insert(hash_of_number(k.number), at);
                numbers_.insert(hash_of_number(k.number), at);
            }
        } else {
            exact_.insert(k.hash, at);
            if (k.cls == INTEGER && numeric_) {
                k.number = number_of(p.text);
                numbers_.insert(hash_of_number(k.number), at);
            }
        }
        if (!p.canonical.empty()) {
            k.owned = std::uint32_t(owned_.size());
            owned_.push_back(std::move(p.canonical));
        }
        entries_.emplace_back(std::move(key), std::move(value));
        keys_.push_back(k);
    }
    // Where the entry of a key equal to this one is, if any.
    std::optional<std::size_t> find(const ConfigValue& key) {
        Probe p = probe_of(key);
        return find(p);
    }
    Entries take() { return std::move(entries_); }

private:
    // What a key is compared by: its class, and its text (its own text, or
    // its value's canonical text where that differs) or number.
    enum Class : std::uint8_t { TEXT, FLOAT, INTEGER, LONG_INTEGER, TIMESTAMP, OTHER, NONE };
    struct Key {
        std::uint64_t hash = 0;  // of class and text
        double number = 0.0;     // FLOAT, and INTEGER where needed: the value
        Class cls = NONE;
        std::uint32_t owned = NO_TEXT;  // the canonical text in owned_, if any
    };
    static constexpr std::uint32_t NO_TEXT = ~std::uint32_t(0);
    // The key and its text; the text views the key's own or canonical.
    struct Probe {
        Key key;
        std::string_view text;
        std::string canonical;
    };
    static Probe probe_of(const ConfigValue& v) {
        Probe p;
        Key& k = p.key;
        switch (v.kind) {
            case Kind::STR:
                k.cls = TEXT;
                p.text = v.text;
                break;
            case Kind::FLOAT:
                k.cls = FLOAT;
                k.number = v.number;
                return p;
            case Kind::BOOL:
                k.cls = INTEGER;
                k.number = v.boolean ? 1.0 : 0.0;
                p.text = v.boolean ? "1" : "0";
                break;
            case Kind::INT: {
                if (yaml::is_decimal(v.text)) {
                    p.text = v.text;
                } else if (std::optional<std::string> digits = yaml::int_decimal(v.text, MAX_INT_DIGITS)) {
                    p.canonical = std::move(*digits);
                    p.text = p.canonical;
                } else {
                    // Too long to be written: writing the key is an error
                    // wherever the mapping is written, so which entry it
                    // shares with an equal key cannot show.  It is told
                    // apart by its text, without converting it.
                    k.cls = LONG_INTEGER;
                    p.text = v.text;
                    break;
                }
                k.cls = INTEGER;  // its number is read only where a float key needs it
                break;
            }
            case Kind::OTHER:
                if (const std::optional<yaml::Timestamp> t = yaml::timestamp_value(v.text)) {
                    k.cls = TIMESTAMP;
                    p.canonical = t->identity();
                    p.text = p.canonical;
                } else {
                    k.cls = OTHER;
                    p.text = v.text;
                }
                break;
            default: break;  // NONE; lists and mappings are no keys
        }
        k.hash = mix(std::hash<std::string_view>{}(p.text) + k.cls);
        return p;
    }
    std::string_view text_of(std::size_t at) const {
        const Key& k = keys_[at];
        if (k.owned != NO_TEXT) return owned_[k.owned];
        const ConfigValue& v = *entries_[at].first;
        if (v.kind == Kind::BOOL) return v.boolean ? "1" : "0";
        return v.text;
    }
    // The decimal text of a float that is an integer, exactly; empty for
    // any other float.
    static std::string exact_integer_text(double f) {
        if (!std::isfinite(f) || f != std::trunc(f)) return {};
        if (f == 0.0) return "0";
        if (std::fabs(f) < 9007199254740992.0) return std::to_string(static_cast<long long>(f));
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, "%.0f", f);
        return buffer;
    }
    // An integer's decimal text as the nearest double (a huge one as infinity).
    static double number_of(std::string_view decimal) {
        double d = 0.0;
        if (std::from_chars(decimal.data(), decimal.data() + decimal.size(), d).ec != std::errc())
            d = std::strtod(std::string(decimal).c_str(), nullptr);
        return d;
    }
    // From the first float key on, integer keys are indexed by their number too.
    void make_numeric() {
        if (numeric_) return;
        numeric_ = true;
        for (std::size_t at = 0; at < keys_.size(); ++at) {
            if (keys_[at].cls != INTEGER) continue;
            keys_[at].number = number_of(text_of(at));
            numbers_.insert(hash_of_number(keys_[at].number), at);
        }
    }
    // Entries never hold two equal keys, so an integer key meets at most one
    // of an integer of its value and a float of its value.
    std::optional<std::size_t> find(Probe& p) {
        Key& k = p.key;
        // Numbers of one value; an integer and a float only when the float
        // is that integer exactly, as Python compares them (the doubles
        // they are indexed by may round a long integer to a float's value).
        const auto same_number = [&](std::size_t at) {
            if (keys_[at].number != k.number) return false;
            if ((keys_[at].cls == FLOAT) == (k.cls == FLOAT)) return true;
            const double f = k.cls == FLOAT ? k.number : keys_[at].number;
            return exact_integer_text(f) == (k.cls == FLOAT ? text_of(at) : p.text);
        };
        if (k.cls == FLOAT) {
            if (std::isnan(k.number)) return std::nullopt;
            make_numeric();
            return numbers_.find(hash_of_number(k.number), same_number);
        }
        const auto same = [&](std::size_t at) {
            return keys_[at].hash == k.hash && keys_[at].cls == k.cls && text_of(at) == p.text;
        };
        if (const auto at = exact_.find(k.hash, same)) return at;
        if (k.cls == INTEGER && numeric_) {
            k.number = number_of(p.text);
            return floats_.find(hash_of_number(k.number), same_number);
        }
        return std::nullopt;
    }

    Entries entries_;
    std::vector<Key> keys_;
    std::vector<std::string> owned_;  // canonical texts of keys that need one
    FlatIndex exact_;       // all keys but floats, by class and text
    FlatIndex floats_;      // float keys by value
    FlatIndex numbers_;     // the numeric keys by value, once there is a float key
    bool numeric_ = false;  // there is or was a float key to look for
};

// --- reading the document ------------------------------------------------------------------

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

// Reads the document's node graph into ConfigValues: check() goes once over
// every node (each anchored node once, however many aliases it has), build()
// converts what is read, each anchored node once for each place it is read
// at, so all its aliases share one value.  The work is measured against the
// file's size: every value built and every entry put into a mapping counts,
// and so does, once, the length of the text that each entry of the
// variables and methods will be written as, since an alias written out is
// its anchor's text again.
class DocumentReader {
public:
    // The work allowed: a multiple of the file's size, and some room for small files.
    static constexpr std::uint64_t WORK_PER_BYTE = 16;
    static constexpr std::uint64_t WORK_ALLOWANCE = 1u << 20;
    // An entry put into a mapping (its slot, its key's index, the shared
    // key and value) costs as much as a byte of the file may.  A chain of
    // mappings each merging the one before puts entries in proportion to
    // the square of its length.
    static constexpr std::uint64_t ENTRY_WORK = WORK_PER_BYTE;

    // How deep values may be nested, counting the levels that aliases and
    // merge keys bring in: the values are written out and freed level by
    // level on the stack.
    static constexpr unsigned MAX_DEPTH = 1000;

    DocumentReader(const yaml::Document& doc, std::size_t file_size)
        : doc_(doc), limit_(WORK_PER_BYTE * file_size + WORK_ALLOWANCE) {}

    // Fails on a tag or scalar that a safe loader rejects, a list or mapping
    // as a key, a merge key of no mapping, a malformed ordered map or list
    // of pairs, a node that holds an alias of itself, and values nested
    // more than MAX_DEPTH deep.
    void check() {
        // Per node: 0 not seen yet, OPEN while its children are checked,
        // then DONE plus how many levels deep it is, its own included.
        constexpr std::uint32_t OPEN = 1, DONE = 2;
        std::vector<std::uint32_t> state(doc_.size(), 0);
        struct Frame {
            NodeId id;
            std::size_t next;
            std::uint32_t below;  // the deepest child so far
        };
        std::vector<Frame> stack;
        const auto done = [&](NodeId id, std::uint32_t depth) {
            if (depth > MAX_DEPTH) shape_error("its values are nested more than " + std::to_string(MAX_DEPTH) + " deep");
            state[id] = DONE + depth;
            if (!stack.empty()) stack.back().below = std::max(stack.back().below, depth);
        };
        const auto open = [&](NodeId id) {
            check_node(id);
            if (doc_.children(id).empty()) return done(id, 1);
            state[id] = OPEN;
            stack.push_back(Frame{id, 0, 0});
        };
        open(doc_.root());
        while (!stack.empty()) {
            Frame& top = stack.back();
            const std::span<const NodeId> children = doc_.children(top.id);
            if (top.next == children.size()) {
                const Frame finished = top;
                stack.pop_back();
                done(finished.id, finished.below + 1);
                continue;
            }
            const bool is_key = doc_.node(top.id).kind == NodeKind::MAPPING && top.next % 2 == 0;
            const NodeId child = children[top.next++];
            if (is_key && is_merge_key(doc_, child)) {
                // A merge key is no value of its own.
                top.below = std::max<std::uint32_t>(top.below, 1);
            } else if (state[child] == 0) {
                open(child);
            } else if (state[child] == OPEN) {
                shape_error("the value at line " + std::to_string(doc_.node(child).start.line + 1) +
                            " holds an alias of itself");
            } else {
                top.below = std::max(top.below, state[child] - DONE);
            }
        }
    }

    Ptr read() { return build(doc_.root(), Place::DOCUMENT).value; }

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

    void check_node(NodeId id) {
        const yaml::Node& node = doc_.node(id);
        switch (node.kind) {
            case NodeKind::SCALAR: convert_scalar(doc_, id, nullptr); break;
            case NodeKind::SEQUENCE:
                if (node.tag == yaml::TAG_OMAP || node.tag == yaml::TAG_PAIRS) {
                    for (NodeId item : doc_.children(id)) {
                        const yaml::Node& pair = doc_.node(item);
                        if (pair.kind != NodeKind::MAPPING || pair.count != 2)
                            throw std::runtime_error(std::string("expected a mapping of one entry in ") +
                                                     (node.tag == yaml::TAG_OMAP ? "an ordered map" : "a list of pairs") +
                                                     " at line " + std::to_string(pair.start.line + 1) +
                                                     " of the configuration");
                    }
                } else if (node.tag != yaml::TAG_SEQ) {
                    no_constructor(doc_.tag_name(node.tag));
                }
                break;
            case NodeKind::MAPPING: {
                if (node.tag != yaml::TAG_MAP && node.tag != yaml::TAG_SET) no_constructor(doc_.tag_name(node.tag));
                const std::span<const NodeId> pairs = doc_.children(id);
                for (std::size_t i = 0; i < pairs.size(); i += 2) {
                    if (is_merge_key(doc_, pairs[i])) {
                        check_merge_source(pairs[i + 1]);
                    } else if (doc_.node(pairs[i]).kind != NodeKind::SCALAR) {
                        throw std::runtime_error("found unhashable key in the configuration");
                    }
                }
                break;
            }
        }
    }

    void check_merge_source(NodeId source) const {
        const yaml::Node& node = doc_.node(source);
        if (node.kind == NodeKind::MAPPING) return;
        if (node.kind != NodeKind::SEQUENCE)
            throw std::runtime_error("expected a mapping or list of mappings for merging in the configuration");
        for (NodeId item : doc_.children(source)) {
            if (doc_.node(item).kind != NodeKind::MAPPING)
                throw std::runtime_error("expected a mapping for merging in the configuration");
        }
    }

    // A list or a mapping, with a count of its own.
    std::shared_ptr<ConfigValue> make(Kind kind) {
        auto v = std::allocate_shared<ConfigValue>(ArenaAllocator<ConfigValue>(arena_));
        v->kind = kind;
        return v;
    }
    // A scalar, sharing the count of all scalars.
    std::shared_ptr<ConfigValue> make_scalar() { return std::shared_ptr<ConfigValue>(scalars_store_, scalars_store_->make()); }

    std::uint64_t weight_of(const Ptr& value) const {
        if (value->kind == Kind::SEQ || value->kind == Kind::MAP) return weights_.at(value.get());
        return value->text.size() + 8;
    }

    Built build(NodeId id, Place place) {
        const yaml::Node& node = doc_.node(id);
        if (node.kind == NodeKind::SCALAR) {
            if (!node.aliased) return scalar(id);
            const auto it = scalars_.find(id);
            if (it != scalars_.end()) return it->second;
            return scalars_.emplace(id, scalar(id)).first->second;
        }
        if (node.kind == NodeKind::SEQUENCE && place != Place::VALUE) {
            if (!unread_list_.value) unread_list_ = keep(Built{make(Kind::SEQ), 8});
            return unread_list_;
        }
        auto& memo = built_[std::size_t(place)];
        if (node.aliased) {
            if (const auto it = memo.find(id); it != memo.end()) return it->second;
        }
        spend(1);
        Built built = keep(node.kind == NodeKind::MAPPING ? build_map(id, place) : build_list(id));
        if (node.aliased) memo.emplace(id, built);
        return built;
    }

    Built scalar(NodeId id, bool key = false) {
        auto value = make_scalar();
        convert_scalar(doc_, id, value.get());
        // The key of a mapping that is kept is compared by its decimal
        // text, and written in it: it is converted once, here, when it is
        // short enough to be written.
        if (key && value->kind == Kind::INT) {
            if (std::optional<std::string> decimal = yaml::int_decimal(value->text, MAX_INT_DIGITS))
                value->text = std::move(*decimal);
        }
        const std::uint64_t weight = value->text.size() + 8;
        return Built{std::move(value), weight};
    }

    // A mapping's key; an integer key that no alias shares is kept in
    // decimal.
    Built build_key(NodeId id) {
        const yaml::Node& node = doc_.node(id);
        if (node.kind == NodeKind::SCALAR && !node.aliased) return scalar(id, true);
        return build(id, Place::VALUE);
    }

    Built keep(Built built) {
        weights_[built.value.get()] = built.weight;
        return built;
    }

    Built build_list(NodeId id) {
        auto list = make(Kind::SEQ);
        std::uint64_t weight = 2;
        const std::span<const NodeId> items = doc_.children(id);
        list->items.reserve(items.size());
        for (NodeId item : items) {
            Built b = build(item, Place::VALUE);
            weight = add(weight, add(b.weight, 2));
            list->items.push_back(std::move(b.value));
        }
        return Built{std::move(list), weight};
    }

    // Merge keys bring in the entries of other mappings first, each key at
    // the place where it first comes and with the value it last gets: of a
    // list of mappings, the last one's entries come first and the first
    // one's values win (<<: [{A: 1}, {B: 2}] gives B, then A).  The
    // mapping's own entries come after them and win.  An entry brought in
    // is charged as put; the length of its text was charged where the
    // mapping it comes from was built.
    Built build_map(NodeId id, Place place) {
        // The text of variables and methods is written out; elsewhere only
        // the entries themselves count.
        const bool written = place == Place::VARIABLES || place == Place::METHODS;
        EntryTable table;
        const std::span<const NodeId> pairs = doc_.children(id);
        table.reserve(pairs.size() / 2);
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            if (!is_merge_key(doc_, pairs[i])) continue;
            const auto merge = [&](NodeId source) {
                const Ptr merged = build(source, place).value;
                for (const auto& [key, value] : merged->entries) {
                    spend(ENTRY_WORK);
                    table.put(key, value);
                }
            };
            const NodeId source = pairs[i + 1];
            if (doc_.node(source).kind != NodeKind::SEQUENCE) {
                merge(source);
                continue;
            }
            const std::span<const NodeId> maps = doc_.children(source);
            for (std::size_t k = maps.size(); k-- > 0;) merge(maps[k]);
        }
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            if (is_merge_key(doc_, pairs[i])) continue;
            const Built key = build_key(pairs[i]);
            const std::optional<Place> inner = value_place(place, *key.value);
            if (!inner) continue;
            const Built value = build(pairs[i + 1], *inner);
            spend(written ? add(ENTRY_WORK, add(key.weight, value.weight)) : ENTRY_WORK);
            table.put(key.value, value.value);
        }
        auto map = make(Kind::MAP);
        map->entries = table.take();
        std::uint64_t weight = 2;
        for (const auto& [key, value] : map->entries) weight = add(weight, add(add(weight_of(key), weight_of(value)), 4));
        return Built{std::move(map), weight};
    }

    const yaml::Document& doc_;
    std::shared_ptr<ValueArena> arena_ = std::make_shared<ValueArena>();
    std::shared_ptr<ScalarStore> scalars_store_ = std::make_shared<ScalarStore>();
    std::uint64_t limit_;
    std::uint64_t work_ = 0;
    std::unordered_map<NodeId, Built> scalars_;          // scalars that aliases share
    std::unordered_map<NodeId, Built> built_[PLACES];    // lists and mappings that aliases share, by place
    std::unordered_map<const ConfigValue*, std::uint64_t> weights_;  // lists and mappings
    Built unread_list_;
};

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
        case Kind::INT:
            if (yaml::is_decimal(v.text)) {
                out += v.text;
            } else {
                out += int_decimal(v.text);
            }
            return;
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

// Calls fn(key, value) for each merged entry: the global entries first (with
// the device's value for a key they share), then the device's own extra
// entries.  Each list has no two equal keys already.
template <typename Fn>
void for_each_merged(const Entries& global, const Entries& device, Fn fn) {
    if (device.empty()) {
        for (const auto& [key, value] : global) fn(*key, *value);
        return;
    }
    EntryTable index;
    index.reserve(device.size());
    for (const auto& [key, value] : device) index.put(key, value);
    std::vector<bool> taken(device.size(), false);
    for (const auto& [key, value] : global) {
        if (const std::optional<std::size_t> at = index.find(*key)) {
            taken[*at] = true;
            fn(*key, *device[*at].second);
        } else {
            fn(*key, *value);
        }
    }
    for (std::size_t i = 0; i < device.size(); ++i)
        if (!taken[i]) fn(*device[i].first, *device[i].second);
}

void append_variable_value(std::string& out, const ConfigValue& v) {
    if (v.kind != Kind::STR) return append_text(out, v);
    if (!v.text.empty() && v.text.front() == '"' && v.text.back() == '"') {
        out += v.text;
        return;
    }
    out += '"';
    out += v.text;
    out += '"';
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
    yaml::Document document;
    try {
        document = yaml::load(text, config_file_path, yaml::LoadOptions{DocumentReader::MAX_DEPTH});
    } catch (const yaml::NestingError& e) {
        shape_error(e.what());
    }
    if (document.empty()) return ConfigValue{};
    DocumentReader reader(document, text.size());
    reader.check();
    return *reader.read();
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

    // About the length of the text, so that it grows at most once or twice.
    std::size_t length = 64;
    for (const Entries* entries : {global_vars, device_vars}) {
        for (const auto& [key, value] : *entries) length += key->text.size() + value->text.size() + 8;
    }
    std::string out;
    out.reserve(length);
    bool first = true;
    const auto new_line = [&]() {
        if (!first) out += '\n';
        first = false;
    };
    for_each_merged(*global_vars, *device_vars, [&](const ConfigValue& name, const ConfigValue& value) {
        new_line();
        append_text(out, name);
        out += '=';
        append_variable_value(out, value);
    });
    new_line();
    for_each_merged(*global_methods, *device_methods, [&](const ConfigValue& name, const ConfigValue& method) {
        if (method.kind != Kind::MAP) shape_error("method '" + name.str() + "' is not a mapping");
        std::string_view command;
        if (const ConfigValue* c = method.get("command")) {
            if (c->kind != Kind::STR) shape_error("the command of method '" + name.str() + "' is not text");
            command = c->text;
        }
        new_line();
        append_text(out, name);
        out += "()\n{";
        core::for_each_line(command, [&](std::string_view line) {
            out += "\n    ";
            out += core::rstrip(line);
        });
        out += "\n}";
    });
    return out;
}

std::string _legacy_config_processor(const std::string& config_file_path, const std::string& gatvo) {
    std::optional<TextFile> file = read_in_pieces(config_file_path, false);
    const int err = file ? 0 : errno;
    if (!file) {
        if (err == ENOENT) {
            core::print("ERROR: File '" + config_file_path + "' not found.");
            core::exit_request(1);
        }
        throw std::runtime_error(core::os_error_text(err, config_file_path));
    }
    if (!file->utf8) not_utf8(config_file_path);
    const std::string* data = &file->text;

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
