#include "sync/util/net/network_validators.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/http/webui_settings.h"

namespace {

struct Case {
    const char* text;
    int expected;
};

TEST(NetworkValidators, CongestionNamesAreExactWords) {
    const Case cases[] = {{"wan", 0}, {"const", 0}, {"cubic", 0}, {"linear", 0}, {"Cubic", 4},
                          {"WAN", 4}, {"", 4},      {"wan ", 4},  {"ledbat", 4}};
    for (const Case& c : cases) EXPECT_EQ(ValidateCongestionName(c.text), c.expected) << c.text;
}

TEST(NetworkValidators, TrackerModes) {
    const Case cases[] = {{"lb", 0}, {"ha", 0}, {"LB", 4}, {"", 4}, {"lbha", 4}, {"h", 4}};
    for (const Case& c : cases) EXPECT_EQ(ValidateTrackerMode(c.text), c.expected) << c.text;
}

TEST(WebuiValidators, UserName) {
    EXPECT_EQ(ValidateWebuiUsername("admin"), 0);
    EXPECT_EQ(ValidateWebuiUsername(" "), 0);
    EXPECT_EQ(ValidateWebuiUsername(""), 2);
}

TEST(WebuiValidators, AddressLists) {
    const Case cases[] = {
        {"", 0},
        {"192.168.1.10", 0},
        {"192.168.1.0/24", 0},
        {"10.0.0.0/255.0.0.0", 0},
        {"10.0.0.0/255.255.255.254", 0},
        {"::1", 0},
        {"fe80::1,192.168.0.1/16", 0},
        {"1.2.3.4,5.6.7.8", 0},
        {"0.0.0.0", 2},
        {"1.2.3.4,0.0.0.0/8", 2},
        {"10.0.0.0/255.0.255.0", 2},
        {"10.0.0.0/255.255.255.255", 2},
        {"10.0.0.0/0.0.0.0", 2},
        {"10.0.0.0/128.0.0.0", 2},
        {"10.0.0.0/192.0.0.0", 0},
        {"10.0.0.0/0", 1},
        {"10.0.0.0/32", 1},
        {"10.0.0.0/", 1},
        {"10.0.0.0/x", 1},
        {"10.0.0.0/+8", 1},
        {"10.0.0.0/1/2", 1},
        {"10.0.0.0/255.0.0", 1},
        {"256.1.1.1", 1},
        {"host.example", 1},
        {"1.2.3.4,", 1},
        {",1.2.3.4", 1},
        {"1.2.3.4, 5.6.7.8", 1},
        {"::1/64", 1},
        {"1.2.3", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidateAddressList(c.text), c.expected) << c.text;
    EXPECT_EQ(ValidateAddressList(std::string("1.2.3.4\0junk", 12)), 1);
}

}  // namespace
