#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

// The XML reader, the tree's own path walk, its copy and its destruction all
// recurse once per level of a configuration tree. A tree deeper than this
// is refused wherever one could enter (a file, a dotted key), so that no
// input reaches those with enough levels to exhaust a thread's stack.
inline constexpr std::size_t max_config_depth = 64;

// Whether a dotted key ("config.qen.rtmp.port": four levels) names no more
// levels than the bound. Counted without splitting, so a key of any length
// costs no memory.
bool config_key_within_depth(std::string_view dotted_key);

// Reads an XML document into a tree as boost::property_tree::read_xml
// does, once its elements are known to nest no deeper than the bound. A
// deeper one, like a malformed one, throws
// boost::property_tree::xml_parser_error naming `file_name` and the line.
boost::property_tree::ptree read_config_xml(std::istream& in, const std::string& file_name);
