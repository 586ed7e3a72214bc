// The rules one value of a destination keeps, shared by the commands and the
// server: the edges of each bound and the characters a host may not hide.
#include "family/rules.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using destination::hostFault;
using destination::nameFault;
using destination::portFault;

TEST(DestinationRules, AHostIsANameAResolverTakesOrAnIpv6AddressInBrackets) {
    const std::string label63(63, 'l');
    const std::pair<std::string, bool> cases[] = {
        {"ev1.example.net", true},
        {"EV1.Example.NET", true},
        {"ev1.example.net.", true},                 // absolute, as resolvers take it
        {"a-b.9x.example", true},
        {"192.0.2.7", true},
        {"localhost", true},
        {label63 + ".example", true},
        {std::string(64, 'l') + ".example", false},
        // 253 bytes in labels of at most 63, and one byte more.
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'l'), true},
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'l'), false},
        {std::string(253, 'h'), false},             // one label of 253 bytes
        {"", false},
        {"a;b", false},
        {"-x", false},
        {"x-", false},
        {"a.-b.example", false},
        {"a_b.example", false},
        {"a..b", false},
        {".a", false},
        {".", false},
        {"a/b", false},
        {"a@b", false},
        {"ünï-事件.example", false},                // beyond ASCII: written in its xn-- form
        {"xn--n-kga7b.example", true},
        // IPv6 only in brackets, and only a literal inet_pton takes.
        {"[2001:db8::1]", true},
        {"[::1]", true},
        {"[::ffff:192.0.2.1]", true},
        {"::1", false},
        {"2001:db8::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[]", false},
        {"[1.2.3.4]", false},
        {"[fe80::1%eth0]", false},
        {"[2001:db8::g]", false},
        {"[ev1.example.net]", false},
        {"a b", false},
        {"a\tb", false},
        {"a\xc2\xa0" "b", false},                   // no-break space
        {"a,b", false},
        {"h:80", false},
        {"h\x1b[2J", false},
        {"h\a", false},
        {"h\x7f", false},
        {"h\xc2\x9b" "2J", false},                  // C1 control, as UTF-8
        {"\xe2\x80\xae" "elpmaxe", false},          // U+202E
        {"a\xe2\x80\x8b" "b", false},               // U+200B
        {"a\xe2\x80\xa8" "b", false},               // U+2028
        {"a\xe2\x81\xa6" "b", false},               // U+2066
        {"\xd8\x9c" "a", false},                    // U+061C
        {"\xef\xbb\xbf" "a", false},                // U+FEFF
        {std::string("nul\0hidden", 10), false},
        {"a\xc0\xae" "b", false},                   // overlong '.'
        {"a\xed\xa0\x80" "b", false},               // a surrogate
        {"a\xe2\x80", false},                       // cut short
        {"a\xff" "b", false},
    };
    for (const auto &[host, keeps] : cases) {
        EXPECT_EQ(!hostFault(host).has_value(), keeps) << "'" << host << "': " << hostFault(host).value_or("keeps");
    }
    // The reason says what is wrong.
    EXPECT_EQ(hostFault("a;b"), "holds ';', which no host name holds");
    EXPECT_EQ(hostFault("-x"), "has a label that starts or ends with '-'");
    EXPECT_EQ(hostFault("a b"), "holds a blank");
    EXPECT_EQ(hostFault("[2001:db8::g]"), "holds '2001:db8::g' in brackets, which is not an IPv6 address");
}

TEST(DestinationRules, AnAddressShowsAnIpv6HostInBracketsOnce) {
    const std::array<std::array<const char *, 3>, 5> cases = {{
        {"ev1.example.net", "7320", "ev1.example.net:7320"},
        {"192.0.2.7", "0", "192.0.2.7:0"},
        {"[2001:db8::1]", "80", "[2001:db8::1]:80"},
        // Stored bare by another tool.
        {"::1", "7320", "[::1]:7320"},
        {"", "1", ":1"},
    }};
    for (const auto &[host, port, shown] : cases) EXPECT_EQ(destination::address(host, port), shown) << host;
}

TEST(DestinationRules, APortIsWrittenOneWay) {
    for (const char *port : {"0", "1", "80", "65535"}) EXPECT_FALSE(portFault(port)) << port;
    for (const char *port : {"", "00", "080", "00080", "65536", "99999999999999999999", "+80", "8 0", "0x50", "-1"})
        EXPECT_TRUE(portFault(port)) << port;
}

TEST(DestinationRules, ANameIsShortAndNotOnlyBlanks) {
    for (const std::string &name : {std::string("N"), std::string(" N "), std::string(64, 'n'), std::string("ünï")})
        EXPECT_FALSE(nameFault(name)) << name;
    for (const std::string &name : {std::string(), std::string(" "), std::string(" \t "), std::string("\xe3\x80\x80"),
                                   std::string(65, 'n'), std::string("nul\0hidden", 10)})
        EXPECT_TRUE(nameFault(name)) << name;
    EXPECT_FALSE(destination::descriptionFault(std::string(1024, 'd')));
    EXPECT_EQ(destination::descriptionFault(std::string(1025, 'd')), "is 1025 bytes long, more than 1024");
    EXPECT_TRUE(destination::descriptionFault(std::string("a\0b", 3)));
}

}  // namespace
