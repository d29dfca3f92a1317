/*
 * Turns the limits JSON text into an immutable Config and answers per-request questions from it.
 * DecodeLimits parses the text into a generic Value, then file-local readers check each member
 * strictly and report "limits: <where>: <what>", where <where> is a path such as Rules[2].Match.
 * Once all rules are read, each is indexed in byMask_ by the mask of parts its Match names and by
 * a lookupKey text. Select rebuilds that key from the caller's parts for each mask in precedence
 * order, and BudgetKey and ReservationPrice serve the chosen rule.
 */
#include "limits/config.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "errors/quote.h"
#include "json/reader.h"
#include "json/value.h"
#include "llm/chat.h"

namespace gw::limits {

namespace {

// The largest integer a JSON number (read as a double) holds exactly.
constexpr double kMaxExactInteger = 9007199254740992.0;

// Example: fail("Rules[0].TokensPerDay", "must not be negative") gives "limits:
// Rules[0].TokensPerDay: must not be negative".
Error fail(std::string_view where, std::string_view what) {
  std::string msg = "limits: ";
  msg += where;
  msg += ": ";
  msg += what;
  return Error(std::move(msg));
}

// The member `name` of `obj`: the exact name first, then without regard to
// case, as every JSON body the gateway reads.
const json::Value* member(const json::Object& obj, std::string_view name) {
  // An exact name wins even when another key also folds to it. Otherwise the first folding key in
  // ascending byte order is taken, because Object is an ordered map.
  if (auto it = obj.find(name); it != obj.end()) return &it->second;
  for (const auto& [key, value] : obj) {
    if (json::MemberNameFolds(key, name)) return &value;
  }
  return nullptr;
}

Status onlyKnown(const json::Object& obj, std::string_view where, std::initializer_list<std::string_view> names) {
  for (const auto& [key, value] : obj) {
    bool known = false;
    // A key is known when it equals or folds to one of names. The first unknown key in byte order
    // is the one reported.
    for (std::string_view n : names) known = known || key == n || json::MemberNameFolds(key, n);
    if (!known) return fail(where, "unknown member " + Quote(key));
  }
  return {};
}

std::string at(std::string_view where, std::string_view name) {
  std::string out(where);
  // at("Rules[0]", "Match") is "Rules[0].Match"; an empty where gives the bare name.
  if (!out.empty()) out += '.';
  out += name;
  return out;
}

// A non-negative number member; absent and null leave `out` alone.
Status readAmount(const json::Object& obj, std::string_view where, std::string_view name, double& out) {
  const json::Value* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  const double* d = v->if_number();
  if (d == nullptr) return fail(at(where, name), "want a number, got " + std::string(json::KindName(v->kind())));
  // Written as !(*d >= 0) so that NaN fails too; infinities also fail, with the same message.
  if (!(*d >= 0) || !std::isfinite(*d)) return fail(at(where, name), "must not be negative");
  out = *d;
  return {};
}

// A non-negative integer member; absent and null leave `out` alone.
Status readCount(const json::Object& obj, std::string_view where, std::string_view name, int64_t& out,
                 bool* present = nullptr) {
  const json::Value* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  const double* d = v->if_number();
  if (d == nullptr) return fail(at(where, name), "want an integer, got " + std::string(json::KindName(v->kind())));
  if (*d < 0) return fail(at(where, name), "must not be negative");
  // Fractions fail, and so do values above 2^53, where doubles stop holding every integer. 2^53
  // itself passes and converts exactly.
  if (*d != std::floor(*d) || *d > kMaxExactInteger) return fail(at(where, name), "want a whole number");
  out = static_cast<int64_t>(*d);
  // present lets the caller tell an explicit value from an absent or null member; those leave out
  // at its default.
  if (present != nullptr) *present = true;
  return {};
}

const json::Object* objectOf(const json::Value& v, std::string_view where, Status& st) {
  const json::Object* obj = v.if_object();
  // st is set only on failure, so callers test the returned pointer and return st when it is null.
  if (obj == nullptr) st = fail(where, "want an object, got " + std::string(json::KindName(v.kind())));
  return obj;
}

Status readPart(const json::Object& match, std::string_view where, std::string_view name,
                std::optional<std::string>& out) {
  const json::Value* v = member(match, name);
  if (v == nullptr || v->is_null()) return {};
  const std::string* s = v->if_string();
  if (s == nullptr) return fail(at(where, name), "want a string, got " + std::string(json::KindName(v->kind())));
  // Absent or null leaves the part unset, which matches any caller; an empty string is refused
  // rather than stored.
  if (s->empty()) return fail(at(where, name), "must not be empty (leave it out to match any)");
  out = *s;
  return {};
}

Status readMatch(const json::Value& v, std::string_view where, Match& out) {
  // A null Match leaves every part unset, the same as an absent Match.
  if (v.is_null()) return {};
  Status st;
  const json::Object* obj = objectOf(v, where, st);
  if (obj == nullptr) return st;
  if (st = onlyKnown(*obj, where, {"Partition", "Namespace", "Service"}); !st.ok()) return st;
  if (st = readPart(*obj, where, "Partition", out.Partition); !st.ok()) return st;
  if (st = readPart(*obj, where, "Namespace", out.Namespace); !st.ok()) return st;
  return readPart(*obj, where, "Service", out.Service);
}

Status readPolicy(const json::Object& obj, std::string_view where, StoreErrorPolicy& out) {
  const json::Value* v = member(obj, "OnStoreError");
  if (v == nullptr || v->is_null()) return {};
  const std::string* s = v->if_string();
  if (s == nullptr) {
    return fail(at(where, "OnStoreError"), "want a string, got " + std::string(json::KindName(v->kind())));
  }
  if (*s == "allow") {
    out = StoreErrorPolicy::kAllow;
  } else if (*s == "deny") {
    out = StoreErrorPolicy::kDeny;
  } else {
    return fail(at(where, "OnStoreError"), "want \"allow\" or \"deny\", got " + Quote(*s));
  }
  return {};
}

Status readRule(const json::Value& v, std::string_view where, Rule& out) {
  Status st;
  const json::Object* obj = objectOf(v, where, st);
  if (obj == nullptr) return st;
  st = onlyKnown(*obj, where,
                 {"Match", "RequestsPerMinute", "TokensPerMinute", "TokensPerDay", "SpendPerDay", "DefaultMaxTokens",
                  "OnStoreError"});
  if (!st.ok()) return st;
  // Without a Match member, every part stays unset and the rule becomes the default rule, with
  // mask 0.
  if (const json::Value* m = member(*obj, "Match"); m != nullptr) {
    if (st = readMatch(*m, at(where, "Match"), out.Match); !st.ok()) return st;
  }
  if (st = readCount(*obj, where, "RequestsPerMinute", out.RequestsPerMinute); !st.ok()) return st;
  if (st = readCount(*obj, where, "TokensPerMinute", out.TokensPerMinute); !st.ok()) return st;
  if (st = readCount(*obj, where, "TokensPerDay", out.TokensPerDay); !st.ok()) return st;
  if (st = readAmount(*obj, where, "SpendPerDay", out.SpendPerDay); !st.ok()) return st;
  bool present = false;
  if (st = readCount(*obj, where, "DefaultMaxTokens", out.DefaultMaxTokens, &present); !st.ok()) return st;
  // Only an explicit 0 fails; an absent or null member keeps kDefaultMaxTokens.
  if (present && out.DefaultMaxTokens == 0) return fail(at(where, "DefaultMaxTokens"), "must be at least 1");
  return readPolicy(*obj, where, out.OnStoreError);
}

Status readPrice(const json::Value& v, std::string_view where, Price& out) {
  Status st;
  const json::Object* obj = objectOf(v, where, st);
  if (obj == nullptr) return st;
  if (st = onlyKnown(*obj, where, {"InputPerMillion", "OutputPerMillion"}); !st.ok()) return st;
  if (st = readAmount(*obj, where, "InputPerMillion", out.InputPerMillion); !st.ok()) return st;
  return readAmount(*obj, where, "OutputPerMillion", out.OutputPerMillion);
}

// Bits follow kPartition, kNamespace and kService: a Match naming Namespace and Service gives 2 |
// 4 = 6.
int maskOf(const Match& m) { return (m.Partition ? 1 : 0) | (m.Namespace ? 2 : 0) | (m.Service ? 4 : 0); }

// Appends a length-prefixed part, so no text a caller controls can make two
// different identities produce one key.
void appendPart(std::string& out, std::string_view part) {
  // 24 bytes hold any size_t in decimal. For example, "abc" appends "3:abc".
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%zu", part.size());
  out.append(digits, static_cast<size_t>(n));
  out += ':';
  out += part;
}

}  // namespace

std::string_view LimitKindName(LimitKind kind) {
  switch (kind) {
    case LimitKind::kRequests:
      return "requests";
    case LimitKind::kTokens:
      return "tokens";
    case LimitKind::kSpend:
      return "spend";
  }
  return "requests";
}

std::string_view StoreErrorPolicyName(StoreErrorPolicy policy) {
  return policy == StoreErrorPolicy::kDeny ? "deny" : "allow";
}

const std::array<int, 8>& Config::precedence() {
  // More named parts first; at equal count, Service beats Namespace beats
  // Partition: compare the masks as (Service, Namespace, Partition) bits.
  static constexpr std::array<int, 8> kOrder = {kPartition | kNamespace | kService,
                                                kNamespace | kService,
                                                kPartition | kService,
                                                kPartition | kNamespace,
                                                kService,
                                                kNamespace,
                                                kPartition,
                                                0};
  // Example: a caller matched by a Partition+Service rule (mask 5) and a Namespace+Service rule
  // (mask 6) gets the mask-6 rule, which is listed first. Mask 0, the default rule, is tried last.
  return kOrder;
}

void Config::lookupKey(std::string& out, int mask, std::string_view p, std::string_view n, std::string_view s) {
  // Named parts are length-prefixed, and both '|' separators are always written. So mask 3 with
  // parts "a" and "b" gives "1:a|1:b|", and mask 4 with service "svc" gives "||3:svc". Parts
  // outside the mask are ignored.
  out.clear();
  if (mask & kPartition) appendPart(out, p);
  out += '|';
  if (mask & kNamespace) appendPart(out, n);
  out += '|';
  if (mask & kService) appendPart(out, s);
}

const Rule* Config::Select(const identity::TenantContext& who) const {
  // Selection runs on every request: the lookup text is built in a buffer
  // each thread keeps.
  thread_local std::string key;
  for (int mask : precedence()) {
    // Skipping masks that no rule uses avoids building keys that cannot match.
    if ((masksPresent_ & (1u << mask)) == 0) continue;
    const auto& index = byMask_[static_cast<size_t>(mask)];
    lookupKey(key, mask, who.Partition, who.Namespace, who.Service);
    // The transparent hash and equal_to let a string_view be looked up without building a
    // std::string. The first hit in precedence order is returned as a pointer into rules_, which
    // lives as long as this Config.
    auto it = index.find(std::string_view(key));
    if (it != index.end()) return &rules_[it->second];
  }
  return nullptr;
}

std::string Config::BudgetKey(const Rule& rule, const identity::TenantContext& who) {
  const Match& m = rule.Match;
  std::string out = "gwl:{";
  // A default rule charges per tenant, so each partition and namespace pair gets its own counters.
  // Otherwise the rule's own named parts form the key, and every caller the rule matches shares
  // one budget.
  if (maskOf(m) == 0) {
    out += "t:";
    appendPart(out, who.Partition);
    appendPart(out, who.Namespace);
  } else {
    // Example: a rule naming only Namespace "ns" gives "gwl:{-n-:2:ns}". The default rule for
    // partition "p1" and namespace "x" gives "gwl:{t:2:p11:x}".
    out += m.Partition ? 'p' : '-';
    out += m.Namespace ? 'n' : '-';
    out += m.Service ? 's' : '-';
    out += ':';
    if (m.Partition) appendPart(out, *m.Partition);
    if (m.Namespace) appendPart(out, *m.Namespace);
    if (m.Service) appendPart(out, *m.Service);
  }
  out += '}';
  return out;
}

const Price* Config::PriceOf(std::string_view model) const {
  auto it = prices_.find(model);
  return it == prices_.end() ? nullptr : &it->second;
}

Price Config::ReservationPrice(std::string_view model) const {
  // kAutoModel is never looked up. It and unpriced models get highest_, which stays zero when
  // Prices is empty.
  if (model != llm::kAutoModel) {
    if (const Price* p = PriceOf(model); p != nullptr) return *p;
  }
  return highest_;
}

Result<std::shared_ptr<const Config>> DecodeLimits(std::string_view text) {
  // An empty text returns a null pointer, not an empty Config.
  if (text.empty()) return std::shared_ptr<const Config>();
  Result<json::Value> doc = json::Parse(text);
  if (!doc.ok()) return Error::Wrap("limits: invalid JSON", doc.error());
  Status st;
  const json::Object* root = objectOf(*doc, "document", st);
  if (root == nullptr) return st.error();
  if (st = onlyKnown(*root, "document", {"Rules", "Prices"}); !st.ok()) return st.error();

  auto cfg = std::make_shared<Config>();
  if (const json::Value* rules = member(*root, "Rules"); rules != nullptr && !rules->is_null()) {
    const json::Array* list = rules->if_array();
    if (list == nullptr) return fail("Rules", "want an array, got " + std::string(json::KindName(rules->kind())));
    // Rules are default-constructed first, so each readRule overwrites only the members the text
    // sets.
    cfg->rules_.resize(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      std::string where = "Rules[" + std::to_string(i) + "]";
      if (st = readRule((*list)[i], where, cfg->rules_[i]); !st.ok()) return st.error();
    }
  }
  if (const json::Value* prices = member(*root, "Prices"); prices != nullptr && !prices->is_null()) {
    const json::Object* obj = objectOf(*prices, "Prices", st);
    if (obj == nullptr) return st.error();
    for (const auto& [model, value] : *obj) {
      Price p;
      if (st = readPrice(value, "Prices[" + Quote(model) + "]", p); !st.ok()) return st.error();
      // Each price component is maxed on its own: prices {1, 10} and {3, 2} give {3, 10}.
      cfg->highest_.InputPerMillion = std::max(cfg->highest_.InputPerMillion, p.InputPerMillion);
      cfg->highest_.OutputPerMillion = std::max(cfg->highest_.OutputPerMillion, p.OutputPerMillion);
      cfg->prices_.emplace(model, p);
    }
  }
  // Indexing runs after all rules are read. Unset parts become empty strings here, but the mask
  // keeps lookupKey from writing them.
  for (size_t i = 0; i < cfg->rules_.size(); ++i) {
    const Match& m = cfg->rules_[i].Match;
    const int mask = maskOf(m);
    std::string key;
    Config::lookupKey(key, mask, m.Partition.value_or(""), m.Namespace.value_or(""), m.Service.value_or(""));
    auto [it, added] = cfg->byMask_[static_cast<size_t>(mask)].emplace(std::move(key), i);
    // Two rules with an equal Match give an equal mask and key, so emplace fails and decoding
    // stops; it->second is the earlier rule's position.
    if (!added) {
      return fail("Rules[" + std::to_string(i) + "].Match",
                  "same as Rules[" + std::to_string(it->second) + "].Match: exactly one rule must apply");
    }
    cfg->masksPresent_ |= 1u << mask;
  }
  // Handed out as pointer to const, so the config cannot change after decoding.
  return std::shared_ptr<const Config>(std::move(cfg));
}

}  // namespace gw::limits
