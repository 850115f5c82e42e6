// The YAML node graph composed from libyaml's events.
#include "orvo_installer/utils/installation/yaml_loader.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace yaml = orvo_installer::utils::installation::yaml;

namespace {

// A max_depth of 0 means no bound. The name t.yaml is only a label that turns up in messages, as
// the text is handed over directly.
yaml::Document load(const std::string& text, std::size_t max_depth = 0) {
    return yaml::load(text, "t.yaml", yaml::LoadOptions{max_depth});
}

// The value under a text key of a mapping node.
yaml::NodeId at(const yaml::Document& doc, yaml::NodeId map, const std::string& key) {
    // A mapping keeps keys and values in one flat list, key first: for {a: 1, b: 2} that is a, 1,
    // b, 2. Hence the step of two, with the value at i + 1.
    const auto children = doc.children(map);
    for (std::size_t i = 0; i < children.size(); i += 2)
        if (doc.text(children[i]) == key) return children[i + 1];
    // ADD_FAILURE marks the test as failed but does not stop it, so a valid node id must still be
    // returned for the caller to go on with.
    ADD_FAILURE() << "no key " << key;
    return map;
}

std::string error_of(const std::string& text, std::size_t max_depth = 0) {
    try {
        load(text, max_depth);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Empty means that nothing was thrown, so a test that expects a message fails on it.
    return "";
}

TEST(YamlLoader, AliasesShareTheNodeOfTheirLatestAnchor) {
    // The anchor x is set twice. b comes before the second setting and gets [1, 2]; d and both
    // items of e come after it and get {k: v}.
    const yaml::Document doc = load("a: &x [1, 2]\nb: *x\nc: &x {k: v}\nd: *x\ne: [*x, *x]\n");
    const yaml::NodeId root = doc.root();
    EXPECT_EQ(at(doc, root, "b"), at(doc, root, "a"));
    EXPECT_EQ(at(doc, root, "d"), at(doc, root, "c"));
    EXPECT_NE(at(doc, root, "d"), at(doc, root, "a"));
    const auto items = doc.children(at(doc, root, "e"));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], at(doc, root, "c"));
    EXPECT_EQ(items[1], at(doc, root, "c"));
    // The flag sits on the node that is referred to, not on the collection that holds the alias.
    EXPECT_TRUE(doc.node(at(doc, root, "a")).aliased);
    EXPECT_FALSE(doc.node(at(doc, root, "e")).aliased);
    EXPECT_FALSE(load("a: &unused 1\n").node(1).aliased);
    // Aliases make no nodes of their own: the root, five keys, [1, 2] and
    // its items, {k: v} and its two, e's list.
    EXPECT_EQ(doc.size(), 13u);
    // An alias inside its own anchor's node refers to that node.
    const yaml::Document cyclic = load("a: &x [1, *x]\n");
    const yaml::NodeId list = at(cyclic, cyclic.root(), "a");
    // The list is its own second item, so the graph can hold cycles, and code that walks it needs
    // a guard against going round for ever.
    EXPECT_EQ(cyclic.children(list)[1], list);
    EXPECT_NE(error_of("a: *nowhere\n").find("found undefined alias 'nowhere'"), std::string::npos);
}

// Block scalars whose first line of content starts with a tab, in every
// kind of collection and at several depths, all in one file: each keeps
// its text exactly, and so does a quoted scalar with a line that looks like
// the start of one.
TEST(YamlLoader, EveryBlockScalarThatStartsWithATabKeepsItsText) {
    // Each kind: what follows the key, and the text it must give; "@" stands
    // for a value of its own.
    const std::pair<std::string, std::string> kinds[] = {
        {": |\n  \t@\n", "\t@\n"},
        {":\n- >-\n  \t@\n  x\n", "\t@\nx"},
        {":\n  a:\n    b: !!str |+  # note\n\n      \t@\n\n", "\n\t@\n\n"},
        {":\n  - - |\n      \t@\n        y\n", "\t@\n  y\n"},
        {": \"q |\n  \t@\"\n", "q | @"},
    };
    const auto with_value = [](std::string s, const std::string& v) {
        // Only the first @ is replaced, so each template may hold just one.
        s.replace(s.find('@'), 1, v);
        return s;
    };
    std::string text;
    std::vector<std::string> expected;
    // The five kinds take turns, 60 times each, so each one is read with others before and after
    // it. For i = 7 the kind is 7 % 5 = 2: the text goes under k7 with v7 in it, and a line break,
    // a tab, v7 and two line breaks are expected back.
    for (int i = 0; i < 300; ++i) {
        const std::string v = "v" + std::to_string(i);
        const auto& [written, read] = kinds[i % std::size(kinds)];
        text += "k" + std::to_string(i) + with_value(written, v);
        expected.push_back(with_value(read, v));
    }
    const yaml::Document doc = load(text);
    std::vector<std::string> texts;
    for (yaml::NodeId id = 0; id < doc.size(); ++id) {
        const yaml::Node& node = doc.node(id);
        // The keys are plain scalars and drop out here. Each entry has exactly one quoted or block
        // scalar, and node ids follow the order of the text, so both lists line up item by item.
        if (node.kind == yaml::NodeKind::SCALAR && !node.plain) texts.emplace_back(doc.text(id));
    }
    EXPECT_EQ(texts, expected);
}

TEST(YamlLoader, TagsAreResolvedToTheirFullForm) {
    struct Case {
        const char* scalar;
        const char* tag;
        bool plain;
        bool tagged;
    };
    // Plain text is resolved by the YAML 1.1 rules. 1e5 stays a string because a float needs a
    // dot, and 2001-1-1 because a date without a time needs two-digit months and days. Quoted and
    // block scalars are strings whatever they hold. A lone ! forces a string but does not count as
    // tagged, while a full tag wins even over quotes.
    const Case cases[] = {
        {"x", "tag:yaml.org,2002:str", true, false},
        {"'5'", "tag:yaml.org,2002:str", false, false},
        {"|\n  5\n", "tag:yaml.org,2002:str", false, false},
        {"5", "tag:yaml.org,2002:int", true, false},
        {"0x_1F", "tag:yaml.org,2002:int", true, false},
        {"1:30.5", "tag:yaml.org,2002:float", true, false},
        {"1e5", "tag:yaml.org,2002:str", true, false},
        {"Off", "tag:yaml.org,2002:bool", true, false},
        {"~", "tag:yaml.org,2002:null", true, false},
        {"", "tag:yaml.org,2002:null", true, false},
        {"2001-1-1 1:00:00", "tag:yaml.org,2002:timestamp", true, false},
        {"2001-1-1", "tag:yaml.org,2002:str", true, false},
        {"<<", "tag:yaml.org,2002:merge", true, false},
        {"=", "tag:yaml.org,2002:value", true, false},
        {"! 5", "tag:yaml.org,2002:str", true, false},
        {"!!int '5'", "tag:yaml.org,2002:int", false, true},
        {"!<tag:yaml.org,2002:float> 1", "tag:yaml.org,2002:float", true, true},
        {"!local x", "!local", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        // With the empty scalar this gives a key without a value, which is read as null.
        const yaml::Document doc = load(std::string("a: ") + c.scalar + "\n");
        const yaml::Node& node = doc.node(at(doc, doc.root(), "a"));
        EXPECT_EQ(doc.tag_name(node.tag), c.tag);
        EXPECT_EQ(node.plain, c.plain);
        EXPECT_EQ(node.tagged, c.tagged);
    }
    // The directive makes !e! short for the prefix, so !e!thing becomes the prefix followed by
    // thing. On a list, a lone ! gives the usual sequence tag.
    const yaml::Document doc = load("%TAG !e! tag:example.com,2000:\n--- !e!thing\na: ! [1]\nb: !!set {x}\n");
    EXPECT_EQ(doc.tag_name(doc.node(doc.root()).tag), "tag:example.com,2000:thing");
    EXPECT_EQ(doc.node(at(doc, doc.root(), "a")).tag, yaml::TAG_SEQ);
    EXPECT_EQ(doc.node(at(doc, doc.root(), "b")).tag, yaml::TAG_SET);
}

TEST(YamlLoader, MarksCountLinesAtEveryYaml11LineBreak) {
    for (const char* br : {"\n", "\r", "\r\n", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(br)));
        const std::string b = br;
        const yaml::Document doc = load("a:" + b + "  b: 1" + b + "  c: [x, 'y']" + b);
        const yaml::NodeId inner = at(doc, doc.root(), "a");
        EXPECT_EQ(doc.node(at(doc, inner, "b")).start.line, 1u);
        const yaml::NodeId list = at(doc, inner, "c");
        EXPECT_EQ(doc.node(list).start.line, 2u);
        // Marks count from 0. In the line for c, the bracket follows two spaces, the key, the
        // colon and a space, which makes column 5; the quote before y is at 9. Messages count from
        // 1, as the checks below show.
        EXPECT_EQ(doc.node(list).start.column, 5u);
        EXPECT_EQ(doc.node(doc.children(list)[1]).start.column, 9u);
        EXPECT_EQ(doc.text(doc.children(list)[1]), "y");
        // A character the reader refuses is shown at its own line.
        EXPECT_NE(error_of("a: 1" + b + "b: \x01" + b).find("at line 2, column 4"), std::string::npos)
            << error_of("a: 1" + b + "b: \x01" + b);
    }
    // Columns count characters, not bytes.
    const yaml::Document doc = load("\xc3\xa9\xc3\xa9: x\n");
    // The key is two characters in four bytes. With the colon and the space, x is at column 4;
    // counting bytes would give 6.
    EXPECT_EQ(doc.node(doc.children(doc.root())[1]).start.column, 4u);
    // The missing bracket is noticed only at the colon after b, the second character of the third
    // line.
    EXPECT_NE(error_of("a: [1,\n  2\nb: 3\n").find("at line 3, column 2"), std::string::npos)
        << error_of("a: [1,\n  2\nb: 3\n");
}

TEST(YamlLoader, NestingIsBoundedWhileComposing) {
    const auto nested = [](int lists) { return std::string(lists, '[') + "x" + std::string(lists, ']'); };
    // The scalar inside 999 lists is at level 1000.
    EXPECT_EQ(load(nested(999), 1000).size(), 1000u);
    // The mapping takes one level, so 998 lists leave the scalar at level 1000 again. There is one
    // node more than before because the key is a node too.
    EXPECT_EQ(load("a: " + nested(998), 1000).size(), 1001u);
    EXPECT_THROW(load(nested(1000), 1000), yaml::NestingError);
    EXPECT_THROW(load("a: " + nested(999), 1000), yaml::NestingError);
    // The mapping and 999 lists just fit the bound. The alias inside them would be at level 1001,
    // so an alias counts as a level although it makes no node.
    EXPECT_THROW(load("a: &x 1\nb: " + std::string(999, '[') + "*x" + std::string(999, ']'), 1000),
                 yaml::NestingError);
    try {
        // The message names the bound and not the depth reached.
        load(nested(100000), 1000);
        ADD_FAILURE() << "no error";
    } catch (const yaml::NestingError& e) {
        EXPECT_STREQ(e.what(), "its values are nested more than 1000 deep");
    }
    // Without a bound, far deeper nesting is composed without recursion.
    std::string block;
    for (int i = 0; i < 100000; ++i) block += "- ";
    // One node for each of the 100000 lists, and one for the scalar.
    EXPECT_EQ(load(block + "x\n").size(), 100001u);
}

TEST(YamlLoader, StreamHoldsAtMostOneDocument) {
    EXPECT_TRUE(load("").empty());
    EXPECT_TRUE(load("# only a comment\n").empty());
    // Unlike an empty stream, a bare document marker does start a document, and its root is a null
    // node.
    const yaml::Document bare = load("---\n");
    ASSERT_FALSE(bare.empty());
    EXPECT_EQ(bare.node(bare.root()).tag, yaml::TAG_NULL);
    EXPECT_EQ(error_of("a: 1\n---\nb: 2\n"), "expected a single document in 't.yaml', but found another one");
    // The second document is itself broken, but its start is already enough for the error, so the
    // unclosed list is not what gets reported.
    EXPECT_EQ(error_of("--- 1\n...\n--- [2\n"), "expected a single document in 't.yaml', but found another one");
    // Double quotes do not allow a backslash before a single quote. Column 5 is the backslash and
    // column 4 the opening quote, both counted from 1.
    EXPECT_EQ(error_of("a: \"\\'\"\n"),
              "invalid YAML at line 1, column 5: found unknown escape character (while parsing a quoted scalar at "
              "line 1, column 4)");
}

}  // namespace
