#include "foundation/config_tree.hpp"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>

namespace {

using boost::property_tree::ptree;

// Where the markup that starts at `from` ends: past `terminator`, or the
// end of the text when it never comes (the reader reports that itself).
std::size_t past(std::string_view text, std::size_t from, std::string_view terminator) {
    const auto found = text.find(terminator, from);
    return found == std::string_view::npos ? text.size() : found + terminator.size();
}

// The end of a tag: its '>' outside quoted attribute values.
std::size_t past_tag(std::string_view text, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return text.size();
}

// The end of a document type declaration as the reader finds it: the first
// '>' outside square brackets, which it pairs by their depth alone (no
// quotes, no comments). Ending anywhere else could hide elements that the
// reader then nests.
std::size_t past_doctype(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && text[i] != '>') {
        if (text[i] == '[') {
            ++i;
            for (int depth = 1; i < text.size() && depth > 0; ++i) {
                depth += text[i] == '[' ? 1 : text[i] == ']' ? -1 : 0;
            }
        } else {
            ++i;
        }
    }
    return i < text.size() ? i + 1 : text.size();
}

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The offset of the first element that lies deeper than `bound`, found in
// one pass without recursion. It counts as the reader nests: every start
// tag opens a level (an empty element's too), every end tag closes one,
// and comments, character data sections, processing instructions and
// declarations open none, each ending where the reader ends it. Where the
// markup is malformed the count may be higher than the reader's, never
// lower; the reader then reports the fault itself.
std::optional<std::size_t> first_element_past(std::string_view text, std::size_t bound) {
    std::size_t depth = 0;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at = past(text, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = past(text, at + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            at = past(text, at + 2, "?>");
        } else if (rest.starts_with("<!DOCTYPE") && rest.size() > 9 && is_xml_space(rest[9])) {
            at = past_doctype(text, at + 10);
        } else if (rest.starts_with("<!")) {
            at = past(text, at + 2, ">");
        } else if (rest.starts_with("</")) {
            depth -= depth > 0 ? 1 : 0;
            at = past_tag(text, at + 2);
        } else {
            if (++depth > bound) {
                return at;
            }
            const std::size_t end = past_tag(text, at + 1);
            if (end >= 2 && text[end - 1] == '>' && text[end - 2] == '/') {
                --depth;
            }
            at = end;
        }
    }
    return std::nullopt;
}

}  // namespace

bool config_key_within_depth(std::string_view dotted_key) {
    return static_cast<std::size_t>(std::count(dotted_key.begin(), dotted_key.end(), '.')) <
           max_config_depth;
}

ptree read_config_xml(std::istream& in, const std::string& file_name) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good()) {
        throw boost::property_tree::xml_parser_error("read error", file_name, 0);
    }
    if (const auto offset = first_element_past(text, max_config_depth)) {
        const auto line = 1 + std::count(text.begin(), text.begin() + *offset, '\n');
        throw boost::property_tree::xml_parser_error(
            "Configuration nested deeper than " + std::to_string(max_config_depth) + " levels",
            file_name, static_cast<unsigned long>(line));
    }
    std::istringstream parsed(text);
    ptree tree;
    try {
        boost::property_tree::read_xml(parsed, tree);
    } catch (const boost::property_tree::xml_parser_error& e) {
        // Parsed from a stream, the error would name "<unspecified file>".
        throw boost::property_tree::xml_parser_error(e.message(), file_name, e.line());
    }
    return tree;
}
