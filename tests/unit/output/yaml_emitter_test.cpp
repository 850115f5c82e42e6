/*
 * Compares the text yaml_dump makes from an ordered_json value with exact expected text, and reads
 * such text back through the project's YAML loader. One table of strings and their written forms
 * serves two tests: a direct comparison under a fixed key, and a round trip in which the strings,
 * and joined pairs of them, must come back as strings with the same characters. Other tests pin
 * keys, numbers, nesting, order and the two options down to the line break, so a change of one
 * quote fails them. The last test asks the typing rule for plain text directly.
 */
#include "orvo_installer/utils/output/yaml_emitter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvo_installer/utils/installation/yaml_loader.hpp"

namespace {

using nlohmann::ordered_json;
using orvo_installer::utils::output::yaml_dump;
using orvo_installer::utils::output::YamlEmitOptions;

struct ScalarCase {
    // A std::string and not a C string, so that a row can hold a NUL byte; the row for it passes
    // the length 1 explicitly.
    std::string text;
    std::string emitted;  // the form after "k: "
};

// Emitted forms checked against the reference emitter the documents have
// always been written with.
const std::vector<ScalarCase> kScalarCases = {
    // numbers as text
    {"777", "'777'"},
    {"0777", "'0777'"},
    {"4.9", "'4.9'"},
    {"32.44", "'32.44'"},
    {"24.10", "'24.10'"},
    {"-1", "'-1'"},
    {"0x1F", "'0x1F'"},
    {"0b101", "'0b101'"},
    {"1_000", "'1_000'"},
    {"1.0e+5", "'1.0e+5'"},
    {".5", "'.5'"},
    {".inf", "'.inf'"},
    {"-.Inf", "'-.Inf'"},
    {".NaN", "'.NaN'"},
    {"1:30", "'1:30'"},
    {"190:20:30", "'190:20:30'"},
    {"1:30.5", "'1:30.5'"},
    {"0o17", "0o17"},
    {"08", "08"},
    {"1e5", "1e5"},
    // booleans and null as text
    {"yes", "'yes'"},
    {"no", "'no'"},
    {"on", "'on'"},
    {"off", "'off'"},
    {"true", "'true'"},
    {"True", "'True'"},
    {"FALSE", "'FALSE'"},
    {"Yes", "'Yes'"},
    {"null", "'null'"},
    {"Null", "'Null'"},
    {"~", "'~'"},
    {"", "''"},
    // dates and special words
    {"2025-01-31", "'2025-01-31'"},
    {"2025-1-3 4:05:06", "'2025-1-3 4:05:06'"},
    {"2025-01-31T14:25:01Z", "'2025-01-31T14:25:01Z'"},
    {"<<", "'<<'"},
    {"=", "'='"},
    // indicators
    {"-", "'-'"},
    {"- x", "'- x'"},
    {"-x", "-x"},
    {"--x", "--x"},
    {"---", "'---'"},
    {"...", "'...'"},
    {"..x", "..x"},
    {"a: b", "'a: b'"},
    {"a:b", "a:b"},
    {"a:", "'a:'"},
    {": x", "': x'"},
    {"?", "'?'"},
    {"? x", "'? x'"},
    {"?x", "?x"},
    {"a #b", "'a #b'"},
    {"a#b", "a#b"},
    {"#x", "'#x'"},
    {"!", "'!'"},
    {"&x", "'&x'"},
    {"*x", "'*x'"},
    {"%x", "'%x'"},
    {"@x", "'@x'"},
    {"`x", "'`x'"},
    {"|", "'|'"},
    {">", "'>'"},
    {"[x]", "'[x]'"},
    {"{x}", "'{x}'"},
    {"x,y", "x,y"},
    {"x\\y", "x\\y"},
    // quotes and blanks
    {"'q'", "'''q'''"},
    {"\"q\"", "'\"q\"'"},
    {"it's", "it's"},
    {"trail ", "'trail '"},
    {" lead", "' lead'"},
    {"tab\there", "\"tab\\there\""},
    // line breaks: never plain
    {"line\nbreak", "'line\n\n  break'"},
    {"line\n", "'line\n\n  '"},
    {"\nline", "'\n\n  line'"},
    {"a \nb", "\"a \\nb\""},
    {"a\n b", "\"a\\n b\""},
    // non-ASCII as it is; controls escaped
    {"\xc3\xa9 \xc3\xbc", "\xc3\xa9 \xc3\xbc"},
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"\x7f", "\"\\x7F\""},
    {std::string("\0", 1), "\"\\0\""},
    {"\xef\xbb\xbf", "\"\\uFEFF\""},
    {"\xc2\x85", "\"\\x85\""},
    {"a\xe2\x80\xa8z", "\"a\\Lz\""},
    {"\xff", "\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
    // the documents' own texts
    {"0000:03:00.0", "'0000:03:00.0'"},
    {"0000:00:00.0", "'0000:00:00.0'"},
    {"0000:af:00.0", "0000:af:00.0"},
    {"N/A", "N/A"},
    {"DPU", "DPU"},
    {"gatvo0", "gatvo0"},
    {"CV-24.10-5", "CV-24.10-5"},
    {"4.9.1-12-g0a1b2c3", "4.9.1-12-g0a1b2c3"},
    {"00.02.0195.0000", "00.02.0195.0000"},
    {"32.44.200", "32.44.200"},
    {"ICMD error: 0x5 (syndrome)", "'ICMD error: 0x5 (syndrome)'"},
    {"kvtfwreset -d <each-device> -y -l 3 --sync 1 r", "kvtfwreset -d <each-device> -y -l 3 --sync 1 r"},
};

// Each text is the only value of the document, so the expected output is "k: ", the written form
// and a closing newline. In the single-quoted form a lone line break would be read as a space;
// "line\nbreak" is therefore written with an empty line between its halves, and the second half is
// indented by two.
TEST(YamlEmitter, WritesEachTextInThePlainestStyleThatReadsBackAsText) {
    for (const auto& c : kScalarCases) {
        ordered_json doc;
        doc["k"] = c.text;
        EXPECT_EQ(yaml_dump(doc), "k: " + c.emitted + "\n") << "text: " << c.text;
    }
}

// A key is quoted when its plain form would be read as something else: 777 as an integer, "a: b"
// as a key with a value, 0000:03:00.0 as a base-60 number. SN0001 has no such reading and stays
// plain.
TEST(YamlEmitter, QuotesKeysByTheSameRules) {
    ordered_json doc;
    doc["777"] = "a";
    doc["SN0001"] = "b";
    doc["a: b"] = "c";
    doc["0000:03:00.0"] = "d";
    EXPECT_EQ(yaml_dump(doc), "'777': a\nSN0001: b\n'a: b': c\n'0000:03:00.0': d\n");
}

// The explicit form puts "? " and the key on one line and ": " and the value on the next. Length
// decides between 122 and 123 characters; the empty key and the key with a line break take this
// form although they are short.
TEST(YamlEmitter, KeysThatCannotBeSimpleUseTheExplicitKeyForm) {
    ordered_json doc;
    doc[std::string(122, 'k')] = 1;  // longest simple key
    doc[std::string(123, 'j')] = 2;
    doc[""] = 3;
    doc["a\nb"] = 4;
    EXPECT_EQ(yaml_dump(doc), std::string(122, 'k') + ": 1\n? " + std::string(123, 'j') +
                                  "\n: 2\n? ''\n: 3\n? 'a\n\n  b'\n: 4\n");
}

TEST(YamlEmitter, WritesNonTextScalarsPlain) {
    ordered_json doc;
    doc["null"] = nullptr;
    doc["t"] = true;
    doc["f"] = false;
    doc["i"] = -3;
    // The largest 64-bit unsigned value, which would come out negative or wrong if it passed
    // through a signed integer.
    doc["u"] = std::uint64_t{18446744073709551615ULL};
    doc["d"] = 1.5;
    // The ".0" must stay, or the value would read back as an integer.
    doc["whole"] = 100.0;
    // From here to small the switch to exponent form is pinned: 1e15 is written out in digits,
    // 1e16 is not. The mantissa gets ".0" because a YAML 1.1 float needs the dot; the table above
    // shows 1e5 left plain as text for the same reason.
    doc["big"] = 1e16;
    doc["notbig"] = 1e15;
    doc["small"] = 1e-5;
    doc["third"] = 1.0 / 3;
    doc["negzero"] = -0.0;
    EXPECT_EQ(yaml_dump(doc),
              "'null': null\nt: true\nf: false\ni: -3\nu: 18446744073709551615\nd: 1.5\n"
              "whole: 100.0\nbig: 1.0e+16\nnotbig: 1000000000000000.0\nsmall: 1.0e-05\n"
              "third: 0.3333333333333333\nnegzero: -0.0\n");
}

// A sequence under a mapping key keeps its dashes in the column of the key, while one inside
// another sequence starts on the parent's dash line, as in "- - p". Empty collections are written
// as [] and {} wherever they stand, since a block form has no item to show.
TEST(YamlEmitter, WritesBlockCollectionsWithIndentlessSequences) {
    auto doc = ordered_json::parse(R"({
        "Devices": ["SN1", "777"],
        "Empty_List": [],
        "Empty_Map": {},
        "SN1": {"PSID": "AB_1", "Pending": ["NIC_FW", "BMC"], "Nested": {"x": {"y": null}}},
        "Items": [{"a": 1, "b": [1, 2]}, ["p", ["q"]], [], {}, {"c": []}]
    })");
    EXPECT_EQ(yaml_dump(doc),
              "Devices:\n"
              "- SN1\n"
              "- '777'\n"
              "Empty_List: []\n"
              "Empty_Map: {}\n"
              "SN1:\n"
              "  PSID: AB_1\n"
              "  Pending:\n"
              "  - NIC_FW\n"
              "  - BMC\n"
              "  Nested:\n"
              "    x:\n"
              "      y: null\n"
              "Items:\n"
              "- a: 1\n"
              "  b:\n"
              "  - 1\n"
              "  - 2\n"
              "- - p\n"
              "  - - q\n"
              "- []\n"
              "- {}\n"
              "- c: []\n");
}

// The keys z, a, m are in neither rising nor falling order, so sorting them either way would fail
// the comparison.
TEST(YamlEmitter, KeepsInsertionOrderAndWritesAnEmptyDocumentInline) {
    ordered_json doc;
    doc["z"] = 1;
    doc["a"] = 2;
    doc["m"] = 3;
    EXPECT_EQ(yaml_dump(doc), "z: 1\na: 2\nm: 3\n");
    EXPECT_EQ(yaml_dump(ordered_json::object()), "{}\n");
}

TEST(YamlEmitter, MultilineTextKeepsItsIndentInsideNesting) {
    // The list dash stands at column two, so the continuation line is indented by four. A reader
    // drops these blanks, and they do not become part of the text.
    auto doc = ordered_json::parse(R"({"a": {"b": ["x\ny"]}})");
    EXPECT_EQ(yaml_dump(doc), "a:\n  b:\n  - 'x\n\n    y'\n");
}

TEST(YamlEmitter, ForcePlainTurnsOnlyWholeSingleQuotedScalarsPlain) {
    YamlEmitOptions options;
    // The callback accepts one exact text. The key, the value and the list item equal to it lose
    // their quotes; 777 keeps its own, and the quotes inside in_text stay because they belong to
    // the text.
    options.force_plain = [](std::string_view s) { return s == "0000:03:00.0"; };
    ordered_json doc;
    doc["0000:03:00.0"] = "0000:03:00.0";
    doc["in_text"] = "at '0000:03:00.0'";
    doc["list"] = {"0000:03:00.0", "777"};
    EXPECT_EQ(yaml_dump(doc, options),
              "0000:03:00.0: 0000:03:00.0\nin_text: at '0000:03:00.0'\nlist:\n- 0000:03:00.0\n- '777'\n");
}

// The escape length follows the code point: U+00E9 takes two hex digits after \x, U+1F600 takes
// eight after \U. One escape is enough to put the whole scalar in double quotes.
TEST(YamlEmitter, EscapesNonAsciiWhenUnicodeIsNotAllowed) {
    YamlEmitOptions options;
    options.allow_unicode = false;
    ordered_json doc;
    doc["k"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
    EXPECT_EQ(yaml_dump(doc, options), "k: \"caf\\xE9 \\U0001F600\"\n");
}

// The value under a text key of a mapping node, if any.
std::optional<orvo_installer::utils::installation::yaml::NodeId> value_at(
    const orvo_installer::utils::installation::yaml::Document& doc,
    orvo_installer::utils::installation::yaml::NodeId map, const std::string& key) {
    const auto children = doc.children(map);
    // Children alternate between key and value, hence the step of two. Testing i + 1 also handles
    // an empty mapping, where size() - 1 would wrap round. The first matching key wins.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2)
        if (doc.text(children[i]) == key) return children[i + 1];
    return std::nullopt;
}

// Every text, as a key, a value and a list item, reads back unchanged, and
// as text, with a YAML 1.1 reader.
TEST(YamlEmitter, EveryTextReadsBackUnchangedWithAYamlReader) {
    namespace yaml = orvo_installer::utils::installation::yaml;
    // The byte \xff is left out because it is written as U+FFFD and so cannot come back unchanged.
    std::vector<std::string> texts;
    for (const auto& c : kScalarCases)
        if (c.text != "\xff") texts.push_back(c.text);
    // Pairs of the table's texts reach the combinations of leading, inner
    // and trailing characters that single texts do not.
    const std::size_t n = texts.size();
    // The bound n is fixed before the loop, as texts grows inside it. Steps of three and five keep
    // about one pair in fifteen.
    for (std::size_t i = 0; i < n; i += 3)
        for (std::size_t j = 0; j < n; j += 5) texts.push_back(texts[i] + texts[j]);

    for (const auto& text : texts) {
        ordered_json doc;
        doc["value"] = text;
        // The inner braces make a one-item array, so the text is also tried as an item of a nested
        // sequence.
        doc["list"] = {text, {text}};
        doc["nested"] = {{"inner", text}};
        // A text equal to value, list or nested would overwrite that entry and break the checks
        // below, so the table must not gain one.
        if (!text.empty()) doc[text] = "as key";
        std::string emitted = yaml_dump(doc);
        yaml::Document back;
        try {
            back = yaml::load(emitted, "emitted");
        } catch (const std::exception& e) {
            // A parse failure is recorded and the loop goes on with the next text, whereas a
            // failed ASSERT below ends the whole test.
            ADD_FAILURE() << "unreadable for text [" << text << "]: " << e.what() << "\n" << emitted;
            continue;
        }
        // Comparing characters is not enough: an unquoted 777 has the right ones but is an
        // integer, so the string tag is checked too. A missing node counts as a failure.
        const auto is_text = [&](std::optional<yaml::NodeId> id) {
            return id && back.node(*id).kind == yaml::NodeKind::SCALAR && back.node(*id).tag == yaml::TAG_STR &&
                   back.text(*id) == text;
        };
        const yaml::NodeId root = back.root();
        EXPECT_TRUE(is_text(value_at(back, root, "value"))) << emitted;
        const std::optional<yaml::NodeId> list = value_at(back, root, "list");
        ASSERT_TRUE(list) << emitted;
        ASSERT_EQ(back.children(*list).size(), 2u) << emitted;
        EXPECT_TRUE(is_text(back.children(*list)[0])) << emitted;
        ASSERT_EQ(back.children(back.children(*list)[1]).size(), 1u) << emitted;
        EXPECT_TRUE(is_text(back.children(back.children(*list)[1])[0])) << emitted;
        const std::optional<yaml::NodeId> nested = value_at(back, root, "nested");
        ASSERT_TRUE(nested) << emitted;
        EXPECT_TRUE(is_text(value_at(back, *nested, "inner"))) << emitted;
        if (!text.empty()) {
            bool found = false;
            const auto children = back.children(root);
            // The keys are searched here and not with value_at, which compares characters only and
            // would accept a key that was read as a number.
            for (std::size_t i = 0; i < children.size(); i += 2) found = found || is_text(children[i]);
            EXPECT_TRUE(found) << "key [" << text << "] lost:\n" << emitted;
        }
    }
}

// Calling the rule directly separates typing from the other grounds for quotes: the timestamp with
// a trailing blank is no timestamp, yet would be quoted for its blank. Among the near misses,
// 12:60 fails because a base-60 part ends at 59, and 1.5e lacks the digits of its exponent.
TEST(YamlEmitter, YamlOneOneTypingOfPlainTexts) {
    using orvo_installer::utils::output::yaml11_resolves_as_non_string;
    struct Case {
        const char* text;
        bool non_string;
    };
    const Case cases[] = {
        {"12:60", false}, {"1:5:7", true}, {"09.5", true},  {"0.", true},    {"_", false},
        {"E", false},     {"0_", true},    {"+12", true},   {"1.e+5", true}, {"1.5e", false},
        {"2001-12-14 21:59:43.10 -5", true}, {"2001-12-14 21:59:43.10 ", false},
        {"2001-12-14t21:59:43.10-05:00", true}, {"NaN", false}, {"inf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml11_resolves_as_non_string(c.text), c.non_string) << c.text;
}

}  // namespace
