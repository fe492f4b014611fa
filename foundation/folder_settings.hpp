#pragma once

// The settings a media folder may hold in its ".flaccess" file, as the media
// server and the supervisor both read them: the server decides play and
// publish from them, the supervisor writes the web server's access rules
// from them, and the two must come to the same answer.

#include <boost/property_tree/ptree.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace folder_settings {

inline constexpr std::string_view file_name = ".flaccess";

enum class value_type { boolean, integer, text };

struct setting {
    std::string_view key;  // under config.qen_app
    value_type type;
    // What a folder whose chain defines no usable value gets.
    std::string_view default_value;
    // Whether a folder without its own value takes its parents' value.
    bool inherits;
};

inline constexpr setting finalized{"finalized", value_type::boolean, "0", false};
inline constexpr setting app_redirection{"app_redirection", value_type::text, "", true};
inline constexpr setting allow_play{"allow_play", value_type::boolean, "1", true};
inline constexpr setting max_concurrents{"max_concurrents", value_type::integer, "0", true};
inline constexpr setting play_password{"play_password", value_type::text, "", true};
inline constexpr setting allow_publish{"allow_publish", value_type::boolean, "1", true};
inline constexpr setting publish_password{"publish_password", value_type::text, "", true};
inline constexpr setting only_publish_name{"only_publish_name", value_type::text, "", true};
inline constexpr setting publish_format{"publish_format", value_type::text, "zpk", true};

inline constexpr std::array<setting, 9> all{finalized,        app_redirection,   allow_play,
                                            max_concurrents,  play_password,     allow_publish,
                                            publish_password, only_publish_name, publish_format};

// The setting of that key; none for a key no folder holds.
const setting* find(std::string_view key);

// The dotted path of a key in the settings tree.
std::string path_of(std::string_view key);

// The spellings of a boolean value: "1", "true", "0" and "false", with
// blanks around them allowed. Anything else is no value at all.
std::optional<bool> parse_boolean(std::string_view text);

// A boolean setting's own value in one folder's tree; none when it is
// missing or does not parse.
std::optional<bool> own_boolean(const boost::property_tree::ptree& settings, const setting& which);

// A boolean setting's value in one folder's tree, or its default.
bool boolean_or_default(const boost::property_tree::ptree& settings, const setting& which);

// Reads a settings file. Throws when it cannot be opened or is not a
// well-formed settings document (its root element is not "config"): then
// an xml_parser_error whose message says where and why.
boost::property_tree::ptree read(const std::filesystem::path& file);

}  // namespace folder_settings
