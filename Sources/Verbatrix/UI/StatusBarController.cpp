#include "Verbatrix/UI/StatusBarController.hpp"

#include <cstdio>
#include <random>
#include <thread>

#include "Platform/Foundation/Paths.hpp"
#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace {

constexpr const char* kTag = "StatusBar";

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<platform::desktop::MenuItem> toDesktopMenu(const std::vector<MenuRow>& rows) {
  std::vector<platform::desktop::MenuItem> items;
  for (const auto& row : rows) {
    platform::desktop::MenuItem item;
    item.id = row.id;
    item.kind = static_cast<platform::desktop::MenuItem::Kind>(row.kind);
    item.title = row.title;
    item.tooltip = row.tooltip;
    item.enabled = row.enabled;
    item.visible = row.visible;
    item.checked = row.checked;
    item.children = toDesktopMenu(row.children);
    items.push_back(std::move(item));
  }
  return items;
}

StatusBarController::StatusBarController(std::shared_ptr<App> app, platform::desktop::Desktop& desktop,
                                         StatusBarOptions options)
    : app_(std::move(app)),
      desktop_(desktop),
      options_(std::move(options)),
      presenter_(options_.home, options_.soundSettingsApp.has_value()),
      frames_(waveformFrameNames()) {}

std::shared_ptr<StatusBarController> StatusBarController::create(std::shared_ptr<App> app,
                                                                 platform::desktop::Desktop& desktop,
                                                                 StatusBarOptions options) {
  std::shared_ptr<StatusBarController> controller(
      new StatusBarController(std::move(app), desktop, std::move(options)));
  controller->connect();
  return controller;
}

void StatusBarController::connect() {
  std::weak_ptr<StatusBarController> weak = weak_from_this();
  desktop_.setMenuHandler([weak](const std::string& id) {
    auto self = weak.lock();
    if (!self) return;
    self->handleMenu(id);
    // The toolkit flips a check row as it is chosen. A choice that changes nothing (a cancelled
    // editor) publishes no snapshot, so the rows are put back to the state last shown.
    self->desktop_.setMenu(toDesktopMenu(self->shownMenu_));
  });
  shownMenu_ = presenter_.initialMenu(app_->config(), app_->blacklist().allEntries());
  desktop_.setMenu(toDesktopMenu(shownMenu_));
  desktop_.setIcon(icon_name::paused, "Verbatrix");
  app_->setOnStateChange([weak, &desktop = desktop_](const AppState& snapshot) {
    // Snapshots come from the coordinator's queue; the view lives on the main thread.
    desktop.invokeOnMain([weak, snapshot] {
      if (auto self = weak.lock()) self->apply(snapshot);
    });
  });
  app_->setOnError([](const std::string& title, const std::string& message) {
    Log::info("[" + title + "] " + message, "Error");
  });
  desktop_.setTrayHandler([weak](bool shown) {
    auto self = weak.lock();
    if (!self || shown || self->toldNoTray_) return;
    // Once per run: the menu is gone, but every recording still asks through the panel.
    self->toldNoTray_ = true;
    Log::info("No system tray is available; the menu cannot be shown", kTag);
    self->app_->errorReporter().notify(
        "Verbatrix menu unavailable",
        "This desktop shows no tray icons, so the Verbatrix menu cannot appear. Calls are still recorded, and "
        "each new recording asks whether to keep it.",
        "tray-unavailable");
  });
}

void StatusBarController::background(std::function<void()> work) {
  if (options_.runInBackground) options_.runInBackground(std::move(work));
  else std::thread(std::move(work)).detach();
}

void StatusBarController::apply(const AppState& snapshot) {
  appState_ = snapshot;
  const Presentation p = presenter_.present(snapshot, app_->blacklist().allEntries());
  switch (p.panel) {
    case PanelAction::showForNewRecording:
      dismissConfirmationPanel();
      showRecordingNotification();
      break;
    case PanelAction::dismiss:
      dismissConfirmationPanel();
      break;
    case PanelAction::none:
      break;
  }
  if (p.icon) {
    animating_ = false;
    desktop_.setIcon(*p.icon, "Verbatrix");
  } else if (p.animate && !animating_) {
    startIconAnimation();
  }
  if (p.logLine) Log::info(*p.logLine, kTag);
  shownMenu_ = p.menu;
  desktop_.setMenu(toDesktopMenu(shownMenu_));
}

void StatusBarController::startIconAnimation() {
  animating_ = true;
  // A timer of an earlier animation that has not ticked since it was stopped must end, not run
  // on beside this one.
  const unsigned generation = ++animationGeneration_;
  auto pick = [this] {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<size_t> index(0, frames_.size() - 1);
    desktop_.setIcon(frames_[index(rng)], "Recording");
  };
  pick();
  std::weak_ptr<StatusBarController> weak = weak_from_this();
  desktop_.addTimer(waveformFrameIntervalSeconds, [weak, pick, generation] {
    auto self = weak.lock();
    if (!self || !self->animating_ || self->animationGeneration_ != generation) return false;
    pick();
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// Recording confirmation

void StatusBarController::showRecordingNotification() {
  std::weak_ptr<StatusBarController> weak = weak_from_this();
  auto lookup = options_.lookup;
  const unsigned recording = ++recordingGeneration_;
  background([weak, lookup, recording] {
    std::vector<MicInputApp> apps = lookup ? lookup() : std::vector<MicInputApp>{};
    std::optional<MicInputApp> found;
    if (apps.empty()) {
      Log::info("No non-self apps found using mic input", kTag);
    } else {
      if (apps.size() > 1) {
        std::string names;
        for (const auto& a : apps) names += (names.empty() ? "\"" : ", \"") + a.name + "\"";
        Log::info("Multiple apps using mic: [" + names + "], picking first", kTag);
      }
      found = apps.front();
    }
    auto self = weak.lock();
    if (!self) return;
    self->desktop_.invokeOnMain([weak, found, recording] {
      auto owner = weak.lock();
      if (!owner) return;
      // The lookup may outlast the recording it was made for. One that has ended still gets its
      // panel: its buttons then only close it (the coordinator ignores them when idle), and the
      // exclusion still adds the application to the list. A newer recording has its own lookup,
      // and a running recording that is already kept asks nothing.
      if (owner->recordingGeneration_ != recording) return;
      if (owner->appState_ && owner->appState_->isActive() && owner->appState_->recordingConfirmed) return;
      if (found && owner->app_->blacklist().isBlacklisted(found->bundleID)) {
        Log::info("Blacklisted app detected (" + found->name + "), auto-discarding", kTag);
        owner->app_->discardRecording();
        return;
      }
      owner->showPanel(found);
    });
  });
}

void StatusBarController::showPanel(std::optional<MicInputApp> triggering) {
  platform::desktop::PanelContent content;
  content.timeoutSeconds = App::confirmationTimeout;
  content.heading = "Recording Detected";
  content.windowTitle = panelWindowTitle;
  if (triggering) content.checkboxTitle = "Don't record " + triggering->name;
  std::weak_ptr<StatusBarController> weak = weak_from_this();
  platform::desktop::PanelCallbacks callbacks;
  callbacks.onKeep = [weak] {
    if (auto self = weak.lock()) {
      self->app_->confirmRecording();
      self->dismissConfirmationPanel();
    }
  };
  callbacks.onDiscard = [weak, triggering](bool ticked) {
    auto self = weak.lock();
    if (!self) return;
    if (ticked && triggering) self->app_->blacklistAndDiscard(triggering->bundleID, triggering->name);
    else self->app_->discardRecording();
    self->dismissConfirmationPanel();
  };
  panel_ = desktop_.showPanel(content, std::move(callbacks));
}

void StatusBarController::dismissConfirmationPanel() {
  if (!panel_) return;
  // Moved out first: closing may run while the panel's own button handler is on the stack.
  auto panel = std::move(panel_);
  panel->close();
}

// ---------------------------------------------------------------------------------------------
// Menu actions

void StatusBarController::handleMenu(const std::string& id) {
  namespace m = menu_id;
  const bool haveState = appState_.has_value();
  // Toggles flip the latest snapshot's setting; before any snapshot they switch on.
  auto flipped = [&](bool Config::*field) { return haveState ? !(appState_->config.*field) : true; };
  if (id == m::toggle) return toggleMonitoring();
  if (id == m::discard) return app_->discardRecording();
  if (id == m::changeOutput) return changeOutputDirectory();
  if (id == m::transcription)
    return app_->setTranscriptionEnabled(flipped(&Config::transcriptionEnabled));
  if (id == m::summarization) return app_->setSummaryEnabled(flipped(&Config::summaryEnabled));
  if (id == m::keepWAV) return app_->setKeepWAVFiles(flipped(&Config::keepWAVFiles));
  if (id == m::saveSummaryDebug) return app_->setSaveSummaryDebug(flipped(&Config::saveSummaryDebug));
  if (id == m::customPrompt) return editCustomSummaryPrompt();
  if (id == m::openOutput) return openOutputFolder();
  if (id == m::openPrivacySettings) return openPrivacySettings();
  if (id == m::quit) return quitApp();
  auto value = [&](const char* prefix) { return id.substr(std::string(prefix).size()); };
  if (startsWith(id, m::sttPrefix)) {
    if (auto model = sttModelFromRawValue(value(m::sttPrefix))) app_->setSTTModel(*model);
    return;
  }
  if (startsWith(id, m::languagePrefix)) {
    const std::string code = value(m::languagePrefix);
    return app_->setSTTLanguage(code.empty() ? std::nullopt : std::optional<std::string>(code));
  }
  if (startsWith(id, m::promptPrefix)) {
    if (auto prompt = summaryPromptFromRawValue(value(m::promptPrefix))) app_->setSummaryPrompt(*prompt);
    return;
  }
  if (startsWith(id, m::summaryModelPrefix)) return app_->setSummaryModel(value(m::summaryModelPrefix));
  if (startsWith(id, m::summaryLanguagePrefix)) {
    const std::string code = value(m::summaryLanguagePrefix);
    return app_->setSummaryLanguage(code.empty() ? std::nullopt : std::optional<std::string>(code));
  }
  if (startsWith(id, m::qualityPrefix)) {
    if (auto quality = summaryQualityFromRawValue(value(m::qualityPrefix))) app_->setSummaryQuality(*quality);
    return;
  }
  if (startsWith(id, m::excludePrefix)) return app_->removeFromBlacklist(value(m::excludePrefix));
}

void StatusBarController::toggleMonitoring() {
  if (appState_ && appState_->isActive()) return app_->stopRecording();
  if (appState_ && appState_->state == AppRunState::idle && appState_->isMonitoring) {
    auto app = app_;
    return background([app] { app->stop(false); });
  }
  try {
    app_->start();
  } catch (...) {
    const std::string text = "Failed to start monitoring: " + errorDescription(std::current_exception()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

std::string StatusBarController::outputFolder() const {
  const Config config = appState_ ? appState_->config : app_->config();
  return config.resolvedOutputDirectory();
}

void StatusBarController::changeOutputDirectory() {
  if (auto chosen = desktop_.chooseFolder(outputFolder(), "Choose output folder for recordings", "Select"))
    app_->setOutputDirectory(*chosen);
}

void StatusBarController::editCustomSummaryPrompt() {
  platform::desktop::AlertContent content;
  content.message = "Custom Summary Prompt";
  content.informativeText = "Enter a custom system prompt for summarization:";
  content.buttons = {"OK", "Cancel"};
  content.editorText = appState_ ? appState_->config.summaryCustomPrompt.value_or("") : "";
  const auto result = desktop_.runAlert(content);
  if (result.button != 0) return;
  app_->setSummaryCustomPrompt(StatusBarPresenter::normalizedCustomPrompt(result.text));
  app_->setSummaryPrompt(SummaryPrompt::custom);
}

void StatusBarController::openOutputFolder() {
  // Opened through the desktop's file handler, never a shell: the path is the user's own text.
  if (auto failure = desktop_.openUri(platform::desktop::fileUri(outputFolder())))
    Log::info("Failed to open output folder: " + *failure, kTag);
}

void StatusBarController::openPrivacySettings() {
  if (!options_.soundSettingsApp) return;
  if (auto failure = desktop_.launchApplication(*options_.soundSettingsApp))
    Log::info("Failed to open sound settings: " + *failure, kTag);
}

void StatusBarController::quitApp() {
  if (auto alert = StatusBarPresenter::quitAlert(appState_)) {
    platform::desktop::AlertContent content;
    content.style = platform::desktop::AlertContent::Style::warning;
    content.message = alert->message;
    content.informativeText = alert->informativeText;
    content.buttons = {alert->confirmButton, "Cancel"};
    if (desktop_.runAlert(content).button != 0) return;
  }
  auto app = app_;
  auto terminate = options_.terminate;
  platform::desktop::Desktop* desktop = &desktop_;
  background([app, terminate, desktop] {
    app->stop(false);
    desktop->invokeOnMain([terminate, desktop] {
      if (terminate) terminate();
      else desktop->quit();
    });
  });
}

}  // namespace verbatrix
