#include "command_result/json_writer.h"
