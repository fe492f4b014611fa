#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bench {

// Hands each "--name value" pair of a benchmark's command line to
// `take(name, value)`, which returns false for a name it does not know;
// calls `usage` (which does not return) for such a name and for a name
// without a value.
template <class Take>
void for_each_option(int argc, char** argv, void (*usage)(), Take&& take) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || !take(std::string(argv[i]), std::string(argv[i + 1]))) {
            usage();
        }
    }
}

// One option of a command line: its name and what takes its value (and
// throws std::logic_error, as std::stoul does, for a value it cannot read).
struct option {
    std::string_view name;
    std::function<void(const std::string&)> take;
};

using option_table = std::vector<option>;

// What takes an option's value into `field`: a number read as std::stoul
// and the like read it, anything else is assigned the text.
template <class Field>
std::function<void(const std::string&)> into(Field& field) {
    return [&field](const std::string& value) {
        if constexpr (std::is_floating_point_v<Field>) {
            field = static_cast<Field>(std::stod(value));
        } else if constexpr (std::is_unsigned_v<Field>) {
            field = static_cast<Field>(std::stoul(value));
        } else if constexpr (std::is_integral_v<Field>) {
            field = static_cast<Field>(std::stol(value));
        } else {
            field = value;
        }
    };
}

// Hands `value` to the option of `table` named `name`; false when there is
// none.
inline bool take_option(const option_table& table, std::string_view name,
                        const std::string& value) {
    for (const auto& o : table) {
        if (o.name == name) {
            o.take(value);
            return true;
        }
    }
    return false;
}

// Hands each "--name value" pair of a command line to its option of
// `table`; calls `usage` (which does not return) for a name the table lacks
// and for a name without a value.
inline void for_each_option(int argc, char** argv, void (*usage)(), const option_table& table) {
    for_each_option(argc, argv, usage, [&table](const std::string& name, const std::string& value) {
        return take_option(table, name, value);
    });
}

// A benchmark's name and usage text, for what it says of its command line.
struct program {
    const char* name;
    const char* usage_text;

    // Says why the command line is wrong, with the usage, and exits 1.
    [[noreturn]] void usage_error(const std::string& why) const {
        std::fprintf(stderr, "%s: %s\n\n%s", name, why.c_str(), usage_text);
        std::exit(1);
    }

    // Reads the "--name value" pairs of a command line by `table`; a lone
    // "--help" prints the usage and exits 0. A name the table lacks, a name
    // without a value, and a value its option cannot read are usage errors.
    void read_options(int argc, char** argv, const option_table& table) const {
        if (argc == 2 && std::string_view(argv[1]) == "--help") {
            std::printf("%s", usage_text);
            std::exit(0);
        }
        for (int i = 1; i < argc; ++i) {
            const std::string key = argv[i];
            if (i + 1 >= argc) {
                usage_error("missing value for " + key);
            }
            const std::string value = argv[++i];
            try {
                if (!take_option(table, key, value)) {
                    usage_error("unknown option " + key);
                }
            } catch (const std::logic_error&) {
                usage_error("bad value for " + key + ": " + value);
            }
        }
    }
};

}  // namespace bench
