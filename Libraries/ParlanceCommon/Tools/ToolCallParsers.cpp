#include "ParlanceCommon/Tools/ToolCall.hpp"

namespace parlance {

std::unique_ptr<ToolCallParser> createModelSpecificParser(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::glm4: return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::gemma: return std::make_unique<JSONToolCallParser>("<start_function_call>", "<end_function_call>");
    case ToolCallFormat::kimiK2:
      return std::make_unique<JSONToolCallParser>("<|tool_calls_section_begin|>", "<|tool_calls_section_end|>");
    case ToolCallFormat::minimaxM2: return std::make_unique<JSONToolCallParser>("<minimax:tool_call>", "</minimax:tool_call>");
    default: return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>");
  }
}

}  // namespace parlance
