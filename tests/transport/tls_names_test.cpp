// The host-name rules of certificate verification: address texts, name matching, and the words
// of a mismatch.
#include "transport/tls_names.h"

#include <gtest/gtest.h>

#include <string>

namespace qvmail {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string kLoopback6 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(ParseIpAddress, ReadsAddressesAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"127.0.0.1", true, Bytes({127, 0, 0, 1})},
      {"0.0.0.0", true, Bytes({0, 0, 0, 0})},
      {"255.255.255.255", true, Bytes({255, 255, 255, 255})},
      {"256.0.0.1", false, ""},   // a part above 255
      {"127.0.0.01", false, ""},  // a leading zero (read as octal by some)
      {"127.0.0", false, ""},     // three parts
      {"127.0.0.1.", false, ""},  // a trailing dot
      {"1.2.3.4 ", false, ""},    // a trailing space
      {"1234.1.1.1", false, ""},
      {"localhost", false, ""},
      {"", false, ""},
      {"::1", true, kLoopback6},
      {"0:0:0:0:0:0:0:1", true, kLoopback6},
      {"::", true, std::string(16, '\0')},
      {"2001:DB8::8:800:200C:417A", true,
       Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0x08, 0x08, 0, 0x20, 0x0c, 0x41, 0x7a})},
      {"fe80::", true, Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"::ffff:192.0.2.1", true, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1})},
      {"1:2:3:4:5:6:7:8", true, Bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
      {"1:2:3:4:5:6:7", false, ""},      // seven groups without "::"
      {"1:2:3:4:5:6:7:8:9", false, ""},  // nine groups
      {"1:2:3:4::5:6:7:8", false, ""},   // "::" standing for no group
      {"1::2::3", false, ""},            // two "::"
      {":1:2:3:4:5:6:7", false, ""},     // a single leading colon
      {"1:2:3:4:5:6:7:", false, ""},     // a single trailing colon
      {"12345::", false, ""},            // a group of five digits
      {"::g", false, ""},
      {"[::1]", false, ""},         // brackets belong to URLs, not to addresses
      {"fe80::1%eth0", false, ""},  // a zone
      {"::1.2.3", false, ""},       // a short dotted tail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes = "unchanged";
    EXPECT_EQ(ParseIpAddress(c.text, &bytes), c.ok);
    EXPECT_EQ(bytes, c.ok ? c.bytes : std::string("unchanged"));
  }
}

TEST(FormatIpAddress, WritesTheShortForm) {
  EXPECT_EQ(FormatIpAddress(Bytes({127, 0, 0, 1})), "127.0.0.1");
  EXPECT_EQ(FormatIpAddress(kLoopback6), "::1");
  EXPECT_EQ(FormatIpAddress(std::string(16, '\0')), "::");
  std::string bytes;
  ASSERT_TRUE(ParseIpAddress("2001:db8:0:0:1:0:0:1", &bytes));
  EXPECT_EQ(FormatIpAddress(bytes), "2001:db8::1:0:0:1");  // the first of two equal runs
  ASSERT_TRUE(ParseIpAddress("2001:db8:0:1:1:1:1:1", &bytes));
  EXPECT_EQ(FormatIpAddress(bytes), "2001:db8:0:1:1:1:1:1");  // one zero group stays
  ASSERT_TRUE(ParseIpAddress("1:0:0:2:0:0:0:3", &bytes));
  EXPECT_EQ(FormatIpAddress(bytes), "1:0:0:2::3");  // the longest run
  EXPECT_EQ(FormatIpAddress("abc"), "?");
}

TEST(CertificateNamesHost, FollowsTheRulesForNamesAndAddresses) {
  CertificateNames names;
  names.dns_names = {"localhost", "Mail.Example.ORG", "*.test.example", "*.com", "f*.example.net"};
  names.ip_addresses = {Bytes({127, 0, 0, 1}), kLoopback6};
  names.common_name = "cn.example.org";
  struct Case {
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},  // case does not matter
      {"mail.example.org", true},
      {"mail.example.org.", true},  // nor one trailing dot
      {"mail.example.org..", false},
      {"example.org", false},
      {"a.test.example", true},     // the wildcard stands for one label
      {"a.b.test.example", false},  // ... not two
      {"test.example", false},      // ... nor none
      {".test.example", false},
      {"x.com", false},            // a wildcard needs two labels after it
      {"foo.example.net", false},  // no partial-label wildcards
      {"127.0.0.1", true},         // addresses by iPAddress entries
      {"::1", true},
      {"0:0::1", true},  // in any spelling
      {"127.0.0.2", false},
      {"cn.example.org", false},  // the common name only counts without dNSName entries
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(CertificateNamesHost(names, c.host), c.matches);
  }
}

TEST(CertificateNamesHost, CommonNameCountsOnlyWithoutDnsNames) {
  CertificateNames names;
  names.common_name = "mail.example.org";
  EXPECT_TRUE(CertificateNamesHost(names, "MAIL.example.org"));
  EXPECT_FALSE(CertificateNamesHost(names, "other.example.org"));
  names.ip_addresses = {Bytes({127, 0, 0, 1})};  // an address entry does not hide it
  EXPECT_TRUE(CertificateNamesHost(names, "mail.example.org"));
  names.common_name = "127.0.0.1";  // an address never matches a common name
  names.ip_addresses.clear();
  EXPECT_FALSE(CertificateNamesHost(names, "127.0.0.1"));
  EXPECT_FALSE(CertificateNamesHost(CertificateNames{}, "localhost"));
}

TEST(DescribeCertificateNames, ListsTheNamesOrSaysThereAreNone) {
  CertificateNames names;
  EXPECT_EQ(DescribeCertificateNames(names), "no name");
  names.common_name = "cn.example.org";
  EXPECT_EQ(DescribeCertificateNames(names), "cn.example.org");
  names.dns_names = {"localhost"};
  names.ip_addresses = {Bytes({127, 0, 0, 1}), kLoopback6};
  EXPECT_EQ(DescribeCertificateNames(names), "localhost, 127.0.0.1, ::1");
  EXPECT_EQ(DescribeCertificateNames(names, 2), "localhost, 127.0.0.1, ...");
  names = CertificateNames{{""}, {}, ""};  // an empty dNSName is no name
  EXPECT_EQ(DescribeCertificateNames(names), "no name");
}

}  // namespace
}  // namespace qvmail
