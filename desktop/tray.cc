#include "desktop/tray.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "desktop/mainthread.h"

namespace vostrel::desktop {

std::string TrayLabel(int64_t count) {
  if (count <= 0) return "";
  if (count >= 100) return "99+";
  return std::to_string(count);
}

std::string AgentLine(const webshell::Json& state) {
  auto flag = [](const webshell::Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  if (!state.is_object() || !flag(state, "configured")) return "";
  const bool running = flag(state, "running");
  if (running) return flag(state, "connected") ? "Agent: answering" : "Agent: connecting…";
  auto settings = state.find("settings");
  const bool enabled =
      settings != state.end() && settings->is_object() && flag(*settings, "enabled");
  auto error = state.find("error");
  const bool failed =
      error != state.end() && error->is_string() && !error->get<std::string>().empty();
  if (enabled && failed) return "Agent: stopped — open Vostrel to see why";
  return "Agent: off";
}

Result<Picture> ScaledIcon(const std::vector<uint8_t>& png, int size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return Errorf("tray: decode icon: %s", image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  std::vector<uint8_t> src(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, src.data(), 0, nullptr)) {
    std::string text = image.message;
    png_image_free(&image);
    return Errorf("tray: decode icon: %s", text);
  }
  if (w <= 0 || h <= 0 || size <= 0) return Errorf("tray: decode icon: empty picture");

  Picture out{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4)};
  auto range = [size](int n, int i) {
    int from = n * i / size, to = n * (i + 1) / size;
    if (to <= from) to = from + 1;
    return std::pair{from, to};
  };
  for (int y = 0; y < size; ++y) {
    auto [y0, y1] = range(h, y);
    for (int x = 0; x < size; ++x) {
      auto [x0, x1] = range(w, x);
      uint32_t sum[4] = {0, 0, 0, 0}, count = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const uint8_t* p = &src[(static_cast<size_t>(sy) * w + sx) * 4];
          // The top 8 bits of the 16-bit premultiplied components.
          const uint32_t a16 = p[3] * 0x101u;
          for (int c = 0; c < 3; ++c) sum[c] += ((p[c] * 0x101u) * a16 / 0xffff) >> 8;
          sum[3] += a16 >> 8;
          ++count;
        }
      }
      uint8_t* q = &out.rgba[(static_cast<size_t>(y) * size + x) * 4];
      const uint32_t a = sum[3] / count;
      if (a == 0) {
        q[0] = q[1] = q[2] = q[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c)
        q[c] = static_cast<uint8_t>(std::min(255u, (sum[c] / count) * 255 / a));
      q[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

Picture WithBadge(const Picture& picture) {
  Picture out = picture;
  const double w = picture.width;
  const double r = 0.42 * w * 0.5;
  const double m = 0.04 * w;
  const double g = std::max(1.0, 0.05 * w);
  const double cx = w - r - m, cy = r + m;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      uint8_t* p = &out.rgba[(static_cast<size_t>(y) * picture.width + x) * 4];
      if (d <= r) {
        p[0] = 244, p[1] = 63, p[2] = 94, p[3] = 255;
      } else if (d <= r + g) {
        p[0] = p[1] = p[2] = p[3] = 0;
      }
    }
  }
  return out;
}

Result<std::vector<uint8_t>> EncodePng(const Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgba.data(), 0, nullptr)) {
    return Errorf("tray: encode: %s", image.message);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.rgba.data(), 0, nullptr)) {
    return Errorf("tray: encode: %s", image.message);
  }
  out.resize(size);
  return out;
}

Tray::Tray(TrayConfig config) : config_(std::move(config)) {
  if (!config_.post) config_.post = [](std::function<void()> fn) { OnMain(std::move(fn)); };
  constexpr int kSize = 44;
  auto scaled = ScaledIcon(config_.icon_png, kSize);
  base_ = scaled
              ? *scaled
              : Picture{kSize, kSize, std::vector<uint8_t>(static_cast<size_t>(kSize) * kSize * 4)};
  config_.post([this] {
    Render(0);
    config_.item->SetAgentLine("");
  });
}

void Tray::SetUnread(int64_t count) {
  if (count < 0) count = 0;
  std::lock_guard l(mu_);
  if (count == unread_) return;
  unread_ = count;
  Schedule();
}

void Tray::SetAgent(const webshell::Json& state) {
  std::string line = AgentLine(state);
  std::lock_guard l(mu_);
  if (line == agent_line_) return;
  agent_line_ = std::move(line);
  Schedule();
}

void Tray::Schedule() {
  if (pending_) return;
  pending_ = true;
  config_.post([this] { Apply(); });
}

void Tray::Apply() {
  int64_t count;
  std::string line;
  {
    std::lock_guard l(mu_);
    pending_ = false;
    count = unread_;
    line = agent_line_;
  }
  if (count != drawn_) Render(count);
  if (line != shown_line_) {
    config_.item->SetAgentLine(line);
    shown_line_ = line;
  }
}

void Tray::Render(int64_t count) {
  auto png = EncodePng(count == 0 ? base_ : WithBadge(base_));
  if (png) {
    if (auto set = config_.item->SetIcon(*png); !set && config_.log) {
      config_.log(Sprintf("tray: icon: %v", set.error().Text()));
    }
  } else if (config_.log) {
    config_.log(Sprintf("tray: icon: %v", png.error().Text()));
  }
  config_.item->SetLabel(TrayLabel(count));
  drawn_ = count;
}

namespace {

class IndicatorItem : public TrayItem {
 public:
  IndicatorItem(IndicatorConfig config, std::string folder)
      : config_(std::move(config)), folder_(std::move(folder)) {}

  ~IndicatorItem() override {
    if (indicator_) g_object_unref(indicator_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  Result<> Build() {
    menu_ = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open Vostrel");
    g_signal_connect(open, "activate", G_CALLBACK(OnOpen), this);
    agent_ = gtk_menu_item_new_with_label("");
    gtk_widget_set_sensitive(agent_, FALSE);
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(quit, "activate", G_CALLBACK(OnQuit), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), agent_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    gtk_widget_show_all(menu_);
    gtk_widget_hide(agent_);

    indicator_ = app_indicator_new(config_.id.c_str(), "", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    app_indicator_set_title(indicator_, config_.title.c_str());
    app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // A click opens the menu here; the middle click opens the window.
    app_indicator_set_secondary_activate_target(indicator_, open);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return Ok();
  }

  Result<> SetIcon(const std::vector<uint8_t>& png) override {
    // Two names in turn: the indicator only reloads a picture whose name changed.
    const char* name = flip_ ? "tray-b" : "tray-a";
    std::string path = folder_ + "/" + name + ".png";
    std::string temp = path + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png.data()),
                static_cast<std::streamsize>(png.size()));
      if (!out) return Errorf("tray: write picture");
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) return Errorf("tray: write picture");
    app_indicator_set_icon_full(indicator_, name, config_.title.c_str());
    flip_ = !flip_;
    return Ok();
  }

  void SetLabel(const std::string& label) override {
    app_indicator_set_label(indicator_, label.c_str(), "99+");
  }

  void SetAgentLine(const std::string& line) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(agent_), line.c_str());
    gtk_widget_set_visible(agent_, !line.empty());
  }

 private:
  static void OnOpen(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<IndicatorItem*>(data);
    if (self->config_.open) self->config_.open();
  }
  static void OnQuit(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<IndicatorItem*>(data);
    if (self->config_.quit) self->config_.quit();
  }

  IndicatorConfig config_;
  std::string folder_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* agent_ = nullptr;
  bool flip_ = false;
};

}  // namespace

Result<std::unique_ptr<TrayItem>> NewIndicatorItem(IndicatorConfig config) {
  // A folder only this user can read, in the runtime folder (the temporary one without it).
  std::string parent = g_get_user_runtime_dir();
  std::string tmpl = parent + "/vostrel-tray-XXXXXX";
  char* made = g_mkdtemp_full(tmpl.data(), 0700);
  if (made == nullptr) return Errorf("tray: picture folder in %s", parent);
  auto item = std::make_unique<IndicatorItem>(std::move(config), std::string(made));
  VOSTREL_RETURN_IF_ERROR(item->Build());
  return std::unique_ptr<TrayItem>(std::move(item));
}

}  // namespace vostrel::desktop
