// Per-device cvb-install configuration files from YAML and legacy input.
#include "orvo_installer/utils/installation/config_processor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_installer/utils/core/commands.hpp"
#include "orvo_installer/utils/core/pystr.hpp"
#include "orvo_installer/utils/device/cv_device.hpp"
#include "unit/support/fake_tools.hpp"

using namespace orvo_installer::utils::installation;
using orvo_installer::utils::core::ExitRequest;
namespace core = orvo_installer::utils::core;
using orvo_installer::utils::device::CVDevice;
using orvo_installer::utils::device::DeviceType;
namespace fs = std::filesystem;

namespace {

// Googletest builds a new fixture object for each test, so the fake root, the devices and the
// printed text do not carry over from one test to the next. Within a test they do: cases that
// share a file name overwrite it, and a generated file stays until it is removed.
class ConfigProcessorTest : public ::testing::Test {
protected:
    // The generated files are looked for in /tmp below the fake root, so that directory is made
    // before the test body runs.
    void SetUp() override { fs::create_directories(tools.root() + "/tmp"); }

    // Writing the same name again replaces the content, which lets a table of cases reuse one
    // path. The extension matters to callers that go through generate_device_cfg, since it selects
    // the format.
    std::string input(const std::string& name, const std::string& content) {
        const std::string path = tools.root() + "/in/" + name;
        tools.write_file(path, content);
        return path;
    }

    // The text for a channel of a YAML document given inline.
    std::string from_yaml(const std::string& yaml, const std::string& gatvo = "gatvo0") {
        // Loading and generating run in one expression, so an exception from either step reaches
        // the caller in the same way. Tests that care which step fails call the two functions
        // separately.
        return _generate_ini_content_from_yaml(_load_yaml_config(input("c.yaml", yaml)), gatvo);
    }

    // A document and what it gives: the text for gatvo0, or an error.
    struct DocumentCase {
        const char* name;
        std::string yaml;      // the whole document
        std::string expected;  // the text for gatvo0, when no error
        const char* error;     // part of the error's text, or nullptr
    };

    // Each case's text, or its error; an error message shows at most the
    // start of a long scalar.
    template <std::size_t N>
    void expect_documents(const DocumentCase (&cases)[N]) {
        // Taking the array by reference lets N be deduced, so a table can grow without a count to
        // keep in step.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (!c.error) {
                // An unexpected exception is turned into a recorded failure here. Left to escape,
                // it would end the test and the remaining cases would not run.
                try {
                    EXPECT_EQ(from_yaml(c.yaml), c.expected);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
                continue;
            }
            try {
                from_yaml(c.yaml);
                // ADD_FAILURE records and carries on without throwing, so it cannot be mistaken
                // for the expected error by the handler below.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                // Some cases hold a scalar of a megabyte. The bound makes sure such a scalar is
                // not copied whole into the message.
                EXPECT_LT(std::string(e.what()).size(), 300u) << e.what();
            }
        }
    }

    // Calls the legacy processor directly, so the text comes back as a return value and no output
    // file or device is involved.
    std::string legacy(const std::string& content, const std::string& gatvo) {
        return _legacy_config_processor(input("c.cfg", content), gatvo);
    }

    // The fixture keeps ownership and hands out a plain pointer. The vector holds unique_ptrs, so
    // a pointer stays valid when the vector grows, but not after owned is cleared. Passing nullopt
    // gives a device without a channel.
    CVDevice* dpu(const std::string& pci, std::optional<std::string> gatvo) {
        owned.push_back(std::make_unique<CVDevice>(pci, DeviceType::CV3));
        owned.back()->set_gatvo_device(std::move(gatvo));
        return owned.back().get();
    }

    // Must match the path that generate_device_cfg writes to and stores in the device, since the
    // tests compare device_config_file() with this string.
    std::string out_path(const std::string& gatvo) const { return tools.root() + "/tmp/" + gatvo + "-cv.cfg"; }

    // Declared before the devices and therefore destroyed after them, as members are destroyed in
    // reverse order.
    orvo_test::FakeTools tools;
    std::vector<std::unique_ptr<CVDevice>> owned;
};

// --- file type ------------------------------------------------------------------------

TEST_F(ConfigProcessorTest, FileTypeComesFromTheLastExtensionIgnoringCase) {
    // The extension is what follows the last dot of the last path component. Leading dots do not
    // start one, so ".yaml" and "..yaml" have none, and "x.yaml.d/conf" has none because the dots
    // belong to the directory. A trailing dot gives "." as the extension.
    struct Case {
        const char* name;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"CONFIG.YAML", nullptr},
        {"x.Yml", nullptr},
        {"x.CFG", nullptr},
        {"config.yaml.bak", "Unsupported configuration file format: .bak"},
        {".yaml", "Unsupported configuration file format: "},
        {"..yaml", "Unsupported configuration file format: "},
        {"noext", "Unsupported configuration file format: "},
        {"a.", "Unsupported configuration file format: ."},
        {"x.yaml.d/conf", "Unsupported configuration file format: "},
        {"x.JSON", "Unsupported configuration file format: .json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = input(c.name, "");
        // Frees the device of the previous case. The list that pointed to it was local to that
        // round, so no pointer to it is left.
        owned.clear();
        std::vector<CVDevice*> dpus{dpu("0000:03:00.0", "gatvo0")};
        if (c.error) {
            try {
                generate_device_cfg(dpus, path);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                // The whole message is compared, which also pins that the extension is shown in
                // lower case: "x.JSON" is reported as .json.
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            // A format that is refused must be refused before anything is written.
            EXPECT_FALSE(fs::exists(out_path("gatvo0")));
        } else {
            // An empty YAML document is no mapping; an empty legacy file is fine.
            const bool is_cfg = std::string(c.name).ends_with("CFG");
            if (is_cfg) {
                EXPECT_NO_THROW(generate_device_cfg(dpus, path));
            } else {
                // The empty document loads, and the failure comes only when a device needs its
                // text. That is why the same file passes on the next line, where the device list
                // is empty.
                EXPECT_THROW(generate_device_cfg(dpus, path), std::runtime_error);
                EXPECT_NO_THROW(generate_device_cfg({}, path));
            }
        }
        // Clears the output for the next round, whose check that no file exists would otherwise
        // see this one. Removing a file that is not there is no error.
        fs::remove(out_path("gatvo0"));
    }
}

// --- YAML content ---------------------------------------------------------------------

TEST_F(ConfigProcessorTest, YamlTextMergesGlobalAndChannelSettings) {
    struct Case {
        const char* name;
        std::string yaml;
        std::string expected;
    };
    // One text value and one number, because they are written differently: text gets double
    // quotes, a number does not.
    const std::string globals = "global_configs:\n  variables:\n    A: x\n    B: 1\n";
    // A channel's value replaces the global one in place and new names go to the end. With globals
    // A and B, and channel values C then B, the result is therefore A, B, C with B=2. Methods
    // merge by the same rule but separately, and an empty line comes before the first method block
    // even when there are no variables.
    const Case cases[] = {
        {"global only", globals, "A=\"x\"\nB=1\n"},
        {"channel values in global positions, extras after",
         globals + "gatvo:\n  gatvo0:\n    variables:\n      C: true\n      B: 2\n", "A=\"x\"\nB=2\nC=True\n"},
        {"another channel's entry is not used", globals + "gatvo:\n  gatvo1:\n    variables:\n      B: 2\n",
         "A=\"x\"\nB=1\n"},
        {"channel key compared exactly", globals + "gatvo:\n  GATVO0:\n    variables:\n      B: 2\n",
         "A=\"x\"\nB=1\n"},
        {"methods only begin with an empty line",
         "gatvo:\n  gatvo0:\n    methods:\n      run:\n        command: \"echo hi\"\n", "\nrun()\n{\n    echo hi\n}"},
        {"command lines indented, trailing blanks dropped, empty line kept as four blanks",
         "global_configs:\n  methods:\n    m:\n      command: \"first\\n  second  \\n\\nlast\\r\\n\"\n",
         "\nm()\n{\n    first\n      second\n    \n    last\n}"},
        {"missing command is an empty body, blocks back to back",
         "global_configs:\n  methods:\n    a: {other: 1}\n    b:\n      command: |\n        x\n",
         "\na()\n{\n}\nb()\n{\n    x\n}"},
        {"variables then methods", globals + "  methods:\n    m:\n      command: go\n",
         "A=\"x\"\nB=1\n\nm()\n{\n    go\n}"},
        {"method merge is independent of variables",
         "global_configs:\n  methods:\n    a: {command: g}\n    b: {command: g}\n"
         "gatvo:\n  gatvo0:\n    methods:\n      c: {command: d}\n      a: {command: d}\n",
         "\na()\n{\n    d\n}\nb()\n{\n    g\n}\nc()\n{\n    d\n}"},
        {"nothing for the channel", "other: 1\n", ""},
        {"global_configs that is not a mapping is ignored", "global_configs: 5\n", ""},
        {"merge key and repeated key", "base: &b {X: 1, Y: 2}\nglobal_configs:\n  variables:\n    <<: *b\n    Y: 3\n    Z: 4\n    Z: 5\n",
         "X=1\nY=3\nZ=5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_yaml(c.yaml), c.expected);
    }
}

// A value passes through two rules: the YAML 1.1 type is found first, then that type's text form
// is written. Quoting in the YAML source therefore matters, as yes gives True while 'yes' stays
// text and is written in double quotes.
TEST_F(ConfigProcessorTest, YamlValuesAreTypedAsYaml11AndWrittenInTheirTextForm) {
    struct Case {
        const char* scalar;  // as written in the YAML document
        const char* value;   // the text after "V="
    };
    // Some results follow from the number rules. 012 is octal, so 10, while 08 has no octal
    // reading and stays text. 1:30 is base 60, so 1 * 60 + 30 = 90. 1e5 has no dot and is text,
    // while 1.5e+3 is a float. Text that already starts and ends with a double quote gets no more,
    // and a lone quote character satisfies both conditions.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"'\"already\"'", "\"already\""},
        {"'\"start'", "\"\"start\""},
        {"'\"'", "\""},
        {"'it''s'", "\"it's\""},
        {"yes", "True"},
        {"No", "False"},
        {"ON", "True"},
        {"off", "False"},
        {"TRUE", "True"},
        {"y", "\"y\""},
        {"'yes'", "\"yes\""},
        {"~", "None"},
        {"null", "None"},
        {"", "None"},
        {"42", "42"},
        {"-7", "-7"},
        {"012", "10"},
        {"08", "\"08\""},
        {"0x1F", "31"},
        {"-0x10", "-16"},
        {"0b101", "5"},
        {"1_000", "1000"},
        {"1:30", "90"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"'5'", "\"5\""},
        {"!!str 5", "\"5\""},
        {"!!int '12'", "12"},
        {"2.0", "2.0"},
        {"2.", "2.0"},
        {".5", "0.5"},
        {"0.1", "0.1"},
        {"1.5e+3", "1500.0"},
        {"1e5", "\"1e5\""},
        {"1:30.5", "90.5"},
        {"1.0e+16", "1e+16"},
        {"1.5e-5", "1.5e-05"},
        {".inf", "inf"},
        {"-.Inf", "-inf"},
        {".NaN", "nan"},
        {"2024-01-02", "2024-01-02"},
        {"[a, 1, 'b', true]", "['a', 1, 'b', True]"},
        {"{k: v}", "{'k': 'v'}"},
        {"|\n      line\n", "\"line\n\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        // The scalar is placed right after the key, so an empty one leaves the key without a value
        // and gives None. The block scalar case brings its own line, indented by six blanks to lie
        // deeper than the key's four.
        EXPECT_EQ(from_yaml(std::string("global_configs:\n  variables:\n    V: ") + c.scalar + "\n"),
                  std::string("V=") + c.value + "\n");
    }
    // Keys are typed too.
    EXPECT_EQ(from_yaml("global_configs:\n  variables:\n    on: 1\n    7: 2\n"), "True=1\n7=2\n");
}

// Loading accepts documents of any shape, and the shape is checked when a channel's text is made,
// only along the path that channel uses. A key that is present without a value is an error, unlike
// a key that is absent, which counts as no settings.
TEST_F(ConfigProcessorTest, WrongShapedDocumentFailsForTheChannelThatNeedsIt) {
    struct Case {
        const char* name;
        std::string yaml;
        bool fails;
    };
    const Case cases[] = {
        {"empty document", "", true},
        {"list document", "- a\n", true},
        {"text document", "global_configs\n", true},
        {"gatvo not a mapping", "gatvo: [gatvo0]\n", true},
        {"gatvo empty", "gatvo:\n", true},
        {"channel entry not a mapping", "gatvo:\n  gatvo0: 1\n", true},
        {"other channel's bad entry", "gatvo:\n  gatvo1: 1\n", false},
        {"global variables empty", "global_configs:\n  variables:\n", true},
        {"channel variables a list", "gatvo:\n  gatvo0:\n    variables: [a]\n", true},
        {"global methods text", "global_configs:\n  methods: x\n", true},
        {"method entry not a mapping", "global_configs:\n  methods:\n    run: x\n", true},
        {"method entry empty", "global_configs:\n  methods:\n    run:\n", true},
        {"command a number", "global_configs:\n  methods:\n    run: {command: 5}\n", true},
        {"command empty", "global_configs:\n  methods:\n    run: {command: }\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading stays outside the throw assertions on purpose: an exception here would mean the
        // wrong step had refused the document.
        const ConfigValue doc = _load_yaml_config(input("c.yaml", c.yaml));
        if (c.fails) {
            EXPECT_THROW(_generate_ini_content_from_yaml(doc, "gatvo0"), std::runtime_error);
        } else {
            EXPECT_NO_THROW(_generate_ini_content_from_yaml(doc, "gatvo0"));
        }
    }
}

TEST_F(ConfigProcessorTest, LoaderRejectsWhatASafeLoaderRejects) {
    // In order: a tag naming a language object, an unknown tag, broken syntax, a second document,
    // a tag its text does not fit, and a list used as a key. None of these depends on a channel,
    // so the loader itself must refuse them.
    const char* cases[] = {
        "a: !!python/object:os.system x\n",
        "a: !custom x\n",
        "a: [unclosed\n",
        "a: 1\n---\nb: 2\n",
        "a: !!int x\n",
        "? [a]\n: 1\n",
    };
    for (const char* yaml : cases) {
        SCOPED_TRACE(yaml);
        EXPECT_THROW(_load_yaml_config(input("c.yaml", yaml)), std::runtime_error);
    }
    // Bytes that are not UTF-8 and a file that does not exist are reported with the same exception
    // type as bad syntax, so a caller needs one handler for all three.
    EXPECT_THROW(_load_yaml_config(input("bad.yaml", "a: \xff\n")), std::runtime_error);
    EXPECT_THROW(_load_yaml_config(tools.root() + "/in/missing.yaml"), std::runtime_error);
}

// Levels of ten aliases each, level n a list of ten aliases of level n-1:
// six levels stand for a million values, written in a few hundred bytes.
std::string alias_levels(int levels) {
    // The base list holds ten scalars and each further level multiplies that by ten, so l1 stands
    // for 100 and l3 for 10,000, while the text grows by just one short line per level.
    std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= levels; ++i) {
        const std::string below = "*l" + std::to_string(i - 1);
        yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + below;
        // Starts at 1 because the first of the ten aliases was already written when the list was
        // opened.
        for (int k = 1; k < 10; ++k) yaml += ", " + below;
        yaml += "]\n";
    }
    return yaml;
}

TEST_F(ConfigProcessorTest, DocumentThatHoldsAnAliasOfItselfIsAnError) {
    // The self-reference may sit in a list, under a merge key, in a merge list or several levels
    // down. In the last case it is in a part no channel uses, so the check has to cover the whole
    // document and cannot wait until a value is read.
    const char* cases[] = {
        "global_configs: {x: &a [1, *a]}\n",
        "global_configs: &g {k: 1, <<: *g}\n",
        "global_configs:\n  variables: &v {A: 1, <<: *v}\n",
        "global_configs:\n  variables: &v {A: 1, <<: [{B: 2}, *v]}\n",
        "gatvo: &c {gatvo0: {variables: {A: [{deep: *c}]}}}\n",
        "unread: &u {a: [b, *u]}\nglobal_configs: {variables: {A: 1}}\n",
    };
    for (const char* yaml : cases) {
        SCOPED_TRACE(yaml);
        try {
            // Only the loader is called. A cycle must be stopped here, as writing such a value out
            // would have no end.
            _load_yaml_config(input("c.yaml", yaml));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("holds an alias of itself"), std::string::npos) << e.what();
        }
    }
    // An alias of a node that is not around it is no self-reference.
    EXPECT_EQ(from_yaml("a: &a [1]\nglobal_configs:\n  variables: {A: *a, B: [*a, *a]}\n"), "A=[1]\nB=[[1], [1]]\n");
}

TEST_F(ConfigProcessorTest, AliasesShareTheirAnchorsValue) {
    // Levels that nothing reads cost nothing, however many values they stand for.
    const std::string settings = "global_configs:\n  variables: {A: 1}\n  unread: *l6\n";
    EXPECT_EQ(from_yaml(alias_levels(6) + settings), "A=1\n");
    EXPECT_EQ(from_yaml(alias_levels(12) + settings), "A=1\n");
    // Channels that share one block by alias share its value.
    const ConfigValue doc = _load_yaml_config(input(
        "c.yaml", "common: &c {variables: {A: 1}, methods: {m: {command: go}}}\ngatvo: {gatvo0: *c, gatvo1: *c}\n"));
    EXPECT_EQ(doc.get("gatvo")->get("gatvo0"), doc.get("gatvo")->get("gatvo1"));
    EXPECT_EQ(_generate_ini_content_from_yaml(doc, "gatvo1"), "A=1\n\nm()\n{\n    go\n}");
    // A value written out in full may stand for many times the file's size.
    std::string level = "['x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x']";
    EXPECT_EQ(from_yaml(alias_levels(0) + "global_configs:\n  variables: {A: *l0}\n"), "A=" + level + "\n");
    // Each round wraps ten copies of the text so far, which mirrors how a level is built from the
    // one below. The text grows from 50 characters to 520, 5,220 and then 52,220, and that much
    // must still be accepted.
    for (int i = 1; i <= 3; ++i) level = "[" + core::join(std::vector<std::string>(10, level), ", ") + "]";
    EXPECT_EQ(from_yaml(alias_levels(3) + "global_configs:\n  variables: {A: *l3}\n"), "A=" + level + "\n");
}

TEST_F(ConfigProcessorTest, AliasesThatWouldBeWrittenOutBeyondTheBoundAreAnError) {
    // Used 200 times, this text would be written out as 20 million characters from a file of
    // little more than 100,000.
    const std::string long_text(100'000, 't');
    std::string repeated = "s: &s " + long_text + "\nglobal_configs:\n  variables:\n";
    // Each variable has its own name, so none replaces another and every use adds to the output.
    for (int i = 0; i < 200; ++i) repeated += "    V" + std::to_string(i) + ": *s\n";
    std::string methods = "c: &c {command: " + long_text + "}\nglobal_configs:\n  methods:\n";
    for (int i = 0; i < 200; ++i) methods += "    m" + std::to_string(i) + ": *c\n";
    // Each level merges the one before and adds a key: level n has n keys.
    std::string merges = "m0: &m0 {k0: 0}\n";
    // Merging level i - 1 into level i brings in the i keys k0 to k(i-1). Over 500 levels that is
    // 1 + 2 + ... + 500 = 125,250 merged entries, although each key is written once in the file.
    // The growth comes from merging alone, with no long text involved.
    for (int i = 1; i <= 500; ++i)
        merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" + std::to_string(i - 1) + ", k" +
                  std::to_string(i) + ": 0}\n";
    merges += "global_configs: {variables: *m500}\n";
    const std::pair<const char*, std::string> cases[] = {
        {"a million values as a variable", alias_levels(6) + "global_configs:\n  variables: {A: *l6}\n"},
        {"a long text as many variables", repeated},
        {"a long command in many methods", methods},
        {"merges of merges", merges},
    };
    for (const auto& [name, yaml] : cases) {
        SCOPED_TRACE(name);
        try {
            // The bound is applied while loading, before any text is generated, so the size of the
            // result is known to be too large without building it.
            _load_yaml_config(input("c.yaml", yaml));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("times as big as the file"), std::string::npos) << e.what();
        }
    }
}

TEST_F(ConfigProcessorTest, RepeatedKeysAreFoundByTheirValue) {
    struct Case {
        const char* name;
        const char* variables;  // the flow mapping of global variables
        const char* expected;
    };
    // The first spelling of a key stays and the last value wins: 1, 1.0 and true are one key,
    // giving 1 with the value c. Integers and floats compare exactly. 9007199254740993 is 2^53 +
    // 1, which a double cannot hold, so comparing it as a double would wrongly merge it with
    // 9007199254740992.0. NaN equals nothing, itself included, so both entries remain.
    const Case cases[] = {
        {"integer, float and flag of one value", "{1: a, 1.0: b, true: c, 2: d}", "1=\"c\"\n2=\"d\"\n"},
        {"text and number differ", "{'1': a, 1: b, '1': c}", "1=\"c\"\n1=\"b\"\n"},
        {"integers by their digits, a float only by its exact value",
         "{123456789012345678901: a, 123456789012345678902: b, 1.2345678901234568e+20: c}",
         "123456789012345678901=\"a\"\n123456789012345678902=\"b\"\n1.2345678901234568e+20=\"c\"\n"},
        {"a float equal to a long integer",
         "{123456789012345683968: a, 1.2345678901234568e+20: b, 9007199254740993: c, 9007199254740992.0: d}",
         "123456789012345683968=\"b\"\n9007199254740993=\"c\"\n9007199254740992.0=\"d\"\n"},
        {"a float before the integers", "{0.0: a, 0: b, -0.0: c, false: d}", "0.0=\"d\"\n"},
        {"NaN equals no key", "{.nan: a, .nan: b}", "nan=\"a\"\nnan=\"b\"\n"},
        {"empty keys", "{null: a, ~: b, '': c}", "None=\"b\"\n=\"c\"\n"},
        {"date and text differ", "{2024-01-02: a, '2024-01-02': b}", "2024-01-02=\"a\"\n2024-01-02=\"b\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_yaml(std::string("global_configs:\n  variables: ") + c.variables + "\n"), c.expected);
    }
    // The channel's values go to the global positions by the same rule.
    EXPECT_EQ(from_yaml("global_configs: {variables: {1: a, x: b}}\ngatvo: {gatvo0: {variables: {1.0: c, y: d}}}\n"),
              "1=\"c\"\nx=\"b\"\ny=\"d\"\n");
}

TEST_F(ConfigProcessorTest, ValuesNestedThroughAliasesHaveADepthLimit) {
    // Brackets written out in the file itself, as opposed to the chains below, where the depth
    // comes from aliases and each line is shallow.
    const int depth = 450;
    const std::string yaml = "global_configs:\n  variables:\n    A: " + std::string(depth, '[') + "x" +
                             std::string(depth, ']') + "\n";
    // The scalar is quoted as 'x' because it is inside a list; the same text directly as a
    // variable would get double quotes.
    EXPECT_EQ(from_yaml(yaml), "A=" + std::string(depth, '[') + "'x'" + std::string(depth, ']') + "\n");
    // Each an alias of the one before: a list, a mapping, a merge key.
    const auto chain = [](int n, const std::string& first, const std::string& next) {
        // The chain starts at c0, so n links give n + 1 anchors, and the last one is c followed by
        // n.
        std::string text = "c0: &c0 " + first + "\n";
        for (int i = 1; i <= n; ++i) {
            // The @ in next marks where the alias goes. For "[@]" and i = 1 the part before it is
            // "[", the part after it is "]", and the link becomes "[*c0]".
            const std::string link = next.substr(0, next.find('@')) + "*c" + std::to_string(i - 1) +
                                     next.substr(next.find('@') + 1);
            text += "c" + std::to_string(i) + ": &c" + std::to_string(i) + " " + link + "\n";
        }
        return text;
    };
    // The base list adds one level to the 990 links, hence 991 brackets in the result.
    EXPECT_EQ(from_yaml(chain(990, "[x]", "[@]") + "global_configs: {variables: {A: *c990}}\n"),
              "A=" + std::string(991, '[') + "'x'" + std::string(991, ']') + "\n");
    // Each link merges the mapping below and then sets k itself. A mapping's own entries win over
    // merged ones, so y is left however long the chain is.
    EXPECT_EQ(from_yaml(chain(990, "{k: x}", "{<<: @, k: y}") + "global_configs: {variables: *c990}\n"), "k=\"y\"\n");
    // The last case combines both kinds of depth: 450 written levels and 600 alias links are each
    // under 1000, but together they make 1,050. Counting only one kind would let it through.
    const std::pair<const char*, std::string> cases[] = {
        {"lists", chain(1000, "[x]", "[@]")},
        {"mappings", chain(1000, "{k: x}", "{k: @}")},
        {"merge keys", chain(1000, "{k: x}", "{<<: @}")},
        {"written and through aliases", chain(600, std::string(450, '[') + std::string(450, ']'), "[@]")},
    };
    for (const auto& [name, yaml] : cases) {
        SCOPED_TRACE(name);
        try {
            // The settings appended here do not use the chain, so the limit holds for nodes that
            // no channel reads.
            _load_yaml_config(input("c.yaml", yaml + "global_configs: {variables: {A: 1}}\n"));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("nested more than 1000 deep"), std::string::npos) << e.what();
        }
    }
}

// The decimal digits of base^n - 1, worked out digit by digit.
std::string power_minus_one(unsigned base, unsigned n) {
    // Starts from 1, which is base^0, so n rounds of multiplication give base^n. Digits are kept
    // one by one because the results here have thousands of them, far beyond any built-in integer.
    std::vector<unsigned> digits{1};  // least significant first
    for (unsigned i = 0; i < n; ++i) {
        unsigned carry = 0;
        for (auto& d : digits) {
            // Long multiplication from the lowest digit up. For base 16 the digits go from 1 to 16
            // to 256: in the second round 6 * 16 = 96 leaves 6 and carries 9, and 1 * 16 + 9 = 25
            // leaves 5 and carries 2.
            const unsigned v = d * base + carry;
            d = v % 10;
            carry = v / 10;
        }
        // The last carry can have more than one digit when the base is above 10, so it is split up
        // and not pushed whole.
        for (; carry; carry /= 10) digits.push_back(carry % 10);
    }
    // Subtracts one by borrowing: low zeros turn into nines until a digit that is not zero can
    // give one. A power is at least 1, so such a digit exists. For 100 the digits become 9, 9 and
    // 0, and the leading zero is dropped afterwards to leave 99.
    std::size_t k = 0;
    while (digits[k] == 0) digits[k++] = 9;
    --digits[k];
    while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
    // The digits are stored lowest first and therefore written out in reverse.
    std::string out;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += char('0' + *it);
    return out;
}

TEST_F(ConfigProcessorTest, DocumentIsReadAsAYaml11SafeLoaderReadsIt) {
    // The mapping is given in flow style on one line, and further top-level or global_configs
    // lines can be appended after it, as the channel and method cases do.
    const auto vars = [](const std::string& flow) { return "global_configs:\n  variables: " + flow + "\n"; };
    // Block style, where a flow mapping would take a colon for a value indicator.
    const auto block = [](const std::vector<std::string>& entries) {
        // Entries are indented by four blanks, so an entry that spans two lines has to bring the
        // indentation of its second line itself, as the long keys do.
        std::string yaml = "global_configs:\n  variables:\n";
        for (const auto& entry : entries) yaml += "    " + entry + "\n";
        return yaml;
    };
    // Kept as a named string because the cases store its c_str() pointer, which has to stay valid
    // until the table has been run.
    const std::string too_long = "more than 4300 decimal digits";
    // The limit counts decimal digits, not the digits in the file, so 3,571 hexadecimal digits
    // just fit. The binary case uses 4 * 3,571 = 14,284 ones, which is the same number and so the
    // same key.
    const std::string hex_4300 = "0x" + std::string(3571, 'f');  // 16^3571 - 1 has 4300 digits
    // One more hexadecimal digit multiplies the value by sixteen, which is enough to pass the
    // limit.
    const std::string hex_4301 = "0x" + std::string(3572, 'f');
    // Long enough that converting it to decimal would be costly. The cases show that the
    // conversion is needed only when the number is written: unread, or in another channel, it is
    // accepted.
    const std::string hex_1mb = "0x" + std::string(1 << 20, 'f');
    const std::string dec_4300 = std::string(4300, '9');
    // A merge list is applied from its last mapping to its first. For [{A: 1, C: 1}, {C: 2, B: 2}]
    // the second gives C and B, then the first sets C to 1 in place and adds A, so the order is C,
    // B, A. Base 60 works as 190 * 3600 + 20 * 60 + 30 = 685230. Errors in a scalar's form, such
    // as 0x_ or February 30th, are raised even where nothing reads the value, unlike the digit
    // limit.
    const DocumentCase cases[] = {
        // Merge keys: a list's last mapping comes first, its first one's values win,
        // the mapping's own entries come last and win.
        {"merge of one mapping", vars("{<<: {A: 1, B: 1}, B: 2}"), "A=1\nB=2\n", nullptr},
        {"merge list of two", vars("{<<: [{A: 1}, {B: 2}]}"), "B=2\nA=1\n", nullptr},
        {"merge list of two with a shared key", vars("{<<: [{A: 1, C: 1}, {C: 2, B: 2}]}"), "C=1\nB=2\nA=1\n",
         nullptr},
        {"merge list of three", vars("{<<: [{C: 1}, {B: 2, C: 2}, {A: 3, B: 3}]}"), "A=3\nB=2\nC=1\n", nullptr},
        {"own keys after the merged ones, and they win", vars("{X: 0, <<: [{X: 1, Y: 1}, {Z: 2}]}"),
         "Z=2\nX=0\nY=1\n", nullptr},
        {"two merge keys, the later one's values win", vars("{<<: {A: 1}, B: 2, <<: {C: 3, A: 4}}"),
         "A=4\nC=3\nB=2\n", nullptr},
        // Anchors in a merge list and elsewhere: every alias keeps its anchor's value.
        {"merged anchor that merges the other one",
         "a: &a {x: 1}\nb: &b {<<: *a}\nglobal_configs:\n  variables: {<<: [*a, *b]}\n", "x=1\n", nullptr},
        {"anchors of a merge list used elsewhere",
         "d: &d {A: 1, B: 1}\nn: &n {B: 2, C: 2}\n" + vars("{<<: [*d, *n], z: *d, w: *n}") +
             "gatvo: {gatvo0: {variables: {y: *n}}}\n",
         "B=1\nC=2\nA=1\nz={'A': 1, 'B': 1}\nw={'B': 2, 'C': 2}\ny={'B': 2, 'C': 2}\n", nullptr},
        {"merged anchor that itself merges",
         "a: &a {x: 1, y: 1}\nb: &b {<<: *a, y: 2, z: 2}\n" + vars("{<<: [*b, {w: 3, x: 3}], v: *b}"),
         "w=3\nx=1\ny=2\nz=2\nv={'x': 1, 'y': 2, 'z': 2}\n", nullptr},
        {"one anchor twice in a list, and as the channel's whole variables",
         "a: &a {A: 1}\n" + vars("{<<: [*a, {B: 2}, *a]}") + "gatvo: {gatvo0: {variables: *a}}\n", "A=1\nB=2\n",
         nullptr},
        // Integers are written in decimal, keys equal by value.
        {"integers of every base", block({"A: 0x1F", "B: -0b101", "C: 017", "D: 190:20:30", "E: -1:0:0", "F: -0x0", "G: 0_"}),
         "A=31\nB=-5\nC=15\nD=685230\nE=-3600\nF=0\nG=0\n", nullptr},
        {"integer keys equal by value", block({"0x10: a", "16: b", "020: c", "0b10000: d", "16.0: e", "1:0: f"}),
         "16=\"e\"\n60=\"f\"\n", nullptr},
        {"a channel's key meets the global one by value",
         vars("{0x10: a, B: b}") + "gatvo: {gatvo0: {variables: {16: c}}}\n", "16=\"c\"\nB=\"b\"\n", nullptr},
        {"integers inside a value and as a method's name",
         vars("{A: [0x10, {0b11: x}]}") + "  methods: {0x10: {command: go}}\n",
         "A=[16, {3: 'x'}]\n\n16()\n{\n    go\n}", nullptr},
        {"4300 digits are written", vars("{A: " + hex_4300 + ", B: " + dec_4300 + "}"),
         "A=" + power_minus_one(16, 3571) + "\nB=" + dec_4300 + "\n", nullptr},
        {"the same value in base 2 and 16 is one key",
         block({"? " + hex_4300 + "\n    : a", "? 0b" + std::string(14284, '1') + "\n    : b"}),
         power_minus_one(16, 3571) + "=\"b\"\n", nullptr},
        {"4301 digits are an error", vars("{A: " + hex_4301 + "}"), "", too_long.c_str()},
        {"4301 decimal digits are an error", vars("{A: 1" + std::string(4300, '0') + "}"), "", too_long.c_str()},
        {"base 60 beyond 4300 digits is an error", block({"A: 1" + core::join(std::vector<std::string>(2419, ":00"), "")}),
         "", too_long.c_str()},
        {"a megabyte integer nothing reads", "unread: " + hex_1mb + "\n" + vars("{A: 1}"), "A=1\n", nullptr},
        {"a megabyte integer of another channel",
         vars("{A: 1}") + "gatvo: {gatvo1: {variables: {B: " + hex_1mb + "}}}\n", "A=1\n", nullptr},
        {"a megabyte integer written", vars("{A: " + hex_1mb + "}"), "", too_long.c_str()},
        {"a megabyte integer key written", block({"? " + hex_1mb + "\n    : 1"}), "", too_long.c_str()},
        {"a megabyte integer key of another channel",
         vars("{A: 1}") + "gatvo:\n  gatvo1:\n    variables:\n      ? " + hex_1mb + "\n      : 1\n", "A=1\n", nullptr},
        {"no digit after 0x is an error, read or not", "unread: 0x_\n" + vars("{A: 1}"), "", "invalid integer"},
        // Floats need a digit right after a leading dot.
        {"dot and underscores are text", vars("{A: ._, B: ._5, C: .__, D: ._e+5, E: -.5}"),
         "A=\"._\"\nB=\"._5\"\nC=\".__\"\nD=\"._e+5\"\nE=\"-.5\"\n", nullptr},
        {"dot and digit is a float", vars("{A: .5_, B: .5e+3, C: 1._, D: 1_0.0_1}"),
         "A=0.5\nB=500.0\nC=1.0\nD=10.01\n", nullptr},
        // Escapes are the characters they name, in UTF-8.
        {"\\N and \\_ in UTF-8", vars(R"({A: "x\Ny\_z", B: "\u00e9\N\_\u00e0", "\N\_": 1})"),
         "A=\"x\xc2\x85y\xc2\xa0z\"\nB=\"\xc3\xa9\xc2\x85\xc2\xa0\xc3\xa0\"\n\xc2\x85\xc2\xa0=1\n", nullptr},
        {"other escapes", vars(R"({A: "\x85\xa0\L\P\t\0|", B: "\U0001F600"})"),
         "A=\"\xc2\x85\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9\t" + std::string(1, '\0') + "|\"\nB=\"\xf0\x9f\x98\x80\"\n",
         nullptr},
        {"no escapes outside double quotes",
         "global_configs:\n  variables:\n    A: '\\N\\_'\n    B: |\n      \\N\n    C: \\_\n    D: \"\xc3\xa0\xc2\xa0\"\n",
         "A=\"\\N\\_\"\nB=\"\\N\n\"\nC=\"\\_\"\nD=\"\xc3\xa0\xc2\xa0\"\n", nullptr},
        // Dates and times must name a real day and time.
        {"real dates and times",
         block({"A: 2000-02-29", "B: 2001-12-31 23:59:59.999999 -23:59", "C: 2001-1-1t0:00:00Z",
                "D: !!timestamp 2001-1-1"}),
         "A=2000-02-29\nB=2001-12-31 23:59:59.999999 -23:59\nC=2001-1-1t0:00:00Z\nD=2001-1-1\n", nullptr},
        {"February 30th", vars("{A: 2001-02-30}"), "", "invalid timestamp"},
        {"February 29th of 1900", vars("{A: 1900-02-29}"), "", "invalid timestamp"},
        {"month 13", vars("{A: 2001-13-01}"), "", "invalid timestamp"},
        {"year 0", vars("{A: 0000-01-01}"), "", "invalid timestamp"},
        {"hour 25", block({"A: 2001-01-01 25:00:00"}), "", "invalid timestamp"},
        {"second 60", block({"A: 2001-01-01T00:00:60Z"}), "", "invalid timestamp"},
        {"zone a day away", block({"A: 2001-01-01T00:00:00+24:00"}), "", "invalid timestamp"},
        {"impossible date nothing reads", "unread: 2001-02-30\n" + vars("{A: 1}"), "", "invalid timestamp"},
        {"tagged text that is no timestamp", vars("{A: !!timestamp 'today'}"), "", "invalid timestamp"},
    };
    expect_documents(cases);
}

// Line breaks, characters, escapes, tags and keys as the YAML 1.1 reference
// parser and a safe loader read them; long chains of merges and deep
// nesting within the bounds are read.
TEST_F(ConfigProcessorTest, TextIsReadAsTheYaml11ReferenceParserReadsIt) {
    const auto vars = [](const std::string& body) { return "global_configs:\n  variables:\n" + body; };
    // Each link merges the one before and adds a key.
    std::string chain = "k0: &k0 {x0: 10}\n";
    // The expected text grows beside the document. Merged keys come before a mapping's own, so the
    // last link lists x0 to x339 in numeric order.
    std::string chain_text = "x0=10\n";
    for (int i = 1; i <= 339; ++i) {
        const std::string n = std::to_string(i);
        chain += "k" + n + ": &k" + n + " {<<: *k" + std::to_string(i - 1) + ", x" + n + ": 10}\n";
        chain_text += "x" + n + "=10\n";
    }
    // Only the last link is used as the variables, so all 340 keys must arrive through the merges.
    chain += "global_configs:\n  variables: *k339\n";
    // The depth counts more than the brackets: the document, global_configs and variables mappings
    // and the scalar itself add four. So 996 brackets make exactly 1000 levels and pass, while 997
    // make 1,001 and fail.
    const auto nested = [](int depth) { return std::string(depth, '[') + "x" + std::string(depth, ']'); };
    // Far more digits than the six that take part in comparing timestamps. The value is written
    // back as it stood in the file, so none may be lost, and a date in front of such a long
    // fraction is still checked.
    const std::string fraction(45, '7');
    // Equal timestamps follow the key rule used for numbers: first spelling, last value.
    // 2000-12-31 19:30:00 at -4:30 is midnight UTC, so it is the same key as 2001-01-01 00:00:00Z.
    // Midnight at +00:01 is one minute earlier and is a key of its own. The fraction .1234567 is
    // cut to .123456 for comparing, but its first spelling is what is written.
    const DocumentCase cases[] = {
        {"CR line breaks", "global_configs:\r  variables:\r    a: 1\r", "a=1\n", nullptr},
        {"CR LF line breaks", "global_configs:\r\n  variables:\r\n    a: 1\r\n", "a=1\n", nullptr},
        {"NEL, LS and PS line breaks", "global_configs:\xc2\x85  variables:\xe2\x80\xa8    a: 1\xe2\x80\xa9", "a=1\n",
         nullptr},
        {"a raw NEL inside a plain scalar breaks the line", vars("    a: x\xc2\x85y\n"), "", "could not find expected ':'"},
        {"a raw LS inside a plain scalar breaks the line", vars("    a: x\xe2\x80\xa8y\n"), "",
         "could not find expected ':'"},
        {"folded, keeping its breaks", vars("    a: >+\n      x\n\n"), "a=\"x\n\n\"\n", nullptr},
        {"literal, keeping its breaks", vars("    a: |+\n      x\n\n"), "a=\"x\n\n\"\n", nullptr},
        {"U+0001", vars("    a: \"x\x01\"\n"), "", "control characters are not allowed"},
        {"U+007F", vars("    a: x\x7f\n"), "", "control characters are not allowed"},
        {"U+009F", vars("    a: x\xc2\x9f\n"), "", "control characters are not allowed"},
        {"U+FFFE", vars("    a: x\xef\xbf\xbe\n"), "", "control characters are not allowed"},
        {"a forbidden character nothing reads", "unread: \"\x01\"\n" + vars("    a: 1\n"), "",
         "control characters are not allowed"},
        {"\\' is no escape", vars("    a: \"\\'\"\n"), "", "found unknown escape character"},
        {"\\/ is one", vars("    a: \"\\/\"\n"), "a=\"/\"\n", nullptr},
        {"an explicit merge key merges", vars("    !!merge <<: {a: 1}\n    b: 2\n"), "a=1\nb=2\n", nullptr},
        {"an explicit merge tag elsewhere is an error", vars("    a: !!merge x\n"), "",
         "could not determine a constructor for the tag 'tag:yaml.org,2002:merge'"},
        {"an ordered map of one-entry mappings", vars("    a: !!omap [a: 1, b: 2]\n"), "a=[{'a': 1}, {'b': 2}]\n",
         nullptr},
        {"an ordered map with an item that is no mapping", vars("    a: !!omap [a: 1, 2]\n"), "",
         "expected a mapping of one entry in an ordered map"},
        {"an ordered map with a mapping of two entries", vars("    a: !!omap [{a: 1, b: 2}]\n"), "",
         "expected a mapping of one entry in an ordered map"},
        {"pairs with an item that is no mapping", "unread: !!pairs [a: 1, 2]\n" + vars("    a: 1\n"), "",
         "expected a mapping of one entry in a list of pairs"},
        // Timestamp keys are equal when Python's date and datetime are.
        {"one instant written two ways", vars("    2001-01-01 1:00:00: a\n    2001-01-01 01:00:00: b\n"),
         "2001-01-01 1:00:00=\"b\"\n", nullptr},
        {"a date is no date and time",
         vars("    2001-01-01: a\n    2001-01-01 00:00:00: b\n    2001-01-01t00:00:00: c\n"),
         "2001-01-01=\"a\"\n2001-01-01 00:00:00=\"c\"\n", nullptr},
        {"a naive time is no aware one", vars("    2001-01-01 00:00:00: a\n    2001-01-01 00:00:00Z: b\n"),
         "2001-01-01 00:00:00=\"a\"\n2001-01-01 00:00:00Z=\"b\"\n", nullptr},
        {"aware times by their instant",
         vars("    2001-01-01 00:00:00Z: a\n    2001-01-01 01:00:00+01:00: b\n    2000-12-31 19:30:00 -4:30: c\n"
              "    2001-01-01 00:00:00+00:01: d\n"),
         "2001-01-01 00:00:00Z=\"c\"\n2001-01-01 00:00:00+00:01=\"d\"\n", nullptr},
        {"six fraction digits are kept",
         vars("    2001-01-01 00:00:00.1234567: a\n    2001-01-01 00:00:00.123456: b\n"
              "    2001-01-01 00:00:00.1: c\n    2001-01-01 00:00:00.100000: d\n"),
         "2001-01-01 00:00:00.1234567=\"b\"\n2001-01-01 00:00:00.1=\"d\"\n", nullptr},
        {"a timestamp of any length", vars("    a: 2001-01-01 12:00:00." + fraction + " +05:00\n"),
         "a=2001-01-01 12:00:00." + fraction + " +05:00\n", nullptr},
        {"an impossible day in a long timestamp", vars("    a: 2001-02-30 12:00:00." + fraction + " +05:00\n"), "",
         "invalid timestamp"},
        // Bounds.
        {"500 levels written", vars("    A: " + nested(500) + "\n"),
         "A=" + std::string(500, '[') + "'x'" + std::string(500, ']') + "\n", nullptr},
        {"1000 levels written, the scalar's own included", vars("    A: " + nested(996) + "\n"),
         "A=" + std::string(996, '[') + "'x'" + std::string(996, ']') + "\n", nullptr},
        {"1001 levels written", vars("    A: " + nested(997) + "\n"), "", "nested more than 1000 deep"},
        {"a chain of 340 merges", chain, chain_text, nullptr},
    };
    expect_documents(cases);
}

// Where libyaml departs from YAML 1.1, the file is read as YAML 1.1 reads
// it: a tab right after the indentation of a block scalar's first line is
// content, a %YAML directive of version 1.x is version 1.1, and a directive
// of an unknown name is ignored.  Errors nearby keep their places.
TEST_F(ConfigProcessorTest, TextIsReadAsYaml11ReadsItWhereLibyamlDeparts) {
    const auto vars = [](const std::string& body) { return "global_configs:\n  variables:\n" + body; };
    // A valid body for the directive cases. A directive that is accepted must leave its result at
    // a=1, so any other outcome comes from the directive lines.
    const std::string a1 = vars("    a: 1\n");
    // Comment lines past the part of the text libyaml decodes ahead, so
    // that it meets the character below only after the block scalar.
    std::string comments;
    for (int i = 0; i < 2000; ++i) comments += "    # padding\n";
    // The blanks before the first tab set the block's indentation and are removed; the tab and
    // what follows are content. In a folded scalar a line led by a tab is not joined to the next,
    // as with a more indented line. Reported lines and columns must be those of the file as given,
    // so however the text is adapted for the parser, positions must not shift. Version 1.10 is
    // accepted because only the major number has to match.
    const DocumentCase cases[] = {
        // A tab first in a block scalar.
        {"literal", vars("    A: |\n      \tx\n"), "A=\"\tx\n\"\n", nullptr},
        {"folded: the tab line keeps its break", vars("    A: >\n      \tx\n      y\n      z\n"),
         "A=\"\tx\ny z\n\"\n", nullptr},
        {"keep chomping, after an empty line, with a more indented line",
         vars("    A: |+\n\n      \tx\n        y\n\n"), "A=\"\n\tx\n  y\n\n\"\n", nullptr},
        {"strip chomping, folded, tabs on two lines", vars("    A: >-\n      \tx\n      \ty\n      z\n"),
         "A=\"\tx\n\ty\nz\"\n", nullptr},
        {"a tab line of its own", vars("    A: >+\n      \t\n\n"), "A=\"\t\n\n\"\n", nullptr},
        {"at the top level, through an alias", "x: &x |-\n  \tq\n" + vars("    A: *x\n"), "A=\"\tq\"\n",
         nullptr},
        {"a method's command, five levels deep",
         "gatvo:\n  gatvo0:\n    methods:\n      m:\n        command: |\n          \techo a\n          echo b\n",
         "\nm()\n{\n    \techo a\n    echo b\n}", nullptr},
        {"several blocks, and \" |\" ending a line of a quoted scalar",
         vars("    Q: \"a |\n      \tb\"\n    A: |\n      \tx\n    B: >\n        \ty\n"),
         "Q=\"a | b\"\nA=\"\tx\n\"\nB=\"\ty\n\"\n", nullptr},
        {"indented more than an indicator can say",
         vars("    A: |+\n" + std::string(15, ' ') + "\n" + std::string(16, ' ') + "\tx\n" + std::string(18, ' ') +
              "y\n\n" + std::string(14, ' ') + "\n    B: 1\n"),
         "A=\"\n\tx\n  y\n\n\n\"\nB=1\n", nullptr},
        {"a forbidden character after a block indented that much",
         vars("    A: |\n" + std::string(16, ' ') + "\tx\n" + std::string(16, ' ') + "y\n" + comments + "    B: x\x01\n"),
         "", "invalid YAML at line 2006, column 9: control characters are not allowed #x0001"},
        {"CR LF breaks", "global_configs:\r\n  variables:\r\n    A: |\r\n      \tx\r\n    B: 1\r\n",
         "A=\"\tx\n\"\nB=1\n", nullptr},
        {"a tab after fewer spaces than an empty line before it", vars("    A: |\n         \n      \tx\n"), "",
         "invalid YAML at line 5, column 7: found a tab character where an indentation space is expected"},
        {"a tab on a later line indented less than the block", vars("    A: |\n      x\n     \ty\n"), "",
         "invalid YAML at line 5, column 6: found a tab character where an indentation space is expected"},
        {"the error after a tab-led block", vars("    A: |\n      \tx\n    B: \"\\q\"\n"), "",
         "invalid YAML at line 5, column 9: found unknown escape character"},
        {"a forbidden character after a tab-led block", vars("    A: |\n      \tx\n" + comments + "    B: x\x01\n"),
         "", "invalid YAML at line 2005, column 9: control characters are not allowed #x0001"},
        // Directives.
        {"%YAML 1.0", "%YAML 1.0\n---\n" + a1, "a=1\n", nullptr},
        {"%YAML 1.3", "%YAML 1.3\n---\n" + a1, "a=1\n", nullptr},
        {"%YAML 1.9, with a comment", "# signed\n%YAML 1.9 # later\n---\n" + a1, "a=1\n", nullptr},
        {"%YAML 1.10", "%YAML 1.10\n---\n" + a1, "a=1\n", nullptr},
        {"%YAML 2.0", "%YAML 2.0\n---\n" + a1, "", "invalid YAML at line 1, column 1: found incompatible YAML document"},
        {"%YAML 1.3 with a tab after its name, which YAML 1.1 refuses", "%YAML\t1.3\n---\n" + a1, "",
         "invalid YAML at line 1, column 1: found incompatible YAML document"},
        {"%YAML twice", "%YAML 1.3\n%YAML 1.3\n---\n" + a1, "", "found duplicate %YAML directive"},
        {"an unknown directive", "%SIGNED-BY ops-team\n---\n" + a1, "a=1\n", nullptr},
        {"an unknown directive without parameters, beside the known ones",
         "%SIGNED\n%YAML 1.1\n%TAG !e! tag:example.com,2000:\n---\n" + a1, "a=1\n", nullptr},
        {"an unknown directive whose name a tab ends", "%SIGNED\tops\n---\n" + a1, "",
         "found unknown directive name"},
        {"a directive needs the document's start", "%SIGNED-BY ops-team\n" + a1, "",
         "invalid YAML at line 2, column 1: did not find expected <document start>"},
        {"and a stream of directives alone has none", "%SIGNED-BY ops-team\n# nothing\n", "",
         "invalid YAML at line 3, column 1: did not find expected <document start>"},
        {"the error after directives", "%YAML 1.3\n%SIGNED-BY ops-team\n---\n" + vars("    a: [1,\n"), "",
         "invalid YAML at line 7, column 1: did not find expected node content"},
        {"the error after a tab-led block under directives",
         "%SIGNED-BY \xc3\xa9quipe\n%YAML 1.3\n---\n" + vars("    A: |\n      \tx\n    B: \x7f\n"), "",
         "invalid YAML at line 8, column 8: control characters are not allowed #x007F"},
    };
    expect_documents(cases);
}

// The file is read in pieces of 64 KiB, each checked as it comes: a
// character split between two pieces is one character, and reading ends at
// the first bad byte, whichever kind it is.
std::string vars_of(const std::string& body) { return "global_configs:\n  variables:\n" + body; }

TEST_F(ConfigProcessorTest, FileIsCheckedPieceByPieceUpToItsFirstBadByte) {
    // The document up to one byte before the end of the first piece: the
    // start of a text of x.
    const std::string head = "global_configs:\n  variables:\n    A: \"";
    // The head is 37 bytes, which leaves 65,498 for the run of x. Together they fill 65,535 bytes,
    // so the first byte of the next character is the last of the first piece and its second byte
    // begins the next piece.
    const std::string xs((std::size_t(64) << 10) - head.size() - 1, 'x');
    const DocumentCase cases[] = {
        {"characters of two, three and four bytes across the boundary",
         head + xs + "\xc3\xa9\"\n    B: \"" + "\xe2\x82\xac\xf0\x9f\x98\x80\"\n",
         "A=\"" + xs + "\xc3\xa9\"\nB=\"\xe2\x82\xac\xf0\x9f\x98\x80\"\n", nullptr},
        {"a C1 control across the boundary, before bytes that are no UTF-8", head + xs + "\xc2\x80\"\n#\xff\n", "",
         "invalid YAML at line 3, column 65507: control characters are not allowed #x0080"},
        {"a forbidden character before bytes that are no UTF-8", vars_of("    A: x\x01\xff\n"), "",
         "invalid YAML at line 3, column 9: control characters are not allowed #x0001"},
        {"bytes that are no UTF-8 before a forbidden character", vars_of("    A: x\xff\x01\n"), "",
         "is not valid UTF-8 text"},
        {"a sequence the file ends in the middle of", vars_of("    A: x\n#\xe2\x82"), "", "is not valid UTF-8 text"},
        {"NUL", std::string(1 << 17, '\0'), "", "invalid YAML at line 1, column 1: control characters are not allowed #x0000"},
    };
    expect_documents(cases);
}

// --- writing the files ----------------------------------------------------------------------

TEST_F(ConfigProcessorTest, WritesOneOwnerOnlyFilePerDpuWithAChannel) {
    // Only gatvo1 has settings of its own, so the two outputs differ and a mix-up of channels
    // would show.
    const std::string path = input("conf.yaml",
                                   "global_configs:\n  variables:\n    A: 1\n"
                                   "gatvo:\n  gatvo1:\n    variables:\n      A: 2\n");
    CVDevice* a = dpu("0000:03:00.0", "gatvo0");
    CVDevice* none = dpu("0000:04:00.0", std::nullopt);
    // An empty channel name is treated like a missing one. Used as a name it would give the path
    // "/tmp/-cv.cfg".
    CVDevice* empty = dpu("0000:05:00.0", "");
    CVDevice* b = dpu("0000:06:00.0", "gatvo1");
    // A stale file, and a link planted where the next file goes.
    tools.write_file(out_path("gatvo0"), "stale content that is longer than the new one\n");
    // The target of the link lies outside the output directory, and its content shows whether a
    // write went through the link.
    const std::string victim = tools.root() + "/victim";
    tools.write_file(victim, "keep");
    fs::create_symlink(victim, out_path("gatvo1"));

    // The devices without a channel stand between the two valid ones, which shows that such a
    // device is reported and skipped and does not end the loop.
    generate_device_cfg({a, none, empty, b}, path);

    EXPECT_EQ(tools.printed(),
              "ERROR: Device 0000:04:00.0 is missing a 'gatvo_device' attribute.\n"
              "ERROR: Device 0000:05:00.0 is missing a 'gatvo_device' attribute.\n");
    // The old content was longer than the new, so an exact match also proves that no tail of it is
    // left.
    EXPECT_EQ(tools.read_file(out_path("gatvo0")), "A=1\n");
    EXPECT_EQ(tools.read_file(out_path("gatvo1")), "A=2\n");
    // The link itself has to be replaced by a regular file. Writing through it would change the
    // target and leave the link in place.
    EXPECT_EQ(tools.read_file(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(out_path("gatvo1")));
    for (const char* g : {"gatvo0", "gatvo1"}) {
        struct stat st {};
        ASSERT_EQ(::stat(out_path(g).c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions, which must be read and
        // write for the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << g;
    }
    EXPECT_EQ(a->device_config_file(), out_path("gatvo0"));
    EXPECT_EQ(b->device_config_file(), out_path("gatvo1"));
    // The path is recorded only for a device whose file was written, so a later step can tell from
    // nullopt that there is none.
    EXPECT_EQ(none->device_config_file(), std::nullopt);
    EXPECT_EQ(empty->device_config_file(), std::nullopt);
}

TEST_F(ConfigProcessorTest, EmptyTextStillGivesTheDpuItsFile) {
    CVDevice* a = dpu("0000:03:00.0", "gatvo0");
    // A document without settings for the channel is valid and gives empty text. The file is still
    // created and recorded, so having no settings differs from having no channel.
    generate_device_cfg({a}, input("conf.yml", "unrelated: 1\n"));
    EXPECT_EQ(tools.read_file(out_path("gatvo0")), "");
    EXPECT_EQ(a->device_config_file(), out_path("gatvo0"));
}

TEST_F(ConfigProcessorTest, FailureAtALaterDpuKeepsTheFilesAlreadyWritten) {
    // gatvo1's entry is text where a mapping is needed. It does not affect gatvo0, whose text is
    // made and written before the second device is reached.
    const std::string path = input("conf.yaml", "gatvo:\n  gatvo1: broken\n");
    CVDevice* a = dpu("0000:03:00.0", "gatvo0");
    CVDevice* b = dpu("0000:04:00.0", "gatvo1");
    EXPECT_THROW(generate_device_cfg({a, b}, path), std::runtime_error);
    // There is no rollback: devices are handled in list order, and what was done for the first
    // stays in place on disk and in the device when the second one fails.
    EXPECT_EQ(a->device_config_file(), out_path("gatvo0"));
    EXPECT_TRUE(fs::exists(out_path("gatvo0")));
    EXPECT_EQ(b->device_config_file(), std::nullopt);
}

TEST_F(ConfigProcessorTest, LegacyFileIsReadForEachDpu) {
    // One file serves both devices, and each sees the other's lines as ordinary content. For
    // gatvo0 the override gives KEY1="b" at the top, both KEY1=a and its own GATVO0_KEY1 line are
    // dropped, and GATVO1_KEY1=c remains below the marker.
    const std::string path = input("host.cfg", "KEY1=a\nGATVO0_KEY1=\"b\"\nGATVO1_KEY1=c\n");
    CVDevice* a = dpu("0000:03:00.0", "gatvo0");
    CVDevice* b = dpu("0000:04:00.0", "gatvo1");
    generate_device_cfg({a, b}, path);
    EXPECT_EQ(tools.read_file(out_path("gatvo0")),
              "KEY1=\"b\"\n\n# ORIGINAL-CONFIG-CONTENT\n\nGATVO1_KEY1=c");
    EXPECT_EQ(tools.read_file(out_path("gatvo1")),
              "KEY1=c\n\n# ORIGINAL-CONFIG-CONTENT\n\nGATVO0_KEY1=\"b\"");
    EXPECT_EQ(b->device_config_file(), out_path("gatvo1"));
}

// --- legacy content ---------------------------------------------------------------------------

TEST_F(ConfigProcessorTest, LegacyOverridesComeFirstAndReplaceTheirLines) {
    struct Case {
        const char* name;
        std::string file;
        std::string gatvo;
        std::string expected;
    };
    // The marker is present even when there are no overrides or no content. The original lines
    // follow it after one more line feed, joined without a final one, so an empty file gives the
    // marker alone.
    const std::string marker = "\n# ORIGINAL-CONFIG-CONTENT\n";
    // The generated run() block only calls GATVO0_run, so the definition of GATVO0_run has to stay
    // in the original content. That is why method lines are kept there while variable override
    // lines are removed.
    const std::string worked = "KEY1=a\nGATVO0_KEY1=\"b\"\nGATVO1_KEY1=c\nGATVO0_run()\n{\n  echo run\n}\n";
    // Here the first override of a name wins, unlike repeated YAML keys, where the last does. A
    // name's lines are dropped only when they begin exactly with the name followed by = or (), so
    // KEYS=2, an indented KEY and "KEY =6" stay. The prefix includes its underscore, which keeps
    // GATVO1_ and GATVO10_ apart.
    const Case cases[] = {
        {"worked shape for gatvo0", worked, "gatvo0",
         "KEY1=\"b\"\nrun()\n{\n    GATVO0_run\n}\n" + marker + "\nGATVO1_KEY1=c\nGATVO0_run()\n{\n  echo run\n}"},
        {"worked shape for gatvo1", worked, "gatvo1",
         "KEY1=c\n" + marker + "\nGATVO0_KEY1=\"b\"\nGATVO0_run()\n{\n  echo run\n}"},
        {"no line for the channel", "A=1\r\nB=2\r\n", "gatvo0", marker + "\nA=1\nB=2"},
        {"empty file", "", "gatvo0", marker},
        {"empty override value", "GATVO0_KEY=\n", "gatvo0", "KEY=\n" + marker},
        {"blanks around = are no override", "GATVO0_KEY = 1\n", "gatvo0", marker + "\nGATVO0_KEY = 1"},
        {"value is stripped", "GATVO0_KEY=  v  \n", "gatvo0", "KEY=v\n" + marker},
        {"first override wins, every line of the name dropped", "KEY=0\nGATVO0_KEY=1\nGATVO0_KEY=2\n", "gatvo0",
         "KEY=1\n" + marker},
        {"only exact name lines are dropped",
         "GATVO0_KEY=1\nKEYS=2\nGATVO1_KEY=3\nexport KEY=4\n  KEY=5\nKEY()\nKEY =6\n", "gatvo0",
         "KEY=1\n" + marker + "\nKEYS=2\nGATVO1_KEY=3\nexport KEY=4\n  KEY=5\nKEY =6"},
        {"text after () stays in the body line", "GATVO0_run() {\n", "gatvo0",
         "run()\n{\n    GATVO0_run {\n}\n" + marker + "\nGATVO0_run() {"},
        {"a line with = is never a method override", "GATVO0_run() x=1\n", "gatvo0",
         marker + "\nGATVO0_run() x=1"},
        {"first method override wins", "GATVO0_m()\nGATVO0_m() again\n", "gatvo0",
         "m()\n{\n    GATVO0_m\n}\n" + marker + "\nGATVO0_m()\nGATVO0_m() again"},
        {"lower-case prefix is no override", "gatvo0_KEY=1\n", "gatvo0", marker + "\ngatvo0_KEY=1"},
        {"GATVO10_ lines do not touch gatvo1", "GATVO10_KEY=1\n", "gatvo1", marker + "\nGATVO10_KEY=1"},
        {"GATVO1_ lines do not touch gatvo10", "GATVO1_KEY=1\n", "gatvo10", marker + "\nGATVO1_KEY=1"},
        {"variable overrides before method blocks", "GATVO0_m()\nGATVO0_A=1\n", "gatvo0",
         "A=1\nm()\n{\n    GATVO0_m\n}\n" + marker + "\nGATVO0_m()"},
        {"the prefix alone is a name", "GATVO0_=1\nKEY=2\nGATVO0_()\n", "gatvo0",
         "GATVO0_=1\n" + marker + "\nKEY=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(legacy(c.file, c.gatvo), c.expected);
    }
}

TEST_F(ConfigProcessorTest, MissingLegacyFileEndsTheRunWithStatusOne) {
    CVDevice* a = dpu("0000:03:00.0", "gatvo0");
    const std::string path = tools.root() + "/in/gone.cfg";
    // A missing legacy file raises an exit request with a status and prints its own message,
    // whereas a missing YAML file gives a runtime_error. Callers have to be ready for both.
    try {
        generate_device_cfg({a}, path);
        FAIL() << "no exit request";
    } catch (const ExitRequest& e) {
        EXPECT_EQ(e.code, 1);
    }
    EXPECT_EQ(tools.printed(), "ERROR: File '" + path + "' not found.\n");
    // The request is raised before any output is opened, so no empty file is left for the device.
    EXPECT_FALSE(fs::exists(out_path("gatvo0")));
}

TEST_F(ConfigProcessorTest, UnreadableLegacyFileIsAnError) {
    // The directory carries the legacy extension and exists, so this is a path that can be found
    // but not read as a file. It must not be taken for a missing one.
    fs::create_directories(tools.root() + "/in/dir.cfg");
    EXPECT_THROW(_legacy_config_processor(tools.root() + "/in/dir.cfg", "gatvo0"), std::runtime_error);
    EXPECT_THROW(legacy("A=\xfe\n", "gatvo0"), std::runtime_error);
    // Nothing is printed for these two failures; the exception alone carries them, in contrast to
    // the missing file, which prints a line and asks for an exit.
    EXPECT_EQ(tools.printed(), "");
}

}  // namespace
