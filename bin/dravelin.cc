// SPDX-License-Identifier: Apache-2.0
// The dravelin command-line tool.

#include <memory>

#include "lib/commands/psdk_targets_command.h"
#include "lib/commands/sign_command.h"
#include "lib/tool.h"

namespace {

// The tool's commands, in the order the command line is matched against.
dravelin::CommandList commandsList() {
  dravelin::CommandList commands;
  commands.push_back(std::make_unique<dravelin::SignCommand>());
  commands.push_back(std::make_unique<dravelin::PsdkTargetsCommand>());
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  return dravelin::runTool({argv + 1, argv + argc}, commandsList());
}
