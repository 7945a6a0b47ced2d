#include "desktop/dock.h"

#include <gio/gio.h>

#include <charconv>

#include "base/format.h"

namespace vostrel::desktop {

std::string DockLabel(int64_t count) {
  if (count <= 0) return "";
  if (count >= 100) return "99+";
  return std::to_string(count);
}

DockBadge::DockBadge(DockService* dock, std::function<void(const std::string&)> log)
    : dock_(dock), log_(std::move(log)) {}

void DockBadge::Set(int64_t count) {
  if (dock_ == nullptr) return;
  std::lock_guard l(mu_);
  if (count < 0) count = 0;
  if (count == shown_) return;
  if (auto r = dock_->SetBadge(DockLabel(count)); !r) {
    if (log_) log_(Sprintf("dock: badge %d: %v", count, r.error().Text()));
    return;
  }
  shown_ = count;
}

namespace {

class LauncherEntryDock : public DockService {
 public:
  LauncherEntryDock(GDBusConnection* bus, LauncherEntryConfig config)
      : bus_(bus), config_(std::move(config)) {}
  ~LauncherEntryDock() override { g_object_unref(bus_); }

  Result<> SetBadge(const std::string& label) override {
    // The launcher entry carries a number; "99+" goes out as 99 with the badge shown, which is
    // as far as docks draw it.
    int64_t count = 0;
    if (!label.empty()) {
      std::string digits = label.ends_with("+") ? label.substr(0, label.size() - 1) : label;
      std::from_chars(digits.data(), digits.data() + digits.size(), count);
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(!label.empty()));
    GError* error = nullptr;
    gboolean sent = g_dbus_connection_emit_signal(
        bus_, nullptr, config_.object_path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
        g_variant_new("(sa{sv})", config_.app_uri.c_str(), &props), &error);
    if (!sent) {
      std::string text = error ? error->message : "unknown failure";
      if (error) g_error_free(error);
      return Errorf("dock: launcher entry: %s", text);
    }
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    return Ok();
  }

 private:
  GDBusConnection* bus_;
  LauncherEntryConfig config_;
};

}  // namespace

Result<std::unique_ptr<DockService>> NewLauncherEntryDock(LauncherEntryConfig config) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return Errorf("dock: session bus: %s", text);
  }
  return std::unique_ptr<DockService>(new LauncherEntryDock(bus, std::move(config)));
}

}  // namespace vostrel::desktop
