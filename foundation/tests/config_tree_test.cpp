// Configuration trees deeper than the bound are refused as text, before any
// code that recurses per level sees them; everything up to the bound reads
// as the XML reader has always read it.
#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <string>

#include "foundation/config_tree.hpp"

namespace {

using boost::property_tree::ptree;

std::string repeated(const std::string& text, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// `levels` elements, each in the one before, around `inner`.
std::string nested(std::size_t levels, const std::string& inner = "") {
    return repeated("<e>", levels) + inner + repeated("</e>", levels);
}

// A key of `parts` levels.
std::string dotted(std::size_t parts) {
    return "e" + repeated(".e", parts - 1);
}

ptree read(const std::string& text) {
    std::istringstream in(text);
    return read_config_xml(in, "/etc/qen.xml");
}

TEST(ConfigTree, ReadsDocumentsUpToTheBoundAndRefusesDeeperOnes) {
    const struct {
        const char* what;
        std::string xml;
        bool read;
    } cases[] = {
        {"at the bound", nested(max_config_depth, "v"), true},
        {"one level past", nested(max_config_depth + 1), false},
        {"fifty thousand levels", nested(50000), false},
        {"an empty element one level past", nested(max_config_depth, "<x/>"), false},
        {"many siblings", "<c>" + repeated("<x/><y></y>", 5000) + "</c>", true},
        {"tags inside markup that opens no element",
         "<?xml version=\"1.0\"?><!DOCTYPE e [<!ELEMENT e ANY>]>" +
             nested(max_config_depth, "<!-- <a><a> --><![CDATA[<a><a>]]><?pi <a><a>?>"),
         true},
        // Declarations end where the reader ends them, whatever quotes or
        // brackets they hold: what follows is nested by the reader (here
        // after the first start tag, which ends the declaration).
        {"a quote in a document type declaration",
         "<!DOCTYPE e \"" + nested(max_config_depth + 2) + "\">", false},
        {"a bracket in another declaration", "<!X [" + nested(max_config_depth + 2) + "]>", false},
        {"a quote in an internal subset",
         "<!DOCTYPE e [ ' ]>" + nested(max_config_depth + 1) + "'>", false},
        {"'/>' inside a quoted attribute value",
         nested(max_config_depth - 1, "<x y=\"/>\" z='>'><w/></x>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.read) {
            EXPECT_NO_THROW(read(c.xml));
            continue;
        }
        // Refused for its depth, not for what the reader found after it.
        try {
            read(c.xml);
            ADD_FAILURE() << "read";
        } catch (const boost::property_tree::xml_parser_error& e) {
            EXPECT_EQ(e.message(), "Configuration nested deeper than 64 levels");
        }
    }
    EXPECT_EQ(read(nested(max_config_depth, "v")).get<std::string>(dotted(max_config_depth)), "v");
}

TEST(ConfigTree, ARefusalNamesTheFileAndTheLine) {
    try {
        read("<c>\n<d>\n" + nested(max_config_depth));
        FAIL() << "read";
    } catch (const boost::property_tree::xml_parser_error& e) {
        EXPECT_EQ(e.filename(), "/etc/qen.xml");
        EXPECT_EQ(e.line(), 3u);
        EXPECT_EQ(e.message(), "Configuration nested deeper than 64 levels");
    }
    // What the reader itself refuses names the file too, not the stream.
    try {
        read("<c>\n<d>");
        FAIL() << "read";
    } catch (const boost::property_tree::xml_parser_error& e) {
        EXPECT_EQ(e.filename(), "/etc/qen.xml");
    }
}

TEST(ConfigTree, KeysUpToTheBound) {
    EXPECT_TRUE(config_key_within_depth("config"));
    EXPECT_TRUE(config_key_within_depth(dotted(max_config_depth)));
    EXPECT_FALSE(config_key_within_depth(dotted(max_config_depth + 1)));
    EXPECT_FALSE(config_key_within_depth(dotted(32700)));
    // Empty parts count as levels too: the tree's path walk makes them.
    EXPECT_FALSE(config_key_within_depth(std::string(max_config_depth, '.')));
}

}  // namespace
