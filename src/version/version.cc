/*
 * Parses the version text stamped in at build time into release, prerelease, metadata and commit,
 * and keeps the parsed result for the process.
 */
#include "version/version.h"

// Written at build time (see stamp.cmake).
namespace gw::version::stamp {
extern const char kFullVersion[];
extern const char kCommit[];
}  // namespace gw::version::stamp

namespace gw::version {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

// Reassembles the parts, adding each separator only when its part is present.
std::string Info::String() const {
  std::string out = Version;
  if (!VersionPrerelease.empty()) out += "-" + VersionPrerelease;
  if (!VersionMetadata.empty()) out += "+" + VersionMetadata;
  if (!GitCommit.empty()) out += " (" + GitCommit + ")";
  return out;
}

Info Parse(std::string_view full_version, std::string_view commit) {
  Info info;
  std::string_view v = Trim(full_version);
  // '+' is split off first, so a dash inside metadata stays there: "1.2.3-rc.1+b-5" gives Version
  // "1.2.3", prerelease "rc.1", metadata "b-5".
  if (auto plus = v.find('+'); plus != std::string_view::npos) {
    info.VersionMetadata = std::string(v.substr(plus + 1));
    v = v.substr(0, plus);
  }
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    info.VersionPrerelease = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  info.Version = std::string(v);
  info.GitCommit = std::string(commit);
  return info;
}

std::string_view fullVersion() { return stamp::kFullVersion; }
std::string_view gitCommit() { return stamp::kCommit; }

const Info& Current() {
  // Parsed once, on the first call; static initialization is thread-safe.
  static const Info info = Parse(fullVersion(), gitCommit());
  return info;
}

}  // namespace gw::version
