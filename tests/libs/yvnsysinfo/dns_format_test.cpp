// The text of net.dns.record from records in neutral form, the type table, the server parameter
// and the parameter errors that fail before any query.
#include <gtest/gtest.h>

#include "handler_call.h"
#include "yvnsysinfo/common/dns.h"

namespace {

// Builds DNS records by hand, without a resolver, and compares the text, the type table and the
// parameter checks with fixed answers. record() sets the name and type; a test then fills in, on
// the last record of its list, the fields that type prints. Formatting gives one line for a
// record, and the call returns either text or no value at all. The parameter test calls the real
// handlers, so its rows must be wrong in themselves, before a server is needed.
DNS_ANSWER_RECORD record(const char* name, int type) {
  DNS_ANSWER_RECORD r;
  r.name = name;
  r.type = type;
  return r;
}

TEST(DnsFormat, WritesEachTypeAsDocumented) {
  std::vector<DNS_ANSWER_RECORD> records;
  records.push_back(record("a.example", 1));
  records.back().address = "192.0.2.1";
  records.push_back(record("soa.example", 6));
  records.back().host = "ns.example";
  records.back().host2 = "admin.example";
  // The last number is the largest 32-bit value; printed as signed it would come out as -1.
  const uint32_t soa[5] = {1, 2, 3, 4, 4294967295u};
  std::copy(soa, soa + 5, records.back().soa);
  records.push_back(record("txt.example", 16));
  records.back().strings = {"v=1", "x"};
  records.push_back(record("empty.example", 16));
  records.push_back(record("mx.example", 15));
  records.back().preference = 10;
  records.back().host = "mail.example";
  records.push_back(record("srv.example", 33));
  records.back().preference = 1;
  records.back().weight = 2;
  records.back().port = 389;
  records.back().host = "ldap.example";
  // Type 28 has no name in the table, so the line stops after T_28 padded to eight characters,
  // with no data and no separating space.
  records.push_back(record("v6.example", 28));
  records.push_back(record("null.example", 10));
  records.back().data_length = 7;
  records.push_back(record("minfo.example", 14));
  records.back().host = "box";
  records.back().host2 = "errors";
  EXPECT_EQ(
      "a.example            A        192.0.2.1\n"
      "soa.example          SOA      ns.example admin.example 1 2 3 4 4294967295\n"
      "txt.example          TXT      \"v=1 x\"\n"
      "empty.example        TXT      \"\"\n"
      "mx.example           MX       10 mail.example\n"
      "srv.example          SRV      1 2 389 ldap.example\n"
      "v6.example           T_28    \n"
      "null.example         NULL     len:7\n"
      "minfo.example        MINFO    box errors",
      format_dns_records(records));
  EXPECT_EQ("", format_dns_records({}));
  // One default record makes the whole call return no value, although the nine before it are good.
  // An empty list, by contrast, is valid and gives empty text.
  records.push_back(DNS_ANSWER_RECORD{});
  EXPECT_FALSE(format_dns_records(records));
}

TEST(DnsFormat, CutsAt2047Characters) {
  // A line takes 20 + 1 + 8 + 1 + 102 characters and a line break, 133 in all, so the cut falls
  // inside the sixteenth line.
  std::vector<DNS_ANSWER_RECORD> records(40, record("long.example", 16));
  for (auto& r : records) r.strings = {std::string(100, 't')};
  std::optional<std::string> text = format_dns_records(records);
  ASSERT_TRUE(text);
  EXPECT_EQ(2047u, text->size());
}

// The two lookups are not inverses: 11 prints as WKS but that name is refused, while ANY is
// accepted in any case as 255 but 255 prints as T_255.
TEST(DnsTypes, NamesAndNumbers) {
  EXPECT_EQ(15, dns_type_by_name("mx"));
  EXPECT_EQ(255, dns_type_by_name("Any"));
  EXPECT_FALSE(dns_type_by_name("AAAA"));
  EXPECT_FALSE(dns_type_by_name("WKS"));
  EXPECT_FALSE(dns_type_by_name("M"));
  EXPECT_STREQ("WKS", dns_type_name(11));
  EXPECT_STREQ("SRV", dns_type_name(33));
  EXPECT_STREQ("T_255", dns_type_name(255));
  EXPECT_STREQ("T_28", dns_type_name(28));
}

TEST(DnsParameters, BadOnesFailBeforeAnyQuery) {
  for (const std::vector<std::optional<std::string>>& params :
       std::vector<std::vector<std::optional<std::string>>>{{"", "a", "AAAA"},
                                                            {"", "a", "A", "0"},
                                                            {"", "a", "A", "1", "0"},
                                                            {"", "a", "A", "2147483648"},
                                                            {"", "a", "A", "1", "1", "x"},
                                                            {"192.0.2", "a"},
                                                            {"192.0.2.256", "a"},
                                                            {"192.0.2.1.5", "a"},
                                                            {"127.1", "a"},
                                                            {"192.0.2.", "a"},
                                                            {"::g", "a"},
                                                            {"1::2::3", "a"}}) {
    Call dns = call(metric_net_dns, params);
    EXPECT_EQ(METRIC_FAIL, dns.status) << *params[0];
    EXPECT_EQ("", dns.result.message) << *params[0];
    EXPECT_EQ(METRIC_FAIL, call(metric_net_dns_record, params).status) << *params[0];
  }
}

TEST(DnsParameters, TheServerIsAnAddressOrAName) {
  struct {
    const char* given;
    int family;
    const char* numeric;  // null: any loopback address
  } cases[] = {
      {"192.0.2.1", NET_FAMILY_IP4, "192.0.2.1"},
      {"::1", NET_FAMILY_IP6, "::1"},
      {"2001:db8::53", NET_FAMILY_IP6, "2001:db8::53"},
      {"::ffff:192.0.2.1", NET_FAMILY_IP6, nullptr},
      // A name is looked up through the system's resolver.
      {"localhost", NET_FAMILY_OTHER, nullptr},
  };
  for (const auto& c : cases) {
    std::string message;
    std::optional<DNS_SERVER> server = dns_server_param(c.given, &message);
    ASSERT_TRUE(server) << c.given << ": " << message;
    EXPECT_EQ(c.given, server->given);
    if (NET_FAMILY_OTHER != c.family) {
      EXPECT_EQ(c.family, server->address.family) << c.given;
    }
    if (nullptr != c.numeric) {
      EXPECT_EQ(c.numeric, server->numeric) << c.given;
    }
    EXPECT_NE(NET_FAMILY_OTHER, server->address.family) << c.given;
  }
  // A name that does not resolve fails the item and says so.
  for (METRIC_HANDLER handler : {metric_net_dns, metric_net_dns_record}) {
    Call c = call(handler, {"nosuch.invalid", "a.test"});
    EXPECT_EQ(METRIC_FAIL, c.status);
    EXPECT_TRUE(c.result.message.starts_with("Cannot resolve DNS server \"nosuch.invalid\": "))
        << c.result.message;
  }
}

TEST(DnsLimits, TheItemsTriesFitIntoTimeout) {
  struct {
    int timeout, count, servers, item_timeout;
    int wait, tries;
  } cases[] = {
      {1, 2, 1, 3, 1, 2},  {10, 3, 1, 5, 5, 1},    {2, 3, 1, 5, 2, 2}, {1, 1, 3, 3, 1, 1},
      {5, 5, 2, 10, 5, 1}, {1, 100, 1, 30, 1, 30}, {1, 1, 1, 0, 1, 1}, {3, 2, 4, 2, 1, 1},
  };
  for (const auto& c : cases) {
    DNS_TRY_LIMITS limits = dns_try_limits(c.timeout, c.count, c.servers, c.item_timeout);
    EXPECT_EQ(c.wait, limits.wait_seconds) << c.timeout << " " << c.count << " " << c.servers;
    EXPECT_EQ(c.tries, limits.tries) << c.timeout << " " << c.count << " " << c.servers;
  }
}

}  // namespace
