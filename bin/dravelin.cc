// The dravelin command-line tool.

#include <memory>

#include "lib/tool.h"

namespace {

// The tool's commands, in the order the command line is matched against.
dravelin::CommandList commandsList() {
  dravelin::CommandList commands;
  return commands;
}

}  // namespace

int main(int argc, char** argv) { return dravelin::runTool({argv + 1, argv + argc}, commandsList()); }
