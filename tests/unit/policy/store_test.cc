#include "policy/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "policy/store_fixture.h"

namespace gw::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kApplied;
using testing::kApplyFailed;
using testing::kCleared;
using testing::kDecodeFailed;
using testing::kFlagChanged;

constexpr std::string_view kSSN = R"({"Detectors":[{"Name":"ssn"}]})";
constexpr std::string_view kEmail = R"({"Detectors":[{"Name":"email","Action":"mask"}],"Scope":"both"})";
constexpr std::string_view kBadJSON = R"({"Detectors":[{"Name":"ssn"})";
constexpr std::string_view kBadJSON2 = R"({"Detectors":"ssn"})";
constexpr std::string_view kBadRegex = R"({"Detectors":[{"Name":"x","Regex":"(unclosed"}]})";

class StoreTest : public ::testing::Test {
 protected:
  testing::StoreFixture f;
};

TEST(PolicyVersion, IsLowerHexSHA256OfTheExactText) {
  EXPECT_EQ(PolicyVersion(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PolicyVersion("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(PolicyVersion("{}"), PolicyVersion("{ }"));
}

TEST_F(StoreTest, SameTextCompilesOnce) {
  std::shared_ptr<const pipeline::PIIEngine> first = f.store.Apply(kSSN, false);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(f.store.Apply(kSSN, false), first);

  EXPECT_EQ(f.Compiles(), 1);
  EXPECT_THAT(f.Installed(), ElementsAre(first));
  EXPECT_EQ(f.Logged(kApplied), 1u);
  EXPECT_THAT(f.sink->WithMessage(kApplied)[0], HasSubstr(R"("component":"policy")"));
  EXPECT_THAT(f.sink->WithMessage(kApplied)[0], HasSubstr(R"("detectors":1,"scope":"")"));
  EXPECT_THAT(f.metrics->Reloads(), ElementsAre("listener_metadata/success"));
  ASSERT_EQ(f.metrics->Activations().size(), 1u);
  EXPECT_EQ(f.metrics->Activations()[0].kind, "listener_metadata");
  EXPECT_EQ(f.metrics->Activations()[0].version, PolicyVersion(kSSN));
  EXPECT_EQ(f.store.Current().Version, PolicyVersion(kSSN));
}

TEST_F(StoreTest, OneExtraSpaceIsANewVersion) {
  auto first = f.store.Apply(kSSN, false);
  auto second = f.store.Apply(std::string(kSSN) + " ", false);
  EXPECT_EQ(f.Compiles(), 2);
  EXPECT_NE(first, second);
  EXPECT_EQ(f.Logged(kApplied), 2u);
  EXPECT_EQ(f.store.Current().Version, PolicyVersion(std::string(kSSN) + " "));
}

// A text that fails, to decode or to compile, is reported once and never
// replaces the engine in force.
TEST_F(StoreTest, RefusedTextKeepsTheEngineInForce) {
  struct Case {
    std::string_view text;
    std::string_view logged;
    std::string_view errorText;
  };
  for (const Case& c : {Case{kBadJSON, kDecodeFailed, R"("error":"invalid PII policy JSON: )"},
                        Case{kBadRegex, kApplyFailed, R"("error":"pii: detector \"x\": invalid regex: )"}}) {
    SCOPED_TRACE(c.text);
    testing::StoreFixture g;
    auto good = g.store.Apply(kSSN, false);
    ASSERT_NE(good, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.store.Apply(c.text, false), good);

    ASSERT_EQ(g.Logged(c.logged), 1u);
    EXPECT_THAT(g.sink->WithMessage(c.logged)[0], HasSubstr(R"("level":"ERROR")"));
    EXPECT_THAT(g.sink->WithMessage(c.logged)[0], HasSubstr(c.errorText));
    EXPECT_THAT(g.metrics->Reloads(), ElementsAre("listener_metadata/success", "listener_metadata/failure"));
    EXPECT_EQ(g.metrics->Activations().size(), 1u);
    EXPECT_THAT(g.Installed(), ElementsAre(good));

    Active now = g.store.Current();
    EXPECT_EQ(now.Engine, good);
    EXPECT_EQ(now.Version, PolicyVersion(kSSN));
    EXPECT_EQ(now.Rejected, PolicyVersion(c.text));
    // The text in force is still recognised while a refusal is remembered.
    EXPECT_EQ(g.store.Apply(kSSN, false), good);
    EXPECT_EQ(g.Logged(kApplied), 1u);
  }
}

TEST_F(StoreTest, OnlyTheLastRefusalIsRemembered) {
  f.store.Apply(kBadJSON, false);
  f.store.Apply(kBadJSON2, false);
  f.store.Apply(kBadJSON, false);
  f.store.Apply(kBadJSON, false);
  EXPECT_EQ(f.Logged(kDecodeFailed), 3u);
  EXPECT_EQ(f.Compiles(), 0);
  EXPECT_EQ(f.store.Current().Version, "");
  EXPECT_EQ(f.store.Current().Rejected, PolicyVersion(kBadJSON));
}

TEST_F(StoreTest, ActivationClearsTheRefusal) {
  f.store.Apply(kBadRegex, false);
  auto good = f.store.Apply(kSSN, false);
  EXPECT_EQ(f.store.Current().Rejected, "");
  // Seen again after a success, the bad text is tried and refused again.
  EXPECT_EQ(f.store.Apply(kBadRegex, false), good);
  EXPECT_EQ(f.Logged(kApplyFailed), 2u);
  EXPECT_EQ(f.Compiles(), 3);
}

TEST_F(StoreTest, EmptyTextClearsThePolicy) {
  ASSERT_NE(f.store.Apply(kEmail, false), nullptr);
  EXPECT_EQ(f.store.Apply("", false), nullptr);
  EXPECT_EQ(f.store.Apply("", false), nullptr);

  EXPECT_EQ(f.Logged(kCleared), 1u);
  ASSERT_EQ(f.Installed().size(), 2u);
  EXPECT_EQ(f.Installed()[1], nullptr);
  EXPECT_EQ(f.store.Current().Version, PolicyVersion(""));
  EXPECT_THAT(f.metrics->Reloads(), ElementsAre("listener_metadata/success", "listener_metadata/success"));
}

TEST_F(StoreTest, FirstStreamWithoutPolicyLogsClearedOnce) {
  EXPECT_EQ(f.store.Apply("", false), nullptr);
  EXPECT_EQ(f.store.Apply("", false), nullptr);
  EXPECT_EQ(f.Logged(kCleared), 1u);
  EXPECT_EQ(f.Compiles(), 1);
  EXPECT_THAT(f.Installed(), ElementsAre(nullptr));
}

TEST_F(StoreTest, NullTextIsAnEmptyConfiguration) {
  ASSERT_NE(f.store.Apply(kSSN, false), nullptr);
  EXPECT_EQ(f.store.Apply("null", false), nullptr);
  ASSERT_EQ(f.Logged(kApplied), 2u);
  EXPECT_THAT(f.sink->WithMessage(kApplied)[1], HasSubstr(R"("detectors":0,"scope":"")"));
  EXPECT_EQ(f.Logged(kCleared), 0u);
  EXPECT_EQ(f.Installed().back(), nullptr);
}

TEST_F(StoreTest, FlagChangeAloneLogsOnlyTheFlag) {
  f.store.Apply(kEmail, false);
  const size_t before = f.sink->Lines().size();
  f.store.Apply(kEmail, true);
  f.store.Apply(kEmail, true);
  f.store.Apply(kEmail, false);

  std::vector<std::string> lines = f.sink->Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"body-model routing flag changed","component":"policy","enabled":true})"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"body-model routing flag changed","component":"policy","enabled":false})"));
  EXPECT_EQ(f.Compiles(), 1);
}

TEST_F(StoreTest, FlagIsLoggedEvenWhenThePolicyIsRefused) {
  f.store.Apply(kBadJSON, true);
  EXPECT_EQ(f.Logged(kFlagChanged), 1u);
  EXPECT_EQ(f.Logged(kDecodeFailed), 1u);
}

// The steps of one call in the order they happen: the flag first, then
// decode and compile, install, the two measurements, and the record last.
TEST(Store, StepsHappenInOrder) {
  auto trace = std::make_shared<std::vector<std::string>>();
  class traceSink final : public log::Sink {
   public:
    explicit traceSink(std::shared_ptr<std::vector<std::string>> t) : t_(std::move(t)) {}
    void Write(std::string_view line) override {
      const size_t at = line.find(R"("msg":")") + 7;
      t_->push_back("log " + std::string(line.substr(at, line.find('"', at) - at)));
    }

   private:
    std::shared_ptr<std::vector<std::string>> t_;
  };
  class traceMetrics final : public StoreMetrics {
   public:
    explicit traceMetrics(std::shared_ptr<std::vector<std::string>> t) : t_(std::move(t)) {}
    void ConfigReloaded(std::string_view kind, std::string_view outcome) const override {
      t_->push_back("reloaded " + std::string(kind) + " " + std::string(outcome));
    }
    void PolicyActivated(std::string_view kind, std::string_view version,
                         std::chrono::nanoseconds elapsed) const override {
      EXPECT_GE(elapsed.count(), 0);
      t_->push_back("activated " + std::string(kind) + " " + std::string(version));
    }

   private:
    std::shared_ptr<std::vector<std::string>> t_;
  };

  Store store = NewStore(
      log::Logger(std::make_shared<traceSink>(trace), log::kInfo),
      [trace](const std::optional<pipeline::PIIConfig>& cfg) {
        trace->push_back("compile");
        return pipeline::NewPIIEngine(cfg);
      },
      [trace](std::shared_ptr<const pipeline::PIIEngine> engine) {
        trace->push_back(engine ? "install engine" : "install none");
      },
      std::make_shared<traceMetrics>(trace));

  store.Apply(kSSN, true);
  EXPECT_THAT(*trace, ElementsAre("log body-model routing flag changed", "compile", "install engine",
                                  "reloaded listener_metadata success",
                                  "activated listener_metadata " + PolicyVersion(kSSN), "log PII policy applied"));
  trace->clear();
  store.Apply(kBadRegex, true);
  EXPECT_THAT(*trace, ElementsAre("compile", "reloaded listener_metadata failure", "log " + std::string(kApplyFailed)));
  trace->clear();
  store.Apply(kBadJSON, false);
  EXPECT_THAT(*trace, ElementsAre("log body-model routing flag changed", "reloaded listener_metadata failure",
                                  "log " + std::string(kDecodeFailed)));
  trace->clear();
  store.Apply("", false);
  EXPECT_THAT(*trace, ElementsAre("compile", "install none", "reloaded listener_metadata success",
                                  "activated listener_metadata " + PolicyVersion(""), "log PII policy cleared"));
}

TEST(Store, WithoutMetricsRecordsNothingAndStillApplies) {
  auto sink = std::make_shared<gw::testing::CaptureSink>();
  // No metrics at all, and the gateway metrics' absent handle: neither
  // fails an activation.
  for (std::shared_ptr<const StoreMetrics> metrics :
       {std::shared_ptr<const StoreMetrics>(), StoreMetricsOf(telemetry::Metrics())}) {
    Store store = NewStore(log::Logger(sink, log::kInfo), pipeline::NewPIIEngine, nullptr, metrics);
    EXPECT_NE(store.Apply(kSSN, false), nullptr);
    EXPECT_EQ(store.Current().Version, PolicyVersion(kSSN));
  }
}

TEST(Store, AbsentStoreDoesNothing) {
  Store absent;
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.Apply(kSSN, true), nullptr);
  EXPECT_EQ(absent.Current().Version, "");
}

TEST(Store, InstallIsOptional) {
  auto sink = std::make_shared<gw::testing::CaptureSink>();
  Store store = NewStore(log::Logger(sink, log::kInfo), pipeline::NewPIIEngine, nullptr);
  EXPECT_NE(store.Apply(kSSN, false), nullptr);
}

TEST(DecodePII, ReadsThePolicyText) {
  Result<std::optional<pipeline::PIIConfig>> got = DecodePII(R"({
      "scope": "both", "DEFAULTACTION": "mask", "StreamHoldbackBytes": 128, "Extra": {"ignored": [1, 2]},
      "Mask": {"char": "#", "KeepLast": 4},
      "Detectors": [{"Name": "ssn"}, {"name": "tag", "regex": "T\\d+", "ACTION": "block"}, null]})");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const pipeline::PIIConfig& cfg = **got;
  EXPECT_EQ(cfg.Scope, "both");
  EXPECT_EQ(cfg.DefaultAction, "mask");
  EXPECT_EQ(cfg.StreamHoldbackBytes, 128);
  ASSERT_TRUE(cfg.Mask.has_value());
  EXPECT_EQ(cfg.Mask->Char, "#");
  EXPECT_EQ(cfg.Mask->KeepLast, 4);
  ASSERT_EQ(cfg.Detectors.size(), 3u);
  EXPECT_EQ(cfg.Detectors[0].Name, "ssn");
  EXPECT_EQ(cfg.Detectors[1].Name, "tag");
  EXPECT_EQ(cfg.Detectors[1].Regex, R"(T\d+)");
  EXPECT_EQ(cfg.Detectors[1].Action, "block");
  EXPECT_EQ(cfg.Detectors[2].Name, "");
}

TEST(DecodePII, Cases) {
  struct Case {
    std::string text;
    bool ok;
    bool present = true;  // a configuration (not "no policy")
    bool mask = false;
  };
  const std::vector<Case> cases = {
      {"", true, false},
      {"null", true, true},
      {"{}", true, true},
      {R"({"Mask":null})", true, true, false},
      {R"({"Mask":{}})", true, true, true},
      {R"({"scope":"a","Scope":"b"})", true, true},  // last duplicate wins (checked below)
      {" ", false},
      {"[]", false},
      {R"("text")", false},
      {R"({"Scope":1})", false},
      {R"({"StreamHoldbackBytes":"64"})", false},
      {R"({"StreamHoldbackBytes":1.5})", false},
      {R"({"StreamHoldbackBytes":6e1})", false},
      {R"({"StreamHoldbackBytes":4294967296})", false},
      {R"({"Mask":"*"})", false},
      {R"({"Mask":{"KeepLast":true}})", false},
      {R"({"Detectors":{"Name":"ssn"}})", false},
      {R"({"Detectors":[{"Name":1}]})", false},
      {R"({} {})", false},
      {R"({"Unknown":[1,}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::optional<pipeline::PIIConfig>> got = DecodePII(c.text);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
    if (!c.ok) {
      EXPECT_TRUE(got.error().message().starts_with("invalid PII policy JSON: ")) << got.error().message();
      EXPECT_TRUE(got.error().Unwrap().has_value());
      continue;
    }
    EXPECT_EQ(got->has_value(), c.present);
    if (got->has_value()) {
      EXPECT_EQ((*got)->Mask.has_value(), c.mask);
    }
  }
  EXPECT_EQ((*DecodePII(R"({"scope":"a","Scope":"b"})"))->Scope, "b");
}

}  // namespace
}  // namespace gw::policy
