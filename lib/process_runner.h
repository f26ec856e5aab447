#pragma once
// placeholder until the runner lands
#include <cstdint>
#include <string>
#include <vector>
namespace dravelin {
struct RunResult { int64_t exitCode; std::string standardOutput; std::string standardError; };
class ProcessRunner {
 public:
  RunResult runCommand(const std::string& executable, const std::vector<std::string>& arguments) const;
  RunResult runCommandThrow(const std::string& executable, const std::vector<std::string>& arguments) const;
};
}  // namespace dravelin
