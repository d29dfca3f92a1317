#pragma once

#include <string>
#include <string_view>

namespace gw::version {

// Build information, filled from the text stamped at build time.
struct Info {
  std::string Version;            // "2.4.1"
  std::string VersionPrerelease;  // "rc1", or empty
  std::string VersionMetadata;    // build metadata after "+", or empty
  std::string GitCommit;          // short commit, or empty

  // "2.4.1-rc1+meta (0f1e2d3)", each part only when present.
  std::string String() const;
};

// Splits a release text "<version>[-<prerelease>][+<metadata>]" (white space
// around it is trimmed) and attaches `commit`.
Info Parse(std::string_view full_version, std::string_view commit);

// The text and commit stamped into this build.
std::string_view fullVersion();
std::string_view gitCommit();

// Parse(fullVersion(), gitCommit()).
const Info& Current();

}  // namespace gw::version
