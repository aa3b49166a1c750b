// Chat-template rendering: picks the template of tokenizer_config.json and renders it through
// platform::templates.

#include "Platform/Templates/Template.hpp"
#include "Platform/Tokenizers/TokenizerImpl.hpp"

namespace platform::tokenizers {

namespace {

const OrderedJson* templateField(const OrderedJson& config) {
  if (!config.is_object() || !config.contains("chat_template") || config["chat_template"].is_null()) return nullptr;
  return &config["chat_template"];
}

// The template source to render: `requested` names one of the file's named templates or is a
// template itself; without it, "tool_use" when tools are given and the file has it, else "default".
std::string chooseTemplate(const OrderedJson& config, const OrderedJson& tools, const std::optional<std::string>& requested) {
  const OrderedJson* field = templateField(config);
  if (field && field->is_array()) {
    auto named = [&](const std::string& name) -> std::optional<std::string> {
      for (const auto& t : *field)
        if (t.is_object() && t.contains("name") && t["name"] == name && t.contains("template") && t["template"].is_string())
          return t["template"].get<std::string>();
      return std::nullopt;
    };
    if (requested) return named(*requested).value_or(*requested);
    if (!tools.is_null())
      if (auto t = named("tool_use")) return *t;
    if (auto t = named("default")) return *t;
    throw TokenizerError(TokenizerErrc::missingChatTemplate, "no template named \"default\"");
  }
  if (requested) return *requested;
  if (field && field->is_string()) return field->get<std::string>();
  if (field) throw TokenizerError(TokenizerErrc::invalidFile, "\"chat_template\" is neither a string nor a list");
  throw TokenizerError(TokenizerErrc::missingChatTemplate);
}

}  // namespace

bool Tokenizer::hasChatTemplate() const { return templateField(impl_->config) != nullptr; }

std::string Tokenizer::renderChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                          const nlohmann::ordered_json& additionalContext,
                                          std::optional<std::string> chatTemplate) const {
  const std::string source = chooseTemplate(impl_->config, tools, chatTemplate);
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  context["messages"] = messages;
  // Absent tools and documents are none, not undefined, as the hub's renderer passes them.
  context["tools"] = tools;
  context["documents"] = nullptr;
  context["add_generation_prompt"] = true;
  for (const char* key : {"bos_token", "eos_token", "unk_token", "pad_token"}) {
    std::optional<std::string> value;
    if (impl_->config.is_object() && impl_->config.contains(key)) {
      const OrderedJson& v = impl_->config[key];
      if (v.is_string()) value = v.get<std::string>();
      if (v.is_object() && v.contains("content") && v["content"].is_string()) value = v["content"].get<std::string>();
    }
    if (value) context[key] = *value;
  }
  if (additionalContext.is_object())
    for (const auto& [key, value] : additionalContext.items()) context[key] = value;
  try {
    return platform::templates::Template::parse(source).render(context);
  } catch (const platform::templates::TemplateError& e) {
    throw TokenizerError(TokenizerErrc::template_, e.what());
  }
}

std::vector<int> Tokenizer::applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
                                              const nlohmann::ordered_json& additionalContext,
                                              std::optional<std::string> chatTemplate) const {
  return encode(renderChatTemplate(messages, tools, additionalContext, std::move(chatTemplate)), false);
}

}  // namespace platform::tokenizers
