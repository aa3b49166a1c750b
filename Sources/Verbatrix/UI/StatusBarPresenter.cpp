#include "Verbatrix/UI/StatusBarPresenter.hpp"

#include <algorithm>

#include "Platform/Foundation/Paths.hpp"
#include "Verbatrix/Version.hpp"

namespace verbatrix {

namespace {

using Kind = MenuRow::Kind;

MenuRow separator(std::string id = {}, bool visible = true) {
  MenuRow row;
  row.id = std::move(id);
  row.kind = Kind::separator;
  row.visible = visible;
  return row;
}

MenuRow label(std::string id, std::string title, bool visible = true) {
  MenuRow row;
  row.id = std::move(id);
  row.kind = Kind::label;
  row.title = std::move(title);
  row.enabled = false;
  row.visible = visible;
  return row;
}

MenuRow action(std::string id, std::string title) {
  MenuRow row;
  row.id = std::move(id);
  row.kind = Kind::action;
  row.title = std::move(title);
  return row;
}

MenuRow check(std::string id, std::string title, bool checked) {
  MenuRow row;
  row.id = std::move(id);
  row.kind = Kind::check;
  row.title = std::move(title);
  row.checked = checked;
  return row;
}

MenuRow submenu(std::string id, std::string title, std::vector<MenuRow> children, bool enabled = true) {
  MenuRow row;
  row.id = std::move(id);
  row.kind = Kind::submenu;
  row.title = std::move(title);
  row.children = std::move(children);
  row.enabled = enabled;
  return row;
}

std::string languageTitle(const LanguageChoice& choice) {
  return choice.code ? choice.name + " (" + *choice.code + ")" : choice.name;
}

std::vector<MenuRow> languageRows(const std::vector<LanguageChoice>& table, const char* prefix,
                                  const std::optional<std::string>& current) {
  std::vector<MenuRow> rows;
  for (const auto& choice : table)
    rows.push_back(check(prefix + choice.code.value_or(""), languageTitle(choice), choice.code == current));
  return rows;
}

}  // namespace

const std::vector<LanguageChoice>& recognitionLanguages() {
  static const std::vector<LanguageChoice> table = {
      {"Auto-detect", std::nullopt}, {"Russian", "ru"}, {"English", "en"}, {"German", "de"},
      {"French", "fr"},              {"Spanish", "es"}, {"Chinese", "zh"}, {"Japanese", "ja"}};
  return table;
}

const std::vector<LanguageChoice>& summaryLanguages() {
  static const std::vector<LanguageChoice> table = {{"Auto", std::nullopt}, {"English", "en"}, {"Russian", "ru"},
                                                    {"German", "de"},       {"Spanish", "es"}, {"French", "fr"},
                                                    {"Chinese", "zh"}};
  return table;
}

const std::vector<std::pair<std::string, std::string>>& summaryModels() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"Qwen 3.5 2B (default)", "mlx-community/Qwen3.5-2B-MLX-4bit"},
      {"Qwen 3.5 4B", "mlx-community/Qwen3.5-4B-MLX-4bit"},
      {"Qwen 3.5 9B (quality)", "mlx-community/Qwen3.5-9B-MLX-4bit"}};
  return table;
}

std::vector<std::string> waveformFrameNames() {
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) names.push_back("verbatrix-waveform-" + std::to_string(i) + "-symbolic");
  return names;
}

StatusBarPresenter::StatusBarPresenter(std::string home, bool showSettingsRow)
    : home_(std::move(home)), showSettingsRow_(showSettingsRow) {}

std::vector<MenuRow> StatusBarPresenter::initialMenu(const Config& config,
                                                     const std::vector<AppBlacklist::Entry>& excluded) {
  return build(config, excluded, std::nullopt);
}

std::vector<MenuRow> StatusBarPresenter::build(const Config& config, const std::vector<AppBlacklist::Entry>& excluded,
                                               const std::optional<AppState>& snapshot) {
  std::vector<MenuRow> menu;
  const bool haveSnapshot = snapshot.has_value();

  menu.push_back(label(menu_id::status, haveSnapshot ? statusLine(*snapshot) : ""));
  const std::vector<AppError> noErrors;
  const auto& errors = haveSnapshot ? snapshot->errors : noErrors;
  const bool showErrors = !errors.empty();
  menu.push_back(separator(menu_id::errorSeparator, showErrors));
  menu.push_back(label(menu_id::errorHeader, "\u26A0 Errors", showErrors));
  for (auto& row : errorRows(errors)) menu.push_back(std::move(row));
  menu.push_back(separator(menu_id::errorTrailingSeparator, showErrors));

  MenuRow toggle = action(menu_id::toggle, toggleTitle_);
  toggle.enabled = toggleEnabled_;
  menu.push_back(toggle);
  MenuRow discard = action(menu_id::discard, "Discard Recording");
  discard.visible = haveSnapshot && snapshot->isActive();
  menu.push_back(discard);
  menu.push_back(separator());

  menu.push_back(label(menu_id::output, haveSnapshot ? displayPath(config.outputDirectory, home_) : ""));
  menu.push_back(action(menu_id::changeOutput, "Change Output Folder..."));
  menu.push_back(separator());

  // Before the first snapshot the toggles show no state and every parent is enabled.
  const bool transcriptionOn = haveSnapshot && config.transcriptionEnabled;
  const bool summaryOn = haveSnapshot && config.summaryEnabled;
  menu.push_back(check(menu_id::transcription, "Transcription", transcriptionOn));
  std::vector<MenuRow> sttRows;
  for (STTModel model : allSTTModels)
    sttRows.push_back(check(menu_id::sttPrefix + std::string(rawValue(model)), std::string(displayName(model)),
                            model == config.sttModel));
  menu.push_back(submenu(menu_id::sttModelMenu, "STT Model", std::move(sttRows), !haveSnapshot || transcriptionOn));
  menu.push_back(submenu(menu_id::languageMenu, "Language",
                         languageRows(recognitionLanguages(), menu_id::languagePrefix, config.sttLanguage),
                         !haveSnapshot || transcriptionOn));
  menu.push_back(separator());

  menu.push_back(check(menu_id::summarization, "Summarization", summaryOn));
  std::vector<MenuRow> promptRows;
  for (SummaryPrompt prompt : summaryPromptPresets())
    promptRows.push_back(check(menu_id::promptPrefix + std::string(rawValue(prompt)),
                               std::string(displayName(prompt)), prompt == config.summaryPrompt));
  promptRows.push_back(separator());
  promptRows.push_back(check(menu_id::customPrompt, std::string(displayName(SummaryPrompt::custom)),
                             config.summaryPrompt == SummaryPrompt::custom));
  const bool summaryParents = !haveSnapshot || summaryOn;
  menu.push_back(submenu(menu_id::summaryPromptMenu, "Summary Prompt", std::move(promptRows), summaryParents));
  std::vector<MenuRow> modelRows;
  for (const auto& [title, id] : summaryModels())
    modelRows.push_back(check(menu_id::summaryModelPrefix + id, title, id == config.summaryModel));
  menu.push_back(submenu(menu_id::summaryModelMenu, "Summary Model", std::move(modelRows), summaryParents));
  menu.push_back(submenu(menu_id::summaryLanguageMenu, "Summary Language",
                         languageRows(summaryLanguages(), menu_id::summaryLanguagePrefix, config.summaryLanguage),
                         summaryParents));
  std::vector<MenuRow> qualityRows;
  for (SummaryQuality quality : allSummaryQualities)
    qualityRows.push_back(check(menu_id::qualityPrefix + std::string(rawValue(quality)),
                                std::string(displayName(quality)), quality == config.summaryQuality));
  menu.push_back(submenu(menu_id::summaryQualityMenu, "Summary Quality", std::move(qualityRows), summaryParents));
  menu.push_back(separator());

  std::vector<MenuRow> excludedRows;
  if (excluded.empty()) excludedRows.push_back(label(menu_id::noExcludedApps, "No excluded apps"));
  // Menus of the tray cannot colour part of a title; the cross stands in plain text.
  for (const auto& entry : excluded)
    excludedRows.push_back(action(menu_id::excludePrefix + entry.bundleID, entry.name + "  \u2715"));
  menu.push_back(submenu(menu_id::excludedAppsMenu, "Excluded Apps", std::move(excludedRows)));
  menu.push_back(separator());

  menu.push_back(submenu(menu_id::debugMenu, "Debug",
                         {check(menu_id::keepWAV, "Keep WAV Files", haveSnapshot && config.keepWAVFiles),
                          check(menu_id::saveSummaryDebug, "Save Summary Debug Log",
                                haveSnapshot && config.saveSummaryDebug),
                          action(menu_id::openOutput, "Open Output Folder")}));
  menu.push_back(separator());
  menu.push_back(label(menu_id::version, std::string("Version ") + appVersion));
  menu.push_back(action(menu_id::quit, "Quit Verbatrix"));
  return menu;
}

std::vector<MenuRow> StatusBarPresenter::errorRows(const std::vector<AppError>& errors) const {
  std::vector<MenuRow> rows;
  int index = 0;
  for (const auto& error : errors) {
    const std::string whole = std::string(displayName(error.kind)) + ": " + error.message;
    // A menu row is one line: a message of several lines is joined with spaces.
    std::string title = "  " + whole;
    std::replace(title.begin(), title.end(), '\n', ' ');
    // Counted in characters, not bytes, so a cut never splits a letter.
    std::u32string wide;
    for (size_t i = 0; i < title.size();) {
      unsigned char c = static_cast<unsigned char>(title[i]);
      int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      wide.push_back(static_cast<char32_t>(i));
      i += static_cast<size_t>(len);
    }
    if (wide.size() > 80) title = title.substr(0, static_cast<size_t>(wide[77])) + "...";
    const std::string id = menu_id::errorRowPrefix + std::to_string(index++);
    rows.push_back(label(id, title));
    rows.back().tooltip = error.hint ? whole + "\n" + *error.hint : whole;
    if (!error.hint) continue;
    if (error.kind == AppErrorKind::missingPermissions) {
      MenuRow settings = action(menu_id::openPrivacySettings, "    \u2192 Open System Settings");
      settings.visible = showSettingsRow_;
      rows.push_back(settings);
    } else {
      rows.push_back(label(id + ":hint", "    " + *error.hint));
    }
  }
  return rows;
}

std::string StatusBarPresenter::fileQueueSuffix(const AppState& s) {
  if (s.fileQueueTotal < 2) return "";
  return " [" + std::to_string(s.fileQueueCurrent) + "/" + std::to_string(s.fileQueueTotal) + "]";
}

std::string StatusBarPresenter::statusLine(const AppState& s) {
  using P = PipelineProgress::Kind;
  switch (s.state) {
    case AppRunState::recording:
      if (s.isTranscribing)
        return s.progressStatus ? "Recording... (" + s.progressStatus->compactText() + ")"
                                : "Recording... (Transcribing previous)";
      return "Recording...";
    case AppRunState::stopping:
      return "Stopping...";
    case AppRunState::idle:
      break;
  }
  if (s.isMerging) return "Merging audio tracks..." + fileQueueSuffix(s);
  if (s.isSummarizing)
    return (s.progressStatus ? s.progressStatus->displayText() : "Summarizing...") + fileQueueSuffix(s);
  if (s.isTranscribing)
    return (s.progressStatus ? s.progressStatus->displayText() : "Transcribing...") + fileQueueSuffix(s);
  if (!s.isMonitoring) return "Paused";
  if (s.progressStatus &&
      (s.progressStatus->kind == P::downloadingModel || s.progressStatus->kind == P::loadingModelWeights))
    return s.progressStatus->displayText();
  if (s.errorCount < 1) return "Waiting for calls";
  return "Waiting for calls (" + std::to_string(s.errorCount) + (s.errorCount == 1 ? " error)" : " errors)");
}

std::string StatusBarPresenter::iconFor(const AppState& s) {
  if (s.isMerging) return icon_name::merging;
  if (s.isSummarizing) return icon_name::summarizing;
  if (s.isTranscribing) return icon_name::transcribing;
  if (s.isMonitoring) return icon_name::monitoring;
  return icon_name::paused;
}

Presentation StatusBarPresenter::present(const AppState& s, const std::vector<AppBlacklist::Entry>& excluded) {
  Presentation out;
  const bool active = s.isActive();
  if (active && !wasRecording_) out.panel = PanelAction::showForNewRecording;
  else if (active && s.recordingConfirmed) out.panel = PanelAction::dismiss;
  else if (!active && wasRecording_) out.panel = PanelAction::dismiss;
  wasRecording_ = active;

  if (!active || s.isBusy()) out.icon = iconFor(s);
  else out.animate = true;

  // The toggle row; idle while the pipeline works keeps the previous title and flag.
  if (s.state == AppRunState::recording) {
    toggleTitle_ = "Stop Recording";
    toggleEnabled_ = true;
  } else if (s.state == AppRunState::stopping) {
    toggleTitle_ = "Stop Recording";
    toggleEnabled_ = false;
  } else if (!s.isBusy()) {
    toggleTitle_ = s.isMonitoring ? "Pause" : "Resume";
    toggleEnabled_ = true;
  }

  if (s.state == AppRunState::idle && !s.isMerging && !s.isSummarizing && s.isTranscribing) {
    const std::string text = s.progressStatus ? s.progressStatus->displayText() : "Transcribing...";
    out.logLine = "Transcription status: " + text +
                  " (progress: " + (s.progressStatus ? s.progressStatus->compactText() : "nil") + ")";
  }
  out.menu = build(s.config, excluded, s);
  return out;
}

std::optional<QuitAlert> StatusBarPresenter::quitAlert(const std::optional<AppState>& s) {
  if (!s) return std::nullopt;
  if (s->isActive())
    return QuitAlert{"Recording in Progress", "A call is being recorded. Stop recording and quit?", "Stop & Quit"};
  if (s->isMerging)
    return QuitAlert{"Merge in Progress", "Audio tracks are being merged. Quit anyway? The merge will be lost.",
                     "Quit"};
  if (s->isSummarizing)
    return QuitAlert{"Summarization in Progress",
                     "A recording is being summarized. Quit anyway? The summary will be lost.", "Quit"};
  if (s->isTranscribing)
    return QuitAlert{"Transcription in Progress",
                     "A recording is being transcribed. Quit anyway? Transcription will be lost.", "Quit"};
  return std::nullopt;
}

std::optional<std::string> StatusBarPresenter::normalizedCustomPrompt(const std::string& text) {
  const char* blanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string StatusBarPresenter::displayPath(const std::string& outputDirectory, const std::string& home) {
  const std::string expanded = platform::expandTilde(outputDirectory);
  if (!home.empty() && expanded.rfind(home, 0) == 0) return "~" + expanded.substr(home.size());
  return expanded;
}

const MenuRow* findRow(const std::vector<MenuRow>& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row.id == id) return &row;
    if (const MenuRow* inner = findRow(row.children, id)) return inner;
  }
  return nullptr;
}

}  // namespace verbatrix
