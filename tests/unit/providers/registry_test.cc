/*
 * Checks the provider registry. Adapters are stored under the name their own Name() returns, a
 * later registration under the same name replaces the earlier one, and a null registration changes
 * nothing. Looking up an unknown name fails with a message that quotes the name, and with an error
 * that Is the ErrNoAdapter sentinel.
 */
#include "providers/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"

namespace gw::providers {
namespace {

using ::testing::UnorderedElementsAre;

// An adapter that only has a name, to tell registrations apart.
class NamedAdapter final : public Adapter {
 public:
  // Every override returns an empty value and only Name() is used here, so two instances with one
  // name differ only by address.
  explicit NamedAdapter(std::string name) : name_(std::move(name)) {}
  std::string_view Name() const override { return name_; }
  std::unique_ptr<StreamDecoder> NewStreamDecoder(const DecodeOptions&) const override { return nullptr; }
  llm::APIError NormalizeError(int, std::string_view) const override { return {}; }
  Result<std::string> TransformRequest(const llm::ChatRequest&, const RouteMeta&) const override {
    return std::string();
  }
  Result<llm::ChatResponse> TransformResponse(std::string_view, std::string_view) const override {
    return llm::ChatResponse{};
  }
  std::string UpstreamPath(std::string_view, bool, const RouteMeta&) const override { return ""; }

 private:
  std::string name_;
};

TEST(RegistryTest, FindsAdaptersByTheirOwnName) {
  auto registry = NewRegistry();
  auto openai = openai::NewAdapter();
  auto gemini = gemini::NewAdapter();
  registry->Register(openai);
  registry->Register(gemini);

  auto got = registry->Get("openai");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Pointer equality shows that Get hands back the registered instance itself, not merely some
  // adapter of the same kind.
  EXPECT_EQ(got->get(), openai.get());
  got = registry->Get("gemini");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->get(), gemini.get());
  EXPECT_THAT(registry->Names(), UnorderedElementsAre("openai", "gemini"));
}

TEST(RegistryTest, LaterRegistrationReplacesEarlierOne) {
  auto registry = NewRegistry();
  auto first = std::make_shared<NamedAdapter>("openai");
  auto second = std::make_shared<NamedAdapter>("openai");
  registry->Register(first);
  registry->Register(second);
  // The assertions below show that the null adapter neither replaced nor removed the "openai"
  // entry.
  registry->Register(nullptr);

  auto got = registry->Get("openai");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), second.get());
  EXPECT_THAT(registry->Names(), UnorderedElementsAre("openai"));
}

TEST(RegistryTest, UnknownNamesWrapErrNoAdapter) {
  auto registry = NewRegistry();
  registry->Register(openai::NewAdapter());

  struct Case {
    std::string name;
    std::string want;
  };
  // Lookup is case-sensitive, an empty name is just another miss, and the quoted name in the
  // message has its quote and newline escaped.
  const Case cases[] = {
      {"OpenAI", "providers: get \"OpenAI\": no adapter registered for provider"},
      {"", "providers: get \"\": no adapter registered for provider"},
      {"open\"ai\n", "providers: get \"open\\\"ai\\n\": no adapter registered for provider"},
  };
  for (const Case& c : cases) {
    auto got = registry->Get(c.name);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(Is(got.error(), ErrNoAdapter()));
  }
  // Identity, not text, makes the sentinel.
  EXPECT_FALSE(Is(Error("no adapter registered for provider"), ErrNoAdapter()));
}

}  // namespace
}  // namespace gw::providers
