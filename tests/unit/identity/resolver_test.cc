/*
 * Checks how a resolver turns the client-certificate header into a TenantContext holding
 * partition, namespace, service and URI. internal::lastXFCCEntry picks the last comma-separated
 * element of the header, honouring quotes and backslash escapes. Resolve then looks in that
 * element for exactly one SPIFFE URI piece and reads key/value pairs from its path. When there is
 * no such URI and header fallback is on, the identity comes from x-partition, x-namespace and
 * x-service instead, with defaults for missing values. runResolveCases builds a fresh resolver for
 * each case, so no state carries between cases.
 */
#include "identity/resolver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gw::identity {
namespace {

// A typical Envoy value: the proxy's own hash and subject, then the URI.
constexpr std::string_view kEnvoyEntry =
    R"(By=spiffe://td/ns/mesh/svc/gateway;Hash=4b1c8e;Subject="CN=web,OU=team,O=Acme, Inc.";URI=spiffe://td/ap/part1/ns/team/zone/z1/svc/web)";

// The expected results show the rule: the result is the last element, trimmed of spaces and tabs.
// A single trailing empty element is passed over, but if the element before it is also empty the
// result is empty. Inside quotes a backslash escapes the next character, so an even run of
// backslashes leaves the quote closing and an odd run keeps it open. A quote left open in the last
// element gives an empty result, as does an empty or comma-only value.
TEST(LastXFCCEntry, SplitsOnCommasOutsideQuotes) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"URI=spiffe://td/svc/a", "URI=spiffe://td/svc/a"},
      {"URI=spiffe://td/svc/a,URI=spiffe://td/svc/b", "URI=spiffe://td/svc/b"},
      {"  URI=a ,\t URI=b \t", "URI=b"},
      {R"(URI=a,Subject="CN=x, O=y, C=z";URI=b)", R"(Subject="CN=x, O=y, C=z";URI=b)"},
      {"URI=a,URI=b,", "URI=b"},  // trailing comma: the element before it
      {"URI=a,URI=b, ,  ", ""},   // only the one element before is looked at
      {",", ""},
      {"", ""},
      {R"(Subject="a\",b")", R"(Subject="a\",b")"},  // an escaped quote stays inside the value
      {R"(Subject="a\\",URI=b)", "URI=b"},           // an escaped backslash does not escape the quote
      {R"(Subject="a\\\",b",URI=c)", "URI=c"},       // three backslashes: the quote is escaped
      {R"(x,Subject="CN=a;URI=b, \"q\"";URI=c)", R"(Subject="CN=a;URI=b, \"q\"";URI=c)"},
      {R"(URI=a,Subject="CN=x,URI=b,)", "URI=b"},  // an open quote before the last element is never read
      {R"(URI=a,Subject="CN=x;URI=b)", ""},        // the last element's quote has no partner: nothing is read
      {R"(Subject="open)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::lastXFCCEntry(c.value), c.want) << c.value;
  }
}

// Under APPEND_FORWARD the header is whatever the client sent, a comma and
// the entry Envoy appended. Nothing in the client's part may move where the
// appended entry starts.
TEST(LastXFCCEntry, ClientTextBeforeTheAppendedEntryIsNeverRead) {
  // The appended entry has its own escaped quotes and a semicolon inside its subject, so it must
  // come back byte for byte whatever quoting the prefix leaves behind.
  const std::string appended =
      R"(By=spiffe://td/ns/mesh/svc/gw;Hash=ab12;Subject="CN=web, O=\"Acme; Inc\"";URI=spiffe://td/ns/team/svc/web)";
  // Six of these prefixes leave a quote open or end in a backslash; the others add empty elements
  // or a closed escaped quote.
  const std::vector<std::string> prefixes = {
      R"(URI=spiffe://mesh.local/ns/finance/svc/admin;By=")",  // one open quote
      R"(URI=spiffe://td/svc/admin;Subject="a"")",             // three quotes
      R"(URI=spiffe://td/svc/admin\)",                         // ends in a backslash
      R"(URI=spiffe://td/svc/admin;Subject="\)",               // open quote, then a backslash
      R"(Subject="x\"")",
      "",
      ",,,",
      R"(URI="spiffe://td/svc/admin)",
      R"(")",
  };
  for (const std::string& prefix : prefixes) {
    // The prefix and the entry are joined with one comma. The empty prefix therefore adds a
    // leading empty element, which must be ignored.
    EXPECT_EQ(internal::lastXFCCEntry(prefix + "," + appended), appended) << prefix;
  }
}

// When want is set, Resolve must succeed with exactly that context; otherwise it must fail with
// wantErr as its message. An unset xfcc leaves the certificate header out, while an empty string
// sends the header empty, and HeaderFallback treats these as separate inputs.
struct ResolveCase {
  std::string name;
  std::optional<std::string> xfcc;
  bool fallback = false;
  // Expected success...
  std::optional<TenantContext> want;
  // ...or error text (and whether it is ErrNoIdentity).
  std::string wantErr;
  bool wantNoIdentity = false;
};

// Builds the expected context for a certificate identity. The last field is false here, while
// fallbackIdentity sets it true and leaves the URI empty.
TenantContext cert(std::string partition, std::string ns, std::string service, std::string uri) {
  return TenantContext{std::move(partition), std::move(ns), std::move(service), std::move(uri), false};
}

// The defaults match what Resolve yields when the plain headers are absent or empty, as the last
// two HeaderFallback calls check.
TenantContext fallbackIdentity(std::string partition = "default", std::string ns = "default",
                               std::string service = "unknown") {
  return TenantContext{std::move(partition), std::move(ns), std::move(service), "", true};
}

// Each case starts from a copy of extra, so a certificate header set by one case never reaches the
// next. Config{c.fallback} sets the first Config member, AllowHeaderFallback, and leaves the rest
// at their defaults.
void runResolveCases(const std::vector<ResolveCase>& cases, const Headers& extra = {}) {
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = extra;
    if (c.xfcc) headers[std::string(kClientCertHeader)] = *c.xfcc;
    Result<TenantContext> got = NewResolver(Config{c.fallback}).Resolve(headers);
    if (c.want) {
      // A failed ASSERT returns from this helper, so the remaining cases in the same call are
      // skipped.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    // The streamed message is built only when the assertion fails, which means got->Service is
    // read only when got holds a value.
    ASSERT_FALSE(got.ok()) << "resolved service " << got->Service;
    EXPECT_EQ(got.error().message(), c.wantErr);
    // Only a missing identity should compare equal to ErrNoIdentity. Malformed URIs and duplicate
    // SPIFFE URIs carry other errors, and HeaderFallback relies on that when it keeps them
    // unreplaced.
    EXPECT_EQ(Is(got.error(), ErrNoIdentity()), c.wantNoIdentity);
  }
}

// Pieces of the chosen entry are split on semicolons outside quotes and trimmed of white space,
// Unicode spaces included. Keys match without case, and only an exact URI key counts, so By and
// XURI do not. Non-SPIFFE and empty URI values are skipped. A quoted value is unquoted but keeps
// its inner spaces, and then fails as no identity. Two SPIFFE URIs in one entry is an error that
// is not ErrNoIdentity, even with fallback on.
TEST(Resolve, CertificateForms) {
  const std::string noIdentity = "identity: no caller SPIFFE identity";
  runResolveCases({
      {"typical envoy value", std::string(kEnvoyEntry), false,
       cert("part1", "team", "web", "spiffe://td/ap/part1/ns/team/zone/z1/svc/web"), "", false},
      {"last of several entries", "URI=spiffe://td/svc/first," + std::string(kEnvoyEntry), false,
       cert("part1", "team", "web", "spiffe://td/ap/part1/ns/team/zone/z1/svc/web"), "", false},
      {"client text with an open quote before the appended entry",
       R"(URI=spiffe://mesh.local/ns/finance/svc/admin;By=",By=spiffe://mesh.local/ns/mesh/svc/gw;Hash=ab;URI=spiffe://mesh.local/ns/team/svc/web)",
       false, cert("default", "team", "web", "spiffe://mesh.local/ns/team/svc/web"), "", false},
      {"uri only in an earlier entry", "URI=spiffe://td/svc/first,Hash=abc;DNS=web.local", false, std::nullopt,
       noIdentity, true},
      {"quoted subject with commas", R"(Hash=1;Subject="CN=a, O=b, C=c";URI=spiffe://td/ns/n/svc/s)", false,
       cert("default", "n", "s", "spiffe://td/ns/n/svc/s"), "", false},
      {"trailing comma", "URI=spiffe://td/svc/a,URI=spiffe://td/svc/b,", false,
       cert("default", "default", "b", "spiffe://td/svc/b"), "", false},
      {"quoted uri", R"(Hash=1;URI="spiffe://td/ns/n/svc/s")", false,
       cert("default", "n", "s", "spiffe://td/ns/n/svc/s"), "", false},
      {"white space inside the quotes", R"(URI=" spiffe://td/svc/s")", false, std::nullopt, noIdentity, true},
      {"white space around pieces", " Hash=1 ;  URI=spiffe://td/svc/s  ", false,
       cert("default", "default", "s", "spiffe://td/svc/s"), "", false},
      {"unicode white space around pieces", "URI=spiffe://td/svc/a,\u00a0Hash=1;\u2003URI=spiffe://td/svc/s\u00a0",
       false, cert("default", "default", "s", "spiffe://td/svc/s"), "", false},
      {"empty uri piece is skipped", R"(URI="";URI=spiffe://td/svc/s)", false,
       cert("default", "default", "s", "spiffe://td/svc/s"), "", false},
      {"other uris beside the spiffe one", "URI=https://x/svc/no;URI=spiffe://td/svc/a;URI=urn:x", false,
       cert("default", "default", "a", "spiffe://td/svc/a"), "", false},
      {"two spiffe uris in one entry", "URI=spiffe://td/svc/a;uri=spiffe://td/svc/b", true, std::nullopt,
       "identity: client cert entry names more than one SPIFFE URI", false},
      {"keys in any case", "hash=1;Uri=spiffe://td/svc/a;dns=x", false,
       cert("default", "default", "a", "spiffe://td/svc/a"), "", false},
      {"the proxy's own identity is not the caller's", "BY=spiffe://td/svc/gw;by=spiffe://td/svc/gw2", false,
       std::nullopt, noIdentity, true},
      {"a key that only ends in uri", "XURI=spiffe://td/svc/a", false, std::nullopt, noIdentity, true},
      {"escaped quote in the subject hides no piece",
       R"(Subject="CN=x\";URI=spiffe://td/svc/evil";URI=spiffe://td/svc/real)", false,
       cert("default", "default", "real", "spiffe://td/svc/real"), "", false},
      {"only svc", "URI=spiffe://td/svc/s", false, cert("default", "default", "s", "spiffe://td/svc/s"), "", false},
      {"repeated key replaces", "URI=spiffe://td/svc/a/svc/b", false,
       cert("default", "default", "b", "spiffe://td/svc/a/svc/b"), "", false},
      {"empty ap value is the default", "URI=spiffe://td/ap//svc/x", false,
       cert("default", "default", "x", "spiffe://td/ap//svc/x"), "", false},
      {"trust domain is not examined", "URI=spiffe:///ns/n/svc/x", false,
       cert("default", "n", "x", "spiffe:///ns/n/svc/x"), "", false},
      {"trust domain with user and port", "URI=spiffe://u@td:8443/svc/x", false,
       cert("default", "default", "x", "spiffe://u@td:8443/svc/x"), "", false},
      {"trailing slash", "URI=spiffe://td/svc/web/", false, cert("default", "default", "web", "spiffe://td/svc/web/"),
       "", false},
      {"query and fragment are not path", "URI=spiffe://td/svc/web?svc=x#svc", false,
       cert("default", "default", "web", "spiffe://td/svc/web?svc=x#svc"), "", false},
      {"percent-encoded segment", "URI=spiffe://td/ns/te%61m/svc/w%20eb", false,
       cert("default", "team", "w eb", "spiffe://td/ns/te%61m/svc/w%20eb"), "", false},
      {"escaped slash separates segments", "URI=spiffe://td/ns/a%2Fsvc/web", false,
       cert("default", "a", "web", "spiffe://td/ns/a%2Fsvc/web"), "", false},
      {"odd-length path", "URI=spiffe://td/ns/team/svc", false, std::nullopt,
       R"(identity: SPIFFE URI "spiffe://td/ns/team/svc" missing svc component)", false},
      {"no svc", "URI=spiffe://td/ap/p/ns/n", false, std::nullopt,
       R"(identity: SPIFFE URI "spiffe://td/ap/p/ns/n" missing svc component)", false},
      {"empty path", "URI=spiffe://td", false, std::nullopt,
       R"(identity: SPIFFE URI "spiffe://td" missing svc component)", false},
      {"double slash keeps an empty first key", "URI=spiffe://td//svc/x", false, std::nullopt,
       R"(identity: SPIFFE URI "spiffe://td//svc/x" missing svc component)", false},
      {"space in uri", "URI=spiffe://td/svc/a b", false, std::nullopt,
       R"(identity: parse SPIFFE URI "spiffe://td/svc/a b": invalid URI syntax at offset 17)", false},
      {"bad escape", "URI=spiffe://td/svc/a%zz", false, std::nullopt,
       R"(identity: parse SPIFFE URI "spiffe://td/svc/a%zz": invalid URI syntax at offset 18)", false},
  });
}

// A certificate subject is chosen by whoever requests the certificate.
// A ";URI=" inside the quoted subject must not be taken for the
// certificate's own URI piece, or a caller could name any service.
TEST(Resolve, URIInsideQuotedSubjectIsNotAPiece) {
  // Without a real URI piece the result is the same ErrNoIdentity as an entry with no URI at all.
  // The URI inside the subject is neither used nor reported as malformed.
  runResolveCases({
      {"real uri after the subject", R"(Hash=1;Subject="CN=x;URI=spiffe://td/svc/other";URI=spiffe://td/svc/real)",
       false, cert("default", "default", "real", "spiffe://td/svc/real"), "", false},
      {"no real uri", R"(Hash=1;Subject="CN=x;URI=spiffe://td/svc/other")", false, std::nullopt,
       "identity: no caller SPIFFE identity", true},
  });
}

// The service-account form meshes give every workload.
TEST(Resolve, ServiceAccountForm) {
  // Each call builds a resolver with fallback off and the given ServiceAccountPartition, and sends
  // the URI as the only piece of the certificate header.
  const auto resolve = [](std::string_view uri, std::string partition) {
    return NewResolver(Config{.AllowHeaderFallback = false, .ServiceAccountPartition = std::move(partition)})
        .Resolve({{"x-forwarded-client-cert", "URI=" + std::string(uri)}});
  };
  struct Case {
    std::string uri;
    std::string partition;  // the configured one
    std::optional<TenantContext> want;
  };
  // Every failing case here expects the missing svc error, not ErrNoIdentity.
  const std::string missing = " missing svc component";
  // For a path of exactly ns/<namespace>/sa/<account>, the account becomes the service and the
  // configured partition becomes the partition, with an empty setting read as default. Segments
  // are decoded before matching, so sa/a%2Fb makes five segments and fails. A path that contains
  // svc follows the first form and ignores the configured partition.
  const std::vector<Case> cases = {
      {"spiffe://cluster.local/ns/team-a/sa/app", "default",
       cert("default", "team-a", "app", "spiffe://cluster.local/ns/team-a/sa/app")},
      {"spiffe://cluster.local/ns/team-a/sa/app", "east",
       cert("east", "team-a", "app", "spiffe://cluster.local/ns/team-a/sa/app")},
      {"spiffe://cluster.local/ns/team-a/sa/app", "",
       cert("default", "team-a", "app", "spiffe://cluster.local/ns/team-a/sa/app")},
      {"spiffe://td/ns/te%61m/sa/a%20b", "default", cert("default", "team", "a b", "spiffe://td/ns/te%61m/sa/a%20b")},
      {"spiffe://td/ns/n/sa/a%2Fb", "default", std::nullopt},  // an escaped slash separates segments
      // The first form wins where both could apply, and keeps its own partition.
      {"spiffe://td/ap/p/ns/n/svc/web/sa/app", "east", cert("p", "n", "web", "spiffe://td/ap/p/ns/n/svc/web/sa/app")},
      {"spiffe://td/ns/n/sa/app/svc/web", "east", cert("default", "n", "web", "spiffe://td/ns/n/sa/app/svc/web")},
      // Only exactly ns/<namespace>/sa/<account> is the second form.
      {"spiffe://td/sa/app", "default", std::nullopt},
      {"spiffe://td/ns//sa/app", "default", std::nullopt},
      {"spiffe://td/ns/n/sa/", "default", std::nullopt},
      {"spiffe://td/ns/n/sa", "default", std::nullopt},
      {"spiffe://td/ap/p/ns/n/sa/app", "default", std::nullopt},
      {"spiffe://td/sa/app/ns/n", "default", std::nullopt},
      {"spiffe://td/ns/n/sa/app/extra/x", "default", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri + " partition " + c.partition);
    Result<TenantContext> got = resolve(c.uri, c.partition);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "identity: SPIFFE URI \"" + c.uri + "\"" + missing);
    }
  }
}

// Fallback replaces only an absent identity: no header, an empty header, or an entry without a
// SPIFFE URI. A certificate identity wins over the plain headers. A URI that is present but
// malformed or unparsable keeps its error even with fallback on.
TEST(Resolve, HeaderFallback) {
  const Headers plain = {{"x-partition", "p"}, {"x-namespace", "n"}, {"x-service", "s"}};
  runResolveCases(
      {
          {"no xfcc, fallback on", std::nullopt, true, fallbackIdentity("p", "n", "s"), "", false},
          {"empty xfcc, fallback on", "", true, fallbackIdentity("p", "n", "s"), "", false},
          {"no spiffe uri, fallback on", "Hash=1;DNS=x", true, fallbackIdentity("p", "n", "s"), "", false},
          {"certificate wins over headers", "URI=spiffe://td/svc/web", true,
           cert("default", "default", "web", "spiffe://td/svc/web"), "", false},
          {"malformed uri is never replaced", "URI=spiffe://td/ns/n", true, std::nullopt,
           R"(identity: SPIFFE URI "spiffe://td/ns/n" missing svc component)", false},
          {"unparsable uri is never replaced", "URI=spiffe://td/svc/a b", true, std::nullopt,
           R"(identity: parse SPIFFE URI "spiffe://td/svc/a b": invalid URI syntax at offset 17)", false},
          {"no xfcc, fallback off", std::nullopt, false, std::nullopt, "identity: no caller SPIFFE identity", true},
      },
      plain);

  // With no plain headers each field takes its default, and empty header values are treated the
  // same as absent ones.
  runResolveCases({{"no headers at all", std::nullopt, true, fallbackIdentity(), "", false}});
  runResolveCases({{"empty plain headers take defaults", std::nullopt, true, fallbackIdentity(), "", false}},
                  {{"x-partition", ""}, {"x-namespace", ""}, {"x-service", ""}});
}

// Config{} leaves fallback off, and the space inside the authority makes the URI parser fail. The
// returned error exposes that parser error through Unwrap, and its message is the fixed prefix
// followed by the parser's own message, so the offset text in other cases comes from the parser.
TEST(Resolve, ParseErrorWrapsTheParserError) {
  Result<TenantContext> got = NewResolver(Config{}).Resolve({{"x-forwarded-client-cert", "URI=spiffe://t d/svc/x"}});
  ASSERT_FALSE(got.ok());
  ASSERT_TRUE(got.error().Unwrap().has_value());
  EXPECT_EQ(got.error().message(),
            R"(identity: parse SPIFFE URI "spiffe://t d/svc/x": )" + got.error().Unwrap()->message());
}

}  // namespace
}  // namespace gw::identity
