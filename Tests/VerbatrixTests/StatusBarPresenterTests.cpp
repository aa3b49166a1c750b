#include <gtest/gtest.h>

#include "Verbatrix/UI/StatusBarPresenter.hpp"

namespace verbatrix {
namespace {

using P = PipelineProgress;

AppState idleMonitoring() {
  AppState s;
  s.isMonitoring = true;
  return s;
}

AppState with(std::function<void(AppState&)> change) {
  AppState s = idleMonitoring();
  change(s);
  return s;
}

TEST(StatusBarPresenter, StatusLineAndToggleFollowTheTable) {
  struct Case {
    const char* name;
    AppState snapshot;
    std::string status;
    std::string toggle;  // after a "Pause" update
    bool toggleEnabled;
  };
  const Case cases[] = {
      {"recording while transcribing an earlier one",
       with([](AppState& s) { s.state = AppRunState::recording; s.isTranscribing = true; }),
       "Recording... (Transcribing previous)", "Stop Recording", true},
      {"recording with a stage",
       with([](AppState& s) {
         s.state = AppRunState::recording;
         s.isTranscribing = true;
         s.progressStatus = P::transcribing(2, 3);
       }),
       "Recording... (Transcribing track 2/3)", "Stop Recording", true},
      {"recording", with([](AppState& s) { s.state = AppRunState::recording; }), "Recording...", "Stop Recording",
       true},
      {"stopping", with([](AppState& s) { s.state = AppRunState::stopping; }), "Stopping...", "Stop Recording",
       false},
      {"merging with a queue",
       with([](AppState& s) {
         s.isMerging = true;
         s.fileQueueCurrent = 2;
         s.fileQueueTotal = 5;
       }),
       "Merging audio tracks... [2/5]", "Pause", true},
      {"summarizing without a stage", with([](AppState& s) { s.isSummarizing = true; }), "Summarizing...", "Pause",
       true},
      {"transcribing with a stage and one queued file",
       with([](AppState& s) {
         s.isTranscribing = true;
         s.progressStatus = P::transcribingChunk(3, 7);
         s.fileQueueTotal = 1;
       }),
       "Transcribing (chunk 3/7)...", "Pause", true},
      {"paused", with([](AppState& s) { s.isMonitoring = false; }), "Paused", "Resume", true},
      {"downloading a model", with([](AppState& s) { s.progressStatus = P::downloadingModel(40); }),
       "Downloading model... 40%", "Pause", true},
      {"loading model weights", with([](AppState& s) { s.progressStatus = P::of(P::Kind::loadingModelWeights); }),
       "Loading model...", "Pause", true},
      {"one error", with([](AppState& s) { s.errorCount = 1; }), "Waiting for calls (1 error)", "Pause", true},
      {"three errors", with([](AppState& s) { s.errorCount = 3; }), "Waiting for calls (3 errors)", "Pause", true},
      {"waiting", idleMonitoring(), "Waiting for calls", "Pause", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBarPresenter presenter("/home/ann", true);
    presenter.present(idleMonitoring(), {});  // toggle reads "Pause"
    const Presentation p = presenter.present(c.snapshot, {});
    EXPECT_EQ(findRow(p.menu, menu_id::status)->title, c.status);
    EXPECT_EQ(findRow(p.menu, menu_id::toggle)->title, c.toggle);
    EXPECT_EQ(findRow(p.menu, menu_id::toggle)->enabled, c.toggleEnabled);
    EXPECT_EQ(findRow(p.menu, menu_id::discard)->visible, c.snapshot.isActive());
  }
}

TEST(StatusBarPresenter, BusyIdleKeepsThePreviousToggleAndLogsTranscriptionStatus) {
  StatusBarPresenter presenter("/home/ann", true);
  presenter.present(with([](AppState& s) { s.state = AppRunState::stopping; }), {});
  const Presentation p = presenter.present(with([](AppState& s) {
    s.isTranscribing = true;
    s.progressStatus = P::transcribingPercent(40);
    s.fileQueueCurrent = 1;
    s.fileQueueTotal = 2;
  }), {});
  EXPECT_EQ(findRow(p.menu, menu_id::toggle)->title, "Stop Recording");
  EXPECT_FALSE(findRow(p.menu, menu_id::toggle)->enabled);
  EXPECT_EQ(findRow(p.menu, menu_id::status)->title, "Transcribing (40%)... [1/2]");
  EXPECT_EQ(p.logLine, "Transcription status: Transcribing (40%)... (progress: Transcribing 40%)");
  const Presentation none = presenter.present(with([](AppState& s) { s.isTranscribing = true; }), {});
  EXPECT_EQ(none.logLine, "Transcription status: Transcribing... (progress: nil)");
}

TEST(StatusBarPresenter, ErrorRowsTruncateAndShowHints) {
  auto error = [](AppErrorKind kind, std::string message, std::optional<std::string> hint = std::nullopt) {
    return AppError{kind, std::move(message), std::move(hint), {}};
  };
  // "  Merge Failed: " is 16 characters.
  const std::string fits(80 - 16, 'x');
  const std::string tooLong(81 - 16, 'y');
  struct Case {
    const char* name;
    std::vector<AppError> errors;
    bool showSettingsRow;
    std::vector<std::string> titles;
    std::vector<bool> visible;
  };
  const Case cases[] = {
      {"no errors", {}, true, {}, {}},
      {"two errors without hints, newest first",
       {error(AppErrorKind::summarizationFailed, "b: timeout"), error(AppErrorKind::transcriptionFailed, "a: bad")},
       true,
       {"  Summarization Failed: b: timeout", "  Transcription Failed: a: bad"},
       {true, true}},
      {"exactly 80 characters stay whole", {error(AppErrorKind::mergeFailed, fits)}, true,
       {"  Merge Failed: " + fits}, {true}},
      {"81 characters are cut to 77 and an ellipsis", {error(AppErrorKind::mergeFailed, tooLong)}, true,
       {("  Merge Failed: " + tooLong).substr(0, 77) + "..."}, {true}},
      {"a hint adds an indented row",
       {error(AppErrorKind::modelDownloadFailed, "offline", "Check your internet connection and try restarting.")},
       true,
       {"  Model Download Failed: offline", "    Check your internet connection and try restarting."},
       {true, true}},
      {"a message of several lines is one row",
       {error(AppErrorKind::modelDownloadFailed, "The model hub cannot be reached.\nError: no host")}, true,
       {"  Model Download Failed: The model hub cannot be reached. Error: no host"}, {true}},
      {"missing permissions offers the settings row",
       {error(AppErrorKind::missingPermissions, "microphone", "ignored text")}, true,
       {"  Missing Permissions: microphone", "    \u2192 Open System Settings"}, {true, true}},
      {"without a settings tool the row is hidden",
       {error(AppErrorKind::missingPermissions, "microphone", "ignored text")}, false,
       {"  Missing Permissions: microphone", "    \u2192 Open System Settings"}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBarPresenter presenter("/home/ann", c.showSettingsRow);
    AppState s = idleMonitoring();
    s.errors = c.errors;
    s.errorCount = static_cast<int>(c.errors.size());
    const auto menu = presenter.present(s, {}).menu;
    // The error rows sit between the heading and the trailing separator.
    size_t header = 0, trailer = 0;
    for (size_t i = 0; i < menu.size(); ++i) {
      if (menu[i].id == menu_id::errorHeader) header = i;
      if (menu[i].id == menu_id::errorTrailingSeparator) trailer = i;
    }
    std::vector<std::string> titles;
    std::vector<bool> visible;
    for (size_t i = header + 1; i < trailer; ++i) {
      titles.push_back(menu[i].title);
      visible.push_back(menu[i].visible);
    }
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(visible, c.visible);
    // Each error's first row carries the whole error and its hint, for where the title is cut.
    size_t row = header + 1;
    for (const auto& e : c.errors) {
      ASSERT_LT(row, trailer);
      std::string whole = std::string(displayName(e.kind)) + ": " + e.message;
      if (e.hint) whole += "\n" + *e.hint;
      EXPECT_EQ(menu[row].tooltip, whole);
      row += e.hint ? 2 : 1;
    }
    const bool shown = !c.errors.empty();
    EXPECT_EQ(menu[header].visible, shown);
    EXPECT_EQ(menu[trailer].visible, shown);
    EXPECT_EQ(findRow(menu, menu_id::errorSeparator)->visible, shown);
  }
}

TEST(StatusBarPresenter, IconAnimationAndPanel) {
  struct Case {
    const char* name;
    AppState snapshot;
    std::optional<std::string> icon;
    bool animate;
  };
  const Case cases[] = {
      {"merging wins", with([](AppState& s) { s.isMerging = true; s.isTranscribing = true; }),
       icon_name::merging, false},
      {"summarizing", with([](AppState& s) { s.isSummarizing = true; }), icon_name::summarizing, false},
      {"recording while transcribing shows the pipeline",
       with([](AppState& s) { s.state = AppRunState::recording; s.isTranscribing = true; }),
       icon_name::transcribing, false},
      {"recording animates", with([](AppState& s) { s.state = AppRunState::stopping; }), std::nullopt, true},
      {"monitoring", idleMonitoring(), icon_name::monitoring, false},
      {"paused", with([](AppState& s) { s.isMonitoring = false; }), icon_name::paused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBarPresenter presenter("/home/ann", true);
    const Presentation p = presenter.present(c.snapshot, {});
    EXPECT_EQ(p.icon, c.icon);
    EXPECT_EQ(p.animate, c.animate);
  }
  EXPECT_EQ(waveformFrameNames().size(), 7u);

  // The panel opens on the rising edge, closes on confirmation and on the return to idle.
  StatusBarPresenter presenter("/home/ann", true);
  auto recording = with([](AppState& s) { s.state = AppRunState::recording; });
  auto confirmed = recording;
  confirmed.recordingConfirmed = true;
  EXPECT_EQ(presenter.present(idleMonitoring(), {}).panel, PanelAction::none);
  EXPECT_EQ(presenter.present(recording, {}).panel, PanelAction::showForNewRecording);
  EXPECT_EQ(presenter.present(recording, {}).panel, PanelAction::none);
  EXPECT_EQ(presenter.present(confirmed, {}).panel, PanelAction::dismiss);
  EXPECT_EQ(presenter.present(idleMonitoring(), {}).panel, PanelAction::dismiss);
  EXPECT_EQ(presenter.present(idleMonitoring(), {}).panel, PanelAction::none);
}

TEST(StatusBarPresenter, CheckmarksEnabledParentsAndExcludedApps) {
  StatusBarPresenter presenter("/home/ann", true);
  Config config;
  config.transcriptionEnabled = true;
  config.sttModel = STTModel::parakeet;
  config.sttLanguage = "de";
  config.summaryPrompt = SummaryPrompt::custom;
  config.summaryModel = "someone/else";
  config.keepWAVFiles = true;
  config.outputDirectory = "/home/ann/Documents/Verbatrix";

  // Before any snapshot: choice checkmarks from the settings, toggles unchecked, parents enabled.
  const auto initial = presenter.initialMenu(config, {});
  EXPECT_TRUE(findRow(initial, "stt:parakeet")->checked);
  EXPECT_FALSE(findRow(initial, menu_id::transcription)->checked);
  EXPECT_TRUE(findRow(initial, menu_id::summaryModelMenu)->enabled);
  EXPECT_EQ(findRow(initial, menu_id::toggle)->title, "");
  EXPECT_EQ(findRow(initial, menu_id::noExcludedApps)->title, "No excluded apps");

  AppState s = idleMonitoring();
  s.config = config;
  const auto menu = presenter.present(s, {{"org.b", "beta"}, {"org.a", "Alpha"}}).menu;
  auto checkedIn = [&](const char* parent) {
    std::vector<std::string> ids;
    for (const auto& row : findRow(menu, parent)->children)
      if (row.checked) ids.push_back(row.id);
    return ids;
  };
  EXPECT_EQ(checkedIn(menu_id::sttModelMenu), std::vector<std::string>{"stt:parakeet"});
  EXPECT_EQ(checkedIn(menu_id::languageMenu), std::vector<std::string>{"lang:de"});
  EXPECT_EQ(checkedIn(menu_id::summaryLanguageMenu), std::vector<std::string>{"slang:"});
  EXPECT_EQ(checkedIn(menu_id::summaryPromptMenu), std::vector<std::string>{menu_id::customPrompt});
  EXPECT_TRUE(checkedIn(menu_id::summaryModelMenu).empty());  // an id the table lacks
  EXPECT_EQ(checkedIn(menu_id::summaryQualityMenu), std::vector<std::string>{"quality:quick"});
  EXPECT_TRUE(findRow(menu, menu_id::transcription)->checked);
  EXPECT_TRUE(findRow(menu, menu_id::languageMenu)->enabled);
  EXPECT_FALSE(findRow(menu, menu_id::summaryModelMenu)->enabled);
  EXPECT_TRUE(findRow(menu, menu_id::keepWAV)->checked);
  EXPECT_EQ(findRow(menu, menu_id::output)->title, "~/Documents/Verbatrix");
  EXPECT_EQ(findRow(menu, "lang:de")->title, "German (de)");
  EXPECT_EQ(findRow(menu, "lang:")->title, "Auto-detect");
  EXPECT_EQ(findRow(menu, "exclude:org.b")->title, "beta  \u2715");
  EXPECT_EQ(findRow(menu, menu_id::version)->title, "Version 0.4.0");
  EXPECT_EQ(findRow(menu, menu_id::excludedAppsMenu)->children.size(), 2u);
}

TEST(StatusBarPresenter, QuitAlertsPromptTrimmingAndPaths) {
  EXPECT_EQ(StatusBarPresenter::quitAlert(std::nullopt), std::nullopt);
  EXPECT_EQ(StatusBarPresenter::quitAlert(idleMonitoring()), std::nullopt);
  auto alertFor = [](std::function<void(AppState&)> change) {
    return StatusBarPresenter::quitAlert(with(std::move(change)))->message;
  };
  EXPECT_EQ(alertFor([](AppState& s) { s.state = AppRunState::stopping; s.isMerging = true; }),
            "Recording in Progress");
  EXPECT_EQ(alertFor([](AppState& s) { s.isMerging = true; s.isTranscribing = true; }), "Merge in Progress");
  EXPECT_EQ(alertFor([](AppState& s) { s.isSummarizing = true; }), "Summarization in Progress");
  EXPECT_EQ(StatusBarPresenter::quitAlert(with([](AppState& s) { s.isTranscribing = true; }))->confirmButton,
            "Quit");

  EXPECT_EQ(StatusBarPresenter::normalizedCustomPrompt(" \n\t "), std::nullopt);
  EXPECT_EQ(StatusBarPresenter::normalizedCustomPrompt("\n List decisions.\n"), "List decisions.");

  EXPECT_EQ(StatusBarPresenter::displayPath("/home/ann/x", "/home/ann"), "~/x");
  EXPECT_EQ(StatusBarPresenter::displayPath("/srv/x", "/home/ann"), "/srv/x");
}

TEST(PipelineProgress, TextsFollowTheTable) {
  struct Case { PipelineProgress stage; const char* display; const char* compact; };
  const Case cases[] = {
      {P::transcribing(1, 1), "Transcribing...", "Transcribing"},
      {P::transcribing(1, 2), "Transcribing (track 1/2)...", "Transcribing track 1/2"},
      {P::summarizingChunk(2, 4), "Summarizing (2/4)...", "Summarizing 2/4"},
      {P::extracting(1, 3), "Extracting facts (1/3)...", "Extracting facts 1/3"},
      {P::critiquing("names"), "Checking names...", "Checking names"},
      {P::refining(1, 2), "Refining (1/2)...", "Refining 1/2"},
      {P::of(P::Kind::diarizing), "Diarizing speakers...", "Diarizing speakers"},
      {P::of(P::Kind::drafting), "Drafting summary...", "Drafting summary"},
      {P::of(P::Kind::extractingActionItems), "Extracting action items...", "Extracting action items"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stage.displayText(), c.display);
    EXPECT_EQ(c.stage.compactText(), c.compact);
  }
}

}  // namespace
}  // namespace verbatrix
