// Values the build fixes in the program; the definitions are generated at build time.
#pragma once

namespace kivosh::buildinfo {

// Each is empty when the build set none.
extern const char* const buildVersion;
extern const char* const buildCommit;  // full commit of the source checkout
extern const char* const buildDate;    // commit time of the checkout, RFC 3339 UTC
// Never empty.
extern const char* const compilerVersion;  // "g++ 12.2.0"
extern const char* const platform;         // "linux/amd64"

// The build record: key/value pairs ending with a pair of null pointers, or a null pointer
// when the build embedded no record.
struct stamped_setting {
  const char* key;
  const char* value;
};
extern const stamped_setting* const buildSettings;

}  // namespace kivosh::buildinfo
