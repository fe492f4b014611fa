#include "lumo/channel_files.hpp"

#include <crypt.h>

#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "foundation/folder_settings.hpp"
#include "foundation/hex.hpp"
#include "foundation/replace_file.hpp"

namespace lumo {
namespace {

using boost::property_tree::ptree;

// The media files the web server guards.
constexpr std::string_view files_match_line =
    "<FilesMatch \"^(.*\\.zpksegment)|(.*\\.zpksegments)|(.*\\.livesegments)|(.*\\.ts)|"
    "(.*\\.flv)|(.*\\.f4v)|(.*\\.m3u)|(.*\\.mp3)|(.*\\.aac)|(.*\\.mp4)|(.*\\.m4a)|(.*\\.m4v)|"
    "(.*\\.f4m)|(.*\\.f4f)\">\n";

// A double-quoted argument of a web server directive: a quote or a
// backslash inside it is escaped, so it cannot end the argument early.
std::string directive_argument(std::string_view text) {
    if (has_control_character(text)) {
        // A line break would end the directive; no escape keeps it inside.
        throw std::runtime_error("Control character in an access file argument");
    }
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The substitution of the rule that sends a request for the old place of a
// channel on to `place`, its new one, with the rest of the request. A place
// of plain characters is reached from the old folder, six levels down.
// Another is given whole: mod_rewrite would put the old folder's name, as
// it is, before a relative one, and "%" or "#" there ends the URL made.
// mod_rewrite reads the substitution as a word (a space would end it),
// expands "$N" and "%N" in it and takes the result for a URL path, so the
// place is percent-encoded with each "%" escaped from the expansion; the
// rest, a back-reference, mod_rewrite encodes itself.
std::string rewrite_substitution(std::string_view place) {
    constexpr std::string_view plain = "/-._~";
    std::string encoded;
    bool escaped = false;
    for (const char c : place) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (std::isalnum(byte) != 0 || plain.find(c) != std::string_view::npos) {
            encoded.push_back(c);
        } else {
            encoded += "\\%" + hex_encode(&byte, 1, hex_letters::upper);
            escaped = true;
        }
    }
    if (!escaped) {
        return "../../../../../.." + encoded + "/$1";
    }
    // NE: the place is not encoded again. B: the rest's space, "?", "#" and
    // "%" are, a space as "%20" (BNP), not "+".
    return encoded + "/$1 \"[NE,BNP,B= ?#%]\"";
}

}  // namespace

bool anything_at(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

ptree read_settings_file(const std::filesystem::path& file) {
    return folder_settings::read(file);
}

void write_settings_file(const std::filesystem::path& file, const ptree& settings) {
    std::ostringstream text;
    boost::property_tree::write_xml(
        text, settings,
        boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    replace_file(file, text.str());
}

std::int32_t settings_integer(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return 0;  // a second sign
        }
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return 0;
    }
    return value;
}

bool has_control_character(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

access_files make_access_files(const ptree& settings, std::string_view directory,
                               std::string_view notice) {
    using namespace folder_settings;
    const auto redirection = settings.get<std::string>(path_of(app_redirection.key),
                                                       std::string(app_redirection.default_value));
    // Read as the media server reads it, so both servers of a channel let
    // the same clients play.
    const bool play_allowed = boolean_or_default(settings, allow_play);
    const auto password = settings.get<std::string>(path_of(play_password.key),
                                                    std::string(play_password.default_value));

    access_files files;
    if (!redirection.empty()) {
        if (has_control_character(redirection)) {
            // A line break would start a directive of its own.
            throw std::runtime_error("app_redirection holds a control character");
        }
        files.htaccess = "RewriteEngine On\nRewriteRule (.+) " + rewrite_substitution(redirection);
    } else if (!play_allowed) {
        files.htaccess = std::string(files_match_line) +
                         "\ndeny from all\norder deny,allow\n"
                         "</FilesMatch>\n";
    } else if (!password.empty()) {
        files.htaccess = std::string(files_match_line) + "AuthUserFile " +
                         directive_argument(std::string(directory) + "/.htpasswd") +
                         "\nAuthGroupFile /dev/null\n"
                         "AuthName " +
                         directive_argument(notice) +
                         "\nAuthType Basic\nrequire valid-user\norder deny,allow\n"
                         "</FilesMatch>";
        files.htpasswd = htpasswd_entry(password);
    }
    return files;
}

std::string htpasswd_entry(const std::string& password) {
    if (password.find('\0') != std::string::npos) {
        throw std::runtime_error("play_password holds a control character");
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: the library draws them from the system.
    if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
        throw std::runtime_error("Can't make a password salt");
    }
    const auto work = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), salt, work.get());
    if (hash == nullptr || hash[0] != '$') {
        throw std::runtime_error("Can't hash the play password");
    }
    return std::string(":") + hash;
}

}  // namespace lumo
