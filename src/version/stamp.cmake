# Writes the build's version stamp: the release text from VERSION and the
# short commit of the checkout. Run at every build (not at configure time),
# so the stamp follows later commits; the output file is replaced only when
# its content changes, so an unchanged stamp rebuilds nothing.
#
#   cmake -DSOURCE_DIR=<repo> -DOUTPUT=<file.cc> -P stamp.cmake
file(STRINGS "${SOURCE_DIR}/VERSION" full_version LIMIT_COUNT 1)
execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_status
  ERROR_QUIET)
if(NOT git_status EQUAL 0)
  set(commit "")
endif()
# Keep only characters that are safe inside a C string literal.
string(REGEX REPLACE "[^A-Za-z0-9.+_ -]" "" full_version "${full_version}")
string(REGEX REPLACE "[^0-9a-f]" "" commit "${commit}")
set(text "// Generated at build time from VERSION and the checkout's commit.
namespace gw::version::stamp {
extern const char kFullVersion[] = \"${full_version}\";
extern const char kCommit[] = \"${commit}\";
}  // namespace gw::version::stamp
")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
