#pragma once
// Turns coordinator snapshots into what the tray shows: the menu tree with its titles,
// checkmarks, enabled and hidden flags, the icon, and what happens to the confirmation panel.
// No toolkit types: the desktop view renders the result and reports chosen item ids back.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Verbatrix/App.hpp"
#include "Verbatrix/AppBlacklist.hpp"

namespace verbatrix {

struct MenuRow {
  enum class Kind { action, check, label, separator, submenu };

  std::string id;  // what the view reports when the row is chosen; stable across updates
  Kind kind = Kind::action;
  std::string title;
  std::string tooltip;  // the whole text where the title is cut short
  bool enabled = true;
  bool visible = true;
  bool checked = false;
  std::vector<MenuRow> children;  // submenu rows

  bool operator==(const MenuRow&) const = default;
};

// Ids of the fixed rows, and prefixes of the choice rows ("stt:whisper-small", "lang:ru",
// "lang:" for automatic detection, "exclude:<bundle id>").
namespace menu_id {
inline constexpr const char* status = "status";
inline constexpr const char* errorSeparator = "error-separator";
inline constexpr const char* errorHeader = "error-header";
inline constexpr const char* errorTrailingSeparator = "error-trailing-separator";
inline constexpr const char* toggle = "toggle";
inline constexpr const char* discard = "discard";
inline constexpr const char* output = "output";
inline constexpr const char* changeOutput = "change-output";
inline constexpr const char* transcription = "transcription";
inline constexpr const char* sttModelMenu = "stt-model-menu";
inline constexpr const char* languageMenu = "language-menu";
inline constexpr const char* summarization = "summarization";
inline constexpr const char* summaryPromptMenu = "summary-prompt-menu";
inline constexpr const char* summaryModelMenu = "summary-model-menu";
inline constexpr const char* summaryLanguageMenu = "summary-language-menu";
inline constexpr const char* summaryQualityMenu = "summary-quality-menu";
inline constexpr const char* excludedAppsMenu = "excluded-apps-menu";
inline constexpr const char* noExcludedApps = "no-excluded-apps";
inline constexpr const char* debugMenu = "debug-menu";
inline constexpr const char* keepWAV = "keep-wav";
inline constexpr const char* saveSummaryDebug = "save-summary-debug";
inline constexpr const char* openOutput = "open-output";
inline constexpr const char* openPrivacySettings = "open-privacy-settings";
inline constexpr const char* version = "version";
inline constexpr const char* quit = "quit";
inline constexpr const char* customPrompt = "prompt-custom";
inline constexpr const char* sttPrefix = "stt:";
inline constexpr const char* languagePrefix = "lang:";
inline constexpr const char* promptPrefix = "prompt:";
inline constexpr const char* summaryModelPrefix = "model:";
inline constexpr const char* summaryLanguagePrefix = "slang:";
inline constexpr const char* qualityPrefix = "quality:";
inline constexpr const char* excludePrefix = "exclude:";
inline constexpr const char* errorRowPrefix = "error:";
}  // namespace menu_id

struct LanguageChoice {
  std::string name;
  std::optional<std::string> code;
};

// The three fixed tables of choices.
const std::vector<LanguageChoice>& recognitionLanguages();
const std::vector<LanguageChoice>& summaryLanguages();
const std::vector<std::pair<std::string, std::string>>& summaryModels();  // title, model id

// Icons, by name in the application's icon folder.
namespace icon_name {
inline constexpr const char* merging = "verbatrix-merging-symbolic";
inline constexpr const char* summarizing = "verbatrix-summarizing-symbolic";
inline constexpr const char* transcribing = "verbatrix-transcribing-symbolic";
inline constexpr const char* monitoring = "verbatrix-mic-symbolic";
inline constexpr const char* paused = "verbatrix-mic-off-symbolic";
}  // namespace icon_name

// The seven waveform frames, for the variable values 0, 0.15, 0.3, 0.5, 0.7, 0.85 and 1.
std::vector<std::string> waveformFrameNames();
inline constexpr double waveformFrameIntervalSeconds = 0.15;

enum class PanelAction { none, showForNewRecording, dismiss };

struct QuitAlert {
  std::string message;
  std::string informativeText;
  std::string confirmButton;
  bool operator==(const QuitAlert&) const = default;
};

struct Presentation {
  std::vector<MenuRow> menu;
  std::optional<std::string> icon;  // null while the waveform animation runs
  bool animate = false;             // recording and the pipeline idle
  PanelAction panel = PanelAction::none;
  std::optional<std::string> logLine;  // "Transcription status: ..." while transcribing idle
};

class StatusBarPresenter {
 public:
  // home: the user's home folder, for the "~" form of the output folder. showSettingsRow: a
  // desktop sound-settings tool exists to open for missing permissions.
  StatusBarPresenter(std::string home, bool showSettingsRow);

  // Before the first snapshot: the structure, with the choice checkmarks from the settings.
  std::vector<MenuRow> initialMenu(const Config& config, const std::vector<AppBlacklist::Entry>& excluded);

  // One snapshot. Keeps what the next update needs: the toggle row title and whether the
  // previous snapshot was recording.
  Presentation present(const AppState& snapshot, const std::vector<AppBlacklist::Entry>& excluded);

  // Quit confirmation for the latest snapshot; none when quitting needs no question.
  static std::optional<QuitAlert> quitAlert(const std::optional<AppState>& snapshot);
  // The custom-prompt editor's OK: trimmed text, none when only blanks remain.
  static std::optional<std::string> normalizedCustomPrompt(const std::string& text);
  // Output folder with the home folder shown as "~".
  static std::string displayPath(const std::string& outputDirectory, const std::string& home);
  static std::string statusLine(const AppState& snapshot);
  static std::string fileQueueSuffix(const AppState& snapshot);
  static std::string iconFor(const AppState& snapshot);
  // The rows of the error section, newest first, each title one line of at most 80 characters;
  // the whole error and its hint are the row's tooltip.
  std::vector<MenuRow> errorRows(const std::vector<AppError>& errors) const;

  const std::string& toggleTitle() const { return toggleTitle_; }

 private:
  std::vector<MenuRow> build(const Config& config, const std::vector<AppBlacklist::Entry>& excluded,
                             const std::optional<AppState>& snapshot);

  std::string home_;
  bool showSettingsRow_;
  bool wasRecording_ = false;
  std::string toggleTitle_;
  bool toggleEnabled_ = true;
};

// Finds a row by id anywhere in the tree; null when absent.
const MenuRow* findRow(const std::vector<MenuRow>& rows, const std::string& id);

}  // namespace verbatrix
