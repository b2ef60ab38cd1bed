/*
 * Checks the string helpers behind a mail login: Base64, the SASL responses, reading a capability
 * list, choosing a mechanism and telling addresses from host names. Each test hands literal inputs
 * to free functions and compares the results, so no server is needed and no state is shared. The
 * pieces fit together: the blank-separated, upper-case list that OfferedSaslMechanisms yields is
 * the form ChooseSaslMechanism takes as its second argument.
 */
#include "transport/sasl.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/socket.h"
#include "transport/tls.h"

namespace qvmail {
namespace {

TEST(Base64Encode, PadsTheLastGroup) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"alice", "YWxpY2U="}};
  for (const auto& c : kCases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
  // The length is given because the bytes include a NUL. ff 00 fe splits into the sextets 63, 48,
  // 3 and 62, which covers both '/' and '+'.
  EXPECT_EQ(Base64Encode(std::string("\xff\x00\xfe", 3)), "/wD+");
}

TEST(SaslResponses, PlainAndXOAuth2Messages) {
  EXPECT_EQ(SaslPlainResponse("alice", "alicepw"), "AGFsaWNlAGFsaWNlcHc=");  // "\0alice\0alicepw"
  // The expected literal is cut after \x01 because a hex escape swallows every hex digit behind
  // it, so the "a" of "auth" would join the number.
  EXPECT_EQ(SaslXOAuth2Response("a@b", "tok"),
            Base64Encode(std::string("user=a@b\x01" "auth=Bearer tok\x01\x01")));
}

TEST(OfferedSaslMechanisms, FirstLineWithTheKeyword) {
  const struct {
    const char* capabilities;
    const char* keyword;
    const char* offered;
  } kCases[] = {
      {"TOP\r\nSASL PLAIN LOGIN\r\nSTLS", "SASL", "PLAIN LOGIN"},
      {"sasl  plain   xoauth2", "SASL", "PLAIN XOAUTH2"},             // case, blanks
      {"SASL\r\nUSER", "SASL", ""},                                   // an empty list
      {"SASLX PLAIN", "SASL", ""},                                    // another keyword
      {"SIZE 100\r\nAUTH=LOGIN\r\nAUTH PLAIN LOGIN", "AUTH", "LOGIN"},  // the old spelling first
      {"SIZE 100\nAUTH PLAIN", "AUTH", "PLAIN"},                      // bare LF
      {"", "AUTH", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(OfferedSaslMechanisms(c.capabilities, c.keyword), c.offered) << c.capabilities;
  }
}

TEST(ChooseSaslMechanism, RequestedElsePlainElseLogin) {
  // A requested mechanism wins even when the server offered nothing.
  EXPECT_EQ(ChooseSaslMechanism("XOAUTH2", ""), "XOAUTH2");
  EXPECT_EQ(ChooseSaslMechanism("", "LOGIN PLAIN"), "PLAIN");
  EXPECT_EQ(ChooseSaslMechanism("", "CRAM-MD5 LOGIN"), "LOGIN");
  EXPECT_EQ(ChooseSaslMechanism("", "CRAM-MD5 XOAUTH2"), "");
  // Names are matched as whole words, so PLAINX does not count as PLAIN.
  EXPECT_EQ(ChooseSaslMechanism("", "PLAINX"), "");
}

TEST(CanonicalSaslMechanism, TheListInAnyCaseAndNothingElse) {
  std::string canonical = "untouched";
  for (const char* ok : {"", "plain", "Login", "XOAUTH2"}) {
    EXPECT_TRUE(CanonicalSaslMechanism(ok, &canonical)) << ok;
  }
  EXPECT_EQ(canonical, "XOAUTH2");
  for (const char* bad : {"CRAM-MD5", " PLAIN", "PLAIN\r\n", "XOAUTH"}) {
    EXPECT_FALSE(CanonicalSaslMechanism(bad, &canonical)) << bad;
  }
  // Rejected names leave the output as it was.
  EXPECT_EQ(canonical, "XOAUTH2");
}

TEST(IsIpLiteral, DottedQuadsAndIpv6TextButNoNames) {
  for (const char* ip : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "::", "fe80::1",
                         "2001:db8:0:0:1:0:0:1", "::ffff:127.0.0.1", "1:2:3:4:5:6:7:8"}) {
    EXPECT_TRUE(IsIpLiteral(ip)) << ip;
  }
  // Near misses count as names too: a leading zero, a zone suffix, brackets, a trailing blank.
  for (const char* name : {"", "localhost", "mail.example.org", "127.0.0", "127.0.0.256",
                           "127.0.0.01", "1.2.3.4.5", ":::", "1:2:3:4:5:6:7:8:9", "1::2::3",
                           "12345::", "fe80::1%lo", "[::1]", "127.0.0.1 "}) {
    EXPECT_FALSE(IsIpLiteral(name)) << name;
  }
  EXPECT_EQ(FamilyOfAddress("::1"), AddressFamily::kIPv6);
  EXPECT_EQ(FamilyOfAddress("127.0.0.1"), AddressFamily::kIPv4);
}

}  // namespace
}  // namespace qvmail
