// The confirmation panel as a user sees it, on a real X server (Xvfb): every text whole, apart from
// the others and readable against what is behind it, on a light and a dark theme, at the default
// font size and at one and a half times it. Read from a screenshot of the panel.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Desktop/Desktop.hpp"
#include "Tests/Support/PrivateDesktop.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

namespace desktop = platform::desktop;

constexpr const char* kTitle = "Panel under test";

void pumpFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

GtkWidget* findPanel() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string(title) == kTitle && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  return found;
}

void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool overlaps(const Box& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
  bool inside(const Box& o) const {
    return x >= o.x && y >= o.y && x + width <= o.x + o.width && y + height <= o.y + o.height;
  }
};

Box boxIn(GtkWidget* widget, GtkWidget* window) {
  Box b;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &b.x, &b.y);
  b.width = gtk_widget_get_allocated_width(widget);
  b.height = gtk_widget_get_allocated_height(widget);
  return b;
}

// Light and dark of a region of the screenshot: the lightest and darkest pixels' luminance (0..1),
// and whether any pixel is clearly red.
struct Tones {
  double darkest = 1, lightest = 0;
  bool red = false;
};

Tones tonesOf(GdkPixbuf* shot, const Box& b) {
  Tones t;
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = std::max(0, b.y); y < std::min(gdk_pixbuf_get_height(shot), b.y + b.height); ++y) {
    for (int x = std::max(0, b.x); x < std::min(gdk_pixbuf_get_width(shot), b.x + b.width); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const double r = p[0] / 255.0, g = p[1] / 255.0, bl = p[2] / 255.0;
      const double lum = 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      t.darkest = std::min(t.darkest, lum);
      t.lightest = std::max(t.lightest, lum);
      t.red = t.red || (r > 0.6 && g < 0.35 && bl < 0.35);
    }
  }
  return t;
}

TEST(DesktopPanel, EveryTextIsWholeAndReadable) {
  if (!testsupport::PrivateDesktop::available()) GTEST_SKIP() << "Xvfb or dbus-daemon missing";
  testsupport::PrivateDesktop session;
  auto screen = desktop::Desktop::open({"verbatrix-panel-test", ""});
  ASSERT_NE(screen, nullptr);
  GtkSettings* settings = gtk_settings_get_default();

  struct Case {
    const char* name;
    bool dark;
    double fontScale;
    bool withApp;
  };
  const Case cases[] = {
      {"light theme, default font", false, 1.0, true},
      {"dark theme, default font", true, 1.0, true},
      {"light theme, larger font", false, 1.5, true},
      {"dark theme, larger font, no application", true, 1.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_object_set(settings, "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme", c.dark ? TRUE : FALSE,
                 "gtk-xft-dpi", static_cast<int>(96 * 1024 * c.fontScale), nullptr);
    desktop::PanelContent content;
    content.heading = "Recording Detected";
    content.windowTitle = kTitle;
    if (c.withApp) content.checkboxTitle = "Don't record Meeting Room Desktop";
    auto panel = screen->showPanel(content, {});
    GtkWidget* window = nullptr;
    for (int i = 0; i < 200 && !(window = findPanel()); ++i) pumpFor(std::chrono::milliseconds(20));
    ASSERT_NE(window, nullptr);
    pumpFor(std::chrono::milliseconds(300));  // drawn once at least
    const Box whole{0, 0, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window)};
    EXPECT_GE(whole.width, 320);
    EXPECT_GE(whole.height, c.withApp ? 96 : 72);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), 0, 0, whole.width, whole.height);
    ASSERT_NE(shot, nullptr);
    if (const char* keep = std::getenv("VERBATRIX_KEEP_SCREENSHOTS")) {
      const std::string file = std::string(keep) + "/panel-" + std::to_string(&c - cases) + ".png";
      gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    }

    std::vector<GtkWidget*> widgets;
    collect(window, widgets);
    std::vector<std::pair<std::string, Box>> texts;
    GtkWidget* discardButton = nullptr;
    std::vector<Box> pictures;  // drawn widgets that must keep clear of the texts (the icon)
    std::vector<GtkWidget*> buttons;
    for (GtkWidget* w : widgets) {
      if (GTK_IS_BUTTON(w)) buttons.push_back(w);
      if (GTK_IS_DRAWING_AREA(w) && gtk_widget_get_allocated_height(w) > 3) pictures.push_back(boxIn(w, window));
      if (!GTK_IS_LABEL(w)) continue;
      const std::string text = gtk_label_get_text(GTK_LABEL(w));
      int minimum = 0, natural = 0;
      gtk_widget_get_preferred_width(w, &minimum, &natural);
      EXPECT_GE(gtk_widget_get_allocated_width(w), natural) << "\"" << text << "\" is cut";
      EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(w)))) << text;
      const Box b = boxIn(w, window);
      EXPECT_TRUE(b.inside(whole)) << "\"" << text << "\" lies outside the panel";
      texts.emplace_back(text, b);
      // A button lies over nothing but its own text.
      for (GtkWidget* button : buttons)
        if (!gtk_widget_is_ancestor(w, button)) {
          EXPECT_FALSE(b.overlaps(boxIn(button, window))) << "a button covers \"" << text << "\"";
        }
      if (text == "Discard") discardButton = gtk_widget_get_parent(w);
    }
    std::vector<std::string> expected = {"Recording Detected", "Discard", "Keep"};
    if (c.withApp) expected.push_back(*content.checkboxTitle);
    for (const auto& want : expected) {
      auto it = std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return t.first == want; });
      ASSERT_NE(it, texts.end()) << "\"" << want << "\" is shown";
      // Text is there to read: its darkest and lightest pixels stand well apart.
      const Tones tones = tonesOf(shot, it->second);
      EXPECT_GT(tones.lightest - tones.darkest, 0.45) << "\"" << want << "\" is hard to read";
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      for (size_t j = i + 1; j < texts.size(); ++j)
        EXPECT_FALSE(texts[i].second.overlaps(texts[j].second)) << texts[i].first << " / " << texts[j].first;
      for (const auto& picture : pictures)
        EXPECT_FALSE(texts[i].second.overlaps(picture)) << "the icon covers \"" << texts[i].first << "\"";
    }
    ASSERT_NE(discardButton, nullptr);
    EXPECT_TRUE(tonesOf(shot, boxIn(discardButton, window)).red) << "Discard is red";
    g_object_unref(shot);
    panel->close();
    pumpFor(std::chrono::milliseconds(50));
  }
}

// The tray icons are symbolic: drawn in whatever colour the panel's theme asks for, so they show
// on light and dark panels alike.
TEST(DesktopPanel, TrayIconsTakeTheThemesColour) {
  if (!testsupport::PrivateDesktop::available()) GTEST_SKIP() << "Xvfb or dbus-daemon missing";
  testsupport::PrivateDesktop session;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkIconTheme* theme = gtk_icon_theme_new();
  const std::string folder = (testsupport::sourceDir() / "Resources/icons").string();
  gtk_icon_theme_append_search_path(theme, folder.c_str());
  int icons = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    ++icons;
    EXPECT_TRUE(name.ends_with("-symbolic"));
    for (const GdkRGBA& colour :
         {GdkRGBA{0.1, 0.1, 0.1, 1.0}, GdkRGBA{0.95, 0.95, 0.95, 1.0}, GdkRGBA{0.1, 0.7, 0.2, 1.0}}) {
      GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), 22, GtkIconLookupFlags(0));
      ASSERT_NE(info, nullptr);
      GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &colour, nullptr, nullptr, nullptr, nullptr, nullptr);
      g_object_unref(info);
      ASSERT_NE(pixbuf, nullptr);
      // Every pixel that shows carries the requested colour.
      const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
      ASSERT_EQ(channels, 4);
      const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
      int opaque = 0, off = 0;
      for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
          const guchar* p = pixels + y * stride + x * channels;
          if (p[3] < 40) continue;
          ++opaque;
          off += std::abs(p[0] - colour.red * 255) > 40 || std::abs(p[1] - colour.green * 255) > 40 ||
                 std::abs(p[2] - colour.blue * 255) > 40;
        }
      }
      g_object_unref(pixbuf);
      EXPECT_GT(opaque, 10);
      EXPECT_EQ(off, 0);
    }
  }
  EXPECT_GE(icons, 12);
  g_object_unref(theme);
}

}  // namespace
