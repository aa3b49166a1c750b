#pragma once
// The desktop session as the application sees it: a tray icon with a menu, a small floating
// confirmation panel, modal alerts, a folder chooser and opening locations in the desktop's own
// applications. Everything here runs on the main thread unless a function says otherwise.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

struct MenuItem {
  enum class Kind { action, check, label, separator, submenu };
  std::string id;
  Kind kind = Kind::action;
  std::string title;  // one line; a long one is cut short on screen
  std::string tooltip;  // the whole text of a row that may be cut short
  bool enabled = true;
  bool visible = true;
  bool checked = false;
  std::vector<MenuItem> children;
};

struct PanelContent {
  double timeoutSeconds = 30.0;  // the countdown bar empties over this time
  std::string heading;
  std::optional<std::string> checkboxTitle;  // shown only when set
  std::string keepTitle = "Keep";
  std::string discardTitle = "Discard";
  std::string windowTitle;  // for window managers and tests; never shown
};

struct PanelCallbacks {
  std::function<void()> onKeep;
  std::function<void(bool checkboxTicked)> onDiscard;
};

// A panel on screen. Destroying or closing it removes it and stops its countdown.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual void close() = 0;
};

struct AlertContent {
  enum class Style { informational, warning };
  Style style = Style::informational;
  std::string message;
  std::string informativeText;
  std::vector<std::string> buttons;       // the first is the default
  std::optional<std::string> editorText;  // shows a multi-line text editor with this text
};

struct AlertResult {
  int button = -1;  // index into buttons; -1 when the alert was closed otherwise
  std::string text;
};

struct DesktopOptions {
  std::string applicationId;  // the tray item's id, e.g. "verbatrix"
  std::string iconDirectory;  // where the icon files named by setIcon live
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens the desktop session; null when there is no display to show anything on.
  static std::unique_ptr<Desktop> open(const DesktopOptions& options);

  // Runs the main loop until quit().
  virtual void run() = 0;
  virtual void quit() = 0;  // any thread
  // Queues work on the main thread; any thread.
  virtual void invokeOnMain(std::function<void()> work) = 0;
  // Calls tick on the main thread every interval until it returns false.
  virtual void addTimer(double intervalSeconds, std::function<bool()> tick) = 0;

  // The tray item. setMenu keeps the items whose ids stay in place and updates their state.
  virtual void setMenu(const std::vector<MenuItem>& items) = 0;
  virtual void setMenuHandler(std::function<void(const std::string& id)> handler) = 0;
  virtual void setIcon(const std::string& iconName, const std::string& description) = 0;
  // Told on the main thread whether the desktop shows the tray item: false when no tray host does
  // (at start, or after the host went), true when one does. Each change is told once; a handler
  // set late hears the state already known.
  virtual void setTrayHandler(std::function<void(bool shown)> handler) { (void)handler; }

  // Top-right of the work area, above other windows, never taking the keyboard focus.
  virtual std::unique_ptr<Panel> showPanel(const PanelContent& content, PanelCallbacks callbacks) = 0;
  virtual AlertResult runAlert(const AlertContent& content) = 0;
  virtual std::optional<std::string> chooseFolder(const std::string& startFolder, const std::string& title,
                                                  const std::string& acceptLabel) = 0;
  // Opens a file URI or URL with the desktop's default application; the error text on failure.
  virtual std::optional<std::string> openUri(const std::string& uri) = 0;
  // Starts an installed program by its desktop-entry id, without a shell.
  virtual std::optional<std::string> launchApplication(const std::string& desktopId) = 0;
};

// The first installed sound-settings tool among the known ones, by desktop-entry id.
std::optional<std::string> findSoundSettingsApplication();

// "file://" URI for a path, with the characters URIs reserve escaped. A relative path is taken from
// the working folder.
std::string fileUri(const std::string& path);

}  // namespace platform::desktop
