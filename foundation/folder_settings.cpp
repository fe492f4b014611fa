/*
 * Reads a folder's settings file and interprets its values for the table of settings declared
 * alongside. read loads the whole file, refuses unknown entity references, parses it through
 * read_config_xml with its depth bound and insists on a single config root. The other functions
 * find a key's table entry, turn a key into its dotted path under config.qen_app, and read boolean
 * values, falling back on the table's default when a folder's own value is missing or unusable.
 */
#include "foundation/folder_settings.hpp"

#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "foundation/config_tree.hpp"

namespace folder_settings {
namespace {

// Strips spaces, tabs and line breaks at both ends: "  true\n" becomes "true", and all-blank text
// becomes empty.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// XML knows five named entities and character references; the parser keeps
// any other reference as it stands, so a typo would pass as a value.
// Comments and character data sections hold no references.
void check_entities(std::string_view text, const std::filesystem::path& file) {
    // line starts at 1 and counts every newline, skipped ones included, so the error names the
    // line of the bad reference.
    std::size_t line = 1;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n') {
            ++line;
        } else if (text.compare(at, 4, "<!--") == 0 || text.compare(at, 9, "<![CDATA[") == 0) {
            // The matched prefix has at least four characters, so reading at + 2 stays in bounds;
            // a comment's third character is '-' and a CDATA section's is '['. An unclosed one is
            // skipped to the end and left for the parser to report.
            const std::string_view end = text[at + 1] == '!' && text[at + 2] == '-' ? "-->" : "]]>";
            const auto close = text.find(end, at);
            const auto stop = close == std::string_view::npos ? text.size() : close;
            for (; at < stop; ++at) {
                line += text[at] == '\n';
            }
        } else if (text[at] == '&') {
            // The name runs from after '&' to the next ';': "&amp;", "&#38;" and "&#x26;" pass,
            // while "&nbsp;", "&#;" and a bare "&" with no semicolon after it throw.
            const auto semicolon = text.find(';', at);
            const std::string_view name = semicolon == std::string_view::npos
                                              ? text.substr(at + 1)
                                              : text.substr(at + 1, semicolon - at - 1);
            const bool named =
                name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
            const bool decimal = name.size() > 1 && name[0] == '#' &&
                                 name.find_first_not_of("0123456789", 1) == std::string_view::npos;
            const bool hexadecimal =
                name.size() > 2 && name.substr(0, 2) == "#x" &&
                name.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
            if (semicolon == std::string_view::npos || !(named || decimal || hexadecimal)) {
                throw boost::property_tree::xml_parser_error("bad entity reference", file.string(),
                                                             line);
            }
        }
    }
}

}  // namespace

// A linear search over the nine entries of all; the pointer returned points into that static
// array.
const setting* find(std::string_view key) {
    for (const setting& s : all) {
        if (s.key == key) {
            return &s;
        }
    }
    return nullptr;
}

// "allow_play" becomes "config.qen_app.allow_play".
std::string path_of(std::string_view key) {
    return "config.qen_app." + std::string(key);
}

// Case matters: "TRUE" and "yes" give no value.
std::optional<bool> parse_boolean(std::string_view text) {
    text = trimmed(text);
    if (text == "1" || text == "true") {
        return true;
    }
    if (text == "0" || text == "false") {
        return false;
    }
    return std::nullopt;
}

std::optional<bool> own_boolean(const boost::property_tree::ptree& settings, const setting& which) {
    // The path uses the tree's default '.' separator, so each dotted part is one element level.
    const auto text = settings.get_optional<std::string>(
        boost::property_tree::ptree::path_type(path_of(which.key)));
    return text ? parse_boolean(*text) : std::nullopt;
}

bool boolean_or_default(const boost::property_tree::ptree& settings, const setting& which) {
    // Meant for boolean settings: their defaults are "0" or "1", which parse, so the dereference
    // has a value.
    return own_boolean(settings, which).value_or(*parse_boolean(which.default_value));
}

// The one place a settings file's XML is read.
boost::property_tree::ptree read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), file.string());
    }
    std::ostringstream bytes;
    // Streaming into the buffer marks it failed when no characters arrive, so an empty file also
    // comes here; peek reaching end of file tells that case apart from a read error, and the empty
    // text goes on to the parser.
    if (!(bytes << in.rdbuf()) && in.peek() != std::char_traits<char>::eof()) {
        throw boost::property_tree::xml_parser_error("read error", file.string(), 0);
    }
    const std::string text = std::move(bytes).str();
    // Runs on the raw text before parsing, since the parser would keep an unknown reference as
    // literal text.
    check_entities(text, file);
    std::istringstream parsed(text);
    // read_config_xml also refuses nesting deeper than max_config_depth and names this file and
    // the line in its errors.
    boost::property_tree::ptree settings = read_config_xml(parsed, file.string());
    // Settings under another root would be read as no settings at all.
    if (settings.size() != 1 || settings.front().first != "config") {
        // A document whose root is, say, <settings> is refused here rather than read as empty.
        throw boost::property_tree::xml_parser_error("the root element is not <config>",
                                                     file.string(), 0);
    }
    return settings;
}

}  // namespace folder_settings
