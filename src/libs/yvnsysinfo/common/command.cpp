// The command items: system.run (waited for, or detached) and every UserParameter, both running
// their command through execute_to_result under the configured Timeout.
#include "yvnsysinfo/common/command.h"

#include <string>
#include <string_view>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnexec/execute.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// Holds the reason yvn_execute gives for a failure.
constexpr size_t EXECUTE_ERROR_SIZE = 2048;

}  // namespace

int execute_to_result(const char* command, ITEM_RESULT* result) {
  init_item_result(result);
  std::string output;
  char error[EXECUTE_ERROR_SIZE];
  if (yvn_execute(command, &output, error, sizeof error, item_settings.timeout) != SUCCEED) {
    // Empty when the output limit was reached or the pipe failed: those are only logged.
    result_set_message(result, error);
    return FAIL;
  }
  rtrim_chars(output, " \t\r\n");
  yvn_log(LOG_LEVEL_DEBUG, "Run remote command [%s] Result [%d] [%.20s]...", command,
          static_cast<int>(output.size()), output.c_str());
  if (output.empty()) return FAIL;
  result_set_text(result, std::move(output));
  return SUCCEED;
}

int metric_system_run(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 2) return METRIC_FAIL;
  const char* command = request_param(request, 0);
  if (command == nullptr || *command == '\0') return METRIC_FAIL;

  yvn_log(item_settings.log_remote_commands == 1 ? LOG_LEVEL_WARNING : LOG_LEVEL_DEBUG,
          "Executing command '%s'", command);

  const char* mode_param = request_param(request, 1);
  std::string_view mode = mode_param != nullptr ? mode_param : "";
  if (mode.empty() || mode == "wait") {
    return execute_to_result(command, &result) == SUCCEED ? METRIC_OK : METRIC_FAIL;
  }
  if (mode == "nowait") {
    if (yvn_execute_nowait(command) != SUCCEED) return METRIC_FAIL;
    result_set_uint(&result, 1);
    return METRIC_OK;
  }
  return METRIC_FAIL;
}

int user_parameter_handler(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) != 1) return METRIC_FAIL;
  const char* command = request_param(request, 0);
  if (command == nullptr) return METRIC_FAIL;
  if (execute_to_result(command, &result) == SUCCEED) return METRIC_OK;
  // The command ran and printed only blanks: for a user parameter that is an empty value.
  if (result.value_types != 0) return METRIC_FAIL;
  result_set_text(&result, "");
  return METRIC_OK;
}
