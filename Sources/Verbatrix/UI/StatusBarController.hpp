#pragma once
// The tray user interface: shows every snapshot through the presenter, sends menu choices back to
// the coordinator, and asks the user to keep or discard each new recording.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Desktop.hpp"
#include "Verbatrix/App.hpp"
#include "Verbatrix/UI/StatusBarPresenter.hpp"

namespace verbatrix {

// An application other than ours that takes microphone input.
struct MicInputApp {
  std::string bundleID;
  std::string name;
};

struct StatusBarOptions {
  std::string home;                                   // the user's home folder
  std::optional<std::string> soundSettingsApp;        // desktop-entry id; none hides the settings row
  std::function<std::vector<MicInputApp>()> lookup;   // who opened the microphone; may block
  // Runs a blocking call away from the main thread (stop, the lookup). Null: a detached thread.
  std::function<void(std::function<void()>)> runInBackground;
  // Ends the process after Quit; null: quits the desktop's main loop.
  std::function<void()> terminate;
};

class StatusBarController : public std::enable_shared_from_this<StatusBarController> {
 public:
  static constexpr const char* panelWindowTitle = "Verbatrix Recording Confirmation";

  // On the main thread. Installs the menu and takes over the coordinator's two callbacks.
  static std::shared_ptr<StatusBarController> create(std::shared_ptr<App> app, platform::desktop::Desktop& desktop,
                                                     StatusBarOptions options);

  // A chosen menu row, by id (main thread).
  void handleMenu(const std::string& id);

  const std::optional<AppState>& appState() const { return appState_; }
  bool isPanelShown() const { return panel_ != nullptr; }

 private:
  StatusBarController(std::shared_ptr<App> app, platform::desktop::Desktop& desktop, StatusBarOptions options);
  void connect();
  void apply(const AppState& snapshot);
  void showRecordingNotification();
  void showPanel(std::optional<MicInputApp> app);
  void dismissConfirmationPanel();
  void startIconAnimation();
  void background(std::function<void()> work);
  std::string outputFolder() const;

  void toggleMonitoring();
  void changeOutputDirectory();
  void editCustomSummaryPrompt();
  void openOutputFolder();
  void openPrivacySettings();
  void quitApp();

  std::shared_ptr<App> app_;
  platform::desktop::Desktop& desktop_;
  StatusBarOptions options_;
  StatusBarPresenter presenter_;
  std::optional<AppState> appState_;
  std::vector<MenuRow> shownMenu_;
  std::unique_ptr<platform::desktop::Panel> panel_;
  bool animating_ = false;
  unsigned animationGeneration_ = 0;
  unsigned recordingGeneration_ = 0;
  bool toldNoTray_ = false;  // counts the recordings the panel was asked for
  std::vector<std::string> frames_;
};

// The presenter's rows in the desktop layer's form.
std::vector<platform::desktop::MenuItem> toDesktopMenu(const std::vector<MenuRow>& rows);

}  // namespace verbatrix
