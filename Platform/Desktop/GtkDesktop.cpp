// The desktop layer over GTK 3 and the Ayatana tray indicator.

#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/Desktop.hpp"

namespace platform::desktop {

namespace {

// ---------------------------------------------------------------------------------------------
// Main-thread helpers

gboolean runOnce(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean runTick(gpointer data) {
  auto* tick = static_cast<std::function<bool()>*>(data);
  return (*tick)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void deleteTick(gpointer data) { delete static_cast<std::function<bool()>*>(data); }

// ---------------------------------------------------------------------------------------------
// Confirmation panel

constexpr int kPanelWidth = 320;

struct PanelState {
  GtkWidget* window = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* checkbox = nullptr;
  PanelCallbacks callbacks;
  double timeoutSeconds = 30.0;
  gint64 startMicros = 0;
  double fraction = 1.0;
  guint timer = 0;
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    if (window) gtk_widget_destroy(window);
    window = nullptr;
  }
};

class GtkPanel final : public Panel {
 public:
  explicit GtkPanel(std::shared_ptr<PanelState> state) : state_(std::move(state)) {}
  ~GtkPanel() override { close(); }
  void close() override { state_->close(); }

 private:
  std::shared_ptr<PanelState> state_;
};

// The button handlers keep their own reference: a callback may drop the Panel that owns the state.
struct ButtonContext {
  std::shared_ptr<PanelState> state;
  bool keep;
};

void onPanelButton(GtkButton*, gpointer data) {
  auto* context = static_cast<ButtonContext*>(data);
  std::shared_ptr<PanelState> state = context->state;  // survives the window's destruction
  if (state->closed) return;
  if (context->keep) {
    if (state->callbacks.onKeep) state->callbacks.onKeep();
  } else {
    const bool ticked = state->checkbox && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(state->checkbox));
    if (state->callbacks.onDiscard) state->callbacks.onDiscard(ticked);
  }
  state->close();
}

void deleteButtonContext(gpointer data, GClosure*) { delete static_cast<ButtonContext*>(data); }

gboolean drawBar(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* state = static_cast<PanelState*>(data);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 0.92, 0.26, 0.21);
  cairo_rectangle(cr, 0, 0, std::floor(width * state->fraction), height);
  cairo_fill(cr);
  return FALSE;
}

gboolean countdownTick(gpointer data) {
  auto* state = static_cast<PanelState*>(data);
  const double elapsed = static_cast<double>(g_get_monotonic_time() - state->startMicros) / 1e6;
  state->fraction = std::max(0.0, 1.0 - elapsed / state->timeoutSeconds);
  if (state->bar) gtk_widget_queue_draw(state->bar);
  if (state->fraction <= 0.0) {
    state->timer = 0;  // the bar stays empty and the panel stays open
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The panel takes the theme's own colours, so that its texts read on light and dark themes alike;
// sizes are relative to the theme's font, so that a larger font grows the panel.
void applyPanelStyle(GtkWidget* window) {
  static const char* css =
      "window.verbatrix-panel { border: 1px solid alpha(currentColor, 0.25); }"
      "window.verbatrix-panel .heading { font-weight: bold; }"
      "window.verbatrix-panel checkbutton label { font-size: smaller; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "verbatrix-panel");
}

// The red waveform beside the heading, drawn to fit its 20 x 20 box.
gboolean drawWaveform(GtkWidget* widget, cairo_t* cr, gpointer) {
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  static const double levels[] = {0.35, 0.7, 1.0, 0.55, 0.8, 0.4};
  const int n = static_cast<int>(std::size(levels));
  const double step = width / n;
  cairo_set_source_rgb(cr, 0.88, 0.11, 0.14);
  cairo_set_line_width(cr, std::max(1.5, step * 0.55));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < n; ++i) {
    const double x = step * (i + 0.5);
    const double half = (height - 4) * levels[i] / 2;
    cairo_move_to(cr, x, height / 2 - half);
    cairo_line_to(cr, x, height / 2 + half);
  }
  cairo_stroke(cr);
  return FALSE;
}

GdkRectangle workArea() {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// ---------------------------------------------------------------------------------------------
// Tray host detection and the XEmbed tray icon
//
// Without a status-notifier host the indicator falls back to an XEmbed tray icon, which shows only
// where an XEmbed tray runs. The indicator class's fallback hooks are the one place that learns of
// both; they are class-wide, so the originals are kept here.
//
// The icon of that fallback is our own. The indicator renames its icon after the tray has
// embedded it, and the toolkit's rename (hide, unrealize, show again) of an embedded tray icon
// thaws the toplevel's updates once more than it froze them: a Gdk-CRITICAL
// "gdk_window_thaw_toplevel_updates" at every start beside such a tray. Ours keeps the default
// name, which is already the program's.

using FallbackFn = GtkStatusIcon* (*)(AppIndicator*);
using UnfallbackFn = void (*)(AppIndicator*, GtkStatusIcon*);
FallbackFn originalFallback = nullptr;
UnfallbackFn originalUnfallback = nullptr;
constexpr const char* kDesktopKey = "verbatrix-desktop";

bool xembedTrayRuns() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// ---------------------------------------------------------------------------------------------
// Tray menu

constexpr int kMenuRowChars = 60;  // widest menu row, in characters of the theme's font

struct MenuSlot {
  std::string id;
  MenuItem::Kind kind;
  GtkWidget* widget;
  GtkWidget* submenu;
  std::vector<MenuSlot> children;
};

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(const DesktopOptions& options) : options_(options) {
    hookFallbacks();
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    indicator_ = app_indicator_new(options.applicationId.c_str(), "verbatrix-mic-symbolic",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!options.iconDirectory.empty()) app_indicator_set_icon_theme_path(indicator_, options.iconDirectory.c_str());
    app_indicator_set_title(indicator_, "Verbatrix");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    g_object_set_data(G_OBJECT(indicator_), kDesktopKey, this);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnectionChanged), this);
  }

  static void hookFallbacks() {
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    if (originalFallback == nullptr) {
      originalFallback = klass->fallback;
      originalUnfallback = klass->unfallback;
      klass->fallback = [](AppIndicator* indicator) -> GtkStatusIcon* {
        auto* self = static_cast<GtkDesktop*>(g_object_get_data(G_OBJECT(indicator), kDesktopKey));
        GtkStatusIcon* icon = self ? self->makeStatusIcon() : originalFallback ? originalFallback(indicator) : nullptr;
        if (self) self->trayShown(icon != nullptr && xembedTrayRuns());
        return icon;
      };
      klass->unfallback = [](AppIndicator* indicator, GtkStatusIcon* icon) {
        auto* self = static_cast<GtkDesktop*>(g_object_get_data(G_OBJECT(indicator), kDesktopKey));
        if (self && self->statusIcon_ == icon) self->statusIcon_ = nullptr;
        if (originalUnfallback) originalUnfallback(indicator, icon);
        if (self) self->trayShown(true);
      };
    }
    g_type_class_unref(klass);
  }

  ~GtkDesktop() override {
    if (indicator_) g_object_set_data(G_OBJECT(indicator_), kDesktopKey, nullptr);
    if (indicator_) g_signal_handlers_disconnect_by_data(indicator_, this);
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
  }

  void run() override { gtk_main(); }

  void quit() override {
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new std::function<void()>([] { gtk_main_quit(); }), deleteWork);
  }

  void invokeOnMain(std::function<void()> work) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new std::function<void()>(std::move(work)), deleteWork);
  }

  void addTimer(double intervalSeconds, std::function<bool()> tick) override {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(intervalSeconds * 1000.0), runTick,
                       new std::function<bool()>(std::move(tick)), deleteTick);
  }

  void setMenuHandler(std::function<void(const std::string&)> handler) override { handler_ = std::move(handler); }

  void setMenu(const std::vector<MenuItem>& items) override {
    updating_ = true;
    sync(GTK_MENU_SHELL(menu_), slots_, items);
    updating_ = false;
  }

  void setTrayHandler(std::function<void(bool)> handler) override {
    trayHandler_ = std::move(handler);
    if (trayShown_ && trayHandler_) trayHandler_(*trayShown_);
  }

  void trayShown(bool shown) {
    if (trayShown_ == shown) return;
    trayShown_ = shown;
    if (trayHandler_) trayHandler_(shown);
  }

  void setIcon(const std::string& iconName, const std::string& description) override {
    iconName_ = iconName;
    iconDescription_ = description;
    app_indicator_set_icon_full(indicator_, iconName.c_str(), description.c_str());
    if (statusIcon_) showIconOn(statusIcon_);
  }

  // GTK 3 deprecates its XEmbed tray icon but offers nothing else for an XEmbed tray.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS

  // The XEmbed tray icon: the indicator's icon and title, and the menu on either button.
  GtkStatusIcon* makeStatusIcon() {
    if (!options_.iconDirectory.empty())
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), options_.iconDirectory.c_str());
    statusIcon_ = gtk_status_icon_new();
    gtk_status_icon_set_title(statusIcon_, "Verbatrix");
    showIconOn(statusIcon_);
    g_signal_connect(statusIcon_, "activate", G_CALLBACK(onStatusIconActivate), this);
    g_signal_connect(statusIcon_, "popup-menu", G_CALLBACK(onStatusIconPopup), this);
    return statusIcon_;
  }

  void showIconOn(GtkStatusIcon* icon) {
    gtk_status_icon_set_from_icon_name(icon, iconName_.c_str());
    gtk_status_icon_set_tooltip_text(icon, iconDescription_.empty() ? "Verbatrix" : iconDescription_.c_str());
    gtk_status_icon_set_visible(icon, TRUE);
  }

  static void onStatusIconActivate(GtkStatusIcon*, gpointer data) { static_cast<GtkDesktop*>(data)->popUpMenu(); }
  static void onStatusIconPopup(GtkStatusIcon*, guint, guint, gpointer data) {
    static_cast<GtkDesktop*>(data)->popUpMenu();
  }

  // At the icon, flipped and slid by the toolkit so that it stays on the screen.
  void popUpMenu() {
    GdkRectangle rect;
    GdkScreen* screen = nullptr;
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = display ? gdk_screen_get_root_window(gdk_display_get_default_screen(display)) : nullptr;
    if (statusIcon_ && root && gtk_status_icon_get_geometry(statusIcon_, &screen, &rect, nullptr)) {
      gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &rect, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
    }
  }

  // Where the tray icon is on screen, when the desktop shows it through an XEmbed tray.
  std::optional<GdkRectangle> trayIconArea() const {
    GdkRectangle rect;
    if (!statusIcon_ || !gtk_status_icon_is_embedded(statusIcon_) ||
        !gtk_status_icon_get_geometry(statusIcon_, nullptr, &rect, nullptr))
      return std::nullopt;
    return rect;
  }

  G_GNUC_END_IGNORE_DEPRECATIONS

  std::unique_ptr<Panel> showPanel(const PanelContent& content, PanelCallbacks callbacks) override {
    auto state = std::make_shared<PanelState>();
    state->callbacks = std::move(callbacks);
    state->timeoutSeconds = content.timeoutSeconds > 0 ? content.timeoutSeconds : 30.0;
    const bool withCheckbox = content.checkboxTitle.has_value();
    const int height = withCheckbox ? 96 : 72;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state->window = window;
    gtk_window_set_title(GTK_WINDOW(window), content.windowTitle.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_stick(GTK_WINDOW(window));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    // Clicks still reach the buttons, but the panel never takes the keyboard from the call.
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_widget_set_size_request(window, kPanelWidth, height);
    applyPanelStyle(window);

    // Bar along the top; below it one row (icon, heading, Discard, Keep) and, with a known
    // application, the checkbox. Boxes rather than fixed positions: every text keeps its whole
    // size at any font size, and the panel grows when it must.
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), column);

    state->bar = gtk_drawing_area_new();
    gtk_widget_set_size_request(state->bar, -1, 3);
    g_signal_connect(state->bar, "draw", G_CALLBACK(drawBar), state.get());
    gtk_box_pack_start(GTK_BOX(column), state->bar, FALSE, FALSE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_start(row, 14);
    gtk_widget_set_margin_end(row, 14);
    gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(column), row, TRUE, TRUE, 0);

    GtkWidget* icon = gtk_drawing_area_new();
    gtk_widget_set_size_request(icon, 20, 20);
    gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
    g_signal_connect(icon, "draw", G_CALLBACK(drawWaveform), nullptr);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

    GtkWidget* heading = gtk_label_new(content.heading.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(heading), "heading");
    gtk_label_set_xalign(GTK_LABEL(heading), 0.0f);
    gtk_box_pack_start(GTK_BOX(row), heading, TRUE, TRUE, 0);

    GtkWidget* keep = gtk_button_new_with_label(content.keepTitle.c_str());
    gtk_widget_set_size_request(keep, 64, 30);
    gtk_widget_set_valign(keep, GTK_ALIGN_CENTER);
    gtk_widget_set_can_focus(keep, FALSE);
    gtk_widget_set_can_default(keep, TRUE);
    gtk_window_set_default(GTK_WINDOW(window), keep);
    gtk_box_pack_end(GTK_BOX(row), keep, FALSE, FALSE, 0);
    g_signal_connect_data(keep, "clicked", G_CALLBACK(onPanelButton), new ButtonContext{state, true},
                          deleteButtonContext, GConnectFlags(0));

    GtkWidget* discard = gtk_button_new_with_label(content.discardTitle.c_str());
    // The theme's red button for an action that throws something away.
    gtk_style_context_add_class(gtk_widget_get_style_context(discard), "destructive-action");
    gtk_widget_set_size_request(discard, 76, 30);
    gtk_widget_set_valign(discard, GTK_ALIGN_CENTER);
    gtk_widget_set_can_focus(discard, FALSE);
    gtk_box_pack_end(GTK_BOX(row), discard, FALSE, FALSE, 0);
    g_signal_connect_data(discard, "clicked", G_CALLBACK(onPanelButton), new ButtonContext{state, false},
                          deleteButtonContext, GConnectFlags(0));

    if (withCheckbox) {
      state->checkbox = gtk_check_button_new_with_label(content.checkboxTitle->c_str());
      gtk_widget_set_can_focus(state->checkbox, FALSE);
      gtk_widget_set_halign(state->checkbox, GTK_ALIGN_START);
      gtk_widget_set_margin_start(state->checkbox, 14);
      gtk_widget_set_margin_end(state->checkbox, 14);
      gtk_widget_set_margin_bottom(state->checkbox, 8);
      gtk_box_pack_end(GTK_BOX(column), state->checkbox, FALSE, FALSE, 0);
    }

    gtk_widget_show_all(column);
    GtkRequisition natural;
    gtk_widget_get_preferred_size(window, nullptr, &natural);
    const int width = std::max(kPanelWidth, natural.width);
    const GdkRectangle area = workArea();
    int y = area.y + 8;
    // A tray at the top that reserves no room of its own lies inside the work area: the panel
    // goes below the icon it belongs to instead of over it.
    if (const auto icon = trayIconArea(); icon && icon->y < area.y + area.height / 2)
      y = std::max(y, icon->y + icon->height + 8);
    gtk_window_move(GTK_WINDOW(window), area.x + area.width - width - 12, y);
    gtk_widget_show_all(window);

    state->startMicros = g_get_monotonic_time();
    state->timer = g_timeout_add(33, countdownTick, state.get());
    return std::make_unique<GtkPanel>(state);
  }

  AlertResult runAlert(const AlertContent& content) override {
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL,
        content.style == AlertContent::Style::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
        content.message.c_str());
    if (!content.informativeText.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", content.informativeText.c_str());
    for (size_t i = 0; i < content.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), content.buttons[i].c_str(), static_cast<int>(i));
    if (!content.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    GtkTextBuffer* buffer = nullptr;
    if (content.editorText) {
      GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
      gtk_widget_set_size_request(scroller, 400, 200);
      GtkWidget* view = gtk_text_view_new();
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
      buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
      gtk_text_buffer_set_text(buffer, content.editorText->c_str(), -1);
      gtk_container_add(GTK_CONTAINER(scroller), view);
      GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
      gtk_box_pack_end(GTK_BOX(area), scroller, TRUE, TRUE, 0);
      gtk_widget_show_all(scroller);
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    AlertResult result;
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    result.button = response >= 0 ? response : -1;
    if (buffer) {
      GtkTextIter start, end;
      gtk_text_buffer_get_bounds(buffer, &start, &end);
      gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
      result.text = text ? text : "";
      g_free(text);
    }
    gtk_widget_destroy(dialog);
    return result;
  }

  std::optional<std::string> chooseFolder(const std::string& startFolder, const std::string& title,
                                          const std::string& acceptLabel) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, acceptLabel.c_str(),
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), startFolder.c_str());
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = path;
        g_free(path);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  std::optional<std::string> openUri(const std::string& uri) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
  }

  std::optional<std::string> launchApplication(const std::string& desktopId) override {
    GDesktopAppInfo* info = g_desktop_app_info_new(desktopId.c_str());
    if (!info) return "no application " + desktopId;
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (ok) return std::nullopt;
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
  }

 private:
  static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
    // A lost connection is followed by the fallback, which tells whether anything still shows.
    if (connected) static_cast<GtkDesktop*>(data)->trayShown(true);
  }

  static void onActivate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (self->updating_ || !self->handler_) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "verbatrix-id"));
    if (id) self->handler_(id);
  }

  GtkWidget* makeWidget(const MenuItem& item, GtkWidget** submenuOut) {
    GtkWidget* widget = nullptr;
    *submenuOut = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator: widget = gtk_separator_menu_item_new(); break;
      case MenuItem::Kind::check: widget = gtk_check_menu_item_new_with_label(item.title.c_str()); break;
      case MenuItem::Kind::submenu:
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        *submenuOut = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), *submenuOut);
        break;
      case MenuItem::Kind::action:
      case MenuItem::Kind::label: widget = gtk_menu_item_new_with_label(item.title.c_str()); break;
    }
    // A long row is cut short with an ellipsis rather than widening the menu past the screen.
    if (auto* text = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr; text && GTK_IS_LABEL(text)) {
      gtk_label_set_single_line_mode(GTK_LABEL(text), TRUE);
      gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_END);
      gtk_label_set_max_width_chars(GTK_LABEL(text), kMenuRowChars);
    }
    g_object_set_data_full(G_OBJECT(widget), "verbatrix-id", g_strdup(item.id.c_str()), g_free);
    if (item.kind == MenuItem::Kind::action || item.kind == MenuItem::Kind::check)
      g_signal_connect(widget, "activate", G_CALLBACK(onActivate), this);
    return widget;
  }

  void apply(MenuSlot& slot, const MenuItem& item) {
    GtkWidget* w = slot.widget;
    if (item.kind != MenuItem::Kind::separator) {
      const char* current = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (!current || item.title != current) gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.title.c_str());
    }
    if (item.kind != MenuItem::Kind::separator) {
      gchar* tip = gtk_widget_get_tooltip_text(w);
      if (item.tooltip != (tip ? tip : ""))
        gtk_widget_set_tooltip_text(w, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
      g_free(tip);
    }
    if (item.kind == MenuItem::Kind::check &&
        static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w))) != item.checked)
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
    const bool enabled = item.kind != MenuItem::Kind::label && item.enabled;
    if (static_cast<bool>(gtk_widget_get_sensitive(w)) != enabled) gtk_widget_set_sensitive(w, enabled);
    if (static_cast<bool>(gtk_widget_get_visible(w)) != item.visible) gtk_widget_set_visible(w, item.visible);
    if (slot.submenu) sync(GTK_MENU_SHELL(slot.submenu), slot.children, item.children);
  }

  void sync(GtkMenuShell* shell, std::vector<MenuSlot>& slots, const std::vector<MenuItem>& items) {
    bool sameShape = slots.size() == items.size();
    for (size_t i = 0; sameShape && i < items.size(); ++i)
      sameShape = slots[i].id == items[i].id && slots[i].kind == items[i].kind;
    if (!sameShape) {
      for (auto& slot : slots) gtk_widget_destroy(slot.widget);
      slots.clear();
      for (const auto& item : items) {
        MenuSlot slot{item.id, item.kind, nullptr, nullptr, {}};
        slot.widget = makeWidget(item, &slot.submenu);
        gtk_menu_shell_append(shell, slot.widget);
        gtk_widget_show(slot.widget);
        if (slot.submenu) gtk_widget_show(slot.submenu);
        slots.push_back(std::move(slot));
      }
    }
    for (size_t i = 0; i < items.size(); ++i) apply(slots[i], items[i]);
  }

  DesktopOptions options_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkStatusIcon* statusIcon_ = nullptr;  // the indicator owns it
  std::string iconName_ = "verbatrix-mic-symbolic";
  std::string iconDescription_;
  std::vector<MenuSlot> slots_;
  std::function<void(const std::string&)> handler_;
  bool updating_ = false;
  std::function<void(bool)> trayHandler_;
  std::optional<bool> trayShown_;
};

}  // namespace

std::unique_ptr<Desktop> Desktop::open(const DesktopOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkDesktop>(options);
}

std::optional<std::string> findSoundSettingsApplication() {
  static const char* const candidates[] = {"gnome-sound-panel.desktop", "org.pulseaudio.pavucontrol.desktop",
                                           "pavucontrol.desktop", "kcm_pulseaudio.desktop",
                                           "mate-volume-control.desktop", "pavucontrol-qt.desktop"};
  for (const char* id : candidates) {
    if (GDesktopAppInfo* info = g_desktop_app_info_new(id)) {
      g_object_unref(info);
      return std::string(id);
    }
  }
  return std::nullopt;
}

std::string fileUri(const std::string& path) {
  // A relative folder setting is taken from the working folder, as the file system would.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::absolute(path, ec);
  if (ec) resolved = std::filesystem::path("/") / path;
  const std::string absolute = resolved.lexically_normal().string();
  if (gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr)) {
    std::string out(uri);
    g_free(uri);
    return out;
  }
  gchar* escaped = g_uri_escape_string(absolute.c_str(), "/", FALSE);
  std::string out = std::string("file://") + escaped;
  g_free(escaped);
  return out;
}

}  // namespace platform::desktop
