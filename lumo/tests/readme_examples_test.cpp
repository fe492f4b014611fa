// The README's examples against the code they describe.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lumo/channel_manager.hpp"
#include "platform/testing/test_support.hpp"

namespace {

// A channel's address names the folders its name hashes to: one that does
// not leads a publisher nowhere.
TEST(ReadmeExamples, ChannelAddressesLeadWhereTheirNamesHashTo) {
    const std::string readme = platform::testing::read_file(README_FILE);
    const std::regex address(R"(/(?:live|vod)/(\d+/\d+/\d+)/([^\s/?'`\\]+))");
    bool any = false;
    for (std::sregex_iterator found(readme.begin(), readme.end(), address), end; found != end;
         ++found) {
        any = true;
        const std::string name = (*found)[2];
        EXPECT_EQ((*found)[1], lumo::lumo_channel_manager::hashed_path(name)) << found->str();
    }
    EXPECT_TRUE(any) << "no channel address in " << README_FILE;
}

}  // namespace
