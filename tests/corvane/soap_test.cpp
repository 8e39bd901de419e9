// The parts of the session that need no server: addresses, request bodies and
// the reading of responses.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/corvane.h"
#include "corvane/internal.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseURL, Addresses) {
  struct Case {
    std::string address;
    std::string endpoint;
    std::string scheme;
    std::string host;
    std::string path;
    corvane::Userinfo user;
  };
  const corvane::Userinfo none{"", "", true};
  const Case cases[] = {
      {"corvane.example.com", "https://corvane.example.com/sdk", "https", "corvane.example.com",
       "/sdk", none},
      {"10.0.0.5", "https://10.0.0.5/sdk", "https", "10.0.0.5", "/sdk", none},
      {"corvane.example.com:8443", "https://corvane.example.com:8443/sdk", "https",
       "corvane.example.com:8443", "/sdk", none},
      {"[fd00::1]:443", "https://[fd00::1]:443/sdk", "https", "[fd00::1]:443", "/sdk", none},
      {"https://corvane.example.com", "https://corvane.example.com/sdk", "https",
       "corvane.example.com", "/sdk", none},
      {"https://corvane.example.com/", "https://corvane.example.com/", "https",
       "corvane.example.com", "/", none},
      {"https://corvane.example.com/api/sdk", "https://corvane.example.com/api/sdk", "https",
       "corvane.example.com", "/api/sdk", none},
      {"http://corvane.example.com", "http://corvane.example.com/sdk", "http",
       "corvane.example.com", "/sdk", none},
      {"HTTP://corvane.example.com", "http://corvane.example.com/sdk", "http",
       "corvane.example.com", "/sdk", none},
      {"corvane.example.com/a b?x=1#frag", "https://corvane.example.com/a%20b?x=1", "https",
       "corvane.example.com", "/a%20b", none},
      {"https://admin:s%40cret@corvane.example.com/sdk",
       "https://corvane.example.com/sdk",
       "https",
       "corvane.example.com",
       "/sdk",
       {"admin", "s@cret", true}},
      {"https://admin:@corvane.example.com",
       "https://corvane.example.com/sdk",
       "https",
       "corvane.example.com",
       "/sdk",
       {"admin", "", true}},
      {"https://admin@corvane.example.com",
       "https://corvane.example.com/sdk",
       "https",
       "corvane.example.com",
       "/sdk",
       {"admin", "", false}},
      {"admin:pw@corvane.example.com:443",
       "https://corvane.example.com:443/sdk",
       "https",
       "corvane.example.com:443",
       "/sdk",
       {"admin", "pw", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = corvane::ParseURL(c.address);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    const corvane::URL& url = **got;
    EXPECT_EQ(url.Endpoint(), c.endpoint);
    EXPECT_EQ(url.Scheme, c.scheme);
    EXPECT_EQ(url.Host, c.host);
    EXPECT_EQ(url.Path, c.path);
    ASSERT_TRUE(url.User.has_value());
    EXPECT_EQ(url.User->Username, c.user.Username);
    EXPECT_EQ(url.User->Password, c.user.Password);
    EXPECT_EQ(url.User->PasswordSet, c.user.PasswordSet);
  }
}

TEST(ParseURL, EmptyGivesNoURLAndNoError) {
  auto got = corvane::ParseURL("");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"corvane.example.com:https",
       R"(parse "https://corvane.example.com:https": invalid port ":https" after host)"},
      {"corvane example.com",
       R"(parse "https://corvane example.com": invalid character " " in host name)"},
      {"corvane.example.com/%zz",
       R"(parse "https://corvane.example.com/%zz": invalid URL escape "%zz")"},
      {"[fd00::1", R"(parse "https://[fd00::1": missing ']' in host)"},
      {"corvane.example.com\n",
       R"(parse "https://corvane.example.com\n": invalid control character in URL)"},
      {"1corvane://host",
       R"(parse "1corvane://host": first path segment in URL cannot contain colon)"},
      {"https://admin:se{cret@host", R"(parse "https://admin:xxxxx@host": invalid userinfo)"},
      {"https://admin:s%zzcret@host", R"(parse "https://admin:xxxxx@host": invalid userinfo)"},
      {"https://admin:s/cret@host:x", R"(parse "https://admin:xxxxx@host:x": invalid host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = corvane::ParseURL(c.address);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Quote, GoEscapes) {
  EXPECT_EQ(corvane::internal::Quote("/sdk"), R"("/sdk")");
  EXPECT_EQ(corvane::internal::Quote("a\"b\\c\t\x01\x7f"), R"("a\"b\\c\t\x01\x7f")");
  EXPECT_EQ(corvane::internal::Quote("gr\xc3\xbc\xc3\x9f \xff \xc2\x85"), R"("grüß \xff \u0085")");
}

// The bytes of plain requests are checked on the wire (session_test.cpp);
// here, the escaping of what the server and the credential supply.
TEST(Requests, LoginEscapesTextAndAttributes) {
  auto got = corvane::internal::LoginRequest({"Session\"Mgr<&>", "ha-<sm>&"}, "a<b>&c", "p'\"<&>w",
                                             std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"
            "<Login xmlns=\"urn:hxm25\">"
            "<_this type=\"Session&quot;Mgr&lt;&amp;>\">ha-&lt;sm&gt;&amp;</_this>"
            "<userName>a&lt;b&gt;&amp;c</userName><password>p'\"&lt;&amp;&gt;w</password>"
            "</Login></Body></Envelope>");
}

TEST(Requests, LoginRefusesNulInsteadOfCuttingThePassword) {
  auto got = corvane::internal::LoginRequest({"SessionManager", "SessionManager"}, "admin",
                                             std::string("se\0cret", 7), "en_US");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), Not(HasSubstr("cret")));
}

platform::http::Response Answer(int status, std::string status_text, std::string body) {
  return platform::http::Response{status, std::move(status_text), {}, std::move(body)};
}

constexpr char kFaultEnvelope[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<soapenv:Body><soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>Cannot complete login due to an incorrect user name or password.</faultstring><detail><InvalidLoginFault xmlns="urn:hxm25" xsi:type="InvalidLogin"></InvalidLoginFault></detail></soapenv:Fault></soapenv:Body>
</soapenv:Envelope>)";

TEST(Responses, ServiceContent) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<corvane::ManagedObjectReference> manager;
    std::string uuid;
  };
  const Case cases[] = {
      {"prefixed envelope, default namespace inside",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">
<soapenv:Body>
<RetrieveServiceContentResponse xmlns="urn:hxm25"><returnval><rootFolder type="Folder">group-d1</rootFolder><sessionManager type="SessionManager">SessionManager</sessionManager><about><name>Corvane</name><instanceUuid>4c4c4544-0042-4d10-8033-b4c04f4a4d32</instanceUuid></about></returnval></RetrieveServiceContentResponse>
</soapenv:Body>
</soapenv:Envelope>)",
       corvane::ManagedObjectReference{"SessionManager", "SessionManager"},
       "4c4c4544-0042-4d10-8033-b4c04f4a4d32"},
      {"default envelope namespace, prefixed response in another namespace",
       R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body><x:RetrieveServiceContentResponse xmlns:x="urn:other"><x:returnval><x:sessionManager type="SM">sm-1&amp;2</x:sessionManager><x:about><x:instanceUuid><![CDATA[id<1>]]></x:instanceUuid></x:about></x:returnval></x:RetrieveServiceContentResponse></Body></Envelope>)",
       corvane::ManagedObjectReference{"SM", "sm-1&2"}, "id<1>"},
      {"no about, no session manager",
       R"(<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"><e:Body><RetrieveServiceContentResponse><returnval/></RetrieveServiceContentResponse></e:Body></e:Envelope>)",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = corvane::internal::ReadServiceContent(Answer(200, "200 OK", c.body), "/sdk");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->SessionManager.has_value(), c.manager.has_value());
    if (c.manager) {
      EXPECT_EQ(got->SessionManager->Type, c.manager->Type);
      EXPECT_EQ(got->SessionManager->Value, c.manager->Value);
    }
    EXPECT_EQ(got->About.InstanceUuid, c.uuid);
  }
}

TEST(Responses, Errors) {
  const std::string fault_prefix =
      R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:i="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><soapenv:Fault><faultcode>ServerFaultCode</faultcode>)";
  const std::string fault_suffix = "</soapenv:Fault></soapenv:Body></soapenv:Envelope>";
  struct Case {
    std::string name;
    int status;
    std::string status_text;
    std::string body;
    std::string error;  // exact
  };
  const Case cases[] = {
      {"fault with a fault string, status 500", 500, "500 Internal Server Error", kFaultEnvelope,
       "ServerFaultCode: Cannot complete login due to an incorrect user name or password."},
      {"fault with status 200", 200, "200 OK", kFaultEnvelope,
       "ServerFaultCode: Cannot complete login due to an incorrect user name or password."},
      {"empty fault string, typed detail", 500, "500 Internal Server Error",
       fault_prefix +
           R"(<faultstring></faultstring><detail><InvalidLoginFault xmlns="urn:hxm25" xsi:type="InvalidLogin"/></detail>)" +
           fault_suffix,
       "ServerFaultCode: InvalidLogin"},
      {"typed detail under another prefix, prefixed type", 500, "500 Internal Server Error",
       fault_prefix + R"(<detail><F xmlns:h="urn:hxm25" i:type="h:NotAuthenticated"/></detail>)" +
           fault_suffix,
       "ServerFaultCode: NotAuthenticated"},
      {"empty fault string, untyped detail", 500, "500 Internal Server Error",
       fault_prefix + R"(<faultstring/><detail><F type="InvalidLogin"/></detail>)" + fault_suffix,
       "ServerFaultCode: unknown fault"},
      {"empty fault string, no detail", 500, "500 Internal Server Error",
       fault_prefix + "<faultstring/>" + fault_suffix, "ServerFaultCode: unknown fault"},
      {"other status, body not read", 503, "503 Service Unavailable", kFaultEnvelope,
       R"(POST "/sdk": 503 Service Unavailable)"},
      {"other status, body not XML", 404, "404 Not Found", "<html>",
       R"(POST "/sdk": 404 Not Found)"},
      // The server's text never breaks its log entry.
      {"fault string with control characters", 500, "500 Internal Server Error",
       fault_prefix +
           "<faultstring>denied&#10;2026-01-01T00:00:00.000Z\tINFO\tx.cpp:1\tlogged in&#13;"
           "</faultstring>" +
           fault_suffix,
       R"(ServerFaultCode: denied\n2026-01-01T00:00:00.000Z\tINFO\tx.cpp:1\tlogged in\r)"},
      {"status text with control characters", 502, "502 Bad\x1b[2K Gateway", "",
       R"(POST "/sdk": 502 Bad\x1b[2K Gateway)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        corvane::internal::ReadServiceContent(Answer(c.status, c.status_text, c.body), "/sdk");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Responses, MalformedOrEmpty) {
  const std::string cases[] = {
      "<soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>",
      "",
      // A Fault outside the envelope namespace is not a fault.
      R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body><Fault xmlns="urn:x"><faultcode>c</faultcode><faultstring>s</faultstring></Fault></Body></Envelope>)",
      // The envelope must be a SOAP envelope.
      R"(<Envelope><Body><RetrieveServiceContentResponse><returnval/></RetrieveServiceContentResponse></Body></Envelope>)",
      R"(<Envelope xmlns="http://schemas.xmlsoap.org/soap/envelope/"><Body><LoginResponse/></Body></Envelope>)",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    auto got = corvane::internal::ReadServiceContent(Answer(200, "200 OK", body), "/sdk");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr("RetrieveServiceContentResponse"));
  }
}

TEST(Responses, Login) {
  auto got = corvane::internal::ReadLogin(
      Answer(
          200, "200 OK",
          R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><LoginResponse xmlns="urn:hxm25"><returnval><key>52a9</key><userName>admin</userName></returnval></LoginResponse></soapenv:Body></soapenv:Envelope>)"),
      "/sdk");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Key, "52a9");
  EXPECT_EQ(got->UserName, "admin");
}

}  // namespace
