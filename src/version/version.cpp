#include "version/version.hpp"

#include "version/build_info.hpp"

namespace version {

std::string Choose(std::string_view setting, std::string_view recorded) {
  if (!setting.empty()) return std::string(setting);
  // Untagged builds record "(devel)", which is no version.
  if (!recorded.empty() && recorded != "(devel)") return std::string(recorded);
  return "dev";
}

std::string String() {
  return Choose(build::kSetting, build::kRecorded);
}

}  // namespace version
